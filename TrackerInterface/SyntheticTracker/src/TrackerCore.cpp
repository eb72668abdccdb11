#include "SyntheticTracker/TrackerCore.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace SyntheticTracker {
namespace {

// A fixed, slightly non-orthonormal attitude, so the camera path's one
// orthonormalisation step shows in its output.
constexpr float kRotation[9] = {0.0160889626f, 0.987026036f, -0.15975225f, -0.993002474f, 0.034467876f,
                                0.11295189f,   0.116992772f, 0.156817093f, 0.98067379f};

constexpr int64_t kConstantDelayNs = 5000000001;

} // namespace

TrackerCore::TrackerCore(const AR::Common::ConfigNode& config) : mRotation(AR::Math::IdentityMatrix(3)) {
    using AR::Common::ParseResult;
    AR_LOG_DEBUG("Instantiating a synthetic tracker");
    std::string mode;
    if (config.ifExistsGetDescendentAttribute("SyntheticTracker.mode", mode, "\"sine\" for an oscillating height") ==
        ParseResult::ParseError)
        return;
    if (mode.find("sine") != std::string::npos) {
        mSinusoidal = true;
        if (config.ifExistsGetDescendentAttribute("SyntheticTracker.amplitude", mAmplitude, "m") ==
                ParseResult::ParseError ||
            config.ifExistsGetDescendentAttribute("SyntheticTracker.frequency", mFrequency, "rad/s") ==
                ParseResult::ParseError)
            return;
    }
    float x = 0.5f, y = 0.5f, z = 0.5f;
    if (config.ifExistsGetDescendentAttribute("SyntheticTracker.x", x, "m") == ParseResult::ParseError ||
        config.ifExistsGetDescendentAttribute("SyntheticTracker.y", y, "m") == ParseResult::ParseError ||
        config.ifExistsGetDescendentAttribute("SyntheticTracker.z", z, "m") == ParseResult::ParseError)
        return;
    mTranslation = AR::Math::Vec3F{x, y, z};
    mBaseHeight = y;
    for (int i = 0; i < 9; ++i)
        mRotation(i / 3, i % 3) = kRotation[i];
    if (mSinusoidal)
        AR_LOG_DEBUG("Configured a sinusoidal pose synthetic tracker");
    else
        AR_LOG_DEBUG("Configured a constant pose synthetic tracker");
}

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
TrackerCore::createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult&,
                          const TrackerInterface::CamIdView&) {
    return std::make_unique<TrackerCore>(config);
}

AR::Math::Vec3F TrackerCore::getTranslation(int64_t t) {
    std::lock_guard<std::mutex> lock(mClockMutex);
    if (mFirstTimestamp == -1) {
        mFirstTimestamp = t;
        return AR::Math::Vec3F{0.0f, 0.0f, 0.0f};
    }
    // With time-stamp validation off the stamps are the caller's, any 64-bit
    // value: a step that does not fit counts as far ahead or far behind.
    int64_t d = 0;
    if (__builtin_sub_overflow(t, mFirstTimestamp, &d))
        d = t < mFirstTimestamp ? INT64_MIN : INT64_MAX;
    if (mSinusoidal) {
        const float s = float(double(d) / 1000000000.0);
        mTranslation[1] = mBaseHeight + mAmplitude * std::sin(mFrequency * s);
        return mTranslation;
    }
    if (d < kConstantDelayNs)
        return AR::Math::Vec3F{0.0f, 0.0f, 0.0f};
    return mTranslation;
}

bool TrackerCore::cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) {
    status.quality.pose_valid = true;
    status.quality.failStatus.bits = 0;
    const AR::Math::Vec3F t = getTranslation(images.getDataTimestamp());
    status.pose.rotation() = AR::Math::SO3<float>(mRotation);  // one orthonormalisation step
    status.pose.translation() = t;
    return true;
}

bool TrackerCore::imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement&,
                            VIO::HRpose& pose) {
    const AR::Math::Vec3F t = getTranslation(gyro.getNanoSeconds());
    pose.Rsb.matrix() = mRotation;
    pose.Tsb = t;
    return true;
}

} // namespace SyntheticTracker
