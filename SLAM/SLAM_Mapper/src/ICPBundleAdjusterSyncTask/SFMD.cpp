/*
 * Optimises a set of camera poses from relative poses measured between pairs of keyframes. The
 * caller clears the lists, adds each keyframe's camera and constraint data in the same order, sets
 * the camera model and then starts the optimisation. That first aligns each pair not yet tried by
 * ICP, turns the successful ones into observations, and then runs a Levenberg-Marquardt solve that
 * changes the camera poses in place. Pair results are cached by keyframe id and outlive a clear,
 * so later runs only align new pairs.
 */
#include "SLAM/Mapper/SFMD.h"

#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/LMSolver.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/WeightFunctions.h"

namespace SLAM {
namespace Mapper {

namespace {

using AR::Common::Logger;

bool atLeast(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

const char* stateName(uint8_t state) {
    return state == 0 ? "unknown" : (state == 1 ? "overlap" : "not overlap");
}

AR::Math::SE3<double> toDouble(const Pose& p) { return AR::Math::SE3<double>(p); }
Pose toFloat(const AR::Math::SE3<double>& p) { return Pose(p); }

} // namespace

SFMD::SFMD(const Config_Vesk& config, double errorBound_, double deltaErrorThreshold_, double maxDeltaThreshold_)
    : errorBound(errorBound_), deltaErrorThreshold(deltaErrorThreshold_), maxDeltaThreshold(maxDeltaThreshold_),
      poseEstimator(new SFMD_Helpers::ICPPoseEstimator(config)) {}

SFMD::~SFMD() = default;

// Empties the per-run lists but leaves precomputedObs alone; the caller clears that cache itself
// when the map is a different one.
void SFMD::clear(uint32_t n) {
    cameras.resize(0);
    if (cameras.capacity() < n) cameras.adjustBlock(n);
    observations.resize(0);
    // For 4 cameras this gives 10 entries, enough for the 6 pairs with i < j.
    const uint32_t pairs = n * (n + 1) / 2;
    if (observations.capacity() < pairs) observations.adjustBlock(pairs);
    constraintInfos.resize(0);
    if (constraintInfos.capacity() < n) constraintInfos.adjustBlock(n);
}

// The returned index must equal the one addConstraintInfo returns for the same keyframe, because
// computeObservations looks up both lists with one index.
uint32_t SFMD::addCamera(const Pose& pose, const KeyframeId& id) {
    cameras.push_back(CameraParams{toDouble(pose), id});
    return cameras.size() - 1;
}

uint32_t SFMD::addConstraintInfo(ICPFeatures::ConstPtr features, AR::Common::SmartPtr<const AR::Common::Image> depth,
                                 const KeyframeId& id) {
    constraintInfos.push_back(ConstraintInfo{features, depth, id});
    return constraintInfos.size() - 1;
}

void SFMD::addObservation(uint32_t first, uint32_t second, const Pose& measurement) {
    Observation o;
    o.first = first;
    o.second = second;
    o.measurement = toDouble(measurement);
    observations.push_back(o);
}

// Finds or creates the cache entry of an ordered pair. The first id fills the upper 16 bits of the
// key, so ids 3 and 5 give 3 * 65536 + 5 = 196613, while 5 and 3 give another key. The key is
// unique only as long as the second id fits in 16 bits. Inserting leaves an existing entry as it
// is, so a fresh one in state 0 appears only for a new pair.
SFMD::PrecomputedOb& SFMD::precomputed(KeyframeId::UniqueId first, KeyframeId::UniqueId second) {
    const uint32_t key = (uint32_t(first.get()) << 16) | uint32_t(second.get());
    return precomputedObs.insert({key, PrecomputedOb()}).first->second;
}

void SFMD::computeObservations(bool bothOrders) {
    if (atLeast(Logger::VERBOSE)) AR_LOG_VERBOSE("SFMD::computeObservations() - start");
    const uint32_t n = cameras.size();
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (exitFlag) return;
        for (uint32_t j = bothOrders ? 1 : i + 1; j < n; ++j) {
            if (j != i) {
                const KeyframeId::UniqueId u1 = cameras[i].id.getUniqueId(), u2 = cameras[j].id.getUniqueId();
                PrecomputedOb& e = precomputed(u1, u2);
                if (atLeast(Logger::VERBOSE))
                    AR_LOG_VERBOSE("SFMD::computeObservations %.2zu--%.2zu : %s", size_t(i), size_t(j),
                                   stateName(e.state));
                // Only an untried pair is aligned. A failure is remembered as state 2 and not
                // tried again while the cache lives, and a missing depth image counts as such a
                // failure.
                if (e.state == 0) {
                    const Pose A = toFloat(cameras[i].pose.inverse());
                    const Pose B = toFloat(cameras[j].pose);
                    const ConstraintInfo& first = constraintInfos[i];
                    const ConstraintInfo& second = constraintInfos[j];
                    ++mNumEstimates;
                    const bool found =
                        second.depthImage &&
                        poseEstimator->estimateTransformation(camera, first.features, A, first.id, *second.depthImage, B);
                    if (!found) {
                        e.state = 2;
                    } else {
                        // The refined pose of j carries i's points into j; with i's camera-to-world first.
                        e.relativePose = poseEstimator->poseRefiner.pose * toFloat(cameras[i].pose.inverse());
                        e.state = 1;
                    }
                }
                if (e.state == 1) {
                    addObservation(i, j, e.relativePose);
                    if (atLeast(Logger::VERBOSE))
                        AR_LOG_VERBOSE("SFMD::computeObservations() - adding observation keyframe %d and %d",
                                       int(u1.get()), int(u2.get()));
                }
            }
            // Polled after each pair because one alignment can be slow. The last pair is left to
            // the caller's own check, since nothing more would be skipped here.
            if (j + 1 < n && exitFlag) return;
        }
    }
    if (atLeast(Logger::INFO)) AR_LOG_INFO("SFMD::computeObservations() - end");
}

// Measures the pairs, then solves for all camera poses. With no observation, or with the exit flag
// up before the solve, it returns a default result and leaves the poses as they were.
SFMDResult<SFMD::PREC> SFMD::optimizeBothKeyframes(ICPBundlerStats& stats) {
    if (atLeast(Logger::INFO)) AR_LOG_INFO("SFMD::optimizeBothKeyframes() - start");
    optimizationTiming.beginSection(true);
    observationTiming.beginSection(true);
    computeObservations(false);
    stats.observationTime = observationTiming.getDuration(true);
    if (observations.empty()) {
        if (atLeast(Logger::INFO)) AR_LOG_INFO("SFMD::optimizeBothKeyframes() - there is no valid observations");
        return SFMDResult<PREC>();
    }
    if (exitFlag) return SFMDResult<PREC>();

    using namespace AR::Math::Optimization;
    System<double> system(0, 0);
    TukeyWeight<double> tukey;
    for (Observation& o : observations)
        system.addAD<6>(o, cameras[o.first].pose, cameras[o.second].pose, &tukey);
    double initialError = 0.0;
    for (auto& entry : system.constraintSets) initialError += entry.second->evaluate(system, true);

    LMSolver<double, SparseLinearSolver, TableKernel> solver;
    // A negative limit becomes 0; converted directly, -1 would turn into 4294967295 iterations.
    solver.maxIterations = unsigned(maxIterations > 0 ? maxIterations : 0);
    solver.deltaInfThreshold = maxDeltaThreshold;
    solver.errorL2Threshold = errorBound;
    solver.deltaErrorThreshold = deltaErrorThreshold;
    const Solver<double>::Result result = solver.solve(system);
    if (atLeast(Logger::INFO))
        AR_LOG_INFO("SFMD::optimizeBothKeyframes() - end of iterations: %zu iterations, %zu updates",
                    result.inversions, result.updates);

    // This clock was started before computeObservations, so the time includes observationTime.
    stats.optimizationTime = optimizationTiming.getDuration(true);
    stats.finalError = float(result.error);
    stats.errorReduction = float(initialError - result.error);
    stats.numIterations = uint32_t(result.inversions);
    stats.numCameras = cameras.size();
    stats.numObservations = observations.size();
    stats.interrupted = exitFlag;
    // A flag raised during the solve is reported as an interruption and then lowered, so it does
    // not stop the next run.
    exitFlag = false;

    SFMDResult<PREC> out;
    out.error = result.error;
    out.iterations = uint32_t(result.inversions);
    // The caller copies poses back only when this count is not zero.
    out.updates = uint32_t(result.updates);
    return out;
}

} // namespace Mapper
} // namespace SLAM
