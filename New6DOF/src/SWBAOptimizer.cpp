/*
 * Sliding-window bundle adjustment over keyframe poses, velocities, map points and, on the mapper
 * thread, IMU biases. setupConstraints picks keyframes and points, fills the solver system and
 * marks values outside the window as constant; solve then minimises the error. The tracker's
 * instance goes through optimizeWithOutlierRemoval, which alternates solving with dropping bad
 * observations, while the mapper's instance stores its result through
 * writeBackOptimizedParameters. Both later steps consult the tables filled during setup, so these
 * have to stay unchanged until then.
 */
#include "New6DOF/SWBAOptimizer.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/Optimization/Constraints.h"
#include "Common/VIO/Debugging.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace New6DOF {

namespace {

using AR::Common::Logger;
namespace Opt = AR::Math::Optimization;

// Verbosity as a plain number. INFO ranks above DEBUG here, so the checks further down read: above
// 1 for warnings, above 2 for debug text and above 3 for info text.
int level() { return int(Logger::getInstance().getLevel()); }

void logText(const std::string& text, Logger::LEVEL at) { AR::Common::logMultilineString(text, at); }

// Six digits after the point; every NaN reads "nan" (0/0 carries a sign bit on some hosts).
std::string fixed(float v) {
    if (std::isnan(v)) return "nan";
    return AR::Common::StringTool::format_string("%f", double(v));
}

// An all-zero square-root information matrix marks an observation that must not count: its
// residual would be zero wherever the point lies. A NaN entry compares unequal to zero and
// therefore still counts as information.
bool hasInformation(const PointWithSqrtInfo& m) {
    const AR::Math::Matrix22F& S = m.sqrtInfo;
    return !(S(0, 0) == 0.0f && S(0, 1) == 0.0f && S(1, 0) == 0.0f && S(1, 1) == 0.0f);
}

// Unset is the pair (-1, -1) in cam. A single coordinate of -1 is still a measurement, so both are
// tested.
bool measured(const PointWithSqrtInfo& m) { return !(m.cam[0] == -1.0f && m.cam[1] == -1.0f); }

// The trajectory entry of exactly that time (bisection), or end.
Trajectory::const_iterator entryAt(const Trajectory& trajectory, TimeStamp t) {
    // Needs the trajectory in ascending time order. lower_bound stops at the first entry not
    // before t: with entries at 10 and 20, a search for 15 lands on 20, and the equality test
    // turns that into end.
    auto it = std::lower_bound(trajectory.begin(), trajectory.end(), t,
                               [](const Trajectory::value_type& e, TimeStamp v) { return e.first < v; });
    return it != trajectory.end() && it->first == t ? it : trajectory.end();
}

std::string poseText(const OptimizablePose& p) {
    const auto& R = p.rotation().matrix();
    const V3& t = p.translation();
    return AR::Math::to_string(AR::Math::Matrix<float, 3, 4>(R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1),
                                                             R(1, 2), t[1], R(2, 0), R(2, 1), R(2, 2), t[2]));
}

} // namespace

std::unique_ptr<Optimizer> Optimizer::makeOptimizer(const New6DOFParams& parameters, bool isMapperThread) {
    return std::make_unique<SWBAOptimizer>(parameters, isMapperThread);
}

// ------------------------------------------------------------------ construction, solve, write-back

SWBAOptimizer::SWBAOptimizer(const New6DOFParams& params, bool isMapperThread)
    : parameters(params), imuWeight(params.SWOptimization.thresholdForIMU),
      residualWeight(params.SWOptimization.thresholdForResiduals),
      tukeyWeight(params.SWOptimization.reprojectionErrorThresholdSigma) {
    solver.initialRegularization = 0.01f;
    solver.regularizationMethod = AR::Math::RegularizationMethod(1);
    imuParamPrior.value = IMUParamSet::Params(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    imuParamPrior.weights = imuParamPrior.value;
    OptimizerConfig& c = optimizerConfig;
    c.isMapperThread = isMapperThread;
    // The two threads' records carry the same fields under different sections.
    auto take = [&](const auto& section) {
        c.robustIMUConstraint = section.robustIMUConstraint;
        c.slidingWindowLength = section.slidingWindowLength;
        c.maxMapPointsInOptimization = section.maxMapPointsInOptimization;
        c.robustMode = uint8_t(section.robustMode);
        c.useIMULocalConstraints = section.useIMULocalConstraints;
        c.useADConstraints = section.useADConstraints;
        // Only a starting value for the tracker: optimizeWithOutlierRemoval sets the iteration
        // limit anew before each run.
        solver.maxIterations = unsigned(section.maxIters);
    };
    if (isMapperThread)
        take(params.BackgroundMapOptimizer);
    else
        take(params.SWOptimization);
    // Biases are solved for on the mapper thread alone, and only if the parameter set has a
    // dimension. Otherwise this flag keeps them out of the system.
    c.optimizeIMUParams = isMapperThread && params.imuParamSet.dimension > 0;
}

// Adds up the constraints of all sets in the system. Zero makes solve and the write-back take
// their early exits, and the tracker's run schedule divides by this count.
size_t SWBAOptimizer::numConstraints() const {
    size_t n = 0;
    for (const auto& entry : system.constraintSets) n += entry.second->constraintNumbers.size();
    return n;
}

// Runs the solver once on what the last setup put into the system and records the outcome. The
// solver changes the prepared values in place, so nothing has to be copied out here. An empty
// system is left alone.
void SWBAOptimizer::solve(TrackerCoreStatistics& statistics) {
    const size_t n = numConstraints();
    if (system.numVariables() == 0 || n == 0) {
        if (level() > 1)
            AR_LOG_WARNING("No constraints in optimization (mapper=%d)", optimizerConfig.isMapperThread ? 1 : 0);
        return;
    }
    Timer timer(statistics.timingStats, "SWBASolve");
    solver.variableSort = 0;
    const Solver::Result result = solver.solve(system);
    if (level() > 2) {
        logText(result.describe() + " Error before " + std::to_string(result.initialError) +
                    ", after=" + std::to_string(result.error),
                Logger::DEBUG);
        AR_LOG_DEBUG("Optimization took %fs, #evals=%zu #derivs=%zu #inversions=%zu. %zu v'bles (%zu active), %zu "
                     "constr.",
                     double(result.time), result.evaluations, result.derivatives, result.inversions,
                     system.numVariables(), size_t(system.activeVariables.size()), n);
    }
    if (!(result.error < result.initialError) && !std::isnan(result.error) && !std::isnan(result.initialError) &&
        level() != Logger::OFF)
        AR_LOG_ERROR("No reduction in error. Possibly 0 assignments.");
    statistics.performanceStats.addStat("Opt-RelFinalError", result.error / result.initialError);
    statistics.performanceStats.addStat("Opt-Iters", float(result.inversions));
}

// Stores the mapper's result in the map and releases the locks taken during setup. Active
// keyframes and points are written, constant ones only unlocked, then the biases follow and the
// held references are dropped last. Call it after solve and before the next setup, which clears
// the tables walked here.
void SWBAOptimizer::writeBackOptimizedParameters() {
    if (!optimizerConfig.isMapperThread) AR_REPORT("optimizerConfig.isMapperThread");
    if (system.numVariables() == 0 || numConstraints() == 0) {
        if (level() > 1) AR_LOG_WARNING("Mapper optimization didn't happen. No constraints.");
        // Without IMU constraints setup still took the window's velocities; a
        // flag left set would fail every later write-back of the keyframe.
        for (auto& entry : activeKeyframes)
            if (const KeyframePtr kf = entry.second.lock()) kf->velocity_s.unlock();
        releaseHeld();
        return;
    }
    AR_ASSERT(activeKeyframes.size() > 0);
    AR_ASSERT(activeMapPoints.size() > 0);
    for (auto& entry : activeKeyframes) {
        const KeyframePtr kf = entry.second.lock();
        if (!AR_CHECK(kf)) continue;
        const bool inIMU = imuKeyframes.count(entry.first) > 0;
        // Setup took the velocity of a keyframe without IMU constraint too
        // (IMU off): that copy is dropped, not written.
        if (!inIMU) kf->velocity_s.unlock();
        kf->writeBack(inIMU);
    }
    for (auto& entry : activeMapPoints) {
        const MapFeaturePtr f = entry.second.lock();
        if (!AR_CHECK(f)) continue;
        f->writeBack();
    }
    // Constant values were locked by their setup too: nothing of theirs is written.
    for (auto& entry : fixedMapPoints)
        if (const MapFeaturePtr f = entry.second.lock()) f->optimizableLocation().unlock();
    // Both sets may also name active keyframes, because adding their observations and IMU
    // constraints records them there. Unlocking drops a copy that was not written, so this loop
    // has to come after the write-back above.
    for (const TimeSet* set : {&fixedKeyframes, &imuKeyframes}) {
        for (TimeStamp t : *set) {
            const KeyframePtr kf = activeMapComp ? activeMapComp->getKeyframe(t) : nullptr;
            if (!kf) continue;
            kf->pose_s.unlock();
            kf->velocity_s.unlock();
        }
    }
    if (optimizerConfig.optimizeIMUParams && activeMapComp) {
        IMUParams<float>& p = activeMapComp->imuParams;
        const IMUParamSet& set = parameters.imuParamSet;
        const auto biasesText = [&](const char* when) {
            return std::string(when) + "activeMapComp->imuParams.getAbias()=" + AR::Math::to_string(p.getAbias()) +
                   " activeMapComp->imuParams.getWbias()=" + AR::Math::to_string(p.getWbias()) + " ";
        };
        if (level() > 2) logText(biasesText("Before:"), Logger::DEBUG);
        for (int k = 0; k < 3; ++k) {
            if (set.optimizeAbias) p.aBias[k] = optimizedIMUParams[set.abiasOffset + k];
            if (set.optimizeWbias) p.wBias[k] = optimizedIMUParams[set.wbiasOffset + k];
        }
        if (level() > 2) logText(biasesText("After: "), Logger::DEBUG);
        // The preintegrated measurements depend on the biases, so they are recomputed once the new
        // ones are stored. This covers the whole component, not just the window; going through
        // laterConstraint alone avoids handling a constraint shared by two neighbours twice.
        for (const auto& entry : activeMapComp->keyframes)
            if (entry.second && entry.second->laterConstraint) entry.second->laterConstraint->reintegrate();
    }
    releaseHeld();
}

// 0 is active, 1 fixed, 2 anything else, which includes a keyframe drawn in only by an IMU
// constraint. The active table must be asked first, because fixedKeyframes also collects window
// keyframes that observe active points.
int SWBAOptimizer::getKFStatus(TimeStamp time) const {
    if (activeKeyframes.count(time)) return 0;
    if (fixedKeyframes.count(time)) return 1;
    return 2;
}

// Same codes for points: 0 active, 1 fixed, 2 neither. A point chosen as active that contributed
// no usable observation was erased during setup and reads 2.
int SWBAOptimizer::getMapPointStatus(const MapFeature& mapFeat) const {
    if (activeMapPoints.count(mapFeat.getId())) return 0;
    if (fixedMapPoints.count(mapFeat.getId())) return 1;
    return 2;
}

void SWBAOptimizer::reset() {
    activeMapPoints.clear();
    fixedMapPoints.clear();
    activeKeyframes.clear();
    fixedKeyframes.clear();
    imuKeyframes.clear();
}

// Finds a keyframe by its exact time stamp and yields null if there is none. activeMapComp must be
// set before the call.
KeyframePtr SWBAOptimizer::keyframeAt(TimeStamp t) const {
    auto it = activeMapComp->keyframes.find(t);
    return it == activeMapComp->keyframes.end() ? nullptr : it->second;
}

// Strong references for the mapper thread, so an object outlives the solver's references into it
// even if the map lets go of it meanwhile. The same object may be pushed many times, once per
// observation, so unlocking it repeatedly in abandonHeld has to stay harmless.
void SWBAOptimizer::hold(const KeyframePtr& kf) {
    if (optimizerConfig.isMapperThread && kf) heldKeyframes.push_back(kf);
}
void SWBAOptimizer::hold(const MapFeaturePtr& mapFeat) {
    if (optimizerConfig.isMapperThread && mapFeat) heldMapFeatures.push_back(mapFeat);
}
void SWBAOptimizer::releaseHeld() {
    heldKeyframes.clear();
    heldMapFeatures.clear();
}
void SWBAOptimizer::abandonHeld() {
    // After a write-back nothing is held. A job replaced before its
    // write-back keeps its values, but no flag of it may stay set: a locked
    // value is reported when it is cleared or destroyed.
    for (const KeyframePtr& kf : heldKeyframes) {
        kf->pose_s.unlock();
        kf->velocity_s.unlock();
    }
    for (const MapFeaturePtr& mapFeat : heldMapFeatures)
        mapFeat->optimizableLocation().unlock();
    releaseHeld();
}

// ------------------------------------------------------------------ window selection

void SWBAOptimizer::selectActiveKeyframesForTracker(TrackerCoreStatistics& statistics) {
    Timer timer(statistics.timingStats, "SelectActiveKF");
    MapComponent& comp = *activeMapComp;
    AR_ASSERT(comp.numKeyframes() > 0);
    // The window of L keyframes is filled in two stages: the newest ones first, then older ones
    // that share the most points with them. If the whole component fits into L, everything is
    // taken and the initial pose is tied down. In a larger component that is not done here; older
    // keyframes that see active points become constants instead and hold the window in place.
    const size_t L = size_t(std::max(optimizerConfig.slidingWindowLength, 0));
    if (comp.numKeyframes() <= L) {
        for (const auto& entry : comp.keyframes) activeKeyframes.insert({entry.first, entry.second});
        fixInitialPose();
        return;
    }
    // Mode 0 takes the component's own active window as the newest part and leaves the rest of L
    // for older keyframes. In other modes the newest L fill the window, so no places remain for
    // the second stage.
    const size_t K = parameters.SWOptimization.SWKeyframeSelectionMode == 0 ? comp.activeWindowSize : L;
    TimeStamp limitTime = -1;
    size_t taken = 0;
    for (auto it = comp.keyframes.rbegin(); it != comp.keyframes.rend() && taken < K; ++it, ++taken) {
        activeKeyframes.insert({it->first, it->second});
        limitTime = it->first;
    }
    auto& candidates = scratch.candidateKFs;
    candidates.clear();
    for (const auto& entry : comp.keyframes) {
        if (activeKeyframes.count(entry.first)) continue;
        int count = 0;
        // Counts the features of this older keyframe that were last seen at limitTime or later,
        // that is, its links into the newest part. Without such a link a keyframe is no candidate.
        for (const MapFeatureWeakPtr& w : entry.second->getTrackedMapFeatures()) {
            const MapFeaturePtr f = w.lock();
            if (f && !f->getTrajectory().empty() && f->getTrajectory().back().first >= limitTime) ++count;
        }
        if (count > 0) candidates.emplace_back(count, entry.second);
    }
    // Compared before subtracting because the sizes are unsigned: with more than L keyframes
    // already taken, the difference would wrap to a huge number.
    const size_t freePlaces = activeKeyframes.size() < L ? L - activeKeyframes.size() : 0;
    const size_t n = std::min(candidates.size(), freePlaces);
    if (candidates.size() > n && n > 0) {
        // Only the n best are needed, not their order, so a partial selection replaces a full
        // sort. With L = 10, six newest keyframes and seven candidates, n is 4 and the four
        // highest counts end up in front. n > 0 is required because the pivot position is n - 1.
        std::nth_element(candidates.begin(), candidates.begin() + long(n - 1), candidates.end(),
                         [](const std::pair<int, std::weak_ptr<Keyframe>>& a,
                            const std::pair<int, std::weak_ptr<Keyframe>>& b) { return a.first > b.first; });
        if (!(candidates.front().first >= candidates.back().first))
            AR_REPORT("candidateKFs.front().first >= candidateKFs.back().first");
    }
    if (level() > 3)
        AR_LOG_INFO("%zu/%zu keyframes can see some of the latest map points", candidates.size(),
                    comp.numKeyframes());
    for (size_t i = 0; i < n; ++i) {
        const KeyframePtr kf = candidates[i].second.lock();
        if (!kf) continue;
        activeKeyframes.insert({kf->getTimeStamp(), kf});
        if (level() > 3)
            AR_LOG_INFO("Selected kf %.3f with %d matches to the latest map points", toSeconds(kf->getTimeStamp()),
                        candidates[i].first);
    }
    if (!(activeKeyframes.size() <= size_t(optimizerConfig.slidingWindowLength)))
        AR_REPORT("activeKeyframes.size() <= (size_t)optimizerConfig.slidingWindowLength");
}

// Takes keyframes from the inactive part of the component, in the order inactiveKeyframes returns
// them, until L are found. The newest keyframes are left to the tracker, which is why
// setupConstraints and addMapFeatToOptimization check for overlap with them.
void SWBAOptimizer::selectActiveKeyframesForMapper() {
    MapComponent& comp = *activeMapComp;
    if (!(comp.numKeyframes() >= size_t(parameters.Map.minActiveWindowLength)))
        AR_REPORT("activeMapComp->numKeyframes() >= (size_t)parameters.Map.minActiveWindowLength");
    comp.assertActiveWindowValid();
    const size_t L = size_t(std::max(optimizerConfig.slidingWindowLength, 0));
    const std::vector<KeyframePtr> inactive = comp.inactiveKeyframes();
    for (size_t i = 0; i < inactive.size() && activeKeyframes.size() < L; ++i) {
        const KeyframePtr& kf = inactive[i];
        bool qualifies = false;
        // One tracked feature with at least two trajectory entries is enough: a point seen from a
        // single keyframe cannot constrain a pose.
        for (const MapFeatureWeakPtr& w : kf->getTrackedMapFeatures()) {
            const MapFeaturePtr f = w.lock();
            if (f && f->getTrajectory().size() > 1) {
                qualifies = true;
                break;
            }
        }
        if (!qualifies) continue;
        activeKeyframes.insert({kf->getTimeStamp(), kf});
        if (level() > 2) AR_LOG_DEBUG("Selected kf %.3f for map optimization", toSeconds(kf->getTimeStamp()));
        if (i == 0) fixInitialPose();
    }
    if (level() > 2)
        AR_LOG_DEBUG("Selected %zu of %zu keyframes (max %d) for map optimization", activeKeyframes.size(),
                     comp.numKeyframes(), optimizerConfig.slidingWindowLength);
}

// Divides the points seen by the window into active ones, whose position is solved for, and fixed
// ones, which only guide the poses. Points with all their entries up to T inside the window are
// active without limit; the others compete for what is left of maxMapPointsInOptimization.
// activeKeyframes must be final before this runs.
void SWBAOptimizer::selectActiveMapPoints(TimeStamp T, TrackerCoreStatistics& statistics) {
    Timer timer(statistics.timingStats, "selActiveMapPoints");
    AR_ASSERT(activeMapPoints.empty());
    AR_ASSERT(fixedMapPoints.empty());
    scratch.visitedMapFeatIds.clear();
    scratch.candidateMapFeats.clear();
    long long C = 0;
    for (auto& entry : activeKeyframes) {
        const KeyframePtr kf = entry.second.lock();
        if (!AR_CHECK(kf)) continue;
        for (const MapFeatureWeakPtr& w : kf->getTrackedMapFeatures()) {
            const MapFeaturePtr f = w.lock();
            if (!f || !scratch.visitedMapFeatIds.insert(f->getId()).second) continue;
            int total = 0, fixedObs = 0;
            // total counts entries up to T, fixedObs those of them outside the window. Entries at
            // 10, 20, 30 and 40 with T = 30 and a window of {20, 30} give total 3 and fixedObs 1,
            // so the point becomes a candidate.
            for (const auto& obs : f->getTrajectory()) {
                if (obs.first > T) continue;
                ++total;
                if (!activeKeyframes.count(obs.first)) ++fixedObs;
            }
            if (total <= 1) continue;
            if (fixedObs == 0) {
                activeMapPoints.insert({f->getId(), f});
                C += total;
            } else {
                scratch.candidateMapFeats.push_back({fixedObs, total - fixedObs, f});
            }
        }
    }
    const size_t supportedOnlyBySW = activeMapPoints.size();
    for (const CandidateMapFeat& c : scratch.candidateMapFeats) C += c.numActiveObs;
    for (const CandidateMapFeat& c : scratch.candidateMapFeats) {
        const MapFeaturePtr f = c.mapFeat.lock();
        if (!f) continue;
        // First come, first served: with a limit of 100, 80 points already active and 50
        // candidates, the first 20 turn active and 30 stay fixed.
        const bool active = activeMapPoints.size() < size_t(std::max(optimizerConfig.maxMapPointsInOptimization, 0));
        if (active) {
            activeMapPoints.insert({f->getId(), f});
            C += c.numFixedObs;
        } else {
            fixedMapPoints.insert({f->getId(), f});
        }
        if (level() > 3)
            AR_LOG_INFO("Map feat %llu with %d fixed obs is %s", static_cast<unsigned long long>(f->getId()),
                        c.numFixedObs, active ? "active" : "fixed");
    }
    if (level() > 2)
        AR_LOG_DEBUG("Add %zu active (%zu supported only by SW), and %zu fixed map features to optimization. %d total "
                     "constraints.",
                     activeMapPoints.size(), supportedOnlyBySW, fixedMapPoints.size(), int(C));
}

// Ties the pose of the component's earliest keyframe through a constraint instead of freezing it.
// Without an anchor, a window holding the entire component could shift as a whole without changing
// any reprojection error. The null weight leaves the tie without robust down-weighting.
void SWBAOptimizer::fixInitialPose() {
    if (activeMapComp->keyframes.empty()) return;
    const KeyframePtr& k0 = activeMapComp->keyframes.begin()->second;
    hold(k0);
    OptimizablePose& pose = prepare(k0->pose_s);
    if (optimizerConfig.useADConstraints)
        system.addAD<FixedPositionConstraint::DIM>(activeMapComp->fixedPositionConstraint, pose);
    else
        system.add<FixedPositionConstraint::DIM>(activeMapComp->fixedPositionConstraint, pose,
                                                 static_cast<Weight*>(nullptr));
}

// ------------------------------------------------------------------ constraint setup

bool SWBAOptimizer::setupConstraints(const MapComponentPtr& mapComp, TrackerCoreStatistics& statistics) {
    // Rebuilds the whole problem for one map component; false means there is nothing to optimise.
    // The steps depend on each other: points are chosen from the keyframes, adding them fills
    // fixedKeyframes, the IMU step fills imuKeyframes, and only then can the values outside the
    // window be made constant.
    reset();
    optimizedIMUConstraints.clear();
    abandonHeld();
    activeMapComp = mapComp;
    Timer timer(statistics.timingStats, "SWBASetup");
    system.clear();
    if (!mapComp || mapComp->numKeyframes() <= 1) return false;
    if (!activeKeyframes.empty()) AR_REPORT("activeKeyframes.empty()");
    if (optimizerConfig.isMapperThread)
        selectActiveKeyframesForMapper();
    else
        selectActiveKeyframesForTracker(statistics);
    if (activeKeyframes.empty()) return false;
    TimeStamp maxTime = std::numeric_limits<TimeStamp>::min();
    // The newest time in the window is the horizon for the later steps: observations and IMU
    // constraints reaching past it are left out.
    for (const auto& entry : activeKeyframes) maxTime = std::max(maxTime, entry.first);
    if (!(!optimizerConfig.isMapperThread || mapComp->maxInactiveTime(0) >= maxTime))
        AR_REPORT("!optimizerConfig.isMapperThread || mapComp->maxInactiveTime(0) >= maxTime");
    for (const auto& entry : activeKeyframes) hold(entry.second.lock());

    selectActiveMapPoints(maxTime, statistics);
    addMapFeatToOptimizer(maxTime, statistics);

    if (optimizerConfig.useIMULocalConstraints) {
        addIMUConstraints(maxTime, statistics);
    } else {
        for (const auto& entry : activeKeyframes)
            if (const KeyframePtr kf = entry.second.lock()) prepare(kf->velocity_s);
    }

    // Keyframes recorded because they see an active point. Those outside the window get a constant
    // pose: they pull on the points without being moved.
    for (TimeStamp ts : fixedKeyframes) {
        if (activeKeyframes.count(ts)) continue;
        if (!(ts <= maxTime)) AR_REPORT("ts <= maxTime");
        const KeyframePtr kf = mapComp->getKeyframe(ts);
        if (!kf) continue;
        if (level() >= Logger::VERBOSE)
            AR_LOG_VERBOSE("Set kf constant %.3f max %.3f #tracked %zu #owned %zu, earlier %d later %d",
                           toSeconds(ts), toSeconds(maxTime), kf->trackedMapFeatures.size(), kf->anchoredMapFeatures.size(),
                           kf->earlierConstraint ? 1 : 0, kf->laterConstraint ? 1 : 0);
        hold(kf);
        system.setConstant(prepare(kf->pose_s));
    }
    // Far ends of IMU constraints that reach out of the window. Their velocity enters the
    // constraint as well as their pose, so both are frozen.
    for (TimeStamp ts : imuKeyframes) {
        if (activeKeyframes.count(ts)) continue;
        if (!(ts <= maxTime)) AR_REPORT("ts <= maxTime");
        const KeyframePtr kf = keyframeAt(ts);
        if (!AR_CHECK(kf)) continue;
        hold(kf);
        system.setConstant(prepare(kf->pose_s));
        system.setConstant(prepare(kf->velocity_s));
    }

    if (optimizerConfig.optimizeIMUParams) {
        const IMUParamSet& set = parameters.imuParamSet;
        const IMUParams<float>& p = mapComp->imuParams;
        // The prior is centred on the biases the map holds now, and the solve starts from the same
        // values. The prior therefore costs nothing at first and grows with the distance from
        // them.
        for (int k = 0; k < 3; ++k) {
            if (set.optimizeAbias) imuParamPrior.value[set.abiasOffset + k] = p.getAbias()[k];
            if (set.optimizeWbias) imuParamPrior.value[set.wbiasOffset + k] = p.getWbias()[k];
        }
        imuParamPrior.weights = set.setupWeights();
        for (int k = 0; k < 3; ++k) {
            if (set.optimizeAbias) optimizedIMUParams[set.abiasOffset + k] = p.getAbias()[k];
            if (set.optimizeWbias) optimizedIMUParams[set.wbiasOffset + k] = p.getWbias()[k];
        }
        // Ten or more IMU constraints let the biases move, held back by the prior; with one to
        // nine they stay constant at the map's values.
        if (optimizedIMUConstraints.size() > 9)
            system.addAD<6>(imuParamPrior, optimizedIMUParams);
        else if (!optimizedIMUConstraints.empty()) // without one the biases are no variable at all
            system.setConstant(optimizedIMUParams);
    }
    return true;
}

// The newest keyframe has its own robust mode. A null weight means plain least squares, which is
// also what an unknown mode falls back to after the report.
SWBAOptimizer::Weight* SWBAOptimizer::selectWeight(bool isLatest) {
    const uint8_t mode = isLatest ? uint8_t(parameters.SWOptimization.robustModeForLatest) : optimizerConfig.robustMode;
    switch (mode) {
    case 0: return nullptr;
    case 1: return &residualWeight;
    case 2: return &tukeyWeight;
    default: AR_REPORT("0 && \"Unhandled enum\""); return nullptr;
    }
}

void SWBAOptimizer::addMapFeatToOptimizer(TimeStamp maxTime, TrackerCoreStatistics& statistics) {
    Timer timer(statistics.timingStats, "addMapFeatToOptimization");
    // By id, that is in the order the features were made: the order of the
    // constraints (round-off, variable order) must not depend on where the
    // process's id counter stood. Expired and refused points leave the table
    // by the id they are kept under.
    AR::Common::entriesInKeyOrder(activeMapPoints, scratch.mapPointsInIdOrder);
    // Iterates over the sorted copy, so erasing from activeMapPoints cannot disturb the loop. A
    // point leaves if it contributed no constraint; otherwise the write-back and the outlier step
    // would treat it as optimised.
    for (const auto& entry : scratch.mapPointsInIdOrder) {
        const MapFeaturePtr f = entry.second.lock();
        if (!f || !addMapFeatToOptimization(f, maxTime, true)) activeMapPoints.erase(entry.first);
    }
    AR::Common::entriesInKeyOrder(fixedMapPoints, scratch.mapPointsInIdOrder);
    for (const auto& entry : scratch.mapPointsInIdOrder)
        if (const MapFeaturePtr f = entry.second.lock()) addMapFeatToOptimization(f, maxTime, false);
    statistics.performanceStats.addStat("Opt-FreeMapFeat", float(activeMapPoints.size()));
    statistics.performanceStats.addStat("Opt-FixedMapFeat", float(fixedMapPoints.size()));
}

// Adds the usable observations of one point up to maxTime and tells whether there were any. For a
// fixed point only keyframes of the window are used, because a constant point seen from a constant
// pose would give the solver nothing to change.
bool SWBAOptimizer::addMapFeatToOptimization(const MapFeaturePtr& mapFeat, TimeStamp maxTime, bool isActive) {
    if (mapFeat->getTrajectory().empty()) return false;
    const KeyframePtr latest = activeMapComp->getLatestKeyframe();
    const bool mapper = optimizerConfig.isMapperThread;
    bool added = false;
    for (const auto& entry : mapFeat->getTrajectory()) {
        if (entry.first > maxTime) continue;
        const KeyframePtr kf = keyframeAt(entry.first);
        if (!kf) {
            AR_REPORT("pkf");
            continue;
        }
        if (!isActive && !activeKeyframes.count(entry.first)) continue;
        for (const auto& camObs : *entry.second) {
            const PointObsConstraint& obs = camObs.second;
            // An observation needs a measurement, information, a camera and a point that
            // transformToLocal accepts at the current estimate. Only then are pose and point
            // prepared, so a point without such an observation is neither held nor locked here.
            if (!measured(obs.meas) || !hasInformation(obs.meas) || !obs.camera) continue;
            V3 local;
            if (!obs.transformToLocal<float>(kf->pose_s, mapFeat->getLocation_s(false), local)) continue;
            const bool isLatest = latest && entry.first == latest->getTimeStamp();
            if (mapper && isLatest) AR_REPORT("!isLatest");
            Weight* weight = selectWeight(isLatest);
            if (mapper && level() >= Logger::INFO) mapFeat->logger("lock");
            // Held before prepare takes the values, so that abandonHeld can find and unlock them
            // if this job is not written back.
            hold(mapFeat);
            hold(kf);
            V3& point = prepare(mapFeat->optimizableLocation());
            if (optimizerConfig.useADConstraints)
                addToOptAD(obs, *kf, point, weight, isActive, maxTime);
            else
                addToOptAnalytic(obs, *kf, point, weight, isActive, maxTime);
            added = true;
        }
    }
    if (!added) return false;
    if (!isActive) {
        if (mapper && level() >= Logger::INFO) mapFeat->logger("lock");
        system.setConstant(prepare(mapFeat->optimizableLocation()));
    }
    return true;
}

// Automatic-differentiation twin of addToOptAnalytic. For an active point the keyframe's time goes
// into fixedKeyframes even if the keyframe is in the window; setupConstraints sorts that out by
// skipping active ones when it freezes poses.
void SWBAOptimizer::addToOptAD(const PointObsConstraint& obs, Keyframe& kf, V3& point, Weight* weight, bool isActive,
                               TimeStamp maxTime) {
    OptimizablePose& pose = prepare(kf.pose_s);
    if (weight)
        system.addAD<2>(obs, pose, point, weight);
    else
        system.addAD<2>(obs, pose, point);
    if (isActive) {
        if (!(kf.getTimeStamp() <= maxTime)) AR_REPORT("kf.getTimeStamp() <= maxTime");
        fixedKeyframes.insert(kf.getTimeStamp());
    }
}

void SWBAOptimizer::addToOptAnalytic(const PointObsConstraint& obs, Keyframe& kf, V3& point, Weight* weight,
                                     bool isActive, TimeStamp maxTime) {
    OptimizablePose& pose = prepare(kf.pose_s);
    system.add<2>(obs, pose, point, weight);
    if (isActive) {
        if (!(kf.getTimeStamp() <= maxTime)) AR_REPORT("kf.getTimeStamp() <= maxTime");
        fixedKeyframes.insert(kf.getTimeStamp());
    }
}

void SWBAOptimizer::addIMUConstraints(TimeStamp maxTime, TrackerCoreStatistics& statistics) {
    Timer timer(statistics.timingStats, "addIMUConstraints");
    auto& active = scratch.activeIMUConstraints;
    if (!active.empty()) AR_REPORT("activeIMUConstraints.empty()");
    // Collects the usable IMU constraints touching the window, keyed by start time. One between
    // two window keyframes is met from both ends, but the key lets it in once. Window keyframes at
    // 10, 20 and 30 with constraints 5-10, 10-20 and 20-30 give three entries, and keyframe 5
    // becomes a constant end.
    for (const auto& entry : activeKeyframes) {
        const KeyframePtr kf = entry.second.lock();
        if (!kf) continue;
        // A constraint without samples or with unusable weights (t1 >= t2)
        // could be repaired by a later join, but cannot be optimised now.
        const IMUConstraintPtr& e = kf->earlierConstraint;
        if (e && e->usable()) {
            imuKeyframes.insert(kf->getTimeStamp());
            imuKeyframes.insert(e->t1_camTimeStamp);
            active.insert({e->t1_camTimeStamp, e});
        }
        const IMUConstraintPtr& l = kf->laterConstraint;
        // The later side needs a time check, as its far end can lie past the window's horizon; the
        // earlier side ends at this keyframe and cannot.
        if (l && l->usable() && !(l->t2_camTimeStamp > maxTime)) {
            imuKeyframes.insert(kf->getTimeStamp());
            imuKeyframes.insert(l->t2_camTimeStamp);
            active.insert({l->t1_camTimeStamp, l});
        }
    }
    for (auto& entry : active) {
        const IMUConstraintPtr& c = entry.second;
        const KeyframePtr kf1 = keyframeAt(c->t1_camTimeStamp), kf2 = keyframeAt(c->t2_camTimeStamp);
        if (!(c->t2_camTimeStamp <= maxTime)) AR_REPORT("imuConstraint->t2_camTimeStamp <= maxTime");
        if (!AR_CHECK(kf1 && kf2)) continue;
        // This list keeps the constraints alive for the solver after the scratch table is cleared.
        // Its size also decides whether the biases may move.
        optimizedIMUConstraints.push_back(c);
        hold(kf1);
        hold(kf2);
        addIMUConstraint(*kf1, *kf2, c);
    }
    if (parameters.SWOptimization.velocityWeight > 0.0f) addVelocityWeights();
    statistics.performanceStats.addStat("Opt-IMUConstraints", float(active.size()));
    statistics.performanceStats.addStat("Opt-freeVelocities", float(imuKeyframes.size()));
    active.clear();
}

// Chooses the residual form for one constraint between two keyframes. Solving for the biases takes
// the first branch whatever useADConstraints says, with the parameter vector as an extra variable;
// the other branches leave the biases out.
void SWBAOptimizer::addIMUConstraint(Keyframe& kf1, Keyframe& kf2, const IMUConstraintPtr& imuConstraint) {
    OptimizablePose& p1 = prepare(kf1.pose_s);
    V3& v1 = prepare(kf1.velocity_s);
    OptimizablePose& p2 = prepare(kf2.pose_s);
    V3& v2 = prepare(kf2.velocity_s);
    using Huber = Opt::FixedHuberWeight<float>;
    const PreintIMUConstraint& preint = *imuConstraint;
    if (optimizerConfig.optimizeIMUParams) {
        const IMUConstraint& full = preint;
        if (optimizerConfig.robustIMUConstraint)
            system.addAD<IMUConstraint::NUM_RESIDS>(full, optimizedIMUParams, p1, p2, v1, v2, &imuWeight);
        else
            system.addAD<IMUConstraint::NUM_RESIDS>(full, optimizedIMUParams, p1, p2, v1, v2);
    } else if (!optimizerConfig.useADConstraints) {
        system.add<IMUConstraint::NUM_RESIDS>(preint, p1, p2, v1, v2,
                                              optimizerConfig.robustIMUConstraint ? &imuWeight
                                                                                  : static_cast<Huber*>(nullptr));
    } else if (optimizerConfig.robustIMUConstraint) {
        system.addAD<IMUConstraint::NUM_RESIDS>(preint, p1, p2, v1, v2, &imuWeight);
    } else {
        system.addAD<IMUConstraint::NUM_RESIDS>(preint, p1, p2, v1, v2);
    }
}

void SWBAOptimizer::addVelocityWeights() {
    velocityConstraints.clear();
    // Reserved up front since the system refers to the elements by address: a reallocation during
    // the loop would leave earlier constraints dangling. One slot per IMU keyframe is enough, as
    // each adds at most one.
    velocityConstraints.reserve(imuKeyframes.size());
    for (TimeStamp t : imuKeyframes) {
        const KeyframePtr kf = keyframeAt(t);
        if (!AR_CHECK(kf)) continue;
        if (!(velocityConstraints.size() < velocityConstraints.capacity()))
            AR_REPORT("velocityConstraints.size() < velocityConstraints.capacity()");
        velocityConstraints.emplace_back(parameters);
        system.add<VelocityConstraint::DIM>(velocityConstraints.back(), prepare(kf->velocity_s),
                                            static_cast<Weight*>(nullptr));
    }
}

// ------------------------------------------------------------------ outlier removal

bool SWBAOptimizer::removeIRLSOutliers(float outlierThresh, Keyframe& kf, int& mapInliers,
                                       TrackerCoreStatistics& statistics) {
    // Tracker step after each solve: judges the points seen in kf by their weighted reprojection
    // error, takes the worst ones off this keyframe and resets the positions that the solve moved.
    // mapInliers receives the number of usable observations on older points that passed. The
    // result says whether anything was removed, which optimizeWithOutlierRemoval can use to stop
    // early.
    if (optimizerConfig.isMapperThread) AR_REPORT("!optimizerConfig.isMapperThread");
    auto& outliers = scratch.outlierMapPoints;
    outliers.clear();
    mapInliers = 0;
    int numPointsObsTrackedThisFrame = 0;
    const TimeStamp lastInactiveTime = activeMapComp ? activeMapComp->maxInactiveTime(kf.getTimeStamp()) : kf.getTimeStamp();
    const float threshSq = outlierThresh * outlierThresh;
    for (const MapFeatureWeakPtr& w : kf.getTrackedMapFeatures()) {
        const MapFeaturePtr f = w.lock();
        if (!f) continue;
        const auto entry = entryAt(f->getTrajectory(), kf.getTimeStamp());
        if (entry == f->getTrajectory().end()) {
            AR_REPORT("obsThisKFIter != mapFeat.getTrajectory().end()");
            continue;
        }
        bool observed = false, outlier = false;
        float largest = 0.0f;
        for (const auto& camObs : *entry->second) {
            const PointObsConstraint& obs = camObs.second;
            if (!hasInformation(obs.meas) || !obs.camera) continue;
            const V3 X = f->getLocation_s(false);
            V3 local;
            // Stays infinite if the point cannot be transformed into the camera, which makes it an
            // outlier at every finite threshold and puts it first in the sort below.
            float errorSq = std::numeric_limits<float>::infinity();
            if (obs.transformToLocal<float>(kf.pose_s, X, local)) {
                PointObsConstraint::Residual r;
                obs.computeResidual<float>(r, kf.pose_s, X);
                errorSq = r[0] * r[0] + r[1] * r[1];
            }
            if (level() >= Logger::INFO)
                AR_LOG_INFO("Map point %llu with trajectory length %zu has RE %f in frame %s",
                            static_cast<unsigned long long>(f->getId()), f->getTrajectory().size(),
                            double(std::sqrt(errorSq)), std::string(camObs.first.getName()).c_str());
            observed = true;
            // One bad camera is enough to condemn the point for this keyframe; largest keeps the
            // worst error for the ranking. Both sides are squared, which spares a root.
            if (errorSq > threshSq) {
                outlier = true;
                largest = std::max(largest, errorSq);
            }
        }
        if (observed) ++numPointsObsTrackedThisFrame;
        if (outlier) {
            outliers.emplace_back(w, largest);
        } else if (f->getTrajectory().front().first <= lastInactiveTime) {
            // Counts camera observations, not points: one measured by two cameras in its latest
            // entry adds 2. Points that began after lastInactiveTime are passed over, so the count
            // reflects the tie to the older map.
            for (const auto& camObs : *f->getTrajectory().back().second)
                if (measured(camObs.second.meas) && hasInformation(camObs.second.meas)) ++mapInliers;
        }
    }
    if (!(int(outliers.size()) <= numPointsObsTrackedThisFrame))
        AR_REPORT("int(outlierMapPoints.size()) <= numPointsObsTrackedThisFrame");
    if (!(int(kf.getTrackedMapFeatures().size()) >= numPointsObsTrackedThisFrame))
        AR_REPORT("int(kf.getTrackedMapFeatures().size()) >= numPointsObsTrackedThisFrame");
    std::sort(outliers.begin(), outliers.end(),
              [](const std::pair<MapFeatureWeakPtr, float>& a, const std::pair<MapFeatureWeakPtr, float>& b) {
                  return a.second > b.second;
              });
    if (level() >= Logger::INFO)
        for (const auto& o : outliers) AR_LOG_INFO("Map point RE %f px", double(std::sqrt(o.second)));
    // Caps the removal at a share of the observed points, rounded down: a share of 0.1 allows
    // three of 37, and none of 8, in which case the method returns false.
    const unsigned maxToRemove =
        unsigned(parameters.SWOptimization.maxPropOutliersToRemove * float(numPointsObsTrackedThisFrame));
    if (level() >= Logger::DEBUG)
        AR_LOG_DEBUG("%zu/%d outliers, %d map inliers", outliers.size(), numPointsObsTrackedThisFrame, mapInliers);
    if (kf.earlierConstraint && level() >= Logger::DEBUG) {
        const KeyframePtr kf1 = activeMapComp ? keyframeAt(kf.earlierConstraint->t1_camTimeStamp) : nullptr;
        if (kf1) {
            // Debug text only: predicts this keyframe from the previous one by IMU integration.
            // predicted maps to world and pose_s from world, so their product is the identity when
            // both agree.
            OptimizablePose predicted;
            V3 velPred;
            kf.earlierConstraint->integrate(static_cast<const AR::Math::Vector<float, 6>*>(nullptr),
                                            kf1->pose_s.inverse(), kf1->velocity_s, predicted, velPred);
            const OptimizablePose rel = kf.pose_s * predicted;
            AR_LOG_DEBUG("Vel err %fm/s/s; Translation err %fm; angle err %f degrees",
                         double(AR::Math::length(V3(velPred - kf.velocity_s))),
                         double(AR::Math::length(rel.translation())), double(VIO::degrees(rel.rotation())));
        }
    }
    if (!outliers.empty() && level() >= Logger::DEBUG)
        AR_LOG_DEBUG("Max RE %f pix, median %f, count %zu", double(std::sqrt(outliers.front().second)),
                     double(std::sqrt(outliers[outliers.size() / 2].second)), outliers.size());
    if (outliers.size() > maxToRemove) {
        if (level() >= Logger::DEBUG)
            AR_LOG_DEBUG("Too many outliers (%zu/%d). Limiting how many to remove", outliers.size(),
                         numPointsObsTrackedThisFrame);
        outliers.resize(maxToRemove);
    }
    for (const auto& o : outliers) {
        const MapFeaturePtr f = o.first.lock();
        if (!f) continue;
        f->clearOutlierAssignment(kf.getTimeStamp());
        // Only a position the runs moved goes back: a feature outside the
        // system (one observation, none usable, fixed) holds a reset copy of
        // some earlier setup, or none at all.
        if (activeMapPoints.count(f->getId())) f->optimizableLocation().reset(optimizerConfig.isMapperThread);
    }
    statistics.performanceStats.addStat("Fit-IRLSPropOutliersRemoved", float(outliers.size()) / float(numPointsObsTrackedThisFrame));
    return !outliers.empty();
}

// Last step of the tracker loop: takes features off the keyframe for which no camera has a usable
// measurement. They are collected first and removed afterwards, as removeOutlierAssignment
// receives the very keyframe whose feature list is being walked.
void SWBAOptimizer::removeUntrackedAssignments(Keyframe& kf) {
    if (optimizerConfig.isMapperThread) AR_REPORT("!optimizerConfig.isMapperThread");
    scratch.untrackedMapFeats.clear();
    for (const MapFeatureWeakPtr& w : kf.getTrackedMapFeatures()) {
        const MapFeaturePtr f = w.lock();
        if (!f) continue;
        const auto entry = entryAt(f->getTrajectory(), kf.getTimeStamp());
        if (entry == f->getTrajectory().end()) {
            AR_REPORT("obsThisKFIter != mapFeat->getTrajectory().end()");
            continue;
        }
        bool tracked = false;
        for (const auto& camObs : *entry->second)
            tracked = tracked || (measured(camObs.second.meas) && hasInformation(camObs.second.meas));
        if (!tracked) scratch.untrackedMapFeats.push_back(w);
    }
    for (const MapFeatureWeakPtr& w : scratch.untrackedMapFeats)
        if (const MapFeaturePtr f = w.lock()) f->removeOutlierAssignment(kf);
}

// ------------------------------------------------------------------ tracker loop

OptimizeModes SWBAOptimizer::getOptimizationMode(size_t numConstraints) const {
    // Plans up to three runs, each with an iteration limit and an outlier threshold. In repeat
    // mode all three are alike and the caller stops as soon as nothing is removed. Otherwise small
    // problems get more runs, and the threshold tightens towards sigma so that early, rough
    // estimates do not cost good points.
    const auto& s = parameters.SWOptimization;
    const int M = s.maxIters;
    const float sigma = s.reprojectionErrorThresholdSigma;
    OptimizeModes modes;
    if (!(numConstraints > 0)) AR_REPORT("numConstraints>0");
    if (s.repeatWhenOutliersRemoved) {
        for (int k = 0; k < 3; ++k) modes.push_back({M, sigma});
        return modes;
    }
    // Without constraints the schedule has nothing to divide by: one run.
    const long long actualIters =
        numConstraints > 0 ? std::max<long long>((long long)s.maxTotalConstraints * M / (long long)numConstraints, M)
                           : M;
    // Rounds up to whole runs of M iterations, at most three. With M = 5, maxTotalConstraints =
    // 1000 and 400 constraints, actualIters is 12 and numRuns 3.
    const int numRuns = int(std::min<long long>((actualIters + M - 1) / M, 3));
    long long remainingIters = actualIters;
    // Counting down puts the loosest threshold first. In the same example the runs are 5
    // iterations at 1.5 sigma, 5 at 1.25 sigma and the remaining 2 at sigma. actualIters is at
    // least M, so the first run is a full one.
    for (int k = numRuns - 1; k >= 0; --k) {
        const int iters = int(std::min<long long>(M, remainingIters));
        remainingIters -= iters;
        const float outlierThresh = (1.0f + 0.25f * float(k)) * sigma;
        if (!(outlierThresh >= sigma)) AR_REPORT("outlierThresh >= parameters.SWOptimization.reprojectionErrorThresholdSigma");
        modes.push_back({iters, outlierThresh});
    }
    if (level() > 2)
        logText("numConstraints=" + std::to_string(numConstraints) + " actualIters=" + std::to_string(actualIters) +
                    " modes.size()=" + std::to_string(modes.size()) + " ",
                Logger::DEBUG);
    if (!(numRuns > 0)) AR_REPORT("numRuns>0");
    if (!(remainingIters >= 0)) AR_REPORT("remainingIters>=0");
    if (!(modes.size() == size_t(numRuns))) AR_REPORT("modes.size() == size_t(numRuns)");
    if (!modes.empty() && !(modes.front().iters == M)) AR_REPORT("modes.front().iters == parameters.SWOptimization.maxIters");
    if (!modes.empty() && !(modes.back().outlierThresh == sigma))
        AR_REPORT("modes.back().outlierThresh == parameters.SWOptimization.reprojectionErrorThresholdSigma");
    return modes;
}

void SWBAOptimizer::optimize(TrackerCoreStatistics& statistics) {
    solve(statistics);
    if (level() > 3 && activeMapComp && !activeMapComp->keyframes.empty())
        logText("Pose after optimization " + poseText(activeMapComp->keyframes.rbegin()->second->pose_s), Logger::INFO);
    // The constraints stay held until the next setup: the later runs still
    // point at them.
}

// Main loop of the tracker, to be called after setupConstraints. Returns the inlier count of the
// last run made, or 0 without a map component. The schedule is fixed from the constraint count
// before the first solve.
int SWBAOptimizer::optimizeWithOutlierRemoval(TrackerCoreStatistics& statistics) {
    if (optimizerConfig.isMapperThread) AR_REPORT("!optimizerConfig.isMapperThread");
    if (!activeMapComp || activeMapComp->keyframes.empty()) return 0;
    const OptimizeModes modes = getOptimizationMode(numConstraints());
    const KeyframePtr kf = activeMapComp->getLatestKeyframe();
    int mapInliers = 0;
    for (const OptimizeMode& mode : modes) {
        solver.maxIterations = unsigned(std::max(mode.iters, 0));
        logRE("BeforeOptimize", *kf);
        optimize(statistics);
        logRE("AfterOptimize", *kf);
        const bool removed = removeIRLSOutliers(mode.outlierThresh, *kf, mapInliers, statistics);
        // Outside repeat mode the loop goes on even if nothing was removed, since the next run
        // applies a tighter threshold.
        if (!removed && parameters.SWOptimization.repeatWhenOutliersRemoved) break;
    }
    removeUntrackedAssignments(*kf);
    return mapInliers;
}

// ------------------------------------------------------------------ diagnostics

std::string SWBAOptimizer::REstats::to_string() const {
    // Text of the form ,0.500000:1(42) with error, multi-camera flag and feature id; the id reads
    // -1 when the feature has expired.
    const MapFeaturePtr f = mapFeat.lock();
    return "," + fixed(reprojError) + ":" + std::to_string(int(multiCamObs)) + "(" +
           std::to_string(f ? (long long)f->getId() : -1LL) + ")";
}

// Logs the reprojection errors in one keyframe, one line per camera. It applies the same
// information, camera and transform tests as removeIRLSOutliers, so on the tracker the listed
// errors are those the outlier step judges.
void SWBAOptimizer::logRE(const std::string& label, const Keyframe& kf) const {
    if (level() <= 2) return; // nothing is written: nothing to gather
    logText(timeText(kf.getTimeStamp()) + ": " + label, Logger::DEBUG);
    AR::Common::FlatMap<AR::CV::CamImageId, std::vector<REstats>> perCamera;
    for (const MapFeatureWeakPtr& w : kf.getTrackedMapFeatures()) {
        const MapFeaturePtr f = w.lock();
        if (!f) continue;
        const auto entry = entryAt(f->getTrajectory(), kf.getTimeStamp());
        if (entry == f->getTrajectory().end()) {
            AR_REPORT("obsThisKFIter != mapFeat.getTrajectory().end()");
            continue;
        }
        int withInformation = 0;
        for (const auto& camObs : *entry->second) withInformation += hasInformation(camObs.second.meas) ? 1 : 0;
        const uint8_t multiCam = withInformation > 1 ? 1 : 0;
        for (const auto& camObs : *entry->second) {
            const PointObsConstraint& obs = camObs.second;
            if (!hasInformation(obs.meas) || !obs.camera) continue;
            const V3 X = f->getLocation_s(optimizerConfig.isMapperThread);
            V3 local;
            float error = std::numeric_limits<float>::infinity();
            if (obs.transformToLocal<float>(kf.pose_s, X, local)) {
                PointObsConstraint::Residual r;
                obs.computeResidual<float>(r, kf.pose_s, X);
                error = std::sqrt(0.0f + r[0] * r[0] + r[1] * r[1]);
            }
            perCamera[camObs.first].push_back({error, multiCam, w});
        }
    }
    for (auto& cam : perCamera) {
        std::vector<REstats>& list = cam.second;
        // Worst first; a NaN error (non-finite information or values) goes last:
        // compared as "greater" both ways it is no ordering, and std::sort may
        // then misorder the rest or run past the list.
        std::sort(list.begin(), list.end(), [](const REstats& a, const REstats& b) {
            return !std::isnan(a.reprojError) && (std::isnan(b.reprojError) || a.reprojError > b.reprojError);
        });
        std::string line(cam.first.getName());
        for (const REstats& e : list) line += e.to_string();
        logText(line, Logger::DEBUG);
    }
}

// Sums the logged motion and the logged errors over the constraints and stores three ratios of
// error to motion: an error of 0.5 over a total change of 10 gives 0.05. An empty list gives 0/0,
// thus NaN, which fixed prints as nan.
void logIMUConstraints(const std::vector<IMUConstraintPtr>& constraints, TrackerCoreStatistics& statistics) {
    float totalOrientationChange = 0.0f, totalOrientationErr = 0.0f, totalSpeed = 0.0f, totalSpeedErr = 0.0f,
          totalPositionChange = 0.0f, totalPositionErr = 0.0f;
    const auto norm = [](const AR::Math::Vector<float, 15>& v) {
        float s = 0.0f;
        for (int i = 0; i < 15; ++i) s += v[i] * v[i];
        return std::sqrt(s);
    };
    for (const IMUConstraintPtr& c : constraints) {
        if (!c) continue;
        if (level() > 3) {
            std::string line = timeText(c->t1_camTimeStamp) + " init " + AR::Math::to_string(c->logInitResidual) +
                               " init_norm " + fixed(norm(c->logInitResidual)) + " final " +
                               AR::Math::to_string(c->logFinalResidual) + " final_norm " +
                               fixed(norm(c->logFinalResidual)) + " ";
            const std::pair<const char*, float> scalars[] = {
                {"constr->logOrientationChange=", c->logOrientationChange},
                {"constr->logOrientationErr=", c->logOrientationErr},
                {"constr->logSpeed=", c->logSpeed},
                {"constr->logSpeedErr=", c->logSpeedErr},
                {"constr->logPositionChange=", c->logPositionChange},
                {"constr->logPositionChangeErr=", c->logPositionChangeErr}};
            for (const auto& s : scalars) line += std::string(s.first) + fixed(s.second) + " ";
            logText(line, Logger::INFO);
        }
        // Emptied at any log level, after the text above has used them, so the next report does
        // not repeat old residuals. The scalar logs stay.
        for (int i = 0; i < 15; ++i) c->logInitResidual[i] = c->logFinalResidual[i] = 0.0f;
        totalOrientationChange += c->logOrientationChange;
        totalOrientationErr += c->logOrientationErr;
        totalSpeed += c->logSpeed;
        totalSpeedErr += c->logSpeedErr;
        totalPositionChange += c->logPositionChange;
        totalPositionErr += c->logPositionChangeErr;
    }
    if (level() > 2)
        logText("totalOrientationChange=" + fixed(totalOrientationChange) + " totalOrientationErr=" +
                    fixed(totalOrientationErr) + " totalSpeed=" + fixed(totalSpeed) + " totalSpeedErr=" +
                    fixed(totalSpeedErr) + " totalPositionChange=" + fixed(totalPositionChange) +
                    " totalPositionErr=" + fixed(totalPositionErr) + " ",
                Logger::DEBUG);
    const float oriUnexplained = totalOrientationErr / totalOrientationChange;
    const float speedUnexplained = totalSpeedErr / totalSpeed;
    const float movementUnexplained = totalPositionErr / totalPositionChange;
    if (level() > 2)
        logText("oriUnexplained=" + fixed(oriUnexplained) + " speedUnexplained=" + fixed(speedUnexplained) +
                    " movementUnexplained=" + fixed(movementUnexplained) + " ",
                Logger::DEBUG);
    statistics.performanceStats.addStat("Fit-OriUnexplained", oriUnexplained);
    statistics.performanceStats.addStat("Fit-SpeedUnexplained", speedUnexplained);
    statistics.performanceStats.addStat("Fit-MovementUnexplained", movementUnexplained);
}

} // namespace New6DOF
