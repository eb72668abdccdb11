#include "VIO/FrameUpkeep.h"

#include "AR/Math/SO3.h"

#include <cmath>

namespace VIO {
namespace {

float accumulateFinite(float sum, float value) {
    const float next = sum + value;
    return std::isinf(next) ? value : next;
}

} // namespace

SE3Pose cameraFromSpatialPose(const State::NavigationStates& n) {
    n.validate();
    const SE3Pose T_cb = orthonormalPose(n.Ombc, n.Tbc).inverse();
    const SE3Pose T_bs = orthonormalPose(n.Rsb, n.Tsb).inverse();
    return T_cb * T_bs;
}

SE3Pose gravityAlignedBodyPose(const SO3Pose& alignment, const State::NavigationStates& n) {
    const M3x3 align = alignment.matrix();
    return SE3Pose(SO3Pose(M3x3(align * reorthonormalise(n.Rsb)), AR::Math::detail::NoEnforce()), V3(align * n.Tsb));
}

float rotationAngle(const M3x3& R) {
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(R, axis, angle);
    return angle;
}

void accumulateMotion(Results& results) {
    const SE3Pose& current = results.pose;
    const SE3Pose& previous = results.previousPose;
    results.cumulativeDistance = accumulateFinite(
        results.cumulativeDistance, AR::Math::length(V3(current.translation() - previous.translation())));
    const M3x3 relative(previous.rotation().matrix().T() * current.rotation().matrix());
    results.cumulativeAngle = accumulateFinite(results.cumulativeAngle, rotationAngle(reorthonormalise(relative)));
}

void setRollingShutterVelocity(AR::CV::FullCamera<float>& camera, const State::NavigationStates& n,
                               const V3& omega) {
    const SE3Pose& refToLocal = camera.getCamReferenceToLocal();
    const M3x3 A = refToLocal.rotation().matrix() * n.Ombc.T();
    // The camera's position in the body frame; a point at lever L from the
    // body origin moves at v + R (omega x L).
    const V3 lever = n.Tbc - A.T() * refToLocal.translation();
    const V3 u = n.Rsb * AR::Math::cross(omega, lever) + n.Vsb;
    camera.getRSCorrector().setVelocity(A * (n.Rsb.T() * u), A * omega, 0);
}

PropHighRatePose::HRPStates highRatePoseStates(const State::NavigationStates& n, ARTimestamp frameTime) {
    PropHighRatePose::HRPStates states;
    states.wBias = n.WBias;
    states.aBias = n.Abias;
    states.Gravity = n.Gravity;
    states.gyroToBody = n.Ombg;
    states.accelCorrection = n.KaInv;
    states.gyroCorrection = n.KgInv;
    states.BodyPose.timeStamp = double(frameTime) * 1e-9 + double(n.Delta);
    states.BodyPose.Rsb = SO3Pose(n.Rsb, AR::Math::detail::NoEnforce());
    states.BodyPose.Tsb = n.Tsb;
    states.BodyPose.Vsb = n.Vsb;
    return states;
}

bool updateGravityAlignment(GravityFilter& filter, const State& state, const V3& omega) {
    const int g = EKFOffsets::checkAndReturn(state.getOffsets().Gamma);
    if (!(g >= MIN_STATE_SIZE && g + 2 < state.size()))
        return false;
    const Mnxn& P = state.P();
    const V3 variance(P(g, g), P(g + 1, g + 1), P(g + 2, g + 2));
    const State::NavigationStates& ns = state.getNavStates();
    filter.updateAlignment(ns.Gravity, ns.Vsb, omega, variance);
    return true;
}

} // namespace VIO
