/*
 * Runs the feature extraction on synthetic images, for the camera side and for the database side.
 * Camera features come from detected or given keypoints on a pyramid or a single level. Database
 * features come from messages or keyframe observations, and those calls also fill a map from point
 * id to feature index, with the observation path storing point positions too. Output vectors are
 * appended to, so tests either start with a new vector or count on what earlier calls left in it.
 * The tests fix the order of features, the border margins, the stored level-0 coordinates and the
 * input that is dropped.
 */
#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Image/FindOrientation.h"

#include "AR/CV/Image/Blur.h"

#include "FASTHarrisTestSupport.h"
#include "LogCapture.h"
#include "RelocatorFixtures.h"
#include "SourceMapFixtures.h"
#include "dsp_sdk_test.h"
#include "rapvis_cv.h"

#include "AR/CV/Image/ImageOps.h"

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

using RelocatorTesting::blocks;
using RelocatorTesting::pyramidOf;

// Takes the shared scene configuration and replaces only its cap on the number of points, so tests
// differ in the cap and the image but not in the thresholds.
AR::CV::FASTHarris::CONFIG detectorConfig(int maxPoints) {
    AR::CV::FASTHarris::CONFIG c = fastharris_test::sceneConfig(1, true);
    c.maxPoints = maxPoints;
    return c;
}

TEST(RelocatorFeatureExtractor, PyramidOfOneLevelGivesNothing) {
    FeatureExtractor extractor;
    AR::CV::FASTHarris::CONFIG config = detectorConfig(100);
    AR::CV::FASTHarris detector(config);
    FeatureExtractor::FeatureCamVector features;
    // One level is too few for the pyramid overload: it returns false and adds nothing, whereas
    // the same call on three levels returns true.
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
    // Starts at the coarsest of the three levels. The level may only stay or fall from one feature
    // to the next, so 2, 2, 1, 0 passes and 1, 2 fails.
    uint32_t previousLevel = 2;
    for (size_t i = 0; i < features.size(); ++i) {
        const FeatureCam& f = features[i];
        ASSERT_LE(f.level, previousLevel) << i;
        EXPECT_EQ(f.scale, f.level == 0 ? 1.0f : (f.level == 1 ? 0.5f : 0.25f));
        // The row order holds only within a level, so the first feature of a new level is not
        // compared with the last of the previous one. Two features may share a position, hence the
        // <= on x.
        if (i > 0 && features[i - 1].level == f.level) {
            const FeatureCam& p = features[i - 1];
            EXPECT_TRUE(p.y < f.y || (p.y == f.y && p.x <= f.x)) << i;
        }
        // Kept keypoints lie more than 12 pixels inside their level.
        const int x = int(f.x * f.scale + 0.5f), y = int(f.y * f.scale + 0.5f);
        // Feature coordinates are level-0 pixels, so they are scaled and rounded to get the
        // position on the level. On level 2 an x of 52 becomes 13, the lowest column allowed,
        // while 48 becomes 12 and fails. That level is 80 wide, so the highest column allowed is
        // 67.
        EXPECT_GT(x, 12);
        EXPECT_GT(y, 12);
        EXPECT_LT(x, int(320 * f.scale) - 12);
        EXPECT_LT(y, int(240 * f.scale) - 12);
        // A full turn is 1024 steps, so 1024 itself has to wrap to 0.
        EXPECT_GE(f.orientation, 0);
        EXPECT_LT(f.orientation, 1024);
        previousLevel = f.level;
    }
    // Together with the next check this makes sure that both end levels gave features; otherwise
    // the order check could pass on a single level.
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
    // index is the position in the input keypoint vector. It is how a caller finds the source of a
    // feature once others have been dropped.
    EXPECT_EQ(unoriented[0].index, 0u);
    // With orientation switched off the field is set to 0 rather than left unset.
    EXPECT_EQ(unoriented[0].orientation, 0);
    // The vector still holds the level-1 feature, so the two kept here land at positions 1 and 2,
    // and their indices start again from 0.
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
    // The descriptor comparison further down uses found[0], so this call has to put a level-1
    // feature first.
    extractor.getFeaturesCam(pyramid, nullptr, detector, false, true, found);
    FeatureExtractor::KeypointCoordVector keypoints;
    std::vector<int> levels;
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].level == 1) {
            // Each level-1 position is entered three times, once per level, and levels runs
            // parallel to keypoints. Two thirds of the entries are thus expected either to give
            // nothing (level 2) or to be described on another level (level 0).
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
        // index leads back to the entry of levels that was asked for, since dropped and reordered
        // keypoints make the output position useless for that.
        EXPECT_NE(levels[features[i].index], 2) << "level 2 gives nothing";
        EXPECT_EQ(uint32_t(levels[features[i].index]), features[i].level);
        // Once a level-0 feature has been seen, a later level-1 feature is an error, although the
        // input alternates between the levels.
        if (features[i].level == 0)
            seenLevel0 = true;
        else
            EXPECT_FALSE(seenLevel0) << "level-1 features come first";
    }
    // The level-1 descriptions are those of the pyramid path.
    EXPECT_EQ(std::memcmp(features[0].descriptor, found[0].descriptor, 36), 0);
    // Has to be checked before the next call, which logs an error on purpose.
    EXPECT_TRUE(log.lines().empty());
    // Leaves levels one entry shorter than keypoints, which breaks the rule that each keypoint has
    // its level.
    levels.pop_back();
    extractor.getFeaturesCamFromKeypoints(pyramid, nullptr, keypoints, levels, features);
    EXPECT_TRUE(log.contains("keypoints.size() == levels.size()"));
}

// Counter-clockwise on screen: a point right of the centre goes to the top.
Image8 rotated90(const Image8& im) {
    // The width serves for both dimensions, so the input must be square. With n = 65, a source
    // point at column 42, row 32 is read for output column 32, row 22: from right of the centre to
    // above it.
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
    // An odd size has a true centre pixel. Pixel (32, 32) of a 65-wide image maps to itself under
    // the rotation, so one keypoint serves both images.
    const Image8 image = blocks(65, 65, 5);
    const Image8 turned = rotated90(image);
    FeatureExtractor::KeypointCoordVector centre;
    centre.push_back(Vec2F(32.0f, 32.0f));
    FeatureExtractor::FeatureCamVector a, b;
    extractor.getFeaturesCam(image, nullptr, centre, 1.0f, 0, true, a);
    extractor.getFeaturesCam(turned, nullptr, centre, 1.0f, 0, true, b);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The remainder of a negative number is negative in C++, so 1024 is added and the remainder
    // taken again. Orientations 900 and then 100 give -800, which becomes a turn of 224.
    const int turn = ((b[0].orientation - a[0].orientation) % 1024 + 1024) % 1024;
    // A quarter turn is 1024 / 4 = 256 steps; the tolerance of 4 steps is about 1.4 degrees.
    EXPECT_NEAR(turn, 256, 4);
    int diff = 0, length = 0;
    for (int i = 0; i < 36; ++i) {
        diff += (a[0].descriptor[i] - b[0].descriptor[i]) * (a[0].descriptor[i] - b[0].descriptor[i]);
        length += a[0].descriptor[i] * a[0].descriptor[i];
    }
    // The squared distance between the descriptors has to stay below a tenth of the squared
    // length. Exact equality can't be asked for, as the orientation itself may be off by a few
    // steps.
    EXPECT_LT(diff, length / 10);
    // invNorm is the inverse of the descriptor's Euclidean length, taken over the same 36 entries.
    EXPECT_NEAR(a[0].invNorm, 1.0f / std::sqrt(float(length)), 1e-6f);
}

TEST(RelocatorFeatureExtractor, OneOrFourPoolThreadsGiveTheSameFeatures) {
    const Image8 image = blocks(320, 240, 6);
    const auto pyramid = pyramidOf(image, 3);
    FeatureExtractor::FeatureCamVector results[2];
    const unsigned threads[2] = {1, 4};
    for (int r = 0; r < 2; ++r) {
        // Set before the extractor and detector are built, so each run uses its thread count from
        // the start.
        dsp_sdk_test::setVisionPoolThreads(threads[r]);
        FeatureExtractor extractor;
        AR::CV::FASTHarris::CONFIG config = detectorConfig(400);
        AR::CV::FASTHarris detector(config);
        extractor.getFeaturesCam(pyramid, nullptr, detector, true, true, results[r]);
    }
    // The thread count is not held by a local object and would outlast this test, so it is set
    // again before the first ASSERT that could return early.
    dsp_sdk_test::setVisionPoolThreads(0);
    ASSERT_EQ(results[0].size(), results[1].size());
    ASSERT_GT(results[0].size(), 0u);
    // The structs are compared byte for byte and position by position, so neither the order of the
    // features nor a single bit of a value may depend on how the work was split.
    for (size_t i = 0; i < results[0].size(); ++i)
        EXPECT_EQ(std::memcmp(&results[0][i], &results[1][i], sizeof(FeatureCam)), 0) << i;
}

TEST(RelocatorFeatureExtractor, PoolImagesAreKeptPerSize) {
    FeatureExtractor extractor;
    AR::CV::Image8& a = extractor.getImageFromPool(Vec2I(40, 30));
    AR::CV::Image8& b = extractor.getImageFromPool(Vec2I(20, 15));
    // The same size gives the same object, and asking for another size in between does not move
    // it. Two images of one size can therefore not be had at once: the second request hands back
    // the first image.
    EXPECT_EQ(&extractor.getImageFromPool(Vec2I(40, 30)), &a);
    EXPECT_NE(&a, &b);
    EXPECT_EQ(b.size(), Vec2I(20, 15));
    // Rotation tables are kept in the same way, one for each stride that was asked for.
    EXPECT_EQ(&extractor.getRotationLut(25), &extractor.getRotationLut(25));
    EXPECT_EQ(extractor.getRotationLut(25).stride, 25);
}


TEST(RelocatorFeatureExtractor, CameraFeaturesCarryTheirUndistortedCoordinates) {
    FeatureExtractor extractor;
    const Image8 image = blocks(640, 480, 7);
    FeatureExtractor::KeypointCoordVector keypoints;
    // Gives 7 rows of 9 columns, 63 keypoints. The test needs more than 40 features, so up to 22
    // keypoints may be dropped without failing it.
    for (int y = 40; y < 460; y += 60)
        for (int x = 40; x < 620; x += 70)
            keypoints.push_back(Vec2F(float(x), float(y)));
    for (const auto& camera : {RelocatorTesting::distortedCamera(450.0f, -0.08f),
                               RelocatorTesting::distortedCamera(420.0f, 0.05f, 0.002f, -0.001f, 440.0f)}) {
        // Must be new for each camera: leftover features of the first camera would be projected
        // through the second one below.
        FeatureExtractor::FeatureCamVector features;
        extractor.getFeaturesCam(image, camera, keypoints, 1.0f, 0, false, features);
        ASSERT_GT(features.size(), 40u);
        for (const FeatureCam& f : features) {
            AR::CV::Camera<float>::Vec2 pixel;
            // Checks the undistortion by its inverse: the stored camX and camY are projected
            // through the camera again and must land on the feature's own pixel within 0.002. No
            // expected coordinates need to be worked out by hand.
            ASSERT_TRUE(camera->tryIdeal2pixel(AR::CV::Camera<float>::Vec2(f.camX, f.camY), pixel));
            EXPECT_NEAR(pixel[0], f.x, 2e-3f);
            EXPECT_NEAR(pixel[1], f.y, 2e-3f);
        }
    }
}

TEST(RelocatorFeatureExtractor, ADescriptorWithoutLengthGivesNoFeature) {
    LogCapture log(AR::Common::Logger::ERROR);
    FeatureExtractor extractor;
    // A constant image gives a descriptor of length zero, for which the inverse norm would divide
    // by zero. The keypoint lies at the middle of the image, so the border rule can't be what
    // drops it.
    const Image8 flat(Vec2I(80, 80), static_cast<unsigned char>(90));
    FeatureExtractor::KeypointCoordVector centre;
    centre.push_back(Vec2F(40.0f, 40.0f));
    FeatureExtractor::FeatureCamVector features;
    extractor.getFeaturesCam(flat, nullptr, centre, 1.0f, 0, false, features);
    EXPECT_EQ(features.size(), 0u);
    EXPECT_TRUE(log.contains("nSquLen>=1"));
}

// One record per point, whatever its id (the map's ids only rise): a point
// that has left the map goes at once when no feature observes it, else with
// its last feature; a feature may come before the point's position.
TEST(RelocatorSourcePointStorage, ARecordPerPointThatGoesWithThePointAndItsLastFeature) {
    using Storage = Relocator::SourcePointStorage;
    Storage storage;
    EXPECT_TRUE(storage.setPos(5, AR::Math::Vec3F(1, 2, 3)));
    ASSERT_NE(storage.find(5), nullptr);
    EXPECT_EQ(storage.find(5)->position, AR::Math::Vec3F(1, 2, 3));
    // A new position counts as an inlier until setOutlier() says otherwise.
    EXPECT_EQ(storage.find(5)->flags, Storage::POSITION_KNOWN | Storage::INLIER);
    EXPECT_EQ(storage.find(4), nullptr);
    // Ids far apart take a record each; the largest is reported.
    const uint32_t far = 1u << 22, farthest = 0xFFFFFFF0u;
    EXPECT_TRUE(storage.setPos(far, AR::Math::Vec3F(4, 5, 6)));
    EXPECT_TRUE(storage.setPos(farthest, AR::Math::Vec3F(7, 8, 9)));
    EXPECT_EQ(storage.size(), 3u);
    EXPECT_EQ(storage.getMaxId(), farthest);
    // A feature before the position: a record without one.
    storage.addFeature(7);
    // record() returns an entry as soon as anything is known about the point, while find() returns
    // only entries whose position is known. Code that needs the position has to use find().
    ASSERT_NE(storage.record(7), nullptr);
    EXPECT_EQ(storage.find(7), nullptr);
    EXPECT_EQ(storage.record(7)->features, 1u);
    // Outlier marks apply to held points only.
    storage.setOutlier(far);
    EXPECT_EQ(storage.find(far)->flags, Storage::POSITION_KNOWN);
    // Marking an unknown point must not create a record for it. The four that remain are 5, 7, far
    // and farthest.
    storage.setOutlier(11);
    EXPECT_EQ(storage.record(11), nullptr);
    EXPECT_EQ(storage.size(), 4u);

    storage.forget(5); // no feature of it: gone at once
    EXPECT_EQ(storage.record(5), nullptr);
    storage.forget(12); // never held
    storage.addFeature(far);
    storage.addFeature(far);
    // The point has left the map but two features still count on it, so the record stays readable
    // until the second removeFeature().
    storage.forget(far);
    ASSERT_NE(storage.find(far), nullptr) << "two features still observe it";
    storage.removeFeature(far);
    EXPECT_NE(storage.find(far), nullptr);
    storage.removeFeature(far);
    EXPECT_EQ(storage.record(far), nullptr) << "its last feature went";
    // Point 7 was never forgotten, so a feature count of zero alone does not remove its record.
    // Removal takes both: forget() and no features.
    storage.removeFeature(7); // a point still in the map keeps its record
    ASSERT_NE(storage.record(7), nullptr);
    EXPECT_EQ(storage.record(7)->features, 0u);
    storage.removeFeature(7); // no feature left to remove: nothing changes
    // Points 7 and farthest are left; a count that had wrapped below zero on the second removal
    // would also break this bookkeeping.
    EXPECT_EQ(storage.size(), 2u);

    storage.clear();
    EXPECT_EQ(storage.size(), 0u);
    EXPECT_EQ(storage.getMaxId(), 0u);
}

// Database features at message positions on a textured image.
using Msg = Relocator::IFeatureDatabase::MsgObsNew;
// Ids start at 100 and follow the order of the positions, so each message has its own map point.
// Positions are stored as 16-bit unsigned values and have to lie in 0 to 65535.
AR::Common::Vector<Msg> messagesAt(const std::vector<std::pair<int, int>>& positions) {
    AR::Common::Vector<Msg> m;
    for (size_t i = 0; i < positions.size(); ++i) {
        Msg msg;
        msg.pointId = uint32_t(100 + i);
        msg.x = uint16_t(positions[i].first);
        msg.y = uint16_t(positions[i].second);
        msg.inlier = 1;
        m.push_back(msg);
    }
    return m;
}

TEST(RelocatorFeatureExtractor, MessagesKeepThirteenPixelsFromTheBorder) {
    FeatureExtractor extractor;
    const Image8 image = blocks(200, 200, 8);
    struct Case {
        float scale;
        int x;
        bool kept;
    };
    // x * scale + 0.5 truncated: 13 is dropped, 14 kept; the same at the far side.
    const Case cases[] = {{1.0f, 13, false}, {1.0f, 14, true}, {0.5f, 26, false}, {0.5f, 27, true},
                          {1.0f, 186, true}, {1.0f, 187, false}};
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> positions;
        // Messages carry level-0 positions, so the row is divided by the scale: row 30 of the
        // half-size image is sent as 60. Using 35 rows keeps a kept column from coming out empty
        // because of a few weak patches.
        for (int y = 30; y < 170; y += 4)
            positions.push_back({c.x, int(float(y) / c.scale)});
        // The view is built from this vector's pointer and size, so the vector has to outlive the
        // call.
        const AR::Common::Vector<Msg> m = messagesAt(positions);
        Relocator::MapPtIdIndicesMap indices;
        Relocator::FeatureDBVector features;
        const Image8& pass = image;
        Image8 half;
        // The extractor takes the image of the pass, not the level-0 image, so for scale 0.5 the
        // halved image is made here.
        if (c.scale != 1.0f) {
            ASSERT_TRUE(AR::CV::ImageOps::downScaleToHalf(image, half));
        }
        EXPECT_TRUE(extractor.getFeaturesDB(c.scale == 1.0f ? pass : half,
                                            FeatureExtractor::MsgObsNewArrayView(m.data(), m.size()), c.scale, 2,
                                            indices, features));
        if (c.kept) {
            EXPECT_GT(features.size(), 0u) << c.x;
        } else {
            EXPECT_EQ(features.size(), 0u) << c.x;
        }
        for (const Relocator::FeatureDB& f : features) {
            EXPECT_EQ(f.x, uint16_t(c.x)) << "level-0 positions are stored";
            EXPECT_EQ(f.scale, c.scale);
            EXPECT_TRUE(f.valid);
            // An entry has one slot per pass, holding the feature's index in the output vector.
            // The pass number given was 2, so only slot 2 is filled and the others keep the marker
            // 0xFFFFFFFF.
            const Relocator::IndicesArray& entry = indices[f.mapPointId];
            EXPECT_EQ(entry[0], 0xFFFFFFFFu);
            EXPECT_EQ(entry[1], 0xFFFFFFFFu);
            EXPECT_EQ(entry[3], 0xFFFFFFFFu);
            EXPECT_EQ(features[entry[2]].mapPointId, f.mapPointId);
        }
    }
}

// The descriptor a message yields with each smoothing: the patch's own 3x3
// blur (truncating) or the whole image's Gaussian (rounding).
bool expectedDescriptor(FeatureExtractor& extractor, const Image8& image, int x, int y, bool whole,
                        Relocator::FeatureDB& out) {
    // The patch is 25 x 25 and centred on (x, y). extractFromImage() takes that centre, while the
    // blur takes the top left corner, hence the 12 subtracted there. A false return means that out
    // holds no usable descriptor.
    Relocator::Patch25 patch;
    if (whole) {
        Image8 smoothed(image.size(), static_cast<unsigned char>(0));
        rvsFilterGaussian3x3u8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                                  uint32_t(image.stride()), smoothed.pixels(), uint32_t(smoothed.stride()), 0);
        patch.extractFromImage(smoothed, x, y, 0);
    } else if (!AR::CV::Blur::fast3x3(image, patch, Vec2I(x - 12, y - 12))) {
        return false;
    }
    const uint16_t position[2] = {uint16_t(x), uint16_t(y)};
    return extractor.getDescriptor(patch, 0, position, 1.0f, out);
}

TEST(RelocatorFeatureExtractor, DenseMessagesSmoothTheWholeImage) {
    FeatureExtractor extractor;
    const Image8 image = blocks(100, 250, 9);
    // 100 x 250 / 3125 = 8: eight messages are sparse, nine dense.
    std::vector<std::pair<int, int>> all;
    // Runs from (30, 30) to (70, 190), which keeps every position clear of the border of the 100 x
    // 250 image.
    for (int i = 0; i < 9; ++i)
        all.push_back({30 + 5 * i, 30 + 20 * i});
    bool differ = false;
    for (int count : {8, 9}) {
        // Both runs share the first eight positions, so the number of messages alone decides which
        // smoothing is used.
        const AR::Common::Vector<Msg> m =
            messagesAt(std::vector<std::pair<int, int>>(all.begin(), all.begin() + count));
        Relocator::MapPtIdIndicesMap indices;
        Relocator::FeatureDBVector features;
        extractor.getFeaturesDB(image, FeatureExtractor::MsgObsNewArrayView(m.data(), m.size()), 1.0f, 0, indices,
                                features);
        ASSERT_GT(features.size(), 3u);
        for (const Relocator::FeatureDB& f : features) {
            Relocator::FeatureDB mine, other;
            // mine is built with the smoothing that this count should select and must match
            // exactly. other uses the opposite one and only serves to show that the image can tell
            // the two apart; if it can't be built it is skipped.
            ASSERT_TRUE(expectedDescriptor(extractor, image, f.x, f.y, count == 9, mine));
            EXPECT_EQ(std::memcmp(mine.descriptor, f.descriptor, 36), 0) << count;
            if (expectedDescriptor(extractor, image, f.x, f.y, count != 9, other))
                differ = differ || std::memcmp(mine.descriptor, other.descriptor, 36) != 0;
        }
    }
    EXPECT_TRUE(differ) << "the two smoothings must be told apart by the image";
}

TEST(RelocatorFeatureExtractor, NoMessagesOrObservationsLeaveTheOutputAlone) {
    FeatureExtractor extractor;
    const Image8 image = blocks(100, 100, 10);
    Relocator::MapPtIdIndicesMap indices;
    Relocator::FeatureDBVector features;
    // A feature placed beforehand makes it visible if a call with no input cleared the vector.
    features.push_back(Relocator::FeatureDB());
    EXPECT_TRUE(extractor.getFeaturesDB(image, FeatureExtractor::MsgObsNewArrayView(), 1.0f, 0, indices, features));
    // The storage is a temporary that lives until the end of the full expression, so the reference
    // passed in is valid for the whole call.
    EXPECT_TRUE(extractor.getFeaturesDB(image, FeatureExtractor::ObservationVector(), FeatureExtractor::MapPointSet(),
                                        SLAM::KeyframeId(), 1.0f, 0, indices, features,
                                        *std::make_unique<Relocator::SourcePointStorage>()));
    EXPECT_EQ(features.size(), 1u);
    EXPECT_EQ(indices.size(), 0u);
}

// The margin is one pixel looser than for messages, where column 13 is still dropped.
TEST(RelocatorFeatureExtractor, KeyframeObservationsKeepTwelvePixelsAndStoreThePoints) {
    using namespace SLAM::Testing;
    MapPtr map = newMap();
    const SLAM::CameraVectorPtr rig = stereoRig();
    KeyframeRecipe recipe;
    recipe.uid = 3;
    recipe.camera = keyframeCamera(rig, 0);
    auto keyframe = addKeyframe(*map, recipe);
    const Image8 image = blocks(200, 200, 11);
    // Positions on the pass image (scale 1): 12 is dropped, 13 kept.
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    std::vector<int> columns;
    for (int y = 30; y < 170; y += 5)
        for (int x : {12, 13}) {
            // The point's x and y repeat the pixel position, so the stored position can be checked
            // against the feature's row later on.
            auto p = addPoint(*map, AR::Math::Vec3F(float(x), float(y), 2.0f));
            // The observation is entered on both sides: the point hands out the id, and the
            // keyframe's own entry has to carry that id and the point's id so that the extractor
            // can get from one to the other.
            const SLAM::ObservationId id = p->addObservation(keyframe.get(), AR::Math::Vec2F(float(x), float(y)),
                                                             AR::Math::Vec2F(0, 0), 0.5f);
            SLAM::SourceKeyframe::Observation o;
            o.mapPointId = p->getId();
            o.observationId = id;
            keyframe->addObservation(o);
            points.push_back(p);
            columns.push_back(x);
        }
    FeatureExtractor extractor;
    Relocator::MapPtIdIndicesMap indices;
    Relocator::FeatureDBVector features;
    Relocator::SourcePointStorage storage;
    EXPECT_TRUE(extractor.getFeaturesDB(image, keyframe->getObservations(), map->getMapPointSet().getMapPoints(),
                                        keyframe->getId(), 1.0f, 0, indices, features, storage));
    ASSERT_GT(features.size(), 3u);
    for (const Relocator::FeatureDB& f : features) {
        EXPECT_EQ(f.x, 13u);
        ASSERT_NE(storage.find(f.mapPointId), nullptr);
        EXPECT_EQ(storage.find(f.mapPointId)->position[1], float(f.y));
        // The pass number is 0, so slot 0 has to hold the feature's own place in the output
        // vector.
        EXPECT_EQ(indices[f.mapPointId][0], uint32_t(&f - features.data()));
    }
}

// Observation positions come from map files: values no pixel can have are
// dropped like any position outside the image.
TEST(RelocatorFeatureExtractor, ObservationsFarOutsideOrNotANumberGiveNoFeature) {
    using namespace SLAM::Testing;
    MapPtr map = newMap();
    const SLAM::CameraVectorPtr rig = stereoRig();
    KeyframeRecipe recipe;
    recipe.uid = 3;
    recipe.camera = keyframeCamera(rig, 0);
    auto keyframe = addKeyframe(*map, recipe);
    const Image8 image = blocks(200, 200, 11);
    // Converting 1e20 or NaN to an integer is undefined in C++, so such values have to be caught
    // while they are still floats. Comparisons such as < and > are false for NaN, so a test
    // written to reject bad values lets it through, while one written to accept good values does
    // not.
    const float far = 1e20f, nan = std::nanf("");
    // One coordinate is bad at a time, so x and y are each tested alone. The last point is a valid
    // one and shows that the bad ones do not stop the rest.
    const AR::Math::Vec2F locations[] = {{far, 50.0f}, {50.0f, -far}, {nan, 50.0f}, {50.0f, nan}, {60.0f, 60.0f}};
    for (const AR::Math::Vec2F& location : locations) {
        auto p = addPoint(*map, AR::Math::Vec3F(1.0f, 2.0f, 2.0f));
        SLAM::SourceKeyframe::Observation o;
        o.mapPointId = p->getId();
        o.observationId = p->addObservation(keyframe.get(), location, AR::Math::Vec2F(0, 0), 0.5f);
        keyframe->addObservation(o);
    }
    FeatureExtractor extractor;
    Relocator::MapPtIdIndicesMap indices;
    Relocator::FeatureDBVector features;
    Relocator::SourcePointStorage storage;
    // Both passes add to the same vector. The valid point sits at (60, 60) in the first and at
    // (30, 30) in the second, inside the margins both times, and is stored as 60 in each.
    for (const float scale : {1.0f, 0.5f})
        EXPECT_TRUE(extractor.getFeaturesDB(image, keyframe->getObservations(), map->getMapPointSet().getMapPoints(),
                                            keyframe->getId(), scale, scale == 1.0f ? 0 : 2, indices, features,
                                            storage));
    ASSERT_EQ(features.size(), 2u) << "only the point inside, once per pass";
    EXPECT_EQ(features[0].x, 60u);
    EXPECT_EQ(features[1].x, 60u);
}

TEST(RelocatorFeatureExtractor, GivenKeypointsFarOutsideOrNotANumberGiveNoFeature) {
    const Image8 image = blocks(200, 200, 12);
    const auto pyramid = pyramidOf(image, 2);
    const float far = 1e20f, nan = std::nanf("");
    AR::CV::FASTHarris::KeypointCoordVector keypoints;
    for (const Vec2F& k : {Vec2F(far, 50.0f), Vec2F(50.0f, -far), Vec2F(nan, 50.0f), Vec2F(50.0f, nan)})
        keypoints.push_back(k);
    FeatureExtractor extractor;
    FeatureExtractor::FeatureCamVector features;
    // The huge values go to level 0 and the NaN ones to level 1. Dropping every keypoint is not a
    // failure, so the call still returns true.
    EXPECT_TRUE(extractor.getFeaturesCamFromKeypoints(pyramid, nullptr, keypoints, {0, 0, 1, 1}, features));
    // Sends all four through the single-level overload as well. It adds to the same vector, so the
    // one size check below covers both calls.
    extractor.getFeaturesCam(image, nullptr, keypoints, 1.0f, 0, false, features);
    EXPECT_EQ(features.size(), 0u);
}

} // namespace
