/*
 * Checks who owns a keyframe's camera, depth and colour images before and after finalize(). A
 * keyframe starts out sharing the images it is given; finalize() replaces them with private copies
 * or drops them, and turns 16-bit depth into float on the way. The helpers fill images with values
 * computed from the pixel position, so a copy that loses track of the row stride shows up as wrong
 * pixels. The last tests cover clearing the camera image stack and copying it out as a pyramid.
 */
#include "SLAM/SourceKeyframe.h"

#include "SLAM/IMUPreintegrator.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using AR::Common::Image;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;
using SLAM::SourceKeyframe;

// Pixel (x, y) holds base + x + 5y modulo 256, written through the stride because rows may be
// longer than w. With base 10, pixel (3, 1) is 18.
AR::Common::Image::Ptr grey(int w, int h, uint8_t base, int64_t stamp) {
    auto img = Image::create(Vec2I(w, h), AR::Common::GRAYSCALE, AR::Common::MEMORY_ALIGNMENT_16, stamp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->getData()[y * img->getStride() + x] = uint8_t(base + x + 5 * y);
    return img;
}

// A keyframe sharing one camera image, as the keyframe creator makes it.
SourceKeyframe::Ptr sharedKeyframe(const AR::Common::Image::Ptr& camera) {
    AR::Common::ImageConstPtrVector images;
    images.push_back(camera);
    return SourceKeyframe::create(images, SLAM::FullCameraPtr(), 0, SLAM::Pose(), SourceKeyframe::IMUPreintegratorPtr(),
                                  SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(1)), AR::Common::UUID::nilUUID,
                                  SLAM::CameraVelocityF());
}

// 16-bit millimetres in rows padded to stride bytes: the layout a depth sensor hands over.
struct PaddedDepth {
    std::vector<unsigned char> bytes;
    AR::Common::Image::Ptr image;
    // The whole buffer starts as 0xEE, so padding read as a pixel gives 0xEEEE, or 61166 mm, far
    // above the depths used in these tests.
    PaddedDepth(int w, int h, uint32_t stride, int64_t stamp) : bytes(size_t(stride) * h, 0xEE) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Pixel (2, 1) is 1000 + 14 + 1 = 1015 mm. The added 1 keeps pixel (0, 0) from
                // being zero.
                const uint16_t mm = uint16_t(1000 * y + 7 * x + 1);
                // Each pixel takes two bytes. memcpy writes them without requiring the byte buffer
                // to be aligned for uint16_t.
                std::memcpy(&bytes[size_t(y) * stride + 2 * x], &mm, 2);
            }
        image = Image::create(Vec2I(w, h), AR::Common::DEPTH_USHORT, bytes.data(), stride, stamp);
    }
    // Repeats the fill formula and scales millimetres to metres, so 1015 becomes 1.015.
    static float expected(int x, int y) { return float(uint16_t(1000 * y + 7 * x + 1)) * 0.001f; }
};

// Reads a four-byte float through the image's own stride, which after conversion need not match
// that of the 16-bit source.
float depthAt(const Image& depth, int x, int y) {
    float v;
    std::memcpy(&v, depth.getData() + size_t(y) * depth.getStride() + 4 * x, 4);
    return v;
}

TEST(SourceKeyframeImages, FinalizeKeepsPrivateCopiesOrNothingAsTheFlagsSay) {
    // An image survives only if it was attached and its keep flag is set; the last row shows that
    // asking for an image that was never attached is not an error.
    struct Case {
        const char* name;
        bool attachDepth, attachColor, keepDepth, keepColor;
    } const cases[] = {
        {"both dropped", true, true, false, false},
        {"depth kept", true, true, true, false},
        {"colour kept", true, true, false, true},
        {"both kept", true, true, true, true},
        {"nothing attached, both asked", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto camera = grey(8, 4, 10, 5);
        auto k = sharedKeyframe(camera);
        // Four pixels take 8 of the 12 bytes in a row, leaving 4 bytes of padding.
        PaddedDepth depth(4, 3, 12, 77);
        auto color = grey(6, 2, 40, 78);
        k->setDepthImage(c.attachDepth ? depth.image.get() : nullptr);
        k->setColorImage(c.attachColor ? color.get() : nullptr);
        // Attaching an image marks it as shared and passing null does not, so the flags mirror the
        // case table until finalize() clears them.
        EXPECT_EQ(k->depthImageShared, c.attachDepth);
        EXPECT_EQ(k->colorImageShared, c.attachColor);
        EXPECT_TRUE(k->finalize(c.keepDepth, c.keepColor));
        EXPECT_TRUE(k->finalized);
        // The shared flags are cleared for dropped images too, not just for copied ones.
        EXPECT_FALSE(k->cameraImageShared || k->depthImageShared || k->colorImageShared);
        // The camera image is now the keyframe's own.
        EXPECT_NE(k->getCameraImage()->level(0).pixels(), camera->getData());
        EXPECT_EQ(k->getCameraImage()->level(0).atInternal(3, 1), 10 + 3 + 5);
        EXPECT_EQ(bool(k->getDepthImage()), c.attachDepth && c.keepDepth);
        EXPECT_EQ(bool(k->getColorImage()), c.attachColor && c.keepColor);
        if (k->getColorImage()) {
            EXPECT_NE(k->getColorImage().get(), color.get());
            EXPECT_EQ(k->getColorImage()->getValue(), 0);
            // One stride plus 2 is pixel (2, 1), whose value is 40 + 2 + 5 = 47.
            EXPECT_EQ(k->getColorImage()->getData()[k->getColorImage()->getStride() + 2], 40 + 2 + 5);
        }
        if (k->getDepthImage()) {
            const Image& d = *k->getDepthImage();
            EXPECT_EQ(d.getFormat(), AR::Common::DEPTH_FLOAT);
            EXPECT_EQ(d.getValue(), 0);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x) EXPECT_FLOAT_EQ(depthAt(d, x, y), PaddedDepth::expected(x, y)) << x << y;
        }
        // A second call brings nothing back.
        k->setDepthImage(nullptr);
        // Both images are asked for this time, yet the colour image stays as the first call left
        // it and the depth image, just set to null, stays empty.
        EXPECT_TRUE(k->finalize(true, true));
        EXPECT_FALSE(k->getDepthImage());
        EXPECT_EQ(bool(k->getColorImage()), c.attachColor && c.keepColor);
    }
}

TEST(SourceKeyframeImages, FloatDepthIsConvertedRowByRowFromPaddedRows) {
    auto k = sharedKeyframe(grey(8, 4, 0, 0));
    // A conversion that took the rows as contiguous would read row 1 from byte 10, which is
    // padding, instead of byte 16.
    PaddedDepth depth(5, 4, 16, 3); // 10 bytes of pixels, 6 of padding per row
    k->setDepthImage(depth.image.get());
    ASSERT_TRUE(k->makeDepthImageFloat());
    const Image& d = *k->getDepthImage();
    EXPECT_EQ(d.getFormat(), AR::Common::DEPTH_FLOAT);
    EXPECT_EQ(d.getValue(), 0);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_FLOAT_EQ(depthAt(d, x, y), PaddedDepth::expected(x, y)) << x << " " << y;
    // Float stays as it is.
    const Image* before = k->getDepthImage().get();
    // Calling it again on float depth succeeds and keeps the same image object, so callers need
    // not check the format first.
    EXPECT_TRUE(k->makeDepthImageFloat());
    EXPECT_EQ(k->getDepthImage().get(), before);
}

TEST(SourceKeyframeImages, UnsupportedDepthFormatFailsButTheOtherImagesAreFinalised) {
    auto camera = grey(8, 4, 0, 0);
    auto k = sharedKeyframe(camera);
    auto android = Image::create(Vec2I(4, 4), AR::Common::DEPTH_ANDROID16);
    auto color = grey(4, 4, 1, 2);
    k->setDepthImage(android.get());
    k->setColorImage(color.get());
    LogCapture log(AR::Common::Logger::ERROR);
    // The false result reports only the failed depth conversion. The keyframe still becomes
    // finalized and its other images are copied, so false does not mean that nothing changed.
    EXPECT_FALSE(k->finalize(true, true));
    EXPECT_TRUE(log.contains("SourceKeyframe::makeDepthImageFloat(): Depth image is in unsupported format"));
    EXPECT_TRUE(k->finalized);
    EXPECT_FALSE(k->cameraImageShared);
    ASSERT_TRUE(k->getColorImage());
    EXPECT_NE(k->getColorImage().get(), color.get());
    ASSERT_TRUE(k->getDepthImage());
    // After such a failure code reading the depth image cannot assume float pixels.
    EXPECT_EQ(k->getDepthImage()->getFormat(), AR::Common::DEPTH_ANDROID16); // kept, unconverted
}

TEST(SourceKeyframeImages, ClearCameraImageLeavesFourEmptyLevelsInTheSameStack) {
    auto k = sharedKeyframe(grey(8, 4, 0, 0));
    ASSERT_TRUE(k->finalize(false, false));
    const AR::CV::ImageStackT* stack = k->getCameraImage().get();
    // The stack is emptied in place rather than replaced, so this second holder sees the change
    // too: it goes from one level to four empty ones.
    AR::CV::ImageStackT::Ptr copyHolder = k->getCameraImage(); // a map copy that shares the stack
    EXPECT_FALSE(k->isCamerImageEmpty());
    k->clearCameraImage();
    EXPECT_EQ(k->getCameraImage().get(), stack);
    EXPECT_TRUE(k->isCamerImageEmpty());
    SLAM::ImagePyramid out;
    k->getImagePyramid(out);
    ASSERT_EQ(out.numLevels(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out.level(i).width(), 0);
    EXPECT_EQ(copyHolder->numLevels(), 4u);
}

TEST(SourceKeyframeImages, ImagePyramidCopiesEveryLevelWithStampAndFormat) {
    AR::Common::ImageConstPtrVector images;
    // The two levels carry the stamps 11 and 12, so a swapped or repeated level fails the 11 + i
    // check below.
    images.push_back(grey(8, 4, 1, 11));
    images.push_back(grey(4, 2, 2, 12));
    auto k = SourceKeyframe::create(images, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                    SourceKeyframe::IMUPreintegratorPtr(), SLAM::KeyframeId(), AR::Common::UUID::nilUUID,
                                    SLAM::CameraVelocityF());
    SLAM::ImagePyramid out;
    k->getImagePyramid(out);
    ASSERT_EQ(out.numLevels(), 2);
    for (int i = 0; i < 2; ++i) {
        const AR::CV::Image8& level = out.level(i);
        ASSERT_EQ(level.width(), images[i]->getWidth());
        EXPECT_EQ(level.getDataTimestamp(), 11 + i);
        EXPECT_EQ(level.getFormat(), AR::Common::GRAYSCALE);
        // The keyframe is not finalized and still shares its images, but the pyramid must have
        // pixels in memory of its own.
        EXPECT_NE(level.pixels(), images[i]->getData());
        for (int y = 0; y < level.height(); ++y)
            for (int x = 0; x < level.width(); ++x)
                EXPECT_EQ(level.atInternal(x, y), images[i]->getData()[y * images[i]->getStride() + x]);
    }
}

TEST(SourceKeyframeImages, AKeyframeWithoutStackCountsAsEmptyAndIgnoresImageCalls) {
    // createEmpty() leaves the keyframe without an image stack. Clearing does not create one, so
    // the pyramid has 0 levels here, unlike the four empty levels of a cleared stack.
    auto k = SourceKeyframe::createEmpty(SLAM::Pose(), SourceKeyframe::IMUPreintegratorPtr(), SLAM::KeyframeId(),
                                         AR::Common::UUID::nilUUID, SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0,
                                         0, 0, 0);
    EXPECT_TRUE(k->isCamerImageEmpty());
    k->clearCameraImage();
    SLAM::ImagePyramid out;
    k->getImagePyramid(out);
    EXPECT_EQ(out.numLevels(), 0);
    EXPECT_FALSE(k->getCameraImage());
    EXPECT_TRUE(k->finalize(true, true));
}

} // namespace
