/*
 * Moves the filter's navigation state into results, camera and high-rate pose structures, writes
 * parts of it as text, and judges whether the state still fits the measurements. The copy
 * functions read the state and its covariance by fixed index. Motion totals build on the pose pair
 * that copyFilterMotion leaves in the results, so accumulateMotion has to follow it, once per
 * frame. The checks at the end work on counts and on a streak of frames, not on the filter itself.
 */
#include "VIO/FrameUpkeep.h"

#include "VIO/DebugHelper.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <algorithm>
#include <cmath>

namespace VIO {
namespace {

// The failure bits the log reports, in its order.
const unsigned kErrorCodeBits[] = {0, 1, 2, 3, 5, 6};

// When the sum overflows to infinity, the total restarts from the new value instead of staying
// infinite for good.
float accumulateFinite(float sum, float value) {
    const float next = sum + value;
    return std::isinf(next) ? value : next;
}

} // namespace

// The state holds camera-to-body and body-to-spatial poses. Both are inverted, so a spatial point
// goes through the body frame into the camera frame.
SE3Pose cameraFromSpatialPose(const State::NavigationStates& n) {
    n.validate();
    const SE3Pose T_cb = orthonormalPose(n.Ombc, n.Tbc).inverse();
    const SE3Pose T_bs = orthonormalPose(n.Rsb, n.Tsb).inverse();
    return T_cb * T_bs;
}

SE3Pose gravityAlignedBodyPose(const SO3Pose& alignment, const State::NavigationStates& n) {
    const M3x3 align = alignment.matrix();
    // A product of two rotations is again a rotation, so NoEnforce skips a second
    // orthonormalisation.
    return SE3Pose(SO3Pose(M3x3(align * reorthonormalise(n.Rsb)), AR::Math::detail::NoEnforce()), V3(align * n.Tsb));
}

void copyFilterMotion(Results& results, const State& state, const V3& omega) {
    const State::NavigationStates& n = state.getNavStates();
    // The old pose must be saved before getBodyPoseAndCov overwrites it; accumulateMotion measures
    // the step between the two.
    results.previousPose = results.pose;
    state.getBodyPoseAndCov(results.pose, results.poseCovariance, results.delta);
    results.velocity = n.Vsb;
    const Mnxn& P = state.P();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) results.velocityCovariance(i, j) = P(12 + i, 12 + j);
    results.angularVelocity = omega;
}

void copyFilterCalibration(Results& results, const State& state) {
    const State::NavigationStates& n = state.getNavStates();
    const Mnxn& P = state.P();
    results.accelBias = n.Abias;
    results.gravity = n.Gravity;
    results.gravityDelta = n.Delta;
    results.gyroBias = n.WBias;
    // The two halves are stored in the opposite order to the covariance: entries 0 to 2 come from
    // diagonal 6 to 8, and entries 3 to 5 from diagonal 0 to 2.
    for (int i = 0; i < 3; ++i) {
        results.biasVariances[i] = P(6 + i, 6 + i);
        results.biasVariances[3 + i] = P(i, i);
    }
    // This is the inverse of the Ombc and Tbc pose and takes body coordinates to camera
    // coordinates, while Rbc and Tbc below are copied uninverted.
    results.cameraToBodyPose = orthonormalPose(n.Ombc, n.Tbc).inverse();
    results.Rbg = n.Ombg;
    results.accelCorrection = n.KaInv;
    results.gyroCorrection = n.KgInv;
    results.Tbc = n.Tbc;
    results.Rbc = n.Ombc;
}

float rotationAngle(const M3x3& R) {
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(R, axis, angle);
    return angle;
}

// Adds the straight-line step and the turn between the two poses. A move of (3, 4, 0) adds 5 to
// the distance, and moving back adds 5 more.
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
    // A takes body directions to the local camera: Ombc transposed leads to the reference camera,
    // then refToLocal to this one.
    const M3x3 A = refToLocal.rotation().matrix() * n.Ombc.T();
    // The camera's position in the body frame; a point at lever L from the
    // body origin moves at v + R (omega x L).
    const V3 lever = n.Tbc - A.T() * refToLocal.translation();
    // u is the camera's velocity in the spatial frame, so it is turned back into the body frame
    // before A applies. With identity rotations, omega (0, 0, 1) and lever (0.1, 0, 0) add (0,
    // 0.1, 0) to Vsb.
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
    // Nanoseconds become seconds and the offset is added: 2000000000 with a Delta of 0.005 gives
    // 2.005.
    states.BodyPose.timeStamp = double(frameTime) * 1e-9 + double(n.Delta);
    states.BodyPose.Rsb = SO3Pose(n.Rsb, AR::Math::detail::NoEnforce());
    states.BodyPose.Tsb = n.Tsb;
    states.BodyPose.Vsb = n.Vsb;
    return states;
}

bool updateGravityAlignment(GravityFilter& filter, const State& state, const V3& omega) {
    const int g = EKFOffsets::checkAndReturn(state.getOffsets().Gamma);
    // All three variances must lie inside the current state, so g + 2 may be at most size() - 1.
    // Otherwise the filter is left untouched.
    if (!(g >= MIN_STATE_SIZE && g + 2 < state.size()))
        return false;
    const Mnxn& P = state.P();
    const V3 variance(P(g, g), P(g + 1, g + 1), P(g + 2, g + 2));
    const State::NavigationStates& ns = state.getNavStates();
    filter.updateAlignment(ns.Gravity, ns.Vsb, omega, variance);
    return true;
}

void serializeTimeOffset(FILE* f, const char* prefix, float deltaSeconds, bool asSeconds) {
    const double ns = std::trunc(double(deltaSeconds) * 1e9);
    // NaN, infinity or a value beyond the int64_t range has no valid conversion, so null is
    // written. An offset of 0.5 gives 500000000.
    if (std::isfinite(ns) && std::fabs(ns) < 9.2e18)
        DebugHelper::serializeTimestamp(f, prefix, "delta", int64_t(ns), asSeconds);
    else
        DebugHelper::serializeString(f, std::string(prefix) + " \"delta\" : null");
}

void serializeExtraBiases(FILE* f, const char* prefix, const State::NavigationStates& n) {
    DebugHelper::serializeV3(f, prefix, "Ka", n.Ka);
    DebugHelper::serializeV3(f, prefix, "Kg", n.Kg);
    DebugHelper::serializeV3(f, prefix, "Na", n.Na);
    DebugHelper::serializeV3(f, prefix, "Ng", n.Ng);
}

// The last valid index is MAX_STATE_SIZE - 3; outside the range all three are NaN. A negative
// variance also gives NaN, through sqrt.
V3 covarianceStandardDeviations(const Mnxn& P, int index) {
    if (index < 0 || index + 3 > MAX_STATE_SIZE)
        return V3(NAN, NAN, NAN);
    return V3(std::sqrt(P(index, index)), std::sqrt(P(index + 1, index + 1)), std::sqrt(P(index + 2, index + 2)));
}

void serializeErrorCodes(FILE* f, const char* prefix, const TrackFailStatus& status, bool withNames,
                         AR::Common::Vector<int32_t>& codes) {
    if (withNames) {
        AR::Common::Vector<std::string> names;
        for (unsigned bit : kErrorCodeBits)
            names.push_back(TrackFailStatus::name(bit));
        DebugHelper::serializeStringVector(f, prefix, "ErrorCodesNames", names);
    }
    codes.clear();
    // Codes follow the order of the names, so they pair by position: bits 0 and 5 set give 1, 0,
    // 0, 0, 1, 0. isSet takes a mask, whereas name takes the bit number.
    for (unsigned bit : kErrorCodeBits)
        codes.push_back(status.isSet(1u << bit) ? 1 : 0);
    DebugHelper::serializeIntVector(f, prefix, "ErrorCodes", codes);
}

bool stationaryAfterPatchMatch(double t, bool tooFewFeatures, const PropHighRatePose& highRatePose,
                               StateManager& stateManager, const std::function<void()>& patchMatch) {
    if (tooFewFeatures) {
        AR_LOG_INFO("%fs: testForStationary returned 0 because too few features", t);
        return false;
    }
    if (highRatePose.stationaryState() != EXACTLY_STATIONARY) {
        AR_LOG_INFO("%fs: testForStationary returned 0 because not exactly stationary last frame", t);
        return false;
    }
    // Runs only when both tests above pass, so a false result does not tell the caller whether
    // matching ran. The state is read again afterwards because matching may change it.
    patchMatch();
    const bool exact = highRatePose.stationaryState() == EXACTLY_STATIONARY;
    AR_LOG_INFO("%fs: testForStationary returned %d from pre-track", t, exact ? 1 : 0);
    if (!exact)
        return false;
    stateManager.setZeroVelocity();
    return true;
}

// At rest the rotated specific force cancels gravity and the result is near zero. An attitude
// wrong by 0.1 rad of tilt leaves about 0.98 of a gravity of 9.8.
V3 AttitudeAtRestCheck::stateAcceleration(const State::NavigationStates& n, const V3& meanSpecificForce) {
    return n.Rsb * (meanSpecificForce - n.Abias) + n.Gravity;
}

bool AttitudeAtRestCheck::contradicts(const State::NavigationStates& n, const V3& meanSpecificForce,
                                      bool quasiStatic) {
    // Written as a negated <= so that a NaN acceleration counts as a contradiction. One frame that
    // agrees or is not quasi-static clears the streak.
    const bool now = quasiStatic && !(AR::Math::sqrLength(stateAcceleration(n, meanSpecificForce)) <=
                                      kMaxAcceleration * kMaxAcceleration);
    mFrames = now ? mFrames + 1 : 0;
    return mFrames >= kFrames;
}

void PredictionAgreement::count(const std::vector<float>& normalisedInnovationsSquared, float gate, Frame& frame) {
    // The far limit is never below the gate, so no innovation counts as both agreeing and far;
    // those in between count only as measured.
    const float far = std::max(gate, kFarNormalisedInnovationSquared);
    frame.measured = int(normalisedInnovationsSquared.size());
    frame.agreeing = frame.far = 0;
    for (const float d2 : normalisedInnovationsSquared) {
        frame.agreeing += d2 <= gate;
        frame.far += d2 > far;
    }
}

bool PredictionAgreement::unconfirmed(const Frame& f) {
    return f.held >= kMinHeld && f.longestImuStep <= kMaxImuStepSeconds &&
           float(f.agreeing) < kMinAgreeingShare * float(f.held);
}

// Not the opposite of unconfirmed: too few held features, or low agreement after a long IMU step,
// satisfies neither.
bool PredictionAgreement::confirms(const Frame& f) {
    return f.held >= kMinHeld && !(float(f.agreeing) < kMinAgreeingShare * float(f.held));
}

bool PredictionAgreement::contradicts(const Frame& f) {
    if (!unconfirmed(f))
        return false;
    const bool measuredFar = f.measured >= kMinMeasured && float(f.far) > kFarShare * float(f.measured);
    // Far measurements and features found elsewhere are pooled, so neither needs to reach the
    // share alone.
    const int against = f.far + f.foundAway;
    const bool seenElsewhere = against >= kMinMeasured && float(against) >= kAgainstShare * float(f.held);
    // Counts only after a short gap, since over a longer one ordinary motion can carry features
    // out of view.
    const bool takenOutOfView =
        f.secondsSinceLast <= kMaxSecondsForOutOfView && float(f.outOfView) >= kOutOfViewShare * float(f.held);
    return measuredFar || seenElsewhere || takenOutOfView;
}

} // namespace VIO
