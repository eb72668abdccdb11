/*
 * Checks the pixel format tables and the image class: how stride and block size follow from the
 * format, who owns the pixels, and which requests are refused. An image either holds a reference
 * to a counted memory block, which sub-images share, or points at external pixels and has no
 * block. Refused creations give an empty pointer and refused copies return false, so the tests
 * look at those results, and at the log where a message is expected.
 */
#include "AR/Common/Image.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using AR::Common::Image;
using AR::Common::PIXEL_FORMAT;
using AR::Common::Testing::LogCapture;
using Size = Image::Size;

TEST(PixelFormats, BitsAndTexts) {
    // The raw numbers are spelled out instead of the enum names, so a changed enum value shows up
    // here.
    const struct {
        uint32_t format;
        int bits;
        const char* text;
    } cases[] = {
        {0x10001101, 8, "GRAYSCALE"},      {0x10001102, 16, "RGB565"},      {0x10001103, 24, "RGB888"},
        {0x10001104, 32, "RGB8888"},       {0x10001107, 12, "NV12"},        {0x10001109, 12, "NV21"},
        {0x1000110C, 16, "RGB5551"},       {0x1000110D, 16, "RGB4444"},     {0x1000110F, 8, "INDEXED"},
        {0x10001110, 16, "GRAYSCALE16"},   {0x10001112, 16, "DEPTH-USHORT"}, {0x10001113, 32, "DEPTH-FLOAT"},
        {0x10001114, 16, "DEPTH-ANDROID16"}, {0x10003816, 32, "BGRA8888"},  {0x10003817, 32, "ARGB8888"},
        {0x10003818, 32, "ABGR8888"},      {0x10003824, 16, "IR-USHORT"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AR::Common::getBitsPerPixel(c.format), c.bits) << std::hex << c.format;
        EXPECT_STREQ(AR::Common::getFormatString(c.format), c.text);
    }
    LogCapture log;
    // This format has a known size but no text, so only the text lookup at the end of the test
    // yields "unknown".
    EXPECT_EQ(AR::Common::getBitsPerPixel(0x1000110E), 24);
    EXPECT_TRUE(log.lines().empty());
    for (uint32_t unknown : {0x10001100u, 0x10001105u, 0x10001111u, 0x12345678u}) {
        log.clear();
        EXPECT_EQ(AR::Common::getBitsPerPixel(unknown), 0);
        EXPECT_STREQ(AR::Common::getFormatString(unknown), "unknown");
        // One failed assertion from each of the two lookups; the log is cleared for each format.
        EXPECT_EQ(log.count("AR_ASSERT 0 "), 2u);
    }
    EXPECT_STREQ(AR::Common::getFormatString(0x1000110E), "unknown");
}

TEST(Image, DefaultIsEmpty) {
    Image image;
    EXPECT_EQ(image.getData(), nullptr);
    EXPECT_EQ(image.getAlignment(), AR::Common::MEMORY_ALIGNMENT_16);
    EXPECT_EQ(image.getFormat(), AR::Common::PIXEL_FORMAT_UNSET);
    EXPECT_EQ(image.getStride(), 0u);
}

TEST(Image, StrideAndBlockFromTheFormat) {
    // Stride is width times bits divided by 8: NV12 gives 640 * 12 / 8 = 960 bytes, and 480 such
    // rows make 460800.
    const struct {
        PIXEL_FORMAT format;
        uint32_t stride, bytes;
    } cases[] = {{AR::Common::GRAYSCALE, 640, 307200}, {AR::Common::NV12, 960, 460800}, {AR::Common::RGB888, 1920, 921600}};
    for (const auto& c : cases) {
        Image::Ptr image = Image::create(Size(640, 480), c.format);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->getStride(), c.stride);
        EXPECT_EQ(image->getBlock()->getSize(), c.bytes);
        EXPECT_EQ(image->getData(), image->getBlock()->getData());
        // The returned pointer holds the one reference, so dropping it frees the image.
        EXPECT_EQ(image->getRefCount(), 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(image->getData()) % 16, 0u);
    }
    // The storage must be at least as large as the image in both directions; one pixel less in
    // either is refused.
    EXPECT_FALSE(Image::create(Size(100, 50), Size(99, 50), AR::Common::GRAYSCALE));
    EXPECT_FALSE(Image::create(Size(100, 50), Size(100, 49), AR::Common::GRAYSCALE));
    // Stride and block follow the storage, not the visible size: 128 pixels of 2 bytes are 256
    // bytes, times 60 rows.
    Image::Ptr padded = Image::create(Size(100, 50), Size(128, 60), AR::Common::GRAYSCALE16);
    ASSERT_TRUE(padded);
    EXPECT_EQ(padded->getStride(), 256u);
    EXPECT_EQ(padded->getBlock()->getSize(), 256u * 60);
}

TEST(Image, BlocksBeyond32BitsAreRefused) {
    LogCapture log;
    // 4 MiB rows: 2049 of them would wrap the block size to a single row.
    EXPECT_FALSE(Image::create(Size(1 << 20, 2049), AR::Common::RGB8888));
    // Here a single row is already 2^30 * 4 = 2^32 bytes, which would wrap to 0 in 32 bits.
    EXPECT_FALSE(Image::create(Size(16, 16), Size(1 << 30, 16), AR::Common::RGB8888));
    EXPECT_TRUE(log.contains("Image: 1048576x2049 pixels of 32 bits do not fit one block"));
    unsigned char pixels[4] = {};
    // The stated 8 MiB would cover the wrapped size of 4 MiB, so the check must use the full
    // product. The array has only four bytes and must not be read.
    ARImageBuffer_ record{{{1 << 20, 2049}, AR::Common::RGB8888}, 0, pixels, 1u << 23, 1};
    EXPECT_FALSE(Image::create(record));
}

TEST(Image, SubImageSharesAndOutlivesTheParentBlock) {
    Image::Ptr parent = Image::create(Size(640, 480), AR::Common::RGB888);
    // A raw pointer, so that it does not add to the reference count checked below.
    AR::Common::MemoryBlock* block = parent->getBlock().get();
    Image::Ptr sub = Image::create(Size(100, 100), parent, 10, 20, AR::Common::PIXEL_FORMAT_UNSET);
    ASSERT_TRUE(sub);
    // Row 20 starts at 20 * 1920, and 10 pixels of 3 bytes add 30. The unset format takes over
    // that of the parent.
    EXPECT_EQ(sub->getData(), block->getData() + 20 * 1920 + 30);
    EXPECT_EQ(sub->getFormat(), AR::Common::RGB888);
    EXPECT_EQ(sub->getStride(), 1920u);
    // One reference from the parent image and one from the sub-image; after the parent goes, the
    // second alone keeps the block alive.
    EXPECT_EQ(block->getRefCount(), 2);
    parent.reset();
    EXPECT_EQ(block->getRefCount(), 1);
    sub->getData()[0] = 7; // still the block's memory
    LogCapture log;
    // Columns 600 to 699 lie beyond even the 640 pixels of a full row, and the next call starts at
    // a negative column.
    EXPECT_FALSE(Image::create(Size(100, 100), sub, 600, 0, AR::Common::PIXEL_FORMAT_UNSET));
    EXPECT_FALSE(Image::create(Size(10, 10), sub, -1, 0, AR::Common::PIXEL_FORMAT_UNSET));
    std::vector<unsigned char> pixels(100);
    Image::Ptr external = Image::create(Size(10, 10), AR::Common::GRAYSCALE, pixels.data(), 0);
    // External pixels have no counted block that a sub-image could share, so this is refused.
    EXPECT_FALSE(Image::create(Size(2, 2), external, 0, 0, AR::Common::PIXEL_FORMAT_UNSET));
}

TEST(Image, ExternalPixels) {
    alignas(128) static unsigned char block[64 + 200 * 10 + 8];
    // The start of the array is a multiple of 128, so adding 64 gives an address divisible by 64
    // but not by 128.
    unsigned char* pixels = block + 64; // aligned to 64 exactly
    Image::Ptr image = Image::create(Size(100, 10), AR::Common::RGB565, pixels, 0);
    ASSERT_TRUE(image);
    // A stride argument of 0 means rows without padding: 100 pixels of 2 bytes.
    EXPECT_EQ(image->getStride(), 200u);
    EXPECT_EQ(image->getStorageSize(), Size(100, 10));
    EXPECT_FALSE(image->getBlock());
    EXPECT_EQ(image->getAlignment(), 64u);
    // Moving on by 8 bytes lowers the detected alignment to 8, and the stride of 16 makes the
    // storage 16 pixels wide.
    Image::Ptr odd = Image::create(Size(10, 10), AR::Common::GRAYSCALE, pixels + 8, 16);
    EXPECT_EQ(odd->getAlignment(), 8u);
    EXPECT_EQ(odd->getStorageSize(), Size(16, 10));
    EXPECT_TRUE(odd->setExternalData(Size(4, 4), AR::Common::GRAYSCALE16, pixels, 0));
    EXPECT_EQ(odd->getStride(), 8u);
    Image::Ptr owned = Image::create(Size(4, 4), AR::Common::GRAYSCALE);
    // An image that owns a block refuses to be pointed at external pixels.
    EXPECT_FALSE(owned->setExternalData(Size(4, 4), AR::Common::GRAYSCALE, pixels, 0));
}

// Makes test bytes that wrap at 256 but repeat only after 256 steps, as 13 is odd. Within these
// sources a byte copied from the wrong place therefore shows. The first byte is 1, which differs
// from cleared memory.
std::vector<unsigned char> ramp(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 13 + 1);
    return v;
}

TEST(Image, CopyPixelsRowByRowAndWhole) {
    // Source rows of 8 pixels in a storage of 12: the padding must not be copied.
    const auto source = ramp(12 * 6);
    Image::Ptr target = Image::create(Size(8, 6), AR::Common::GRAYSCALE);
    ASSERT_TRUE(target->copyPixels(source.data(), Size(8, 6), Size(12, 6), AR::Common::GRAYSCALE));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(target->getData()[y * 8 + x], source[size_t(y * 12 + x)]);
    Image::Ptr copy = Image::create(Size(8, 6), AR::Common::GRAYSCALE);
    ASSERT_TRUE(copy->copyPixels(*target));
    EXPECT_EQ(0, memcmp(copy->getData(), target->getData(), 48));
    // The sizes must match exactly: a source of 5 rows is refused for a target of 6.
    EXPECT_FALSE(copy->copyPixels(source.data(), Size(8, 5), Size(12, 6), AR::Common::GRAYSCALE));
}

TEST(Image, CopyIntoSubImageStaysInsideIt) {
    Image::Ptr parent = Image::create(Size(16, 16), AR::Common::GRAYSCALE);
    memset(parent->getData(), 0, 256);
    // The sub-image covers the last 4 of 16 rows, so it starts at byte 192 and has 64 bytes to the
    // end of the block.
    Image::Ptr sub = Image::create(Size(16, 4), parent, 0, 12, AR::Common::PIXEL_FORMAT_UNSET);
    const auto source = ramp(16 * 16);
    // Same storage as the parent: a whole-storage copy would run past the block.
    ASSERT_TRUE(sub->copyPixels(source.data(), Size(16, 4), Size(16, 16), AR::Common::GRAYSCALE));
    EXPECT_EQ(parent->getData()[12 * 16], source[0]);
    EXPECT_EQ(parent->getData()[0], 0);
}

TEST(Image, CopyRefusesOtherPixelSizesAndShortRecords) {
    Image::Ptr gray = Image::create(Size(4, 4), AR::Common::GRAYSCALE);
    std::vector<unsigned char> wide(4 * 4 * 4);
    LogCapture log;
    // Pixels are not converted: a source with another number of bits per pixel is refused and both
    // formats are logged.
    EXPECT_FALSE(gray->copyPixels(wide.data(), Size(4, 4), Size(4, 4), AR::Common::RGB8888));
    EXPECT_TRUE(log.contains("Image::copyPixels: source format RGB8888 (32 bits) differs from GRAYSCALE (8 bits)"));
    auto bytes = ramp(4 * 4);
    // 4 x 4 pixels of one byte need 16 bytes. A record stating 15 is refused, and the same one
    // with 16 is accepted.
    ARImageBuffer_ record{{{4, 4}, AR::Common::GRAYSCALE}, 0, bytes.data(), 15, 4};
    EXPECT_FALSE(gray->copyPixels(record));
    record.bufferSize = 16;
    EXPECT_TRUE(gray->copyPixels(record));
    EXPECT_EQ(gray->getData()[15], bytes[15]);
    Image::Ptr fromRecord = Image::create(record);
    ASSERT_TRUE(fromRecord);
    EXPECT_EQ(fromRecord->getSize(), Size(4, 4));
    EXPECT_EQ(0, memcmp(fromRecord->getData(), bytes.data(), 16));
    record.bufferSize = 3;
    EXPECT_FALSE(Image::create(record));
    record.bufferSize = 16;
    // With the buffer size valid again, the negative height alone must cause the refusal.
    record.imgInfo.size.y = -4;
    EXPECT_FALSE(Image::create(record));
}

TEST(Image, FindByFormatInPreferenceOrder) {
    std::vector<Image::Ptr> images = {Image::create(Size(2, 2), AR::Common::GRAYSCALE),
                                      Image::create(Size(2, 2), AR::Common::NV21)};
    const std::vector<PIXEL_FORMAT> preference = {AR::Common::NV21, AR::Common::GRAYSCALE};
    // The order of the preference list decides, not that of the images: NV21 is second among the
    // images but wanted first.
    EXPECT_EQ(Image::find(images, preference), images[1]);
    EXPECT_EQ(Image::find(images, AR::Common::GRAYSCALE), images[0]);
    EXPECT_FALSE(Image::find(images, AR::Common::RGB888));
    EXPECT_FALSE(Image::find(images, std::vector<PIXEL_FORMAT>{AR::Common::NV12}));
}

} // namespace
