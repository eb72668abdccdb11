// PGM (8-bit grey, or NV21 marked by a "# NV21" comment) and PPM files; PPM is
// read back only when it holds NV21, whose name stands in the maxval field.
#include "AR/CV/Image/ImageIOUtil.h"

#include "AR/Common/Logger.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace AR {
namespace CV {

namespace {

// Reads and writes PGM and PPM files, whose header is handled line by line. Loading goes through
// openWithHeader, which parses the header and leaves the stream at the first pixel byte, then
// holdsData, which measures what is left; only then are pixels read and the record filled. The
// header-only loaders stop after the measuring. Saving checks the buffer size before it creates
// the file, then writes header and rows. An NV21 image is its luma plane plus half as many chroma
// bytes, and the reader knows it by the mark the writer puts in the header.
constexpr int kMaxLineChars = 127;
// Keeps the byte count far inside 64 bits: 100000 x 100000 NV21 pixels come to 15000000000 bytes,
// which readHeader can compute and then refuse.
constexpr long kMaxSide = 100000;

// A line ends at a line feed (consumed) or the end of the file and keeps at
// most 127 characters; the rest of a longer line is the next line. False only
// when the file ended before any character.
bool readLine(FILE* f, std::string& line) {
    line.clear();
    int c = std::fgetc(f);
    if (c == EOF)
        return false;
    while (c != EOF && c != '\n') {
        line.push_back(char(c));
        // The next character stays unread, so a line of exactly 127 characters is followed by an
        // empty one.
        if (line.size() == kMaxLineChars)
            break;
        c = std::fgetc(f);
    }
    return true;
}

void stripComment(std::string& line) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos)
        line.erase(hash);
}

// A side of -1 means no size has been parsed; readHeader's range check turns it into a refusal, so
// parseSize needs no result of its own.
struct PnmHeader {
    long width = -1;
    long height = -1;
    ARenum format = AR_IMAGE_FORMAT_LUM8;
    bool text = false;
    uint64_t numBytes = 0;
};

// Parses "%d %d" with range-checked conversions (a value beyond int is refused
// by the side limits rather than wrapped).
void parseSize(const std::string& line, PnmHeader& header) {
    const char* p = line.c_str();
    char* end = nullptr;
    errno = 0;
    const long w = std::strtol(p, &end, 10);
    if (end == p || errno)
        return;
    p = end;
    const long h = std::strtol(p, &end, 10);
    if (end == p || errno)
        return;
    // Stored together or not at all: "640 480" sets both, while "640" alone leaves -1 in each.
    header.width = w;
    header.height = h;
}

// Expects the magic, the size and the maxval on lines of their own, with comment lines before the
// size. On success the stream stands right behind the maxval line, at the first pixel byte.
bool readHeader(FILE* f, bool ppm, PnmHeader& header) {
    std::string line;
    if (!readLine(f, line))
        return false;
    stripComment(line);
    if (line.size() < 2 || line[0] != 'P')
        return false;
    if (line[1] == (ppm ? '6' : '5'))
        header.text = false;
    else if (line[1] == (ppm ? '3' : '2'))
        header.text = true;
    else
        return false;

    // A PPM counts as NV21 from the start, because the maxval check below lets no other PPM
    // through; a PGM becomes NV21 only by its comment.
    bool nv21 = ppm;
    std::string sizeLine;
    while (readLine(f, line)) {
        sizeLine = line;
        if (ppm) {
            stripComment(sizeLine);
            if (sizeLine.empty())
                continue;
        } else {
            // Tested ahead of the comment skip, which would drop the marker; it counts only before
            // the size line.
            if (line.compare(0, 6, "# NV21") == 0)
                nv21 = true;
            if (line.empty() || line[0] == '#')
                continue;
        }
        break;
    }
    // If the file ended first, sizeLine is empty or holds a comment, and the sides stay -1.
    parseSize(sizeLine, header);
    if (header.width < 0 || header.width > kMaxSide || header.height < 0 || header.height > kMaxSide)
        return false;

    if (!readLine(f, line))
        line.clear();
    stripComment(line);
    // Only the leading characters are compared, so a carriage return or blanks after the value do
    // no harm; a shorter line never matches.
    if (line.compare(0, ppm ? 4 : 3, ppm ? "NV21" : "255") != 0)
        return false;

    // A 4x2 NV21 image has 8 luma and 4 chroma bytes, 12 in all; a 3x3 one has 9 and 4, the half
    // rounded down.
    const uint64_t pixels = uint64_t(header.width) * uint64_t(header.height);
    header.numBytes = nv21 ? pixels + pixels / 2 : pixels;
    header.format = nv21 ? AR_IMAGE_FORMAT_NV21 : AR_IMAGE_FORMAT_LUM8;
    return header.numBytes <= 0xFFFFFFFFull;
}

// Bytes left after the current position; false when the platform cannot tell.
bool bytesLeft(FILE* f, uint64_t& left) {
    // The position is restored after the jump to the end, because the pixels are read from it
    // next.
    const off_t here = ftello(f);
    if (here < 0 || fseeko(f, 0, SEEK_END) != 0)
        return false;
    const off_t end = ftello(f);
    if (end < here || fseeko(f, here, SEEK_SET) != 0)
        return false;
    left = uint64_t(end - here);
    return true;
}

// Up to 15 digits a value, any non-digit separates; each value modulo 256.
bool readTextValues(FILE* f, unsigned char* dst, uint64_t n) {
    int c = std::fgetc(f);
    for (uint64_t i = 0; i < n; ++i) {
        while (c != EOF && (c < '0' || c > '9'))
            c = std::fgetc(f);
        if (c == EOF)
            return false;
        unsigned value = 0;
        for (int digits = 0; digits < 15 && c >= '0' && c <= '9'; ++digits) {
            // Overflow does not change the result: unsigned wraps at a multiple of 256, so the low
            // byte stays right. A value of 300 is stored as 44.
            value = value * 10u + unsigned(c - '0');
            c = std::fgetc(f);
        }
        dst[i] = static_cast<unsigned char>(value);
    }
    return true;
}

void fillRecord(ARImageBuffer* imageBuffer, const PnmHeader& header) {
    imageBuffer->imgInfo.size.x = int32_t(header.width);
    imageBuffer->imgInfo.size.y = int32_t(header.height);
    imageBuffer->imgInfo.format = header.format;
    imageBuffer->bufferSize = uint32_t(header.numBytes);
    imageBuffer->stride = int32_t(header.width);
}

// On success the caller owns the open stream and must close it; on failure it is already closed
// and f is null.
ImageIOResult openWithHeader(const char* path, bool ppm, FILE*& f, PnmHeader& header) {
    f = path ? std::fopen(path, "rb") : nullptr;
    if (!f)
        return AR_IMAGEIO_READ_ERROR;
    if (!readHeader(f, ppm, header)) {
        std::fclose(f);
        f = nullptr;
        return AR_IMAGEIO_FORMAT_ERROR;
    }
    return AR_IMAGEIO_SUCCESS;
}

// The file must hold the pixels before any memory is sized for them: a binary
// value is one byte, a text value one digit and a separator.
bool holdsData(FILE* f, const PnmHeader& header, uint64_t& left) {
    const uint64_t n = header.numBytes;
    // Four text values need at least 7 bytes, as in "1 2 3 4". This is a lower bound, so
    // readTextValues can still run out.
    const uint64_t needed = header.text ? (n ? 2 * n - 1 : 0) : n;
    return bytesLeft(f, left) && left >= needed;
}

ImageIOResult loadPnm(ARImageBuffer* imageBuffer, const char* path, bool ppm, ARboolean allocate, ARenum alignment) {
    if (!ppm && allocate == 0)
        AR_ASSERT(allocate || imageBuffer->imgInfo.size.x == imageBuffer->stride);
    FILE* f = nullptr;
    PnmHeader header;
    const ImageIOResult opened = openWithHeader(path, ppm, f, header);
    if (opened != AR_IMAGEIO_SUCCESS)
        return opened;
    const uint64_t n = header.numBytes;
    if (allocate != 1) {
        const uint64_t numPixels = n;
        if (imageBuffer->bufferSize < numPixels) {
            if (!ppm)
                AR_ASSERT(imageBuffer->bufferSize >= numPixels);
            std::fclose(f);
            return AR_IMAGEIO_NO_MEMORY;
        }
        if (!imageBuffer->buffer) {
            std::fclose(f);
            return AR_IMAGEIO_NO_MEMORY;
        }
    }
    uint64_t left = 0;
    if (!holdsData(f, header, left)) {
        if (!header.text && !ppm)
            AR_LOG_ERROR("PGM read failed. Expected %zu bytes (%dx%d), got %zu bytes", size_t(n), int(header.width),
                         int(header.height), size_t(left));
        std::fclose(f);
        return AR_IMAGEIO_READ_ERROR;
    }
    unsigned char* dst = imageBuffer->buffer;
    if (allocate == 1) {
        // An empty image still gets one byte, so that null can only mean a failed allocation.
        dst = static_cast<unsigned char*>(arMemoryAllocAligned(n ? size_t(n) : 1, alignment));
        if (!dst) {
            std::fclose(f);
            return AR_IMAGEIO_NO_MEMORY;
        }
    }
    bool ok;
    if (header.text) {
        ok = readTextValues(f, dst, n);
    } else {
        const size_t got = n ? std::fread(dst, 1, size_t(n), f) : 0;
        ok = got == n;
        if (!ok && !ppm)
            AR_LOG_ERROR("PGM read failed. Expected %zu bytes (%dx%d), got %zu bytes", size_t(n), int(header.width),
                         int(header.height), got);
    }
    std::fclose(f);
    // The record is unchanged here, though a caller's own buffer may already hold part of the
    // pixels.
    if (!ok) {
        if (allocate == 1)
            arMemoryFreeAligned(dst);
        return AR_IMAGEIO_READ_ERROR;
    }
    // On success bufferSize shrinks to the image: after a 10x10 grey load into 1000 bytes it says
    // 100, so a caller reusing the buffer must set it again.
    fillRecord(imageBuffer, header);
    imageBuffer->buffer = dst;
    return AR_IMAGEIO_SUCCESS;
}

ImageIOResult loadPnmHeader(ARImageBuffer* imageBuffer, const char* path, bool ppm) {
    FILE* f = nullptr;
    PnmHeader header;
    const ImageIOResult opened = openWithHeader(path, ppm, f, header);
    if (opened != AR_IMAGEIO_SUCCESS)
        return opened;
    // Callers size their buffers from this header: a file too short for the
    // pixels it announces is refused here already.
    uint64_t left = 0;
    const bool holds = holdsData(f, header, left);
    std::fclose(f);
    if (!holds)
        return AR_IMAGEIO_READ_ERROR;
    // bufferSize now tells how many bytes a full load needs; the buffer pointer stays as it was.
    fillRecord(imageBuffer, header);
    return AR_IMAGEIO_SUCCESS;
}

// Writes the image's rows (rowBytes each, at the record's stride); NV21 adds
// its half-size chroma plane as further rows of the same width.
bool writeRows(FILE* f, const ARImageBuffer& image, uint64_t rowBytes, uint64_t totalBytes) {
    if (totalBytes == 0)
        return true;
    if (uint64_t(image.stride) == rowBytes)
        return std::fwrite(image.buffer, 1, size_t(totalBytes), f) == totalBytes;
    // With padded rows each one is written alone, and the last may be short: 3x3 NV21 has 13
    // bytes, written as 3, 3, 3, 3 and 1.
    for (uint64_t r = 0, done = 0; done < totalBytes; ++r) {
        const uint64_t bytes = totalBytes - done < rowBytes ? totalBytes - done : rowBytes;
        if (std::fwrite(image.buffer + r * uint64_t(image.stride), 1, size_t(bytes), f) != bytes)
            return false;
        done += bytes;
    }
    return true;
}

int bytesPerPixel(ARenum format) {
    switch (format) {
    case AR_IMAGE_FORMAT_RGB565:
    case AR_IMAGE_FORMAT_LUM16:
    case AR_IMAGE_FORMAT_DEPTH_USHORT:
    case AR_IMAGE_FORMAT_DEPTH_ANDROID16:
        return 2;
    case AR_IMAGE_FORMAT_RGB888:
        return 3;
    case AR_IMAGE_FORMAT_RGBA8888:
    case AR_IMAGE_FORMAT_DEPTH_FLOAT:
        return 4;
    default:
        return 1;
    }
}

bool savePnm(const ARImageBuffer* imageBuffer, const ARFilePath* filePath, bool ppm) {
    const char* path = filePath->name ? filePath->name : "(null)";
    const ARenum format = imageBuffer->imgInfo.format;
    const char* field = nullptr;
    if (ppm) {
        if (format == AR_IMAGE_FORMAT_RGB888)
            field = "255";
        else if (format == AR_IMAGE_FORMAT_RGB565)
            field = "RGB565";
        else if (format == AR_IMAGE_FORMAT_NV21)
            field = "NV21";
        // Checked before the file is created, so a refused save destroys nothing.
        if (!field) {
            AR_LOG_ERROR("Can't write to %s, unsupported format", path);
            return false;
        }
    }
    const int64_t w = imageBuffer->imgInfo.size.x, h = imageBuffer->imgInfo.size.y;
    const uint64_t rowBytes = w > 0 ? uint64_t(w) * bytesPerPixel(format) : 0;
    uint64_t totalBytes = h > 0 ? rowBytes * uint64_t(h) : 0;
    if (format == AR_IMAGE_FORMAT_NV21)
        totalBytes += totalBytes / 2;
    if (!_ar_image_bufferHoldsBytes(*imageBuffer, rowBytes, totalBytes)) {
        AR_LOG_ERROR("Can't write to %s, buffer smaller than the image", path);
        return false;
    }
    FILE* f = filePath->name ? std::fopen(filePath->name, "wb") : nullptr;
    if (!f) {
        AR_LOG_ERROR("Can't write to %s", path);
        return false;
    }
    char header[255];
    // The first comment of an NV21 PGM must begin with exactly "# NV21" and stand before the size,
    // since that is what readHeader looks for; a PPM carries its mark in the maxval field instead.
    if (ppm)
        std::snprintf(header, sizeof header, "P6\n# Created by YRD::PL\n%d %d\n%s\n", int(w), int(h), field);
    else
        std::snprintf(header, sizeof header, "P5\n# %s\n# Created by YRD::PL\n%d %d\n255\n",
                      format == AR_IMAGE_FORMAT_NV21 ? "NV21" : "Grayscale", int(w), int(h));
    // Buffered bytes may only fail to reach the file when it is closed.
    const bool written = std::fputs(header, f) >= 0 && writeRows(f, *imageBuffer, rowBytes, totalBytes);
    // fclose stands first so that the file is closed even after a failed write; testing written
    // first would skip it.
    if (std::fclose(f) != 0 || !written) {
        AR_LOG_ERROR("Can't write to %s", path);
        return false;
    }
    return true;
}

} // namespace

ImageIOResult _ar_image_loadPGM(ARImageBuffer* imageBuffer, const char* path, ARboolean allocate, ARenum alignment) {
    return loadPnm(imageBuffer, path, false, allocate, alignment);
}

ImageIOResult _ar_image_loadPGMHeaderOnly(ARImageBuffer* imageBuffer, const char* path) {
    return loadPnmHeader(imageBuffer, path, false);
}

ImageIOResult _ar_image_loadPPM(ARImageBuffer* imageBuffer, const ARFilePath* filePath, ARboolean allocate,
                                ARenum alignment) {
    // A missing path object is an argument error, while a null name inside it ends as
    // AR_IMAGEIO_READ_ERROR in openWithHeader.
    if (!filePath)
        return AR_IMAGEIO_INVALID_ARGUMENT;
    return loadPnm(imageBuffer, filePath->name, true, allocate, alignment);
}

ImageIOResult _ar_image_loadPPMHeaderOnly(ARImageBuffer* imageBuffer, const ARFilePath* filePath) {
    if (!filePath)
        return AR_IMAGEIO_INVALID_ARGUMENT;
    return loadPnmHeader(imageBuffer, filePath->name, true);
}

bool _ar_image_savePGM(const ARImageBuffer* imageBuffer, const ARFilePath* filePath) {
    return savePnm(imageBuffer, filePath, false);
}

bool _ar_image_savePPM(const ARImageBuffer* imageBuffer, const ARFilePath* filePath) {
    return savePnm(imageBuffer, filePath, true);
}

} // namespace CV
} // namespace AR
