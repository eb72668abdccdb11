// While the rig stands still, the direction of gravity that the accelerometer
// implies (bias- and scale-corrected, rotated into the world) is held to a
// reference direction captured earlier: a three-row pseudo-measurement on the
// orientation, the accelerometer bias and the gravity block of the filter.
//
// Innovation gn (g_ref / |g_ref| - a / |a|), a = Rsb (-KaInv (f - abias)).
// The gravity block of the Jacobian is the identity by design: the update
// moves the gravity estimate toward the reference together with the
// orientation, although the innovation itself does not depend on it.
//
// setup once per frame before the filter asks for anything; the frame thread
// only. Storage is allocated at construction.
#pragma once

#include "VIO/Measurement.h"

namespace VIO {

struct ThreeDofUpdateInputs {
    V3 accMeas;  // specific force in the IMU frame, m/s^2
    bool gravityRefSet = false;  // the owner's flag: reference captured
    V3 gravityRef;  // world frame; only its direction is used
};

class ConstantGravityMeasurement : public IMeasurement {
public:
    ConstantGravityMeasurement() : mInnovation(3) {}

    // The owner's parameter record (gravity norm, noise); must be set before addToMeasurement.
    void setParameters(const SensorFusionParameters* params) { mParameters = params; }
    void setup(const State& state, const ThreeDofUpdateInputs& inputs);

    int dimension() const override { return 3; }
    void computePHt(MatView& PHt, const State& state) const override;
    void computeHPHt(MatView& HPHt, const MatView& PHt, const State& state) const override;
    // sigma^2 I from params; HPHt is not used.
    void computeRobustMeasurementCovariance(MatView& R, const MatView& HPHt,
                                            const SensorFusionParameters& params) const override;
    const InnovationVector& getInnovation() const override { return mInnovation; }
    void addToMeasurement(Measurement& measurement, const State& state) const override;

    const M3x3& H_OmSB() const { return mH_OmSB; }
    const M3x3& H_abias() const { return mH_abias; }
    const M3x3& H_gravity() const { return mH_gravity; }

private:
    // Start of the gravity block, or -1 (reported) when the state has none.
    static int gravityStart(const State& state);
    // Zero innovation and Jacobian: an update with these rows changes nothing.
    void observeNothing();

    InnovationVector mInnovation;
    const SensorFusionParameters* mParameters = nullptr;
    M3x3 mH_OmSB;
    M3x3 mH_abias;
    M3x3 mH_gravity = M3x3(AR::Math::IdentityMatrix(3));
};

} // namespace VIO
