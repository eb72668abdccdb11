/*
 * Keeps a body pose up to date at the rate of the IMU between the less frequent camera poses. Each
 * IMU sample is buffered and, once a camera pose has started the filter, integrated at once; a
 * camera pose then corrects the result. SmoothHighRatePose restarts from the camera pose, replays
 * the buffer and fades out the remaining jump, while PIDHighRatePose can instead steer the
 * integration with controllers. addCameraPose() leads to SIX_DOF, set3dof() from there to
 * THREE_DOF, and resetState() back to UNINITIALIZED. Public methods lock the mutex, and the _int
 * and _noLock methods rely on it being held.
 */
#include "New6DOF/HighRatePose.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <mutex>

namespace New6DOF {

namespace {

using AR::Common::Logger;
using SO3f = AR::Math::SO3<float>;

Logger::LEVEL logLevel() { return Logger::getInstance().getLevel(); }

using LockGuard = std::lock_guard<AR::Common::Mutex>;

// Standard output with the given precision, restored afterwards.
class TraceLine {
public:
    // precision() sets the new value and returns the old one, so a single call both changes and
    // saves it.
    explicit TraceLine(std::streamsize precision) : saved(std::cout.precision(precision)) {}
    ~TraceLine() {
        std::cout << std::endl;
        std::cout.precision(saved);
    }
    std::ostream& out() { return std::cout; }

private:
    std::streamsize saved;
};

// Lays the pose out as three rows, with the rotation in the first three columns and the
// translation in the fourth.
std::string poseText(const OptimizablePose& p) {
    const AR::Math::Matrix<float, 3, 4> m(p.rotation().matrix()(0, 0), p.rotation().matrix()(0, 1),
                                          p.rotation().matrix()(0, 2), p.translation()[0],
                                          p.rotation().matrix()(1, 0), p.rotation().matrix()(1, 1),
                                          p.rotation().matrix()(1, 2), p.translation()[1],
                                          p.rotation().matrix()(2, 0), p.rotation().matrix()(2, 1),
                                          p.rotation().matrix()(2, 2), p.translation()[2]);
    return AR::Math::to_string(m);
}

// The length of the result is the angle in radians and its direction is the axis: a quarter turn
// about z gives (0, 0, 1.571).
V3 rotationVector(const AR::Math::Matrix<float, 3, 3>& r) {
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(r, axis, angle);
    return axis * angle;
}

// sum holds squares added up per axis, and the result is the RMS length of the whole vector. A sum
// of (8, 4, 4) over 4 samples gives 2.
float rms(const V3& sum, uint32_t count) { return std::sqrt((sum[0] + sum[1] + sum[2]) / float(count)); }

} // namespace

std::string HighRatePose::IMUMeasurementWithZVState::to_string() const {
    return "Time " + std::to_string(timestamp) + "s accel=" + AR::Math::to_string(accel) +
           " gyro=" + AR::Math::to_string(gyro);
}

// Algorithms 1 and 2 share a class and part ways in addCameraPose_int(), where only 1 steers by
// controllers. An unknown value is reported and yields null, which the caller has to handle.
std::unique_ptr<HighRatePose> HighRatePose::makeHighRatePose(const New6DOFParams::Config_HRP& config) {
    switch (config.algorithm) {
    case 0: return std::make_unique<SmoothHighRatePose>(config);
    case 1:
    case 2: return std::make_unique<PIDHighRatePose>(config);
    default: AR_REPORT("Unhandled enum option"); return nullptr;
    }
}

// Zero for filters that keep no separate correction; SmoothHighRatePose overrides it.
V3 HighRatePose::getCorrection() {
    LockGuard lock(mutex);
    return V3(0.0f, 0.0f, 0.0f);
}

// True means that the buffer reaches back to t; the newest sample is not looked at. Before the
// first camera pose the answer is true whatever the buffer holds.
bool HighRatePose::hasIMU(TimeStamp t) const {
    LockGuard lock(mutex);
    if (hrpState == HRPState::UNINITIALIZED) return true;
    if (unassignedMeasurements.empty()) return false;
    return toSeconds(t) >= unassignedMeasurements.front().timestamp;
}

bool HighRatePose::imuHrpUpdate(const IMUMeasurement& imuMeas, VIO::HRpose& pose) {
    LockGuard lock(mutex);
    if (hrpConfig.logUpdates) {
        TraceLine line(12);
        line.out() << "IMUUPDATE " << imuMeas.timestamp;
        for (int i = 0; i < 3; ++i) line.out() << " " << imuMeas.accel[i];
        for (int i = 0; i < 3; ++i) line.out() << " " << imuMeas.gyro[i];
    }
    if (!unassignedMeasurements.empty()) {
        const double newest = unassignedMeasurements.back().timestamp;
        // Samples must arrive in time order, though equal times pass. Trimming the buffer and
        // replaying it both depend on this order.
        AR_ASSERT(imuMeas.timestamp >= unassignedMeasurements.back().timestamp);
        if (newest > imuMeas.timestamp && logLevel() != Logger::OFF)
            AR_LOG_ERROR("%zu meas. Last TS %.4f, new TS %.4f", size_t(unassignedMeasurements.size()), newest,
                         imuMeas.timestamp);
    }
    // Buffered before the state is tested, so that samples from before the first camera pose are
    // there for addCameraPose() to replay.
    unassignedMeasurements.push_back(imuMeas);
    if (hrpState == HRPState::UNINITIALIZED) return false;
    integrateOneIMUMeas_int(IMUMeasurementWithZVState(imuMeas), hrp);
    // The mutex is already held, so getPose(), which would lock it again, is not used.
    return getPose_noLock(pose);
}

void HighRatePose::addCameraPose(const OptimizablePose& pose, const V3& velocity, TimeStamp camTime,
                                 const IMUParams<float>& params, const V3& gravity) {
    LockGuard lock(mutex);
    if (hrpConfig.logUpdates) {
        const AR::Math::Vector<float, 6> xi = OptimizablePose::ln(pose);
        TraceLine line(12);
        line.out() << "POSEUPDATE " << camTime;
        for (int i = 0; i < 6; ++i) line.out() << " " << xi[i];
        for (int i = 0; i < 3; ++i) line.out() << " " << velocity[i];
    }
    // Moves the camera time onto the IMU's clock: 10.000 s with a delta of 0.005 s becomes 10.005
    // s. The delta is taken from the argument because imuParams still holds the previous
    // parameters.
    const TimeReal alignedCamTime = toSeconds(camTime) + double(params.getDelta());
    // Samples older than the pose cannot add to it when the filter starts or leaves THREE_DOF. In
    // SIX_DOF the buffer is left alone, and moveIMU() is what trims it.
    if (hrpState != HRPState::SIX_DOF) {
        auto firstKept = std::find_if(unassignedMeasurements.begin(), unassignedMeasurements.end(),
                                      [&](const IMUMeasurement& m) { return !(m.timestamp < alignedCamTime); });
        unassignedMeasurements.erase(unassignedMeasurements.begin(), firstKept);
    }
    // Nothing buffered: the checks of the oldest sample have nothing to read.
    if (AR_CHECK(unassignedMeasurements.size() > 0)) {
        const double oldest = unassignedMeasurements.front().timestamp;
        if (!(oldest >= std::min(toSeconds(camTime), alignedCamTime)))
            AR_REPORT("unassignedMeasurements.front().timestamp >= std::min(camTime.getAsSeconds(), alignedCamTime)");
        if (alignedCamTime >= oldest && logLevel() != Logger::OFF)
            AR_LOG_ERROR("Last IMU time %fs <= camera time %fs", oldest, alignedCamTime);
    }
    // Both must be stored before the next call, because the replay in there reads them through
    // integrateStep().
    gravity_s = gravity;
    imuParams = params;
    addCameraPose_int(pose, velocity, alignedCamTime);
    AR_ASSERT(hrpState == HRPState::SIX_DOF);
}

// Hands over the samples between t1 and t2, both ends included, and drops any older ones. With
// samples at 1, 2, 3 and 4 and a range of 2 to 3, meas receives 2 and 3, and the buffer keeps 4.
void HighRatePose::moveIMU(TimeStamp t1, TimeStamp t2, IMUMeasVector& meas) {
    LockGuard lock(mutex);
    // meas may already contain samples, so growth is what shows that something was moved.
    const size_t before = meas.size();
    auto it = unassignedMeasurements.begin();
    for (; it != unassignedMeasurements.end(); ++it) {
        // Goes the opposite way to addCameraPose(): the delta is subtracted to bring the sample
        // onto the camera's clock.
        const TimeStamp camTime = fromSeconds(it->timestamp - double(imuParams.getDelta()));
        if (camTime < t1) continue;
        if (camTime > t2) break;
        meas.push_back(*it);
    }
    if (!(meas.size() > before)) AR_REPORT("meas.size() > 0");
    // Also erases the samples skipped for lying before t1, so they are not available to a later
    // call.
    unassignedMeasurements.erase(unassignedMeasurements.begin(), it);
}

// Adds up the corrected accelerations within 0.2 s either side of t. The sum is not divided by the
// count, so only its direction is meaningful. For a device at rest it points the same way as
// gravity_s does when turned into the body frame.
V3 HighRatePose::getGravityDirection_b(TimeReal t) const {
    LockGuard lock(mutex);
    V3 sum(0.0f, 0.0f, 0.0f);
    int count = 0;
    for (const IMUMeasurement& m : unassignedMeasurements) {
        if (m.timestamp > t - 0.2 && m.timestamp < t + 0.2) {
            sum = sum + imuParams.accCorrection * (m.accel - imuParams.getAbias());
            ++count;
        }
    }
    // The caller must pick a time with at least one buffered sample close by.
    AR_ASSERT(count > 0);
    return sum;
}

// Buffered samples, gravity and IMU parameters survive a reset, so the next camera pose can still
// replay what is in the buffer.
void HighRatePose::resetState() {
    LockGuard lock(mutex);
    hrpState = HRPState::UNINITIALIZED;
    hrp = HRP();
    resetState_int();
}

bool HighRatePose::getPose(VIO::HRpose& pose) {
    LockGuard lock(mutex);
    if (hrpState == HRPState::UNINITIALIZED) return false;
    return getPose_noLock(pose);
}

bool HighRatePose::get3DOFPoseAtTime(TimeStamp t, OptimizablePose& pose) {
    LockGuard lock(mutex);
    if (hrpState != HRPState::THREE_DOF) return false;
    // Shifted onto the IMU's clock, which is the one the integrated poses are stamped with.
    pose = getPoseAtTime(toSeconds(t) + double(imuParams.getDelta()));
    return true;
}

void HighRatePose::set3dof() {
    LockGuard lock(mutex);
    if (hrpConfig.logUpdates) {
        TraceLine line(std::cout.precision());
        line.out() << "SET3DOF";
    }
    // Only a SIX_DOF filter can step down. Before the first camera pose, or when already in
    // THREE_DOF, the call changes nothing.
    if (hrpState != HRPState::SIX_DOF) return;
    hrpState = HRPState::THREE_DOF;
    set3dof_int();
}

HighRatePose::HRPState HighRatePose::getState() const {
    LockGuard lock(mutex);
    return hrpState;
}

size_t HighRatePose::numBuffered() const {
    LockGuard lock(mutex);
    return unassignedMeasurements.size();
}

// There is no history at this level, so the newest integrated pose is returned for any time.
OptimizablePose HighRatePose::getPoseAtTime(TimeReal /*t*/) { return hrp.Tsb; }

// The integration shared by both filters. Terms supplies what each of them adds: a rotation
// increment, an acceleration and a velocity. Returns false, with the state untouched, when the
// sample is not newer than the state.
template <class Terms>
bool HighRatePose::integrateStep(const IMUMeasurementWithZVState& m, HRP& h, Terms& terms) const {
    // Subtracted before narrowing to float. Near 100000 s neighbouring floats are about 0.008 s
    // apart, which is more than the gap between fast IMU samples.
    const float dT = float(m.timestamp - h.timestamp);
    if (logLevel() > Logger::DEBUG) {
        AR::Common::logMultilineString("Integrate IMU meas " + std::to_string(dT) + "s to time " +
                                           std::to_string(m.timestamp) + "s",
                                       Logger::INFO);
        if (logLevel() > Logger::INFO) AR::Common::logMultilineString(m.to_string(), Logger::VERBOSE);
    }
    // A sample may lie before the state by up to the camera-to-IMU delta, because camera poses are
    // stamped with shifted time. Anything earlier is reported.
    if (!(dT >= -std::fabs(imuParams.getDelta()))) AR_REPORT("dT >= -Math::fabs(imuParams.getDelta())");
    // Written as a negation so that a NaN is rejected as well. It also guarantees a positive dT to
    // the terms, which divide by it.
    if (!(dT > 0.0f)) return false;
    // Must run before the other terms are read, since it works out the rates they return.
    terms.begin(h, dT);
    const V3 omega = imuParams.gyroCorrection * (m.gyro - imuParams.getWbias());
    // Multiplied from the right because the gyro measures rotation in the body's own axes.
    h.Tsb.rotation() *= terms.rotationIncrement(omega, dT);
    // Uses the rotation already advanced by this sample. At rest the rotated reading equals
    // gravity_s, so the difference is zero.
    const V3 a_s = h.Tsb.rotation().matrix() * (imuParams.accCorrection * (m.accel - imuParams.getAbias())) -
                   gravity_s + terms.acceleration();
    // Takes the velocity before this step. The extra velocity moves the position but is not stored
    // in Vsb, whereas the extra acceleration does carry over into it.
    const V3 v0 = h.Vsb + terms.velocity();
    // Constant acceleration over the step: 1 m/s and 2 m/s² for 0.1 s move the body by 0.1 + 0.01
    // = 0.11 m.
    h.Tsb.translation() = h.Tsb.translation() + v0 * dT + a_s * (0.5f * dT * dT);
    h.Vsb = h.Vsb + a_s * dT;
    h.timestamp = m.timestamp;
    if (logLevel() > Logger::DEBUG)
        AR_LOG_INFO("%s", ("Meas time " + std::to_string(m.timestamp) + " Tsb " +
                           AR::Math::to_string(h.Tsb.translation()) + " Vsb " + AR::Math::to_string(h.Vsb) +
                           " v0=" + AR::Math::to_string(v0))
                              .c_str());
    return true;
}

// ------------------------------------------------------------------ smooth

SmoothHighRatePose::~SmoothHighRatePose() {
    if (logLevel() >= Logger::DEBUG)
        AR_LOG_DEBUG("Max HRP correction magnitude before clamping=%.3fm; orientation %.3f degrees",
                     double(debugHRP.maxTranslationCorrection), double(debugHRP.maxOrientationCorrection * 57.29578f));
}

V3 SmoothHighRatePose::getCorrection() {
    LockGuard lock(mutex);
    return correction.translation();
}

// Tells how fast the correction may shrink towards zero. Both rates grow with the speed, so a body
// at rest keeps its correction and does not appear to drift. dT must be above zero.
SmoothHighRatePose::CorrectionRate SmoothHighRatePose::getCorrectionRate(const V3& velocity, SFType dT) const {
    CorrectionRate rate;
    const float speed = AR::Math::length(velocity);
    const float m = std::min(speed, hrpConfig.minSpeedForCorrectionReduction);
    // Speed up to the configured minimum counts at 3 percent, and the rest in full. With a minimum
    // of 0.5, a speed of 1.5 and a rate of 0.1, the limit is 0.1 * (0.015 + 1.0) = 0.1015 m/s.
    const float limit = hrpConfig.speedCorrectionRate * (0.03f * m + (speed - m));
    const V3& tC = correction.translation();
    const float tLength = AR::Math::length(tC);
    // The first bound is the rate that would use up the correction in exactly one step, so it
    // cannot overshoot past zero.
    const float rt = std::min(tLength / dT, limit);
    if (!(rt >= 0.0f && rt <= speed * hrpConfig.speedCorrectionRate))
        AR_REPORT("correctionRate >= 0 && correctionRate <= speed*hrpConfig.speedCorrectionRate");
    // A positive rate implies a non-zero length, so the division is defined. The minus sign points
    // the rate against the correction.
    if (rt > 0.0f) rate.translation = tC * (-rt / tLength);
    const V3 w = rotationVector(correction.rotation().matrix());
    const float wLength = AR::Math::length(w);
    // Proportional to the remaining angle, so the rotation fades out ever more slowly; at 1 m/s it
    // shrinks by about its own size per second at first.
    const float rw = std::min(wLength / dT, speed * wLength);
    if (rw > 0.0f) rate.rotation = w * (-rw / wLength);
    return rate;
}

// The correction is passed in rather than taken from the member, so that the same code serves both
// live samples and a replay on a copy.
void SmoothHighRatePose::integrateOneIMUMeas(const IMUMeasurementWithZVState& m, HRP& h,
                                             OptimizablePose& C) const {
    struct Terms {
        const SmoothHighRatePose& self;
        OptimizablePose& C;
        CorrectionRate rate;
        void begin(const HRP& state, float dT) {
            // Uses the velocity from before the step. The same rate then shrinks C and enters the
            // integration through the methods below.
            rate = self.getCorrectionRate(state.Vsb, dT);
            const SO3f step = SO3f::exp(rate.rotation * dT);
            C.rotation() *= step;
            C.translation() = C.translation() + rate.translation * dT;
        }
        SO3f rotationIncrement(const V3& omega, float dT) const {
            return SO3f::exp(rate.rotation * dT) * SO3f::exp(omega * dT);
        }
        V3 acceleration() const { return V3(0.0f, 0.0f, 0.0f); }
        V3 velocity() const { return rate.translation; }
    } terms{*this, C, CorrectionRate()};
    integrateStep(m, h, terms);
}

void SmoothHighRatePose::integrateOneIMUMeas_int(const IMUMeasurementWithZVState& meas, HRP& state) {
    // Live samples work on the real correction, so it fades a little with each one.
    integrateOneIMUMeas(meas, state, correction);
}

// Rebuilds the current state from the camera pose by replaying the buffered samples, then swaps it
// in without a visible jump.
void SmoothHighRatePose::addCameraPose_int(const OptimizablePose& pose, const V3& velocity, TimeReal t) {
    HRP N;
    N.Tsb = pose;
    N.Vsb = velocity;
    N.timestamp = t;
    // The real correction has already faded while these samples came in live, so the replay must
    // work on a copy.
    OptimizablePose scratch = correction;
    for (const IMUMeasurement& m : unassignedMeasurements)
        integrateOneIMUMeas(IMUMeasurementWithZVState(m), N, scratch);
    if (hrpState == HRPState::SIX_DOF) {
        // Both states should have ended on the same newest sample; otherwise the correction would
        // compare poses of different times.
        if (!(hrp.timestamp == N.timestamp)) AR_REPORT("bodyPose.timestamp == newUncorrectedPose.timestamp");
        const OptimizablePose CB = correction * hrp.Tsb;
        // Chosen so that the corrected pose is the same before and after the swap. Without
        // rotation, a position of 1.00 with a correction of 0.02 shows 1.02; if the replay ends at
        // 1.05, the correction becomes -0.03. It has to be computed before hrp is overwritten.
        correction = CB * N.Tsb.inverse();
        hrp = N;
        AR_ASSERT(hrpState == HRPState::SIX_DOF);
    } else {
        // Coming from another state there is no continuous pose to preserve, so the new state is
        // taken over directly and the correction is left as it stands.
        hrp = N;
        hrpState = HRPState::SIX_DOF;
    }
}

bool SmoothHighRatePose::getPose_noLock(VIO::HRpose& pose) {
    const OptimizablePose corrected = correction * hrp.Tsb;
    pose.timeStamp = hrp.timestamp;
    pose.Rsb = corrected.rotation();
    pose.Tsb = corrected.translation();
    // The velocity is passed on as integrated; the correction applies to position and rotation
    // only.
    pose.Vsb = hrp.Vsb;
    if (!AR::Math::isGoodVector(pose.Tsb)) AR_REPORT("Math::isGoodVector(poseToReturn.Tsb)");
    if (logLevel() >= Logger::VERBOSE)
        AR_LOG_VERBOSE("bodyPose %f Correction %f correctedPose %f", double(hrp.Tsb.translation()[0]),
                       double(correction.translation()[0]), double(pose.Tsb[0]));
    return true;
}

void SmoothHighRatePose::resetState_int() { correction = OptimizablePose(); }

// ------------------------------------------------------------------ PID

PIDHighRatePose::PIDController::DebugCorrection::~DebugCorrection() {
    if (count == 0 || logLevel() < Logger::DEBUG) return;
    AR::Common::logMultilineString(name + " Max correction = " + AR::Math::to_string(maxE), Logger::DEBUG);
    AR::Common::logMultilineString(name + " RMS correction = " + std::to_string(rms(sumSqError, count)),
                                   Logger::DEBUG);
    AR::Common::logMultilineString(name + " RMS correction change = " + std::to_string(rms(sumSqOutputChange, count)),
                                   Logger::DEBUG);
    AR::Common::logMultilineString(
        name + " RMS correction X 0 = " + std::to_string(rms(sumSqOutputAtSignChange, count)), Logger::DEBUG);
}

void PIDHighRatePose::PIDController::DebugCorrection::logStats(TrackerCoreStatistics& statistics) const {
    statistics.performanceStats.addStat(name + "MaxCorrection", AR::Math::length(maxE));
    statistics.performanceStats.addStat(name + "RMSCorrection", rms(sumSqError, count));
}

// One controller step. With gains Kp 2, Ki 0.5 and Kd 0.1, starting from a zero integral, an error
// going from 0.06 to 0.1 over 0.5 s gives 0.2 + 0.025 + 0.008 = 0.233. A dt of zero leaves just
// the proportional part and the integral so far.
void PIDHighRatePose::PIDController::update(const V3& e, float dt) {
    integral = integral + e * dt;
    const V3 D = dt > 0.0f ? V3((e - previousError) * (1.0f / dt)) : V3(0.0f, 0.0f, 0.0f);
    const V3 old = output;
    output = e * Kp + integral * Ki + D * Kd;
    if (AR::Math::sqrLength(output) > 0.2f && logLevel() > Logger::DEBUG)
        AR::Common::logMultilineString(debugCorrection.name + ": P_error " + AR::Math::to_string(e) + " I_error " +
                                           AR::Math::to_string(integral) + " D_error " + AR::Math::to_string(D) +
                                           " u " + AR::Math::to_string(output) +
                                           "cameraDelta=" + std::to_string(dt) + " ",
                                       Logger::INFO);
    // Updated after the derivative has been formed from the previous value.
    previousError = e;
    DebugCorrection& d = debugCorrection;
    if (AR::Math::sqrLength(e) > AR::Math::sqrLength(d.maxE)) {
        if (logLevel() >= Logger::DEBUG)
            AR::Common::logMultilineString(d.name + " maxE increased to " + AR::Math::to_string(e), Logger::DEBUG);
        d.maxE = e;
    }
    // A negative dot product means that the output swung round by more than 90 degrees, a sign of
    // oscillation. After a reset the old output is zero, so the first step never counts as a turn.
    const bool turned = AR::Math::dot(old, output) < 0.0f;
    for (int i = 0; i < 3; ++i) {
        d.sumSqError[i] += e[i] * e[i];
        const float change = output[i] - old[i];
        d.sumSqOutputChange[i] += change * change;
        if (turned) d.sumSqOutputAtSignChange[i] += output[i] * output[i];
    }
    d.count += 1;
}

// The debug sums are kept, so the statistics cover the time before and after a reset.
void PIDHighRatePose::PIDController::reset() {
    integral = previousError = output = V3(0.0f, 0.0f, 0.0f);
}

PIDHighRatePose::PIDHighRatePose(const New6DOFParams::Config_HRP& config)
    : HighRatePose(config), angularVelocityController("AngularVelocity", config.Kp_w, config.Ki_w, config.Kd_w),
      accelerationController("Acceleration", config.Kp_a, config.Ki_a, config.Kd_a),
      velocityController("Velocity", config.Kp_v, config.Ki_v, config.Kd_v) {}

// Combines error, output change and output at reversals over the controllers. Reversals weigh 250
// times as much as the error, so an oscillating controller scores far higher than a sluggish one;
// lower is better.
float PIDHighRatePose::score() const {
    float sum = 0.0f;
    for (const PIDController* c : {&angularVelocityController, &accelerationController, &velocityController}) {
        const PIDController::DebugCorrection& d = c->debugCorrection;
        // A controller without updates has no samples to average and adds nothing.
        if (d.count == 0) continue;
        sum += rms(d.sumSqError, d.count) + 0.2f * rms(d.sumSqOutputChange, d.count) +
               250.0f * rms(d.sumSqOutputAtSignChange, d.count);
    }
    return sum;
}

void PIDHighRatePose::logStats(TrackerCoreStatistics& statistics) const {
    angularVelocityController.debugCorrection.logStats(statistics);
    velocityController.debugCorrection.logStats(statistics);
}

bool PIDHighRatePose::getPose_noLock(VIO::HRpose& pose) {
    // No correction is applied here, since the controllers have already acted during the
    // integration.
    pose.timeStamp = hrp.timestamp;
    pose.Rsb = hrp.Tsb.rotation();
    pose.Tsb = hrp.Tsb.translation();
    pose.Vsb = hrp.Vsb;
    return true;
}

void PIDHighRatePose::addCameraPose_int(const OptimizablePose& pose, const V3& velocity, TimeReal t) {
    if (logLevel() >= Logger::VERBOSE)
        AR::Common::logMultilineString("Add camera pose at time " + std::to_string(t) + ":\n" + poseText(pose),
                                       Logger::VERBOSE);
    // Leaves hrp untouched: the error found at the camera's time only sets the controller outputs,
    // which then steer the samples to come.
    if (hrpState == HRPState::SIX_DOF && hrpConfig.algorithm == 1) {
        const double dtCam = t - lastCameraTime;
        // Compares with the pose recorded for the same time, because hrp has already moved on with
        // later samples. The lookup also trims the history.
        const OptimizablePose predicted = getPoseAtTime(t);
        const V3 transChange = pose.translation() - predicted.translation();
        // The limit is on the squared length, so changes above about 0.1 m are logged.
        if (AR::Math::sqrLength(transChange) > 0.010000001f && logLevel() != Logger::OFF)
            AR::Common::logMultilineString(
                std::string("HRP Translation change ") + "transChange_s=" + AR::Math::to_string(transChange) + " ",
                Logger::ERROR);
        // Zero stands for no earlier camera pose, and a dt of zero switches off the integral and
        // derivative contributions.
        const float dt = lastCameraTime > 0.0 ? float(dtCam) : 0.0f;
        velocityController.update(transChange, dt);
        // The transpose of a rotation is its inverse, so this is the turn from the predicted to
        // the measured orientation in body axes, which are the axes of the gyro rates it is later
        // added to.
        const SO3f D = SO3f(predicted.rotation().matrix().T(), AR::Math::detail::NoEnforce()) * pose.rotation();
        angularVelocityController.update(rotationVector(D.matrix()), dt);
        lastCameraTime = t;
        return;
    }
    // Keeps the integrated position and orientation and takes only velocity and time from the
    // camera, so the reported pose does not jump when tracking returns.
    if (hrpState == HRPState::THREE_DOF) {
        hrp.Vsb = velocity;
        hrp.timestamp = t;
        // Clears lastCameraTime among other things, so it has to run before that is set below.
        resetState_int();
    } else {
        hrp.Tsb = pose;
        hrp.Vsb = velocity;
        hrp.timestamp = t;
    }
    hrpState = HRPState::SIX_DOF;
    lastCameraTime = t;
    poseHistory.emplace_back(t, pose);
    // Brings the state from the camera's time up to the newest sample. Samples not later than the
    // pose are skipped by integrateStep().
    for (const IMUMeasurement& m : unassignedMeasurements) integrateOneIMUMeas_int(IMUMeasurementWithZVState(m), hrp);
}

void PIDHighRatePose::integrateOneIMUMeas_int(const IMUMeasurementWithZVState& meas, HRP& state) {
    struct Terms {
        const PIDHighRatePose& self;
        // Nothing to prepare, because the controller outputs stay constant between camera poses.
        void begin(const HRP&, float) {}
        SO3f rotationIncrement(const V3& omega, float dT) const {
            // Added to the rate before the exponential, so the output acts like an adjustment of
            // the gyro bias.
            return SO3f::exp((omega + self.angularVelocityController.output) * dT);
        }
        V3 acceleration() const { return self.accelerationController.output; }
        V3 velocity() const { return self.velocityController.output; }
    } terms{*this};
    // Rejected samples add no history entry, so a time is not recorded twice.
    if (!integrateStep(meas, state, terms)) return;
    poseHistory.emplace_back(state.timestamp, state.Tsb);
    // Bounds the memory when no camera pose trims the history. At 2001 entries the oldest 1000 go
    // in one step, which is cheaper than moving the rest for each sample.
    if (poseHistory.size() > 2000) poseHistory.erase(poseHistory.begin(), poseHistory.begin() + 1000);
}

// The pose history is not cleared, and hrp is left to the caller.
void PIDHighRatePose::resetState_int() {
    if (logLevel() >= Logger::DEBUG) AR_LOG_DEBUG("Reset PID HRP");
    angularVelocityController.reset();
    accelerationController.reset();
    velocityController.reset();
    lastCameraTime = 0.0;
}

// Returns the first recorded pose at or after t, without interpolating, and erases all older
// entries. With entries at 1.00, 1.01 and 1.02, a request for 1.005 returns the one at 1.01 and
// drops 1.00. Times should therefore not go backwards from call to call.
OptimizablePose PIDHighRatePose::getPoseAtTime(TimeReal t) {
    if (poseHistory.empty()) return hrp.Tsb;
    auto first = std::find_if(poseHistory.begin(), poseHistory.end(),
                              [&](const std::pair<TimeReal, OptimizablePose>& e) { return !(e.first < t); });
    // The history ends before t: the newest entry is the best answer left.
    if (first == poseHistory.end()) first = poseHistory.end() - 1;
    // The chosen entry itself is kept, so the history does not become empty and the same time can
    // be asked for again.
    poseHistory.erase(poseHistory.begin(), first);
    // Taken after the erase, which would have left an earlier reference pointing at the wrong
    // entry.
    const OptimizablePose& pose = poseHistory.front().second;
    if (logLevel() >= Logger::VERBOSE)
        AR::Common::logMultilineString("getPoseAtTime " + std::to_string(t) + ":\n" + poseText(pose),
                                       Logger::VERBOSE);
    return pose;
}

} // namespace New6DOF
