#include "AR/CV/Image/AffineTransform.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace CV {
namespace ImageOps {

namespace {

// The one sampling rule of every form: 8x8 destination pixels from a source of
// width x height pixels, rows stride bytes apart.
bool transformRaw(const unsigned char* src, int width, int height, int stride, const Math::Vector<int32_t, 2>& refPos,
                  const Math::Matrix<int32_t, 2, 2>& M, unsigned char* dst, bool checkNonZero) {
    if (!src || width < 2 || height < 2)
        return false;
    const auto sample = [&](int u, int v, int64_t& x, int64_t& y) {
        x = int64_t(refPos(0)) + int64_t(M(0, 0)) * (u - 4) + int64_t(M(0, 1)) * (v - 4);
        y = int64_t(refPos(1)) + int64_t(M(1, 0)) * (u - 4) + int64_t(M(1, 1)) * (v - 4);
    };
    const auto at = [&](int x, int y) { return int(src[size_t(y) * size_t(stride) + size_t(x)]); };
    const int corners[4][2] = {{0, 0}, {7, 0}, {0, 7}, {7, 7}};
    for (const auto& c : corners) {
        int64_t x, y;
        sample(c[0], c[1], x, y);
        if (x < 0 || y < 0 || (x >> 16) > width - 2 || (y >> 16) > height - 2)
            return false;
        if (checkNonZero && at(int(x >> 16), int(y >> 16)) == 0)
            return false;
    }
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            int64_t x, y;
            sample(u, v, x, y);
            const int ix = int(x >> 16), iy = int(y >> 16);
            const int fx = int((x >> 8) & 255), fy = int((y >> 8) & 255);
            const int q00 = at(ix, iy), q01 = at(ix + 1, iy);
            const int q10 = at(ix, iy + 1), q11 = at(ix + 1, iy + 1);
            const int top = q00 + (((q01 - q00) * fx) >> 8);
            const int bottom = q10 + (((q11 - q10) * fx) >> 8);
            const int c = top + (((bottom - top) * fy) >> 8);
            AR_ASSERT(c >= 0 && c < 256);
            dst[v * 8 + u] = static_cast<unsigned char>(c);
        }
    return true;
}

} // namespace

bool transform(const SmallImage<unsigned char, 18, 18>& src, const Math::Vector<int32_t, 2>& refPos,
               const Math::Matrix<int32_t, 2, 2>& M, SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero) {
    return transformRaw(src.pixels(), 18, 18, 18, refPos, M, dst.pixels(), checkNonZero);
}

bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               SmallImage<unsigned char, 8, 8>& dst, bool checkNonZero) {
    return transformRaw(src.pixels(), src.width(), src.height(), src.bufferSize()(0), refPos, M, dst.pixels(),
                        checkNonZero);
}

bool transform(const Image8& src, const Math::Vector<int32_t, 2>& refPos, const Math::Matrix<int32_t, 2, 2>& M,
               NCCPatch8x8& dst, bool checkNonZero) {
    SmallImage<unsigned char, 8, 8> patch;
    if (!transform(src, refPos, M, patch, checkNonZero))
        return false;
    dst.setPixels(patch.pixels());
    return true;
}

} // namespace ImageOps
} // namespace CV
} // namespace AR
