// AR::CV::Image: a reference-counted 2-D image of one pixel type that either
// owns a 16-byte aligned buffer or looks at pixels that belong to someone else
// (a view, which never frees them). AR::CV::ImagePyramid: up to MAX_LEVELS_
// images, each the 2:1 reduction of the one above, built from one camera image.
//
// Pixel (x, y) lives y * bufferSize()(0) + x pixels after pixels(). Columns
// size()(0) .. bufferSize()(0)-1 and rows size()(1) .. bufferSize()(1)-1 are
// padding. Buffers are reused (and reshaped) whenever their capacity allows,
// so refilling an image or a pyramid every frame allocates nothing.
//
// Threads: no locks; the reference count is unprotected, so an image shared
// through SmartPtr is referenced and released from one thread at a time. A
// filled pyramid may be read by many threads while nobody refills it.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/Color.h"
#include "AR/Common/Image.h"
#include "AR/Common/ImageBuffer.h"
#include "AR/Common/Logger.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/OS.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace AR {
namespace Common {
// The time stamp of an image that no frame has stamped yet.
constexpr int64_t UNINIT_TIMESTAMP = -1;
} // namespace Common

namespace CV {

struct Pixel24 {
    unsigned char c[3];
};
struct Pixel32 {
    unsigned char c[4];
};

template <typename PIX_TYPE>
class Image : public Common::RefCounterT<Common::RefCounterHelper::AccessProtector_NoProtection> {
public:
    using PixelType = PIX_TYPE;

    Image() { updateImageBuffer(); }

    Image(const Math::Vec2I& size, const PIX_TYPE& value, Common::MEMORY_ALIGNMENT alignment = Common::MEMORY_ALIGNMENT_16)
        : mAlignment(static_cast<uint16_t>(alignment)) {
        updateImageBuffer();
        if (!allocPixels(size, alignment, false))
            return;
        for (int y = 0; y < mSize(1); ++y)
            for (int x = 0; x < mSize(0); ++x)
                mPixels[size_t(y) * mBufSize(0) + x] = value;
    }

    Image(const Image& other, Common::MEMORY_ALIGNMENT alignment = Common::MEMORY_ALIGNMENT_16)
        : Common::RefCounterT<Common::RefCounterHelper::AccessProtector_NoProtection>(),
          mAlignment(static_cast<uint16_t>(alignment)) {
        updateImageBuffer();
        copyFrom(other, alignment);
    }

    // A deep copy into this image's own buffer (reused when large enough).
    Image& operator=(const Image& other) {
        if (this != &other)
            copyFrom(other, Common::MEMORY_ALIGNMENT_16);
        return *this;
    }

    ~Image() override { deallocOwned(); }

    // Makes the image size (w, h), reusing or reshaping the buffer when its
    // capacity and alignment allow. False only when an allocation fails; the
    // image is then empty.
    bool allocPixels(const Math::Vec2I& size, Common::MEMORY_ALIGNMENT alignment = Common::MEMORY_ALIGNMENT_16,
                     bool forceRealloc = false) {
        const int w = size(0), h = size(1);
        const int64_t capacity = int64_t(mBufSize(0)) * mBufSize(1);
        const int64_t needed = int64_t(w) * h;
        bool reallocate = needed > capacity || alignment > mAlignment || w < 0 || h < 0;
        if (!reallocate) {
            if (w <= mBufSize(0) && h <= mBufSize(1)) {
                reallocate = forceRealloc;
            } else {
                int width = 0;
                // An empty size that does not fit the buffer's shape is no
                // reshape: with h == 0 the search below would never end.
                for (int W = w; h > 0 && int64_t(W) * h <= capacity && W > 0; ++W)
                    if (capacity % W == 0) {
                        width = W;
                        break;
                    }
                if (width == 0 || forceRealloc) {
                    reallocate = true;
                } else {
                    mBufSize(0) = width;
                    mBufSize(1) = static_cast<int>(capacity / width);
                    mStride = width * int(sizeof(PIX_TYPE));
                }
            }
        }
        if (reallocate) {
            deallocOwned();
            mSourceImage = nullptr;
            mPixels = nullptr;
            mOwner = false;
            mSize = Math::Vec2I(0, 0);
            mBufSize = Math::Vec2I(0, 0);
            mStride = 0;
            if (w > 0 && h > 0) {
                mPixels = static_cast<PIX_TYPE*>(
                    Common::OS::allocMemAligned(size_t(w) * h * sizeof(PIX_TYPE), size_t(alignment)));
                if (!mPixels) {
                    updateImageBuffer();
                    return false;
                }
            }
            mBufSize = Math::Vec2I(w > 0 && h > 0 ? w : 0, w > 0 && h > 0 ? h : 0);
            mStride = mBufSize(0) * int(sizeof(PIX_TYPE));
            mOwner = mPixels != nullptr;
            mAlignment = static_cast<uint16_t>(alignment);
        }
        mSize = Math::Vec2I(w > 0 ? w : 0, h > 0 ? h : 0);
        updateImageBuffer();
        return true;
    }

    // Frees an owned buffer. A view is detached from its pixels (never freed).
    void deallocPixels() {
        AR_ASSERT(mOwner);
        deallocOwned();
        mPixels = nullptr;
        mOwner = false;
        mSize = Math::Vec2I(0, 0);
        mBufSize = Math::Vec2I(0, 0);
        mStride = 0;
        updateImageBuffer();
    }

    // Makes this image look at foreign pixels (bufferWidth pixels per row,
    // bufferHeight rows); an owned buffer is freed first.
    void setView(PIX_TYPE* pixels, const Math::Vec2I& size, int bufferWidth, int bufferHeight) {
        deallocOwned();
        mSourceImage = nullptr;
        mPixels = pixels;
        mOwner = false;
        mSize = size;
        mBufSize = Math::Vec2I(bufferWidth, bufferHeight);
        mStride = bufferWidth * int(sizeof(PIX_TYPE));
        mAlignment = static_cast<uint16_t>(Common::OS::getAlignment(pixels));
        updateImageBuffer();
    }

    // Makes this image look at the pixels of a shared common image, kept alive
    // by the reference held here. An image whose pixel size differs from
    // PIX_TYPE (or none) is refused and this image stays as it was.
    void set(Common::SmartPtr<Common::Image> nImage) {
        if (!nImage || !AR_CHECK(getBitsPerPixel(nImage->getFormat()) / 8 == sizeof(PIX_TYPE)))
            return;
        deallocOwned();
        mSize = Math::Vec2I(nImage->getWidth(), nImage->getHeight());
        mCamId = CamImageId();
        mPixels = reinterpret_cast<PIX_TYPE*>(nImage->getData());
        mBufSize = Math::Vec2I(int(nImage->getStride() / sizeof(PIX_TYPE)), nImage->getHeight());
        mStride = int(nImage->getStride());
        mAlignment = static_cast<uint16_t>(nImage->getAlignment());
        mFormat = nImage->getFormat();
        mDataTimestamp = nImage->getValue();
        mOwner = false;
        mSourceImage = nImage;
        updateImageBuffer();
    }

    void swap(Image& other) {
        std::swap(mPixels, other.mPixels);
        std::swap(mSize, other.mSize);
        std::swap(mBufSize, other.mBufSize);
        std::swap(mStride, other.mStride);
        std::swap(mOwner, other.mOwner);
        std::swap(mAlignment, other.mAlignment);
        std::swap(mDataTimestamp, other.mDataTimestamp);
        std::swap(mCamId, other.mCamId);
        std::swap(mFormat, other.mFormat);
        std::swap(mSourceImage, other.mSourceImage);
        updateImageBuffer();
        other.updateImageBuffer();
    }

    const Math::Vec2I& size() const { return mSize; }
    const Math::Vec2I& bufferSize() const { return mBufSize; }
    size_t numPixelsBuffer() const { return size_t(mBufSize(0)) * size_t(mBufSize(1)); }
    int width() const { return mSize(0); }
    int height() const { return mSize(1); }
    // Row pitch in bytes.
    int stride() const { return mStride; }
    PIX_TYPE* pixels() { return mPixels; }
    const PIX_TYPE* pixels() const { return mPixels; }
    bool isOwner() const { return mOwner; }
    uint16_t getAlignment() const { return mAlignment; }
    int64_t getDataTimestamp() const { return mDataTimestamp; }
    void setDataTimestamp(int64_t t) { mDataTimestamp = t; }
    const CamImageId& getCamId() const { return mCamId; }
    Common::PIXEL_FORMAT getFormat() const { return mFormat; }
    void setFormat(Common::PIXEL_FORMAT format) {
        mFormat = format;
        updateImageBuffer();
    }
    const ARImageBuffer_& getImageBuffer() const { return mImageBuffer; }
    void setCamId(const CamImageId& id) { mCamId = id; }

    // Checked access that admits padding pixels; outside the buffer it logs
    // and answers the first pixel (or null for an empty image).
    PIX_TYPE* pixelsInternal(int nX, int nY) {
        if (!AR_CHECK(nX >= 0 && nX < (int)(mBufSize(0))) || !AR_CHECK(nY >= 0 && nY < (int)(mBufSize(1))))
            return mPixels;
        return mPixels + size_t(nY) * mBufSize(0) + nX;
    }
    const PIX_TYPE* pixelsInternal(int nX, int nY) const { return const_cast<Image*>(this)->pixelsInternal(nX, nY); }
    PIX_TYPE& atInternal(int nX, int nY) {
        PIX_TYPE* p = pixelsInternal(nX, nY);
        static PIX_TYPE spare{};
        return p ? *p : spare;
    }
    const PIX_TYPE& atInternal(int nX, int nY) const { return const_cast<Image*>(this)->atInternal(nX, nY); }

    // Bilinear interpolation, truncated to the pixel type. A position whose
    // 2 x 2 block leaves the image's rows is logged and answers 0 unread.
    PIX_TYPE sample(float x, float y) const {
        // NaN or a coordinate beyond the int range has no defined truncation.
        const bool representable = x > -2147483648.0f && x < 2147483648.0f && y > -2147483648.0f && y < 2147483648.0f;
        const int x0 = representable ? static_cast<int>(x) : 0, y0 = representable ? static_cast<int>(y) : 0;
        const int64_t offset = int64_t(x0) + int64_t(y0) * mBufSize(0);
        const bool inside =
            representable && offset >= 0 && offset + mBufSize(0) + 1 < int64_t(mBufSize(0)) * mSize(1);
        if (!inside) {
            Common::logError("Accessing pixel data outside of memory buffer", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            return PIX_TYPE(0);
        }
        const float fx = x - x0, fy = y - y0;
        const PIX_TYPE* p = mPixels + offset;
        const float p00 = p[0], p10 = p[1], p01 = p[mBufSize(0)], p11 = p[mBufSize(0) + 1];
        const float top = p00 + fx * (p10 - p00);
        const float bottom = p01 + fx * (p11 - p01);
        return static_cast<PIX_TYPE>(top + fy * (bottom - top));
    }

private:
    void deallocOwned() {
        if (mOwner && mPixels)
            Common::OS::freeMemAligned(const_cast<std::remove_const_t<PIX_TYPE>*>(mPixels));
        if (mOwner) {
            mPixels = nullptr;
            mOwner = false;
        }
    }

    void updateImageBuffer() {
        Common::PIXEL_FORMAT format = mFormat;
        if (format == Common::PIXEL_FORMAT_UNSET) {
            const Common::PIXEL_FORMAT bySize[] = {Common::PIXEL_FORMAT_UNSET, Common::GRAYSCALE, Common::RGB565,
                                                   Common::RGB888, Common::RGB8888};
            format = sizeof(PIX_TYPE) <= 4 ? bySize[sizeof(PIX_TYPE)] : Common::PIXEL_FORMAT_UNSET;
        }
        mImageBuffer.imgInfo.size.x = mSize(0);
        mImageBuffer.imgInfo.size.y = mSize(1);
        mImageBuffer.imgInfo.format = format;
        mImageBuffer.reserved = 0;
        mImageBuffer.buffer = reinterpret_cast<unsigned char*>(const_cast<std::remove_const_t<PIX_TYPE>*>(mPixels));
        mImageBuffer.bufferSize = uint32_t(mBufSize(0)) * uint32_t(mBufSize(1)) * uint32_t(sizeof(PIX_TYPE));
        mImageBuffer.stride = mBufSize(0) * int32_t(sizeof(PIX_TYPE));
    }

    void copyFrom(const Image& other, Common::MEMORY_ALIGNMENT alignment) {
        mFormat = other.mFormat;
        if (!allocPixels(other.mSize, alignment, false))
            return;
        copyPixelsFrom(other);
        mDataTimestamp = other.mDataTimestamp;
        mCamId = other.mCamId;
    }

public:
    // Pixels of other into this image of the same size: one block copy when
    // both buffers have the same geometry, else row by row.
    void copyPixelsFrom(const Image& other) {
        if (!mPixels || !other.mPixels || !AR_CHECK(mSize == other.mSize))
            return;
        if (mBufSize == other.mBufSize) {
            // Pixels are plain values (bytes, floats or small fixed vectors).
            std::memcpy(static_cast<void*>(mPixels), other.mPixels, size_t(mBufSize(0)) * mBufSize(1) * sizeof(PIX_TYPE));
            return;
        }
        for (int y = 0; y < mSize(1); ++y)
            std::memcpy(static_cast<void*>(mPixels + size_t(y) * mBufSize(0)), other.mPixels + size_t(y) * other.mBufSize(0),
                        size_t(mSize(0)) * sizeof(PIX_TYPE));
    }

private:
    PIX_TYPE* mPixels = nullptr;
    Math::Vec2I mSize{0, 0};
    Math::Vec2I mBufSize{0, 0};
    int mStride = 0;
    bool mOwner = false;
    uint16_t mAlignment = 16;
    ARImageBuffer_ mImageBuffer{};
    Common::PIXEL_FORMAT mFormat = Common::PIXEL_FORMAT_UNSET;
    int64_t mDataTimestamp = Common::UNINIT_TIMESTAMP;
    CamImageId mCamId;
    Common::SmartPtr<Common::Image> mSourceImage;
};

using Image8 = Image<unsigned char>;
using Image16 = Image<unsigned short>;

template <typename PIX_TYPE, int MAX_LEVELS_>
class ImagePyramid {
public:
    using ImageType = Image<PIX_TYPE>;
    static constexpr int MAX_LEVELS = MAX_LEVELS_;

    // numLevels is clamped to 0 .. MAX_LEVELS. With a named camera every level
    // is restamped with it and loses its time stamp.
    void setup(int numLevels, float scale_, bool copyInput_, const CamImageId& camId) {
        const int n = numLevels < 0 ? 0 : (numLevels > MAX_LEVELS ? MAX_LEVELS : numLevels);
        for (auto* set : {&levels, &unsmoothedLevels}) {
            set->resize(n);
            if (camId.isInit())
                for (auto& l : *set) {
                    l.setDataTimestamp(Common::UNINIT_TIMESTAMP);
                    l.setCamId(camId);
                }
        }
        scale = scale_;
        copyInput = copyInput_;
    }

    // Builds every level in use from image. A level that cannot be filled is
    // logged ("result") and the following levels are still attempted.
    void setImage(const ImageType& image, bool smooth = false,
                  Common::MEMORY_ALIGNMENT alignment = Common::MEMORY_ALIGNMENT_16);

    // A deep copy of other's levels (the unsmoothed levels' pixels are not copied).
    void clone(const ImagePyramid& other);

    // Past the levels in use the level container logs "index<current_size"
    // and answers level 0.
    const ImageType& level(int i) const { return levels[static_cast<uint32_t>(i)]; }
    ImageType& level(int i) { return levels[static_cast<uint32_t>(i)]; }
    int numLevels() const { return static_cast<int>(levels.size()); }
    int64_t getDataTimestamp() const {
        return levels.empty() ? Common::UNINIT_TIMESTAMP : levels[0].getDataTimestamp();
    }

    Common::SmallVector<ImageType, MAX_LEVELS_> levels;
    Common::SmallVector<ImageType, MAX_LEVELS_> unsmoothedLevels;
    float scale = 0.5f;
    bool copyInput = true;
};

// The pyramid is only used on 8-bit images with eight levels.
template <>
void ImagePyramid<unsigned char, 8>::setImage(const Image8& image, bool smooth, Common::MEMORY_ALIGNMENT alignment);
template <>
void ImagePyramid<unsigned char, 8>::clone(const ImagePyramid& other);

} // namespace CV
} // namespace AR
