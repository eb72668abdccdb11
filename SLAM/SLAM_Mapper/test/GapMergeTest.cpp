// Merging the duplicated points of a loop's gap, both variants, on keyframes
// along one optical axis so that reprojection errors are exact.
#include "SourceMapFixtures.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserHelper.h"

#include <gtest/gtest.h>

namespace SLAM {
namespace Mapper {
namespace {

using namespace Testing;

// Every keyframe looks along the optical axis, so a point on that axis projects to pixel (320,
// 240) in each of them whatever its depth. An observation shifted by dx therefore has a
// reprojection error of exactly dx pixels against any other point on the axis.
struct AxisMap {
    Config_Vesk config;
    MapPtr map{SourceMap::create(config, nullptr)};
    CameraVectorPtr rig = stereoRig(400.f);
    std::vector<SourceKeyframe::Ptr> k; // at z = 0, -1, -2, all looking along +z

    AxisMap() {
        map->initCameras(rig);
        for (int i = 0; i < 3; ++i) {
            KeyframeRecipe s;
            s.uid = static_cast<unsigned short>(i);
            s.cameraToWorld = poseAt(0.f, 0.f, -float(i));
            s.camera = keyframeCamera(rig, 0);
            k.push_back(addKeyframe(*map, s));
        }
    }
    // An observation at the point's exact projection moved by dx pixels.
    void see(SourceKeyframe& kf, SourceMapPoint& p, float dx) { observe(kf, p, 400.f, AR::Math::Vec2F(dx, 0.f)); }
    // Asks the map's point set by id. The tests still hold their shared pointer after a removal,
    // so the pointer itself says nothing about it.
    bool exists(const SourceMapPoint::Ptr& p) const { return map->getMapPointSet().getMapPoint(p->getId()) != nullptr; }
    // The other point comes first and the reference point second. The meta row is fixed at 240, so
    // the meta pixel's error is horizontal only: metaX 329.99 is 9.99 px off the centre. Pairs of
    // two distinct points leave metaX at 0 and are still expected to merge.
    Relocator::ILoopDetector::ReportCorrespondence pair(const SourceMapPoint& other, const SourceMapPoint& ref,
                                                        uint16_t metaKf = 0, float metaX = 0.f) {
        Relocator::ILoopDetector::CorresMeta m;
        m.keyframeId = metaKf;
        m.pixelX = metaX;
        m.pixelY = 240.f;
        return Relocator::ILoopDetector::ReportCorrespondence(other.getId().getUniqueId().get(),
                                                              ref.getId().getUniqueId().get(), m);
    }
};

// One row of the table: the setup first, then what must hold after the merge. The last two fields
// are checked only for a point that still exists, and they ask whether the observation is there,
// not whether it is new.
struct MergeCase {
    const char* name;
    bool threeWay;
    float error;        // of the reference point's observation in keyframe 1
    bool refSharesK0;   // the reference point also seen where the other point is
    bool selfMatch;     // the pair names the reference point twice
    bool otherOutlier;
    bool refStays, otherStays;
    bool otherGainsK1, refGainsK0;
};

class GapMerge : public ::testing::TestWithParam<MergeCase> {};

// Runs both variants through one body, since they differ mainly in which point survives: the other
// point in the default merge, the reference point in the 3x merge.
TEST_P(GapMerge, PairsMergeAsTheirObservationsAllow) {
    const MergeCase c = GetParam();
    AxisMap m;
    auto other = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
    // The points lie 0.1 apart along the axis, which is the gap offset a successful merge must
    // report, while their projections coincide.
    auto ref = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.1f));
    m.see(*m.k[0], *other, 0.f);
    // When the reference point shares keyframe 0, the row's error is not used and keyframe 1 sees
    // neither point.
    if (c.refSharesK0) m.see(*m.k[0], *ref, 0.f);
    else m.see(*m.k[1], *ref, c.error);
    if (c.otherOutlier) m.map->makeMapPointOutlier(other->getId());
    LoopCloser closer(m.config);
    // No distance can be negative, so finding -1 afterwards proves that the median was left alone.
    closer.medianGapOffset = -1.f;
    // In a self match there is no second observation to compare, so the error goes into the meta
    // pixel of keyframe 0 instead: 320 + 9.99 is just near enough, 320 + 10 is not.
    closer.report.inliers.push_back(c.selfMatch ? m.pair(*ref, *ref, 0, 320.f + c.error) : m.pair(*other, *ref));
    const uint32_t refRevision = ref->positionRevision;
    if (c.threeWay) closer.mergeGapMapPoints3x(*m.map);
    else closer.mergeGapMapPoints(*m.map);

    EXPECT_EQ(m.exists(ref), c.refStays) << c.name;
    EXPECT_EQ(m.exists(other), c.otherStays) << c.name;
    if (m.exists(other)) {
        EXPECT_EQ(other->getObservationForKeyframe(m.k[1]->getId()) != nullptr, c.otherGainsK1) << c.name;
    }
    if (m.exists(ref)) {
        EXPECT_EQ(ref->getObservationForKeyframe(m.k[0]->getId()) != nullptr, c.refGainsK0) << c.name;
    }
    // A merge leaves one point, and which one depends on the variant. A 3x case that only drops
    // the reference point, such as the one with 10.0 px, is not a merge and must not move the
    // median.
    const bool merged = c.threeWay ? (c.refStays && !c.otherStays) : (!c.refStays && c.otherStays);
    if (merged) {
        EXPECT_NEAR(closer.medianGapOffset, 0.1f, 1e-5f) << c.name;
        if (c.threeWay) {
            // The reference point survives under its own id but takes over the other point's
            // position, 5 instead of 5.1, and its position revision rises once for that.
            EXPECT_EQ(ref->getPosition()[2], 5.f);
            EXPECT_EQ(ref->positionRevision, refRevision + 1);
        }
    } else {
        EXPECT_EQ(closer.medianGapOffset, -1.f) << c.name << ": a merge of nothing keeps the median";
    }
    // Keyframe entries follow the points: nothing names a removed point.
    for (const auto& kf : m.k)
        for (const auto& entry : kf->getObservations())
            EXPECT_TRUE(m.map->getMapPointSet().getMapPoint(entry.mapPointId)) << c.name;
}

// The pairs of 9.99 px and 10.0 px fix the limit as a strict one: an error of exactly 10 px is
// already too far. On a refusal the default variant keeps both points, whereas the 3x variant
// removes a distinct reference point. A self match never removes its point, because both names
// mean the same one.
INSTANTIATE_TEST_SUITE_P(
    Cases, GapMerge,
    ::testing::Values(
        // name, 3x, error, shares K0, self, outlier | ref stays, other stays, other gains K1, ref gains K0
        MergeCase{"default 9.99 px merges", false, 9.99f, false, false, false, false, true, true, false},
        MergeCase{"default 10.0 px is too far", false, 10.0f, false, false, false, true, true, false, false},
        MergeCase{"default same keyframe", false, 0.f, true, false, false, true, true, false, true},
        MergeCase{"default self match", false, 0.f, false, true, false, true, true, false, false},
        MergeCase{"default outlier other refuses", false, 0.f, false, false, true, true, true, false, false},
        MergeCase{"3x 9.99 px keeps the reference", true, 9.99f, false, false, false, true, false, false, true},
        MergeCase{"3x 10.0 px removes the reference", true, 10.0f, false, false, false, false, true, false, false},
        MergeCase{"3x same keyframe removes the reference", true, 0.f, true, false, false, false, true, false, false},
        MergeCase{"3x self match adds in the meta keyframe", true, 9.99f, false, true, false, true, true, false,
                  true},
        MergeCase{"3x self match 10.0 px adds nothing", true, 10.0f, false, true, false, true, true, false, false}));

// With an even count the median is the upper middle value, not the mean: 0.1 and 0.3 give 0.3. The
// three offsets are listed unsorted, so taking the middle entry without ordering them would give
// 0.1 instead of 0.2.
TEST(GapMergeMedian, UpperOfTheTwoMiddleOffsets) {
    struct Case {
        std::vector<float> offsets;
        float median;
    } cases[] = {{{0.1f, 0.3f}, 0.3f}, {{0.2f, 0.1f, 0.3f}, 0.2f}};
    for (const Case& c : cases) {
        AxisMap m;
        LoopCloser closer(m.config);
        for (float d : c.offsets) {
            // Each offset gets a pair of its own, so no merge removes a point that a later pair
            // needs.
            auto other = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
            auto ref = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f + d));
            m.see(*m.k[0], *other, 0.f);
            m.see(*m.k[1], *ref, 0.f);
            closer.report.inliers.push_back(m.pair(*other, *ref));
        }
        closer.mergeGapMapPoints(*m.map);
        // The offset is a difference of floats near 5, where 5 + 0.3 is already rounded, hence the
        // tolerance.
        EXPECT_NEAR(closer.medianGapOffset, c.median, 1e-5f);
    }
}

// The first entry removes the reference point, so the second names an id that the map no longer
// knows. It has to be passed over without touching the surviving point.
TEST(GapMergeMedian, RemovedReferenceListedTwiceIsSkippedTheSecondTime) {
    AxisMap m;
    auto other = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
    auto ref = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.2f));
    m.see(*m.k[0], *other, 0.f);
    m.see(*m.k[1], *ref, 0.f);
    LoopCloser closer(m.config);
    closer.report.inliers.push_back(m.pair(*other, *ref));
    closer.report.inliers.push_back(m.pair(*other, *ref));
    closer.mergeGapMapPoints(*m.map);
    EXPECT_FALSE(m.exists(ref));
    // One observation is the point's own in keyframe 0, the other came from the reference point in
    // keyframe 1. The repeated pair adds none.
    EXPECT_EQ(other->getObservations().size(), 2u);
}

// The kept point has one observation and is offered three. The one in keyframe 0 clashes with its
// own and is dropped, so an inlier ends with 1 + 2 = 3, while an outlier stays at 1.
TEST(FuseMapPoint, ObservationsMoveAndTheKeptPointGoesToTheMidpoint) {
    struct Case {
        const char* name;
        bool keptOutlier;
        size_t keptObservations;
    } cases[] = {{"inlier kept point", false, 3}, {"outlier kept point takes nothing", true, 1}};
    for (const Case& c : cases) {
        AxisMap m;
        auto keep = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 5.f));
        auto other = addPoint(*m.map, AR::Math::Vec3F(0.f, 0.f, 6.f));
        m.see(*m.k[0], *keep, 0.f);
        m.see(*m.k[0], *other, 1.f); // the same keyframe: the kept point's stays
        m.see(*m.k[1], *other, 0.f);
        m.see(*m.k[2], *other, 0.f);
        if (c.keptOutlier) m.map->makeMapPointOutlier(keep->getId());
        LoopCloserHelper::fuseMapPoint(m.map.get(), keep.get(), other.get());
        // The other point goes even when the kept one takes none of its observations.
        EXPECT_FALSE(m.exists(other)) << c.name;
        EXPECT_EQ(keep->getObservations().size(), c.keptObservations) << c.name;
        // Halfway between 5 and 6. The move happens for the outlier as well, independently of the
        // observations.
        EXPECT_FLOAT_EQ(keep->getPosition()[2], 5.5f) << c.name;
        // 320 is the kept point's own pixel. Had the other point's observation replaced it, this
        // would read 321.
        EXPECT_EQ(keep->getObservationForKeyframe(m.k[0]->getId())->location[0], 320.f) << c.name;
        for (const auto& kf : m.k)
            for (const auto& entry : kf->getObservations())
                EXPECT_TRUE(m.map->getMapPointSet().getMapPoint(entry.mapPointId)) << c.name;
    }
}

// With a median gap offset of 0.1 the two limits are 0.05 and 0.2. Points nearer than the first
// fuse by distance alone; up to the second they also need observations that agree in a keyframe.
TEST(MergeAdditionalMapPoints, FusesByDistanceAndBySharedObservation) {
    AxisMap m;
    // Away from the origin on purpose: the tree's box is widened to hold it.
    auto a = addPoint(*m.map, AR::Math::Vec3F(2.f, 1.f, 5.f));
    auto nearA = addPoint(*m.map, AR::Math::Vec3F(2.f, 1.f, 5.04f));     // < 0.5 m: by distance
    auto b = addPoint(*m.map, AR::Math::Vec3F(-2.f, 1.f, 5.f));
    auto obsB = addPoint(*m.map, AR::Math::Vec3F(-2.f, 1.f, 5.1f));      // 0.1: by observation
    auto farB = addPoint(*m.map, AR::Math::Vec3F(-2.f, 1.3f, 5.f));      // 0.3 > 2m: never
    auto twinB = addPoint(*m.map, AR::Math::Vec3F(-2.f, 1.f, 5.f));      // same position: never
    for (auto* p : {&a, &nearA, &b, &obsB, &farB, &twinB}) m.see(*m.k[0], **p, 0.f);
    // b and obsB seen at one pixel of keyframe 2.
    auto pixelIn = [](const SourceKeyframe& k, const AR::Math::Vec3F& x) {
        // The pose takes world to camera, so c[2] is the depth seen from that keyframe. For b in
        // keyframe 2 it is 5 + 2 = 7.
        const AR::Math::Vec3F c = k.getPose() * x;
        return AR::Math::Vec2F(400.f * c[0] / c[2] + 320.f, 400.f * c[1] / c[2] + 240.f);
    };
    m.see(*m.k[2], *b, 0.f);
    const AR::Math::Vec2F atB = pixelIn(*m.k[2], b->getPosition()), atObs = pixelIn(*m.k[2], obsB->getPosition());
    // Cancels the difference of the two projections and leaves half a pixel. Point b projects to x
    // = 205.71 and obsB to 207.32, so the shift of about -1.11 puts the observation at 206.21.
    observe(*m.k[2], *obsB, 400.f, AR::Math::Vec2F(atB[0] - atObs[0] + 0.5f, atB[1] - atObs[1]));
    LoopCloser closer(m.config);
    // Set by hand in place of a preceding gap merge, because both distance limits scale with it.
    closer.medianGapOffset = 0.1f;
    closer.mergeAdditionalMapPoints(m.map.get());
    EXPECT_TRUE(m.exists(a));
    EXPECT_FALSE(m.exists(nearA));
    EXPECT_FALSE(m.exists(obsB));
    EXPECT_TRUE(m.exists(farB));
    EXPECT_TRUE(m.exists(twinB));
    EXPECT_TRUE(m.exists(b));
    // The survivor moves to the midpoint of 5 and 5.04.
    EXPECT_NEAR(a->getPosition()[2], 5.02f, 1e-5f);
    ASSERT_TRUE(closer.pointSearchTree);
}

} // namespace
} // namespace Mapper
} // namespace SLAM
