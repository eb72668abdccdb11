#include "SLAM/Mapper/OnlineCalibrationAsyncTask.h"

#include "BAScene.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::AsynchronousMapperTask;
using SLAM::Mapper::OnlineCalibrationAsyncTask;

bool hasLine(const LogCapture& log, const std::string& text) {
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

float priorityAt(OnlineCalibrationAsyncTask& task, int32_t numKeyframes) {
    AsynchronousMapperTask::MapSummary summary;
    summary.numKeyframes = numKeyframes;
    return task.estimatePriority(summary);
}

// One run of the task on the map, as the manager makes it; false when the
// read-out found no work (and nothing else ran).
bool runOnce(OnlineCalibrationAsyncTask& task, SourceMap* map) {
    task.mWorkMapId = MapId();
    task.executeReadOut(map);
    if (!task.mWorkMapId.isValid()) return false;
    task.executeProcessing();
    task.executeWriteBack(map);
    return true;
}

// The task's runs until its run has taken its last step; the number of runs,
// 0 when the read-out found no work.
size_t runToTheEnd(OnlineCalibrationAsyncTask& task, SourceMap* map) {
    size_t runs = 0;
    while (runs < 100 && runOnce(task, map)) {
        ++runs;
        if (!task.isRunning()) break;
    }
    return runs;
}

// A stereo scene whose map runs the task (the Tracker 3.5 mapping path).
struct CalibrationScene : StereoScene {
    CalibrationScene(int numPairs, int numPoints, bool stereo = true, float step = 0.25f)
        : StereoScene(numPairs, numPoints, stereo, 7, step) {
        config.SLAM.isTracker3_5 = true;
    }
    // The map's own calibration object gets other focal lengths, in place.
    void setFocalLengths(float f0, float f1) {
        const float f[] = {f0, f1};
        for (uint32_t i = 0; i < map->getCameras()->size(); ++i) {
            AR::CV::FullCamera<float>& camera = (*map->getCameras())[i];
            CamModel::CameraModel<float> m = camera.getIntrinsics().getCamModel();
            m.mFocalLength = {f[i], f[i]};
            ASSERT_TRUE(camera.initIntrinsics(m));
        }
    }
    float focalLength(uint32_t i) const { return (*map->getCameras())[i].getIntrinsics().getCamModel().mFocalLength[0]; }
};

TEST(OnlineCalibrationAsyncTask, RunsOnlyWhenEnabledOnTheTracker35Path) {
    struct Case {
        bool enabled, tracker35, expected;
    };
    const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        Config_Vesk config;
        config.SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration.enabled = c.enabled;
        config.SLAM.isTracker3_5 = c.tracker35;
        OnlineCalibrationAsyncTask task(config);
        EXPECT_EQ(task.isEnabled(), c.expected) << c.enabled << " " << c.tracker35;
        EXPECT_STREQ(task.getTaskName(), "OnlineCalibration");
    }
}

TEST(OnlineCalibrationAsyncTask, PriorityGrowsWithKeyframesSinceTheLastRun) {
    Config_Vesk config;
    OnlineCalibrationAsyncTask task(config);
    struct Case {
        int32_t numKeyframes;
        float priority;
    };
    const Case cases[] = {{0, 0.f}, {2, 0.f}, {3, 0.525f}, {10, 0.7f}, {22, 1.0f}, {100, 2.95f}};
    for (const Case& c : cases) EXPECT_NEAR(priorityAt(task, c.numKeyframes), c.priority, 1e-5f) << c.numKeyframes;

    // After an accepted read-out at 22 keyframes the task waits for three more.
    CalibrationScene scene(11, 120);
    OnlineCalibrationAsyncTask sceneTask(scene.config);
    sceneTask.executeReadOut(scene.map.get());
    EXPECT_EQ(sceneTask.getNumKeyframesAtLastRun(), 22);
    EXPECT_TRUE(sceneTask.mWorkMapId.isValid());
    EXPECT_EQ(priorityAt(sceneTask, 24), 0.f);
    EXPECT_NEAR(priorityAt(sceneTask, 25), 0.525f, 1e-5f);
}

// The stereo selection refuses maps with too few or too weakly matched pairs;
// the run then has nothing to process and the keyframe count is not taken,
// but the task asks again only after three more keyframes.
TEST(OnlineCalibrationAsyncTask, StereoSelectionRefusals) {
    struct Case {
        const char* name;
        int numPairs, numPoints;
        bool stereo;
        const char* line;
    };
    const Case cases[] = {
        {"single camera", 8, 100, false, "Insufficient stereo pairs (0) for online calibration"},
        {"four pairs", 4, 100, true, "Insufficient stereo pairs with matches (4 < 5) for online calibration for camera cam1"},
        {"few shared points", 6, 14, true, "< 15 for the 5th match) for online calibration for camera cam1"},
    };
    for (const Case& c : cases) {
        CalibrationScene scene(c.numPairs, c.numPoints, c.stereo);
        OnlineCalibrationAsyncTask task(scene.config);
        LogCapture log(AR::Common::Logger::DEBUG);
        task.executeReadOut(scene.map.get());
        EXPECT_TRUE(hasLine(log, c.line)) << c.name;
        EXPECT_FALSE(task.mWorkMapId.isValid()) << c.name;
        EXPECT_EQ(task.getNumKeyframesAtLastRun(), 0) << c.name;
        EXPECT_EQ(task.getSelectedKeyframes().size(), 0u) << c.name;
        EXPECT_TRUE(task.getEngine().optData.observations.empty()) << c.name;
        const int32_t n = int32_t(scene.map->getNumKeyframes());
        EXPECT_EQ(priorityAt(task, n), 0.f) << c.name;
        EXPECT_NEAR(priorityAt(task, n + 3), 0.525f, 1e-5f) << c.name;
    }
}

// Keyframes that have not moved apart (a still start) are not handed to the
// engine: the run has nothing to process and the keyframe count is not taken,
// so the task asks again as the map grows. The scenes' points lie 4 to 8 m
// away (median depth about 6 m), so 3 % of it is about 18 cm.
TEST(OnlineCalibrationAsyncTask, WaitsForTheKeyframesToMove) {
    struct Case {
        float step; // metres between neighbouring primaries, 8 of them
        bool runs;
    };
    const Case cases[] = {{0.f, false}, {0.02f, false}, {0.05f, true}, {0.25f, true}};
    for (const Case& c : cases) {
        CalibrationScene scene(8, 150, true, c.step);
        OnlineCalibrationAsyncTask task(scene.config);
        LogCapture log(AR::Common::Logger::DEBUG);
        task.executeReadOut(scene.map.get());
        EXPECT_EQ(task.mWorkMapId.isValid(), c.runs) << c.step;
        EXPECT_EQ(task.getEngine().optData.observations.empty(), !c.runs) << c.step;
        EXPECT_EQ(task.getSelectedKeyframes().empty(), !c.runs) << c.step;
        EXPECT_EQ(task.getNumKeyframesAtLastRun(), c.runs ? 16 : 0) << c.step;
        EXPECT_EQ(hasLine(log, "Online calibration waits for the keyframes to move"), !c.runs) << c.step;
        // Waiting, the task never outranks a map save or load (priority 1):
        // it asks again after three more keyframes, at the lowest priority.
        EXPECT_EQ(priorityAt(task, 18), 0.f) << c.step;
        EXPECT_NEAR(priorityAt(task, 19), 0.525f, 1e-5f) << c.step;
    }
}

// The spread is the largest distance between primaries' centres, against the
// median depth of what they see; secondaries and outliers do not count.
TEST(OnlineCalibrationAsyncTask, SpreadOfTheSelection) {
    CalibrationScene scene(5, 150, true, 0.1f);
    OnlineCalibrationAsyncTask::KeyframeSet all;
    for (const auto* list : {&scene.primaries, &scene.secondaries})
        for (const auto& k : *list) all.insert(k.get());
    const OnlineCalibrationAsyncTask::Spread s = OnlineCalibrationAsyncTask::spreadOf(*scene.map, all);
    // Primaries 0 and 4 are 0.4 m apart in x, plus their small offsets.
    const AR::Math::Vec3F c0 = scene.primaries[0]->getPose().inverse().translation();
    const AR::Math::Vec3F c4 = scene.primaries[4]->getPose().inverse().translation();
    EXPECT_NEAR(s.metres, AR::Math::length(AR::Math::Vec3F(c4 - c0)), 1e-4f);
    EXPECT_GT(s.depth, 4.f);
    EXPECT_LT(s.depth, 8.f);
    // Without a primary there is nothing to span, and no depth to span it against.
    OnlineCalibrationAsyncTask::KeyframeSet secondaries;
    for (const auto& k : scene.secondaries) secondaries.insert(k.get());
    const OnlineCalibrationAsyncTask::Spread none = OnlineCalibrationAsyncTask::spreadOf(*scene.map, secondaries);
    EXPECT_EQ(none.metres, 0.f);
    EXPECT_TRUE(std::isinf(none.depth));
}

// Pairs are taken round by round until the target is reached; single
// keyframes top the set up when the pairs do not reach it.
TEST(OnlineCalibrationAsyncTask, SelectionReachesTheTarget) {
    struct Case {
        int numPairs;
        int32_t target;
        size_t selected;
        bool monoTopUp;
    };
    const Case cases[] = {{14, 24, 24, false}, {14, 5, 6, false}, {6, 24, 12, true}, {6, 0, 0, false}};
    for (const Case& c : cases) {
        CalibrationScene scene(c.numPairs, 150);
        scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration.targetNumKeyframes = c.target;
        // Outlier observations are never handed over.
        for (size_t j = 0; j < 10; ++j) {
            std::vector<std::pair<ObservationId, KeyframeId>> sightings;
            for (const SourceMapPoint::Observation* o : scene.points[j]->getObservations())
                sightings.push_back({o->getId(), o->getKeyframeId()});
            for (const auto& s : sightings)
                ASSERT_TRUE(scene.map->makeObservationOutlier(scene.points[j]->getId(), s.first, s.second));
        }
        OnlineCalibrationAsyncTask task(scene.config);
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_TRUE(task.prepareOptimization(scene.map.get())) << c.target;
        EXPECT_EQ(task.getSelectedKeyframes().size(), c.selected) << c.numPairs << " " << c.target;
        EXPECT_EQ(hasLine(log, "mono + stereo keyframes to online calibration"), c.monoTopUp) << c.target;
        // Every inlier observation of a chosen keyframe, none of the others.
        size_t inliers = 0;
        for (const SourceKeyframe* k : task.getSelectedKeyframes()) inliers += size_t(k->getNumInlierObservations());
        EXPECT_EQ(task.getEngine().optData.observations.size(), inliers) << c.target;
    }
}

// Keyframes that came from a map file are never chosen, however well matched.
TEST(OnlineCalibrationAsyncTask, LoadedKeyframesAreNeverChosen) {
    CalibrationScene scene(6, 150);
    KeyframeRecipe p;
    p.uid = 100;
    p.flags = KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED;
    p.cameraToWorld = scene.primaries[2]->getPose().inverse();
    p.camera = keyframeCamera(scene.rig, 0);
    const SourceKeyframe::Ptr primary = addKeyframe(*scene.map, p);
    KeyframeRecipe r = p;
    r.uid = 101;
    r.flags = KEYFRAME_LOADED;
    r.cameraIndex = 1;
    r.camera = keyframeCamera(scene.rig, 1);
    r.cameraToWorld = (scene.rightOfLeft * primary->getPose()).inverse();
    const SourceKeyframe::Ptr secondary = addKeyframe(*scene.map, r);
    KeyframeIdStereoVector group;
    group.push_back(secondary->getId());
    ASSERT_TRUE(scene.map->addStereoKeyframeGroup(primary->getId(), group));
    for (const auto& point : scene.points)
        for (const SourceKeyframe::Ptr& k : {primary, secondary})
            if (StereoScene::sees(*k, point->getPosition())) observe(*k, *point, StereoScene::F);
    ASSERT_GT(primary->countCommonMapPoints(*secondary), 15);

    OnlineCalibrationAsyncTask task(scene.config);
    ASSERT_TRUE(task.prepareOptimization(scene.map.get()));
    EXPECT_EQ(task.getSelectedKeyframes().size(), 12u);
    for (const SourceKeyframe* k : task.getSelectedKeyframes()) EXPECT_FALSE(k->isFlagSet(KEYFRAME_LOADED));
}

// A map whose calibration is off gets the refined one back; poses and points
// stay as they are.
TEST(OnlineCalibrationAsyncTask, RefinedCalibrationIsWrittenBack) {
    CalibrationScene scene(12, 200);
    scene.setFocalLengths(394.f, 406.f);
    const std::vector<Pose> poses = [&] {
        std::vector<Pose> p;
        for (const auto& k : scene.primaries) p.push_back(k->getPose());
        return p;
    }();
    const AR::Math::Vec3F point0 = scene.points[0]->getPosition();
    const uint32_t revision = scene.map->getMapRevision();
    const auto mapCameras = scene.map->getCameras();
    OnlineCalibrationAsyncTask task(scene.config);
    LogCapture log(AR::Common::Logger::WARNING);
    ASSERT_EQ(runToTheEnd(task, scene.map.get()), task.getEngine().numSteps());
    ASSERT_TRUE(task.getCalibrationResult());
    EXPECT_TRUE(task.needsMapperWakeUp());
    EXPECT_EQ(scene.map->getCameras(), mapCameras); // the same object, updated in place
    EXPECT_NEAR(scene.focalLength(0), 400.f, 1.5f);
    EXPECT_NEAR(scene.focalLength(1), 400.f, 1.5f);
    EXPECT_EQ(scene.map->getCameras()->getInfo().getOrigin(), AR::CV::CalibrationInfo::ONLINE_CALIBRATION);
    EXPECT_GT(scene.map->getMapRevision(), revision);
    // The map refreshes every keyframe from its primary and the new extrinsics
    // (the reference camera's is the identity), so only rounding may move them.
    for (size_t i = 0; i < poses.size(); ++i) EXPECT_LT(poseDifference(scene.primaries[i]->getPose(), poses[i]), 1e-6f);
    EXPECT_EQ(scene.points[0]->getPosition()[0], point0[0]);
}

// A run whose engine gets no observations produces nothing and leaves the
// map's calibration alone.
TEST(OnlineCalibrationAsyncTask, RunWithoutResultLeavesTheMapAlone) {
    CalibrationScene scene(12, 150);
    scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration.targetNumKeyframes = 0;
    scene.setFocalLengths(394.f, 406.f);
    const uint32_t revision = scene.map->getMapRevision();
    OnlineCalibrationAsyncTask task(scene.config);
    EXPECT_EQ(runToTheEnd(task, scene.map.get()), 1u);
    EXPECT_FALSE(task.getCalibrationResult());
    EXPECT_FALSE(task.needsMapperWakeUp());
    EXPECT_EQ(scene.focalLength(0), 394.f);
    EXPECT_EQ(scene.focalLength(1), 406.f);
    EXPECT_EQ(scene.map->getMapRevision(), revision);
}

// A run takes one solve per run of the task and gives the thread back in
// between: it keeps its rank without new keyframes, and the map's cameras
// change only at the write-back of its last step.
TEST(OnlineCalibrationAsyncTask, RunsOneSolveAtATime) {
    CalibrationScene scene(12, 200);
    scene.setFocalLengths(394.f, 406.f);
    OnlineCalibrationAsyncTask task(scene.config);
    const int32_t numKeyframes = int32_t(scene.map->getNumKeyframes());
    const float rank = priorityAt(task, numKeyframes);
    ASSERT_GT(rank, 0.f);
    const size_t numSteps = task.getEngine().numSteps();
    // Each round, then the check's: the candidate's refit, the rig in use's
    // settling, its rounds and its refit.
    ASSERT_EQ(numSteps, 2 * OnlineCalibrationAsyncTask::engineConfig().optimizationRounds.size() + 3);
    for (size_t step = 0; step + 1 < numSteps; ++step) {
        ASSERT_TRUE(runOnce(task, scene.map.get())) << step;
        EXPECT_TRUE(task.isRunning()) << step;
        EXPECT_FALSE(task.getCalibrationResult()) << step;
        EXPECT_EQ(scene.focalLength(0), 394.f) << step;
        EXPECT_EQ(priorityAt(task, numKeyframes), rank) << step;
    }
    runOnce(task, scene.map.get());
    EXPECT_FALSE(task.isRunning());
    ASSERT_TRUE(task.getCalibrationResult());
    EXPECT_NEAR(scene.focalLength(0), 400.f, 1.5f);
    EXPECT_EQ(priorityAt(task, numKeyframes), 0.f);
}

// A map cleared since the run began (a new map under the same name) ends the
// run between two steps, or drops its result at the last write-back.
TEST(OnlineCalibrationAsyncTask, AClearedMapEndsTheRun) {
    for (const bool atWriteBack : {false, true}) {
        SCOPED_TRACE(atWriteBack ? "before the last write-back" : "between two steps");
        CalibrationScene scene(12, 200);
        scene.setFocalLengths(394.f, 406.f);
        OnlineCalibrationAsyncTask task(scene.config);
        const size_t numSteps = task.getEngine().numSteps();
        for (size_t step = 0; step + 1 < numSteps; ++step) runOnce(task, scene.map.get());
        ASSERT_TRUE(task.isRunning());
        if (!atWriteBack) scene.map->clear();
        task.mWorkMapId = MapId();
        task.executeReadOut(scene.map.get());
        task.executeProcessing();
        if (atWriteBack) scene.map->clear();
        task.executeWriteBack(scene.map.get());
        EXPECT_FALSE(task.isRunning());
        EXPECT_FALSE(task.getCalibrationResult());
        EXPECT_FALSE(task.needsMapperWakeUp());
        EXPECT_EQ(scene.focalLength(0), 394.f);
    }
}

// A rolling-shutter rig: the map keeps the pixels each row saw while the
// keyframe moved (line time 30 us, 0.5 m/s sideways and a pitch of 0, 1 or
// 2 rad/s that changes from keyframe to keyframe: up to 6 px from the
// reference row's). The task fits its global-shutter cameras to the reference
// row's pixels, so the right rig stays and a wrong one comes back to it;
// fitted to the pixels as they are, both end 8 % short in focal length.
TEST(OnlineCalibrationAsyncTask, RollingShutterPixelsAreTakenToTheReferenceRow) {
    const struct {
        const char* name;
        float f0, f1;
        bool written;
    } cases[] = {{"the right rig", 400.f, 400.f, false}, {"a wrong rig", 394.f, 406.f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationScene scene(12, 200);
        constexpr float lineTime = 3e-5f;
        for (uint32_t i = 0; i < scene.map->getCameras()->size(); ++i) {
            AR::CV::RollingShutterCorrector<float>& rs = (*scene.map->getCameras())[i].getRSCorrector();
            rs.rsCorrectionEnable = true;
            rs.setLineTime(lineTime);
            rs.setReferenceRow(240.f);
        }
        for (auto* list : {&scene.primaries, &scene.secondaries})
            for (size_t n = 0; n < list->size(); ++n) {
                const SourceKeyframe::Ptr& k = (*list)[n];
                const float turn = float(n % 3);
                k->velocity.linear = AR::Math::Vec3F(0.5f, 0.f, 0.f) * lineTime;
                k->velocity.angular = AR::Math::Vec3F(turn, 0.2f, 0.f) * lineTime;
                const AR::CV::RollingShutterCorrector<float>& rs = k->getCamera()->getRSCorrector();
                for (const SourceKeyframe::Observation& record : k->getObservations()) {
                    SourceMapPoint* point = scene.map->getMapPointSet().getMapPoint(record.mapPointId);
                    ASSERT_TRUE(point);
                    SourceMapPoint::Observation* o = point->getObservation(record.observationId);
                    ASSERT_TRUE(o);
                    const AR::Math::Vec3F inCamera = k->getPose() * point->getPosition();
                    ASSERT_TRUE(rs.distort(o->location, inCamera, k->getIntrinsicCamera(), k->velocity));
                }
            }
        scene.setFocalLengths(c.f0, c.f1);
        OnlineCalibrationAsyncTask task(scene.config);
        ASSERT_GT(runToTheEnd(task, scene.map.get()), 1u);
        EXPECT_EQ(bool(task.getCalibrationResult()), c.written);
        for (uint32_t i = 0; i < 2; ++i) EXPECT_NEAR(scene.focalLength(i), 400.f, 0.4f) << i;
    }
}

} // namespace
