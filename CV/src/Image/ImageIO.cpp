/*
 * Writes images to disk as PGM, JPEG, PNG or BMP and reports success as a bool. JPEG and PNG
 * describe the pixels in an ARImageBuffer and hand them to the file layer through
 * saveThroughFileLayer. PGM and BMP build their headers and rows here, and a short write turns the
 * result to false. The PGM variants feed into one another: colour is reduced to grey, grey is
 * wrapped as a const view, and the const variant does the writing.
 */
#include "AR/CV/Image/ImageIO.h"

#include "AR/CV/Image/ImageIOUtil.h"
#include "Image/ImageIOInternal.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace AR {
namespace CV {
namespace ImageIO {

namespace {

// The file layer signals success with 0, which becomes true here. PNG callers pass quality 0,
// which the clamp raises to 1.
bool saveThroughFileLayer(const Common::Path& path, const ARImageBuffer& buffer, ARenum fileType, int quality) {
    const ARFilePath record = pathRecord(path);
    // Clamped before it narrows to the layer's 8 bits, so 200 stays the best quality.
    const int clamped = quality < 1 ? 1 : (quality > 100 ? 100 : quality);
    return arImageSaveToFile(&buffer, &record, fileType, static_cast<int8_t>(clamped)) == 0;
}

// Little-endian field of a bitmap header; false once a write came up short.
bool put(ARFileHandle f, uint32_t value, int bytes) {
    // Shifts pick the bytes, so the host's byte order does not matter: 0x07E0 written in 4 bytes
    // goes out as E0 07 00 00.
    unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                          static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return arFileWrite(f, b, 1, size_t(bytes)) == long(bytes);
}

} // namespace

// The variant that the other two PGM writers end in. The unnamed last parameter has no effect.
template <>
bool writePGM<unsigned char const>(const Common::Path& path, const Image<unsigned char const>& image, bool) {
    Common::OutFile* file = Common::FileSystem::getInstance().openFileForWriting(path, 2);
    if (!file)
        return false;
    char header[255];
    // The fixed text and two ints of at most 11 characters each stay far below 255, so n is the
    // full header length and nothing is cut off.
    const int n = std::snprintf(header, sizeof header, "P5\n# Created by Brevant\n%d %d\n255\n", image.width(),
                                image.height());
    // A short write (a full disk) leaves an image that is not the one asked for.
    bool written = file->write(header, uint32_t(n)) == uint32_t(n);
    // Dense rows go out in one write: the platform flushes after every write.
    if (image.bufferSize()(0) == image.width() && uint64_t(image.width()) * image.height() <= 0xFFFFFFFFull) {
        // The condition above keeps this product within 32 bits, so neither it nor the length
        // passed to write can wrap.
        const uint32_t bytes = uint32_t(image.width()) * uint32_t(image.height());
        written = written && file->write(image.pixels(), bytes) == bytes;
    } else {
        // Padded rows are written one by one with just width bytes each, because PGM has no room
        // for row padding. The first short write stops the loop.
        for (int r = 0; written && r < image.height(); ++r)
            written = file->write(image.pixels() + size_t(r) * image.bufferSize()(0), uint32_t(image.width())) ==
                      uint32_t(image.width());
    }
    // Reached after failed writes as well, so the file object is released on both outcomes.
    Common::OutFile::destroy(file);
    return written;
}

template <>
bool writePGM<unsigned char>(const Common::Path& path, const Image<unsigned char>& image, bool) {
    Image<unsigned char const> view;
    // The view takes over the buffer dimensions too, so padded rows are still stepped over
    // correctly.
    view.setView(image.pixels(), image.size(), image.bufferSize()(0), image.bufferSize()(1));
    return writePGM<unsigned char const>(path, view, false);
}

template <>
bool writePGM<Pixel24>(const Common::Path& path, const Image<Pixel24>& image, bool) {
    Image8 grey;
    if (!grey.allocPixels(image.size(), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    for (int y = 0; y < image.height(); ++y) {
        const Pixel24* src = image.pixels() + size_t(y) * image.bufferSize()(0);
        unsigned char* dst = grey.pixels() + size_t(y) * grey.bufferSize()(0);
        // The weights 2, 5 and 1 add up to 8, so the shift keeps the range: 255 in each channel
        // stays 255, and (100, 200, 40) gives 1240 >> 3 = 155.
        for (int x = 0; x < image.width(); ++x)
            dst[x] = static_cast<unsigned char>((2 * src[x].c[0] + 5 * src[x].c[1] + src[x].c[2]) >> 3);
    }
    return writePGM<unsigned char>(path, grey, false);
}

bool writeJPG(const Common::Path& path, const Image<Pixel24>& image, int quality) {
    return saveThroughFileLayer(path, image.getImageBuffer(), AR_IMAGE_FILETYPE_JPEG, quality);
}

bool writeJPG(const Common::Path& path, const Image16& image, int quality) {
    return saveThroughFileLayer(path, image.getImageBuffer(), AR_IMAGE_FILETYPE_JPEG, quality);
}

bool writeJPG(const Common::Path& path, const Image8& image, int quality) {
    return saveThroughFileLayer(path, image.getImageBuffer(), AR_IMAGE_FILETYPE_JPEG, quality);
}

bool writePNG(const Common::Path& path, const Image8& image) {
    return saveThroughFileLayer(path, image.getImageBuffer(), AR_IMAGE_FILETYPE_PNG, 0);
}

// RGB565 pixels are ruled out by the assertion; writeBMP is the writer here that handles that
// layout.
bool writePNG(const Common::Path& path, const Image16& nImage) {
    AR_ASSERT(nImage.getImageBuffer().imgInfo.format != AR_IMAGE_FORMAT_RGB565);
    return saveThroughFileLayer(path, nImage.getImageBuffer(), AR_IMAGE_FILETYPE_PNG, 0);
}

bool writePNG(const Common::Path& path, const Image<Pixel24>& image) {
    return saveThroughFileLayer(path, image.getImageBuffer(), AR_IMAGE_FILETYPE_PNG, 0);
}

// Builds the buffer description by hand, as this image type is not one of the Image templates. It
// points at the image's own data, without a copy. The buffer size uses the storage height rather
// than the visible height, and is multiplied in 64 bits before it narrows.
bool writePNG(const Common::Path& path, const Common::Image& image) {
    ARImageBuffer buffer{};
    buffer.imgInfo.size.x = image.getWidth();
    buffer.imgInfo.size.y = image.getHeight();
    buffer.imgInfo.format = image.getFormat();
    buffer.reserved = 0;
    buffer.buffer = image.getData();
    buffer.stride = int32_t(image.getStride());
    buffer.bufferSize = uint32_t(uint64_t(image.getStride()) * uint32_t(image.getStorageSize()[1]));
    return saveThroughFileLayer(path, buffer, AR_IMAGE_FILETYPE_PNG, 0);
}

// Writes a bottom-up BMP from RGB565 pixels, either expanded to 24 bits or kept as 16-bit words
// with colour masks in the header.
bool writeBMP(const Common::Path& path, const Image16& image, bool as24Bit) {
    ARFilePath_ record{nullptr, nullptr};
    if (!Common::FileSystem::createFilePathInfo(path, record))
        return false;
    ARFileHandle f = arFileOpen(&record, AR_FILE_WRITE | AR_FILE_CREATE | AR_FILE_TRUNCATE | AR_FILE_BINARY);
    // Released before the handle is tested, so the record is freed whether or not the file opened.
    Common::FileSystem::deleteFilePathInfo(record);
    if (!f)
        return false;
    const int width = image.width(), height = image.height();
    uint32_t stride = uint32_t(width) * (as24Bit ? 3u : 2u);
    // BMP rows are padded to a multiple of 4 bytes: a width of 5 takes 15 -> 16 bytes at 24 bits
    // and 10 -> 12 at 16 bits.
    if (stride % 4)
        stride += 4 - stride % 4;
    // The file header has 14 bytes and the info header 40, which makes 54; the 16-bit form adds
    // three 4-byte masks, which makes 66. These must match the fields written below, or readers
    // look for the pixels in the wrong place.
    const uint32_t offset = as24Bit ? 54 : 66;
    const uint32_t pixelBytes = stride * uint32_t(height);
    // Written field by field; the first short write ends the file as a failure.
    bool written = arFileWrite(f, "BM", 1, 2) == 2 && put(f, offset + pixelBytes, 4) && put(f, 0, 2) &&
                   put(f, 0, 2) && put(f, offset, 4) && put(f, 40, 4) && put(f, uint32_t(width), 4) &&
                   put(f, uint32_t(height), 4) && put(f, 1, 2) && put(f, as24Bit ? 24 : 16, 2) &&
                   put(f, as24Bit ? 0 : 3, 4) && put(f, pixelBytes, 4);
    // Four zero fields complete the 40-byte info header.
    for (int i = 0; written && i < 4; ++i)
        written = put(f, 0, 4);
    // Compression value 3 announces these masks for red, green and blue, so they must follow the
    // info header directly.
    if (!as24Bit)
        written = written && put(f, 0xF800, 4) && put(f, 0x07E0, 4) && put(f, 0x001F, 4);
    // Whole 16-bit words, so the row can be filled as such in the 16-bit file.
    std::vector<uint16_t> words((stride + 1) / 2, 0);
    // The same zeroed buffer serves each row. Pixels cover its front part alone, so the padding at
    // the end stays zero.
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(words.data());
    for (int k = 0; written && k < height; ++k) {
        // A positive height in the header means the bottom row is stored first, so source rows are
        // taken from the last to the first.
        const unsigned short* src = image.pixels() + size_t(height - 1 - k) * image.bufferSize()(0);
        if (as24Bit) {
            unsigned char* const line0 = bytes;
            unsigned char* line = line0;
            for (int x = 0; x < width; ++x) {
                // Bytes go out as blue, green, red. The low bits freed by the shifts stay zero, so
                // 0xFFFF becomes 248, 252, 248 rather than full white.
                const unsigned p = src[x];
                *line++ = static_cast<unsigned char>((p << 3) & 0xFF);
                *line++ = static_cast<unsigned char>((p >> 3) & 0xFC);
                *line++ = static_cast<unsigned char>((p >> 8) & 0xF8);
                AR_ASSERT(line-line0<=(int)stride);
            }
        } else {
            uint16_t* const line0 = words.data();
            uint16_t* line = line0;
            for (int x = 0; x < width; ++x) {
                *line++ = src[x];
                AR_ASSERT(line-line0<=(int)stride/2);
            }
        }
        // A width of 0 gives a stride of 0; there is nothing to write then, and that counts as
        // success.
        written = stride == 0 || arFileWrite(f, bytes, 1, stride) == long(stride);
    }
    // The close stands first so that it runs even after a failed write; a failed close makes the
    // result false too.
    return arFileClose(f) == 0 && written;
}

} // namespace ImageIO
} // namespace CV
} // namespace AR
