/*
 * Runs the add-keyframe-with-depth command on a synthetic scene and checks what it leaves in the
 * map, the source frame and the command itself. DepthScene supplies a camera rig, a detector and a
 * frame whose depth is a flat plane, and its command() builds the command from the scene's current
 * state. Execution then either enters the keyframe with its points or returns a negative code and
 * leaves the map empty. Every test builds its own scene, so no map contents carry over between
 * cases.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeWithDepth.h"

#include "AddKeyframeScene.h"

#include "SLAM/SourceMap.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace AddKeyframeScene;
using AR::Common::Testing::LogCapture;
using M::MapCommandAddKeyframeWithDepth;

// The scene's plane z = 3 seen from the origin: every depth sample is 3 m.
AR::Common::Image::Ptr planeDepth() {
    AR::Common::Image::Ptr image =
        AR::Common::Image::create(AR::Common::Image::Size(kWidth, kHeight), AR::Common::DEPTH_FLOAT);
    // The row offset is added before the cast to float, so the stride counts in the units of
    // getData() and not in floats. Indexing by width alone would go wrong for rows that carry
    // padding.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            reinterpret_cast<float*>(image->getData() + size_t(y) * image->getStride())[x] = 3.f;
    return image;
}

struct DepthScene : Scene {
    SLAM::KeypointDetector::Ptr detector;

    explicit DepthScene(uint32_t numCameras = 1) : Scene(numCameras) {
        // The limit of 4 m lies beyond the plane's 3 m, so the samples stay within range. It is
        // set before the detector and the command are built from this config.
        config.SLAM.Mapper.PointsFromDepth.depthMaxDistance = 4.f;
        detector = SLAM::KeypointDetector::Ptr(new SLAM::KeypointDetector(config));
        newFrame(cameraAt(Vec3F(0, 0, 0)));
        frame[0]->depthImage = planeDepth();
    }
    // The command gets raw pointers to the frame and the detector, so the scene has to outlive it.
    // results[0] is handed over here, which is why tests that change it do so before calling
    // command().
    std::unique_ptr<MapCommandAddKeyframeWithDepth> command(const SLAM::MapId& id) {
        return std::make_unique<MapCommandAddKeyframeWithDepth>(rig, id, frame[0].get(), detector.get(), nullptr,
                                                                results[0], false, config, frameInfos);
    }
};

TEST(MapCommandAddKeyframeWithDepth, PlaneKeypointsBecomeMapPointsOnThePlane) {
    DepthScene s;
    auto cmd = s.command(s.mapId());
    const uint32_t keyframesBefore = s.map->getNumKeyframes();
    ASSERT_EQ(cmd->execute(&s.mapper), 1);
    // The candidates can still be read after execution, and their number is the reference for the
    // map point, observation and describe() checks below.
    const size_t numNew = cmd->candidates[0].size();
    ASSERT_GT(numNew, 10u) << "the textured plane gives keypoints";
    EXPECT_EQ(s.map->getNumKeyframes(), keyframesBefore + 1);
    EXPECT_EQ(s.map->getNumMapPoints(), numNew);
    EXPECT_TRUE(s.frame[0]->getId().isSlotValid());
    for (const SLAM::MapPointCandidate& c : cmd->candidates[0]) {
        EXPECT_NEAR(c.position[2], 3.f, 1e-4f);
        // A point at depth 3 lies at three times its ideal image coordinate: an ideal x of 0.2
        // gives x = 0.6. This holds directly because the camera sits at the origin.
        EXPECT_NEAR(c.position[0], 3.f * c.ideal[0], 1e-4f);
        // The camera looks along +z, so a normal that points back to it has z = -1.
        EXPECT_NEAR(c.normal[2], -1.f, 1e-4f) << "facing the camera";
        EXPECT_TRUE(c.hasPosition);
        // The candidate's reference keyframe id stays unset even after the keyframe itself has
        // received a valid slot.
        EXPECT_EQ(c.refKeyframeId, SLAM::KeyframeId::INVALID_UNIQUEID);
    }
    // Every new point is seen by the keyframe, on both sides.
    EXPECT_EQ(s.frame[0]->getObservations().size(), numNew);
    EXPECT_TRUE(s.map->checkIntegrity());
    EXPECT_GT(cmd->keyframeCreationBGStats.stageTimes[0], 0.0);
    EXPECT_NE(cmd->describe().find(std::to_string(numNew) + " new MapPoints"), std::string::npos);
}

TEST(MapCommandAddKeyframeWithDepth, MapIdWithoutANameWorksOnANewMap) {
    DepthScene s;
    AR::Common::Vector<SLAM::MapId> ids;
    s.mapper.getMapManager()->getMapIds(ids);
    const size_t mapsBefore = ids.size();
    auto cmd = s.command(SLAM::MapId());
    ASSERT_EQ(cmd->execute(&s.mapper), 1);
    // Emptied before the second query so that the count cannot include the ids from the first one.
    ids.clear();
    s.mapper.getMapManager()->getMapIds(ids);
    EXPECT_EQ(ids.size(), mapsBefore + 1);
    EXPECT_EQ(s.map->getNumKeyframes(), 0u) << "the named map is untouched";
}

// Failures: the result, its INFO line, and the keyframe never entered.
struct FailureCase {
    const char* name;
    int expected;
    const char* line;
};

TEST(MapCommandAddKeyframeWithDepth, FailuresLeaveTheKeyframeOutWithAnInvalidId) {
    const FailureCase cases[] = {
        {"two cameras", -6, "cameras->size() == 1"},
        {"no depth image", -5, "MapCommandAddKeyframeWithDepth::execute(): Keyframe has no depth image"},
        {"no tracking results", -4, "MapCommandAddKeyframeWithDepth::execute(): trackingResults is NULL"},
        {"too few points", -3, "MapCommandAddKeyframeWithDepth::execute(): Not enough new points"},
    };
    for (const FailureCase& c : cases) {
        // The expected code selects the one input that is spoiled, so each case reaches its own
        // failure and not an earlier one. Only -6 needs a second camera.
        DepthScene s(c.expected == -6 ? 2 : 1);
        if (c.expected == -5)
            s.frame[0]->depthImage = SLAM::SourceKeyframe::ImageConstPtr();
        if (c.expected == -4)
            s.results[0] = SLAM::TrackingResults::Ptr();
        auto cmd = s.command(s.mapId());
        // The threshold is far above what the scene yields, so the command finds points and still
        // gives up with -3. It is a field of the command and can be set after construction.
        if (c.expected == -3)
            cmd->minNumNewPoints = 100000;
        // Capturing starts after the setup, so a matching line can only come from execute().
        LogCapture log(AR::Common::Logger::VERBOSE);
        EXPECT_EQ(cmd->execute(&s.mapper), c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_EQ(s.map->getNumKeyframes(), 0u) << c.name;
        EXPECT_EQ(s.map->getNumMapPoints(), 0u) << c.name;
        EXPECT_FALSE(cmd->newKeyframes[0]) << c.name;
        EXPECT_FALSE(s.frame[0]->getId().isSlotValid()) << c.name;
        EXPECT_EQ(s.frame[0]->getId().getUniqueId(), SLAM::KeyframeId::INVALID_UNIQUEID) << c.name;
        EXPECT_FALSE(cmd->isExpectedResult(c.expected)) << c.name;
    }
}

TEST(MapCommandAddKeyframeWithDepth, TextsPropertiesAndDescribeWithoutResults) {
    DepthScene s;
    // With null tracking results describe() must still work and report zero tracked and untracked
    // points.
    s.results[0] = SLAM::TrackingResults::Ptr();
    auto cmd = s.command(s.mapId());
    // The codes 0 and -7 lie just outside the defined failures -1 to -6 and share the fallback
    // text.
    const struct {
        int result;
        const char* text;
    } texts[] = {{1, "Added Keyframes with depth successfully"},
                 {-1, "Could not add observations"},
                 {-2, "Could not add map points"},
                 {-3, "Insufficient points"},
                 {-4, "No Tracking Results"},
                 {-5, "No depth Image"},
                 {-6, "Invalid Input"},
                 {0, "Undefined value"},
                 {-7, "Undefined value"}};
    for (const auto& t : texts) EXPECT_EQ(cmd->describeOutput(t.result), t.text) << t.result;
    EXPECT_EQ(cmd->getProperties(), 2u);
    EXPECT_TRUE(cmd->isExpectedResult(1));
    EXPECT_STREQ(cmd->getTypeName(), "MapCommandAddKeyframeWithDepth");
    EXPECT_TRUE(cmd->isOfType(M::MapCommandAddKeyframeBase::getClassType()));
    // The command has not been executed here, so the new point count is zero as well.
    EXPECT_EQ(cmd->describe(),
              "MapCommandAddKeyframeWithDepth: 0 new MapPoints, 0 tracked MapPoints, 0 untracked MapPoints");
}

} // namespace
