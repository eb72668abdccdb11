// The image-file layer under AR::CV::ImageIO: one plain record (ARImageBuffer)
// moved to and from JPEG, PNG, PGM and PPM files or in-memory file images.
//
// Ownership: a loader asked to allocate hands back arMemoryAllocAligned memory
// that the caller frees with arMemoryFreeAligned; otherwise it fills the
// caller's buffer, which must hold the image by its bufferSize. Writers never
// take ownership. arImageEncode hands back a new[] block (delete[]).
//
// Results: ARResult 0 success, -1 failure (after an ERROR line). Only a read
// error (file missing or short) is retried by arImageLoadFromFile, sleeping one
// second after each failed attempt. No state is kept; calls on different files
// may run on any threads at once.
#pragma once

#include "AR/Common/ImageBuffer.h"
#include "AR/Common/PL/ARPlatform.h"

#include <cstdint>
#include <utility>

typedef uint32_t ARenum;
typedef uint8_t ARboolean;
typedef int32_t ARResult;

#define AR_IMAGE_FORMAT_NONE 0x10001100u
#define AR_IMAGE_FORMAT_LUM8 0x10001101u
#define AR_IMAGE_FORMAT_RGB565 0x10001102u
#define AR_IMAGE_FORMAT_RGB888 0x10001103u
#define AR_IMAGE_FORMAT_RGBA8888 0x10001104u
#define AR_IMAGE_FORMAT_NV21 0x10001109u
#define AR_IMAGE_FORMAT_LUM16 0x10001110u
#define AR_IMAGE_FORMAT_DEPTH_USHORT 0x10001112u
#define AR_IMAGE_FORMAT_DEPTH_FLOAT 0x10001113u
#define AR_IMAGE_FORMAT_DEPTH_ANDROID16 0x10001114u

#define AR_IMAGE_FILETYPE_AUTODETECT 0x10001200u
#define AR_IMAGE_FILETYPE_JPEG 0x10001201u
#define AR_IMAGE_FILETYPE_PNG 0x10001202u
#define AR_IMAGE_FILETYPE_PGM 0x10001203u
#define AR_IMAGE_FILETYPE_PPM 0x10001204u

typedef ARFilePath_ ARFilePath;

namespace AR {
namespace CV {

enum ImageIOResult : int32_t {
    AR_IMAGEIO_SUCCESS = 0,
    AR_IMAGEIO_FORMAT_ERROR = 1,
    AR_IMAGEIO_NO_MEMORY = 2,
    AR_IMAGEIO_READ_ERROR = 3,
    AR_IMAGEIO_INVALID_ARGUMENT = 4,
};

// Decoded PNG and JPEG images above this many bytes are refused before any
// pixel memory is taken: a few header bytes must not claim gigabytes.
constexpr uint64_t AR_IMAGEIO_MAX_DECODED_BYTES = 256ull << 20;

ARResult arImageLoadFromFile(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                             ARboolean allocate, ARenum alignment, ARboolean headerOnly, int maxReadAttempts);
ARResult arImageLoadFromBuffer(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARenum fileType,
                               ARboolean allocate, ARenum alignment, ARboolean headerOnly);
ARResult arImageSaveToFile(const ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                           int8_t quality);
// JPEG only. Quality is clamped to 1 .. 100.
ARResult arImageEncode(const ARImageBuffer* imageBuffer, ARenum fileType, unsigned char** output,
                       uint32_t* outputSize, uint32_t quality);

// One attempt of arImageLoadFromFile.
ImageIOResult arImageLoadFromFile_internal(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                                           ARboolean allocate, ARenum alignment, ARboolean headerOnly);
std::pair<ImageIOResult, ARenum> detectTypeFromFile(const char* path);
// Looks at the first 32 bytes, which must exist.
ARenum detectTypeFromBuffer(const unsigned char* data);
// The whole file in a new arMemoryAlloc block (arMemoryFree).
ImageIOResult _ar_image_loadImageIntoBuffer(const char* path, unsigned char*& data, uint64_t& size);
int _ar_image_getNumComponentsFromARFormat(ARenum format);
int _ar_image_getNumBitsFromARFormat(ARenum format);
bool _ar_image_isValidAlignment(ARenum alignment);
// Bytes a writer reads for rows of rowBytes at stride; false when the record
// holds less (or nothing).
bool _ar_image_bufferHoldsRows(const ARImageBuffer& image, uint64_t rowBytes, uint64_t rows);
// The same for totalBytes in rows of rowBytes, the last row possibly shorter
// (the chroma plane of NV21).
bool _ar_image_bufferHoldsBytes(const ARImageBuffer& image, uint64_t rowBytes, uint64_t totalBytes);

// PGM and PPM
ImageIOResult _ar_image_loadPGM(ARImageBuffer* imageBuffer, const char* path, ARboolean allocate, ARenum alignment);
ImageIOResult _ar_image_loadPGMHeaderOnly(ARImageBuffer* imageBuffer, const char* path);
ImageIOResult _ar_image_loadPPM(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARboolean allocate,
                                ARenum alignment);
ImageIOResult _ar_image_loadPPMHeaderOnly(ARImageBuffer* imageBuffer, const ARFilePath* filePath);
bool _ar_image_savePGM(const ARImageBuffer* imageBuffer, const ARFilePath* filePath);
bool _ar_image_savePPM(const ARImageBuffer* imageBuffer, const ARFilePath* filePath);

// PNG and JPEG, decoded from a whole file image in memory.
bool _ar_image_loadPNG(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
                       ARenum alignment);
bool _ar_image_loadPNGHeaderOnly(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size);
bool _ar_image_loadJPEG(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARboolean allocate,
                        ARenum alignment);
bool _ar_image_loadJPEGHeaderOnly(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size);
bool _ar_image_savePNG(const ARImageBuffer* imageBuffer, const ARFilePath* filePath);
bool _ar_image_saveJPEG(const ARImageBuffer* imageBuffer, const ARFilePath* filePath, int8_t quality);
// The compressed bytes in libjpeg's own malloc block (free), or false.
bool _ar_image_encodeJPEG(const ARImageBuffer* imageBuffer, uint32_t quality, unsigned char** data,
                          unsigned long* size);

ARenum _ar_image_getARFormatFromPNGFormat(int colorType, int bitDepth);
int _ar_image_getPNGFormatFromARFormat(ARenum format);
ARenum _ar_image_getARFormatFromJPEGFormat(int colorSpace, int components);

} // namespace CV
} // namespace AR
