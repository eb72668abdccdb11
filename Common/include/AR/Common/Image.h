// The common reference-counted image: a size, a row stride, a pixel format and
// pixels in its own MemoryBlock, in a parent's block (a sub-image) or in
// memory owned elsewhere. Reference counting is thread-safe; pixel contents
// are not guarded.
#pragma once

#include "AR/Common/Color.h"
#include "AR/Common/ImageBuffer.h"
#include "AR/Common/MemoryInFile.h"
#include "AR/Common/RefCounter.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace Common {

class Image : public RefCounterThreadSafe {
public:
    using Ptr = SmartPtr<Image>;
    using Size = Math::Vec2I;

    Image() = default;
    ~Image() override;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // Own pixels (uncleared), stride width * bits / 8.
    static Ptr create(const Size& size, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment = MEMORY_ALIGNMENT_16,
                      int64_t value = 0);
    // Own pixels in a larger storage; null when the storage is smaller than the size.
    static Ptr create(const Size& size, const Size& storageSize, PIXEL_FORMAT format,
                      MEMORY_ALIGNMENT alignment = MEMORY_ALIGNMENT_16, int64_t value = 0);
    // A window of the parent's block at (x, y) counted from the block start;
    // format PIXEL_FORMAT_UNSET takes the parent's. Null when the parent has no
    // block or the window leaves the parent's storage.
    static Ptr create(const Size& size, const Ptr& parent, int x, int y, PIXEL_FORMAT format);
    // Pixels owned elsewhere; stride 0 means width * bits / 8.
    static Ptr create(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride, int64_t value = 0);
    // A copy of the record's pixels in a block of its own.
    static Ptr create(const ARImageBuffer_& record, MEMORY_ALIGNMENT alignment = MEMORY_ALIGNMENT_16,
                      int64_t value = 0);

    static bool init(Image& image, const Size& size, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment, int64_t value);
    static bool init(Image& image, const Size& size, const Size& storageSize, PIXEL_FORMAT format,
                     MEMORY_ALIGNMENT alignment, int64_t value);
    static bool init(Image& image, const Size& size, const Ptr& parent, int x, int y, PIXEL_FORMAT format);
    static bool init(Image& image, const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride,
                     int64_t value);
    static bool init(Image& image, const ARImageBuffer_& record, MEMORY_ALIGNMENT alignment, int64_t value);

    // False when the image owns a block.
    bool setExternalData(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride);

    // Copies pixels of the same size and bits per pixel into this image; false,
    // copying nothing, otherwise (and for a record holding fewer bytes than its rows).
    bool copyPixels(const ARImageBuffer_& record);
    bool copyPixels(const void* source, const Size& sourceSize, const Size& sourceStorageSize, PIXEL_FORMAT format);
    bool copyPixels(const Image& source);

    // The first image with the format, or null.
    template <typename LIST>
    static Ptr find(const LIST& images, PIXEL_FORMAT format) {
        for (const auto& image : images)
            if (image && image->getFormat() == format)
                return image;
        return Ptr();
    }
    // Formats in order of preference.
    template <typename LIST, typename FORMATS>
    static Ptr find(const LIST& images, const FORMATS& formats) {
        for (const auto format : formats)
            if (Ptr found = find(images, PIXEL_FORMAT(format)))
                return found;
        return Ptr();
    }

    unsigned char* getData() const { return mData; }
    const MemoryBlock::Ptr& getBlock() const { return mBlock; }
    MEMORY_ALIGNMENT getAlignment() const { return mAlignment; }
    const Size& getSize() const { return mSize; }
    int getWidth() const { return mSize[0]; }
    int getHeight() const { return mSize[1]; }
    const Size& getStorageSize() const { return mStorageSize; }
    uint32_t getStride() const { return mStride; }
    PIXEL_FORMAT getFormat() const { return mFormat; }
    int64_t getValue() const { return mValue; }

private:
    bool allocate(const Size& size, const Size& storageSize, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment,
                  int64_t value);
    void setExternal(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride);

    MemoryBlock::Ptr mBlock;
    unsigned char* mData = nullptr;
    MEMORY_ALIGNMENT mAlignment = MEMORY_ALIGNMENT_16;
    Size mSize{0, 0};
    Size mStorageSize{0, 0};
    uint32_t mStride = 0;
    PIXEL_FORMAT mFormat = PIXEL_FORMAT_UNSET;
    int64_t mValue = 0;
    SmartPtr<const RefCounterThreadSafe> mOwner;
};

} // namespace Common
} // namespace AR
