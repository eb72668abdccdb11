/*
 * Carries the filter's state from one camera frame to the next using gyro and accelerometer
 * readings. The IMU thread pushes checked pairs into the mNew lists under mMutex, and once per
 * frame the camera thread moves them into the mStored lists, which it uses without a lock. After
 * that, either predict() integrates the stored samples up to the camera time, or
 * cleanupSensorData() discards them and only moves the clock. Both leave later samples in place
 * for the next frame. mLastIntegrationTime links the calls: it holds the time reached so far in
 * seconds, and zero means that nothing has been integrated yet.
 */
#include "VIO/SensorProcessor.h"

#include "VIO/DetectZVFromIMU.h"
#include "VIO/EkfManager.h"
#include "VIO/PropHighRatePose.h"
#include "VIO/ResetState.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace VIO {

using AR::Common::Logger;
using Sample = AR::Common::SensorMeasurement<float>;

// Ties the two constants together, so that changing one without the other stops the build. The
// comparison of doubles is exact, so the bound has to be the same quotient and not a rounded
// decimal.
static_assert(PropHighRatePose::IMU_VECTOR_MAX_SIZE / 1000.0 == SensorProcessor::MAX_INTEGRATION_STEP_SECONDS,
              "the step bound is the high-rate pose's sample limit at 1 kHz");

namespace {

// Double is needed here: at 1000 s a float advances in steps of about 61 microseconds, too coarse
// for gaps near one millisecond.
double seconds(const Sample& s) { return double(s.getNanoSeconds()) * 1e-9; }
V3 values(const Sample& s) { return V3(s.x, s.y, s.z); }
// noiseCov is stored row by row, so index 5 lands in row 1, column 2.
M3x3 covariance(const Sample& s) {
    M3x3 c;
    for (int i = 0; i < 9; ++i) c(i / 3, i % 3) = s.noiseCov[i];
    return c;
}
// A zero stamp counts as invalid, which the store methods also assert. The noise covariance is not
// tested because storing a sample overwrites it.
bool good(const Sample& s) {
    return s.getNanoSeconds() != 0 && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z);
}
float maxAbs(const V3& v) { return std::max(std::fabs(v(0)), std::max(std::fabs(v(1)), std::fabs(v(2)))); }
bool loggerAt(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

void updateGap(double gap, double& lo, double& hi) {
    lo = std::min(lo, gap);
    hi = std::max(hi, gap);
}

} // namespace

// Expects samples in ascending time, since the scan stops at the first one that is not earlier
// than t. A sample exactly at t stays: stamps 10, 20, 30 with t = 20 leave 20 and 30.
void eraseEarlierSensorMeas(TSensorMeasurementVector& meas, ARTimestamp t) {
    uint32_t n = 0;
    while (n < meas.size() && meas[n].getNanoSeconds() < t) ++n;
    if (n) meas.erase(meas.begin(), meas.begin() + n);
}

// Bounds a list that no camera frame is emptying. RESIZE_TO_LENGTH has to stay at or below
// MAX_LENGTH for the erase count to be positive, and the further below it lies, the more pushes
// fit between two trims.
void resizeSensorMeasurements(TSensorMeasurementVector& meas, bool warn) {
    if (meas.size() <= SensorProcessor::MAX_LENGTH) return;
    if (warn && loggerAt(Logger::WARNING))
        AR_LOG_WARNING("Truncating IMU vector size from %zu to %zu (are camera frames being dropped?)",
                       size_t(meas.size()), size_t(SensorProcessor::RESIZE_TO_LENGTH));
    // The oldest samples sit at the front, so the newest ones survive.
    meas.erase(meas.begin(), meas.begin() + (meas.size() - SensorProcessor::RESIZE_TO_LENGTH));
    AR_ASSERT(meas.size() == SensorProcessor::RESIZE_TO_LENGTH);
}

// A minimum still at infinity means that no gyro gap was recorded, and then there is nothing to
// print.
SensorProcessor::DebugTiming::~DebugTiming() {
    if (minGyroTimeGap < std::numeric_limits<double>::infinity())
        AR_LOG_DEBUG("minGyroTimeGap=%f minAccelTimeGap=%f numShortAlignmentEvents=%d numLongAlignmentEvents=%d "
                     "(relative to 1000Hz IMU)",
                     minGyroTimeGap, minAccelTimeGap, int(numShortAlignmentEvents), int(numLongAlignmentEvents));
}

SensorProcessor::SensorProcessor() = default;
SensorProcessor::~SensorProcessor() = default;

// Only the clock is cleared and buffered samples stay. With the clock at zero, the next predict()
// gives its first sample a step of zero length, and list truncation no longer warns.
void SensorProcessor::reset() {
    AR_LOG_INFO("SensorProcessor::reset()");
    mLastIntegrationTime = 0.0;
}

// The lock covers just the two lists shared with the IMU thread. The stored lists are cleared
// without it, so this has to run on the camera thread.
void SensorProcessor::cleanupAllSensorDataAndReset() {
    mMutex.lock();
    mNewGyro.clear();
    mNewAccel.clear();
    mMutex.unlock();
    mStoredGyro.clear();
    mStoredAccel.clear();
    reset();
}

// ---------------------------------------------------------------- IMU thread

bool SensorProcessor::storeSensorData(const EkfManager&, const Sample& gyro, const Sample& accel) {
    // One bad reading rejects both, which keeps the two lists paired. In pair mode predict()
    // advances both cursors together and would otherwise combine readings of different moments.
    if (!good(gyro) || !good(accel)) {
        AR_LOG_ERROR("SensorProcessor: IMU pair refused (zero time stamp or non-finite value): gyro %lld ns, accel "
                     "%lld ns",
                     static_cast<long long>(gyro.getNanoSeconds()), static_cast<long long>(accel.getNanoSeconds()));
        return false;
    }
    // Both pushes happen under one lock, so the camera thread cannot take a gyro sample without
    // its accelerometer partner.
    mMutex.lock();
    storeGyroMeasurement(gyro);
    storeAccelMeasurement(accel);
    mMutex.unlock();
    return true;
}

// The count may be out of date as soon as the lock is released, because the IMU thread can add
// samples at once.
size_t SensorProcessor::numNewGyro() {
    mMutex.lock();
    const size_t n = mNewGyro.size();
    mMutex.unlock();
    return n;
}

// Called with mMutex held. The sample comes by value because its covariance is replaced before it
// is stored.
void SensorProcessor::storeGyroMeasurement(Sample gyro) {
    AR_ASSERT(gyro.getNanoSeconds() != 0);  // gyroMeasurement.timeStamp != 0
    AR_ASSERT(gyro.type == AR::Common::SENSOR_GYRO);
    // Written by the camera thread outside the lock, hence the load. Samples already stored keep
    // the factor that applied when they arrived.
    const float d = mCovDampingFactor.load();
    const auto& pn = mParams->Processnoise;
    std::fill(std::begin(gyro.noiseCov), std::end(gyro.noiseCov), 0.0f);
    const float v[3] = {gyro.x, gyro.y, gyro.z};
    for (int i = 0; i < 3; ++i) {
        // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix, and the other entries were zeroed
        // above.
        gyro.noiseCov[4 * i] = d * pn.varGyroNoise[i];
        // A reading at the limit may stand for a larger true rate, so this axis gets the range
        // itself as standard deviation: a range of 30 gives a variance of 900. The other axes keep
        // their normal noise.
        if (std::fabs(v[i]) >= pn.gyroMeasurementRange) {
            gyro.noiseCov[4 * i] = pn.gyroMeasurementRange * pn.gyroMeasurementRange;
            AR_LOG_ERROR("Gyro measurement range exceeded: %f > %f", double(v[i]), double(pn.gyroMeasurementRange));
        }
    }
    if (!mNewGyro.empty()) {
        const double gap = seconds(gyro) - seconds(mNewGyro.back());
        updateGap(gap, mDebugTiming.minGyroTimeGap, mDebugTiming.maxGyroTimeGap);
        // The nominal gap is 1 ms. Less than 0.75 ms counts as short and 1.25 to 1.75 ms as long,
        // while a gap of 2 ms, as left by one lost sample, counts as neither.
        if (gap < 0.00075) ++mDebugTiming.numShortAlignmentEvents;
        if (gap > 0.00125 && gap < 0.00175) ++mDebugTiming.numLongAlignmentEvents;
    }
    mNewGyro.push_back(gyro);
    // Before the first integration nothing drains the list, so reaching the limit is expected then
    // and stays silent.
    resizeSensorMeasurements(mNewGyro, mLastIntegrationTime.load() != 0.0);
}

// Called with mMutex held, like its gyro counterpart, but it treats the range differently: one
// axis over the limit raises the variance of all three.
void SensorProcessor::storeAccelMeasurement(Sample accel) {
    AR_ASSERT(accel.getNanoSeconds() != 0);  // accelMeasurement.timeStamp != 0
    AR_ASSERT(accel.type == AR::Common::SENSOR_ACCELEROMETER);
    const float d = mCovDampingFactor.load();
    const auto& pn = mParams->Processnoise;
    std::fill(std::begin(accel.noiseCov), std::end(accel.noiseCov), 0.0f);
    const V3 v = values(accel);
    const bool exceeded = maxAbs(v) > pn.accelMeasurementRange;
    for (int i = 0; i < 3; ++i)
        accel.noiseCov[4 * i] = exceeded ? pn.accelMeasurementRange * pn.accelMeasurementRange : d * pn.varAccelNoise[i];
    if (exceeded && loggerAt(Logger::WARNING))
        AR::Common::logMultilineString("Accel measurement range exceeded: accel=" + AR::Math::to_string(v) +
                                           " threshold=" + std::to_string(pn.accelMeasurementRange),
                                       Logger::WARNING);
    // The first sample has no predecessor to measure a gap from.
    if (!mNewAccel.empty())
        updateGap(seconds(accel) - seconds(mNewAccel.back()), mDebugTiming.minAccelTimeGap,
                  mDebugTiming.maxAccelTimeGap);
    mNewAccel.push_back(accel);
    resizeSensorMeasurements(mNewAccel, mLastIntegrationTime.load() != 0.0);
}

// ---------------------------------------------------------------- camera thread

void SensorProcessor::initFrame(const EkfManager& ekf, ResetState& reset, DetectZVFromIMU& detector,
                                ARTimestamp camTs) {
    // Has to come first, because it fills mStoredGyro, which the detector reads. That list can
    // also still hold samples that the previous frame left over.
    getStoredIMU(ekf, reset);
    if (mParams->Pseudomeasurements.stopUpdatesWhenStationaryFromIMU) detector.addGyroMeasurements(mStoredGyro, camTs);
}

// Moves the IMU thread's samples to the camera thread. The damping factor is published as well, so
// that samples arriving from now on are stored with the current noise scale.
void SensorProcessor::getStoredIMU(const EkfManager& ekf, ResetState& reset) {
    mCovDampingFactor = ekf.getStateManager().covDampingFactor();
    mMutex.lock();
    // Must run before the lists are cleared. It works on the new samples alone, since leftovers in
    // the stored list went through it in an earlier call.
    integrateResetRsb(ekf, reset);
    // Appends instead of replacing, because samples later than the previous camera time are still
    // waiting in the stored lists.
    for (const Sample& s : mNewGyro) mStoredGyro.push_back(s);
    for (const Sample& s : mNewAccel) mStoredAccel.push_back(s);
    mNewGyro.clear();
    mNewAccel.clear();
    mMutex.unlock();
}

// Keeps mInitRotation up to date by turning it through each new gyro sample, after removing
// mSavedWBias and applying KgInv and Ombg. It reads mNewGyro, so the caller holds mMutex.
void SensorProcessor::integrateResetRsb(const EkfManager& ekf, ResetState& reset) {
    if (!reset.mInitDone) return;
    const State::NavigationStates& n = ekf.getStateManager().getState().getNavStates();
    for (const Sample& s : mNewGyro) {
        // The stamps are subtracted as integers and converted afterwards, so the small difference
        // keeps its precision even when the stamps themselves are large.
        const float dt = float(double(s.getNanoSeconds() - reset.mInitTimestamp) * 1e-9);
        const V3 omega(n.Ombg * V3(n.KgInv * V3(values(s) - reset.mSavedWBias)));
        // Multiplying on the right applies the increment in the frame already rotated so far.
        // Swapping the factors would give a different rotation.
        reset.mInitRotation = M3x3(reset.mInitRotation * SO3Pose::exp(V3(omega * dt)).matrix());
        // The next sample's step starts here: stamps of 1000 ms and 1002 ms give a second step of
        // 2 ms.
        reset.mInitTimestamp = s.getNanoSeconds();
    }
}

// The offset is added to a camera stamp to place it on the IMU clock: a camera time of 10.000 s
// with an offset of 0.005 s becomes 10.005 s. The filter's own estimate replaces the configured
// value once the state exists.
double SensorProcessor::cameraOffset(const EkfManager& ekf, bool stateVectorInitialized) const {
    return stateVectorInitialized ? double(ekf.getStateManager().getState().getNavStates().Delta)
                                  : double(mParams->StateInit.imuCalib.delta);
}

// Reports timing trouble and updates the statistics, but refuses nothing. The caller carries on
// whatever is logged here.
void SensorProcessor::validateCamIMUTimestamps(TimeReal delta, ARTimestamp camTs) {
    if (mStoredAccel.empty() || mStoredGyro.empty()) return;
    const double aligned = double(camTs) * 1e-9 + delta;
    const double a0 = seconds(mStoredAccel[0]), a1 = seconds(mStoredAccel.back());
    const double g0 = seconds(mStoredGyro[0]), g1 = seconds(mStoredGyro.back());
    DebugTiming& dt = mDebugTiming;
    // The first frame has no predecessor. Since the offset is part of both times, a jump in the
    // offset shows up as a camera gap too.
    if (dt.lastCamTime > 0) dt.maxCamTimeGap = std::max(dt.maxCamTimeGap, aligned - dt.lastCamTime);
    dt.lastCamTime = aligned;
    const int interval = mParams->Logging.frameTimeLoggingInterval;
    // The test for a positive interval comes before the modulo and prevents a division by zero.
    // With an interval of 30, calls 0, 30 and 60 print the status.
    const bool status = mParams->Logging.validateOnline || (interval > 0 && mStatusCalls % uint32_t(interval) == 0);
    ++mStatusCalls;
    if (status) {
        double maxGyro, maxAccel;
        mMutex.lock();  // the IMU thread writes these gaps
        maxGyro = dt.maxGyroTimeGap;
        maxAccel = dt.maxAccelTimeGap;
        mMutex.unlock();
        AR_LOG_DEBUG("CamTS=%.3fs delta=%.4fs Accel:first=%.3fs last=%.3fs #=%d Gyro:first=%.3fs last=%.3fs #=%d "
                     "maxTimeGap cam=%.4fs gyro=%.4fs accel=%.4fs",
                     double(camTs) * 1e-9, delta, a0, a1, int(mStoredAccel.size()), g0, g1, int(mStoredGyro.size()),
                     dt.maxCamTimeGap, maxGyro, maxAccel);
    }
    if (aligned > a1 || aligned > g1)
        AR_LOG_ERROR("Last gyro or accel TS early (earlier than cam time). Times gyroEnd=%.3fs accelEnd=%.3fs "
                     "alignedCam=%.3fs. Integration to cam will fail.",
                     g1, a1, aligned);
    // With an aligned time of 10.000 s, a last sample at 10.130 s is reported, whereas one at
    // 10.100 s is not.
    if (a1 - aligned > 0.12 || g1 - aligned > 0.12)
        AR_LOG_ERROR("Last gyro or accel TS late (>120ms after cam time). Times gyroEnd=%.3fs accelEnd=%.3fs "
                     "alignedCam=%.3fs",
                     g1, a1, aligned);
    if (std::fabs(g1 - a1) > 0.015 || std::fabs(g0 - a0) > 0.015)
        AR_LOG_ERROR("Missing accel/gyro meas (start/end times not aligned). CamTS=%.3fs delta=%.4fs firstAccel=%.3fs "
                     "lastAccel=%.3fs #=%d firstGyro=%.3fs lastGyro=%.3fs #=%d",
                     double(camTs) * 1e-9, delta, a0, a1, int(mStoredAccel.size()), g0, g1, int(mStoredGyro.size()));
}

// Replaces the previous contents of mImuDeltas. N samples give N - 1 gaps, and a list of one or
// none gives no gaps.
void SensorProcessor::appendGaps(const TSensorMeasurementVector& meas) {
    mImuDeltas.clear();
    for (uint32_t i = 1; i < meas.size(); ++i) mImuDeltas.push_back(seconds(meas[i]) - seconds(meas[i - 1]));
}

// Compares each gap with the median, which a few dropped samples hardly move. Gaps of 1, 1, 1 and
// 2 ms have a median of 1 ms, so the last one, at twice that, is reported.
void SensorProcessor::reportGaps(const TSensorMeasurementVector& meas, const char* what) {
    appendGaps(meas);
    if (mImuDeltas.size() < 2) return;
    std::sort(mImuDeltas.begin(), mImuDeltas.end());
    const uint32_t n = mImuDeltas.size();
    // An even count has no middle element, so the two around the middle are averaged: with four
    // gaps those are indices 1 and 2.
    const double median = n % 2 ? mImuDeltas[n / 2] : 0.5 * (mImuDeltas[n / 2 - 1] + mImuDeltas[n / 2]);
    // The gaps are computed again because sorting has lost their order in time.
    for (uint32_t i = 1; i < meas.size(); ++i) {
        const double gap = seconds(meas[i]) - seconds(meas[i - 1]);
        if (gap / median > 1.5) AR_LOG_WARNING("SensorProcessor::predictFeatures(): dropped %s samples, delta %f secs", what, gap);
    }
}

void SensorProcessor::checkForMissingIMUsamples(ARTimestamp camTs) {
    reportGaps(mStoredAccel, "accel");
    // Has to stay between the two reports, since mImuDeltas is shared scratch space and holds the
    // accelerometer gaps only until the gyro report refills it.
    if (mParams->Logging.level > 3) mDebugHelper.logIMUDelta(camTs, mImuDeltas);
    reportGaps(mStoredGyro, "gyro");
}

// Feeds one pair of readings to the filter for dt seconds. The current readings are published even
// when nothing is integrated. A zero dt does nothing unless this is the frame's final step, and a
// negative one is logged and dropped.
void SensorProcessor::addInertialMeasurements(EkfManager& ekf, ResetState& reset, bool stateVectorInitialized,
                                              const V3& accel, const V3& gyro, float dt, const M3x3& accelCov,
                                              const M3x3& gyroCov, bool finalStep, bool skipCovariance) {
    ekf.mCurrentAccel = accel;
    ekf.mCurrentGyro = gyro;
    if (stateVectorInitialized) {
        if (dt == 0 && finalStep) {
            // The samples reached the camera time exactly: nothing to integrate, but the frame's covariance.
            ekf.integrateStateAndCovariance(ekf.getStateManager().getState().numSlidingWindowItems(), dt, gyroCov,
                                            accelCov, true, skipCovariance);
        } else if (dt > 0) {
            const auto& pn = mParams->Processnoise;
            // The step is still integrated with the variance that was raised at storage. The flag
            // merely tells the owner of the reset state that it happened.
            if (maxAbs(accel) > pn.accelMeasurementRange || maxAbs(gyro) > pn.gyroMeasurementRange)
                reset.mIMURangeExceeded = true;
            ekf.integrateStateAndCovariance(ekf.getStateManager().getState().numSlidingWindowItems(), dt, gyroCov,
                                            accelCov, finalStep, skipCovariance);
        } else if (dt < 0) {
            AR_LOG_ERROR("SensorFusionCore::addInertialMeasurements(): Trying to integrate with a negative dT=%.10e",
                         double(dt));
        }
    } else if (mParams->StateInit.windowInitIMUAverage == 0.0f) {
        // With no averaging window configured, the latest reading serves as the gravity estimate.
        // Otherwise predict() computes the mean.
        mAveragedAccel = accel;
    }
}

// Walks through the stored samples up to the camera time and closes with a final step that ends
// exactly there. True means that the clock reached that time. It returns false for an empty list,
// when there is no earlier time to start from, when the camera time lies before the clock, or
// after a gap too long to integrate, which mGapTooLong marks separately.
bool SensorProcessor::predict(KPI::Stats& stats, EkfManager& ekf, ResetState& reset, bool stateVectorInitialized,
                              ARTimestamp camTs, bool skipCovariance) {
    mGapTooLong = false;
    mLongestStep = 0.0;
    // The limit applies once the state exists. Before that the samples only move the clock, so a
    // long gap costs nothing.
    const auto tooLong = [this, stateVectorInitialized](float dt) {
        if (!stateVectorInitialized || !(dt > float(MAX_INTEGRATION_STEP_SECONDS))) return false;
        AR_LOG_ERROR("SensorProcessor::predict(): IMU gap of %fs is too long to integrate (limit %fs); the filter "
                     "starts again",
                     double(dt), MAX_INTEGRATION_STEP_SECONDS);
        mGapTooLong = true;
        return true;
    };
    // The code below indexes both lists, including other[0] in startCursor, and relies on this
    // check.
    if (mStoredAccel.empty() || mStoredGyro.empty()) {
        AR_LOG_ERROR("SensorProcessor::predictFeatures(): accelerometer or gyro empty!");
        return false;
    }
    if (loggerAt(Logger::VERBOSE)) checkForMissingIMUsamples(camTs);
    stats.timeIMUPredict = 0;
    stats.timeCameraPredict = 0;
    stats.frameTextA.clear();
    mTiming.beginSection(true);

    const bool pairs = mParams->StateInit.singleUpdatePerIMUMeasurement;
    // In pair mode, finds the last sample earlier than the other list's first, so that both
    // cursors start close in time. With stamps of 1, 2 and 3 ms against a list starting at 2.5 ms
    // it returns index 1. Otherwise each list starts at its front.
    auto startCursor = [pairs](const TSensorMeasurementVector& list, const TSensorMeasurementVector& other) {
        if (!pairs || list.size() < 2) return uint32_t(0);
        const int64_t first = other[0].getNanoSeconds();
        for (uint32_t k = 1; k < list.size(); ++k)
            if (!(list[k].getNanoSeconds() < first)) return k - 1;
        return list.size() - 1;
    };
    uint32_t ia = startCursor(mStoredAccel, mStoredGyro), ig = startCursor(mStoredGyro, mStoredAccel);

    const double delta = cameraOffset(ekf, stateVectorInitialized);
    // Computed once before any integration, so that the loop, the final step and the stored clock
    // all refer to the same end time.
    const double aligned = double(camTs) * 1e-9 + delta;
    validateCamIMUTimestamps(delta, camTs);

    // Gravity for the bootstrap: the mean accelerometer reading around the camera time.
    const float w = mParams->StateInit.windowInitIMUAverage;
    const bool averaging = averageGravityEveryFrame || !stateVectorInitialized;
    // Averaging needs data reaching back to the camera time. If both lists start later than that,
    // the old estimate stays.
    if (averaging && w > 0 && ia < mStoredAccel.size() && ig < mStoredGyro.size() &&
        aligned >= std::min(seconds(mStoredAccel[ia]), seconds(mStoredGyro[ig]))) {
        V3 sum;
        int count = 0;
        for (const Sample& s : mStoredAccel) {
            const double t = seconds(s);
            // The window is centred on the camera time and excludes its ends: 0.1 s around 10.0 s
            // takes samples between 9.95 s and 10.05 s. The later half contributes only as far as
            // the IMU is ahead of the camera.
            if (aligned - w / 2 < t && t < aligned + w / 2) {
                sum = V3(sum + values(s));
                ++count;
                AR_LOG_INFO("time stamp rel to center: %fs, accel %f %f %f", t - aligned, double(s.x), double(s.y),
                            double(s.z));
            }
        }
        if (count > 0) mAveragedAccel = V3(sum * (1.0f / float(count)));
        AR_LOG_INFO("Averaged accel readings to initialize gravity over %d samples: gravity=%f %f %f norm=%f (will be "
                    "corrected before use)",
                    count, double(mAveragedAccel(0)), double(mAveragedAccel(1)), double(mAveragedAccel(2)),
                    double(AR::Math::length(mAveragedAccel)));
        // With no sample in the window, per-frame averaging drops the old estimate, while the
        // bootstrap keeps it.
        if (count == 0) {
            if (averageGravityEveryFrame)
                mAveragedAccel = V3();
            else
                AR_LOG_ERROR("SensorFusionCore::predictFeatures(): Averaged accel readings over no samples! Keeping "
                             "old accel %f %f %f",
                             double(mAveragedAccel(0)), double(mAveragedAccel(1)), double(mAveragedAccel(2)));
        }
    } else {
        AR_LOG_INFO("Not re-initializing gravity. stateVectorInitialized=%d", int(stateVectorInitialized));
    }

    const State& state = ekf.getStateManager().getState();
    double last = mLastIntegrationTime.load();
    // Decided once, so that the line before integration and the one after it appear together: on
    // the first integration or with a backlog above 0.1 s.
    const bool logged = last == 0.0 || (ia < mStoredAccel.size() && aligned - seconds(mStoredAccel[ia]) > 0.1);
    if (logged)
        AR_LOG_DEBUG("Integrate from %fs to %fs. First accel time %fs. Init speed %fm/s", last, aligned,
                     ia < mStoredAccel.size() ? seconds(mStoredAccel[ia]) : 0.0,
                     double(AR::Math::length(state.getNavStates().Vsb)));
    const bool verboseLines = mParams->Logging.level > 4;
    // Each turn integrates up to the earlier of the two current samples. Unpaired, with
    // accelerometer stamps 1 and 3 ms and gyro stamps 2 and 4 ms, the steps end at 1, 2 and 3 ms,
    // and then the accelerometer list is used up.
    while (ia < mStoredAccel.size()) {
        if (ig >= mStoredGyro.size()) break;
        const Sample& a = mStoredAccel[ia];
        const Sample& g = mStoredGyro[ig];
        const double t = std::min(seconds(a), seconds(g));
        // Samples after the camera time stay in the lists, where the final step uses them and the
        // next frame finds them.
        if (t > aligned) break;
        // The very first sample only starts the clock, because there is no earlier time to
        // integrate from.
        const float dt = last > 0 ? float(t - last) : 0.0f;
        if (dt < 0 || dt > 0.2f) AR_LOG_ERROR("Long integration period: dT=%fs. Missing data or timestamp jump.", double(dt));
        // Leaves before the clock or the cursors move, so the sample behind the gap is kept.
        if (tooLong(dt)) break;
        mLongestStep = std::max(mLongestStep, double(dt));
        if (verboseLines) mDebugHelper.logINERTIAL(t, values(a), values(g));
        addInertialMeasurements(ekf, reset, stateVectorInitialized, values(a), values(g), dt, covariance(a),
                                covariance(g), false, skipCovariance);
        if (verboseLines)
            mDebugHelper.logStateAndCovarianceDiag(state, std::min(a.getNanoSeconds(), g.getNanoSeconds()), false);
        // The local copy drives this loop, and the member makes the time visible to the IMU
        // thread.
        mLastIntegrationTime = last = t;
        ++stats.numInertialMeasurements;
        if (pairs) {
            ++ia;
            ++ig;
        } else if (a.getNanoSeconds() > g.getNanoSeconds()) {
            ++ig;
        } else {
            // Equal stamps also come here. The gyro sample is then visited on the next turn with a
            // step of zero, which integrates nothing.
            ++ia;
        }
    }
    if (ia >= mStoredAccel.size()) AR_LOG_ERROR("SensorProcessor::predictFeatures(): Error: accelerometer empty!");
    if (ig >= mStoredGyro.size()) AR_LOG_ERROR("SensorProcessor::predictFeatures(): Error: gyro empty!");
    mTiming.endSection();
    stats.timeIMUPredict = mTiming.getDurationMilliseconds();
    mTiming.beginSection(true);

    bool result = false;
    if (mGapTooLong) {
        // Nothing more is integrated; the caller takes the filter back.
    } else if (!(last > 0)) {
        // Reached when the clock was never started and both lists begin after the camera time.
        AR_LOG_WARNING("SensorFusionCore::predictFeatures(): First camera ignored due to time misalignment.");
    } else {
        const float dtF = float(aligned - last);
        // Negative when the aligned time falls behind the clock, for instance after the offset
        // estimate has dropped. Written as a negation so that NaN is refused as well.
        if (!(dtF >= 0)) {
            AR_LOG_ERROR("SensorProcessor::predictFeatures(): Camera ignored due to time misalignment. dT = %.4e",
                         double(dtF));
        } else if (!tooLong(dtF)) {
            // No sample past the aligned camera time yet (the IMU not ahead of it): the newest reading
            // carries state and covariance there. Skipped, the frame would be measured unpropagated, and
            // with a time offset beyond the IMU's lead no covariance would be propagated at all.
            if (ia >= mStoredAccel.size() || ig >= mStoredGyro.size())
                AR_LOG_ERROR("SensorProcessor::predictFeatures(): Error, here with zero vector");
            // A cursor may stand one past the end, and the clamp then picks the newest sample. The
            // check at the top guarantees that there is one.
            const Sample& a = mStoredAccel[std::min(ia, mStoredAccel.size() - 1)];
            const Sample& g = mStoredGyro[std::min(ig, mStoredGyro.size() - 1)];
            addInertialMeasurements(ekf, reset, stateVectorInitialized, values(a), values(g), dtF, covariance(a),
                                    covariance(g), true, skipCovariance);
            mLongestStep = std::max(mLongestStep, double(dtF));
            if (verboseLines) mDebugHelper.logStateAndCovarianceDiag(state, camTs, false);
            // The clock stands at the camera time and not at a sample: after 10.005 s, a sample at
            // 10.006 s gives the next frame a first step of 1 ms.
            mLastIntegrationTime = aligned;
            result = true;
        }
    }
    // Runs on failure too, so used samples are not integrated twice. The sample under each cursor
    // stays.
    mStoredAccel.erase(mStoredAccel.begin(), mStoredAccel.begin() + std::min(ia, mStoredAccel.size()));
    mStoredGyro.erase(mStoredGyro.begin(), mStoredGyro.begin() + std::min(ig, mStoredGyro.size()));
    mTiming.endSection();
    stats.timeCameraPredict = mTiming.getDurationMilliseconds();
    mCovDampingFactor = ekf.getStateManager().covDampingFactor();
    if (logged)
        AR_LOG_DEBUG("Integrate to %fs. Final speed %fm/s", mLastIntegrationTime.load(),
                     double(AR::Math::length(state.getNavStates().Vsb)));
    return result;
}

// The alternative to predict() for a frame that is not integrated: it drops everything before the
// camera time and moves the clock there, so the next prediction does not cover the skipped
// interval.
void SensorProcessor::cleanupSensorData(const EkfManager& ekf, bool stateVectorInitialized, ARTimestamp camTs) {
    const double delta = cameraOffset(ekf, stateVectorInitialized);
    const double aligned = double(camTs) * 1e-9 + delta;
    validateCamIMUTimestamps(delta, camTs);
    // Rounding keeps a product just below a whole nanosecond from losing that nanosecond, which
    // could spare a sample that lies just before the camera time.
    const ARTimestamp t = ARTimestamp(std::llround(aligned * 1e9));
    eraseEarlierSensorMeas(mStoredAccel, t);
    eraseEarlierSensorMeas(mStoredGyro, t);
    mLastIntegrationTime = aligned;
}

} // namespace VIO
