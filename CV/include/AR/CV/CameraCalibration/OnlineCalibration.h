// OnlineCalibration: refines the intrinsics and extrinsics of every camera of
// a rig from map observations (a map point seen by one camera from a keyframe
// pose at a measured pixel) by non-linear least squares.
//
// Observations go into the optimisation set (optData) or the validation set
// (valData). The caller fills both while the map is held (addObservation,
// then setupMemory, which copies every pose and point), points `calibration`
// at the rig to refine and then calls optimize without any lock (or the same
// run in steps, a round each): the rounds on the copies, a new rig
// calibration as the result, and that result only if it reprojects the
// validation set better than the old rig (the optimisation set when the
// validation set is empty, and there by more than fitting its noise can give;
// see improves). There the rig in use is judged after the same rounds as the
// candidate, held, from the poses and points the rounds began with, first
// settled under a wide robust weight: a map that had not settled, or the
// rounds' narrower weights, count for neither. The observation pointers are
// dereferenced only by setupMemory; afterwards they are keys of the copies.
//
// One thread at a time (the mapper's asynchronous task thread); no locks.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/CameraCalibration/CameraConstraintManagerBase.h"
#include "AR/CV/CameraCalibration/Extrinsics.h"
#include "AR/CV/CameraCalibration/IdealProjection.h"
#include "AR/CV/CameraCalibration/OnlineCalibrationConfig.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/Time.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/LMSolver.h"
#include "AR/Math/Optimization/SparseLinearSolver.h"
#include "AR/Math/Optimization/TableKernel.h"
#include "AR/Math/Optimization/WeightFunctions.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace AR {
namespace CV {
namespace CameraCalibration {

// One map point seen by one camera from one keyframe pose. The two pointers
// are identities once the set is prepared.
template <class P>
struct OnlineCalibrationObservation {
    const AR::Math::Vector<P, 3>* mapPoint = nullptr;
    const AR::Math::SE3<P>* pose = nullptr;
    AR::Math::Vector<P, 2> measurement;
    CamImageId camId;
};

// The solver's outcome of one round at DEBUG.
template <class P>
void logOptimizationResult(const char* label, const typename AR::Math::Optimization::Solver<P>::Result& result) {
    const P reduction = result.initialError > P(0)
                            ? P(100) * (result.initialError - result.error) / result.initialError
                            : P(0);
    if (AR::Common::Logger::getInstance().getLevel() < AR::Common::Logger::DEBUG) return;
    const std::string text = std::string(label) + " Init err=" + std::to_string(result.initialError) +
                             " Final err=" + std::to_string(result.error) + " " + std::to_string(reduction) +
                             " percent reduction, Time=" + std::to_string(result.time) +
                             "s, inversions=" + std::to_string(result.inversions) + " " + result.describe() +
                             result.fillStats.describe();
    AR::Common::logMultilineString(text, AR::Common::Logger::DEBUG);
}

// The system's size and the RMS residual of a solve into out; returns the RMS.
template <class P>
float describeResult(const char* label, const typename AR::Math::Optimization::Solver<P>::Result& result,
                     const AR::Math::Optimization::System<P>& system, std::string& out) {
    const size_t constraints = system.constraintOffsets.size() - 1;
    const float rms = std::sqrt(float(result.error) / (2.f * float(constraints)));
    const size_t active = system.setupDone() ? system.activeVariables.size() : 0;
    out = std::string(label) + " " + std::to_string(constraints) + " constraints, " +
          std::to_string(system.numVariables()) + " vbles, " + std::to_string(active) + " free vbles, " +
          std::to_string(rms) + " pixels RMS residual. ";
    return rms;
}

// One observation set with the least-squares problem over it.
template <class P>
class OnlineCalibrationOptData {
public:
    using Config = OnlineCalibrationConfig;
    using OneOptimizationConfig = Config::OneOptimizationConfig;
    using Observation = OnlineCalibrationObservation<P>;
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using Calibration = FullStereoCameraCalibration<P>;
    using Solver = AR::Math::Optimization::LMSolver<P, AR::Math::Optimization::SparseLinearSolver,
                                                    AR::Math::Optimization::TableKernel>;
    using SolverResult = typename AR::Math::Optimization::Solver<P>::Result;
    using Manager = CameraConstraintManagerBase<P>;
    using System = AR::Math::Optimization::System<P>;
    using Hash = AR::Common::hash<CamImageId>;

    OnlineCalibrationOptData() : tukeyWeight(P(1)) {
        solver.initialRegularization = P(0.1);
        solver.regularizationMethod = AR::Math::RegularizationMethod(1);
        solver.variableSort = 2; // order of addition
        solver.verbose = false;
    }
    OnlineCalibrationOptData(const OnlineCalibrationOptData&) = delete;
    OnlineCalibrationOptData& operator=(const OnlineCalibrationOptData&) = delete;

    // Empties the copies and the managers' functors, keeping all storage.
    void clear() {
        leastSquaresSystem.clear();
        points.clear();
        poses.clear();
        initialPoints.clear();
        initialPoses.clear();
        cameraExtrinsics.clear();
        extrinsicsPriors.clear();
        projectionConstraints.projectionMemoryOwner.clear();
        observations.clear();
        for (auto& entry : cameraManagers)
            if (entry.second) entry.second->clear();
    }

    void addObservation(const Observation& observation) {
        AR_ASSERT(AR::Math::isGoodVector(*observation.mapPoint));
        observations.push_back(observation);
    }

    // Copies poses, points and extrinsics and makes one manager per camera.
    // The observed map points and poses must be stable meanwhile.
    void setupMemory(const Calibration& rig, const Config& config) {
        // The rig's lookup would answer an unknown camera with its first one.
        const typename Calibration::CamIds ids = rig.getCamIds();
        const size_t before = observations.size();
        observations.erase(std::remove_if(observations.begin(), observations.end(),
                                          [&ids](const Observation& o) {
                                              return std::find(ids.begin(), ids.end(), o.camId) == ids.end();
                                          }),
                           observations.end());
        if (observations.size() != before)
            AR_LOG_DEBUG("Online calibration: %zu observations of cameras outside the rig dropped",
                         before - observations.size());
        for (const Observation& o : observations) {
            points[o.mapPoint] = *o.mapPoint;
            poses[o.pose] = *o.pose;
            cameraExtrinsics[o.camId] = extrinsicsOf(rig[o.camId], config);
        }
        initialPoints = points;
        initialPoses = poses;
        for (uint32_t i = 0; i < rig.size(); ++i) {
            const FullCamera<P>& camera = rig[i];
            const V2 tangential = camera.getIntrinsics().getTangentialDistortionCoeffs();
            const bool hasTangential = !(tangential[0] == P(0)) || !(tangential[1] == P(0));
            std::unique_ptr<Manager>& manager = cameraManagers[camera.getCamId()];
            manager = Manager::makeOptimizableCamera(camera.getIntrinsics(), config.intrinsicParamSet, hasTangential);
            if (manager) manager->setupConstraintMem(observations.size());
        }
    }

    // Map points first: the solver keeps this order, so its factorisation
    // eliminates every point before the few cameras and poses they share and
    // only the reduced system over those fills in. The other way round the
    // whole point block fills in, and a run grows with the cube of the map.
    // Exchanges the pose and point copies with the ones setupMemory read (or
    // what a round since made of those). No system may refer to them.
    void swapInitialCopies() {
        points.swap(initialPoints);
        poses.swap(initialPoses);
        leastSquaresSystem.clear();
    }

    // The extrinsics copies from rig's cameras: a round with the rig's
    // intrinsics held must also start from the rig's extrinsics.
    void resetExtrinsics(const Calibration& rig, const Config& config) {
        for (auto& entry : cameraExtrinsics) entry.second = extrinsicsOf(rig[entry.first], config);
    }

    void addVariables(bool optimizeIntrinsics) {
        if (pointsFirst)
            for (const Observation& o : observations) leastSquaresSystem.addVariable(points.at(o.mapPoint));
        for (auto& entry : cameraExtrinsics) {
            Extrinsics<P>& e = entry.second;
            if (e.isFixedLength())
                leastSquaresSystem.addVariable(e.fixedLengthSE3);
            else
                leastSquaresSystem.addVariable(e.se3);
        }
        if (optimizeIntrinsics)
            for (auto& entry : cameraManagers)
                if (entry.second) entry.second->addIntrinsicsVariable(leastSquaresSystem);
        for (const Observation& o : observations) leastSquaresSystem.addVariable(poses.at(o.pose));
    }

    void setupSystem(const OneOptimizationConfig& round, const Calibration& rig) {
        tukeyWeight = AR::Math::Optimization::FixedTukeyWeight<P>(P(round.tukeyThreshold) * P(round.tukeyThreshold));
        if (!round.optimizeIntrinsics) {
            projectionConstraints.projectionMemoryOwner.clear();
            projectionConstraints.projectionMemoryOwner.reserve(observations.size());
        }
        addVariables(round.optimizeIntrinsics);
        constrainedPoints.clear();
        for (const Observation& o : observations) {
            V3& point = points.at(o.mapPoint);
            SE3& pose = poses.at(o.pose);
            Extrinsics<P>& extrinsics = cameraExtrinsics.at(o.camId);
            bool added = false;
            if (!round.optimizeIntrinsics) {
                added = projectionConstraints.addConstraint(leastSquaresSystem, o.measurement,
                                                            rig[o.camId].getIntrinsics(), point, extrinsics, pose,
                                                            round.optimizeExtrinsics, true, &tukeyWeight);
            } else {
                auto manager = cameraManagers.find(o.camId);
                if (manager != cameraManagers.end() && manager->second)
                    added = manager->second->addConstraint(leastSquaresSystem, o.measurement, point, extrinsics,
                                                           pose, &tukeyWeight);
            }
            if (added) {
                calibrationsInOptimization.insert(o.camId);
                constrainedPoints.insert(&point);
            }
        }
        // A point whose every constraint was refused has no residual to move it.
        if (pointsFirst)
            for (auto& entry : points)
                if (constrainedPoints.count(&entry.second) == 0) leastSquaresSystem.setConstant(entry.second);
        const AR::Common::Logger& logger = AR::Common::Logger::getInstance();
        if (logger.getLevel() >= AR::Common::Logger::INFO)
            AR_LOG_INFO("Added %zu/%zu constraints to optimization. %zu variables.", numConstraints(),
                        observations.size(), leastSquaresSystem.numVariables());
        if (calibrationsInOptimization.size() != rig.size())
            AR_REPORT("calibrationsInOptimization.size() == calibration.size()");
        // The first camera is the rig's reference. Looked up, not inserted: an
        // unobserved camera keeps the extrinsics it has.
        if (rig.size() > 0) {
            auto first = cameraExtrinsics.find(rig[0].getCamId());
            if (first != cameraExtrinsics.end()) first->second.setVariable(leastSquaresSystem, false);
        }
        if (round.useExtrinsicsPrior) {
            for (auto& entry : cameraExtrinsics) {
                if (entry.second.isFixedLength()) {
                    AR_REPORT("!extrinsics.second.isFixedLength()");
                    AR_REPORT("!isFixedLength()");
                }
                // The constraint keeps the inverse as its reference, so it is zero
                // at the transform the round starts from.
                extrinsicsPriors[entry.first] = SE3Constraint<P>(entry.second.se3, P(100), P(100));
            }
            for (auto& entry : cameraExtrinsics)
                leastSquaresSystem.template addAD<12>(extrinsicsPriors.at(entry.first),
                                                      entry.second.getOptimizableSE3());
        }
        if (round.useIntrinsicsPrior)
            for (auto& entry : cameraManagers)
                if (entry.second) entry.second->addWeightConstraint(leastSquaresSystem, 100.f, 100.f, 1000.f);
    }

    // One round; the median reprojection error afterwards, under `result`
    // (written here) or, when result is empty, under `rig`.
    float doOneOptimization(const OneOptimizationConfig& round, const Calibration& rig, Calibration* result) {
        leastSquaresSystem.clear();
        // Each round adds its functors again; storage reserved for one round's
        // worth must be emptied first (it may not grow under a system).
        for (auto& entry : cameraManagers)
            if (entry.second) entry.second->clear();
        solver.maxIterations = round.maxIterations;
        solver.maxUpdates = round.maxIterations;
        resultValid = true;
        setupSystem(round, rig);
        AR_LOG_DEBUG("Online calibration optimization with %zu observations, %zu keyframe poses, %zu extrinsics, %zu "
                     "map points",
                     observations.size(), poses.size(), cameraExtrinsics.size(), points.size());
        for (auto& entry : cameraExtrinsics) {
            const V3 t = entry.second.activeSE3().translation();
            if (!(t[0] == P(0) && t[1] == P(0) && t[2] == P(0)))
                entry.second.setVariable(leastSquaresSystem, round.optimizeExtrinsics);
        }
        SolverResult solverResult;
        // The framework refuses a system without a free variable; nothing moves then.
        if (hasActiveVariable()) solverResult = solver.solve(leastSquaresSystem);
        lastSolverResult = solverResult;
        logOptimizationResult<P>("After iteration:", solverResult);
        std::string text;
        describeResult<P>("After iteration:", solverResult, leastSquaresSystem, text);
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG)
            AR::Common::logMultilineString(text, AR::Common::Logger::DEBUG);
        printCam("Camera after online calibration: ");
        if (!result) return calcReprojErr("RE for validation", rig);
        resultValid = toCamera(rig, *result);
        return calcReprojErr("RE after online calibration", *result);
    }

    // The optimised rig into out. A camera that starts empty in out is first
    // copied from rig, so what online calibration does not estimate (rolling
    // shutter, capture details, time alignment) survives. False when a
    // camera's refined intrinsics are not valid.
    bool toCamera(const Calibration& rig, Calibration& out) {
        if (out.empty()) {
            for (uint32_t i = 0; i < rig.size(); ++i) out.push_back(rig[i]);
            out.setDeviceUID(rig.getDeviceUID());
        }
        out.trySetupEmptyCalibration(rig.getCamIds());
        bool ok = true;
        for (auto& entry : cameraManagers) {
            FullCamera<P>& camera = out[entry.first];
            const bool result = entry.second && entry.second->toCamera(camera, 180.0f);
            if (!result) {
                AR_REPORT("result");
                ok = false;
            }
            // An unobserved camera keeps its extrinsics rather than the identity.
            auto e = cameraExtrinsics.find(entry.first);
            camera.setExtrinsics(e != cameraExtrinsics.end() ? e->second.activeSE3()
                                                              : rig[entry.first].getCamReferenceToLocal());
        }
        return ok;
    }

    void printCam(const std::string& title) const {
        const AR::Common::Logger& logger = AR::Common::Logger::getInstance();
        if (logger.getLevel() >= AR::Common::Logger::DEBUG)
            AR::Common::logMultilineString(title, AR::Common::Logger::DEBUG);
        for (const auto& entry : cameraManagers) {
            if (entry.second) entry.second->printCamera(entry.first);
            auto e = cameraExtrinsics.find(entry.first);
            if (!AR_CHECK(e != cameraExtrinsics.end())) continue;
            const SE3 t = e->second.activeSE3();
            const V3& tr = t.translation();
            if (tr[0] == P(0) && tr[1] == P(0) && tr[2] == P(0)) continue;
            if (logger.getLevel() >= AR::Common::Logger::DEBUG) {
                AR::Math::Matrix<P, 3, 4> m;
                for (uint32_t r = 0; r < 3; ++r) {
                    for (uint32_t c = 0; c < 3; ++c) m(r, c) = t.rotation().matrix()(r, c);
                    m(r, 3) = tr[r];
                }
                AR::Common::logMultilineString(std::string(entry.first.getName()) + " extrinsics:\n" +
                                                   AR::Math::to_string(m),
                                               AR::Common::Logger::DEBUG);
            }
        }
    }

    // Median reprojection error in pixels of every observation under rig;
    // +infinity when none is in front of its camera.
    float calcReprojErr(const char* label, const Calibration& rig) {
        const AR::Common::Logger& logger = AR::Common::Logger::getInstance();
        squaredErrors.clear();
        double sum = 0.0;
        int behindCamera = 0;
        for (const Observation& o : observations) {
            const FullCamera<P>& camera = rig[o.camId];
            const SE3& pose = poses.at(o.pose);
            const V3& X = points.at(o.mapPoint);
            const SE3& c = camera.getCamReferenceToLocal();
            const V3 p = c * (pose * X);
            if (p[2] < P(0.01)) {
                ++behindCamera;
                continue;
            }
            const P x = p[0] / p[2], y = p[1] / p[2];
            const P r2 = x * x + y * y;
            const Camera<P>& intrinsics = camera.getIntrinsics();
            P f;
            if (!intrinsics.getDistortionTable().evaluate(r2, f)) {
                ++behindCamera;
                continue;
            }
            P xd = f * x, yd = f * y;
            const V2 tang = intrinsics.getTangentialDistortionCoeffs();
            if (!(tang[0] == P(0)) || !(tang[1] == P(0))) {
                xd += P(2) * x * y * tang[0] + (r2 + P(2) * x * x) * tang[1];
                yd += (r2 + P(2) * y * y) * tang[0] + P(2) * x * y * tang[1];
            }
            const CamModel::CameraModel<P>& model = intrinsics.getCamModel();
            const V2 projected(model.mFocalLength[0] * xd + model.mPrincipalPoint[0],
                               model.mFocalLength[1] * yd + model.mPrincipalPoint[1]);
            const V2 residual(o.measurement[0] - projected[0], o.measurement[1] - projected[1]);
            const float e2 = float(residual[0] * residual[0] + residual[1] * residual[1]);
            squaredErrors.push_back(e2);
            sum += double(e2);
            if (e2 > 10000.f && p[2] > P(0.2) && logger.getLevel() >= AR::Common::Logger::WARNING)
                AR::Common::logMultilineString(
                    "Reprojection error " + AR::Math::to_string(residual) + "reprojErrSq=" + std::to_string(e2) +
                        " " + camera.getNameStr() + " T norm=" + std::to_string(float(AR::Math::length(pose.translation()))) +
                        " mapPoint_l=" + AR::Math::to_string(p),
                    AR::Common::Logger::WARNING);
        }
        if (behindCamera > int(observations.size())) AR_REPORT("behindCamera<=int(observations.size())");
        const size_t n = observations.size() - size_t(behindCamera);
        if (n == 0) {
            if (logger.getLevel() > AR::Common::Logger::OFF)
                AR_LOG_ERROR("Zero point of %zu in front of camera", observations.size());
            return std::numeric_limits<float>::infinity();
        }
        const float rms = std::sqrt(float(sum / double(n)));
        const size_t m = squaredErrors.size();
        float medianSq;
        auto first = squaredErrors.begin();
        if (m % 2 == 1) {
            std::nth_element(first, first + (m - 1) / 2, squaredErrors.end());
            medianSq = squaredErrors[(m - 1) / 2];
        } else {
            std::nth_element(first, first + m / 2, squaredErrors.end());
            const float upper = squaredErrors[m / 2];
            // After the selection everything below rank m / 2 is no larger.
            const float lower = *std::max_element(first, first + m / 2);
            medianSq = (lower + upper) * 0.5f;
        }
        const float median = std::sqrt(medianSq);
        size_t k = size_t(float(m) * 0.9f);
        if (k >= m) k = m - 1;
        std::nth_element(first, first + k, squaredErrors.end());
        const float percentile = std::sqrt(squaredErrors[k]);
        if (logger.getLevel() >= AR::Common::Logger::DEBUG)
            AR_LOG_DEBUG("%s: %d/%zu points in front of camera, rmsReprojErr=%f pixels, median reprojection "
                         "error=%f pixels, 90th percentile %f",
                         label, int(n), observations.size(), double(rms), double(median), double(percentile));
        return median;
    }

    size_t numConstraints() const { return leastSquaresSystem.constraintOffsets.size() - 1; }

    AR::Common::FlatMap<const SE3*, SE3> poses;
    AR::Common::FlatMap<const V3*, V3> points;
    AR::Common::FlatMap<CamImageId, Extrinsics<P>, Hash> cameraExtrinsics;
    AR::Common::FlatSet<CamImageId, Hash> calibrationsInOptimization;
    AR::Common::FlatMap<CamImageId, std::unique_ptr<Manager>, Hash> cameraManagers;
    AR::Math::Optimization::FixedTukeyWeight<P> tukeyWeight;
    AR::Common::FlatMap<CamImageId, SE3Constraint<P>, Hash> extrinsicsPriors;
    ProjectionConstraintManager<P> projectionConstraints;
    std::vector<Observation> observations;
    System leastSquaresSystem{0, 0};
    Solver solver;
    std::vector<float> squaredErrors;
    // False registers the points where their first constraint is added, after
    // the cameras and poses (the same solution, factored at a cost that grows
    // with the cube of the map); kept to compare the two.
    bool pointsFirst = true;
    // The copies as setupMemory read them.
    AR::Common::FlatMap<const SE3*, SE3> initialPoses;
    AR::Common::FlatMap<const V3*, V3> initialPoints;
    // The points of the round's accepted constraints.
    AR::Common::FlatSet<const V3*> constrainedPoints;
    // The solver's outcome of the last round (its fill figures among them).
    SolverResult lastSolverResult;
    // False after a round whose refined intrinsics were not valid for some camera.
    bool resultValid = true;

private:
    static Extrinsics<P> extrinsicsOf(const FullCamera<P>& camera, const Config& config) {
        const SE3 t = camera.getCamReferenceToLocal();
        const P length = config.fixedLengthExtrinsics ? AR::Math::length(t.translation()) : P(0);
        return Extrinsics<P>(t, AR::Math::FixedLengthSE3<P>(t, length));
    }

    bool hasActiveVariable() const {
        for (const auto& entry : leastSquaresSystem.variables)
            if (!entry.second->isConstant()) return true;
        return false;
    }
};

template <class P>
class OnlineCalibration {
public:
    using Config = OnlineCalibrationConfig;
    using OneOptimizationConfig = Config::OneOptimizationConfig;
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using Calibration = FullStereoCameraCalibration<P>;
    using CalibrationPtr = std::shared_ptr<Calibration>;
    using Solver = AR::Math::Optimization::LMSolver<P, AR::Math::Optimization::SparseLinearSolver,
                                                    AR::Math::Optimization::TableKernel>;
    using SolverResult = typename AR::Math::Optimization::Solver<P>::Result;

    using Observation = OnlineCalibrationObservation<P>;

    struct Stats {
        int32_t numRuns = 0;
        int32_t numImprovements = 0;
        ~Stats() {
            const float percent = numRuns > 0 ? 100.f * float(numImprovements) / float(numRuns) : 0.f;
            AR_LOG_DEBUG("Online calibration ran %d times; improvement %d times (%.2f percent)", numRuns,
                         numImprovements, double(percent));
        }
    };

    using OptData = OnlineCalibrationOptData<P>;

    explicit OnlineCalibration(const Config& config);
    OnlineCalibration(const OnlineCalibration&) = delete;
    OnlineCalibration& operator=(const OnlineCalibration&) = delete;

    // mapPoint and pose must stay where they are until setupMemory has run.
    void addObservation(const V3& mapPoint, const SE3& pose, const V2& measurement, const CamImageId& camId,
                        bool forValidation);
    // One run from `calibration`; empty when there is none, when the run
    // fails, or when validation finds no improvement.
    CalibrationPtr optimize();
    // The same run in steps, for a caller that must give its thread back
    // between them: beginRun (false: nothing to run), then runStep until it
    // returns false (each step one solve: the rounds, then the check's),
    // then takeResult, which ends the run.
    bool beginRun();
    bool runStep();
    CalibrationPtr takeResult();
    bool isRunning() const { return bool(run.result); }
    // Steps a run takes: one per round, and the check's: the candidate's
    // refit, then on the validation set the old rig's, on the optimisation
    // set the old rig's settling, rounds and refit.
    size_t numSteps() const {
        const size_t rounds = cfg.optimizationRounds.size();
        return 1 + rounds + (valData.observations.empty() ? rounds + 2 : 1);
    }
    // One tab-separated "AUTO_CAMERA_CALIBRATION" line on standard output
    // (only with writeDebugOutput); header true writes the column names.
    void logStats(float medianRE, const Calibration& rig, bool header) const;

    const Config& getConfig() const { return cfg; }

    // The median reprojection errors in pixels of one check, under the rig in
    // use and under a new one, each held while poses and points refit.
    struct Validation {
        float oldMedian = std::numeric_limits<float>::infinity();
        float newMedian = std::numeric_limits<float>::infinity();
    };
    // Checks candidate against `calibration` on the validation set (each rig
    // through the check's round, the candidate from where the other left the
    // copies), or on the optimisation set when that is empty: the candidate
    // through the check's round from where the rounds left the copies, the
    // rig in use from the ones setupMemory read, settled, then held through
    // the same rounds and the check's round; the copies end as the
    // candidate's refit left them.
    Validation validate(const Calibration& candidate);

    // The settling's robust weight, against the first round's: a map whose
    // newest keyframes and points had not settled holds observations pixels
    // off any rig, which under the first round's weight stay where they are,
    // and a candidate that happened to bring some of them back in won by it
    // (70 % of the median for a right rig, with its map points 3 cm off).
    static constexpr float kSettlingWeightFactor = 5.f;

    // On the observations it was fitted to, a rig that only fits their noise
    // also lowers the median: by 0.05 to 0.2 % with a right rig on a map of
    // twelve keyframe poses, while a focal length 2 % out gains 20 % and
    // more. So there the new median must be lower by a share of the old one
    // and by some pixels at least. The share is small: a later run that takes
    // a rig from 0.8 % to 0.03 % of the focal length gains only 1.4 %.
    static constexpr float kMinRelativeImprovement = 0.005f;
    static constexpr float kMinImprovementPixels = 0.002f;
    // On fewer poses than cfg.settledNumPoses the map cannot tell the focal
    // length from a stretch of the depths, nor the principal point from a
    // turn of every keyframe: there a right rig's fit gained 0.3 to 1.1 %
    // (focal lengths 0.1 to 0.3 % and principal points 0.5 px out), and a
    // wrong device XML's first correction 28 % and more.
    static constexpr float kFewPosesRelativeImprovement = 0.02f;
    // Whether v is an improvement: on held-out observations any lower median;
    // on the optimisation set, of `poses` keyframe poses, a margin.
    bool improves(const Validation& v, bool heldOut, size_t poses) const {
        if (heldOut) return v.newMedian < v.oldMedian;
        const float share = poses < size_t(cfg.settledNumPoses) ? kFewPosesRelativeImprovement : kMinRelativeImprovement;
        const float margin = std::max(share * v.oldMedian, kMinImprovementPixels);
        return v.newMedian < v.oldMedian - margin;
    }

    Config cfg;
    uint32_t runCount = 0;
    // The run in progress: its rig so far, the next round and what the
    // rounds found.
    struct Run {
        CalibrationPtr result;
        uint32_t nextStep = 0;
        float error = -1.f;
        bool valid = true;
        bool accepted = false;
        Validation check;
        AR::Common::Timing timing;
    } run;
    OptData optData;
    OptData valData;
    CalibrationPtr calibration;
    Stats stats;

private:
    bool step();
    // The check's round: the first round's robust weight and priors, only
    // poses and points free.
    OneOptimizationConfig checkRound() const;
    // The optimisation set's poses and points refitted under the rig in use,
    // held, with the settling's robust weight.
    void settle();
    // The check's first solve, then its next one (j from 0); false when v is
    // complete.
    void checkFirst(const Calibration& candidate, Validation& v);
    bool checkNext(uint32_t j, const Calibration& candidate, Validation& v);
    // The VALIDATION line and the verdict on run.check.
    void judge();
};

template <class P>
typename OnlineCalibration<P>::OneOptimizationConfig OnlineCalibration<P>::checkRound() const {
    OneOptimizationConfig round = cfg.optimizationRounds.empty() ? OneOptimizationConfig() : cfg.optimizationRounds[0];
    round.optimizeIntrinsics = false;
    round.optimizeExtrinsics = false;
    round.maxIterations = 10;
    return round;
}

template <class P>
void OnlineCalibration<P>::settle() {
    OneOptimizationConfig round = checkRound();
    round.tukeyThreshold *= kSettlingWeightFactor;
    round.maxIterations = cfg.optimizationRounds.empty() ? round.maxIterations : cfg.optimizationRounds[0].maxIterations;
    optData.doOneOptimization(round, *calibration, nullptr);
}

template <class P>
void OnlineCalibration<P>::checkFirst(const Calibration& candidate, Validation& v) {
    if (!calibration) return;
    // Each rig with its own extrinsics.
    if (!valData.observations.empty()) {
        valData.resetExtrinsics(*calibration, cfg);
        v.oldMedian = valData.doOneOptimization(checkRound(), *calibration, nullptr);
        return;
    }
    optData.resetExtrinsics(candidate, cfg);
    v.newMedian = optData.doOneOptimization(checkRound(), candidate, nullptr);
}

template <class P>
bool OnlineCalibration<P>::checkNext(uint32_t j, const Calibration& candidate, Validation& v) {
    if (!calibration) return false;
    if (!valData.observations.empty()) {
        valData.resetExtrinsics(candidate, cfg);
        v.newMedian = valData.doOneOptimization(checkRound(), candidate, nullptr);
        return false;
    }
    // The rig in use from the poses and points the candidate's rounds began
    // with, settled, then through as many rounds: refitted from the
    // candidate's it would lose the points that the robust weight then
    // rejects, and through the check's round alone it would count the
    // candidate's rounds against it (a right rig's refit 3 % worse on a
    // walk's map of twelve poses, a rig 0.1 % and 0.3 px out written back).
    // The copies end as the candidate's fit left them.
    const uint32_t rounds = uint32_t(cfg.optimizationRounds.size());
    if (j == 0) {
        optData.swapInitialCopies();
        optData.resetExtrinsics(*calibration, cfg);
        settle();
        return true;
    }
    if (j <= rounds) {
        OneOptimizationConfig held = cfg.optimizationRounds[j - 1];
        held.optimizeIntrinsics = false;
        held.optimizeExtrinsics = false;
        optData.doOneOptimization(held, *calibration, nullptr);
        return true;
    }
    v.oldMedian = optData.doOneOptimization(checkRound(), *calibration, nullptr);
    optData.swapInitialCopies();
    optData.resetExtrinsics(candidate, cfg);
    return false;
}

template <class P>
typename OnlineCalibration<P>::Validation OnlineCalibration<P>::validate(const Calibration& candidate) {
    Validation v;
    checkFirst(candidate, v);
    for (uint32_t j = 0; checkNext(j, candidate, v); ++j) {
    }
    return v;
}

template <class P>
OnlineCalibration<P>::OnlineCalibration(const Config& config)
    : cfg() {
    cfg.optimizationRounds.assign(config.optimizationRounds.begin(), config.optimizationRounds.end());
    cfg.fixedLengthExtrinsics = config.fixedLengthExtrinsics;
    cfg.intrinsicParamSet = config.intrinsicParamSet;
    cfg.writeDebugOutput = config.writeDebugOutput;
    cfg.settledNumPoses = config.settledNumPoses;
    if (cfg.writeDebugOutput) {
        std::remove("calibration");
        AR::Common::FileSystem::createDirectory(AR::Common::Path("calibration"), false);
    }
}

template <class P>
void OnlineCalibration<P>::addObservation(const V3& mapPoint, const SE3& pose, const V2& measurement,
                                          const CamImageId& camId, bool forValidation) {
    AR_ASSERT(AR::Math::isGoodVector(mapPoint));
    Observation o;
    o.mapPoint = &mapPoint;
    o.pose = &pose;
    o.measurement = measurement;
    o.camId = camId;
    (forValidation ? valData : optData).addObservation(o);
}

template <class P>
typename OnlineCalibration<P>::CalibrationPtr OnlineCalibration<P>::optimize() {
    if (!beginRun()) return CalibrationPtr();
    while (runStep()) {
    }
    return takeResult();
}

template <class P>
bool OnlineCalibration<P>::beginRun() {
    run = Run();
    if (!calibration) return false;
    // Nothing to refine from: no result rather than a copy reported as one.
    if (optData.observations.empty()) {
        AR_LOG_DEBUG("Online calibration without observations");
        return false;
    }
    if (cfg.optimizationRounds.empty()) {
        AR_REPORT("!cfg.optimizationRounds.empty()");
        return false;
    }
    const Calibration& input = *calibration;
    if (runCount == 0) {
        logStats(0.f, input, true);
        logStats(0.f, input, false);
    }
    ++runCount;
    run.result =
        std::make_shared<Calibration>(CalibrationInfo(CalibrationInfo::ONLINE_CALIBRATION, int32_t(runCount)));
    optData.calcReprojErr("Before", input);
    return true;
}

template <class P>
bool OnlineCalibration<P>::runStep() {
    if (!run.result || !calibration) return false;
    // The steps' own time, not the time between them.
    run.timing.beginSection(false);
    const bool more = step();
    run.timing.endSection();
    if (!more && run.accepted) AR_LOG_DEBUG("Optimization took %fs", double(run.timing.getDuration(false)));
    return more;
}

template <class P>
bool OnlineCalibration<P>::step() {
    const uint32_t rounds = uint32_t(cfg.optimizationRounds.size());
    const uint32_t k = run.nextStep++;
    Calibration& result = *run.result;
    if (k < rounds) {
        const uint32_t i = k;
        run.error = optData.doOneOptimization(cfg.optimizationRounds[i], i == 0 ? *calibration : result, &result);
        run.valid = run.valid && optData.resultValid;
        return true;
    }
    if (k > rounds) {
        if (checkNext(k - rounds - 1, result, run.check)) return true;
        judge();
        return false;
    }
    logStats(run.error, result, false);
    ++stats.numRuns;
    if (cfg.writeDebugOutput) {
        const bool saved = result.saveCalibration("calibration/" + std::to_string(runCount) + ".xml");
        if (!saved) AR_REPORT("result");
    }
    // A rig with invalid intrinsics, or one that no observation could be
    // measured against, is not a calibration to hand back.
    if (!run.valid || !std::isfinite(run.error)) {
        AR_LOG_DEBUG("Online calibration failed: median reprojection error %f pixels", double(run.error));
        return false;
    }
    // Only a rig that fits better than the one in use is handed back: one
    // that ties or fits worse would move the tracker's cameras for nothing.
    checkFirst(result, run.check);
    return true;
}

template <class P>
void OnlineCalibration<P>::judge() {
    const Validation& check = run.check;
    AR_LOG_DEBUG("VALIDATION Original median RE: %.5f pixels; new median RE: %.5f pixels. #Obs: %zu %zu OC: "
                 "%.2f pixels",
                 double(check.oldMedian), double(check.newMedian), optData.observations.size(),
                 valData.observations.size(), double(run.error));
    if (!improves(check, !valData.observations.empty(), optData.poses.size())) {
        AR_LOG_DEBUG("No improvement from online calibration");
        return;
    }
    ++stats.numImprovements;
    run.accepted = true;
}

template <class P>
typename OnlineCalibration<P>::CalibrationPtr OnlineCalibration<P>::takeResult() {
    CalibrationPtr result = run.accepted ? run.result : CalibrationPtr();
    run = Run();
    return result;
}

template <class P>
void OnlineCalibration<P>::logStats(float medianRE, const Calibration& rig, bool header) const {
    if (!cfg.writeDebugOutput) return;
    std::ostream& out = std::cout;
    out << "AUTO_CAMERA_CALIBRATION\t";
    if (header)
        out << "#meas\tmedianRE\t";
    else
        out << optData.observations.size() << '\t' << medianRE << '\t';
    for (uint32_t i = 0; i < rig.size(); ++i) {
        const FullCamera<P>& camera = rig[i];
        const SE3& t = camera.getCamReferenceToLocal();
        const V3& tr = t.translation();
        if (!(tr[0] == P(0) && tr[1] == P(0) && tr[2] == P(0))) {
            V3 axis;
            P angle = P(0);
            AR::Math::matrix2AxisAngle(t.rotation().matrix(), axis, angle);
            for (int j = 0; j < 3; ++j) {
                if (header)
                    out << "translation" << j << '\t';
                else
                    out << tr[j] << '\t';
            }
            for (int j = 0; j < 3; ++j) {
                if (header)
                    out << "rotation" << j << '\t';
                else
                    out << axis[j] * angle << '\t';
            }
        }
        const CamModel::CameraModel<P>& model = camera.getIntrinsics().getCamModel();
        if (header)
            out << "fl0\tpp0\tpp1\t";
        else
            out << model.mFocalLength[0] << '\t' << model.mPrincipalPoint[0] << '\t' << model.mPrincipalPoint[1]
                << '\t';
        static const int counts[] = {0, 2, 3, 6, 1, 4};
        const int model_ = int(model.mModel);
        const int numCoeffs = model_ >= 0 && model_ < 6 ? counts[model_] : 0;
        for (int j = 0; j < numCoeffs; ++j) {
            if (header)
                out << "rd" << j << '\t';
            else
                out << model.mRadialCoeffs[size_t(j)] << '\t';
        }
    }
    out << std::endl;
}

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
