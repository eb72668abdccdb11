/*
 * Builds two-dimensional pixel images over a memory block of their own, over a window in a
 * parent's block, or over memory supplied by the caller. Each create overload goes through made to
 * the matching init overload, and a failed init turns the result into a null pointer. mData points
 * at the first pixel and mStride is the distance in bytes between rows, while mStorageSize can
 * exceed mSize where the rows carry further pixels. copyPixels fills an image from a source of the
 * same size and the same number of bits per pixel.
 */
#include "AR/Common/Image.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"

#include <cstdint>
#include <cstring>

namespace AR {
namespace Common {

namespace {
// Zero is a valid dimension; only negative ones are refused, so that later casts to unsigned types
// keep their value.
bool validSize(const Image::Size& size) {
    if (size[0] >= 0 && size[1] >= 0)
        return true;
    AR_LOG_ERROR("Image: invalid size %dx%d", size[0], size[1]);
    return false;
}
// The product is taken in 64 bits because width * bits can pass the int range. 640 pixels of 24
// bits give 1920 bytes; a part byte is dropped, so 3 pixels of 12 bits give 4.
uint32_t rowBytes(int width, int bits) {
    return static_cast<uint32_t>(int64_t(width) * bits / 8);
}
template <typename... ARGS>
Image::Ptr made(ARGS&&... args) {
    Image::Ptr image(new Image());
    return Image::init(*image, std::forward<ARGS>(args)...) ? image : Image::Ptr();
}
} // namespace

Image::~Image() {
    // mData owns nothing: a block is held through mBlock, and external memory stays with the
    // caller.
    mData = nullptr;
}

bool Image::allocate(const Size& size, const Size& storageSize, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment,
                     int64_t value) {
    if (!validSize(size) || storageSize[0] < size[0] || storageSize[1] < size[1])
        return false;
    const int bits = getBitsPerPixel(format);
    // The block's size is 32-bit: a larger one would wrap to a short block.
    const uint64_t stride64 = uint64_t(int64_t(storageSize[0]) * bits / 8);
    const uint64_t bytes = uint64_t(storageSize[1]) * stride64;
    // The stride has its own test because with a larger one the product itself could wrap. With a
    // stride below 2^32 and fewer than 2^31 rows the product stays under 2^63, so its test is
    // exact.
    if (stride64 > UINT32_MAX || bytes > UINT32_MAX) {
        AR_LOG_ERROR("Image: %dx%d pixels of %d bits do not fit one block", storageSize[0], storageSize[1], bits);
        return false;
    }
    const uint32_t stride = uint32_t(stride64);
    MemoryBlock::Ptr block = MemoryBlock::create(uint32_t(bytes), alignment);
    // A block without data is accepted only when it has no bytes, as for an image of zero size.
    if (!block || (!block->getData() && block->getSize() != 0))
        return false;
    // Fields change only once the block exists, so a failed call leaves the image as it was.
    mBlock = block;
    mData = mBlock->getData();
    mAlignment = alignment;
    mSize = size;
    mStorageSize = storageSize;
    mStride = stride;
    mFormat = format;
    mValue = value;
    return true;
}

bool Image::init(Image& image, const Size& size, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment, int64_t value) {
    return image.allocate(size, size, format, alignment, value);
}

bool Image::init(Image& image, const Size& size, const Size& storageSize, PIXEL_FORMAT format,
                 MEMORY_ALIGNMENT alignment, int64_t value) {
    return image.allocate(size, storageSize, format, alignment, value);
}

// x and y count from the start of the storage, also when the parent is itself a sub-image. A
// parent on external memory has no block and is refused.
bool Image::init(Image& image, const Size& size, const Ptr& parent, int x, int y, PIXEL_FORMAT format) {
    if (!parent || !validSize(size))
        return false;
    // The window must lie in the parent's block (offsets count from its start).
    if (!parent->mBlock || x < 0 || y < 0 || int64_t(x) + size[0] > parent->mStorageSize[0] ||
        int64_t(y) + size[1] > parent->mStorageSize[1]) {
        AR_LOG_ERROR("Image: sub-image %dx%d at (%d, %d) outside the parent's storage %dx%d", size[0], size[1], x, y,
                     parent->mStorageSize[0], parent->mStorageSize[1]);
        return false;
    }
    // Both images now hold the same block, so pixels written through one show in the other
    // wherever they overlap.
    image.mBlock = parent->mBlock;
    image.mStorageSize = parent->mStorageSize;
    image.mStride = parent->mStride;
    image.mAlignment = parent->mAlignment;
    image.mValue = parent->mValue;
    image.mFormat = format == PIXEL_FORMAT_UNSET ? parent->mFormat : format;
    image.mSize = size;
    // The row offset uses the parent's stride and the column offset the parent's pixel width. With
    // a stride of 300 and 24 bits, (10, 2) lies at 2 * 300 + 30 = 630 bytes.
    image.mData = parent->mBlock->getData() + size_t(y) * parent->mStride +
                  rowBytes(x, getBitsPerPixel(parent->mFormat));
    return true;
}

// Expects a size that was already checked and leaves mBlock and mValue to the caller. A stride of
// 0 means rows without padding.
void Image::setExternal(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride) {
    const int bits = getBitsPerPixel(format);
    mSize = size;
    mStride = stride ? stride : rowBytes(size[0], bits);
    // The storage width is the number of pixels one stride holds: 1024 bytes at 32 bits give 256.
    // The test on bits avoids a division by zero.
    mStorageSize = Size(bits ? int(int64_t(mStride) * 8 / bits) : 0, size[1]);
    mFormat = format;
    mData = static_cast<unsigned char*>(data);
    mAlignment = static_cast<MEMORY_ALIGNMENT>(OS::getAlignment(data));
}

bool Image::init(Image& image, const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride, int64_t value) {
    if (!validSize(size))
        return false;
    // An image on external data must hold no block, since setExternalData takes a block as the
    // sign that the image has storage of its own.
    image.mBlock = MemoryBlock::Ptr();
    image.setExternal(size, format, data, stride);
    image.mValue = value;
    return true;
}

bool Image::init(Image& image, const ARImageBuffer_& record, MEMORY_ALIGNMENT alignment, int64_t value) {
    const Size size(record.imgInfo.size.x, record.imgInfo.size.y);
    // The storage must exist in the record's size and format before copyPixels, which compares
    // both.
    if (!image.allocate(size, size, PIXEL_FORMAT(record.imgInfo.format), alignment, value))
        return false;
    return image.copyPixels(record);
}

Image::Ptr Image::create(const Size& size, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment, int64_t value) {
    return made(size, format, alignment, value);
}
Image::Ptr Image::create(const Size& size, const Size& storageSize, PIXEL_FORMAT format, MEMORY_ALIGNMENT alignment,
                         int64_t value) {
    return made(size, storageSize, format, alignment, value);
}
Image::Ptr Image::create(const Size& size, const Ptr& parent, int x, int y, PIXEL_FORMAT format) {
    return made(size, parent, x, y, format);
}
Image::Ptr Image::create(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride, int64_t value) {
    return made(size, format, data, stride, value);
}
Image::Ptr Image::create(const ARImageBuffer_& record, MEMORY_ALIGNMENT alignment, int64_t value) {
    return made(record, alignment, value);
}

bool Image::setExternalData(const Size& size, PIXEL_FORMAT format, void* data, uint32_t stride) {
    // An image that holds a block keeps it; only one without may be pointed at other memory.
    if (mBlock || !validSize(size))
        return false;
    setExternal(size, format, data, stride);
    mValue = 0;
    return true;
}

bool Image::copyPixels(const void* source, const Size& sourceSize, const Size& sourceStorageSize,
                       PIXEL_FORMAT format) {
    if (sourceSize != mSize || !source || !mData)
        return false;
    const int bits = getBitsPerPixel(format);
    // Rows sized by the source's format must fit this image's rows.
    if (bits != getBitsPerPixel(mFormat)) {
        AR_LOG_ERROR("Image::copyPixels: source format %s (%d bits) differs from %s (%d bits)",
                     getFormatString(format), bits, getFormatString(mFormat), getBitsPerPixel(mFormat));
        return false;
    }
    const auto* from = static_cast<const unsigned char*>(source);
    // One copy only where both storages are exactly the image: a sub-image's
    // storage runs past its own pixels.
    if (sourceStorageSize == mStorageSize && mStorageSize == mSize) {
        memcpy(mData, from, size_t(mSize[1]) * rowBytes(mStorageSize[0], bits));
        return true;
    }
    // Only the image's own part of each row is copied, so storage beyond mSize, which may belong
    // to a neighbouring sub-image, stays untouched.
    const uint32_t bytes = rowBytes(mSize[0], bits);
    if (bytes == 0)
        return true;
    const uint32_t sourceStride = rowBytes(sourceStorageSize[0], bits);
    for (int row = 0; row < mSize[1]; ++row)
        memcpy(mData + size_t(row) * mStride, from + size_t(row) * sourceStride, bytes);
    return true;
}

bool Image::copyPixels(const ARImageBuffer_& record) {
    const Size size(record.imgInfo.size.x, record.imgInfo.size.y);
    if (size != mSize || !validSize(size))
        return false;
    const PIXEL_FORMAT format = PIXEL_FORMAT(record.imgInfo.format);
    const int bits = getBitsPerPixel(format);
    const int64_t stride = record.stride ? record.stride : rowBytes(size[0], bits);
    // The record must hold every row it describes.
    const int64_t needed = size[1] ? int64_t(size[1] - 1) * stride + rowBytes(size[0], bits) : 0;
    if (stride < 0 || needed > int64_t(record.bufferSize)) {
        AR_LOG_ERROR("Image::copyPixels: record of %u bytes holds fewer than its %dx%d pixels", record.bufferSize,
                     size[0], size[1]);
        return false;
    }
    const Size storage(bits ? int(stride * 8 / bits) : 0, size[1]);
    return copyPixels(record.buffer, size, storage, format);
}

bool Image::copyPixels(const Image& source) {
    return copyPixels(source.mData, source.mSize, source.mStorageSize, source.mFormat);
}

} // namespace Common
} // namespace AR
