/*
 * Checks how an image stack is filled, copied, counted and handed back to a pyramid. Test frames
 * come from two pixel generators with predictable values, go through one of the create, clone or
 * cloneRef calls, and are then compared by pixel value, buffer address, ownership and timestamp.
 * Address and ownership matter as much as values here, since they tell a deep copy from a view on
 * somebody else's memory.
 */
#include "AR/CV/Image/ImageStack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using AR::CV::Image8;
using AR::CV::ImageStackT;
using AR::Math::Vec2I;
using Pyramid = ImageStackT::Pyramid;

// Neighbouring columns differ by 7 and rows by 13, modulo 256, so a shifted or swapped row shows
// up in a comparison. With seed 3, pixel (2, 1) is 14 + 13 + 3 = 30.
Image8 pattern(int w, int h, int seed, int64_t stamp) {
    Image8 img(Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.atInternal(x, y) = uint8_t((x * 7 + y * 13 + seed) & 255);
    img.setDataTimestamp(stamp);
    return img;
}

bool samePixels(const Image8& a, const Image8& b) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (a.atInternal(x, y) != b.atInternal(x, y)) return false;
    return true;
}

// Writes through the stride, because a row in memory may be longer than w. Each row holds value,
// value + 1 and so on: grey(8, 4, 10, 5) has rows of 10 to 17.
AR::Common::Image::Ptr grey(int w, int h, uint8_t value, int64_t stamp) {
    auto img = AR::Common::Image::create(Vec2I(w, h), AR::Common::GRAYSCALE, AR::Common::MEMORY_ALIGNMENT_16, stamp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->getData()[y * img->getStride() + x] = uint8_t(value + x);
    return img;
}

TEST(ImageStack, FromPyramidCopiesEveryLevel) {
    Pyramid pyr;
    pyr.setup(3, 0.5f, true, AR::CV::CamImageId());
    // The frame is a temporary that is gone after this statement, so the pyramid needs its own
    // level 0; the true passed to setup asks for that.
    pyr.setImage(pattern(32, 16, 1, 77));
    auto stack = ImageStackT::create(pyr);
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->numLevels(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(samePixels(stack->level(i), pyr.level(int(i))));
        EXPECT_NE(stack->level(i).pixels(), pyr.level(int(i)).pixels());
        EXPECT_TRUE(stack->level(i).isOwner());
        EXPECT_EQ(stack->level(i).getDataTimestamp(), 77);
    }
}

// The stack shares nothing with the pyramid: the next frame written into it
// leaves the stack as it was.
TEST(ImageStack, FromPyramidIsUnchangedByTheNextFrame) {
    Pyramid pyr;
    pyr.setup(4, 0.5f, true, AR::CV::CamImageId());
    pyr.setImage(pattern(64, 32, 3, 10));
    std::vector<Image8> before;
    // The pattern calls only provide buffers of the right sizes, 64 x 32 down to 8 x 4. The next
    // loop overwrites their pixels, and must do so before the second setImage.
    for (int i = 0; i < 4; ++i) before.push_back(pattern(pyr.level(i).width(), pyr.level(i).height(), 0, 0));
    for (int i = 0; i < 4; ++i) before[size_t(i)].copyPixelsFrom(pyr.level(i));
    const AR::CV::ImageStackRefCountedThreadSafe::ConstPtr stack = ImageStackT::create(pyr);
    pyr.setImage(pattern(64, 32, 99, 20));
    ASSERT_EQ(stack->numLevels(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        // Without this check the test would also pass if the second frame never reached the
        // pyramid, and the comparison below would prove nothing.
        EXPECT_FALSE(samePixels(pyr.level(int(i)), before[i])) << "the pyramid did change";
        EXPECT_TRUE(samePixels(stack->level(i), before[i])) << i;
        EXPECT_EQ(stack->level(i).getDataTimestamp(), 10);
    }
}

// Handles of one stack taken and dropped on four threads at once: no count
// is lost, the stack lives while the test holds it and goes with the last.
TEST(ImageStack, CountsFromSeveralThreadsAreNeverLost) {
    Pyramid pyr;
    pyr.setup(2, 0.5f, true, AR::CV::CamImageId());
    pyr.setImage(pattern(16, 8, 1, 5));
    AR::CV::ImageStackRefCountedThreadSafe::ConstPtr stack = ImageStackT::create(pyr);
    ASSERT_EQ(stack->getRefCount(), 1);
    // The threads get a bare pointer, so starting them leaves the count at 1. That is valid only
    // because stack outlives the join.
    const ImageStackT* raw = stack.get();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([raw, t] {
            for (int i = 0; i < 3000; ++i) {
                // Adding t makes neighbouring threads take different branches for the same i. Over
                // 3000 rounds each thread runs both branches 1500 times.
                if ((i + t) % 2) {
                    raw->addRef();
                    raw->release();
                } else {
                    // Building a handle from the bare pointer takes one reference and copying it a
                    // second; both are given back at the end of this block.
                    const ImageStackT::ConstPtr held(raw);
                    const ImageStackT::ConstPtr again = held;
                }
            }
        });
    // The count can be compared with 1 only once no thread still holds a handle.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stack->getRefCount(), 1);
    EXPECT_EQ(stack->level(1).width(), 8);
}

TEST(ImageStack, FromImagesSharesPixelsAndHoldsThem) {
    AR::Common::ImageConstPtrVector images;
    auto a = grey(8, 4, 10, 5), b = grey(4, 2, 20, 6);
    images.push_back(a);
    images.push_back(b);
    auto stack = ImageStackT::create(images);
    ASSERT_EQ(stack->numLevels(), 2u);
    EXPECT_EQ(stack->level(0).pixels(), a->getData());
    EXPECT_EQ(stack->level(1).pixels(), b->getData());
    EXPECT_FALSE(stack->level(0).isOwner());
    EXPECT_EQ(stack->level(0).getDataTimestamp(), 5);
    // Only the difference is checked, so the test does not depend on how many references the stack
    // itself takes.
    const int refsBefore = a->getRefCount();
    images.clear();
    EXPECT_EQ(a->getRefCount(), refsBefore - 1); // the stack still holds one

    // A deep copy owns its pixels and does not follow the shared image.
    auto copy = ImageStackT::create(*stack);
    ASSERT_EQ(copy->numLevels(), 2u);
    EXPECT_TRUE(copy->level(0).isOwner());
    EXPECT_TRUE(samePixels(copy->level(0), stack->level(0)));
    // Writes into the buffer that stack still views; the copy must keep the old 10.
    a->getData()[0] = 200;
    EXPECT_EQ(copy->level(0).atInternal(0, 0), 10);
    EXPECT_EQ(copy->level(1).getDataTimestamp(), 6);
}

TEST(ImageStack, FromImagesKeepsAtMostSixteen) {
    AR::Common::ImageConstPtrVector images;
    for (int i = 0; i < 18; ++i) images.push_back(grey(2, 2, uint8_t(i), i));
    EXPECT_EQ(ImageStackT::create(images)->numLevels(), 16u);
}

TEST(ImageStack, WithOwnershipTakesLevelZeroAndHalvesTheRest) {
    // The call empties img, so the expected means need a second, identical image, and the buffer
    // address has to be noted beforehand.
    Image8 img = pattern(16, 8, 3, 42);
    const Image8 reference = pattern(16, 8, 3, 42);
    const uint8_t* pixels = img.pixels();
    auto stack = ImageStackT::createWithOwnership(img, 3);
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->level(0).pixels(), pixels);
    EXPECT_EQ(img.pixels(), nullptr);
    EXPECT_EQ(img.width(), 0);
    ASSERT_EQ(stack->level(1).size(), Vec2I(8, 4));
    ASSERT_EQ(stack->level(2).size(), Vec2I(4, 2));
    // Truncating 2 x 2 means, computed here from the reference pixels.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            // For the block at (0, 0) the pixels are 3, 10, 16 and 23, so the sum is 52 and the
            // mean 13.
            const int sum = reference.atInternal(2 * x, 2 * y) + reference.atInternal(2 * x + 1, 2 * y) +
                            reference.atInternal(2 * x, 2 * y + 1) + reference.atInternal(2 * x + 1, 2 * y + 1);
            EXPECT_EQ(stack->level(1).atInternal(x, y), sum / 4) << x << " " << y;
        }
    EXPECT_EQ(stack->level(2).getDataTimestamp(), 42);
}

TEST(ImageStack, WithOwnershipRefusesTooManyLevelsAndOddSizes) {
    Image8 img = pattern(16, 8, 3, 1);
    EXPECT_FALSE(ImageStackT::createWithOwnership(img, 17));
    EXPECT_NE(img.pixels(), nullptr);
    Image8 odd = pattern(10, 6, 0, 1); // 5 x 3 cannot be halved again
    // Level 1 would be 5 x 3 and level 2 cannot follow. The refusal must come before the pixels
    // are taken, so the caller still has a complete image.
    EXPECT_FALSE(ImageStackT::createWithOwnership(odd, 3));
    EXPECT_EQ(odd.width(), 10);
    EXPECT_NE(odd.pixels(), nullptr);
}

TEST(ImageStack, CloneNeverWritesASharedImageAndEmptyLevelsFreePixels) {
    AR::Common::ImageConstPtrVector images;
    auto a = grey(8, 4, 10, 5);
    images.push_back(a);
    auto stack = ImageStackT::create(images);

    Pyramid pyr;
    pyr.setup(2, 0.5f, true, AR::CV::CamImageId());
    // Same 8 x 4 size as the shared image on purpose: a clone that reused any buffer of fitting
    // size would write straight into a.
    pyr.setImage(pattern(8, 4, 9, 3));
    stack->clone(pyr);
    ASSERT_EQ(stack->numLevels(), 2u);
    EXPECT_TRUE(samePixels(stack->level(0), pyr.level(0)));
    EXPECT_TRUE(stack->level(0).isOwner());
    EXPECT_EQ(a->getData()[0], 10); // the caller's image is untouched
    EXPECT_EQ(a->getRefCount(), 2);  // images and a: the stack let go

    // Set up but never given an image, so its four levels have no pixels. Cloning it has to grow
    // the stack to four levels and release the two it held.
    Pyramid empty;
    empty.setup(4, 0.5f, false, AR::CV::CamImageId());
    stack->clone(empty);
    ASSERT_EQ(stack->numLevels(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(stack->level(i).width(), 0);
        EXPECT_EQ(stack->level(i).pixels(), nullptr);
    }
}

} // namespace

TEST(ImageStack, CloneRefMakesViewsOfEveryLevelAndFreesOwnedPixels) {
    Pyramid source;
    source.setup(4, 0.5f, true, AR::CV::CamImageId());
    source.setImage(pattern(64, 32, 3, 91));
    const ImageStackT::Ptr stack = ImageStackT::create(source);
    // A pyramid that owned pixels before: they are given up for views.
    Pyramid views;
    views.setup(2, 0.5f, true, AR::CV::CamImageId());
    views.setImage(pattern(16, 16, 5, 1));
    // The views borrow the stack's memory, so stack has to live as long as they are read. The
    // level count must also grow from 2 to 4.
    stack->cloneRef(views);
    ASSERT_EQ(views.numLevels(), 4);
    EXPECT_EQ(views.scale, 0.5f);
    for (int i = 0; i < 4; ++i) {
        const Image8& level = stack->level(uint32_t(i));
        EXPECT_FALSE(views.level(i).isOwner()) << i;
        EXPECT_EQ(views.level(i).pixels(), level.pixels()) << i;
        EXPECT_EQ(views.level(i).size(), level.size()) << i;
        EXPECT_EQ(views.level(i).stride(), level.stride()) << i;
        EXPECT_EQ(views.level(i).getDataTimestamp(), 91) << i;
    }
    // More stack levels than a pyramid holds: the first eight are bound.
    AR::Common::ImageConstPtrVector images;
    // Ten images of equal size: a stack made from images does not need each level to be half of
    // the one before.
    for (int i = 0; i < 10; ++i) images.push_back(grey(8, 8, uint8_t(i), 5));
    const ImageStackT::Ptr tall = ImageStackT::create(images);
    Pyramid out;
    tall->cloneRef(out);
    ASSERT_EQ(out.numLevels(), 8);
    EXPECT_EQ(out.level(7).pixels(), tall->level(7).pixels());
}
