// VIO::OutStateFeatureMeasurement: one out-of-state feature over the sliding
// window as one EKF measurement. The feature is a point (alpha/rho, beta/rho,
// 1/rho) in the reference camera at its anchor pose; every other observation
// in the window is a two-row constraint in normalised coordinates. Jacobians
// are kept as 2x3 blocks per constraint; P H^T and H P H^T are formed
// block-wise on the shared worker pool. Owned and reused by the out-of-state
// manager; it must not be set up again while the filter still calls back.
#pragma once

#include "VIO/Measurement.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/State.h"
#include "VIO/StateManager.h"
#include "VIO/Stereo.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/LDL.h"
#include "AR/Math/Matrix.h"

namespace VIO {

// Per camera the undistorted normalised coordinates of the valid measurements.
using CameraMeasurementsVector = AR::Common::SmallVector<AR::Common::SmallVector<V2, 8>, 2>;
using FullSWObservationsVec = CameraMeasurementsVector;
using FeatMeasCovarVector = AR::Common::SmallVector<M2x2, 32>;
using FeatMeasCovarVectors = AR::Common::SmallVector<FeatMeasCovarVector, 2>;

// The innovation-test threshold of the sliding-window update, 1 to 20 degrees of freedom.
SFType getResidualUpperBound(int numDOFs);

class OutStateFeatureMeasurement : public IMeasurement {
public:
    using M23 = AR::Math::Matrix<float, 2, 3>;
    using DynMatrix = AR::Math::Matrix<float, -1, -1, AR::Math::RowMajor, AR::Math::MatrixBufferedOwner>;
    using Rig = AR::CV::FullStereoCameraCalibration<float>;

    struct MeasInfo {
        int32_t augStateIndex = -1;
        M23 jacWindowRot;
        M23 jacWindowPos;
        M23 jacOmbc;
        M23 jacTbc;
        M23 jacAnchorRot;
        M23 jacAnchorPos;
        M23 jacFeature;
        float jacDelta[2] = {0.0f, 0.0f};
    };

    // The pose chain of one constraint.
    struct ChainPoints {
        V3 anchorBody;      // X_b0, "Tb0f"
        V3 camInReference;  // R_bc X_l + t_bc
        V3 local;           // X_l, "Tcf"
    };

    OutStateFeatureMeasurement() = default;
    OutStateFeatureMeasurement(const OutStateFeatureMeasurement&) = delete;
    OutStateFeatureMeasurement& operator=(const OutStateFeatureMeasurement&) = delete;
    ~OutStateFeatureMeasurement() override;

    // Constraints of one feature. Inputs that would index outside the window
    // or the lists, or give a non-finite prediction, leave the measurement
    // empty (dimension 0) with an error line.
    void setup(const ValidMeasurementIndexVector& validMeasurementIndex, const V3& taucNf, bool useInverseDepth,
               int stateAugIndexAnchor, int featureOffset, const FullSWObservationsVec& observationsVector,
               const FeatMeasCovarVectors& featMeasCovVector, const State& state, const Rig& cams, const V3& rate,
               const SensorFusionParameters* params);

    ChainPoints computeTcifRTCorrected(const V3& Xa, const M3x3& Rbc, const V3& tbc, const V3& u, const M3x3& Rs,
                                       const V3& ps, const M3x3& M, const V3& m, const SE3Pose& refToLocal) const;

    int dimension() const override { return int(_innovation.size()); }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    void computeRobustMeasurementCovariance(MatView& R, const MatView& S,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return _innovation; }
    void addToMeasurement(Measurement& meas, const State& state) const override;

    // Tests compare single- and multi-threaded products.
    bool multiThreaded = true;

    AR::Common::Vector<MeasInfo> _measInfo;
    InnovationVector _innovation;
    int32_t _featureOffset = -1;
    int32_t _stateAugIndex_anchor = -1;
    DynMatrix _measCov;
    AR::Common::SmallVector<int, 2> numConstraints;
    mutable DynMatrix _robustWork;
    mutable AR::Math::LDL<float, -1> _ldl;
    const SensorFusionParameters* params = nullptr;

private:
    static constexpr int MAX_BLOCKS = 8;
    // The present blocks of a constraint in the filter's order, with their state columns.
    int blocksOf(const MeasInfo& m, const State& state, JacobianBlock* out) const;
    void clearConstraints();
    // f(constraint, blocks, count) for every constraint on the shared worker pool.
    template <class F>
    void forEachConstraint(const State& state, F&& f) const;
};

} // namespace VIO
