/*
 * Stands between the caller and the tracking back-end: it reads the settings, has the factory make
 * the back-end, and checks input before passing it on. An IMU pair is tested for sensor types,
 * timing and finite values. A camera frame is tested for timing, then possibly skipped, then
 * cropped, and the status that comes back is corrected and kept for frames skipped later. Both
 * paths share the timestamp validator, which suspending and resuming reset. An init method must
 * succeed first; without a back-end, tracking input is refused and the map and anchor calls return
 * empty results.
 */
#include "TrackerInterface/HeadTracker.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <cmath>
#include <string>

namespace AR {
namespace Common {

// Two cameras named a and b give "Size=2: (a,b)"; an empty list gives "Size=0: ()".
std::string to_string(const ArrayView<const CV::CamImageId>& camIds) {
    std::string text = "Size=" + std::to_string(camIds.size()) + ": (";
    for (uint32_t i = 0; i < camIds.size(); ++i) {
        if (i)
            text += ",";
        text += std::string(camIds[i].getName());
    }
    return text + ")";
}

} // namespace Common
} // namespace AR

namespace TrackerInterface {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

namespace {

// A missing attribute passes as well, so a default stays in force unless the configuration holds a
// value that cannot be read.
bool parsed(ParseResult r) { return r != ParseResult::ParseError; }

// One NaN or infinite axis is enough to fail the sample.
bool finiteSample(const Measurement& m) { return std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.z); }

} // namespace

HeadTracker::~HeadTracker() {
    // The back-end goes last: after the cropped views and the validation state.
    mCroppedImages.mImageMap.clear();
    // Cleared after the image map, whose entries point at these views.
    mCroppedViews.clear();
    mTracker.reset();
}

bool HeadTracker::Config_FrameSelectionTrackerInterface::init(const ConfigNode& config) {
    // A front whose init failed is initialised again: nothing of the earlier configuration stays.
    *this = Config_FrameSelectionTrackerInterface();
    const ConfigNode* node = config.getChild("FrameSelectionConfig");
    if (node == nullptr)
        return true;
    if (!parsed(node->ifExistsGetDescendentAttribute("subSampleFrameRate", subSampleFrameRate, nullptr)))
        return false;
    if (subSampleFrameRate < 1) {
        // Every frame is a multiple of 1; a smaller rate would divide by zero or skip at random.
        AR_LOG_WARNING("FrameSelectionConfig.subSampleFrameRate (%d) must be at least 1; using 1", // ours
                       subSampleFrameRate);
        subSampleFrameRate = 1;
    }
    return true;
}

bool HeadTracker::DebugAssertions::init(const ConfigNode& config) {
    *this = DebugAssertions();
    const ConfigNode* node = config.getChild("TriggerAssert");
    if (node == nullptr)
        return true;
    return parsed(node->ifExistsGetDescendentAttribute("failureType", failureType, nullptr)) &&
           parsed(node->ifExistsGetDescendentAttribute("failureFrameNum", failureFrameNum, nullptr));
}

// Writes log messages and returns; the frame is then processed as usual. cameraUpdate() passes its
// counter before raising it, so failureFrameNum is one less than the number the skip message
// prints for the same frame.
void HeadTracker::DebugAssertions::debugAssertions(int32_t frame) const {
    if (failureType.empty() || frame != failureFrameNum)
        return;
    AR::Common::logMultilineString("Simulating failure type " + failureType + " on frame " + std::to_string(frame) +
                                       " to test error handling...",
                                   AR::Common::Logger::ERROR);
    AR_LOG_DEBUG("NDEBUG is defined");
    if (failureType == "AR_ASSERT") {
        AR::Common::logError("false && \"Triggering AR_ASSERT to test error handling\"", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    } else if (failureType == "C_ASSERT" || failureType == "STL_ASSERT" || failureType == "SEGFAULT" ||
               failureType == "STL_ALLOC" || failureType == "BAD_ALLOC") {
        // The crash kinds are only named: a test of error handling must not end the process.
    } else {
        AR::Common::logMultilineString("Undefined error type " + failureType, AR::Common::Logger::ERROR);
    }
}

bool HeadTracker::initTimestampValidation(const ConfigNode& config) {
    // Back to the defaults first, so that a repeated init does not inherit values from a failed
    // one.
    mLoggingFrequency = kDefaultLoggingFrequency;
    mContinuePastInputErrors = false;
    if (const ConfigNode* node = config.getChild("TrackerInterface")) {
        if (!parsed(node->ifExistsGetDescendentAttribute("loggingFrequency", mLoggingFrequency, nullptr)) ||
            !parsed(node->ifExistsGetDescendentAttribute("continuePastInputErrors", mContinuePastInputErrors, nullptr)))
            return false;
    }
    return mValidateTimestamps.init(config);
}

// Stops at the first group that fails, leaving the later ones as they were. The frame selection,
// cropping and debug groups reset themselves when their turn comes, so a later successful run
// clears such leftovers.
bool HeadTracker::initSettings(const ConfigNode& config) {
    return initTimestampValidation(config) && mFrameSelection.init(config) && mCropping.init(config) &&
           mDebugAssertions.init(config);
}

// Takes a back-end that is already built. No calibration passes through here, so none is cropped,
// yet the frames still are: the back-end must expect the cropped size. If the settings fail, the
// back-end is destroyed with the parameter.
bool HeadTracker::initWithBackEnd(const ConfigNode& config, std::unique_ptr<HeadTrackerInterface> backEnd) {
    if (!initSettings(config))
        return false;
    mTracker = std::move(backEnd);
    return mTracker != nullptr;
}

// The settings are read first because the crops decide which calibration the back-end is built
// with.
bool HeadTracker::init(const ConfigNode& config, const VIO::CalibrationResult& calibration, const CamIdView& camIds,
                       SharedMemBlocks* sharedMem) {
    if (!initSettings(config))
        return false;
    if (mCropping.cropCalibration && mCropping.anyNonZero() && !calibration.getCameraCalibration().empty()) {
        // This copy ends with the block, so a back-end must not hold on to a reference to the
        // calibration it is given.
        const std::optional<VIO::CalibrationResult> cropped = cropCalibration(calibration);
        if (!cropped)
            return false;
        mTracker = HeadTrackerFactory::create(config, *cropped, camIds, sharedMem);
    } else {
        mTracker = HeadTrackerFactory::create(config, calibration, camIds, sharedMem);
    }
    return mTracker != nullptr;
}

// Refusals made here return false whatever continuePastInputErrors says; that setting covers a
// refusal by the back-end.
bool HeadTracker::imuUpdate(const Measurement& gyro, const Measurement& accel, VIO::HRpose& pose) {
    // fetch_add() returns the count before this pair, and refused pairs are counted too. With a
    // frequency of 100, counts 0, 100 and 200 are logged. A frequency of 0 or less turns the
    // logging off and keeps the modulo from dividing by zero.
    const int32_t count = mImuCounter.fetch_add(1);
    const bool logged = mLoggingFrequency > 0 && count % mLoggingFrequency == 0;
    if (logged)
        AR_LOG_DEBUG("Gyro, <Data x=%.5f y=%.5f z=%.5f timestamp='%lld'/>, Accel, <Data x=%.5f y=%.5f z=%.5f "
                     "timestamp='%lld'/>",
                     gyro.x, gyro.y, gyro.z, (long long)gyro.getNanoSeconds(), accel.x, accel.y, accel.z,
                     (long long)accel.getNanoSeconds());
    // Tested before the validator runs, so that swapped samples do not leave their stamps in the
    // wrong stream.
    if (gyro.type != AR::Common::SENSOR_GYRO || accel.type != AR::Common::SENSOR_ACCELEROMETER) {
        AR_LOG_ERROR("Require gyro then accel; received types %d %d", gyro.type, accel.type);
        return false;
    }
    if (!mTracker)
        return false;
    // Timing is not judged while tracking is suspended. A WARNING lets the pair through.
    if (!isSuspended() && mValidateTimestamps.validateTimestampsOnIMU(gyro, accel) == ValidateTimestamps::FATAL)
        return false;
    // After the stamps were taken: a refused pair is no gap for the validator.
    if (!finiteSample(gyro) || !finiteSample(accel)) {
        // exchange() returns the earlier value, so the first bad pair of a run is logged and the
        // rest stay silent.
        if (!mNonFiniteImuReported.exchange(true))
            AR_LOG_ERROR("IMU pair refused: a value is not finite (gyro %f %f %f, accel %f %f %f at %lld ns); later "
                         "ones are refused silently until a finite pair arrives", // ours
                         gyro.x, gyro.y, gyro.z, accel.x, accel.y, accel.z, (long long)gyro.getNanoSeconds());
        return false;
    }
    // A finite pair re-arms the message for the next run of bad ones.
    mNonFiniteImuReported.store(false);
    const bool ok = mTracker->imuUpdate(gyro, accel, pose);
    if (logged) {
        const auto& R = pose.Rsb.matrix();
        AR_LOG_INFO("imuUpdate(): pose: t=[%.4f %.4f %.4f]; r=[%.4f %.4f %.4f; %.4f %.4f %.4f; %.4f %.4f %.4f]",
                    pose.Tsb[0], pose.Tsb[1], pose.Tsb[2], R(0, 0), R(0, 1), R(0, 2), R(1, 0), R(1, 1), R(1, 2),
                    R(2, 0), R(2, 1), R(2, 2));
    }
    return ok || mContinuePastInputErrors;
}

// The counter has already been raised for the current frame. With a rate of 3, frames 1 and 2 are
// skipped and 3 is tracked, then 6; with a rate of 1 no frame is skipped.
bool HeadTracker::isSkipFrame() const {
    return mFrameCounter % mFrameSelection.subSampleFrameRate != 0;
}

// An empty image map is accepted without being counted and leaves the status untouched.
bool HeadTracker::cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) {
    if (images.size() == 0)
        return true;
    mDebugAssertions.debugAssertions(mFrameCounter);
    ++mFrameCounter;
    if (!mTracker)
        return false;
    ValidateTimestamps::Status validation = ValidateTimestamps::OK;
    if (!isSuspended()) {
        // Skipped frames must be stamped too, so this comes before the skip. At 30 frames per
        // second and a rate of 4, checking the tracked frames alone would measure gaps of about
        // 133 ms, above the default warning bound of 110 ms.
        validation = mValidateTimestamps.validateTimestampsOnCam(images.getDataTimestamp());
        if (validation == ValidateTimestamps::FATAL) {
            status.quality.pose_valid = false;
            status.quality.failStatus.set(VIO::TrackFailStatus::TIMESTAMP_ERROR);
            return false;
        }
    }
    if (isSkipFrame()) {
        AR_LOG_INFO("Skipping camera update on frame: %d, has TimeStamp: %lld", mFrameCounter,
                    (long long)images.getDataTimestamp());
        // The caller keeps showing the last tracked pose, not an identity marked valid.
        status = mLastStatus;
        return true;
    }
    // Like a fatal stamp, a crop that does not fit returns before mLastStatus is written, so
    // skipped frames keep repeating the status from before it.
    if (!cropImages(images)) {
        status.quality.pose_valid = false;
        status.quality.failStatus.set(VIO::TrackFailStatus::ENTRY_REFUSED);
        return false;
    }
    const bool ok = mTracker->cameraUpdate(mCroppedImages, status);
    if (!ok) {
        // The back-end refused the frame (an image that does not fit the calibration): say so.
        status.quality.pose_valid = false;
        status.quality.failStatus.set(VIO::TrackFailStatus::ENTRY_REFUSED);
    }
    // The back-end has still tracked the frame, and the return value does not change; the caller
    // learns of the doubtful timing through the status alone.
    if (validation == ValidateTimestamps::WARNING) {
        status.quality.pose_valid = false;
        status.quality.failStatus.set(VIO::TrackFailStatus::TIMESTAMP_ERROR);
    }
    const auto& t = status.pose.translation();
    if (status.quality.pose_valid && !(std::isfinite(t[0]) && std::isfinite(t[1]) && std::isfinite(t[2]))) {
        // A pose nobody can use must not be reported with full quality.
        status.quality.pose_valid = false;
    }
    // Stored after all corrections, so a skipped frame repeats the validity and failure flags
    // along with the pose.
    mLastStatus = status;
    return ok || mContinuePastInputErrors;
}

bool HeadTracker::suspendTracking(VIO::TrackingStatus::TrackingQuality& quality) {
    if (isTimestampFatal() || !mTracker)
        return false;
    // Forgets the stamps so that the pause is not measured as a gap. This also clears the fatal
    // latch, so the fatal test has to come first.
    mValidateTimestamps.reset();
    return mTracker->suspendTracking(quality);
}

bool HeadTracker::resumeTracking(VIO::TrackingStatus::TrackingQuality& quality) {
    if (isTimestampFatal() || !mTracker)
        return false;
    // Cleared once more, since a check running alongside suspendTracking() may have left a stamp
    // from before the pause.
    mValidateTimestamps.reset();
    return mTracker->resumeTracking(quality);
}

// This call and those below go straight to the back-end, with no timing or suspension check.
// Without a back-end they give the nil id, false, an empty list or 0.
AR::Common::UUID HeadTracker::addAnchor(const AR::Math::SE3<float>& pose) const {
    return mTracker ? mTracker->addAnchor(pose) : AR::Common::UUID::nilUUID;
}
bool HeadTracker::removeAnchor(const AR::Common::UUID& id) const { return mTracker && mTracker->removeAnchor(id); }
std::vector<VIO::AnchorPoint> HeadTracker::getAnchorData() const {
    return mTracker ? mTracker->getAnchorData() : std::vector<VIO::AnchorPoint>();
}
bool HeadTracker::saveMap(FileMap::FMapData& map) { return mTracker && mTracker->saveMap(map); }
bool HeadTracker::loadMap(const FileMap::FMapData& map) { return mTracker && mTracker->loadMap(map); }
bool HeadTracker::saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& map) {
    return mTracker && mTracker->saveAnchor(id, map);
}
bool HeadTracker::loadAnchor(const AR::Common::UUID& id, const FileMap::FMapData& map,
                             std::optional<AR::Math::SE3<float>> currentPose) {
    return mTracker && mTracker->loadAnchor(id, map, currentPose);
}
bool HeadTracker::getPointCloud(VIO::PointCloud& cloud) const { return mTracker && mTracker->getPointCloud(cloud); }
int32_t HeadTracker::writeDebugData(VIO::DebugDataBuffer& buffer) const {
    return mTracker ? mTracker->writeDebugData(buffer) : 0;
}

} // namespace TrackerInterface
