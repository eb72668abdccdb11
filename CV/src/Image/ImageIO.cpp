#include "AR/CV/Image/ImageIO.h"

#include "AR/Common/File.h"
#include "AR/Common/OS.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace AR {
namespace CV {
namespace ImageIO {
namespace {

struct FileCloser {
    void operator()(Common::OutFile* f) const { Common::OutFile::destroy(f); }
};
using OutFilePtr = std::unique_ptr<Common::OutFile, FileCloser>;

OutFilePtr openForWriting(const Common::Path& path) {
    OutFilePtr f(Common::RawOutFile::open(path, Common::OS::FILE_MODE_TRUNCATE));
    if (!f)
        AR_LOG_ERROR("Cannot open '%s' for writing", path.c_str());
    return f;
}

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xffff);
    put16(b, v >> 16);
}

} // namespace

template <>
bool writePGM<unsigned char>(const Common::Path& path, const Image<unsigned char>& image, bool) {
    if (!image.pixels() || image.width() <= 0 || image.height() <= 0)
        return false;
    OutFilePtr f = openForWriting(path);
    if (!f)
        return false;
    char header[64];
    const int n = std::snprintf(header, sizeof header, "P5\n%d %d\n255\n", image.width(), image.height());
    bool ok = f->write(header, uint32_t(n)) == uint32_t(n);
    for (int y = 0; ok && y < image.height(); ++y)
        ok = f->write(image.pixels() + size_t(y) * image.bufferSize()(0), uint32_t(image.width())) ==
             uint32_t(image.width());
    return ok;
}

bool writeBMP(const Common::Path& path, const Image<unsigned short>& image, bool flag) {
    const int w = image.width(), h = image.height();
    if (!image.pixels() || w <= 0 || h <= 0)
        return false;
    const uint32_t bytesPerPixel = flag ? 3 : 2;
    const uint32_t rowBytes = (w * bytesPerPixel + 3) & ~3u;
    const uint32_t headerBytes = flag ? 54 : 66;
    std::vector<uint8_t> b;
    b.reserve(headerBytes + size_t(rowBytes) * h);
    b.push_back('B');
    b.push_back('M');
    put32(b, headerBytes + rowBytes * h);
    put32(b, 0);
    put32(b, headerBytes);
    put32(b, 40);
    put32(b, uint32_t(w));
    put32(b, uint32_t(h)); // positive: bottom row first
    put16(b, 1);
    put16(b, bytesPerPixel * 8);
    put32(b, flag ? 0 : 3); // BI_RGB or BI_BITFIELDS
    put32(b, rowBytes * h);
    put32(b, 2835);
    put32(b, 2835);
    put32(b, 0);
    put32(b, 0);
    if (!flag) {
        put32(b, 0xF800);
        put32(b, 0x07E0);
        put32(b, 0x001F);
    }
    for (int y = h - 1; y >= 0; --y) {
        const unsigned short* row = image.pixels() + size_t(y) * image.bufferSize()(0);
        const size_t start = b.size();
        for (int x = 0; x < w; ++x) {
            const unsigned v = row[x];
            if (flag) {
                const unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, bl = v & 31;
                b.push_back(uint8_t((bl << 3) | (bl >> 2)));
                b.push_back(uint8_t((g << 2) | (g >> 4)));
                b.push_back(uint8_t((r << 3) | (r >> 2)));
            } else {
                put16(b, v);
            }
        }
        b.resize(start + rowBytes, 0);
    }
    OutFilePtr f = openForWriting(path);
    return f && f->write(b.data(), uint32_t(b.size())) == uint32_t(b.size());
}

} // namespace ImageIO
} // namespace CV
} // namespace AR
