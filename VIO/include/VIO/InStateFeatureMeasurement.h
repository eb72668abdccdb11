// VIO::InStateFeatureMeasurement: the in-state features tracked in one camera
// image as one EKF measurement, two rows per measured feature in normalised
// coordinates of that camera. Per frame: predict (before tracking), then
// setMeasurements (after tracking), the filter update through IMeasurement,
// and setRobustWeights. Jacobians are kept as 2x3 blocks per feature; P H^T
// and H P H^T are formed block-wise. One per rig camera; tracker thread only,
// except computePHt, which spreads the features over a worker pool.
#pragma once

#include "VIO/InStateFeature.h"
#include "VIO/Measurement.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/State.h"
#include "VIO/StateManager.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Math/Matrix.h"

#include <vector>

namespace VIO {

// Raises a depth variance below 0.001^2.
void clampDepthVar(SFType& var);

class InStateFeatureMeasurement : public IMeasurement {
public:
    using M23 = AR::Math::Matrix<float, 2, 3>;
    using M22 = AR::Math::Matrix<float, 2, 2>;

    struct MeasFeatureInfo {
        int32_t featIdx = 0;
        int32_t anchorIdx = -1;
        M23 H_OmSB;
        M23 H_Tsb;
        M23 H_Ombc;
        M23 H_Tbc;
        M23 H_anchorTsb;
        M23 H_anchorOmSB;
        M23 H_feat;
        float H_Delta[2] = {0, 0};
        float depthStd = 0;
        M22 measCov;
        bool measured = false;
        mutable float robustWeight = 1;  // set by the covariance step
        int32_t PHt_col = 0;
    };

    InStateFeatureMeasurement() = default;
    InStateFeatureMeasurement(const InStateFeatureMeasurement&) = default;
    InStateFeatureMeasurement& operator=(const InStateFeatureMeasurement&) = default;
    ~InStateFeatureMeasurement() override = default;

    // Predicted pixel, depth and 3-D location of every feature; prepares its
    // track for the frame. refRotation/refPosition: the pose of anchor -1.
    void predict(InStateFeatureVector& features, const State& state, const FrameId& frameId,
                 const AR::CV::FullCamera<float>& camera, const M3x3& refRotation, const V3& refPosition,
                 const SensorFusionParameters* params);
    // Innovation, noise and Jacobian blocks of the features tracked in the
    // frame. Only features that pass the depth checks take rows, and the
    // dimension counts exactly those. gyro: the raw sample for the time delay.
    void setMeasurements(const InStateFeatureVector& features, const AR::CV::FullStereoCameraCalibration<float>& calib,
                         const State& state, const SE3Pose& refPose, const FrameId& frameId, const V3& gyro);
    void noMeasReset();
    void removeFeatures(const InstateFeatBoolVector& keep);
    void setRobustWeights(InStateFeatureVector& features) const;
    float computeRobustWeightFactor() const;

    static V3 stateFeatureTo3d(bool inverseDepth, const V3& tau);

    int dimension() const override { return int(innovation.size()); }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return innovation; }
    void addToMeasurement(Measurement& meas, const State& state) const override;

    std::vector<MeasFeatureInfo> measurements;
    InnovationVector innovation;
    const SensorFusionParameters* params = nullptr;
    // Written by the covariance step, which the filter calls on a const object.
    mutable std::vector<float> normInnovSq;
    mutable std::vector<float> sortBuffer;

private:
    struct Block {
        const M23* H;
        int col;
    };
    // The present 2x3 blocks of an entry with their state columns; Delta apart.
    int blocksOf(const MeasFeatureInfo& m, const State& state, Block* out, int& deltaCol) const;
};

} // namespace VIO
