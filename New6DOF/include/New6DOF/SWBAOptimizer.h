// New6DOF::SWBAOptimizer: the sliding-window bundle adjustment of the New6DOF
// back-end, the one implementation of New6DOF::Optimizer. The poses and
// velocities of a window of keyframes, the positions of the map features they
// observe and (in mapper mode) the six IMU biases are the variables of one
// least-squares system, solved by Levenberg-Marquardt over point
// observations, IMU constraints, velocity weights and the bias prior.
//
// Two modes, fixed at construction:
// - tracker (owned by the tracker core): the window ending at the newest
//   keyframe, values optimised in place; setupConstraints, then
//   optimizeWithOutlierRemoval (up to three runs with shrinking outlier
//   thresholds) each frame;
// - mapper (owned by the background task): older inactive keyframes,
//   working copies optimised (their values locked); setupConstraints,
//   solve, writeBackOptimizedParameters. It holds the keyframes and features
//   it refers to until the write-back, so the tracker may erase them meanwhile.
// No lock: one owner drives an instance at a time and keeps the map component
// unchanged during setup and write-back.
#pragma once

#include "New6DOF/IMUConstraint.h"
#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/OptimizerConstraints.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/Optimization/LMSolver.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/WeightFunctions.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace New6DOF {

using MapComponentPtr = std::shared_ptr<MapComponent>;

class Optimizer {
public:
    // The sole owner of a new optimiser in the given mode.
    static std::unique_ptr<Optimizer> makeOptimizer(const New6DOFParams& parameters, bool isMapperThread);

    virtual ~Optimizer() = default;
    // Tracker mode: the runs on the last setup; the map-inlier count of the
    // newest keyframe after the last outlier removal.
    virtual int optimizeWithOutlierRemoval(TrackerCoreStatistics& statistics) = 0;
    // Builds the problem; false when there is nothing to optimise.
    virtual bool setupConstraints(const MapComponentPtr& mapComp, TrackerCoreStatistics& statistics) = 0;
    virtual void solve(TrackerCoreStatistics& statistics) = 0;
    // Mapper mode: the solved values into the map.
    virtual void writeBackOptimizedParameters() = 0;
    // 0 active, 1 fixed, 2 not in the last optimisation.
    virtual int getKFStatus(TimeStamp time) const = 0;
    virtual int getMapPointStatus(const MapFeature& mapFeat) const = 0;
};

struct OptimizeMode {
    int iters = 0;
    float outlierThresh = 0.0f;
};
using OptimizeModes = AR::Common::SmallVector<OptimizeMode, 3>;

// The three texts of the IMU constraints' diagnostic records: per constraint
// (INFO), totals and unexplained shares (DEBUG); the records' residual vectors
// are cleared and the shares added to the statistics.
void logIMUConstraints(const std::vector<IMUConstraintPtr>& constraints, TrackerCoreStatistics& statistics);

class SWBAOptimizer : public Optimizer {
public:
    using System = AR::Math::Optimization::System<float>;
    using Solver = AR::Math::Optimization::LMSolver<float, AR::Math::Optimization::SparseLinearSolver,
                                                    AR::Math::Optimization::TableKernel>;
    using Weight = AR::Math::Optimization::WeightFunction<float>;
    using IdSet = AR::Common::FlatSet<int64_t>;
    using TimeSet = AR::Common::FlatSet<TimeStamp>;

    struct OptimizerConfig {
        bool isMapperThread = false;
        bool robustIMUConstraint = true;
        int slidingWindowLength = 6;
        int maxMapPointsInOptimization = 1000000;
        uint8_t robustMode = 1;
        bool useIMULocalConstraints = true;
        bool useADConstraints = false;
        bool optimizeIMUParams = false;
    };
    struct CandidateMapFeat {
        int numFixedObs = 0;
        int numActiveObs = 0;
        MapFeatureWeakPtr mapFeat;
    };
    // One observation's error in logRE.
    struct REstats {
        float reprojError = 0.0f;
        uint8_t multiCamObs = 0;
        MapFeatureWeakPtr mapFeat;
        // ",<error>:<flag>(<id>)"
        std::string to_string() const;
    };

    SWBAOptimizer(const New6DOFParams& parameters, bool isMapperThread);

    int optimizeWithOutlierRemoval(TrackerCoreStatistics& statistics) override;
    bool setupConstraints(const MapComponentPtr& mapComp, TrackerCoreStatistics& statistics) override;
    void solve(TrackerCoreStatistics& statistics) override;
    void writeBackOptimizedParameters() override;
    int getKFStatus(TimeStamp time) const override;
    int getMapPointStatus(const MapFeature& mapFeat) const override;

    // Empties the selections of the last setup.
    void reset();
    // The tracker's run list for a system of that many constraints.
    OptimizeModes getOptimizationMode(size_t numConstraints) const;
    // One run: solve and the pose log.
    void optimize(TrackerCoreStatistics& statistics);
    size_t numConstraints() const;

    // Window selection.
    void selectActiveKeyframesForTracker(TrackerCoreStatistics& statistics);
    void selectActiveKeyframesForMapper();
    void selectActiveMapPoints(TimeStamp timeLimit, TrackerCoreStatistics& statistics);
    void fixInitialPose();

    // Constraint setup.
    Weight* selectWeight(bool isLatest);
    void addMapFeatToOptimizer(TimeStamp maxTime, TrackerCoreStatistics& statistics);
    bool addMapFeatToOptimization(const MapFeaturePtr& mapFeat, TimeStamp maxTime, bool isActive);
    // One observation on the keyframe's pose and the prepared position.
    void addToOptAD(const PointObsConstraint& obs, Keyframe& kf, V3& point, Weight* weight, bool isActive,
                    TimeStamp maxTime);
    void addToOptAnalytic(const PointObsConstraint& obs, Keyframe& kf, V3& point, Weight* weight, bool isActive,
                          TimeStamp maxTime);
    void addIMUConstraints(TimeStamp maxTime, TrackerCoreStatistics& statistics);
    void addIMUConstraint(Keyframe& kf1, Keyframe& kf2, const IMUConstraintPtr& imuConstraint);
    void addVelocityWeights();

    // Outliers of the newest keyframe.
    bool removeIRLSOutliers(float outlierThresh, Keyframe& kf, int& mapInliers, TrackerCoreStatistics& statistics);
    void removeUntrackedAssignments(Keyframe& kf);

    // Reprojection errors of the features tracked in kf, per camera, worst first (DEBUG).
    void logRE(const std::string& label, const Keyframe& kf) const;

    OptimizerConfig optimizerConfig;
    const New6DOFParams& parameters;
    std::vector<IMUConstraintPtr> optimizedIMUConstraints;
    System system;
    Solver solver;
    AR::Math::Optimization::FixedHuberWeight<float> imuWeight;
    AR::Math::Optimization::FixedHuberWeight<float> residualWeight;
    AR::Math::Optimization::FixedTukeyWeight<float> tukeyWeight;
    SimpleUnaryConstraint<6> imuParamPrior;
    AR::Common::FlatMap<TimeStamp, std::weak_ptr<Keyframe>> activeKeyframes;
    TimeSet fixedKeyframes;
    TimeSet imuKeyframes;
    std::vector<VelocityConstraint> velocityConstraints;
    AR::Common::FlatMap<int64_t, MapFeatureWeakPtr> activeMapPoints;
    AR::Common::FlatMap<int64_t, MapFeatureWeakPtr> fixedMapPoints;
    MapComponentPtr activeMapComp;
    IMUParamSet::Params optimizedIMUParams{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};

    struct {
        IdSet visitedMapFeatIds;
        std::vector<CandidateMapFeat> candidateMapFeats;
        std::vector<MapFeatureWeakPtr> untrackedMapFeats;
        std::vector<std::pair<MapFeatureWeakPtr, float>> outlierMapPoints;
        std::vector<std::pair<int, std::weak_ptr<Keyframe>>> candidateKFs;
        std::vector<std::pair<int64_t, MapFeatureWeakPtr>> mapPointsInIdOrder;
        AR::Common::FlatMap<TimeStamp, IMUConstraintPtr> activeIMUConstraints;
    } scratch;

private:
    // What the values of this mode that an optimisation changes are.
    template <class T>
    T& prepare(OptimizableType<T>& v) {
        return v.prepare(optimizerConfig.isMapperThread);
    }
    KeyframePtr keyframeAt(TimeStamp t) const;
    // Mapper mode: strong references to what the system points into, until
    // the write-back (or the next setup).
    void hold(const KeyframePtr& kf);
    void hold(const MapFeaturePtr& mapFeat);
    void releaseHeld();
    // Unlocks every held value without writing it, then lets go.
    void abandonHeld();

    std::vector<KeyframePtr> heldKeyframes;
    std::vector<MapFeaturePtr> heldMapFeatures;
};

} // namespace New6DOF
