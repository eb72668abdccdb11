#include "SLAM/Mapper/OnlineCalibrationAsyncTask.h"

#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapPoint.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace SLAM {
namespace Mapper {

namespace {

using AR::CV::CamImageId;
using CamHash = AR::Common::hash<CamImageId>;
using StereoList = std::vector<OnlineCalibrationAsyncTask::CandidateStereoKF>;
using MonoList = std::vector<OnlineCalibrationAsyncTask::CandidateMonoKF>;
using StereoBySecondary = AR::Common::FlatMap<CamImageId, StereoList, CamHash>;
using StereoTable = AR::Common::FlatMap<CamImageId, StereoBySecondary, CamHash>;
using MonoTable = AR::Common::FlatMap<CamImageId, MonoList, CamHash>;

constexpr size_t MIN_STEREO_PAIRS = 5;
constexpr int32_t MIN_STEREO_MATCHES = 15;

// Process-wide and reused: only the lists are emptied, so they regrow into
// the capacity they had. Only the asynchronous task thread touches them.
StereoTable& stereoCandidates() {
    static StereoTable table;
    return table;
}
MonoTable& monoCandidates() {
    static MonoTable table;
    return table;
}

// The rig's id of the keyframe's camera; false for an index past the rig.
bool cameraIdOf(const SourceMap& map, const SourceKeyframe& keyframe, CamImageId& id) {
    const CameraVectorPtr& cameras = map.getCameras();
    if (!cameras || !AR_CHECK(keyframe.getCameraIndex() < cameras->size())) return false;
    id = (*cameras)[keyframe.getCameraIndex()].getCamId();
    return true;
}

} // namespace

OnlineCalibrationAsyncTask::Engine::Config OnlineCalibrationAsyncTask::engineConfig() {
    Engine::Config cfg;
    Engine::OneOptimizationConfig round;
    round.optimizeIntrinsics = true;
    round.optimizeExtrinsics = true;
    round.maxIterations = 20;
    round.useIntrinsicsPrior = false;
    round.useExtrinsicsPrior = false;
    // A map tracked on a wrong rig holds many observations a few pixels off
    // any rig; a single wide robust cut lets them pull the principal points
    // (1.3 px from the truth on the generator's 12 s sequence, against 0.6 px
    // after these rounds). Each narrower round starts where the last ended,
    // so it still sees the observations the rig was wrong about.
    for (const float threshold : {3.0f, 1.5f, 1.0f, 0.75f}) {
        round.tukeyThreshold = threshold;
        cfg.optimizationRounds.push_back(round);
    }
    cfg.fixedLengthExtrinsics = true;
    cfg.intrinsicParamSet.numDistortionParams = 1000;
    cfg.intrinsicParamSet.focalLength = true;
    cfg.intrinsicParamSet.principalPoint = true;
    // The tangential terms are held at the device's values: with the turn of
    // every keyframe they move the image almost as a principal-point shift
    // does, and free they took up 3 to 7 px of it.
    cfg.intrinsicParamSet.tangential = false;
    cfg.writeDebugOutput = false;
    // The pairs the selection takes at the default target: on fewer a fit
    // moved a right rig for a gain the check took.
    cfg.settledNumPoses = 12;
    return cfg;
}

OnlineCalibrationAsyncTask::OnlineCalibrationAsyncTask(const Config_Vesk& config)
    : calibrationSettings(config.SLAM.Mapper.AsynchronousMapperTaskManager.OnlineCalibration), slamConfig(config),
      onlineCalibration(std::make_unique<Engine>(engineConfig())) {}

OnlineCalibrationAsyncTask::~OnlineCalibrationAsyncTask() = default;

bool OnlineCalibrationAsyncTask::isEnabled() const {
    return calibrationSettings.enabled && slamConfig.SLAM.isTracker3_5;
}

float OnlineCalibrationAsyncTask::estimatePriority(const MapSummary& summary) {
    // A run in progress keeps the rank it began with, so that the tasks that
    // outrank it still come between its steps.
    if (onlineCalibration->isRunning()) return runPriority;
    const int32_t n = summary.numKeyframes;
    // Counted from the last read-out, found something or not: a priority that
    // kept growing over refused read-outs would outrank the map saver and
    // loader for good, and a save or load would wait for ever.
    const int32_t l = numKeyframesAtLastReadOut;
    lastPriority = n > l + 2 ? float(n - l) * 0.025f + 0.45f : 0.f;
    return lastPriority;
}

bool OnlineCalibrationAsyncTask::runStillValid(const SourceMap& sourceMap) const {
    const MapId& id = sourceMap.getMapInfo().id;
    return id.id == runMapId.id && id.instance == runMapId.instance &&
           sourceMap.getCameras() == onlineCalibration->calibration;
}

void OnlineCalibrationAsyncTask::executeReadOut(SourceMap* sourceMap) {
    calibrationResult.reset();
    if (onlineCalibration->isRunning()) {
        // Between two steps: the engine works on its own copies, so the map
        // only has to be the one the run read, with the same cameras.
        if (runStillValid(*sourceMap)) {
            mWorkMapId = runMapId;
            return;
        }
        AR_LOG_DEBUG("Online calibration run dropped: its map or its cameras changed");
        onlineCalibration->takeResult();
    }
    startRun = false;
    onlineCalibration->optData.clear();
    onlineCalibration->valData.clear();
    numKeyframesAtLastReadOut = int32_t(sourceMap->getNumKeyframes());
    if (!prepareOptimization(sourceMap)) return;
    onlineCalibration->calibration = sourceMap->getCameras();
    if (onlineCalibration->calibration) {
        onlineCalibration->optData.setupMemory(*onlineCalibration->calibration, onlineCalibration->getConfig());
        onlineCalibration->valData.setupMemory(*onlineCalibration->calibration, onlineCalibration->getConfig());
    }
    mWorkMapId = sourceMap->getMapInfo().id;
    runMapId = mWorkMapId;
    runPriority = std::max(lastPriority, kMinRunPriority);
    startRun = true;
    numKeyframesAtLastRun = int32_t(sourceMap->getNumKeyframes());
}

bool OnlineCalibrationAsyncTask::prepareOptimization(SourceMap* sourceMap) {
    selectedKeyframes.clear();
    if (!selectStereoKeyframes(sourceMap, selectedKeyframes)) return false;
    if (calibrationSettings.targetNumKeyframes > int32_t(selectedKeyframes.size()))
        selectMonoKeyframes(sourceMap, selectedKeyframes);
    // Keyframes taken from one place (the still start) see every point along
    // the same rays: the rig's best fit to them lies far from any rig (1 %
    // in focal length and 0.3 degrees from the right one), and its tiny
    // median passes the check.
    const Spread s = spreadOf(*sourceMap, selectedKeyframes);
    if (!selectedKeyframes.empty() && !(s.metres >= kMinSpreadOverDepth * s.depth)) {
        AR_LOG_DEBUG("Online calibration waits for the keyframes to move: they span %.3f m, under %.0f %% of the "
                     "median depth %.2f m",
                     double(s.metres), double(100.f * kMinSpreadOverDepth), double(s.depth));
        selectedKeyframes.clear();
        return false;
    }
    setupOptimization(sourceMap, selectedKeyframes);
    return true;
}

OnlineCalibrationAsyncTask::Spread OnlineCalibrationAsyncTask::spreadOf(const SourceMap& map,
                                                                        const KeyframeSet& keyframes) {
    std::vector<AR::Math::Vec3F> centres;
    std::vector<float> depths;
    for (const SourceKeyframe* k : keyframes) {
        if (map.getKeyframeForPrimaryCamera(*k) != k) continue;
        const Pose& pose = k->getPose();
        centres.push_back(pose.inverse().translation());
        for (const SourceKeyframe::Observation& record : k->getObservations()) {
            const SourceMapPoint* point = record.inlier ? map.getMapPointSet().getMapPoint(record.mapPointId) : nullptr;
            if (point) depths.push_back((pose * point->getPosition())[2]);
        }
    }
    Spread s;
    for (size_t i = 0; i < centres.size(); ++i)
        for (size_t j = i + 1; j < centres.size(); ++j)
            s.metres = std::max(s.metres, float(AR::Math::length(AR::Math::Vec3F(centres[i] - centres[j]))));
    if (depths.empty()) {
        s.depth = std::numeric_limits<float>::infinity();
        return s;
    }
    std::nth_element(depths.begin(), depths.begin() + ptrdiff_t(depths.size() / 2), depths.end());
    s.depth = depths[depths.size() / 2];
    return s;
}

void OnlineCalibrationAsyncTask::executeProcessing() {
    if (startRun) {
        startRun = false;
        if (!onlineCalibration->beginRun()) return;
    }
    if (!onlineCalibration->isRunning()) return;
    if (!onlineCalibration->runStep()) calibrationResult = onlineCalibration->takeResult();
}

void OnlineCalibrationAsyncTask::executeWriteBack(SourceMap* sourceMap) {
    if (!calibrationResult) return;
    // The map is lent again only now: a load or a clear since the last step
    // leaves a result fitted to cameras the map no longer has.
    if (!runStillValid(*sourceMap)) {
        AR_LOG_DEBUG("Online calibration result dropped: its map or its cameras changed");
        calibrationResult.reset();
        return;
    }
    sourceMap->updateCameras(calibrationResult);
}

bool OnlineCalibrationAsyncTask::selectStereoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes) {
    StereoTable& table = stereoCandidates();
    for (auto& primary : table)
        for (auto& secondary : primary.second) secondary.second.clear();
    const int32_t target = calibrationSettings.targetNumKeyframes;

    for (const SourceKeyframe::Ptr& k : sourceMap->getKeyframeSet().getKeyframes()) {
        if (!k || k->isFlagSet(KEYFRAME_LOADED)) continue;
        const SourceKeyframe* primary = sourceMap->getKeyframeForPrimaryCamera(*k);
        // A pair whose primary keyframe is gone cannot be used (the map reported it).
        if (!primary || primary->getCameraIndex() == k->getCameraIndex()) continue;
        const int32_t n = primary->countCommonMapPoints(*k);
        if (!(n > 0)) continue;
        CamImageId primaryId, secondaryId;
        if (!cameraIdOf(*sourceMap, *primary, primaryId) || !cameraIdOf(*sourceMap, *k, secondaryId)) continue;
        table[primaryId][secondaryId].push_back({k.get(), primary, n});
    }

    // Entries whose lists stay empty are keys kept from earlier runs.
    size_t numPrimaries = 0;
    StereoBySecondary* entry = nullptr;
    for (auto& primary : table) {
        size_t used = 0;
        for (auto& secondary : primary.second) {
            std::sort(secondary.second.begin(), secondary.second.end(),
                      [](const CandidateStereoKF& a, const CandidateStereoKF& b) {
                          return a.numCommonMapPoints > b.numCommonMapPoints;
                      });
            if (!secondary.second.empty()) ++used;
        }
        if (used == 0) continue;
        ++numPrimaries;
        if (!entry) entry = &primary.second;
    }
    if (numPrimaries > 1) AR_REPORT("stereoCandidates.size() <= 1");
    if (!entry) {
        AR_LOG_DEBUG("Insufficient stereo pairs (%zu) for online calibration", size_t(0));
        return false;
    }
    size_t numSecondaries = 0;
    for (auto& secondary : *entry)
        if (!secondary.second.empty()) ++numSecondaries;
    const CameraVectorPtr& cameras = sourceMap->getCameras();
    const size_t rigSize = cameras ? cameras->size() : 0;
    if (numSecondaries + 1 < rigSize) {
        AR_LOG_DEBUG("Insufficient stereo pairs (%zu) for online calibration", numPrimaries);
        return false;
    }
    size_t rounds = 0;
    for (auto& secondary : *entry) {
        const StereoList& list = secondary.second;
        if (list.empty()) continue;
        const std::string name(secondary.first.getName());
        if (list.size() < MIN_STEREO_PAIRS) {
            AR_LOG_DEBUG("Insufficient stereo pairs with matches (%zu < %d) for online calibration for camera %s",
                         list.size(), int(MIN_STEREO_PAIRS), name.c_str());
            return false;
        }
        const int32_t fifth = list[MIN_STEREO_PAIRS - 1].numCommonMapPoints;
        if (fifth < MIN_STEREO_MATCHES) {
            AR_LOG_DEBUG("Insufficient stereo matches (%d < %d for the %dth match) for online calibration for camera %s",
                         fifth, MIN_STEREO_MATCHES, int(MIN_STEREO_PAIRS), name.c_str());
            return false;
        }
        rounds = std::max(rounds, list.size());
    }
    for (size_t i = 0; i < rounds; ++i) {
        if (int64_t(keyframes.size()) >= int64_t(target)) break;
        for (auto& secondary : *entry) {
            if (secondary.second.size() <= i) continue;
            keyframes.insert(secondary.second[i].keyframe);
            keyframes.insert(secondary.second[i].primary);
        }
    }
    AR_LOG_DEBUG("Added %zu (target %d) stereo keyframes to online calibration", keyframes.size(), target);
    return true;
}

void OnlineCalibrationAsyncTask::selectMonoKeyframes(SourceMap* sourceMap, KeyframeSet& keyframes) const {
    MonoTable& table = monoCandidates();
    for (auto& camera : table) camera.second.clear();
    const int32_t target = calibrationSettings.targetNumKeyframes;
    for (const SourceKeyframe::Ptr& k : sourceMap->getKeyframeSet().getKeyframes()) {
        if (!k || k->isFlagSet(KEYFRAME_LOADED) || !(k->getNumInlierObservations() > 3)) continue;
        CamImageId id;
        if (!cameraIdOf(*sourceMap, *k, id)) continue;
        table[id].push_back({k.get(), k->getNumInlierObservations()});
    }
    size_t rounds = 0;
    for (auto& camera : table) {
        std::sort(camera.second.begin(), camera.second.end(), [](const CandidateMonoKF& a, const CandidateMonoKF& b) {
            return a.numInlierObservations > b.numInlierObservations;
        });
        rounds = std::max(rounds, camera.second.size());
    }
    for (size_t i = 0; i < rounds; ++i) {
        if (int64_t(keyframes.size()) >= int64_t(target)) break;
        for (auto& camera : table)
            if (camera.second.size() > i) keyframes.insert(camera.second[i].keyframe);
    }
    AR_LOG_DEBUG("Added %zu (target %d) mono + stereo keyframes to online calibration", keyframes.size(), target);
}

void OnlineCalibrationAsyncTask::setupOptimization(SourceMap* sourceMap, const KeyframeSet& keyframes) const {
    const SourceMapPointSet& points = sourceMap->getMapPointSet();
    for (const SourceKeyframe* k : keyframes) {
        if (k->isFlagSet(KEYFRAME_LOADED)) AR_REPORT("!kf->isFlagSet(KEYFRAME_LOADED)");
        const SourceKeyframe* primary = sourceMap->getKeyframeForPrimaryCamera(*k);
        CamImageId camId;
        if (!primary || !cameraIdOf(*sourceMap, *k, camId)) continue;
        // The map keeps the pixels a rolling shutter saw; the engine's cameras
        // are global-shutter ones. Fitted as they were, a walk's row-by-row
        // shifts moved a right rig by 0.3 % and 3 px.
        const AR::CV::RollingShutterCorrector<float>* rs =
            k->getCamera() && k->getCamera()->getRSCorrector().rsCorrectionEnable ? &k->getCamera()->getRSCorrector()
                                                                                  : nullptr;
        for (const SourceKeyframe::Observation& record : k->getObservations()) {
            if (!record.inlier) continue;
            // A record the map cannot resolve is left out rather than read.
            const SourceMapPoint* point = points.getMapPoint(record.mapPointId);
            if (!AR_CHECK(point != nullptr)) continue;
            const SourceMapPoint::Observation* observation = point->getObservation(record.observationId);
            if (!AR_CHECK(observation != nullptr)) continue;
            AR::Math::Vec2F pixel = observation->location;
            if (rs) {
                // The pixel of the keyframe's reference row, at the point's depth.
                AR::Math::Vec3F pointGS;
                AR::Math::Vec2F idealGS;
                const float depth = (k->getPose() * point->getPosition())[2];
                if (!rs->correct(pointGS, pixel, idealGS, observation->location, depth, k->getIntrinsicCamera(),
                                 k->velocity))
                    continue;
            }
            onlineCalibration->addObservation(point->getPosition(), primary->getPose(), pixel, camId, false);
        }
    }
}

} // namespace Mapper
} // namespace SLAM
