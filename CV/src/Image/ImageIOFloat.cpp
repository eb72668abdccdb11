// Float and 16-bit image files: ZT (big-endian floats), grey PFM and the
// depth-map renderings to PGM and 16-bit PNG.
#include "AR/CV/Image/ImageIO.h"

#include "AR/CV/Image/ImageIOUtil.h"
#include "AR/CV/Image/ImageOps.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace AR {
namespace CV {
namespace ImageIO {

namespace {

// Readers refuse a longer side. The header could claim 65535 per side, while 4096 x 4096 floats
// already take 64 MiB.
constexpr int kMaxZTSide = 4096;
// Limits the product of the sides, not each side: 16777216 pixels, or 64 MiB of floats.
constexpr int64_t kMaxPFMPixels = int64_t(1) << 24;
// The scale that carries 16-bit values in ZT files (bits 0x3A83126F).
constexpr float kZTShortToFloat = 0.001f;
// Undoes the scale above: the short 1500 is stored as about 1.5 and comes back through this
// factor.
constexpr float kZTFloatToShort = 1000.0f;

// The file objects are released through destroy, so unique_ptr needs its own deleter. With it,
// each early return below also gives the file back.
struct InFileCloser {
    void operator()(Common::InFile* f) const { Common::InFile::destroy(f); }
};
struct OutFileCloser {
    void operator()(Common::OutFile* f) const { Common::OutFile::destroy(f); }
};
using InFilePtr = std::unique_ptr<Common::InFile, InFileCloser>;
using OutFilePtr = std::unique_ptr<Common::OutFile, OutFileCloser>;

// The two ranges must not overlap. In place, dst[0] would overwrite src[0] before the last line
// reads it, so callers go through a separate variable or buffer.
void reverse4(const unsigned char* src, unsigned char* dst) {
    dst[0] = src[3];
    dst[1] = src[2];
    dst[2] = src[1];
    dst[3] = src[0];
}

// These overloads let one template serve float and 16-bit images. fromFloat hands its result back
// by reference because overloads cannot differ in the return type alone.
inline float toFloat(float v) { return v; }
inline float toFloat(unsigned short v) { return float(v) * kZTShortToFloat; }
inline void fromFloat(float f, float& out) { out = f; }
inline void fromFloat(float f, unsigned short& out) {
    out = static_cast<unsigned short>(ImageOps::toUnsigned32(f * kZTFloatToShort));
}

// The file holds four bytes per pixel whatever T is, so a 16-bit image doubles in size on disk and
// does not record that it came from shorts.
template <typename T>
bool writeZTImpl(const Common::Path& path, const Image<T>& image) {
    const int w = image.width(), h = image.height();
    // The header has 16 bits per side: a larger image cannot be stored.
    if (w > 0xFFFF || h > 0xFFFF)
        return false;
    OutFilePtr file(Common::FileSystem::getInstance().openFileForWriting(path, 2));
    if (!file)
        return false;
    // The sides are stored high byte first: a width of 640 (0x0280) becomes the bytes 2 and 128.
    // The leading 8 is what readZTImpl checks for.
    const unsigned char header[8] = {8, 0, static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w),
                                     static_cast<unsigned char>(h >> 8), static_cast<unsigned char>(h), 0, 0};
    if (file->write(header, 8) != 8)
        return false;
    Image<float> rows;
    if (!rows.allocPixels(image.size(), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    // The file starts with the bottom row, so source row r goes to h - 1 - r: with three rows, row
    // 0 lands in row 2. The values in this float image are byte-reversed and are no longer usable
    // as numbers here.
    for (int r = 0; r < h; ++r) {
        const T* src = image.pixels() + size_t(r) * image.bufferSize()(0);
        float* dst = rows.pixels() + size_t(h - 1 - r) * rows.bufferSize()(0);
        for (int x = 0; x < w; ++x) {
            const float value = toFloat(src[x]);
            reverse4(reinterpret_cast<const unsigned char*>(&value), reinterpret_cast<unsigned char*>(dst + x));
        }
    }
    // Rows are written one by one, so that padding at the end of a row stays out of the file.
    // Short writes show up in the total: a 640 x 480 image must give 1228800 bytes.
    uint64_t written = 0;
    for (int r = 0; r < h; ++r)
        written += file->write(rows.pixels() + size_t(r) * rows.bufferSize()(0), uint32_t(4 * w));
    return written == 4ull * uint64_t(w) * uint64_t(h);
}

template <typename T>
bool readZTImpl(const Common::Path& path, Image<T>& image) {
    InFilePtr file(Common::FileSystem::getInstance().openFileForReading(path, 0, 0));
    if (!file)
        return false;
    unsigned char header[8];
    // Byte 0 is the one mark that is checked; bytes 1, 6 and 7 are ignored.
    if (file->read(header, 8) != 8 || header[0] != 8)
        return false;
    const int w = header[2] << 8 | header[3], h = header[4] << 8 | header[5];
    if (w > kMaxZTSide || h > kMaxZTSide)
        return false;
    // The pixels must be in the file before memory is taken for them.
    if (uint64_t(file->getSize()) < 8 + 4ull * uint64_t(w) * uint64_t(h))
        return false;
    // Pixels are decoded here in file order and turned over only after the last one has been read.
    Image<T> rows;
    if (!rows.allocPixels(Math::Vec2I(w, h), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    // The output is resized before the pixels are read. A read that fails later returns false with
    // the new size in place, and so does an empty image, which counts as a failure.
    if (!image.allocPixels(Math::Vec2I(w, h), Common::MEMORY_ALIGNMENT_16, false) || w == 0 || h == 0)
        return false;
    for (int r = 0; r < h; ++r) {
        T* dst = rows.pixels() + size_t(r) * rows.bufferSize()(0);
        for (int x = 0; x < w; ++x) {
            // The file's pixel is four bytes even when T has two, so the bytes cannot be read
            // straight into dst.
            unsigned char bytes[4];
            if (file->read(bytes, 4) != 4)
                return false;
            float value;
            reverse4(bytes, reinterpret_cast<unsigned char*>(&value));
            fromFloat(value, dst[x]);
        }
    }
    // File row 0 is the bottom of the picture, so it goes to the last image row.
    for (int r = 0; r < h; ++r)
        std::memcpy(image.pixels() + size_t(h - 1 - r) * image.bufferSize()(0),
                    rows.pixels() + size_t(r) * rows.bufferSize()(0), size_t(w) * sizeof(T));
    return true;
}

// A line ends at a line feed (not kept), the end of the file or after 62
// kept characters; the rest of a longer line is the next line.
void readPFMLine(Common::InFile& file, char (&line)[64]) {
    size_t n = 0;
    // The length test stands before the read, so the 63rd character of a long line stays in the
    // file for the next call. A carriage return is kept as part of the line.
    char c;
    while (n < 62 && file.read(&c, 1) == 1 && c != '\n')
        line[n++] = c;
    line[n] = '\0';
}

// One decimal int at p (leading blanks allowed); false when none or beyond int.
bool parseInt(const char*& p, int& value) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long v = std::strtol(p, &end, 10);
    // Where long has 64 bits, errno misses values such as 3000000000, hence the explicit range. On
    // failure p and value stay as they were.
    if (end == p || errno || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = int(v);
    // Moving p past the number lets the next call continue there, as readPFM does for "640 480".
    p = end;
    return true;
}

template <typename DEPTH_TO_GREY>
bool writeDepthPGM(const Image<float>& depth, const Common::Path& path, DEPTH_TO_GREY toGrey) {
    Image8 grey;
    if (!grey.allocPixels(depth.size(), Common::MEMORY_ALIGNMENT_16, false) || !grey.pixels())
        return false;
    for (int y = 0; y < depth.height(); ++y) {
        const float* src = depth.pixels() + size_t(y) * depth.bufferSize()(0);
        unsigned char* dst = grey.pixels() + size_t(y) * grey.bufferSize()(0);
        // The last cast keeps just the low 8 bits, so toGrey should bring depths into 0 to 255: a
        // scale of 50 takes depth 2 to grey 100.
        for (int x = 0; x < depth.width(); ++x)
            dst[x] = static_cast<unsigned char>(ImageOps::toUnsigned32(toGrey(src[x])));
    }
    return writePGM<unsigned char>(path, grey, false);
}

} // namespace

bool writeZT(const Common::Path& path, const Image<float>& image) {
    return writeZTImpl(path, image);
}

bool writeZT(const Common::Path& path, const Image16& image) {
    return writeZTImpl(path, image);
}

bool readZT(const Common::Path& path, Image<float>& image) {
    return readZTImpl(path, image);
}

bool readZT(const Common::Path& path, Image16& image) {
    return readZTImpl(path, image);
}

// Each row is followed by extraColumns zero floats, and the header gives the widened width. The
// scale is expected to be positive, as its sign is used for the byte order.
bool writePFM(const Common::Path& path, const Image<float>& image, float scale, int extraColumns) {
    // The row (image and extra columns) must stay countable in bytes.
    if (extraColumns < 0 || int64_t(image.width()) + extraColumns > INT32_MAX / 4)
        return false;
    OutFilePtr file(Common::FileSystem::getInstance().openFileForWriting(path, 2));
    if (!file)
        return false;
    std::unique_ptr<float[]> zeros;
    if (extraColumns) {
        // The trailing parentheses set the floats to zero; without them the extra columns would
        // hold leftover memory.
        zeros.reset(new (std::nothrow) float[size_t(extraColumns)]());
        if (!zeros)
            return false;
    }
    const int w = image.width();
    // A negative scale marks little-endian floats in PFM, so the rows below can be written as they
    // lie in memory on such a machine. Scale 1 is written as -1.000000.
    file->writeFormated("Pf\n%d %d\n%f\n", w + extraColumns, image.height(), double(-scale));
    for (int r = image.height() - 1; r >= 0; --r) {
        if (file->write(image.pixels() + size_t(r) * image.bufferSize()(0), uint32_t(4 * w)) != uint32_t(4 * w))
            return false;
        if (extraColumns && file->write(zeros.get(), uint32_t(4 * extraColumns)) != uint32_t(4 * extraColumns))
            return false;
    }
    return true;
}

// Once the file is open, a failure up to the scale line leaves scale at 0. Later failures leave
// the signed number from the file, and success returns its magnitude.
bool readPFM(const Common::Path& path, Image<float>& image, float& scale) {
    InFilePtr file(Common::FileSystem::getInstance().openFileForReading(path, 0, 0));
    if (!file)
        return false;
    char magic[64], size[64], scaleLine[64];
    readPFMLine(*file, magic);
    readPFMLine(*file, size);
    readPFMLine(*file, scaleLine);
    scale = 0;
    if (std::strcmp(magic, "Pf") != 0)
        return false;
    int w = 0, h = 0;
    const char* p = size;
    if (!parseInt(p, w) || !parseInt(p, h))
        return false;
    char* end = nullptr;
    const float parsed = std::strtof(scaleLine, &end);
    if (end == scaleLine)
        return false;
    scale = parsed;
    if (w <= 0 || h <= 0 || int64_t(w) * h > kMaxPFMPixels)
        return false;
    // The rows must be in the file before memory is taken for them.
    if (uint64_t(file->getSize()) - file->getPosition() < 4ull * uint64_t(w) * uint64_t(h))
        return false;
    if (!image.allocPixels(Math::Vec2I(w, h), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    for (int r = h - 1; r >= 0; --r)
        if (file->read(image.pixels() + size_t(r) * image.bufferSize()(0), uint32_t(4 * w)) != uint32_t(4 * w))
            return false;
    // The negated test sends zero and NaN the same way as positive scales: the data is taken as
    // big-endian and each float is reversed.
    if (!(scale < 0)) {
        for (int r = 0; r < h; ++r) {
            float* row = image.pixels() + size_t(r) * image.bufferSize()(0);
            for (int x = 0; x < w; ++x) {
                unsigned char bytes[4];
                std::memcpy(bytes, row + x, 4);
                reverse4(bytes, reinterpret_cast<unsigned char*>(row + x));
            }
        }
    }
    // The sign has done its work as byte order mark. The pixels are not multiplied by the scale;
    // that is left to the caller.
    scale = std::fabs(scale);
    return true;
}

bool writeDepthImageToPGM(const Image<float>& depth, float scale, const Common::Path& path) {
    return writeDepthPGM(depth, path, [scale](float d) { return d * scale; });
}

// Grey follows the inverse of the depth with the sign turned: scale 200 and depth -2 give 100.
bool writeNegInvDepthImageToPGM(const Image<float>& depth, float scale, const Common::Path& path) {
    return writeDepthPGM(depth, path, [scale](float d) { return (-scale) / d; });
}

// The true result covers the allocation and the PNG write; the scaling itself is done by
// convertDepthImage.
bool writeDepthImageToPNG16(const Image<float>& depth, float scale, const Common::Path& path) {
    Image16 image;
    image.setFormat(Common::GRAYSCALE16);
    if (!image.allocPixels(depth.size(), Common::MEMORY_ALIGNMENT_16, false))
        return false;
    ImageOps::convertDepthImage(depth, scale, image);
    return writePNG(path, image);
}

} // namespace ImageIO
} // namespace CV
} // namespace AR
