/*
 * Tests MapCommandAddKeyframe, which decides whether a tracked frame becomes a keyframe and, if
 * so, adds it to the source map with its observations and new map points. The end-to-end tests
 * build a scene, adjust its config, map and tracking results, then make the command, run execute()
 * and check the return code, map, log and KPI events. The decision, coverage and duplicate tests
 * call one step directly and read the command's coverage or the lists it changed. The final tests
 * cover pooled temporaries and describe(). Config and rig settings come before the command is
 * made, and log capture starts before the call whose lines are searched.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"

#include "AddKeyframeScene.h"

#include "SLAM/KPI.h"
#include "SLAM/SourceMap.h"

#include "LateRelease.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace AddKeyframeScene;
using AR::Common::Testing::LogCapture;
using M::MapCommandAddKeyframe;

// Looks a point up by the bare number of its unique id. A candidate's id becomes the id of the map
// point made from it, so a test can find its points again by the number it chose. Callers check
// the result for null before using it.
SLAM::SourceMapPoint* pointOf(SLAM::SourceMap& map, int uid) {
    return map.getMapPointSet().getMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(uint32_t(uid))));
}

// The keyframe side of the point's observation in k, or null.
const SLAM::SourceKeyframe::Observation* keyframeSide(const SLAM::SourceKeyframe& k, const SLAM::SourceMapPoint& p) {
    // A keyframe files its observations under the point's unique id, while the point files them
    // under an observation id. The record returned here carries that observation id, which leads
    // to the point's side of the same link.
    return k.findObservation(p.getId().getUniqueId());
}

// A map with one keyframe at the origin and six points it sees; the new frame
// 0.3 m to the right; candidates 1000, 1002, ... of plane points not yet in the map.
struct StereoFrame : Scene {
    // The true positions of the candidates. Index i belongs to id 1000 + 2 * i, so the last of the
    // eight has id 1014.
    std::vector<Vec3F> candidatePoints;

    StereoFrame() {
        // Selects the path that takes both cameras as one group. With this flag off, the same
        // two-camera frame makes execute() return -7.
        config.SLAM.isVIOMapping = true;
        addStored(cameraAt(Vec3F(0, 0, 0)));
        // The x values run from -0.6 to 0.65 at y = 0.3, while the candidates below stay between y
        // = -0.4 and -0.05. All lie on the plane z = 3, so no candidate coincides with a tracked
        // point.
        for (int i = 0; i < 6; ++i)
            addPoint(Vec3F(-0.6f + 0.25f * float(i), 0.3f, 3.f), {0});
        newFrame(cameraAt(Vec3F(0.3f, 0, 0)));
        for (int i = 0; i < 8; ++i)
            candidatePoints.push_back(Vec3F(-0.5f + 0.15f * float(i), -0.4f + 0.05f * float(i), 3.f));
        // Both cameras list the same six tracked points and the same eight candidate ids. A
        // correct run therefore merges by id and makes eight new points, not sixteen.
        for (uint32_t cam = 0; cam < 2; ++cam) {
            for (const SLAM::SourceMapPoint::Ptr& p : points)
                results[cam]->observedMapPoints.push_back(located(*p, cam));
            for (size_t i = 0; i < candidatePoints.size(); ++i)
                results[cam]->mapPointCandidates.push_back(
                    candidate(1000 + 2 * int(i), candidatePoints[i], cam, stored[0].get()));
            results[cam]->relAngle = 0.2f; // low overlap: a keyframe
            results[cam]->numImagePtsTracked = uint32_t(candidatePoints.size());
        }
    }
};

// Follows one accepted stereo frame through the whole command: keyframes, pairing, triangulation,
// observations on both sides, map integrity and the KPI event.
TEST(MapCommandAddKeyframe, StereoFrameBecomesOneGroupWithTriangulatedPointsAndBothObservationSides) {
    StereoFrame s;
    SLAM::KPI kpi;
    auto cmd = s.command(&kpi);
    // Taken before execute(), so the later check measures only what the command added.
    const uint32_t pointsBefore = s.map->getNumMapPoints();
    ASSERT_EQ(cmd->execute(&s.mapper), 1);
    // One stored keyframe plus one for each camera of the new frame.
    EXPECT_EQ(s.map->getNumKeyframes(), 3u);
    ASSERT_EQ(s.map->getKeyframeSet().getKeyframe(s.frame[0]->getId()), s.frame[0].get());
    ASSERT_EQ(s.map->getKeyframeSet().getKeyframe(s.frame[1]->getId()), s.frame[1].get());
    EXPECT_TRUE(s.frame[0]->isFlagSet(SLAM::KEYFRAME_PRIMARY));
    // The pair is asked for by the primary keyframe's id, and the loop looks for the secondary at
    // any position, so the test does not depend on the order of the ids.
    const SLAM::KeyframeIdStereoVector pair = s.map->getStereoPairKeyframeIds(s.frame[0]->getId());
    bool hasSecondary = false;
    for (const SLAM::KeyframeId& id : pair)
        hasSecondary = hasSecondary || id.getUniqueId() == s.frame[1]->getId().getUniqueId();
    EXPECT_TRUE(hasSecondary);
    EXPECT_EQ(s.map->getNumMapPoints(), pointsBefore + uint32_t(s.candidatePoints.size()));

    // Every candidate merged over both cameras and the reference keyframe.
    for (size_t i = 0; i < s.candidatePoints.size(); ++i) {
        SLAM::SourceMapPoint* p = pointOf(*s.map, 1000 + 2 * int(i));
        ASSERT_TRUE(p) << i;
        // The tolerance of 2 mm leaves room for float triangulation from pixels; the positions are
        // not expected to be bit-exact.
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(p->getPosition()[a], s.candidatePoints[i][a], 2e-3f) << i;
        // The three are the stored reference keyframe and the two new ones. A count of 2 would
        // mean the reference was left out, and a point made once per camera would already have
        // failed the map point count above.
        EXPECT_EQ(p->getObservations().size(), 3u) << i;
        EXPECT_EQ(p->getCreationFrameIndex(), 40);
        for (const SLAM::SourceKeyframe* k : {s.stored[0].get(), s.frame[0].get(), s.frame[1].get()}) {
            const SLAM::SourceKeyframe::Observation* side = keyframeSide(*k, *p);
            ASSERT_TRUE(side) << i;
            // Closes the loop between the two sides: the observation id held by the keyframe must
            // also be known to the point. A link present on one side only would fail here or at
            // the check before.
            EXPECT_TRUE(p->getObservation(side->observationId)) << i;
        }
    }
    // The tracked points gained an observation in each new keyframe.
    for (const SLAM::SourceMapPoint::Ptr& p : s.points) {
        // Each tracked point started with its single observation in the stored keyframe, so 1 + 2
        // = 3.
        EXPECT_EQ(p->getObservations().size(), 3u);
        EXPECT_TRUE(keyframeSide(*s.frame[0], *p));
        EXPECT_TRUE(keyframeSide(*s.frame[1], *p));
    }
    EXPECT_TRUE(s.map->checkIntegrity());

    // outSyncEvents is read only after this call has filled the buffers.
    kpi.fillSLAMKPIBuffers();
    ASSERT_EQ(kpi.outSyncEvents.size(), 1u);
    const SLAM::SyncEvent& e = kpi.outSyncEvents[0];
    EXPECT_STREQ(e.name, "KeyframeCreatorSyncTask");
    EXPECT_EQ(e.counting.kfCreator_frameUniqueId, int(s.frame[0]->getId().getUniqueId().get()));
    EXPECT_EQ(e.counting.kfCreator_frameTimeStamp, 5000);
    // The counts are per frame, not summed over cameras: each camera lists 8 candidates and 6
    // tracked points, and the event says 8 and 6 rather than 16 and 12.
    EXPECT_EQ(e.counting.kfCreator_numNewMappoints, 8);
    EXPECT_EQ(e.counting.kfCreator_numNewMappointsTrackedbytracker, 6);
    // This slot carries the unique id of the second camera's keyframe; the primary's id has its
    // own named field.
    EXPECT_EQ(e.counting.unlogged1[5], int(s.frame[1]->getId().getUniqueId().get()));
}

// Runs the same hopeless frame twice, with the override off and on. The override does not change
// the verdict, which is still logged as a rejection; it only lets the keyframes in despite it.
TEST(MapCommandAddKeyframe, RejectedFrameAddsNothingUnlessTheLargeMapTestIsOn) {
    for (bool largeMapTest : {false, true}) {
        // A new scene for each round, because the accepted round changes the map and would spoil
        // the count of the next one.
        StereoFrame s;
        s.config.SLAM.Mapper.LargeMapCreationTest.enabled = largeMapTest;
        for (uint32_t cam = 0; cam < 2; ++cam) {
            // Takes back the 0.2 set by StereoFrame. With that angle left in place, the low
            // overlap rule would accept the frame before the distance is looked at.
            s.results[cam]->relAngle = 0.f;
            s.results[cam]->relativeDistance = 0.f; // rule 4: too close
        }
        LogCapture log(AR::Common::Logger::INFO);
        auto cmd = s.command();
        const int result = cmd->execute(&s.mapper);
        if (!largeMapTest) {
            EXPECT_EQ(result, -6);
            EXPECT_EQ(cmd->describeOutput(result), "Keyframe is rejected");
            EXPECT_TRUE(cmd->isExpectedResult(result));
            EXPECT_EQ(s.map->getNumKeyframes(), 1u);
            // Frames 40 and 41 are the two cameras of one stereo frame. Both lines must appear, so
            // each camera's own verdict is reported.
            EXPECT_TRUE(log.contains("Frame 40 Should not add this as Keyframe"));
            EXPECT_TRUE(log.contains("Frame 41 Should not add this as Keyframe"));
        } else {
            EXPECT_EQ(result, 1);
            EXPECT_EQ(s.map->getNumKeyframes(), 3u);
            EXPECT_TRUE(log.contains("Frame 40 is rejected but will be added as LargeMapCreationTest is enabled"));
        }
    }
}

// Tracker 3.5 after a loop closing in component 2 (loop-closure revision 1):
// a frame tracked before the tracker took the closing's revision has its pose
// in the frame of before the correction, so its keyframes stay out of the
// component the closing moved; a component the closing did not touch takes them.
TEST(MapCommandAddKeyframe, Tracker35FrameOfBeforeALoopClosingStaysOutOfTheClosedComponent) {
    // The deciding inputs are the frame's revision against the map's (always 1 here) and the
    // frame's component against the closed one (always 2). Only an old revision together with
    // component 2 is refused: revision 0 in component 4 passes whether the map already knows
    // component 4 or not.
    const struct {
        const char* name;
        uint32_t latestComponent; // the map's newest component
        uint32_t revision, component; // the frame's tracking results
        bool added;
        const char* line;
    } cases[] = {
        {"the closing's revision", 2, 1, 2, true, "matched sourcemap lc revision"},
        {"of before, the closed component", 2, 0, 2, false, "Rejecting this keyframe"},
        {"of before, a new component", 2, 0, 4, true, "this is a new component anyway"},
        {"of before, a newer component than the closed one", 4, 0, 4, true, "this is a new component anyway"},
    };
    for (const auto& c : cases) {
        StereoFrame s;
        s.config.SLAM.isTracker3_5 = true;
        s.map->startConnectedComponent(2);
        // Puts the existing keyframe into the component that the closing will move, so that
        // component is not empty.
        s.stored[0]->mapComponent = 2;
        // Starting a second component moves the map's newest one past the closed one, as the last
        // case needs. The other cases stay at component 2.
        if (c.latestComponent != 2)
            s.map->startConnectedComponent(c.latestComponent);
        // What a closing in component 2 leaves.
        s.map->incLCRev(SLAM::Pose());
        s.map->setHighestLoopClosedComponentId(2);
        // Guards the setup: the revisions 0 and 1 in the table mean "before" and "current" only if
        // the map stands at exactly 1.
        ASSERT_EQ(s.map->getMapInfo().lcRev, 1u);
        for (uint32_t cam = 0; cam < 2; ++cam) {
            s.results[cam]->lcRevision = c.revision;
            s.results[cam]->currentComponentID = c.component;
        }
        LogCapture log(AR::Common::Logger::VERBOSE);
        auto cmd = s.command();
        // A frame refused for its revision gives the same code as one refused by the keyframe
        // rules, so the log line below is what tells the two apart.
        EXPECT_EQ(cmd->execute(&s.mapper), c.added ? 1 : -6) << c.name;
        EXPECT_EQ(s.map->getNumKeyframes(), c.added ? 3u : 1u) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        if (c.added) {
            EXPECT_EQ(s.frame[0]->mapComponent, c.component) << c.name;
        }
    }
}

TEST(MapCommandAddKeyframe, ResultCodesAndTexts) {
    // This command is only asked for texts and type information and is never executed, so empty
    // tracking results and a null KPI are enough.
    MapCommandAddKeyframe cmd(stereoRig(), SLAM::MapId(), SLAM::Testing::testConfig(), {}, nullptr);
    // Covers each defined code and its neighbours. Only 1 and -6 count as expected: a rejected
    // frame is a normal outcome, while -1 to -5 are failures. 0, -7 and 2 show that codes without
    // a text of their own fall back to "Undefined value".
    const struct {
        int code;
        const char* text;
        bool expected;
    } table[] = {{1, "Added keyframes successfully", true},   {0, "Undefined value", false},
                 {-1, "Could not add observations", false},   {-2, "Could not add map points", false},
                 {-3, "Could not add correspondences", false}, {-4, "Insufficient points", false},
                 {-5, "Did not pass integrity check", false}, {-6, "Keyframe is rejected", true},
                 {-7, "Undefined value", false},               {2, "Undefined value", false}};
    for (const auto& row : table) {
        EXPECT_EQ(cmd.describeOutput(row.code), row.text) << row.code;
        EXPECT_EQ(cmd.isExpectedResult(row.code), row.expected) << row.code;
    }
    EXPECT_EQ(cmd.getProperties(), 2u);
    EXPECT_TRUE(cmd.isOfType(MapCommandAddKeyframe::getClassType()));
    // The type test must hold along the whole inheritance chain, so code that holds a base pointer
    // can still recognise the command.
    EXPECT_TRUE(cmd.isOfType(M::MapCommandAddKeyframeBase::getClassType()));
    EXPECT_TRUE(cmd.isOfType(M::MapCommand::getClassType()));
    EXPECT_STREQ(cmd.getTypeName(), "MapCommandAddKeyframe");
}

TEST(MapCommandAddKeyframe, MapIdWithoutAMapAddsNothingAndStillSucceeds) {
    StereoFrame s;
    // Both bad ids start as copies of the scene's valid id with one field changed, so each shows
    // that this field alone is enough to miss the map.
    SLAM::MapId unknown = s.mapId();
    unknown.id = AR::Common::RuntimeUniqueStringId(std::string("nowhere"));
    SLAM::MapId zero = s.mapId();
    zero.instance = 0;
    // The three ids are a default one, one with instance 0 and one with an unknown name. The scene
    // can be shared by the rounds because none of them may change its map.
    for (const SLAM::MapId& id : {SLAM::MapId(), zero, unknown}) {
        SLAM::KPI kpi;
        auto cmd = s.command(&kpi);
        cmd->mMapId = id;
        LogCapture log(AR::Common::Logger::VERBOSE);
        // Success here means only that the command ran to its end. A caller cannot conclude from a
        // 1 that a keyframe was added.
        EXPECT_EQ(cmd->execute(&s.mapper), 1);
        EXPECT_EQ(s.map->getNumKeyframes(), 1u);
        EXPECT_TRUE(log.contains("MapCommandAddKeyframe::execute(): DONE after"));
        kpi.fillSLAMKPIBuffers();
        // The sync event is logged even though nothing was added, so each executed command still
        // leaves one event.
        EXPECT_EQ(kpi.outSyncEvents.size(), 1u);
    }
}

TEST(MapCommandAddKeyframe, PlainPathNeedsExactlyOneKeyframe) {
    StereoFrame s;
    // Turns off the group path while the frame still has two keyframes, which the single-keyframe
    // path refuses before it touches the map.
    s.config.SLAM.isVIOMapping = false;
    auto cmd = s.command();
    const int result = cmd->execute(&s.mapper);
    EXPECT_EQ(result, -7);
    EXPECT_EQ(cmd->describeOutput(result), "Undefined value");
    EXPECT_FALSE(cmd->isExpectedResult(result));
    EXPECT_EQ(s.map->getNumKeyframes(), 1u);
}

// A receiver that records what it was told.
class RecordingReceiver : public SLAM::KeyframeReceiver {
public:
    std::string getMapName() const override { return "scene"; }
    void onKeyframe(const SLAM::MapId& id, SLAM::SourceKeyframe* keyframe, const SLAM::Vec2FVector& keypoints,
                    float depth) override {
        // Counts the calls, so the test can tell a single notification from a repeated one; the
        // other fields keep just the last call's values.
        ++calls;
        mapName = id.id.str();
        seen = keyframe;
        numKeypoints = keypoints.size();
        avgDepth = depth;
    }
    int calls = 0;
    std::string mapName;
    // Borrowed pointer, used only to compare identities. The scene owns the keyframe.
    SLAM::SourceKeyframe* seen = nullptr;
    size_t numKeypoints = 0;
    float avgDepth = 0.f;
};

// Uses a one-camera scene, so the single-keyframe path applies and goes through keypoint detection
// and the receivers.
TEST(MapCommandAddKeyframe, PlainPathDetectsKeypointsTellsReceiversAndAddsTheKeyframe) {
    Scene s(1);
    s.addStored(cameraAt(Vec3F(0, 0, 0)));
    for (int i = 0; i < 4; ++i)
        s.addPoint(Vec3F(-0.4f + 0.3f * float(i), 0.2f, 3.f), {0});
    s.newFrame(cameraAt(Vec3F(0.2f, 0, 0)));
    for (const SLAM::SourceMapPoint::Ptr& p : s.points)
        s.results[0]->observedMapPoints.push_back(s.located(*p, 0));
    const Vec3F x(0.3f, -0.3f, 3.f);
    // The id -1 marks a candidate without a tracker id. It must still become a map point, which is
    // why only the total count is checked and no lookup by id is made.
    s.results[0]->mapPointCandidates.push_back(s.candidate(-1, x, 0, s.stored[0].get()));
    s.results[0]->numImagePtsTracked = 4;
    s.results[0]->meanCandidateDepth = 3.f;
    SLAM::KeypointDetector::Ptr detector(new SLAM::KeypointDetector(s.config));
    RecordingReceiver receiver;
    auto cmd = s.command();
    // Detector and receiver are handed over as raw pointers. Both are declared before the command,
    // so they are destroyed after it.
    cmd->setKeypointDetector(detector.get());
    cmd->addKeyframeReceiver(&receiver);
    const uint32_t before = s.map->getNumMapPoints();
    ASSERT_EQ(cmd->execute(&s.mapper), 1);
    EXPECT_EQ(s.map->getNumKeyframes(), 2u);
    EXPECT_TRUE(s.frame[0]->isFlagSet(SLAM::KEYFRAME_PRIMARY));
    EXPECT_EQ(s.map->getNumMapPoints(), before + 1);
    for (const SLAM::SourceMapPoint::Ptr& p : s.points) EXPECT_TRUE(keyframeSide(*s.frame[0], *p));
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(receiver.mapName, "scene");
    EXPECT_EQ(receiver.seen, s.frame[0].get());
    // The detector still holds the keypoints of its last run, so the number given to the receiver
    // can be compared without knowing how many the image yields.
    EXPECT_EQ(receiver.numKeypoints, detector->getKeypoints().size());
    // The depth mean of the candidate (3) and the tracked nothing: weights 4 and 0.
    EXPECT_NEAR(receiver.avgDepth, 3.f, 1e-5f);
    EXPECT_TRUE(s.map->checkIntegrity());
}

// Walks through the three sources of the depth: the mean over correspondences, else the camera's
// distance from the origin, else 1. The last step keeps the result from being 0 when the camera
// sits at the origin.
TEST(MapCommandAddKeyframe, SceneDepthFallsBackToTheCameraDistanceAndNeverZero) {
    Scene s(1);
    s.newFrame(cameraAt(Vec3F(0, 0, 0)));
    {
        auto cmd = s.command();
        cmd->poses[0] = Pose(); // camera at the origin, nothing tracked
        EXPECT_EQ(cmd->estimateAvgSceneDepth(), 1.f);
    }
    {
        auto cmd = s.command();
        // With nothing tracked the distance counts: sqrt(0 + 9 + 16) = 5.
        cmd->poses[0] = Pose(AR::Math::SO3<float>(), Vec3F(0, 3, 4));
        EXPECT_EQ(cmd->estimateAvgSceneDepth(), 5.f);
    }
    {
        // Two correspondences at depth 2 and 4 and one behind the camera.
        auto cmd = s.command();
        cmd->poses[0] = Pose();
        SLAM::CorrespondenceVector corrs;
        // The pose is the identity, so z is the depth itself. Leaving out the point behind the
        // camera gives (2 + 4) / 2 = 3; counting it would give 5 / 3.
        for (float z : {2.f, 4.f, -1.f}) corrs.push_back(SLAM::Correspondence(Vec3F(0, 0, z), Vec2F(0, 0), 1));
        MapCommandAddKeyframe::CorrespondenceListPointers lists;
        // The list stores only a pointer, so corrs has to live until the estimate has been read.
        lists.push_back(&corrs);
        cmd->setCorrespondences(lists, false);
        EXPECT_EQ(cmd->estimateAvgSceneDepth(), 3.f);
    }
}

// decideFromPoints on a map of one keyframe. The 24 border cells of the 8 x 6
// grid hold 4 tracked points each; the candidates lie in the inner cells, one
// per cell, so the coverage is 0.5 unless a case fills more.
struct DecisionCase {
    const char* name;
    int numCandidates;
    size_t numImagePtsTracked;
    float relativeDistance;
    float relativeAngle;
    bool rolling;
    bool fillInner; // 6 tracked points in every inner cell too: coverage 1
    int numObserved; // tracked border records kept (96 for all)
    bool expected;
    // Part of the log line that the deciding rule writes. Several rules give the same true or
    // false, so this text is what proves which one decided.
    const char* line;
};

// Calls the decision directly with values on both sides of each limit. The order matters because
// the first rule that applies ends the search: "rule 2" has too few candidates for rule 4 but is
// accepted before rule 4 is reached.
TEST(MapCommandAddKeyframeDecision, RulesInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Neighbouring rows differ in one value where a limit is tested: distance 0.01 passes and
    // 0.0099 does not, 10 candidates pass and 9 do not. For "half", 19 of 36 is more than 18 and
    // triggers rule 5, while exactly 18 falls through to the last rule. Comparisons with NaN are
    // false, so a NaN angle does not count as low overlap and a NaN distance does not count as too
    // close.
    const DecisionCase cases[] = {
        {"boundary: rule 7", 10, 30, 0.01f, 0.f, false, false, 96, true, "Add a keyframe since strict condition"},
        {"rule 1 rolling", 0, 30, 0.01f, 0.2f, true, false, 96, true, "low overlap in fov with closest overlap"},
        {"rule 2", 1, 30, 0.01f, 0.2f, false, false, 96, true, "low overlap in fov with keyframes"},
        {"rule 2 needs a candidate", 0, 30, 0.01f, 0.2f, false, false, 96, false, "low relative distance"},
        {"rule 3", 10, 30, 0.01f, 0.f, false, false, 9, false, "poor covisibility graph"},
        {"rule 4 distance", 10, 30, 0.0099f, 0.f, false, false, 96, false, "low relative distance"},
        {"rule 4 candidates", 9, 30, 0.01f, 0.f, false, false, 96, false, "low relative distance"},
        {"rule 5 many", 41, 30, 0.01f, 0.f, false, false, 96, true, "lot of new map Points"},
        {"rule 5 half", 19, 36, 0.01f, 0.f, false, false, 96, true, "lot of new map Points"},
        {"rule 5 not half", 18, 36, 0.01f, 0.f, false, false, 96, true, "strict condition"},
        {"rule 6", 10, 30, 0.01f, 0.f, false, true, 1000, false, "coverage is good"},
        {"NaN angle", 10, 30, 0.01f, nan, true, false, 96, true, "strict condition"},
        {"NaN distance", 10, 30, nan, 0.f, false, false, 96, true, "strict condition"},
    };
    for (const DecisionCase& c : cases) {
        Scene s(2);
        s.addStored(cameraAt(Vec3F(0, 0, 0)));
        s.newFrame(cameraAt(Vec3F(0.2f, 0, 0)));
        (*s.rig)[1].getRSCorrector().rsCorrectionEnable = c.rolling;
        // Made after the rolling shutter flag of the second camera has been set for this case.
        auto cmd = s.command();
        SLAM::ObservedMapPointVector observed;
        const float cell = 40.f;
        for (int row = 0; row < 6; ++row)
            for (int col = 0; col < 8; ++col) {
                const bool border = row == 0 || row == 5 || col == 0 || col == 7;
                if (!border && !c.fillInner)
                    continue;
                for (int k = 0; k < (border ? 4 : 6); ++k) {
                    SLAM::ObservedMapPoint o;
                    o.id = SLAM::MapPointId::UniqueId(uint32_t(7000 + observed.size()));
                    // In a border cell k runs from 0 to 3, giving offsets 5, 12, 19 and 26, so all
                    // four points stay inside the 40 pixel cell.
                    o.pixel = Vec2F(col * cell + 5.f + 7.f * k, row * cell + 20.f);
                    o.status = SLAM::ObservedMapPoint::LOCATED;
                    observed.push_back(o);
                }
            }
        // 96 keeps all border points (24 cells of 4) and 9 leaves too few for rule 3. The value
        // 1000 is larger than the list, and the minimum then keeps the list as it is; a plain
        // resize would append blank records.
        observed.resize(std::min<uint32_t>(observed.size(), uint32_t(c.numObserved)));
        SLAM::MapPointCandidateVector candidates;
        for (int k = 0; k < c.numCandidates; ++k) {
            SLAM::MapPointCandidate m;
            const int cellIndex = k % 24;
            // Spreads the candidates over columns 1 to 6 and rows 1 to 4. Candidate 25 comes round
            // to cell 1 again and is moved by one pixel: x = 2 * 40 + 10 + 1 = 91, y = 50.
            m.pixel = Vec2F((1 + cellIndex % 6) * cell + 10.f + float(k / 24), (1 + cellIndex / 6) * cell + 10.f);
            candidates.push_back(m);
        }
        LogCapture log(AR::Common::Logger::VERBOSE);
        const bool add = cmd->decideFromPoints(candidates, observed, s.map, c.numImagePtsTracked, c.relativeDistance,
                                               c.relativeAngle, *s.frame[0], 0);
        EXPECT_EQ(add, c.expected) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        // With at most one candidate in each inner cell, none of the 24 inner cells is covered,
        // while the 24 border cells are covered by their four points.
        if (!c.fillInner && c.numObserved == 96 && c.numCandidates <= 24) {
            EXPECT_EQ(cmd->coverage.numEmptyCells, 24u) << c.name;
        }
    }
}

// Without any keyframe in the map there is nothing to compare with, so even a frame with no points
// is accepted. The missing statistics line shows that the decision returned before weighing the
// rules.
TEST(MapCommandAddKeyframeDecision, EmptyMapAcceptsAtOnce) {
    Scene s(1);
    s.newFrame(cameraAt(Vec3F(0, 0, 0)));
    auto cmd = s.command();
    LogCapture log(AR::Common::Logger::VERBOSE);
    EXPECT_TRUE(cmd->decideFromPoints({}, {}, s.map, 0, 0.f, 0.f, *s.frame[0], 0));
    EXPECT_FALSE(log.contains("Stats for Keyframe Selection"));
}

TEST(MapCommandAddKeyframeCoverage, CellThresholdsAndCounts) {
    Scene s(1);
    s.newFrame(cameraAt(Vec3F(0, 0, 0)));
    auto cmd = s.command();
    const AR::CV::Image8& image = s.frame[0]->getCameraImage()->level(0);
    // Gives the centre of a 40 pixel cell. Cells are stored row by row as column + 8 * row, so
    // at(3, 2) is pixel (140, 100) in cell 19.
    const auto at = [](int col, int row) { return Vec2F(col * 40.f + 20.f, row * 40.f + 20.f); };
    SLAM::MapPointCandidateVector candidates;
    SLAM::ObservedMapPointVector observed;
    // Row 2, column 3: 5 candidates (inner, under-covered); row 0, column 3: 5 (border, covered).
    for (int k = 0; k < 5; ++k) {
        SLAM::MapPointCandidate m;
        m.pixel = at(3, 2);
        candidates.push_back(m);
        m.pixel = at(3, 0);
        candidates.push_back(m);
    }
    // Status 4 points count apart and do not cover; status 6 do.
    SLAM::ObservedMapPoint o;
    o.pixel = at(5, 5);
    o.status = SLAM::ObservedMapPoint::LOW_SCORE;
    for (int k = 0; k < 4; ++k) observed.push_back(o);
    o.pixel = at(6, 5);
    o.status = SLAM::ObservedMapPoint::LOCATED;
    for (int k = 0; k < 4; ++k) observed.push_back(o);
    o.pixel = Vec2F(-50.f, 10.f); // column -1: not counted (-1 would truncate to column 0)
    observed.push_back(o);
    cmd->computeImageCoverage(candidates, observed, image, 0);
    const MapCommandAddKeyframe::Coverage& g = cmd->coverage;
    // cellTested marks the cells that are not covered and so get examined further. Five points are
    // too few for an inner cell but enough for a border cell.
    EXPECT_TRUE(g.cellTested[3 + 8 * 2]);
    EXPECT_FALSE(g.cellTested[3 + 8 * 0]);
    EXPECT_EQ(g.otherObservedPerCell[5 + 8 * 5], 4u);
    EXPECT_TRUE(g.cellTested[5 + 8 * 5]);
    EXPECT_FALSE(g.cellTested[6 + 8 * 5]);
    EXPECT_EQ(g.trackedPerCell[6 + 8 * 5], 4u);
    // Of the 48 cells only two are covered: column 3 of row 0 by candidates and column 6 of row 5
    // by located points.
    EXPECT_EQ(g.numEmptyCells, 46u);
    EXPECT_EQ(g.numCellsToFill, 46u);
    // The rendered plane has texture everywhere: every tested cell is promising.
    EXPECT_EQ(g.numPromisingCells, 46u);
    EXPECT_EQ(g.numPromisingCellsCanBeFilled, 0u);

    // Fully covered: 6 in every inner cell, 4 in every border cell.
    SLAM::ObservedMapPointVector full;
    o.status = SLAM::ObservedMapPoint::LOCATED;
    for (int row = 0; row < 6; ++row)
        for (int col = 0; col < 8; ++col) {
            const bool inner = row >= 1 && row <= 4 && col >= 1 && col <= 6;
            o.pixel = at(col, row);
            for (int k = 0; k < (inner ? 6 : 4); ++k) full.push_back(o);
        }
    // Runs on the same command as before, so this also shows that the counts of the previous call
    // are cleared.
    cmd->computeImageCoverage({}, full, image, 0);
    EXPECT_EQ(cmd->coverage.numEmptyCells, 0u);
}

// Pixels no cell can hold (not a number, far outside any image) are reported
// and left out instead of being converted to a cell index.
TEST(MapCommandAddKeyframeCoverage, PixelsFarOutsideTheGridAreLeftOut) {
    Scene s(1);
    s.newFrame(cameraAt(Vec3F(0, 0, 0)));
    auto cmd = s.command();
    const AR::CV::Image8& image = s.frame[0]->getCameraImage()->level(0);
    // Covers NaN in either coordinate, both signs of a huge value and infinity. Converting such a
    // float to an integer is undefined in C++, so the range has to be checked while the value is
    // still a float.
    const Vec2F far[] = {Vec2F(std::nanf(""), 20.f), Vec2F(20.f, std::nanf("")), Vec2F(1e12f, 20.f),
                         Vec2F(20.f, -1e12f), Vec2F(INFINITY, 20.f)};
    SLAM::MapPointCandidateVector candidates;
    SLAM::ObservedMapPointVector observed;
    for (const Vec2F& p : far) {
        SLAM::MapPointCandidate m;
        m.pixel = p;
        candidates.push_back(m);
        SLAM::ObservedMapPoint o;
        o.pixel = p;
        o.status = SLAM::ObservedMapPoint::LOCATED;
        observed.push_back(o);
    }
    LogCapture log(AR::Common::Logger::VERBOSE);
    cmd->computeImageCoverage(candidates, observed, image, 0);
    EXPECT_TRUE(log.contains("gridPos(0) >= 0 && gridPos(1) >= 0"));
    // Sums both kinds of points over the whole grid, so a pixel filed under a wrong cell would be
    // noticed wherever it landed.
    uint32_t counted = 0;
    for (int cell = 0; cell < MapCommandAddKeyframe::GRID_CELLS; ++cell)
        counted += cmd->coverage.candidatesPerCell[cell] + cmd->coverage.trackedPerCell[cell];
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(cmd->coverage.numEmptyCells, 48u);
}

TEST(MapCommandAddKeyframeDuplicates, TrackerIdsOfSoundPointsBecomeObservations) {
    StereoFrame s;
    SLAM::SourceMapPoint& sound = *s.points[0];
    SLAM::SourceMapPoint& outlier = *s.points[1];
    // The outlier stays in the map and can be found by its id, but it must not gain an observation
    // from the tracker.
    s.map->makeMapPointOutlier(outlier.getId());
    auto cmd = s.command();
    SLAM::MapPointCandidateVector list;
    SLAM::MapPointCandidate c;
    const int ids[] = {-1, int(sound.getId().getUniqueId().get()), -1, int(outlier.getId().getUniqueId().get()), 4242};
    for (int id : ids) {
        c.VIOid = id;
        // The x coordinate records the candidate's original position in the list (0 to 4), so the
        // checks can tell which entries were kept and in what order.
        c.pixel = Vec2F(float(list.size()), 1.f);
        c.position = Vec3F(1, 2, 3);
        list.push_back(c);
    }
    SLAM::ObservedMapPointVector observed(s.results[0]->observedMapPoints);
    const uint32_t before = observed.size();
    LogCapture log(AR::Common::Logger::INFO);
    cmd->removeDuplicatenewMapPoints(list, observed, s.map);
    // Entries 0, 2 and 4 remain in order: the two without a tracker id and 4242, which the map
    // does not know. Entry 1 turns into an observation of the sound point, and entry 3 is dropped
    // along with its outlier.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].VIOid, -1);
    EXPECT_EQ(list[1].VIOid, -1);
    EXPECT_EQ(list[2].VIOid, 4242);
    EXPECT_EQ(list[1].pixel[0], 2.f);
    ASSERT_EQ(observed.size(), before + 1);
    const SLAM::ObservedMapPoint& added = observed[before];
    EXPECT_EQ(added.id, sound.getId().getUniqueId());
    EXPECT_EQ(added.status, SLAM::ObservedMapPoint::LOCATED);
    EXPECT_EQ(added.pixel[0], 1.f);
    EXPECT_EQ(added.position[2], 3.f);
    EXPECT_EQ(added.score, 0.f);
    // Both known ids are reported, although only one of them leads to a new observation.
    EXPECT_EQ(log.count("is duplicate (id based test found)"), 2u);
}

TEST(MapCommandAddKeyframeDuplicates, LocationBasedKeepsThreePixelsAndAbove) {
    StereoFrame s;
    auto cmd = s.command();
    // Starts from an impossible depth, so the later checks prove that the function wrote a new
    // mean.
    s.results[0]->meanCandidateDepth = -1.f;
    SLAM::ObservedMapPointVector matched;
    SLAM::ObservedMapPoint m;
    for (const Vec2F& p : {Vec2F(100, 100), Vec2F(0, 50), Vec2F(50, 0), Vec2F(320, 240), Vec2F(200, 60)}) {
        m.pixel = p;
        m.status = SLAM::ObservedMapPoint::LOW_SCORE; // any status is a position taken
        matched.push_back(m);
    }
    // The distance limit is 3 pixels and exclusive: a candidate at exactly 3 is kept and one at
    // 2.99 is removed. (319, 239) lies about 1.4 pixels from (320, 240) and is removed too.
    struct Case {
        Vec2F pixel;
        bool kept;
    } cases[] = {
        {Vec2F(103.f, 100.f), true},   // exactly 3.0
        {Vec2F(102.99f, 100.f), false}, // 2.99
        {Vec2F(0.5f, 50.f), true},     // the point at x = 0 never entered the tree
        {Vec2F(50.f, 1.f), true},      // nor the one at y = 0
        {Vec2F(319.f, 239.f), false},  // (W, H) did
        {Vec2F(200.f, 60.f), false},   // exactly on a matched point
        {Vec2F(150.f, 150.f), true},
    };
    SLAM::MapPointCandidateVector list;
    for (const Case& c : cases) {
        SLAM::MapPointCandidate k;
        k.pixel = c.pixel;
        k.inverseDepth = 0.5f;
        list.push_back(k);
    }
    LogCapture log(AR::Common::Logger::INFO);
    cmd->removeDuplicatenewMapPoints_LocationBased(matched, list);
    // Walks the expected survivors alongside the list, which checks order as well as content. The
    // final comparison catches extra entries at the end.
    uint32_t next = 0;
    for (const Case& c : cases)
        if (c.kept) {
            ASSERT_LT(next, list.size());
            EXPECT_EQ(list[next].pixel[0], c.pixel[0]);
            ++next;
        }
    EXPECT_EQ(next, list.size());
    EXPECT_TRUE(log.contains("Failed to add 2/5 points to quadTree"));
    // The message shows whole pixels, so the candidate at 102.99 appears as 102.
    EXPECT_TRUE(log.contains("Not adding point at <102, 100>, since there is already a point at <100, 100>"));
    // Each surviving candidate has inverse depth 0.5, so the mean depth is 1 / 0.5 = 2.
    EXPECT_NEAR(s.results[0]->meanCandidateDepth, 2.f, 1e-6f);

    // Everything removed: the mean depth becomes 0.
    SLAM::MapPointCandidateVector near;
    SLAM::MapPointCandidate k;
    k.pixel = Vec2F(100.5f, 100.f);
    k.inverseDepth = 0.5f;
    near.push_back(k);
    cmd->removeDuplicatenewMapPoints_LocationBased(matched, near);
    EXPECT_TRUE(near.empty());
    EXPECT_EQ(s.results[0]->meanCandidateDepth, 0.f);
}

TEST(MapCommandAddKeyframeDuplicates, CandidatesAreComparedWithTheirOwnImageOnly) {
    StereoFrame s;
    // Removes the scene's own candidates, leaving the one added below as the only possible source
    // of a new point.
    for (uint32_t cam = 0; cam < 2; ++cam) s.results[cam]->mapPointCandidates.clear();
    // A candidate of camera 1 whose pixel is 1 pixel from where camera 0 sees
    // a tracked point; in camera 1 that point lies a disparity (about 6.7
    // pixels) away.
    const Vec2F taken = s.results[0]->observedMapPoints[0].pixel + Vec2F(1.f, 0.f);
    const Pose cam1ToWorld = s.frame[1]->getInversePose();
    // Undoes the pinhole projection of camera 1, with the principal point at the image centre, to
    // get a viewing ray with z = 1 in camera coordinates.
    const Vec3F ray((taken[0] - kWidth / 2.f) / kFocal, (taken[1] - kHeight / 2.f) / kFocal, 1.f);
    const Vec3F direction = cam1ToWorld.rotation().matrix() * ray;
    const Vec3F centre = cam1ToWorld.translation();
    // Follows the ray from the camera centre to the plane z = 3, so the candidate lies on the same
    // plane as the rest of the scene and projects to the chosen pixel in camera 1.
    const Vec3F x = centre + direction * ((3.f - centre[2]) / direction[2]);
    s.results[1]->mapPointCandidates.push_back(s.candidate(2000, x, 1, s.stored[0].get()));
    auto cmd = s.command();
    ASSERT_EQ(cmd->execute(&s.mapper), 1);
    // Compared with camera 0's points, the candidate would be 1 pixel from a taken position and
    // fall under the 3 pixel limit. Compared with its own image it is far enough away and becomes
    // a point.
    SLAM::SourceMapPoint* p = pointOf(*s.map, 2000);
    ASSERT_TRUE(p);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p->getPosition()[a], x[a], 2e-3f);
}

TEST(MapCommandAddKeyframe, PooledTemporariesAreAllBackWhenCommandsAreGone) {
    // The pool is shared by all commands in the process, so the checks compare its counters with
    // each other and expect no fixed totals.
    auto& pool = MapCommandAddKeyframe::MapPointTemporaries::s_typePool;
    {
        StereoFrame s;
        auto a = s.command();
        auto b = s.command();
        EXPECT_GE(pool.getNumAllocated(), 2u);
        // Two commands are alive and each holds temporaries, so fewer objects lie in the pool than
        // were allocated.
        EXPECT_LT(pool.getNumInPool(), size_t(pool.getNumAllocated()));
        a->execute(&s.mapper);
    }
    // Checked after the inner scope has ended, when both commands are gone. One of them was
    // executed and the other was not, and both must have returned their object.
    EXPECT_EQ(pool.getNumInPool(), size_t(pool.getNumAllocated()));
    // A command for another image size gets a tree of that size, also from a
    // pooled object made for the scene's 320 x 240.
    M::MapCommandAddKeyframe large(SLAM::Testing::stereoRig(), SLAM::MapId(), SLAM::Testing::testConfig(), {},
                                   nullptr);
    EXPECT_EQ(large.mapPointTemporaries->treeSize, Vec2F(640.f, 480.f));
    // The size noted beside the tree and the range of the tree itself are checked separately,
    // since a reused object could have one updated without the other.
    EXPECT_EQ(large.mapPointTemporaries->quadTree->getRoot()->rangeMax, Vec2F(640.f, 480.f));
}

// A command let go after the statics (by a mapper left running at exit, or by a
// late static that owns one) gives its temporaries back to a living pool.
TEST(MapCommandAddKeyframe, TemporariesGivenBackAfterTheStaticsFindTheirPool) {
    AR::Common::Testing::expectLateReleaseFindsItsPool([] {
        AR::Common::Testing::holdPastTheStatics(
            [] {
                // Builds a command that is never executed; holding its temporaries is all this
                // test needs.
                return std::shared_ptr<MapCommandAddKeyframe>(new MapCommandAddKeyframe(
                    SLAM::Testing::stereoRig(), SLAM::MapId(), SLAM::Testing::testConfig(), {}, nullptr));
            },
            [](const std::shared_ptr<MapCommandAddKeyframe>& command) {
                // Names the pooled object, not the command, because the temporaries are what goes
                // back to the pool.
                return static_cast<const void*>(command->mapPointTemporaries.get());
            });
    });
}

TEST(MapCommandAddKeyframe, DescribeListsEveryCameraAndIsEmptyWithAMissingResult) {
    StereoFrame s;
    auto cmd = s.command();
    // Read without running execute(). The 8 comes from each camera's candidate list, and each
    // camera's part ends in a comma and a space, the last one included.
    EXPECT_EQ(cmd->describe(),
              "MapCommandAddKeyframe: camera 0,  8 new MapPoints, 0 tracked MapPoints, 0 untracked MapPoints, camera "
              "1,  8 new MapPoints, 0 tracked MapPoints, 0 untracked MapPoints, ");
    // One missing result empties the whole text; the part for camera 0 is not given on its own.
    cmd->trackingResultsVector[1] = SLAM::TrackingResults::Ptr();
    EXPECT_EQ(cmd->describe(), "");
}

} // namespace
