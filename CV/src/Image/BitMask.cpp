#include "AR/CV/Image/BitMask.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/OS.h"

#include <algorithm>
#include <cstring>

namespace AR {
namespace CV {

namespace {

// Reports a failed condition by its text, as the assertion log does.
void check(bool condition, const char* text, const char* function, int line) {
    if (!condition)
        Common::logError(text, __FILE__, function, line);
}

// Eight mask bytes (first in the lowest address) to one bit byte, the first
// in bit 7: the top bit of every non-zero byte is set, then the eight top bits
// are gathered into the high byte by one multiplication (no carries: every
// product term is a distinct power of two).
inline uint8_t packEight(const unsigned char* src) {
    uint64_t v;
    std::memcpy(&v, src, 8);
    const uint64_t nonZero = (((v & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | v) & 0x8080808080808080ull;
    return static_cast<uint8_t>(((nonZero >> 7) * 0x8040201008040201ull) >> 56);
}

} // namespace

BitMask::~BitMask() {
    Common::OS::freeMemAligned(mData);
}

void BitMask::setSize(const Math::Vec2I& size) {
    int width = size(0), height = size(1);
    if (width < 0 || height < 0)
        width = height = 0;
    const int stride = int((int64_t(width) + 7) / 8);
    const size_t bytes = size_t(stride) * height;
    if (bytes != mBytes) {
        Common::OS::freeMemAligned(mData);
        mData = bytes ? static_cast<uint8_t*>(Common::OS::allocMemAligned(bytes, 16)) : nullptr;
        mBytes = mData ? bytes : 0;
        if (!AR_CHECK(mData || !bytes))
            width = height = 0;
    }
    mWidth = width;
    mHeight = height;
    mStride = int((int64_t(width) + 7) / 8);
}

void BitMask::createFromByteMask(const Image8& mask, int x, int y, int width, int height) {
    // A zero width or height takes the byte image's size, still read from
    // (x, y); what then falls outside the byte image stays clear.
    if (width == 0 || height == 0) {
        width = mask.width();
        height = mask.height();
    }
    setSize(Math::Vec2I(width, height));
    if (!mData || !mask.pixels() || mask.width() == 0 || mask.height() == 0)
        return;
    std::memset(mData, 0, mBytes);
    const int rowPitch = mask.bufferSize()(0);
    if (x >= 0 && y >= 0 && int64_t(x) + mWidth <= mask.width() && int64_t(y) + mHeight <= mask.height()) {
        // The window lies inside: whole groups of eight bytes at a time.
        const int groups = mWidth / 8, rest = mWidth % 8;
        for (int r = 0; r < mHeight; ++r) {
            const unsigned char* src = mask.pixels() + size_t(y + r) * rowPitch + x;
            uint8_t* const dst0 = mData + size_t(r) * mStride;
            uint8_t* dst = dst0;
            for (int k = 0; k < groups; ++k, src += 8)
                *dst++ = packEight(src);
            if (rest) {
                check(dst == dst0 + mStride - 1, "dst==dst0+stride_-1", __PRETTY_FUNCTION__, __LINE__);
                uint8_t last = 0;
                for (int c = 0; c < rest; ++c)
                    last |= src[c] ? uint8_t(0x80u >> c) : 0;
                *dst = last;
            }
        }
        return;
    }
    // 64-bit source positions: a window near the int limits does not overflow.
    for (int r = 0; r < mHeight; ++r) {
        const int64_t sy = int64_t(y) + r;
        if (sy < 0 || sy >= mask.height())
            continue;
        const unsigned char* src = mask.pixels() + size_t(sy) * rowPitch;
        uint8_t* dst = mData + size_t(r) * mStride;
        for (int c = 0; c < mWidth; ++c) {
            const int64_t sx = int64_t(x) + c;
            if (sx >= 0 && sx < mask.width() && src[sx])
                dst[c >> 3] |= uint8_t(0x80u >> (c & 7));
        }
    }
}

void BitMask::clear() {
    if (mData)
        std::memset(mData, 0, mBytes);
}

uint32_t BitMask::numMaskedPixels() const {
    if (mCountTable.size() == 0)
        for (int v = 0; v < 256; ++v)
            mCountTable.push_back(static_cast<uint8_t>(__builtin_popcount(unsigned(v))));
    // Every byte value has its entry, so the lookups need no index check.
    const uint8_t* const table = mCountTable.data();
    uint32_t count = 0;
    const size_t bytes = size_t(mStride) * mHeight;
    for (size_t i = 0; mData && i < bytes; ++i)
        count += table[mData[i]];
    return count;
}

void BitMask::fillRow(uint8_t* row, int x0, int x1, bool store) {
    const int b0 = x0 >> 3, b1 = x1 >> 3;
    uint8_t leftMask = static_cast<uint8_t>(0xFFu >> (x0 & 7));
    uint8_t rightMask = static_cast<uint8_t>(0xFF00u >> (x1 & 7));
    const int wMid = b1 - b0 - 1;
    if (b0 == b1) {
        leftMask &= rightMask;
        rightMask = 0;
        AR_ASSERT(wMid==-1);
        AR_ASSERT(leftMask!=0);
    }
    row[b0] = store ? leftMask : uint8_t(row[b0] | leftMask);
    if (wMid > 0)
        std::memset(row + b0 + 1, 0xFF, size_t(wMid));
    if (rightMask)
        row[b1] = store ? rightMask : uint8_t(row[b1] | rightMask);
}

void BitMask::drawRect(int cx, int cy, int w, int h) {
    if (!mData)
        return;
    // The right end may reach the width, so the last column can be set.
    const int64_t left = int64_t(cx) - (w >> 1);
    const int x0 = int(std::clamp<int64_t>(left, 0, mWidth));
    const int x1 = int(std::clamp<int64_t>(left + w, 0, mWidth));
    const int64_t top = int64_t(cy) - (h >> 1);
    const int y0 = int(std::clamp<int64_t>(top, 0, mHeight));
    const int nHeight = int(std::clamp<int64_t>(top + h, 0, mHeight)) - y0;
    if (x1 <= x0 || nHeight <= 0)
        return;
    check(y0 >= 0 && y0 + nHeight <= mHeight, "y0>=0 && y0+nHeight<=height_", __PRETTY_FUNCTION__, __LINE__);
    for (int y = y0; y < y0 + nHeight; ++y)
        fillRow(mData + size_t(y) * mStride, x0, x1, false);
}

void BitMask::maskRow(int x, int y, int n) {
    if (!mData || y < 0 || y >= mHeight)
        return;
    uint8_t* row = mData + size_t(y) * mStride;
    const int x0 = x < 0 ? 0 : x;
    const int x1 = int(std::min<int64_t>(int64_t(x) + n, mWidth));
    if (x >= mWidth || int64_t(x) + n < 0 || x1 <= x0) {
        std::memset(row, 0, size_t(mStride));
        return;
    }
    const int b0 = x0 >> 3;
    const int last = (x1 & 7) ? (x1 >> 3) : (x1 >> 3) - 1;
    std::memset(row, 0, size_t(b0));
    fillRow(row, x0, x1, true);
    std::memset(row + last + 1, 0, size_t(mStride - last - 1));
}

bool BitMask::sameGeometry(const BitMask& nThat) const {
    const bool same = mWidth == nThat.mWidth && mHeight == nThat.mHeight && mStride == nThat.mStride;
    check(same, "this->width_ == nThat.width_ && this->height_ == nThat.height_ && this->stride_ == nThat.stride_",
          __PRETTY_FUNCTION__, __LINE__);
    return same && mData && nThat.mData;
}

BitMask& BitMask::operator|=(const BitMask& nThat) {
    if (sameGeometry(nThat))
        for (size_t i = 0; i < size_t(mStride) * mHeight; ++i)
            mData[i] |= nThat.mData[i];
    return *this;
}

BitMask& BitMask::operator&=(const BitMask& nThat) {
    if (sameGeometry(nThat))
        for (size_t i = 0; i < size_t(mStride) * mHeight; ++i)
            mData[i] &= nThat.mData[i];
    return *this;
}

bool BitMask::writePGM(const Common::Path& path) const {
    if (mWidth == 0 || mHeight == 0 || !mData)
        return false;
    Image8 image;
    if (!image.allocPixels(Math::Vec2I(mWidth, mHeight), Common::MEMORY_ALIGNMENT_16, false) || !image.pixels())
        return false;
    for (int y = 0; y < mHeight; ++y) {
        unsigned char* dst = image.pixels() + size_t(y) * image.bufferSize()(0);
        for (int x = 0; x < mWidth; ++x)
            dst[x] = isBitSet(x, y) ? 255 : 0;
    }
    return ImageIO::writePGM<unsigned char>(path, image, false);
}

} // namespace CV
} // namespace AR
