// SLAM::Mapper::OnlineCalibrationAsyncTask: refines the rig calibration of the
// source map in the background. Once enough keyframes have been added since
// its last run, the read-out picks stereo pairs first (they tie the cameras'
// extrinsics together), tops them up with single keyframes of every camera,
// and hands their inlier observations to the online calibration engine, which
// copies every pose and point it needs while the map is held (a rolling
// shutter's pixels first taken to the keyframe's reference row, from its
// velocity and the point's depth, since the engine's cameras are
// global-shutter ones). Processing runs the engine without the lock, one
// solve per run of the task (each round, then the check's), so that no run
// holds the task thread for the whole solve: between them the task keeps the
// rank it began with, and the read-out only checks that the map and its
// cameras are still the run's. The last step's write-back hands a returned calibration to
// SourceMap::updateCameras. Poses and points are never written back.
//
// Runs only when "OnlineCalibration.enabled" is set and the mapper belongs to
// the Tracker 3.5 back-end (the keyless isTracker3_5 flag its mapping bridge
// sets). Threads: everything on the task manager's thread; no locks of its own.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/SourceKeyframe.h"

#include "AR/CV/CameraCalibration/OnlineCalibration.h"
#include "AR/Common/FlatSet.h"

#include <cstdint>
#include <memory>

namespace SLAM {

class SourceMap;

namespace Mapper {

// One FNV-1a step on the keyframe's 16-bit unique id.
struct KeyframeHashById {
    uint32_t operator()(const SourceKeyframe* keyframe) const {
        const uint32_t id = keyframe->getId().getUniqueId().get();
        return (id ^ 0x811c9dc5u) * 16777619u;
    }
};

class OnlineCalibrationAsyncTask : public AsynchronousMapperTask {
public:
    using Settings = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_OnlineCalibration;
    using Engine = AR::CV::CameraCalibration::OnlineCalibration<float>;
    using KeyframeSet = AR::Common::FlatSet<const SourceKeyframe*, KeyframeHashById>;

    struct CandidateStereoKF {
        const SourceKeyframe* keyframe = nullptr; // of a secondary camera
        const SourceKeyframe* primary = nullptr;  // the same rig frame's primary-camera keyframe
        int32_t numCommonMapPoints = 0;
    };
    struct CandidateMonoKF {
        const SourceKeyframe* keyframe = nullptr;
        int32_t numInlierObservations = 0;
    };

    // How far apart the selection's primary keyframes must be before a run,
    // as a share of the median depth of the points they see (3 %: 9 cm at 3 m).
    static constexpr float kMinSpreadOverDepth = 0.03f;
    // The rank of a run begun without an estimate (the least the estimate gives).
    static constexpr float kMinRunPriority = 0.525f;

    // The engine's fixed settings (rounds over intrinsics and extrinsics under
    // ever narrower robust weights).
    static Engine::Config engineConfig();

    // config must outlive the task; it is read at every call.
    explicit OnlineCalibrationAsyncTask(const Config_Vesk& config);
    ~OnlineCalibrationAsyncTask() override;

    const char* getTaskName() const override { return "OnlineCalibration"; }
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    bool needsMapperWakeUp() const override { return bool(calibrationResult); }
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    // The largest distance between two primary keyframes of a selection and
    // the median depth of their inlier observations (infinite without any).
    struct Spread {
        float metres = 0.f, depth = 0.f;
    };
    static Spread spreadOf(const SourceMap& map, const KeyframeSet& keyframes);

    // The selection half of the read-out: true when the selection succeeded
    // and its keyframes are far enough apart.
    bool prepareOptimization(SourceMap* sourceMap);
    // False, adding nothing, when the map holds too few well-matched stereo pairs.
    bool selectStereoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes);
    void selectMonoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes) const;
    // The inlier observations of every chosen keyframe into the engine's optimisation set.
    void setupOptimization(SourceMap* sourceMap, const KeyframeSet& keyframes) const;

    const Engine& getEngine() const { return *onlineCalibration; }
    const KeyframeSet& getSelectedKeyframes() const { return selectedKeyframes; }
    const Engine::CalibrationPtr& getCalibrationResult() const { return calibrationResult; }
    int32_t getNumKeyframesAtLastRun() const { return numKeyframesAtLastRun; }
    // A run is between two of its steps.
    bool isRunning() const { return startRun || onlineCalibration->isRunning(); }

private:
    const Settings& calibrationSettings;
    const Config_Vesk& slamConfig;
    Engine::CalibrationPtr calibrationResult;
    std::unique_ptr<Engine> onlineCalibration;
    int32_t numKeyframesAtLastRun = 0;
    // At the last read-out, whatever it found.
    int32_t numKeyframesAtLastReadOut = 0;
    KeyframeSet selectedKeyframes;
    // The run in progress: its map, its rank, and whether processing begins it.
    MapId runMapId;
    float lastPriority = 0.f;
    float runPriority = 0.f;
    bool startRun = false;

    bool runStillValid(const SourceMap& sourceMap) const;
};

} // namespace Mapper
} // namespace SLAM
