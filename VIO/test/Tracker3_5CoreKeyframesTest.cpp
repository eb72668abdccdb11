/*
 * Checks when the tracker picks a keyframe and which feature records it hands to mapping, using
 * synthetic features and blank images. KeyframeScene joins a core to a scripted mapper; the tests
 * fill the core's feature list, select from it through pointers, set the mapper's answer and then
 * call the core through Access. Features and images share one timestamp, which lets observations
 * match the current frame. Features have to be added before they are selected, since the selection
 * points into the feature list.
 */
#include "Tracker3_5CoreTestAccess.h"

#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Access = VIO::Tracker3_5CoreTestAccess;
using State = VIO::Tracker3_5Core::Tracker3P5StateType;
using VIO::FrameId;
using VIO::MapPointFeature;
using VIO::V2;
using VIO::V3;

// Stamped on the images and on the tracked observations alike, so FrameId(kT, c) names the same
// frame in both.
constexpr int64_t kT = 2000000000;
constexpr float kDeg = 3.1415f / 180.0f;  // the conversion the keyframe rule uses

// A mapper that answers with a set condition and keeps what it is handed.
class ConditionMapper : public VIO::MapperInterface {
public:
    // Returned unchanged whatever pose and time the core asks about, so a test sets distance,
    // angle and idleness directly instead of moving a camera.
    VIO::MapperCondition condition;
    bool stereo = false;
    int postTrackCalls = 0;

    bool init(uint32_t, size_t, const AR::Common::ConfigNode&) override { return true; }
    VIO::MapperCondition getMapperCondition(const AR::Math::SE3<float>&, long long) override { return condition; }
    void retrieveMapperData(VIO::MapperData*) override {}
    void postTrack(bool, const VIO::ImgPyramids&, const VIO::Results&, const VIO::FeaturesDataVIOtoSLAMVector&,
                   const VIO::FrameIdSmallVector&, unsigned int, const AR::CV::FullStereoCameraCalibration<float>&) override {
        ++postTrackCalls;
    }
    bool isMapperStereo() const override { return stereo; }
    bool saveMap(FileMap::FMapData&) override { return false; }
    bool loadMap(const FileMap::FMapData&, int) override { return false; }
    bool saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) override { return false; }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) const override { return AR::Common::UUID(); }
    bool removeAnchor(const AR::Common::UUID&) const override { return false; }
    std::vector<VIO::AnchorPoint> getAnchorData() const override { return {}; }
    bool updatePointCloud(VIO::PointCloud&) const override { return false; }
};

// Two 640 x 480 camera images at kT; camera 1 only when asked.
VIO::ImgPyramids frame(bool withRight = true) {
    VIO::ImgPyramids p;
    // Two slots exist even for a single image. Without the right image, slot 1 gets neither setup
    // nor data, which is how a missing camera is presented.
    p.setup(2);
    const char* names[] = {"left", "right"};
    for (int c = 0; c < (withRight ? 2 : 1); ++c) {
        AR::CV::Image8 image(AR::Math::Vec2I(640, 480), 0);
        image.setDataTimestamp(kT);
        p.mImgPyrVector[uint32_t(c)]->setup(1, 0.5f, true, AR::CV::CamImageId(names[c]));
        p.mImgPyrVector[uint32_t(c)]->setImage(image);
        p.mImgPyrVector[uint32_t(c)]->mCameraIdx = c;
    }
    return p;
}

// Fresh core and mapper for one case. The mapper is shared with the core, so changes made through
// this handle after construction are what the core sees.
struct KeyframeScene {
    VIO::Testing::Rig rig = VIO::Testing::makePinholeRig();
    std::unique_ptr<VIO::Tracker3_5Core> core = Access::make(rig);
    std::shared_ptr<ConditionMapper> mapper = std::make_shared<ConditionMapper>();

    KeyframeScene() {
        Access::mapper(*core) = mapper;
        Access::setState(*core, State::SIX_DoF_MOVING);
        // Idle by default, so a case is held back by the mapper only when it asks for that.
        mapper->condition.isMapperIdle = true;
    }

    // A map feature tracked in camera c at pixel with the given depth.
    static MapPointFeature tracked(int id, int c, const V2& pixel, float depth) {
        MapPointFeature f;
        f.mId = id;
        f.mSpatialFrame3Dlocation = V3(0.1f * float(id), 0.0f, depth);
        // One track slot for each camera, so index c is valid for camera 0 and camera 1; only slot
        // c is given an observation.
        f.mCurrentTrack.mTracks.resize(2);
        f.mCurrentTrack.clear();
        VIO::PointWithCov m{FrameId(kT, c)};
        m.pix = pixel;
        // Normalised image coordinates derived from the pixel with the rig's own intrinsics, which
        // keeps the two forms of the observation consistent.
        m.cam = V2((pixel(0) - VIO::Testing::kCx) / VIO::Testing::kFocal,
                   (pixel(1) - VIO::Testing::kCy) / VIO::Testing::kFocal);
        f.mCurrentTrack[c].init(m);
        f.mCurrentTrack[c].setDepthEstimate(VIO::DepthEst(depth, 0.1f, VIO::DepthEst::SET_FROM_STEREO, FrameId(kT, c)));
        return f;
    }

    // Every grid cell of camera c at its minimum except the first `uncovered`.
    void cover(int c, int uncovered, float depth) {
        // The image is split into 8 x 6 cells of 80 pixels, numbered row by row. Cell 24, for
        // example, is row 3, column 0, and its features all sit at pixel (40, 280).
        auto& features = Access::features(*core).mMapFeatures;
        for (int cell = uncovered; cell < 48; ++cell) {
            const int col = cell % 8, row = cell / 8;
            // Cells on the image edge need only 2 features to count as covered, inner cells 4;
            // exactly that many are placed, so one fewer would leave the cell uncovered.
            const bool border = row == 0 || row == 5 || col == 0 || col == 7;
            // Ids are twice the list index, so they stay unique when cover() runs again for the
            // second camera.
            for (int k = 0; k < (border ? 2 : 4); ++k)
                features.push_back(tracked(int(features.size()) * 2, c, V2((col + 0.5f) * 80.0f, (row + 0.5f) * 80.0f),
                                           depth));
        }
    }
    void selectAll() {
        auto& m = Access::features(*core);
        m.mSelectedMapFeatures.clear();
        // Holds addresses of the list's elements, so this runs after the last cover(); features
        // added later would be missing from the selection.
        for (MapPointFeature& f : m.mMapFeatures) m.mSelectedMapFeatures.push_back(&f);
    }
};

TEST(Tracker3_5CoreKeyframes, CoverageAndDepthOfTheTrackedFeatures) {
    KeyframeScene s;
    s.cover(0, 24, 2.0f);
    s.selectAll();
    VIO::Tracker3_5Core::ImageStats stats;
    // Cells 24 to 47 are at their minimum, so 24 of 48 cells gives 0.5.
    EXPECT_FLOAT_EQ(Access::coverage(*s.core, FrameId(kT, 0), stats), 0.5f);
    EXPECT_FLOAT_EQ(stats.avgSceneDepth, 2.0f);
    EXPECT_EQ(stats.gridCounts[47], 2u);
    EXPECT_EQ(stats.gridCounts[0], 0u);
    // Cell 33 is row 4, column 1, an inner cell with 4 features, while cell 47 is the bottom right
    // corner with 2.
    EXPECT_EQ(stats.gridCounts[25 + 8], 4u);
    // Nothing tracked in camera 1.
    EXPECT_FLOAT_EQ(Access::coverage(*s.core, FrameId(kT, 1), stats), 0.0f);
    // The same stats object held 2.0 from camera 0, so zero shows that the old average is replaced
    // and that having no features gives 0.
    EXPECT_FLOAT_EQ(stats.avgSceneDepth, 0.0f);
}

TEST(Tracker3_5CoreKeyframes, SelectionAtTheDistanceAngleAndCoverageThresholds) {
    // Camera 0 spans 2 atan(320 / 400) = 77.32 degrees: the 0.1 angle
    // threshold is 7.73 degrees. Monocular distance threshold 0.02 of the
    // depth (2 m: 0.04 m), stereo 0.04 (0.08 m).
    struct Case {
        const char* name;
        bool idle, stereo, largeMapTest;
        State state;
        // The delay is met when framesSince reaches it: with a delay of 2, 1 frame is too soon and
        // 2 are enough.
        uint32_t delay, framesSince;
        // 25 leaves 23 of 48 cells covered, about 0.479 and just under the 0.5 limit, while 24
        // gives exactly 0.5 and blocks selection. In stereo the two coverages are added, so 24
        // gives 1.0 and 40 gives 8/48 twice, about 0.33.
        int uncovered;  // cells of camera 0 (and camera 1 in stereo) below minimum; 48: no features
        // Without features there is no scene depth to scale the distance threshold, so even 5 m
        // selects nothing and only the angle can trigger.
        float distance, angleDeg;
        // The large-map test selects although the mapper is busy, coverage is full and nothing
        // moved. In the 3DoF states the delay alone decides, so full coverage does not block it
        // and 20 degrees does not hasten it.
        bool selected;
    } cases[] = {
        {"angle above", true, false, false, State::SIX_DoF_MOVING, 0, 1, 48, 0.0f, 8.0f, true},
        {"angle below", true, false, false, State::SIX_DoF_MOVING, 0, 1, 48, 0.0f, 7.5f, false},
        {"no depth: distance ignored", true, false, false, State::SIX_DoF_MOVING, 0, 1, 48, 5.0f, 0.0f, false},
        {"mono distance above", true, false, false, State::SIX_DoF_MOVING, 0, 1, 25, 0.05f, 0.0f, true},
        {"mono distance below", true, false, false, State::SIX_DoF_MOVING, 0, 1, 25, 0.03f, 0.0f, false},
        {"coverage 0.5 too good", true, false, false, State::SIX_DoF_MOVING, 0, 1, 24, 0.5f, 20.0f, false},
        {"stereo distance below", true, true, false, State::SIX_DoF_MOVING, 0, 1, 40, 0.07f, 0.0f, false},
        {"stereo distance above", true, true, false, State::SIX_DoF_MOVING, 0, 1, 40, 0.09f, 0.0f, true},
        {"stereo coverage sum 1", true, true, false, State::SIX_DoF_MOVING, 0, 1, 24, 0.5f, 20.0f, false},
        {"mapper busy", false, false, false, State::SIX_DoF_MOVING, 0, 1, 48, 0.0f, 20.0f, false},
        {"large-map test while busy", false, false, true, State::SIX_DoF_MOVING, 0, 1, 0, 0.0f, 0.0f, true},
        {"too soon", true, false, false, State::SIX_DoF_MOVING, 2, 1, 48, 0.0f, 20.0f, false},
        {"3DoF: delay only", true, false, false, State::THREE_DoF_MOVING, 2, 2, 0, 0.0f, 0.0f, true},
        {"3DoF: too soon", true, false, false, State::THREE_DoF_STATIONARY, 2, 1, 48, 0.0f, 20.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilt for each case, so features and settings never carry over.
        KeyframeScene s;
        s.mapper->condition.isMapperIdle = c.idle;
        s.mapper->stereo = c.stereo;
        s.mapper->condition.keyframeDistance.distance = c.distance;
        s.mapper->condition.keyframeDistance.angle = c.angleDeg * kDeg;
        Access::setState(*s.core, c.state);
        Access::parameters(*s.core).SliceMappingCfg.enableLargeMapCreationTest = c.largeMapTest;
        Access::parameters(*s.core).SimplifiedTracker.framesDelayBeforeMapperChecks = c.delay;
        Access::framesSinceKeyframe(*s.core) = c.framesSince;
        // Stereo cases put camera 1 at 3 m. With the nearer 2 m the threshold is 0.08 m and 0.09 m
        // passes; with 3 m it would be 0.12 m and the case would fail.
        if (c.uncovered < 48) {
            s.cover(0, c.uncovered, 2.0f);
            if (c.stereo)
                s.cover(1, c.uncovered, 3.0f);  // the nearer camera's depth counts
        }
        s.selectAll();
        // Both images are supplied even in the monocular cases, so the mapper's isMapperStereo()
        // answer is what separates the two thresholds.
        EXPECT_EQ(Access::selectKeyframe(*s.core, frame()), c.selected);
    }
}

TEST(Tracker3_5CoreTrackingResults, RecordsPerAvailableCamera) {
    KeyframeScene s;
    auto& features = Access::features(*s.core).mMapFeatures;
    features.push_back(KeyframeScene::tracked(10, 0, V2(100, 50), 2.0f));   // selected, from the map
    features.push_back(KeyframeScene::tracked(12, 1, V2(200, 60), 2.5f));   // selected, camera 1
    features.push_back(KeyframeScene::tracked(14, 0, V2(300, 70), 3.0f));   // neither selected nor new
    features.push_back(KeyframeScene::tracked(17, 0, V2(400, 80), 3.5f));   // new this frame
    // Gives this feature a link to report; the feature at index 3 has none and is expected to come
    // out as NO_MAP_POINT.
    features[0].mMapPointLink = 10;
    VIO::PointWithCov kf{FrameId(kT - 100, 0)};
    kf.pix = V2(110, 55);
    kf.cam = V2(0.1f, 0.2f);
    // An earlier observation, 100 time units before the current frame, which should come back as
    // the record's first observation.
    features[3].setKfObservation(kf);
    auto& m = Access::features(*s.core);
    // Addresses are taken after the last push_back, so later growth of the list cannot affect
    // them.
    m.mSelectedMapFeatures.push_back(&features[0]);
    m.mSelectedMapFeatures.push_back(&features[1]);

    // Without the right image, camera 1 yields no frame id and no records, and feature 12 drops
    // out; camera 0 is unaffected.
    struct Case {
        bool withRight;
        size_t frameIds, records0, records1;
    } cases[] = {{true, 2, 2, 1}, {false, 1, 2, 0}};
    for (const Case& c : cases) {
        // Emptied before each call, so the counts below cannot include records from the previous
        // case.
        for (auto& d : Access::vio2slam(*s.core)) d.clear();
        // The 3 matches the list index of the feature marked as new. Index 2 lies below it and is
        // not selected, so feature 14 is left out.
        const VIO::FrameIdSmallVector ids = Access::makeTrackingResults(*s.core, frame(c.withRight), 3);
        ASSERT_EQ(ids.size(), c.frameIds);
        EXPECT_EQ(ids[0], FrameId(kT, 0));
        const auto& out = Access::vio2slam(*s.core);
        ASSERT_EQ(out.size(), 2u);
        ASSERT_EQ(out[0].size(), c.records0);
        EXPECT_EQ(out[1].size(), c.records1);

        const VIO::MapPointFeatureData& a = out[0][0];
        EXPECT_EQ(a.mapPointId, 10u);
        EXPECT_EQ(a.mapPointLink, 10u);
        // No keyframe observation was set on this feature, so time and camera index both read -1.
        EXPECT_EQ(a.firstTimestamp, -1);
        EXPECT_EQ(a.firstCameraIndex, -1);
        EXPECT_FLOAT_EQ(a.observation(0), 100.0f);
        EXPECT_FLOAT_EQ(a.observation(1), 50.0f);
        EXPECT_FLOAT_EQ(a.observation(2), (100.0f - VIO::Testing::kCx) / VIO::Testing::kFocal);
        EXPECT_FLOAT_EQ(a.position(2), 2.0f);

        // Selected features come before new ones, so id 17 follows id 10.
        const VIO::MapPointFeatureData& b = out[0][1];
        EXPECT_EQ(b.mapPointId, 17u);
        EXPECT_EQ(b.mapPointLink, VIO::MapPointFeatureData::NO_MAP_POINT);
        EXPECT_EQ(b.firstTimestamp, kT - 100);
        EXPECT_EQ(b.firstCameraIndex, 0);
        EXPECT_FLOAT_EQ(b.firstObservation(0), 110.0f);
        // Pixel coordinates fill entries 0 and 1 and normalised ones 2 and 3, so entry 3 is the
        // second part of kf.cam.
        EXPECT_FLOAT_EQ(b.firstObservation(3), 0.2f);
        if (c.records1) {
            EXPECT_EQ(out[1][0].mapPointId, 12u);
        }
    }
}

} // namespace
