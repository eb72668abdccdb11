#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Image/FindOrientation.h"

#include "FASTHarrisTestSupport.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using Relocator::FeatureCam;
using Relocator::FeatureExtractor;
using AR::CV::Image8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using AR::Common::Testing::LogCapture;

// Random grey blocks of 6 to 20 pixels on a mid-grey ground: corners everywhere.
Image8 blocks(int w, int h, uint32_t seed) {
    Image8 im(Vec2I(w, h), static_cast<unsigned char>(128));
    std::mt19937 engine(seed);
    for (int b = 0; b < w * h / 150; ++b) {
        const int bw = 6 + int(engine() % 15), bh = 6 + int(engine() % 15);
        const int x0 = int(engine() % unsigned(w)), y0 = int(engine() % unsigned(h));
        const unsigned char grey = static_cast<unsigned char>(engine() & 0xFF);
        for (int y = y0; y < std::min(h, y0 + bh); ++y)
            for (int x = x0; x < std::min(w, x0 + bw); ++x)
                im.pixels()[size_t(y) * size_t(im.bufferSize()(0)) + size_t(x)] = grey;
    }
    return im;
}

AR::CV::FASTHarris::CONFIG detectorConfig(int maxPoints) {
    AR::CV::FASTHarris::CONFIG c = fastharris_test::sceneConfig(1, true);
    c.maxPoints = maxPoints;
    return c;
}

FeatureExtractor::ImagePyramid pyramidOf(const Image8& image, int levels) {
    FeatureExtractor::ImagePyramid p;
    p.setup(levels, 0.5f, true, AR::CV::CamImageId());
    p.setImage(image, false, AR::Common::MEMORY_ALIGNMENT_16);
    return p;
}

TEST(RelocatorFeatureExtractor, PyramidOfOneLevelGivesNothing) {
    FeatureExtractor extractor;
    AR::CV::FASTHarris::CONFIG config = detectorConfig(100);
    AR::CV::FASTHarris detector(config);
    FeatureExtractor::FeatureCamVector features;
    EXPECT_FALSE(extractor.getFeaturesCam(pyramidOf(blocks(160, 120, 1), 1), nullptr, detector, true, true,
                                          features));
    EXPECT_EQ(features.size(), 0u);
}

TEST(RelocatorFeatureExtractor, LevelsComeCoarsestFirstEachInRowOrder) {
    FeatureExtractor extractor;
    AR::CV::FASTHarris::CONFIG config = detectorConfig(300);
    AR::CV::FASTHarris detector(config);
    FeatureExtractor::FeatureCamVector features;
    ASSERT_TRUE(extractor.getFeaturesCam(pyramidOf(blocks(320, 240, 2), 3), nullptr, detector, true, true,
                                         features));
    ASSERT_GT(features.size(), 20u);
    uint32_t previousLevel = 2;
    for (size_t i = 0; i < features.size(); ++i) {
        const FeatureCam& f = features[i];
        ASSERT_LE(f.level, previousLevel) << i;
        EXPECT_EQ(f.scale, f.level == 0 ? 1.0f : (f.level == 1 ? 0.5f : 0.25f));
        if (i > 0 && features[i - 1].level == f.level) {
            const FeatureCam& p = features[i - 1];
            EXPECT_TRUE(p.y < f.y || (p.y == f.y && p.x <= f.x)) << i;
        }
        // Kept keypoints lie more than 12 pixels inside their level.
        const int x = int(f.x * f.scale + 0.5f), y = int(f.y * f.scale + 0.5f);
        EXPECT_GT(x, 12);
        EXPECT_GT(y, 12);
        EXPECT_LT(x, int(320 * f.scale) - 12);
        EXPECT_LT(y, int(240 * f.scale) - 12);
        EXPECT_GE(f.orientation, 0);
        EXPECT_LT(f.orientation, 1024);
        previousLevel = f.level;
    }
    EXPECT_EQ(features[0].level, 2u);
    EXPECT_EQ(features[features.size() - 1].level, 0u);
}

TEST(RelocatorFeatureExtractor, BorderDistanceIsTwelvePixelsPerLevel) {
    FeatureExtractor extractor;
    const Image8 image = blocks(200, 160, 3);
    const auto pyramid = pyramidOf(image, 2);
    FeatureExtractor::KeypointCoordVector keypoints;
    // 25.0 is 12.5 -> 13 on level 1 (kept), 24.0 is 12 there (dropped); both
    // are far from the border on level 0.
    keypoints.push_back(Vec2F(25.0f, 80.0f));
    keypoints.push_back(Vec2F(24.0f, 80.0f));
    keypoints.push_back(Vec2F(12.0f, 80.0f));
    FeatureExtractor::FeatureCamVector unoriented;
    extractor.getFeaturesCam(pyramid.level(1), nullptr, keypoints, 0.5f, 1, false, unoriented);
    ASSERT_EQ(unoriented.size(), 1u);
    EXPECT_EQ(unoriented[0].index, 0u);
    EXPECT_EQ(unoriented[0].orientation, 0);
    extractor.getFeaturesCam(pyramid.level(0), nullptr, keypoints, 1.0f, 0, false, unoriented);
    ASSERT_EQ(unoriented.size(), 3u) << "12.0 on level 0 is dropped, 25 and 24 are kept";
    EXPECT_EQ(unoriented[1].index, 0u);
    EXPECT_EQ(unoriented[2].index, 1u);
}

TEST(RelocatorFeatureExtractor, GivenKeypointsComeLevelOneFirst) {
    LogCapture log(AR::Common::Logger::ERROR);
    FeatureExtractor extractor;
    const Image8 image = blocks(320, 240, 4);
    const auto pyramid = pyramidOf(image, 3);
    // Oriented keypoints: unoriented ones would all be kept, so take what the
    // pyramid path finds and describe them again at given levels.
    AR::CV::FASTHarris::CONFIG config = detectorConfig(60);
    AR::CV::FASTHarris detector(config);
    FeatureExtractor::FeatureCamVector found;
    extractor.getFeaturesCam(pyramid, nullptr, detector, false, true, found);
    FeatureExtractor::KeypointCoordVector keypoints;
    std::vector<int> levels;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].level == 1) {
            for (const int level : {0, 1, 2}) {
                keypoints.push_back(Vec2F(found[i].x, found[i].y));
                levels.push_back(level);
            }
        }
    ASSERT_GT(keypoints.size(), 0u);
    FeatureExtractor::FeatureCamVector features;
    EXPECT_TRUE(extractor.getFeaturesCamFromKeypoints(pyramid, nullptr, keypoints, levels, features));
    ASSERT_GT(features.size(), 0u);
    bool seenLevel0 = false;
    for (size_t i = 0; i < features.size(); ++i) {
        EXPECT_NE(levels[features[i].index], 2) << "level 2 gives nothing";
        EXPECT_EQ(uint32_t(levels[features[i].index]), features[i].level);
        if (features[i].level == 0)
            seenLevel0 = true;
        else
            EXPECT_FALSE(seenLevel0) << "level-1 features come first";
    }
    // The level-1 descriptions are those of the pyramid path.
    EXPECT_EQ(std::memcmp(features[0].descriptor, found[0].descriptor, 36), 0);
    EXPECT_TRUE(log.lines().empty());
    levels.pop_back();
    extractor.getFeaturesCamFromKeypoints(pyramid, nullptr, keypoints, levels, features);
    EXPECT_TRUE(log.contains("keypoints.size() == levels.size()"));
}

// Counter-clockwise on screen: a point right of the centre goes to the top.
Image8 rotated90(const Image8& im) {
    const int n = im.width();
    Image8 out(Vec2I(n, n), static_cast<unsigned char>(0));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            out.pixels()[size_t(y) * size_t(n) + size_t(x)] =
                im.pixels()[size_t(x) * size_t(im.bufferSize()(0)) + size_t(n - 1 - y)];
    return out;
}

TEST(RelocatorFeatureExtractor, ARotatedPatchTurnsTheOrientationAndKeepsTheDescriptor) {
    FeatureExtractor extractor;
    const Image8 image = blocks(65, 65, 5);
    const Image8 turned = rotated90(image);
    FeatureExtractor::KeypointCoordVector centre;
    centre.push_back(Vec2F(32.0f, 32.0f));
    FeatureExtractor::FeatureCamVector a, b;
    extractor.getFeaturesCam(image, nullptr, centre, 1.0f, 0, true, a);
    extractor.getFeaturesCam(turned, nullptr, centre, 1.0f, 0, true, b);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    const int turn = ((b[0].orientation - a[0].orientation) % 1024 + 1024) % 1024;
    EXPECT_NEAR(turn, 256, 4);
    int diff = 0, length = 0;
    for (int i = 0; i < 36; ++i) {
        diff += (a[0].descriptor[i] - b[0].descriptor[i]) * (a[0].descriptor[i] - b[0].descriptor[i]);
        length += a[0].descriptor[i] * a[0].descriptor[i];
    }
    EXPECT_LT(diff, length / 10);
    EXPECT_NEAR(a[0].invNorm, 1.0f / std::sqrt(float(length)), 1e-6f);
}

TEST(RelocatorFeatureExtractor, OneOrFourPoolThreadsGiveTheSameFeatures) {
    const Image8 image = blocks(320, 240, 6);
    const auto pyramid = pyramidOf(image, 3);
    FeatureExtractor::FeatureCamVector results[2];
    const unsigned threads[2] = {1, 4};
    for (int r = 0; r < 2; ++r) {
        dsp_sdk_test::setVisionPoolThreads(threads[r]);
        FeatureExtractor extractor;
        AR::CV::FASTHarris::CONFIG config = detectorConfig(400);
        AR::CV::FASTHarris detector(config);
        extractor.getFeaturesCam(pyramid, nullptr, detector, true, true, results[r]);
    }
    dsp_sdk_test::setVisionPoolThreads(0);
    ASSERT_EQ(results[0].size(), results[1].size());
    ASSERT_GT(results[0].size(), 0u);
    for (size_t i = 0; i < results[0].size(); ++i)
        EXPECT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(FeatureCam)), 0) << i;
}

TEST(RelocatorFeatureExtractor, PoolImagesAreKeptPerSize) {
    FeatureExtractor extractor;
    AR::CV::Image8& a = extractor.getImageFromPool(Vec2I(40, 30));
    AR::CV::Image8& b = extractor.getImageFromPool(Vec2I(20, 15));
    EXPECT_EQ(&extractor.getImageFromPool(Vec2I(40, 30)), &a);
    EXPECT_NE(&a, &b);
    EXPECT_EQ(b.size(), Vec2I(20, 15));
    EXPECT_EQ(&extractor.getRotationLut(25), &extractor.getRotationLut(25));
    EXPECT_EQ(extractor.getRotationLut(25).stride, 25);
}

} // namespace
