#include "AR/CV/Image/BitMask.h"

#include "AR/Common/OS.h"

#include <cstring>

namespace AR {
namespace CV {

BitMask::~BitMask() {
    Common::OS::freeMemAligned(mData);
}

void BitMask::createFromByteMask(const Image8& mask, int x, int y, int width, int height) {
    if (width == 0 || height == 0) {
        x = y = 0;
        width = mask.width();
        height = mask.height();
    }
    if (width < 0 || height < 0)
        width = height = 0;
    const int stride = (width + 7) / 8;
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
    mStride = (width + 7) / 8;
    if (!mData || !mask.pixels() || mask.width() == 0 || mask.height() == 0)
        return;
    std::memset(mData, 0, mBytes);
    const int rowPitch = mask.bufferSize()(0);
    for (int r = 0; r < mHeight; ++r) {
        const int sy = y + r;
        if (sy < 0 || sy >= mask.height())
            continue;
        const unsigned char* src = mask.pixels() + size_t(sy) * rowPitch;
        uint8_t* dst = mData + size_t(r) * mStride;
        for (int c = 0; c < mWidth; ++c) {
            const int sx = x + c;
            if (sx >= 0 && sx < mask.width() && src[sx])
                dst[c >> 3] |= uint8_t(0x80u >> (c & 7));
        }
    }
}

} // namespace CV
} // namespace AR
