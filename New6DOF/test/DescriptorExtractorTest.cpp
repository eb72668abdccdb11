/*
 * Checks the three ways of turning keypoints into descriptors: patch descriptors kept without
 * reading the image, oriented vectors computed from a turned patch, and wrapped relocaliser
 * observations. The tests feed a synthetic texture and hand-picked keypoints to an extractor, then
 * inspect the output list and the per-call counters. Success, missing orientation, failed
 * extraction and lack of margin are counted apart, so each rejected keypoint can be traced to its
 * reason. An extractor may serve several frames, so results must depend on the current image and
 * not on the one before.
 */
#include "New6DOF/DescriptorExtractor.h"

#include "New6DOF/Keyframe.h"

#include "LogCapture.h"
#include "NewRelocator/Observation.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using namespace New6DOF;

// A smooth texture turned by angle (radians, +x toward the top row) about (cx, cy).
AR::CV::Image8 texture(int w, int h, double angle, double cx, double cy) {
    AR::CV::Image8 im(AR::Math::Vec2I(w, h), 0);
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Back into the unturned texture: undo the turn, image y pointing down.
            const double dx = x - cx, dy = y - cy;
            // Each output pixel looks up where it came from, so the turned image has no holes.
            // With a quarter turn (c = 0, s = 1) a pixel 10 rows above the centre has dy = -10 and
            // reads u = 10, v = 0: the texture's +x side now points to the top row.
            const double u = c * dx - s * dy, v = s * dx + c * dy;
            // Waves in different directions and a blob beside the centre avoid a symmetric
            // pattern, which would leave the orientation undecided. The sum stays between 48 and
            // 233, so the clamp never flattens the texture.
            const double f = 128 + 50 * std::sin(0.21 * u + 0.05 * v) + 30 * std::cos(0.13 * v - 0.02 * u * u / 40) +
                             25 * std::exp(-((u - 4) * (u - 4) + (v + 3) * (v + 3)) / 30.0);
            im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(std::max(0.0, std::min(255.0, f)));
        }
    return im;
}

AR::CV::FrameId frame(int64_t t) {
    AR::CV::FrameId id;
    id.timestamp = t;
    id.camId = AR::CV::CamImageId("left");
    return id;
}

struct Extract : ::testing::Test {
    New6DOFParams params;
    TrackerCoreStatistics stats{params, "", "t"};
    KeyframePtr kf = std::make_shared<Keyframe>(5);
    std::vector<ObservationUPtr> noObservations;

    // Reads the latest sample of each counter, so the numbers describe the last extraction call
    // and not a sum over the test.
    void expectCounters(float success, float ori, float extract, float margin) {
        EXPECT_EQ(stats.performanceStats.getTotal("DescriptorExtractSuccess").last, success);
        EXPECT_EQ(stats.performanceStats.getTotal("DescriptorExtractOriFail").last, ori);
        EXPECT_EQ(stats.performanceStats.getTotal("DescriptorExtractExtractFail").last, extract);
        EXPECT_EQ(stats.performanceStats.getTotal("DescriptorExtractMarginFail").last, margin);
    }
};

TEST_F(Extract, FactoryKindsAndMargins) {
    LogCapture log(Logger::ERROR);
    // The last argument picks the patch kind even though the parameters still ask for the
    // relocaliser descriptor.
    EXPECT_EQ(DescriptorExtractor::makeDescriptorExtractor(params, nullptr, true)->margin(), 8);
    // A null second argument is reported in the log, yet an extractor of the requested kind still
    // comes back.
    EXPECT_TRUE(dynamic_cast<NewReloFeatureExtracterOneFrame*>(
        DescriptorExtractor::makeDescriptorExtractor(params, nullptr, false).get()));
    EXPECT_TRUE(log.contains("nrParams"));
    EXPECT_TRUE(log.contains("Must link to OpenCV to use NewRelocator feature extractors"));
    params.Descriptor.useNewRelocatorDescriptor = false;
    auto oriented = DescriptorExtractor::makeDescriptorExtractor(params, nullptr, false);
    EXPECT_TRUE(dynamic_cast<OrientedVectorFeatureExtracterOneFrame*>(oriented.get()));
    EXPECT_EQ(oriented->margin(), 12);
}

TEST_F(Extract, NccKeepsEveryKeypointInOrder) {
    NCCDescriptorExtractor e(params);
    Points2 kps;
    kps.push_back(Vec2F(1, 1));
    kps.push_back(Vec2F(300.5f, 20.25f));
    ExtractedFeatOneFrame out;
    // The image is empty and one keypoint lies at (1, 1), close to the corner. Both are harmless
    // here because no pixels are read and no keypoint is rejected.
    e.extractDescriptorsOneFrame(AR::CV::Image8(), kf, kps, noObservations, frame(5), out, nullptr, stats);
    ASSERT_EQ(out.descriptors.size(), 2u);
    EXPECT_EQ(out.descriptors[1]->getLocation().pix(0), 300.5f);
    EXPECT_EQ(out.descriptors[1]->type(), 1);
    EXPECT_EQ(out.descriptors[1]->getKeyframe(), kf);
    // The normalised position still holds the uninitialised marker, so it has to be filled in
    // before anything uses it as a ray.
    EXPECT_TRUE(out.descriptors[0]->getLocation().cam == VIO::UNINIT_2D_POINT);
    EXPECT_TRUE((stats.performanceStats.getTotal("DescriptorExtractSuccess").count == 0));
}

TEST_F(Extract, OrientedVectorsCountTheirFailures) {
    params.Descriptor.useNewRelocatorDescriptor = false;
    OrientedVectorFeatureExtracterOneFrame e(params);
    const AR::CV::Image8 im = texture(120, 100, 0.0, 60, 50);
    ExtractedFeatOneFrame out;
    e.extractDescriptorsOneFrame(im, kf, Points2(), noObservations, frame(5), out, nullptr, stats);
    // A call without keypoints still records a sample of zeros, unlike the patch kind, which
    // records none.
    expectCounters(0, 0, 0, 0);
    Points2 kps;
    kps.push_back(Vec2F(60, 50));     // success
    kps.push_back(Vec2F(3.4f, 50));   // rounds to x = 3: no orientation
    kps.push_back(Vec2F(8, 50));      // orientation, but the turned patch leaves the image
    kps.push_back(Vec2F(60, 96.6f));  // rounds to y = 97: no orientation
    AR::CV::Image<AR::CV::Pixel24> debug(AR::Math::Vec2I(120, 100), AR::CV::Pixel24{{0, 0, 0}});
    e.extractDescriptorsOneFrame(im, kf, kps, noObservations, frame(5), out, &debug, stats);
    // The four keypoints split into one success, two without orientation (the second and the
    // fourth) and one whose patch leaves the image.
    expectCounters(1, 2, 0, 1);
    ASSERT_EQ(out.descriptors.size(), 1u);
    EXPECT_TRUE(out.descriptors[0]->hasOrientation());
    // Rejected keypoints are marked grey in the debug image, which started black, at their rounded
    // pixel; 3.4 is looked up at column 3 below.
    EXPECT_EQ(debug.pixels()[50 * 120 + 8].c[0], 128);
    EXPECT_EQ(debug.pixels()[50 * 120 + 3].c[0], 128); // x = 3 lies inside the marking range
    // Without orientations the patch is still turned: same vector, none stored.
    params.Descriptor.useOrientation = false;
    ExtractedFeatOneFrame plain;
    Points2 one;
    one.push_back(Vec2F(60, 50));
    e.extractDescriptorsOneFrame(im, kf, one, noObservations, frame(5), plain, nullptr, stats);
    ASSERT_EQ(plain.descriptors.size(), 1u);
    EXPECT_FALSE(plain.descriptors[0]->hasOrientation());
    // Distance 0 means that the two vectors are identical: the switch affects only whether the
    // angle is stored, not how the patch is sampled.
    EXPECT_EQ(plain.descriptors[0]->matchVectors(*out.descriptors[0]), 0.0f);
}

// A frame without pixels describes nothing: the blurred copy of the frame
// before must not stand in for it.
TEST_F(Extract, AnEmptyImageDescribesNothingOfTheFrameBefore) {
    params.Descriptor.useNewRelocatorDescriptor = false;
    // One extractor serves both calls on purpose, since only a reused one can carry image data
    // over from the previous frame.
    OrientedVectorFeatureExtracterOneFrame e(params);
    Points2 kps;
    kps.push_back(Vec2F(60, 50));
    ExtractedFeatOneFrame first, second;
    e.extractDescriptorsOneFrame(texture(120, 100, 0.0, 60, 50), kf, kps, noObservations, frame(5), first, nullptr,
                                 stats);
    ASSERT_EQ(first.descriptors.size(), 1u);
    e.extractDescriptorsOneFrame(AR::CV::Image8(), kf, kps, noObservations, frame(6), second, nullptr, stats);
    EXPECT_TRUE(second.descriptors.empty());
    // The keypoint that succeeded in the first frame now fails at the orientation step, and the
    // counters show this frame alone.
    expectCounters(0, 1, 0, 0);
}

TEST_F(Extract, PositionsRoundToTheNearestPixel) {
    params.Descriptor.useNewRelocatorDescriptor = false;
    OrientedVectorFeatureExtracterOneFrame e(params);
    const AR::CV::Image8 im = texture(120, 100, 0.0, 40, 40);
    ExtractedFeatOneFrame half, rounded, truncated;
    const auto one = [](float x, float y) {
        Points2 k;
        k.push_back(Vec2F(x, y));
        return k;
    };
    // 40.5 and 50.5 round up to pixel (41, 51), while cutting off the fraction would give (40,
    // 50).
    e.extractDescriptorsOneFrame(im, kf, one(40.5f, 50.5f), noObservations, frame(5), half, nullptr, stats);
    e.extractDescriptorsOneFrame(im, kf, one(41, 51), noObservations, frame(5), rounded, nullptr, stats);
    e.extractDescriptorsOneFrame(im, kf, one(40, 50), noObservations, frame(5), truncated, nullptr, stats);
    ASSERT_EQ(half.descriptors.size(), 1u);
    EXPECT_EQ(half.descriptors[0]->getLocation().pix(0), 40.5f); // the location keeps the keypoint
    EXPECT_EQ(half.descriptors[0]->matchVectors(*rounded.descriptors[0]), 0.0f);
    // Without this the zero distance above would prove little, as a vector that hardly reacts to a
    // shift of one pixel would match both.
    EXPECT_GT(half.descriptors[0]->matchVectors(*truncated.descriptors[0]), 0.0f);
}

TEST_F(Extract, TurnedTexturesKeepTheirDescriptor) {
    params.Descriptor.useNewRelocatorDescriptor = false;
    OrientedVectorFeatureExtracterOneFrame e(params);
    ExtractedFeatOneFrame base;
    Points2 centre;
    // The keypoint is the centre of the turn, so the same piece of texture lies under it at every
    // angle.
    centre.push_back(Vec2F(64, 64));
    e.extractDescriptorsOneFrame(texture(128, 128, 0.0, 64, 64), kf, centre, noObservations, frame(5), base, nullptr,
                                 stats);
    ASSERT_EQ(base.descriptors.size(), 1u);
    Points2 elsewhere;
    elsewhere.push_back(Vec2F(40, 80));
    ExtractedFeatOneFrame other;
    e.extractDescriptorsOneFrame(texture(128, 128, 0.0, 64, 64), kf, elsewhere, noObservations, frame(5), other,
                                 nullptr, stats);
    ASSERT_EQ(other.descriptors.size(), 1u);
    // The distance between two different places in the unturned texture gives the scale for the
    // comparison below, so no absolute limit is needed.
    const float unrelated = base.descriptors[0]->matchVectors(*other.descriptors[0]);
    // The angles cover both directions and go beyond a quarter turn, up to nearly a half turn.
    for (double angle : {0.3, 1.2, -2.0, 3.0}) {
        ExtractedFeatOneFrame turned;
        e.extractDescriptorsOneFrame(texture(128, 128, angle, 64, 64), kf, centre, noObservations, frame(5), turned,
                                     nullptr, stats);
        ASSERT_EQ(turned.descriptors.size(), 1u);
        const float step = 0.0061359233f;
        // The orientation has to follow the turn to within 2.5 * 0.0061 = 0.015 radians, a little
        // under one degree. The difference of two angles can be off by a full turn, so it is not
        // compared by plain subtraction.
        EXPECT_LE(angularDiff(turned.descriptors[0]->getOrientation() - base.descriptors[0]->getOrientation(),
                              float(angle)),
                  2.5f * step)
            << angle;
        EXPECT_LT(base.descriptors[0]->matchVectors(*turned.descriptors[0]), 0.1f * unrelated) << angle;
    }
}

TEST_F(Extract, RelocaliserKindWrapsOnlyDescribedObservations) {
    LogCapture log(Logger::ERROR);
    NewReloFeatureExtracterOneFrame e(params, nullptr);
    const AR::CV::Image8 im = texture(120, 100, 0.0, 60, 50);
    Points2 kps;
    kps.push_back(Vec2F(60, 50));
    kps.push_back(Vec2F(2, 50));
    ExtractedFeatOneFrame out;
    e.extractDescriptorsOneFrame(im, kf, kps, noObservations, frame(5), out, nullptr, stats);
    EXPECT_TRUE(out.descriptors.empty()); // no describer: nothing carries a descriptor
    // Both keypoints count as failed extractions, even the one 2 pixels from the border, which is
    // not booked as a margin failure.
    expectCounters(0, 0, 2, 0);
    // Observations that come with a descriptor are moved out and wrapped.
    std::vector<ObservationUPtr> given;
    // Observations 0 and 2 get a descriptor and observation 1 does not, so the wrapped results
    // must skip the middle one and keep the order.
    for (int i = 0; i < 3; ++i) {
        auto o = std::make_unique<NewRelocator::Observation>(NewRelocator::IDGenerator::gen<NewRelocator::Observation>());
        o->setPosPix(Vec2F(10.0f * i, 5));
        o->setOrientation(90.0f);
        if (i != 1)
            o->setDescriptor(NewRelocator::createDescriptor(NewRelocator::DescriptorType::QSD4));
        given.push_back(std::move(o));
    }
    // A null entry must be tolerated; it is counted as a failed extraction together with the
    // undescribed observation.
    given.push_back(nullptr);
    // The given observations replace the keypoints: the counters add up to the four entries of
    // given, and the two keypoints add nothing.
    e.extractDescriptorsOneFrame(im, kf, kps, given, frame(5), out, nullptr, stats);
    ASSERT_EQ(out.descriptors.size(), 2u);
    expectCounters(2, 0, 2, 0);
    // Ownership moves only for the observations that were wrapped. The undescribed one stays with
    // the caller.
    EXPECT_FALSE(given[0]);
    EXPECT_TRUE(given[1]);
    // The second result is observation 2, at x = 10 * 2.
    EXPECT_EQ(out.descriptors[1]->getLocation().pix(0), 20.0f);
    EXPECT_NEAR(out.descriptors[1]->getOrientation(), 1.5707964f, 1e-6f); // degrees read as such
}

} // namespace
