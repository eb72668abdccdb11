/*
 * Loads, saves and encodes images, choosing a codec by file type and leaving the pixel work to the
 * _ar_image_ codec functions. A load from a file checks its arguments, looks at the first 32 bytes
 * if the type is to be detected, then passes PGM and PPM on by path, while JPEG and PNG are read
 * whole and decoded from memory. A caller can load twice with one ARImageBuffer: first the header,
 * then the pixels into a buffer sized from it. Inner steps report an ImageIOResult, which the
 * outer functions turn into 0 or -1, and only a read error is tried again.
 */
#include "AR/CV/Image/ImageIOUtil.h"

#include "AR/Common/Logger.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace AR {
namespace CV {

namespace {

// Passing a null pointer to %s is undefined, so log lines get a fixed text instead.
const char* pathText(const ARFilePath* filePath) {
    return filePath && filePath->name ? filePath->name : "(null)";
}

} // namespace

// A result of 0 means that the format is not listed, which includes RGBA8888, so callers must test
// for it before dividing or sizing a buffer.
int _ar_image_getNumComponentsFromARFormat(ARenum format) {
    switch (format) {
    case AR_IMAGE_FORMAT_LUM8:
    case AR_IMAGE_FORMAT_LUM16:
    case AR_IMAGE_FORMAT_DEPTH_USHORT:
    case AR_IMAGE_FORMAT_DEPTH_ANDROID16:
        return 1;
    case AR_IMAGE_FORMAT_RGB565:
    case AR_IMAGE_FORMAT_RGB888:
        return 3;
    default:
        return 0;
    }
}

// Counts the bits of a whole pixel, not of one component: RGB565 gives 16 for its three
// components. Here too 0 stands for a format that is not listed.
int _ar_image_getNumBitsFromARFormat(ARenum format) {
    switch (format) {
    case AR_IMAGE_FORMAT_LUM8:
        return 8;
    case AR_IMAGE_FORMAT_RGB565:
    case AR_IMAGE_FORMAT_LUM16:
    case AR_IMAGE_FORMAT_DEPTH_USHORT:
    case AR_IMAGE_FORMAT_DEPTH_ANDROID16:
        return 16;
    case AR_IMAGE_FORMAT_RGB888:
        return 24;
    default:
        return 0;
    }
}

// Accepts the powers of two from 1 to 256. Zero is refused, so "no alignment" has to be asked for
// as 1.
bool _ar_image_isValidAlignment(ARenum alignment) {
    switch (alignment) {
    case 1: case 2: case 4: case 8: case 16: case 32: case 64: case 128: case 256:
        return true;
    default:
        return false;
    }
}

// Tells whether totalBytes, laid out in rows of rowBytes at the image's stride, fit into
// bufferSize. The last row needs only its own bytes, not a full stride: 90 bytes in rows of 30 at
// stride 32 need 2 * 32 + 30 = 94.
bool _ar_image_bufferHoldsBytes(const ARImageBuffer& image, uint64_t rowBytes, uint64_t totalBytes) {
    // With nothing to store, even a null buffer is large enough. The test also keeps the division
    // below from dividing by zero.
    if (totalBytes == 0 || rowBytes == 0)
        return true;
    // Rounds up, so a partial row counts: 70 bytes in rows of 30 make 3 rows, the last one with 10
    // bytes.
    const uint64_t rows = (totalBytes + rowBytes - 1) / rowBytes;
    const uint64_t lastRow = totalBytes - (rows - 1) * rowBytes;
    // A negative stride must be caught before the cast, which would turn it into a huge number.
    // Two or more rows need a stride of at least rowBytes or they would overlap; with a single row
    // the stride does not matter.
    if (!image.buffer || image.stride < 0 || (rows > 1 && uint64_t(image.stride) < rowBytes))
        return false;
    return (rows - 1) * uint64_t(image.stride) + lastRow <= image.bufferSize;
}

// For full rows only. The product of the two arguments has to fit 64 bits, as it is not checked
// here.
bool _ar_image_bufferHoldsRows(const ARImageBuffer& image, uint64_t rowBytes, uint64_t rows) {
    return _ar_image_bufferHoldsBytes(image, rowBytes, rowBytes * rows);
}

// Reads up to byte 9 without knowing the length, so at least 10 bytes must be there; both callers
// make sure of 32.
ARenum detectTypeFromBuffer(const unsigned char* data) {
    // In a JPEG file the name of the first application segment follows two bytes each of start
    // marker, segment marker and length, hence offset 6.
    if (!std::memcmp(data + 6, "JFIF", 4) || !std::memcmp(data + 6, "Exif", 4) || !std::memcmp(data + 6, "Lavc", 4))
        return AR_IMAGE_FILETYPE_JPEG;
    static const unsigned char pngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (!std::memcmp(data, pngSignature, 8))
        return AR_IMAGE_FILETYPE_PNG;
    // P2 is the text form of PGM and P5 the binary one. For PPM only the binary P6 is recognised
    // below.
    if (data[0] == 'P' && (data[1] == '2' || data[1] == '5'))
        return AR_IMAGE_FILETYPE_PGM;
    if (data[0] == 'P' && data[1] == '6')
        return AR_IMAGE_FILETYPE_PPM;
    // Catches JPEG files that open with an APP1 segment whose name is not among those tested
    // above.
    if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF && data[3] == 0xE1)
        return AR_IMAGE_FILETYPE_JPEG;
    return AR_IMAGE_FILETYPE_AUTODETECT;
}

// The first member tells whether the file could be read, the second what it is. Success together
// with AUTODETECT means a readable file of unknown type, which the loader later rejects as a
// format error without a retry.
std::pair<ImageIOResult, ARenum> detectTypeFromFile(const char* path) {
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        AR_LOG_ERROR("Image Loading - Unable to open file %s", path ? path : "(null)");
        return {AR_IMAGEIO_READ_ERROR, AR_IMAGE_FILETYPE_AUTODETECT};
    }
    unsigned char head[32];
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A file shorter than 32 bytes counts as a read error, not as an unknown type, so
    // arImageLoadFromFile tries again while the file may still be growing.
    if (got < sizeof head) {
        AR_LOG_ERROR("Image Loading - Unable to read from file '%s'", path);
        return {AR_IMAGEIO_READ_ERROR, AR_IMAGE_FILETYPE_AUTODETECT};
    }
    return {AR_IMAGEIO_SUCCESS, detectTypeFromBuffer(head)};
}

// On success the caller owns data and releases it with arMemoryFree. On failure data is null and
// size is 0.
ImageIOResult _ar_image_loadImageIntoBuffer(const char* path, unsigned char*& data, uint64_t& size) {
    data = nullptr;
    size = 0;
    FILE* f = path ? std::fopen(path, "rb") : nullptr;
    if (!f) {
        AR_LOG_ERROR("Image Loading - Unable to open file %s", path ? path : "(null)");
        return AR_IMAGEIO_READ_ERROR;
    }
    // A size the platform cannot tell (a directory, a pipe) or one beyond
    // 32 bits is read as a failed read rather than sized into an allocation.
    off_t end = -1;
    if (fseeko(f, 0, SEEK_END) == 0)
        end = ftello(f);
    // The largest size accepted is 4294967295 bytes. The seek back to the start belongs to the
    // test, since a read from the end would deliver nothing.
    if (end < 0 || uint64_t(end) > 0xFFFFFFFFull || fseeko(f, 0, SEEK_SET) != 0) {
        AR_LOG_ERROR("Image Loading - Unable to read all of %s", path);
        std::fclose(f);
        return AR_IMAGEIO_READ_ERROR;
    }
    const uint64_t fileSize = uint64_t(end);
    // An empty file still gets one byte, so a null pointer can only mean that memory ran out. The
    // size reported for it stays 0.
    data = static_cast<unsigned char*>(arMemoryAlloc(fileSize ? size_t(fileSize) : 1));
    if (!data) {
        std::fclose(f);
        return AR_IMAGEIO_NO_MEMORY;
    }
    const size_t got = fileSize ? std::fread(data, 1, size_t(fileSize), f) : 0;
    std::fclose(f);
    // Fewer bytes than measured, for example because the file was cut short meanwhile, is a read
    // error and therefore worth another attempt.
    if (got != fileSize) {
        AR_LOG_ERROR("Image Loading - Unable to read all of %s", path);
        arMemoryFree(data);
        data = nullptr;
        return AR_IMAGEIO_READ_ERROR;
    }
    size = fileSize;
    return AR_IMAGEIO_SUCCESS;
}

namespace {

// Reads the whole JPEG or PNG file, then decodes it from memory.
ImageIOResult loadCompressedFile(ARImageBuffer* imageBuffer, const char* path, ARenum fileType, ARboolean allocate,
                                 ARenum alignment, ARboolean headerOnly) {
    unsigned char* data = nullptr;
    uint64_t size = 0;
    const ImageIOResult read = _ar_image_loadImageIntoBuffer(path, data, size);
    if (read != AR_IMAGEIO_SUCCESS) {
        arMemoryFree(data);
        return read;
    }
    bool ok;
    // Only the value 1 selects the header here; other values lead to a full decode.
    if (headerOnly == 1)
        ok = fileType == AR_IMAGE_FILETYPE_JPEG ? _ar_image_loadJPEGHeaderOnly(imageBuffer, data, size)
                                                : _ar_image_loadPNGHeaderOnly(imageBuffer, data, size);
    else
        ok = fileType == AR_IMAGE_FILETYPE_JPEG ? _ar_image_loadJPEG(imageBuffer, data, size, allocate, alignment)
                                                : _ar_image_loadPNG(imageBuffer, data, size, allocate, alignment);
    // The compressed bytes go away whether or not the decoding worked, so the ARImageBuffer must
    // not point into them.
    arMemoryFree(data);
    if (!ok) {
        if (headerOnly == 1)
            AR_LOG_ERROR("Image Loading - Could not get the header of the image");
        else
            AR_LOG_ERROR("Image Loading - Could not get the buffer of the image");
        // A format error ends the retries in arImageLoadFromFile: the file was read in full, but
        // the decoder turned it down.
        return AR_IMAGEIO_FORMAT_ERROR;
    }
    return AR_IMAGEIO_SUCCESS;
}

} // namespace

// Makes one attempt and does not wait. The arguments are checked before the file is opened, and
// the kind of error returned decides whether arImageLoadFromFile calls again.
ImageIOResult arImageLoadFromFile_internal(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                                           ARboolean allocate, ARenum alignment, ARboolean headerOnly) {
    const char* path = filePath ? filePath->name : nullptr;
    if (!_ar_image_isValidAlignment(alignment)) {
        AR_LOG_ERROR("Image Loading - Invalid alignment value");
        return AR_IMAGEIO_INVALID_ARGUMENT;
    }
    if (!imageBuffer) {
        AR_LOG_ERROR("Invalid image buffer");
        return AR_IMAGEIO_INVALID_ARGUMENT;
    }
    // Pixels need a place to go: either the caller supplies a buffer or allocate is 1. This also
    // stops callers whose own allocation failed and left the buffer null.
    if (headerOnly != 1 && allocate != 1 && !imageBuffer->buffer) {
        AR_LOG_ERROR("NULL output buffer passed when no allocate requested");
        return AR_IMAGEIO_NO_MEMORY;
    }
    // Detection opens and closes the file by itself; the loader chosen below opens it again by
    // path.
    if (fileType == AR_IMAGE_FILETYPE_AUTODETECT) {
        const auto detected = detectTypeFromFile(path);
        if (detected.first != AR_IMAGEIO_SUCCESS)
            return detected.first;
        fileType = detected.second;
    }
    ImageIOResult result;
    switch (fileType) {
    case AR_IMAGE_FILETYPE_PGM:
        if (headerOnly == 1) {
            result = _ar_image_loadPGMHeaderOnly(imageBuffer, path);
            if (result != AR_IMAGEIO_SUCCESS)
                AR_LOG_ERROR("Image Loading - Could not get the header of the image");
        } else {
            result = _ar_image_loadPGM(imageBuffer, path, allocate, alignment);
            if (result != AR_IMAGEIO_SUCCESS)
                AR_LOG_ERROR("Image Loading - Could not get the buffer of image %s\n", pathText(filePath));
        }
        return result;
    case AR_IMAGE_FILETYPE_PPM:
        if (headerOnly == 1) {
            result = _ar_image_loadPPMHeaderOnly(imageBuffer, filePath);
            if (result != AR_IMAGEIO_SUCCESS)
                AR_LOG_ERROR("Could not get the header of the image");
        } else {
            result = _ar_image_loadPPM(imageBuffer, filePath, allocate, alignment);
            if (result != AR_IMAGEIO_SUCCESS)
                AR_LOG_ERROR("Could not get the buffer of the image");
        }
        return result;
    case AR_IMAGE_FILETYPE_JPEG:
    case AR_IMAGE_FILETYPE_PNG:
        return loadCompressedFile(imageBuffer, path, fileType, allocate, alignment, headerOnly);
    // A type that detection could not settle is still AUTODETECT and ends here.
    default:
        AR_LOG_ERROR("Image Loading - Unknown filetype");
        return AR_IMAGEIO_FORMAT_ERROR;
    }
}

// Repeats the load while it fails with a read error, up to maxReadAttempts times. The calling
// thread sleeps through the pauses, so three failed attempts hold it for about three seconds, as a
// pause follows the last one too.
ARResult arImageLoadFromFile(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                             ARboolean allocate, ARenum alignment, ARboolean headerOnly, int maxReadAttempts) {
    if (maxReadAttempts <= 0) {
        AR_ASSERT(maxReadAttempts>0);
        AR_LOG_ERROR("Reading %s failed after %d attempts", pathText(filePath), maxReadAttempts);
        return -1;
    }
    if (!filePath) {
        AR_LOG_ERROR("Image Loading - Need a file name to open");
        return -1;
    }
    for (int attempt = 0; attempt < maxReadAttempts; ++attempt) {
        const ImageIOResult result =
            arImageLoadFromFile_internal(imageBuffer, filePath, fileType, allocate, alignment, headerOnly);
        if (result == AR_IMAGEIO_SUCCESS)
            return 0;
        // Bad arguments, lack of memory and format errors are final, since waiting for the file
        // would not change them.
        if (result != AR_IMAGEIO_READ_ERROR)
            return -1;
        // The file may still be on its way (written by another process).
        arThreadSleepMilliSeconds(1000);
    }
    AR_LOG_ERROR("Reading %s failed after %d attempts", pathText(filePath), maxReadAttempts);
    return -1;
}

// The same job for bytes already in memory, so there is nothing to wait for and no retry. Data
// stays the caller's and is not freed here.
ARResult arImageLoadFromBuffer(ARImageBuffer* imageBuffer, const unsigned char* data, uint64_t size, ARenum fileType,
                               ARboolean allocate, ARenum alignment, ARboolean headerOnly) {
    if (!_ar_image_isValidAlignment(alignment)) {
        AR_LOG_ERROR("Image Loading - Invalid alignment value");
        return -1;
    }
    if (!imageBuffer) {
        AR_LOG_ERROR("Image Loading - Invalid imageBuffer");
        return -1;
    }
    // Any nonzero value counts as set here, while the loader for files compares headerOnly and
    // allocate with 1.
    if (!headerOnly && !allocate && !imageBuffer->buffer) {
        AR_LOG_ERROR("Image Loading - null output buffer passed when no allocate requested");
        return -1;
    }
    // Null data is treated as empty whatever size was passed, so detection is skipped and a
    // decoder is told that there are 0 bytes.
    if (!data)
        size = 0;
    // Detection needs the same 32 bytes as for files; shorter data stays AUTODETECT and is refused
    // as unknown below.
    if (fileType == AR_IMAGE_FILETYPE_AUTODETECT)
        fileType = size >= 32 ? detectTypeFromBuffer(data) : AR_IMAGE_FILETYPE_AUTODETECT;
    if (fileType == AR_IMAGE_FILETYPE_PGM) {
        AR_LOG_ERROR("Image Loading - Loading PGM from buffer not currently supported");
        return -1;
    }
    // PPM is turned away here as well, so only PNG and JPEG can be decoded from memory.
    if (fileType != AR_IMAGE_FILETYPE_PNG && fileType != AR_IMAGE_FILETYPE_JPEG) {
        AR_LOG_ERROR("Image Loading - Unknown filetype");
        return -1;
    }
    const bool png = fileType == AR_IMAGE_FILETYPE_PNG;
    if (headerOnly) {
        const bool ok = png ? _ar_image_loadPNGHeaderOnly(imageBuffer, data, size)
                            : _ar_image_loadJPEGHeaderOnly(imageBuffer, data, size);
        if (!ok) {
            AR_LOG_ERROR("Image Loading - Could not get the header of the image");
            return -1;
        }
        return 0;
    }
    // With allocate at 0 the pixels go to the buffer the caller put into imageBuffer, so its
    // buffer, size and stride must be set before this call.
    const bool ok = png ? _ar_image_loadPNG(imageBuffer, data, size, allocate, alignment)
                        : _ar_image_loadJPEG(imageBuffer, data, size, allocate, alignment);
    if (!ok) {
        AR_LOG_ERROR("Image Loading - Could not get the buffer of the image");
        return -1;
    }
    return 0;
}

// The type has to be named by the caller, because there are no file contents to detect it from.
// The quality reaches the JPEG writer only.
ARResult arImageSaveToFile(const ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARenum fileType,
                           int8_t quality) {
    if (!filePath) {
        AR_LOG_ERROR("Image Saving - Need a file name");
        return -1;
    }
    if (!imageBuffer) {
        AR_LOG_ERROR("Image Saving - Need an image to save");
        return -1;
    }
    switch (fileType) {
    case AR_IMAGE_FILETYPE_JPEG:
        if (!_ar_image_saveJPEG(imageBuffer, filePath, quality)) {
            AR_LOG_ERROR("Image Saving - Could not save the JPEG image");
            return -1;
        }
        return 0;
    case AR_IMAGE_FILETYPE_PNG:
        if (!_ar_image_savePNG(imageBuffer, filePath)) {
            AR_LOG_ERROR("Image Saving - Could not save the PNG image");
            return -1;
        }
        return 0;
    case AR_IMAGE_FILETYPE_PGM:
        if (!_ar_image_savePGM(imageBuffer, filePath)) {
            AR_LOG_ERROR("Image Saving - Could not save the PGM image");
            return -1;
        }
        return 0;
    case AR_IMAGE_FILETYPE_PPM:
        if (!_ar_image_savePPM(imageBuffer, filePath)) {
            AR_LOG_ERROR("Image Saving - Could not save the PPM image");
            return -1;
        }
        return 0;
    // AUTODETECT ends here together with values that are not file types.
    default:
        AR_LOG_ERROR("Image Saving - Unknown filetype. We cannot autodetect when saving");
        return -1;
    }
}

// On success *output is an array made with new[], which the caller releases with delete[]. On
// failure neither output parameter is written, so callers must go by the return value.
ARResult arImageEncode(const ARImageBuffer* imageBuffer, ARenum fileType, unsigned char** output,
                       uint32_t* outputSize, uint32_t quality) {
    if (fileType != AR_IMAGE_FILETYPE_JPEG) {
        AR_LOG_ERROR("Only JPEG encode is supported currently");
        return -1;
    }
    if (!outputSize) {
        AR_LOG_ERROR("Size [output] parameter cannot be a null pointer");
        return -1;
    }
    if (!output) {
        AR_LOG_ERROR("pointer to the output buffer pointer cannot be null");
        return -1;
    }
    if (!imageBuffer) {
        AR_LOG_ERROR("input image buffer is null");
        return -1;
    }
    unsigned char* compressed = nullptr;
    unsigned long compressedSize = 0;
    if (!_ar_image_encodeJPEG(imageBuffer, quality, &compressed, &compressedSize))
        return -1;
    // The encoder counts in unsigned long, which can have 64 bits, while outputSize has 32; a
    // larger result is refused instead of being cut. Without the nothrow form a failed allocation
    // would throw past the free below.
    unsigned char* block = compressedSize <= 0xFFFFFFFFul ? new (std::nothrow) unsigned char[compressedSize] : nullptr;
    if (!block) {
        std::free(compressed);
        return -1;
    }
    // The encoder's block is released with free, so its bytes are copied into a new[] block and
    // callers have one way to release the result.
    std::memcpy(block, compressed, compressedSize);
    std::free(compressed);
    *output = block;
    *outputSize = uint32_t(compressedSize);
    return 0;
}

} // namespace CV
} // namespace AR
