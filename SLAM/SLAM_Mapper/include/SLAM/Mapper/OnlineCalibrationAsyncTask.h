// SLAM::Mapper::OnlineCalibrationAsyncTask: refines the rig calibration of the
// source map in the background. Once enough keyframes have been added since
// its last run, the read-out picks stereo pairs first (they tie the cameras'
// extrinsics together), tops them up with single keyframes of every camera,
// and hands their inlier observations to the online calibration engine, which
// copies every pose and point it needs while the map is held. Processing runs
// the engine without the lock; the write-back hands a returned calibration to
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

    // Stereo pairs every secondary camera needs before a run: on fewer the
    // cameras are not determined by the map (their best fit lies up to 2.5 %
    // in focal length and tens of pixels in principal point from the truth).
    static constexpr size_t kMinStereoPairs = 11;

    // The engine's fixed settings (one round over intrinsics and extrinsics).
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

    // The selection half of the read-out: true when the stereo selection succeeded.
    bool prepareOptimization(SourceMap* sourceMap);
    // False, adding nothing, when the map holds too few well-matched stereo pairs.
    bool selectStereoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes);
    void selectMonoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes) const;
    // The inlier observations of every chosen keyframe into the engine's optimisation set.
    void setupOptimization(SourceMap* sourceMap, const KeyframeSet& keyframes) const;

    // The fewest candidate pairs of a secondary camera in the last stereo selection.
    size_t getStereoPairsFound() const { return stereoPairsFound; }
    void setMinStereoPairs(size_t pairs) { minStereoPairs = pairs; }

    const Engine& getEngine() const { return *onlineCalibration; }
    const KeyframeSet& getSelectedKeyframes() const { return selectedKeyframes; }
    const Engine::CalibrationPtr& getCalibrationResult() const { return calibrationResult; }
    int32_t getNumKeyframesAtLastRun() const { return numKeyframesAtLastRun; }

private:
    const Settings& calibrationSettings;
    const Config_Vesk& slamConfig;
    Engine::CalibrationPtr calibrationResult;
    std::unique_ptr<Engine> onlineCalibration;
    int32_t numKeyframesAtLastRun = 0;
    // At the last read-out, whatever it found.
    int32_t numKeyframesAtLastReadOut = 0;
    KeyframeSet selectedKeyframes;
    size_t stereoPairsFound = 0;
    size_t minStereoPairs = kMinStereoPairs;
};

} // namespace Mapper
} // namespace SLAM
