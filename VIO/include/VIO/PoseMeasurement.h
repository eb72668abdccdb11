// A whole 6-DoF pose estimated elsewhere (with its covariance) as one 6-row
// filter measurement. Innovation rows 0..2 translation, 3..5 rotation vector
// of Rsb'^T R_measured; H = -d(innovation)/d(error), so positions and the
// body-side rotation error are observed directly in the body form.
#pragma once

#include "VIO/Measurement.h"

namespace VIO {

class PoseMeasurement : public IMeasurement {
public:
    using M6x3 = AR::Math::Matrix<float, 6, 3>;
    using M6x6 = AR::Math::Matrix<float, 6, 6>;

    PoseMeasurement() : innovation(6) {}

    void setPose(const SE3Pose& measured, const M6x6& covariance) {
        pose = measured;
        poseCov = covariance;
    }
    // The measured pose is the body's.
    void setupBodyPoseMeasurement(const State& state);
    // The measured pose is the camera's (T_sb T_bc): the camera-body blocks enter the Jacobian.
    void setupCamPoseMeasurement(const State& state);

    int dimension() const override { return 6; }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return innovation; }
    void addToMeasurement(Measurement& measurement, const State& state) const override;
    // y^T (H P H^T + R)^-1 y of the pose set up last: how far, in its own and
    // the prediction's uncertainty, the measured pose lies from the state.
    // +infinity when that sum is not positive definite.
    float normalisedInnovationSquared(const State& state) const;

    M6x3 Hrot, Hpos, Hombc, Htbc;
    InnovationVector innovation;
    SE3Pose pose;
    M6x6 poseCov;

private:
    struct UsedBlock {
        const M6x3* H;
        int start;
    };
    // Hrot, Hpos, then the calibration blocks that exist; returns the count.
    int usedBlocks(const State& state, UsedBlock (&out)[4]) const;
    // Rows 0..2 the translation, 3..5 the rotation; logged above DEBUG.
    void setInnovation(const V3& dt, const V3& dr);
};

} // namespace VIO
