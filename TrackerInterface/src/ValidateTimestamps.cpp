/*
 * Checks that camera, accelerometer and gyro stamps advance steadily and stay close to each other,
 * and grades each update OK, WARNING or FATAL. Each camera frame or IMU pair passes through one
 * handler, which compares the new stamp with the previous one of its stream and then the latest
 * stamps of the three streams with each other. A FATAL result latches, and later updates are
 * refused unchecked until reset(). A stored stamp of -1 means none seen yet, and a comparison that
 * needs it passes. init() sets the limits and leaves this state alone; reset() does the opposite.
 */
#include "TrackerInterface/ValidateTimestamps.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

#include <algorithm>

namespace TrackerInterface {
namespace {

// Typed as ARTimestamp so that a limit in milliseconds is widened before it is multiplied: 3000 ms
// becomes 3,000,000,000 ns, which is beyond int32_t.
constexpr ARTimestamp kNsPerMs = 1000000;

// For log text; the checks themselves compare whole nanoseconds.
double seconds(ARTimestamp ns) { return AR::Common::TimeStamp::fromNanoSeconds(uint64_t(ns)).getAsSeconds(); }

// std::max compares enumerator values, so Status has to list its values in rising severity.
ValidateTimestamps::Status worst(ValidateTimestamps::Status a, ValidateTimestamps::Status b) { return std::max(a, b); }

} // namespace

bool ValidateTimestamps::init(const AR::Common::ConfigNode& root) {
    // Each init starts from the defaults: a key this configuration leaves out is not an
    // earlier init's value.
    const ValidateTimestamps defaults;
    enabled = defaults.enabled;
    maxAccelGyroDiff_ms = defaults.maxAccelGyroDiff_ms;
    maxIMUAfterCamera_ms = defaults.maxIMUAfterCamera_ms;
    maxTimeBetweenFrames_ms = defaults.maxTimeBetweenFrames_ms;
    maxTimeBetweenImuSamples_ms = defaults.maxTimeBetweenImuSamples_ms;
    fatalAccelGyroDiff_ms = defaults.fatalAccelGyroDiff_ms;
    fatalIMUAfterCamera_ms = defaults.fatalIMUAfterCamera_ms;
    fatalTimeBetweenFrames_ms = defaults.fatalTimeBetweenFrames_ms;
    fatalTimeBetweenImuSamples_ms = defaults.fatalTimeBetweenImuSamples_ms;
    // Without the section the defaults stand and init succeeds.
    const AR::Common::ConfigNode* node = root.getChild("ValidateTimestamps");
    if (!node)
        return true;
    using AR::Common::ParseResult;
    // Only a ParseError fails init. Values read before the failure stay in the members until the
    // next init restores the defaults.
    if (node->ifExistsGetDescendentAttribute("enabled", enabled, "time-stamp validation") == ParseResult::ParseError)
        return false;
    // Ties each attribute name to the member it fills. A new limit needs a row here, a default
    // copied above and, if it has a warning and a fatal level, an order check below.
    struct Key {
        const char* name;
        int32_t* field;
    } keys[] = {
        {"maxIMUAfterCamera_ms", &maxIMUAfterCamera_ms},
        {"maxAccelGyroDiff_ms", &maxAccelGyroDiff_ms},
        {"maxTimeBetweenFrames_ms", &maxTimeBetweenFrames_ms},
        {"maxTimeBetweenImuSamples_ms", &maxTimeBetweenImuSamples_ms},
        {"fatalIMUAfterCamera_ms", &fatalIMUAfterCamera_ms},
        {"fatalAccelGyroDiff_ms", &fatalAccelGyroDiff_ms},
        {"fatalTimeBetweenFrames_ms", &fatalTimeBetweenFrames_ms},
        {"fatalTimeBetweenImuSamples_ms", &fatalTimeBetweenImuSamples_ms},
    };
    for (const Key& k : keys)
        if (node->ifExistsGetDescendentAttribute(k.name, *k.field, "milliseconds") == ParseResult::ParseError)
            return false;

    // Equal limits are allowed and leave no warning band for an IMU lead. Reversed limits would
    // let a lead through: with a maximum of 500 and a fatal limit of 300, a lead of 400 ms would
    // count as OK.
    if (maxIMUAfterCamera_ms > fatalIMUAfterCamera_ms) {
        AR_LOG_ERROR("Invalid parameters. Need maxIMUAfterCamera_ms<=fatalIMUAfterCamera_ms. maxIMUAfterCamera_ms = "
                     "%d, fatalIMUAfterCamera_ms = %d.",
                     maxIMUAfterCamera_ms, fatalIMUAfterCamera_ms);
        return false;
    }
    if (maxAccelGyroDiff_ms > fatalAccelGyroDiff_ms) {
        AR_LOG_ERROR("Invalid parameters. Need maxAccelGyroDiff_ms<=fatalAccelGyroDiff_ms. maxAccelGyroDiff_ms = %d, "
                     "fatalAccelGyroDiff_ms = %d.",
                     maxAccelGyroDiff_ms, fatalAccelGyroDiff_ms);
        return false;
    }
    if (maxTimeBetweenFrames_ms > fatalTimeBetweenFrames_ms) {
        AR_LOG_ERROR("Invalid parameters. Need maxTimeBetweenFrames_ms<=fatalTimeBetweenFrames_ms. "
                     "maxTimeBetweenFrames_ms = %d, fatalTimeBetweenFrames_ms = %d.",
                     maxTimeBetweenFrames_ms, fatalTimeBetweenFrames_ms);
        return false;
    }
    if (maxTimeBetweenImuSamples_ms > fatalTimeBetweenImuSamples_ms) {
        AR_LOG_ERROR("Invalid parameters. Need maxTimeBetweenImuSamples_ms<=fatalTimeBetweenImuSamples_ms. "
                     "maxTimeBetweenImuSamples_ms = %d, fatalTimeBetweenImuSamples_ms = %d.",
                     maxTimeBetweenImuSamples_ms, fatalTimeBetweenImuSamples_ms);
        return false;
    }
    return true;
}

// Forgets the stamps as well as the latch, so the first sample of each stream after a restart is
// not measured against the session before it.
void ValidateTimestamps::reset() {
    mLastCamTimestamp = -1;
    mLastAccelTimestamp = -1;
    mLastGyroTimestamp = -1;
    mReportIMUCamWarning = true;
    mFatalError = false;
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestampsOnCam(ARTimestamp camTimestamp) {
    // The check is passed as a callable so that the handler can skip it, along with its stamp
    // updates, when validation is off or has latched.
    return validateTimestampsHandler([&] { return validateTimestampsOnCam_int(camTimestamp); });
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestampsOnIMU(const AR::Common::SensorMeasurement<float>& gyro,
                                                                       const AR::Common::SensorMeasurement<float>& accel) {
    return validateTimestampsHandler([&] { return validateTimestampsOnIMU_int(gyro, accel); });
}

template <typename ValidationCheck>
ValidateTimestamps::Status ValidateTimestamps::validateTimestampsHandler(const ValidationCheck& check) {
    // Tested before the latch, so a disabled validator answers OK even after a fatal error.
    if (!enabled)
        return OK;
    // The check is not run here, so the stored stamps stay as the fatal update left them.
    if (mFatalError) {
        AR_LOG_ERROR("Cannot recover from fatal timestamp validation error. Restart 6DOF.");
        return FATAL;
    }
    const Status result = check();
    if (result == FATAL) {
        AR_LOG_ERROR("Fatal timestamp error. Stopping 6DOF.");
        mFatalError = true;
    }
    return result;
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestampsOnCam_int(ARTimestamp t) {
    // Refused before it is stored, which keeps the -1 marker from ever being taken for a real
    // camera stamp.
    if (t < 1) {
        AR_LOG_ERROR("validate_timestamps: Camera timestamp is %lld", (long long)t);
        return FATAL;
    }
    // The gap needs the previous stamp and validateTimestamps() needs the new one, so the member
    // is overwritten between the two calls.
    const Status g = checkTimestampGaps(mLastCamTimestamp, t, "camera", maxTimeBetweenFrames_ms,
                                        fatalTimeBetweenFrames_ms);
    mLastCamTimestamp = t;
    return worst(g, validateTimestamps());
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestampsOnIMU_int(
    const AR::Common::SensorMeasurement<float>& gyro, const AR::Common::SensorMeasurement<float>& accel) {
    const ARTimestamp ta = accel.getNanoSeconds(), tg = gyro.getNanoSeconds();
    // One bad stamp rejects the pair before either member changes, so the accelerometer and gyro
    // stamps advance together.
    if (ta < 1 || tg < 1) {
        AR_LOG_ERROR("validate_timestamps: IMU timestamps are %lld %lld", (long long)ta, (long long)tg);
        return FATAL;
    }
    // Both streams share the same limits, and both are checked before the results are combined, so
    // a gap in each is logged for each.
    const Status a = checkTimestampGaps(mLastAccelTimestamp, ta, "accel", maxTimeBetweenImuSamples_ms,
                                        fatalTimeBetweenImuSamples_ms);
    const Status g = checkTimestampGaps(mLastGyroTimestamp, tg, "gyro", maxTimeBetweenImuSamples_ms,
                                        fatalTimeBetweenImuSamples_ms);
    mLastAccelTimestamp = ta;
    mLastGyroTimestamp = tg;
    // The cross-stream check runs even after a gap was found, and the worse of the three grades is
    // returned.
    return worst(validateTimestamps(), worst(a, g));
}

ValidateTimestamps::Status ValidateTimestamps::checkTimestampGaps(ARTimestamp previous, ARTimestamp current,
                                                                  const char* name, int32_t maxGap_ms,
                                                                  int32_t fatalGap_ms) const {
    // The first sample of a stream has nothing to be compared with.
    if (previous == -1)
        return OK;
    const ARTimestamp d = current - previous;
    // A repeated stamp gives d = 0 and is not OK. With limits of 100 and 500 ms, a step of 50 ms
    // is OK, 200 ms and 0 are a WARNING, and 600 ms in either direction is FATAL.
    if (d >= 1 && d <= maxGap_ms * kNsPerMs)
        return OK;
    AR_LOG_ERROR("Dropped data: %.3fs gap between %s at %.3fs and %.3fs", seconds(d), name, seconds(previous),
                 seconds(current));
    return (d < 0 ? -d : d) > fatalGap_ms * kNsPerMs ? FATAL : WARNING;
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestamps() {
    if (!enabled)
        return OK;
    const ARTimestamp gyro = mLastGyroTimestamp, cam = mLastCamTimestamp, accel = mLastAccelTimestamp;
    // The streams are compared only once each has delivered a stamp, so start-up in any order
    // passes.
    if (gyro == -1 || cam == -1 || accel == -1)
        return OK;
    Status r = validateTimestampPair(accel, gyro, maxAccelGyroDiff_ms * kNsPerMs, fatalAccelGyroDiff_ms * kNsPerMs,
                                     "accel", "gyro");
    // The first pair that is not OK decides the result, and the pairs after it are not looked at.
    if (r != OK)
        return r;
    r = validateIMUCamTimestampPair(accel, cam, maxIMUAfterCamera_ms * kNsPerMs, fatalIMUAfterCamera_ms * kNsPerMs);
    if (r != OK)
        return r;
    r = validateIMUCamTimestampPair(gyro, cam, maxIMUAfterCamera_ms * kNsPerMs, fatalIMUAfterCamera_ms * kNsPerMs);
    if (r != OK)
        return r;
    // Reached only when all three comparisons pass, which ends the episode and lets the next
    // misalignment be logged.
    mReportIMUCamWarning = true;
    return OK;
}

ValidateTimestamps::Status ValidateTimestamps::validateTimestampPair(ARTimestamp a, ARTimestamp b, ARTimestamp max_ns,
                                                                     ARTimestamp fatal_ns, const char* nameA,
                                                                     const char* nameB) {
    // Taken without sign, since neither sensor is required to lead.
    const ARTimestamp d = a > b ? a - b : b - a;
    if (d <= max_ns)
        return OK;
    AR_LOG_ERROR("validate_timestamps: last %s(%.3fs) and %s(%.3fs) timestamps too far apart", nameA, seconds(a),
                 nameB, seconds(b));
    return d > fatal_ns ? FATAL : WARNING;
}

ValidateTimestamps::Status ValidateTimestamps::validateIMUCamTimestampPair(ARTimestamp imu, ARTimestamp camera,
                                                                           ARTimestamp max_ns, ARTimestamp fatal_ns) {
    const ARTimestamp d = imu - camera;
    // The IMU has to be strictly ahead of the camera, so equal stamps count as fallen behind. With
    // limits of 100 and 500 ms, a lead of 50 ms is OK, a lead of 200 ms or a lag of 20 ms is a
    // WARNING, and 600 ms either way is FATAL.
    if (d > 0 && d <= max_ns)
        return OK;
    const bool ahead = d > max_ns;
    const Status result = (ahead ? d : camera - imu) > fatal_ns ? FATAL : WARNING;
    // A lasting misalignment warns once per episode; exchange keeps that true
    // when the camera and IMU threads hit it together. Fatal results always log.
    const bool report = mReportIMUCamWarning.exchange(false);
    if (result == WARNING && !report)
        return result;
    if (ahead) {
        AR_LOG_ERROR("validate_timestamps: last imu timestamp (%.3fs) too long after last cam timestamp (%.3fs). "
                     "Timestamp misalignment or missing data.",
                     seconds(imu), seconds(camera));
    } else {
        AR_LOG_ERROR("validate_timestamps: IMU has fallen behind camera. Last cam %.3fs, IMU %.3fs. Timestamp "
                     "misalignment or missing data.",
                     seconds(camera), seconds(imu));
    }
    return result;
}

} // namespace TrackerInterface
