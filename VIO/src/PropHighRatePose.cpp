/*
 * Produces a body pose at IMU rate between the slower camera states. Each IMU pair is stored and
 * integrated by one step. When camera states arrive, the stored samples are integrated from them
 * up to the first kept high-rate pose, and the relative motion from there to the newest pose is
 * put on top. Part of the resulting jump goes into mCorrection, which is subtracted on output so
 * that the visible pose moves smoothly. mMutex guards this state; delayed camera states wait in a
 * queue with its own mutex, which is taken before mMutex. No pose is given out until the first
 * camera states have been accepted.
 */
#include "VIO/PropHighRatePose.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Quaternion.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace VIO {

namespace {

using PoseLock = std::lock_guard<AR::Common::Mutex>;

bool finite3(const V3& v) { return std::isfinite(v(0)) && std::isfinite(v(1)) && std::isfinite(v(2)); }

bool finitePose(const HRpose& p) {
    if (!finite3(p.Tsb) || !finite3(p.Vsb) || !std::isfinite(p.timeStamp)) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(p.Rsb.matrix()(i, j))) return false;
    return true;
}

bool goodSample(const SensorMeasurement& m) {
    return m.getNanoSeconds() != 0 && std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.z);
}

V3 values(const SensorMeasurement& m) { return V3(m.x, m.y, m.z); }

} // namespace

PropHighRatePose::DebugHRP::~DebugHRP() {
    AR_LOG_DEBUG("Max HRP correction magnitude before clamping=%.3fm; after clamping %.3fm",
                 double(maxCorrectionBeforeClamp), double(maxCorrectionAfterClamp));
}

// Keeps the address of params, so params must outlive this object.
PropHighRatePose::PropHighRatePose(const SensorFusionParameters& params)
    : mParams(&params), mZeroVelManager(params) {
    resetState();
}

// Goes back to waiting for camera states. The prediction coefficients are carried over into the
// fresh states, and the stored IMU samples stay, so the next camera states can be integrated
// forward through them at once.
void PropHighRatePose::resetState() {
    PoseLock lock(mMutex);
    mInitializedWithCameraPose = false;
    mPropagatedTime = 0.0;
    mLastSensorTimeStamp = 0.0;
    mHRposeVec.clear();
    HRPStates fresh;
    std::copy(std::begin(mNavStates.BodyPose.DLPosePredCoeffs), std::end(mNavStates.BodyPose.DLPosePredCoeffs),
              std::begin(fresh.BodyPose.DLPosePredCoeffs));
    mNavStates = fresh;
    mCorrection = V3();
    mDLPosePrediction.reset();
}

// ---------------------------------------------------------------- IMU thread

bool PropHighRatePose::hrpImuUpdate(const SensorMeasurement& gyro, const SensorMeasurement& accel, HRpose& pose,
                                    bool orientationOnly) {
    if (!goodSample(gyro) || !goodSample(accel)) {
        AR_LOG_ERROR("HRP: IMU pair refused (zero time stamp or non-finite value): gyro %lld ns, accel %lld ns",
                     static_cast<long long>(gyro.getNanoSeconds()), static_cast<long long>(accel.getNanoSeconds()));
        return false;
    }
    const double t = double(gyro.getNanoSeconds()) * 1e-9;
    {
        std::lock_guard<std::mutex> queueLock(mUpdateQueueMutex);
        // At most one delayed update is released per IMU pair, the oldest first. It is applied
        // before mMutex is taken below, because actuallyAddCameraPose locks that mutex itself. u
        // refers into the queue, so the entry is removed after its use.
        if (!mUpdateQueue.empty() && t > mUpdateQueue.front().releaseTime) {
            const HrpUpdateContents& u = mUpdateQueue.front();
            actuallyAddCameraPose(u.states, u.alignment, u.orientationOnly, u.poseRealigned);
            mUpdateQueue.pop_front();
        }
    }
    PoseLock lock(mMutex);
    // A refused pair leaves everything as it was, the stationarity statistics too.
    if (!mGyroVec.empty() && gyro.getNanoSeconds() < mGyroVec.back().meas.getNanoSeconds()) {
        AR_LOG_ERROR("Gyro timestamps decreasing: reject sample. Previous time %.4fs, new sample time %.4fs",
                     mGyroVec.back().seconds(), t);
        return false;
    }
    mZeroVelManager.addIMU(gyro, accel);
    const bool stationary = mZeroVelManager.isStationaryHRP();
    if (t > mLastSensorTimeStamp) mLastSensorTimeStamp = t;
    // A repeated time stamp passes the check above but is not stored again. Both sample vectors
    // thus stay strictly increasing in time, which the merge in integrateStoredSamples relies on.
    if (mGyroVec.empty() || gyro.getNanoSeconds() > mGyroVec.back().meas.getNanoSeconds())
        mGyroVec.push_back({gyro, stationary});
    if (mAccelVec.empty() || accel.getNanoSeconds() > mAccelVec.back().meas.getNanoSeconds())
        mAccelVec.push_back({accel, stationary});
    else if (accel.getNanoSeconds() < mAccelVec.back().meas.getNanoSeconds())
        AR_LOG_ERROR("Accel timestamps decreasing: reject sample. Previous time %.4fs, new sample time %.4fs",
                     mAccelVec.back().seconds(), double(accel.getNanoSeconds()) * 1e-9);
    propagateToCurrentIMU(orientationOnly);
    removeExtraFromBegin(mAccelVec);
    removeExtraFromBegin(mGyroVec);
    removeExtraFromBegin(mHRposeVec);
    getPose_noLock(pose);
    if (mParams->DLPosePrediction.enabled) {
        computeDLPosePredCoeffs(gyro, accel, pose);
        if (mParams->DLPosePrediction.logPredError) computeDLPosePredError(pose);
    }
    return true;
}

void PropHighRatePose::computeDLPosePredCoeffs(const SensorMeasurement& gyro, const SensorMeasurement& accel,
                                               HRpose& pose) {
    const HRPStates& n = mNavStates;
    const M3x3& R = n.BodyPose.Rsb.matrix();
    const V3 w(n.gyroToBody * V3(n.gyroCorrection * V3(values(gyro) - n.wBias)));
    const V3 f(R * V3(n.accelCorrection * V3(values(accel) - n.aBias)) + n.Gravity);
    const V3 a(R.T() * f), v(R.T() * n.BodyPose.Vsb);
    DLPosePrediction::Input x;
    for (int k = 0; k < 3; ++k) {
        x[k] = w(k);
        x[3 + k] = a(k);
        x[6 + k] = v(k);
    }
    DLPosePrediction::Coeffs c;
    mDLPosePrediction.forward(x, c);
    for (int k = 0; k < HRpose::kNumPredCoeffs; ++k) pose.DLPosePredCoeffs[k] = c[k];
}

void PropHighRatePose::computeDLPosePredError(const HRpose& pose) {
    if (!mInitializedWithCameraPose) return;
    const uint32_t i = mRingIndex;
    coeffRingBuffer[i] = pose;
    mRingLastSlot = i == RING_BUFFER_SIZE - 1;
    // Runs when the ring has just been filled to its last slot, and no sooner than timetoSkip
    // milliseconds after the previous report. It then looks back 10, 20 and so on up to 100
    // samples.
    if (mRingLastSlot && (pose.timeStamp - mLastPredErrorTime) * 1000.0 > mParams->DLPosePrediction.timetoSkip) {
        for (uint32_t s = 10; s <= 100; s += 10) {
            const uint32_t coeff_index = (i + RING_BUFFER_SIZE - s) % RING_BUFFER_SIZE;
            AR_ASSERT(coeff_index < RING_BUFFER_SIZE);
            const HRpose& old = coeffRingBuffer[coeff_index];
            // The predictor's time unit is 0.1 s: a pose 0.05 s old gives t = 0.5, logged below as
            // 50 ms.
            const float t = float((pose.timeStamp - old.timeStamp) * 10.0);
            DLPosePrediction::Coeffs c;
            for (int k = 0; k < HRpose::kNumPredCoeffs; ++k) c[k] = old.DLPosePredCoeffs[k];
            DLPosePrediction::Twist p;
            DLPosePrediction::computePredictedPose(t, c, p);
            const SE3Pose forecast = SE3Pose(old.Rsb, old.Tsb) * SE3Pose::exp(p);
            const float transErr = AR::Math::length(V3(forecast.translation() - pose.Tsb)) * 1000.0f;
            V3 axis;
            float angle = 0.0f;
            AR::Math::matrix2AxisAngle(M3x3(forecast.rotation().matrix().T() * pose.Rsb.matrix()), axis, angle);
            AR_LOG_ERROR("FromDsp, time stamp %f prediction delay(ms) %f sample delay %zu Trans error(mm) %f Rot "
                         "Err(deg) %f\n",
                         pose.timeStamp, double(t) * 100.0, size_t(s), double(transErr),
                         double(angle) * 57.29577951308232);
        }
        mLastPredErrorTime = pose.timeStamp;
    }
    mRingIndex = (i + 1) % RING_BUFFER_SIZE;
}

bool PropHighRatePose::propagateToCurrentIMU(bool orientationOnly) {
    ++mImuSampleCount;
    if (!mInitializedWithCameraPose) return false;
    if (!mAccelVec.empty() && !mGyroVec.empty() && mLastSensorTimeStamp > mPropagatedTime) {
        // Before any propagation there is no start time, so the step is 0 and oneStepPropagation
        // changes nothing; the difference would otherwise be the whole sensor clock value.
        const SFType dT = mPropagatedTime == 0.0 ? 0.0f : SFType(mLastSensorTimeStamp - mPropagatedTime);
        AR_ASSERT(dT >= 0);
        mPropagatedTime = mLastSensorTimeStamp;
        oneStepPropagation(dT, mAccelVec.back(), mGyroVec.back(), mNavStates, orientationOnly);
        if (mImuSampleCount % 8 == 0) ++mEighthSampleCount;
    }
    mNavStates.BodyPose.timeStamp = mPropagatedTime;
    mHRposeVec.push_back(mNavStates.BodyPose);
    AR_ASSERT(finite3(mNavStates.BodyPose.Tsb));
    return true;
}

// Advances state by dT using one sample of each kind, for the live step as well as for the replay
// of stored samples. It is const and writes to state alone, so it can run on any set of states. A
// zero dT returns early.
void PropHighRatePose::oneStepPropagation(SFType dT, const SensorMeasurementWithZVState& accel,
                                          const SensorMeasurementWithZVState& gyro, HRPStates& state,
                                          bool orientationOnly) const {
    AR_ASSERT(dT >= 0);
    if (!(dT > 0)) return;
    const bool stationary =
        accel.stationary && gyro.stationary && mZeroVelManager.stationaryStateFromFeatures() == EXACTLY_STATIONARY;
    HRpose& p = state.BodyPose;
    const V3 omega(state.gyroToBody * V3(state.gyroCorrection * V3(values(gyro.meas) - state.wBias)));
    const V3 theta(omega * dT);
    // I + s [theta]x + c [theta]x^2, the series below 0.01 rad; a zero increment leaves the rotation as it is.
    if (AR::Math::dot(theta, theta) > 0.0f) p.Rsb = p.Rsb * SO3Pose::exp(theta);
    // A stationary body holds its position and has its velocity zeroed. Orientation-only mode also
    // holds the position but leaves the velocity as it was.
    if (stationary || orientationOnly) {
        if (stationary) p.Vsb = V3();
    } else {
        const V3 f(p.Rsb.matrix() * V3(state.accelCorrection * V3(values(accel.meas) - state.aBias)) + state.Gravity);
        // Position goes first because it needs the velocity from the start of the step. With
        // velocity 1, f = 2 and dT = 0.1 it moves by 0.1 + 0.01 = 0.11; with the order swapped it
        // would move by 0.13.
        p.Tsb = V3(p.Tsb + p.Vsb * dT + f * (0.5f * dT * dT));
        p.Vsb = V3(p.Vsb + f * dT);
    }
    AR_ASSERT(finite3(p.Tsb));
}

// Trims from the front when the size passes IMU_VECTOR_MAX_SIZE, leaving the newest
// IMU_VECTOR_CUT_SIZE entries. Cutting well below the limit would spare an erase on each new
// sample. The error is logged only after initialisation, since a growing buffer is normal while
// waiting for the first camera states.
template <class V>
void PropHighRatePose::removeExtraFromBegin(V& vector) const {
    if (vector.size() <= IMU_VECTOR_MAX_SIZE) return;
    if (mInitializedWithCameraPose)
        AR_LOG_ERROR("%zu IMU samples since last pose update. Has the camera stopped?", size_t(vector.size()));
    vector.erase(vector.begin(), vector.begin() + (vector.size() - IMU_VECTOR_CUT_SIZE));
    AR_ASSERT(vector.size() <= IMU_VECTOR_MAX_SIZE);
}

void PropHighRatePose::removeOldSensorData() {
    PoseLock lock(mMutex);
    removeExtraFromBegin(mAccelVec);
    removeExtraFromBegin(mGyroVec);
    removeExtraFromBegin(mHRposeVec);
}

// ---------------------------------------------------------------- output

bool PropHighRatePose::getPose(HRpose& pose) {
    PoseLock lock(mMutex);
    return getPose_noLock(pose);
}

// For callers that already hold mMutex. The correction is subtracted before the gravity alignment
// because it is kept in the unaligned frame. The work is done on a copy, so pose is untouched when
// the result is false.
bool PropHighRatePose::getPose_noLock(HRpose& pose) {
    if (!mInitializedWithCameraPose) return false;
    HRpose out = mNavStates.BodyPose;
    out.Tsb = V3(out.Tsb - mCorrection);
    if (mParams->Autocal.estimateGravity) gravityAlignPose(out);
    if (!finitePose(out)) {
        // Propagating on would only spread the damage: start again from the next camera states.
        AR_LOG_ERROR("HRP pose not finite at %.4fs: waiting for the next camera states", out.timeStamp);
        mInitializedWithCameraPose = false;
        // With no stored poses, the next oneStepCorrection takes its restart path and does not
        // build on the damaged ones.
        mHRposeVec.clear();
        mCorrection = V3();
        return false;
    }
    pose = out;
    return true;
}

void PropHighRatePose::gravityAlignPose(HRpose& pose) const {
    pose.Tsb = V3(mGravityAlignment.matrix() * pose.Tsb);
    pose.Rsb = mGravityAlignment * pose.Rsb;
}

// Logs the filter's velocity beside one derived from the two positions, so the time stamps of pose
// and previous must differ.
void PropHighRatePose::printLog(bool fromFilter, const HRpose& pose, const HRpose& previous) const {
    const double dt = pose.timeStamp - previous.timeStamp;
    double vn[3];
    for (int i = 0; i < 3; ++i) vn[i] = (double(pose.Tsb(i)) - double(previous.Tsb(i))) / dt;
    AR_LOG_DEBUG("POSE-%s %.4f Pos %.4f %.4f %.4f Vel %.4f %.4f %.4f Speed %.4f Vel-num %.4f %.4f %.4f Speed-num %.4f "
                 "correction %.4f %.4f %.4f",
                 fromFilter ? "VIO" : "HRP", pose.timeStamp, double(pose.Tsb(0)), double(pose.Tsb(1)),
                 double(pose.Tsb(2)), double(pose.Vsb(0)), double(pose.Vsb(1)), double(pose.Vsb(2)),
                 double(AR::Math::length(pose.Vsb)), vn[0], vn[1], vn[2],
                 std::sqrt(vn[0] * vn[0] + vn[1] * vn[1] + vn[2] * vn[2]), double(mCorrection(0)),
                 double(mCorrection(1)), double(mCorrection(2)));
}

STATSTATE PropHighRatePose::updateStationaryState(STATSTATE fromFeatureTracks) {
    PoseLock lock(mMutex);
    mZeroVelManager.updateStationaryStateFromFeatureTracks(fromFeatureTracks);
    return mZeroVelManager.stationaryStateFromFeatures();
}

STATSTATE PropHighRatePose::stationaryState() const {
    PoseLock lock(mMutex);
    return mZeroVelManager.stationaryStateFromFeatures();
}

bool PropHighRatePose::isQuasiStat() const {
    PoseLock lock(mMutex);
    return mZeroVelManager.isQuasiStat();
}

float PropHighRatePose::lastJumpLength() const {
    PoseLock lock(mMutex);
    return mLastJumpLength;
}

V3 PropHighRatePose::correction() const {
    PoseLock lock(mMutex);
    return mCorrection;
}

// Reads the three sizes under one lock, so they belong to the same moment.
PropHighRatePose::StoredCounts PropHighRatePose::storedCounts() const {
    PoseLock lock(mMutex);
    StoredCounts c;
    c.gyro = mGyroVec.size();
    c.accel = mAccelVec.size();
    c.poses = mHRposeVec.size();
    return c;
}

// ---------------------------------------------------------------- camera thread: hand-over

void PropHighRatePose::addCameraPose(const HRPStates& states, const SO3Pose& alignment, bool orientationOnly,
                                     bool poseRealigned) {
    // Without latency the states are applied at once on the calling thread. Otherwise they are
    // queued, and a later hrpImuUpdate applies them.
    const int latency = mParams->SplitSim.lrpHrpLatencyInMs;
    if (latency == 0) {
        actuallyAddCameraPose(states, alignment, orientationOnly, poseRealigned);
        return;
    }
    const int dropPct = mParams->SplitSim.lrpHrpPacketDropPct;
    // The remainder is 0 to 99, so a setting of 30 drops the draws 0 to 29, and 100 drops
    // everything.
    if (dropPct != 0 && dropPct > int(mDropRandom() % 100u)) {
        AR_LOG_DEBUG("Dropping hrp update event");
        return;
    }
    double propagated;
    {
        // The inner scope frees mMutex before the queue mutex is taken. hrpImuUpdate locks the
        // queue first and mMutex second, so holding both here in the opposite order could
        // deadlock.
        PoseLock lock(mMutex);
        propagated = mPropagatedTime;
    }
    // With 12.0 s propagated and 50 ms of latency, the first IMU pair later than 12.05 s may
    // release the entry.
    const double releaseTime = propagated + double(float(latency) / 1000.0f);
    std::lock_guard<std::mutex> queueLock(mUpdateQueueMutex);
    mUpdateQueue.push_back({states, alignment, orientationOnly, poseRealigned, releaseTime});
}

void PropHighRatePose::actuallyAddCameraPose(const HRPStates& states, const SO3Pose& alignment, bool orientationOnly,
                                             bool poseRealigned) {
    PoseLock lock(mMutex);
    // States must be at least about 1 ms newer than the last accepted ones: after 5.000 s, a state
    // at 5.0005 s is ignored. Refused states do not move this reference.
    if (mLastCameraPose.timeStamp + 0.001 > states.BodyPose.timeStamp) return;
    if (!finitePose(states.BodyPose) || !finite3(states.Gravity) ||
        !(AR::Math::dot(states.Gravity, states.Gravity) > 0.0f)) {
        AR_LOG_ERROR("HRP: camera states at %.4fs refused (non-finite pose or zero gravity)",
                     states.BodyPose.timeStamp);
        return;
    }
    mGravityAlignment = alignment;
    mLastCameraPose = states.BodyPose;
    // Copied first because oneStepCorrection overwrites both. Their difference is the position as
    // output, so mLastJumpLength measures the visible jump, without gravity alignment.
    const V3 P0 = mNavStates.BodyPose.Tsb, C0 = mCorrection;
    oneStepCorrection(states, orientationOnly, poseRealigned);
    mLastJumpLength = AR::Math::length(V3(V3(mNavStates.BodyPose.Tsb - mCorrection) - V3(P0 - C0)));
    AR_ASSERT(mInitializedWithCameraPose);
    AR_ASSERT(states.Gravity(0) == mNavStates.Gravity(0) && states.Gravity(1) == mNavStates.Gravity(1) &&
              states.Gravity(2) == mNavStates.Gravity(2));
    if (mImuSampleCount % 800 == 0 && AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO) {
        const AR::Math::Quaternion<float> q(states.BodyPose.Rsb.matrix());
        AR_LOG_INFO("HR pose new camera: %.9e %.9e %.9e %.9e %.9e %.9e %.9e %.9e %d %.9e %d %.9e",
                    states.BodyPose.timeStamp, double(states.BodyPose.Tsb(0)), double(states.BodyPose.Tsb(1)),
                    double(states.BodyPose.Tsb(2)), double(q.x), double(q.y), double(q.z), double(q.w),
                    int(mEighthSampleCount), 0.0, 0, 0.0);
    }
}

// Compacts the vectors in place and keeps their order. Samples at exactly t are dropped, since the
// states at t already include them, while a pose at exactly t is kept as a possible joining point.
void PropHighRatePose::eraseOldData(double t) {
    auto eraseSamples = [t](SampleVector& v) {
        uint32_t keep = 0;
        for (uint32_t i = 0; i < v.size(); ++i)
            if (v[i].seconds() > t) v[keep++] = v[i];
        v.resize(keep);
    };
    eraseSamples(mGyroVec);
    eraseSamples(mAccelVec);
    uint32_t keep = 0;
    for (uint32_t i = 0; i < mHRposeVec.size(); ++i)
        if (!(mHRposeVec[i].timeStamp < t)) mHRposeVec[keep++] = mHRposeVec[i];
    mHRposeVec.resize(keep);
    // Without samples of both kinds the stored poses cannot be reached from the new states;
    // clearing them forces a restart.
    if (mGyroVec.empty() || mAccelVec.empty()) mHRposeVec.clear();
}

// Merges the two sample streams by time and steps mNavStates through them, returning the time
// reached. From 0.995 s, with both streams at 1.000 and 1.002 s and stopTime 1.002, the steps are
// 5 ms, 0 and 2 ms. Equal stamps cost a zero step, which changes nothing. When the stream to
// advance runs out, the last sample is held until stopTime; otherwise the end may lie slightly
// past it.
double PropHighRatePose::integrateStoredSamples(double stopTime, bool orientationOnly) {
    double prev = mNavStates.BodyPose.timeStamp;
    if (mAccelVec.empty() || mGyroVec.empty() || !(stopTime > prev)) return prev;
    uint32_t ia = 0, ig = 0;
    for (;;) {
        const SensorMeasurementWithZVState& a = mAccelVec[ia];
        const SensorMeasurementWithZVState& g = mGyroVec[ig];
        const bool advanceGyro = a.meas.getNanoSeconds() > g.meas.getNanoSeconds();
        const double t = std::min(a.seconds(), g.seconds());
        const bool last = advanceGyro ? ig + 1 >= mGyroVec.size() : ia + 1 >= mAccelVec.size();
        const double tNext = last ? stopTime : t;
        oneStepPropagation(SFType(tNext - prev), a, g, mNavStates, orientationOnly);
        if (last || !(tNext < stopTime)) return tNext;
        prev = tNext;
        if (advanceGyro)
            ++ig;
        else
            ++ia;
    }
}

// Rebases the high-rate pose on new camera states. The order matters: old data goes first, the old
// pose is copied, then mNavStates is replaced as a whole, biases and gravity included. The caller
// holds mMutex.
void PropHighRatePose::oneStepCorrection(const HRPStates& states, bool orientationOnly, bool poseRealigned) {
    eraseOldData(states.BodyPose.timeStamp);
    const HRpose oldPose = mNavStates.BodyPose;
    AR_ASSERT(finite3(states.BodyPose.Tsb));
    mNavStates = states;
    HRpose& s = mNavStates.BodyPose;
    if (!mHRposeVec.empty() && mZeroVelManager.stationaryStateFromFeatures() == EXACTLY_STATIONARY &&
        AR::Math::dot(mHRposeVec[0].Vsb, mHRposeVec[0].Vsb) != 0.0f &&
        mParams->Pseudomeasurements.useZeroVelocityUpdate) {
        // The body stands still but the stored pose has a velocity, so rotation and time come from
        // that pose and the velocity is zeroed. Unless this is a restart, no time is then left to
        // integrate.
        s.Rsb = mHRposeVec[0].Rsb;
        s.timeStamp = mHRposeVec[0].timeStamp;
        s.Vsb = V3();
    }
    const bool leaving = mPrevOrientationOnly && !orientationOnly;
    mPrevOrientationOnly = orientationOnly;
    // Poses stored in orientation-only mode held their position, so their relative motion cannot
    // be reused on leaving it. A restart therefore integrates the samples right up to the newest
    // one.
    const bool restart = leaving || mHRposeVec.empty();
    double stopTime;
    if (restart)
        stopTime = mAccelVec.empty() || mGyroVec.empty() ? 0.0
                                                         : std::max(mAccelVec.back().seconds(), mGyroVec.back().seconds());
    else
        stopTime = mHRposeVec[0].timeStamp;
    const double tEnd = integrateStoredSamples(stopTime, orientationOnly);
    // The time of the newest high-rate pose, saved before it is overwritten; dt below needs it.
    const double tOld = mPropagatedTime;
    mPropagatedTime = tEnd;
    if (restart) {
        mInitializedWithCameraPose = true;
        s.timeStamp = tEnd;
        if (leaving) {
            mHRposeVec.clear();
            mHRposeVec.push_back(s);
        }
        return;
    }
    const HRpose f = mHRposeVec[0];
    const HRpose b = mHRposeVec.back();
    AR_ASSERT(std::fabs(tEnd - f.timeStamp) < 0.002);
    if (tEnd != f.timeStamp)
        AR_LOG_ERROR("Not enough IMU measurements to integrate up-to start of HRP vector. #accel %zu #gyro %zu  stop "
                     "time %.3f HRP start %.3f ",
                     size_t(mAccelVec.size()), size_t(mGyroVec.size()), stopTime, f.timeStamp);
    const float dt = float(tOld - f.timeStamp);
    if (dt > 0) {
        const V3& G = mNavStates.Gravity;
        const M3x3& Rf = f.Rsb.matrix();
        AR::Math::Quaternion<float> q(M3x3(Rf.T() * b.Rsb.matrix()));
        const float qn = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        q = AR::Math::Quaternion<float>(q.x / qn, q.y / qn, q.z / qn, q.w / qn);
        M3x3 dR;
        q.toMatrix(dR);
        // dv and dp are the motion from f to b with gravity and the starting velocity taken out,
        // in the body frame of f, so they can be attached to any start. In one dimension without
        // gravity, with dt = 0.5, velocities 1 and 1.5 and positions 0 and 0.6, dv = 0.5 and dp =
        // 0.1. A new start at 10 with velocity 2 then ends at 10 + 1 + 0.1 = 11.1 with velocity
        // 2.5.
        const V3 dv(Rf.T() * V3(b.Vsb - f.Vsb - G * dt));
        const V3 dp(Rf.T() * V3(b.Tsb - f.Tsb - f.Vsb * dt - G * (0.5f * dt * dt)));
        // A copy of the rotation at the joining point. The position is updated before the
        // velocity, and the rotation last, because each formula needs the values at that point.
        const M3x3 Rn = s.Rsb.matrix();
        if (!orientationOnly) {
            s.Tsb = V3(s.Tsb + s.Vsb * dt + G * (0.5f * dt * dt) + Rn * dp);
            s.Vsb = V3(s.Vsb + G * dt + Rn * dv);
        }
        s.Rsb = s.Rsb * SO3Pose(dR, AR::Math::detail::NoEnforce());
        mPropagatedTime = tEnd + double(dt);
        AR_LOG_VERBOSE("HR pose corrected: %.9e %.9e %.9e %.9e %.9e", mPropagatedTime, double(s.Tsb(0)),
                       double(s.Tsb(1)), double(s.Tsb(2)), double(dt));
        AR_ASSERT(finite3(s.Tsb) && finite3(s.Vsb));
    }
    // The newest pose becomes the sole entry and the joining point for the next camera states.
    mHRposeVec.clear();
    s.timeStamp = mPropagatedTime;
    mHRposeVec.push_back(s);
    // When this is skipped mCorrection keeps its value, so the jump reaches the output in full.
    if (mParams->HRP.enableCorrection && !orientationOnly && !poseRealigned) computeHRPtoVIOCorrection(oldPose, states);
}

// Splits the jump J between output and correction. As the output is Tsb - C, whatever part of J is
// added to C stays invisible. C is first reduced where the jump already undoes it, then takes up
// what exceeds L, and is finally clamped, shrunk and turned into a small velocity.
void PropHighRatePose::computeHRPtoVIOCorrection(const HRpose& oldPose, const HRPStates& states) {
    const auto& hrp = mParams->HRP;
    V3 C = mCorrection;
    HRpose& s = mNavStates.BodyPose;
    const float v = AR::Math::length(oldPose.Vsb);
    V3 J(s.Tsb - oldPose.Tsb);
    float j = AR::Math::length(J);
    const float tc = float(s.timeStamp - states.BodyPose.timeStamp);
    // The largest visible jump: a fixed length, or more for a fast body and a camera state that
    // lies further back in time.
    const float L = std::max(hrp.maxJumpDueToCamPose, v * hrp.maxJumpRelToSpeed * tc);
    const float c0 = AR::Math::length(C);
    // The jump points against the correction, so both can shrink with no effect on the output.
    // With C = 0.10 and J = -0.04 the step is -0.04, leaving C = 0.06 and J = 0. With J = -0.15
    // the step stops at -0.10, leaving C = 0 and J = -0.05.
    if (AR::Math::dot(J, C) < 0.0f && c0 > 0.0f) {
        const V3 cHat(C * (1.0f / c0));
        const float lengthToStepBack = AR::Math::dot(J, cHat);
        AR_ASSERT(lengthToStepBack <= 0);
        const float step = std::max(lengthToStepBack, -c0);
        C = V3(C + cHat * step);
        J = V3(J - cHat * step);
        const float jumpLength = j, newStepLength = AR::Math::length(J);
        AR_ASSERT(jumpLength + 1e-5 >= newStepLength);
        AR_ASSERT(AR::Math::length(C) <= c0 + 1e-6f);
        j = newStepLength;
    }
    if (j > L) {
        // With a jump of 0.05 and L = 0.01, C takes 0.04 and the output moves by 0.01.
        C = V3(C + J * ((j - L) / j));
    } else if (v > hrp.minSpeedForCorrectionReduction) {
        const float cl = AR::Math::length(C);
        if (cl > 0.0f) {
            // The unused part of the allowance pays back correction while the body moves: length
            // 0.05, L - j = 0.01 and a rate of 0.5 leave 0.045.
            const float m = cl - (L - j) * hrp.speedCorrectionRate;
            C = m <= 0.0f ? V3() : V3(C * (m / cl));
        }
    }
    const float c = AR::Math::length(C);
    mDebugHRP.maxCorrectionBeforeClamp = std::max(mDebugHRP.maxCorrectionBeforeClamp, c);
    const float M = hrp.maxCorrectionLength;
    float l;
    if (c > M) {
        // Warns once per stretch of clamping; the flag is cleared when the length is back within
        // the limit.
        if (!mCorrectionClampWarned) {
            AR_LOG_WARNING("HRP correction length %.3fm: Dist from origin %.3fm Speed %.3fm/s. Preventing any further "
                           "growth.",
                           double(c), double(AR::Math::length(s.Tsb)), double(v));
            mCorrectionClampWarned = true;
        }
        C = V3(C * (M / c));
        l = M;
    } else {
        mCorrectionClampWarned = false;
        l = c;
    }
    C = V3(C * (1.0f - hrp.factorToPreventCorrectionGrowth));
    if (l > 0.0f && M > 0.0f) {
        // Adds velocity along C, so that the output drifts towards the uncorrected position. A
        // later jump back to the camera position then points against C and reduces it above. With
        // C = 0.1, M = 0.5 and a numerator of 0.05, k is 0.1 and the velocity gains 0.01. M must
        // be positive for the division.
        const float k = std::max(hrp.speedCorrectionLength, v * hrp.velocityBias) / M;
        s.Vsb = V3(s.Vsb + C * k);
    }
    mDebugHRP.maxCorrectionAfterClamp = std::max(mDebugHRP.maxCorrectionAfterClamp, l);
    mCorrection = C;
}

} // namespace VIO
