// The tracker interface's entry functions for connections, device
// initialisation and shutdown, and the two data streams.
#include "EntryState.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Time.h"
#include "AR/Math/MathDebugging.h"
#include "TrackerInterface/HeadTracker.h"
#include "jqa_debug.h"
#include "tracker_6dof.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace VIO {
namespace Entry {

// The pointer is set on the first call, which C++ makes thread safe for a function-local static,
// and the State is never deleted. Its destructor therefore does not run at exit, and a reference
// obtained here stays valid for the whole process. The entry functions of both source files reach
// their shared data through it.
State& state() {
    static State* s = new State; // callers may still arrive while statics are destroyed
    return *s;
}

} // namespace Entry
} // namespace VIO

using VIO::Entry::State;
using VIO::Entry::state;

namespace {

// A text of at most length bytes, ended at its first zero byte.
std::string boundedText(const uint8_t* text, int length) {
    // The length test comes before the cast below: a negative length turned into size_t would
    // become a huge bound for strnlen.
    if (text == nullptr || length <= 0)
        return std::string();
    const char* c = reinterpret_cast<const char*>(text);
    return std::string(c, strnlen(c, size_t(length)));
}

// A wire camera name (64 bytes, perhaps without a terminator) as an id.
AR::CV::CamImageId camIdOf(const tracker_6dof_camera_id& id) {
    // One byte longer than the wire field, so a name that fills all 64 bytes still gets a
    // terminator and is not cut.
    char name[sizeof id.name + 1];
    std::memcpy(name, id.name, sizeof id.name);
    name[sizeof id.name] = '\0';
    return AR::CV::CamImageId(name);
}

bool sameName(const tracker_6dof_camera_id& wire, const AR::CV::CamImageId& id) {
    const std::string_view name = id.getName();
    // The lengths are compared first, so a prefix such as "cam" does not match "cam1". Equal
    // lengths also keep memcmp inside the wire field, because strnlen never returns more than the
    // field's size.
    return strnlen(wire.name, sizeof wire.name) == name.size() && std::memcmp(wire.name, name.data(), name.size()) == 0;
}

// Width and height positive, rows at least as long as the width, all rows in the buffer.
bool headerFits(const tracker_6dof_gray_image& im) {
    // The product is formed in 64 bits, since 65536 rows of 65536 bytes would overflow an int. A
    // 640 x 480 image with stride 640 needs bufLen of at least 307200. Because stride is at least
    // the width and the width is positive, a negative stride is refused as well.
    return im.buf != nullptr && im.width > 0 && im.height > 0 && im.stride >= im.width && im.bufLen >= 0 &&
           int64_t(im.height) * int64_t(im.stride) <= int64_t(im.bufLen);
}

AR::Common::SensorMeasurement<float> measurementOf(const tracker_6dof_sensor_data& d) {
    AR::Common::SensorMeasurement<float> m;
    m.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(d.timestamp));
    m.x = d.data[0];
    m.y = d.data[1];
    m.z = d.data[2];
    std::memcpy(m.noiseCov, d.meas_noise_cov, sizeof m.noiseCov);
    m.type = d.type;
    return m;
}

// The entry's final check of a pose it hands out: every number finite and not
// beyond the good-number bound. Tiny and denormal values are only reported.
bool poseUsable(const AR::Math::SE3<float>& pose) {
    constexpr float kLimit = 1e15f;
    const auto& R = pose.rotation().matrix();
    const auto& t = pose.translation();
    for (int i = 0; i < 3; ++i) {
        // The comparison is written negated on purpose. Every comparison with NaN is false, so
        // !(NaN <= kLimit) is true and the pose is refused; the plain form fabs(x) > kLimit would
        // let NaN through. Infinity fails the same test.
        if (!(std::fabs(t[i]) <= kLimit))
            return false;
        for (int j = 0; j < 3; ++j)
            if (!(std::fabs(R(i, j)) <= kLimit))
                return false;
    }
    return true;
}

// A refused input of a running tracker: the reason reaches the caller's pose
// record, which keeps its rotation and translation. Before initialisation no
// pose field is touched. Call under the device lock.
void refuseInput(const State& s, tracker_6dof_pose* p) {
    if (!p || !s.isTracking())
        return;
    p->pose_quality = 0.0f;
    p->tracker_status = 3;
    // The bits are assigned, not added, so whatever an earlier answer left in the caller's error
    // record is replaced.
    copy_error_state(VIO::TrackFailStatus::ENTRY_REFUSED, &p->error_bitmask);
}

// The answer given while data is only being recorded. No pose was computed, so the caller's
// rotation, translation and error bits keep their values; only quality and status are set. The
// successful pointer must be valid here, while the pose may be null.
void setCaptureAnswer(tracker_6dof_pose* p, int* successful) {
    if (p) {
        p->pose_quality = 1.0f;
        p->tracker_status = 3;
    }
    *successful = 1;
}

} // namespace

bool update_pose(const VIO::TrackingStatus& status, tracker_6dof_pose* p) {
    if (!AR_CHECK(p != nullptr))
        return false;
    const auto& t = status.pose.translation();
    // This check only logs. Whether the pose is handed out is decided by poseUsable below, so a
    // vector that is reported here can still reach the caller.
    if (!AR::Math::isGoodVector(t))
        AR::Common::logError("AR::Math::isGoodVector( vioTrackingStatus.pose.translation() )", __FILE__,
                             __PRETTY_FUNCTION__, __LINE__);
    // A copy, so that ENTRY_REFUSED can be added for this answer without changing the caller's
    // status.
    VIO::TrackFailStatus fail = status.quality.failStatus;
    const bool usable = poseUsable(status.pose);
    if (usable) {
        const auto& R = status.pose.rotation().matrix();
        // Rows are stored one after the other: R(1, 2) goes to rotation[5].
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                p->rotation[3 * i + j] = R(i, j);
        for (int i = 0; i < 3; ++i)
            p->translation[i] = t[i];
        if (!AR::Math::isGoodVector(
                AR::Math::Vector<float, 3>(p->translation[0], p->translation[1], p->translation[2])))
            AR::Common::logError("AR::Math::isGoodVector(AR::Math::asVector<3>(p->translation))", __FILE__,
                                 __PRETTY_FUNCTION__, __LINE__);
    } else {
        // Not handed out: the caller keeps the rotation and translation it had.
        AR_LOG_ERROR("update_pose: pose refused: a number is not finite or beyond 1e15"); // ours
        fail.set(VIO::TrackFailStatus::ENTRY_REFUSED);
    }
    // Both conditions are needed. A finite pose that the tracker marks as not valid is still
    // written to the record above, but with quality 0.
    p->pose_quality = usable && status.quality.pose_valid ? 1.0f : 0.0f;
    copy_error_state(fail.bits, &p->error_bitmask);
    // Suspension wins over recovery: with both bits set the status is 2. The test reads the
    // unmasked bits, so it does not depend on what copy_error_state lets through.
    p->tracker_status = fail.isSet(VIO::TrackFailStatus::TRACKING_SUSPENDED) ? 2
                        : fail.isSet(VIO::TrackFailStatus::IN_RECOVERY)      ? 1
                                                                             : 3;
    return usable;
}

// The mask keeps bits 0 to 4, 7 and 8 and drops the rest: 0x3ff becomes 0x19f, and 0x60 becomes 0.
// A failure bit outside the mask does not reach the caller, so a new one needs the mask widened
// too.
void copy_error_state(uint32_t failStatus, tracker_6dof_error* error) {
    error->error_bitset = failStatus & 0x19fu;
}

extern "C" {

// The handle is set to 0 because it selects nothing: the entry functions leave their handle
// parameter unnamed and work on the one process-wide State. Closing likewise releases nothing; the
// tracker lives until tracker_6dof_deinit.
int tracker_6dof_open(const char* uri, remote_handle64* handle) {
    AR_LOG_DEBUG("tracker_6dof_open: uri: %s", uri ? uri : "");
    if (handle)
        *handle = 0;
    return 0;
}

int tracker_6dof_close(remote_handle64) { return 0; }

int tracker_6dof_set_fds(remote_handle64, int* successful, const tracker_6dof_fds*) {
    if (successful)
        *successful = 1;
    return 0;
}

int tracker_6dof_enable_fasttrace(remote_handle64, uint64_t pif) {
    // A function's address can be null only when the symbol is weak and was not resolved, so this
    // asks whether the platform offers the formatting variant. Otherwise the text is formatted
    // here, where snprintf would cut it at 255 characters.
    if (&JQA_debug_v2 != nullptr) {
        JQA_debug_v2(JQA_LEVEL_HIGH, __FILE__, __LINE__, "%s", "tracker_6dof_enable_fasttrace");
    } else {
        char line[256];
        std::snprintf(line, sizeof line, "%s", "tracker_6dof_enable_fasttrace");
        JQA_debug(line, JQA_LEVEL_HIGH, __FILE__, __LINE__);
    }
    AR::Common::Logger& logger = AR::Common::Logger::getInstance();
    logger.enableFastTrace(pif, AR::Common::Logger::INFO);
    logger.setLevel(AR::Common::Logger::OFF);
    return 0;
}

int tracker_6dof_device_init(remote_handle64, int* successful, const uint8_t* vio_config, int vio_configLen,
                             const uint8_t* device_config, int device_configLen,
                             const tracker_6dof_camera_id* cam_ids, int cam_idsLen) {
    State& s = state();
    AR::Common::Timing timing;
    timing.beginSection(true);
    // Held exclusively until return. Camera, IMU and query calls that use the tracker take the
    // same lock shared, so none of them can see the core, the camera list or defaultNames half
    // changed. The outcome travels in successful; the return value is 0 on every path.
    std::unique_lock<std::shared_mutex> device(s.deviceLock);
    *successful = 0;
    AR_LOG_DEBUG("tracker_6dof_device_init  ENTER  %s  (cam_idsLen: %d)", AR::Common::Version::get(), cam_idsLen);

    AR::Common::ConfigNode config;
    if (!config.setFromXMLString(boundedText(vio_config, vio_configLen).c_str())) {
        AR_LOG_ERROR("tracker_6dof_device_init: Failed parsing vio config"); // ours
        return 0;
    }
    if (!s.capturer.init(config)) {
        AR_LOG_ERROR("NLX: Init datacapture failed");
        return 0;
    }
    // Capture mode ends the initialisation before a tracker core is taken, and still counts as
    // success. The camera and IMU updates ask the capturer first for the same reason: there is no
    // tracker to feed.
    if (s.capturer.isEnabled()) {
        *successful = 1;
        AR_LOG_DEBUG("NLX: Data Capture mode is enabled. Won't initialize anything else.");
        return 0;
    }
    if (!s.voteChange.init(config)) {
        AR_LOG_ERROR("NLX: Init VoteChangeConfig failed");
        return 0;
    }
    // The tree is kept in the State because it has a second reader:
    // tracker_6dof_get_device_calibration writes it out as text when its caller supplies none.
    if (!s.deviceTree.setFromXMLString(boundedText(device_config, device_configLen).c_str())) {
        AR_LOG_ERROR("Failed parsing device config");
        return 0;
    }
    const bool takenNow = !s.sfCore;
    if (takenNow)
        s.sfCore = VIO::SensorFusionCoreImpl::instance();
    if (!AR_CHECK(nullptr != s.sfCore))
        return 0;
    if (s.sfCore->hasBackEnd()) {
        // The running tracker keeps its cameras: nothing of this call is taken over.
        AR_LOG_WARNING("tracker_6dof_device_init  gSFCoreImpl has already been initialized.");
        // A tracker found here after deinit is one a map call still holds: it is not ours to keep.
        if (takenNow)
            s.sfCore.reset();
        return 0;
    }
    if (cam_ids == nullptr && cam_idsLen > 0) {
        AR_LOG_ERROR("tracker_6dof_device_init: no camera ids for cam_idsLen=%d", cam_idsLen); // ours
        return 0;
    }
    std::vector<AR::CV::CamImageId> camIds;
    // An empty list is logged but does not stop the initialisation. The camera update then finds
    // no tracking cameras and passes on all images it receives.
    if (cam_idsLen <= 0) {
        AR_LOG_ERROR("tracker_6dof_device_init:  camIds not specified.  cam_idsLen=%d", cam_idsLen);
    } else {
        for (int i = 0; i < cam_idsLen; ++i) {
            camIds.push_back(camIdOf(cam_ids[i]));
            AR_LOG_DEBUG("tracker_6dof_device_init:  cam[%d]:  camId: %s", i,
                         std::string(camIds.back().getName()).c_str());
        }
    }
    s.trackingCamIds = camIds;
    // The view points into the State's own vector, not the local one, so its address outlives this
    // call. It stays valid only while trackingCamIds is left unchanged.
    const VIO::CamIdView view(s.trackingCamIds.data(), uint32_t(s.trackingCamIds.size()));
    *successful = s.sfCore->initTracker(config, s.deviceTree, view) ? 1 : 0;
    if (*successful == 0) {
        AR_LOG_ERROR("NLX: Init tracker failed");
        return 0;
    }
    s.defaultNames = false;
    // One name starting with the 12 characters of "default_cam_" is enough to have all selected
    // images renamed in the camera update. A shorter name is compared whole and does not match.
    for (const AR::CV::CamImageId& id : s.trackingCamIds)
        if (id.getName().substr(0, 12) == "default_cam_")
            s.defaultNames = true;
    if (s.defaultNames)
        AR_LOG_WARNING("tracker_6dof_device_init: default camId used as tracking cameras");
    AR_LOG_DEBUG("tracker_6dof_device_init  EXIT  version: %s  camIds.size: %zu  duration: %.3fms",
                 AR::Common::Version::get(), s.trackingCamIds.size(), double(timing.getDurationMilliseconds(true)));
    return 0;
}

int tracker_6dof_deinit(remote_handle64, int* successful) {
    State& s = state();
    // Waits for the calls that hold the lock shared, so none of them is still using the core when
    // it is dropped below.
    std::unique_lock<std::shared_mutex> device(s.deviceLock);
    AR_LOG_DEBUG("tracker_6dof_deinit ENTER");
    s.capturer.deinit();
    // Map calls in flight end first and new ones find no tracker: after deinit
    // every map-service call fails, and this reference is the last.
    if (s.sfCore)
        s.sfCore->retire();
    s.sfCore.reset();
    *successful = 1;
    // The device tree is not cleared, so a calibration request without its own text can still be
    // answered after shutdown.
    s.trackingCamIds.clear();
    // The next tracker starts without the last one's quality.
    s.stateLock.lock();
    s.lastQuality = VIO::TrackingStatus::TrackingQuality();
    s.stateLock.unlock();
    AR_LOG_DEBUG("tracker_6dof_deinit  EXIT");
    return 0;
}

int tracker_6dof_cameraupdate(remote_handle64, int* successful, int64_t, const tracker_6dof_gray_image* imgs,
                              int imgsLen, tracker_6dof_pose* p) {
    State& s = state();
    AR_LOG_INFO("tracker_6dof_cameraupdate  imgs_len:%d", imgsLen);
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    if (s.capturer.isEnabled()) {
        s.capturer.onCameraData();
        setCaptureAnswer(p, successful);
        return 0;
    }
    *successful = 0;
    if (imgs == nullptr && imgsLen > 0) {
        AR_LOG_ERROR("tracker_6dof_cameraupdate: no image records for imgs_len:%d", imgsLen); // ours
        refuseInput(s, p);
        return 0;
    }
    const size_t numCams = s.trackingCamIds.size();
    // The sign is tested before the cast, as -1 would become the largest size_t and pass. With two
    // tracking cameras a single image fails here, while three images are accepted and the extra
    // one is ignored.
    if (imgsLen < 0 || size_t(imgsLen) < numCams) {
        AR_LOG_ERROR("tracker_6dof_cameraupdate failed: imgs_len:%d can't be smaller than trackingCamIds.size():%zu",
                     imgsLen, numCams);
        AR_ASSERT(false);
        return 0;
    }
    // Only reached with zero images when there are no tracking cameras, since the check above
    // refuses 0 as soon as one is configured.
    if (imgsLen == 0) {
        AR_LOG_DEBUG("Skip tracker_6dof_cameraupdate: no valid image");
        *successful = 1;
        return 0;
    }
    // Copies of the selected records: renaming never writes into the caller's.
    std::vector<tracker_6dof_gray_image> selected;
    if (numCams == 0) {
        selected.assign(imgs, imgs + imgsLen);
    } else {
        // The selection follows the order of trackingCamIds, not that of the caller: for cameras
        // A, B and images B, C, A it holds A, B. The first of several images with the same name is
        // taken, and one missing camera ends the update with the pose untouched.
        for (const AR::CV::CamImageId& cam : s.trackingCamIds) {
            const tracker_6dof_gray_image* found = nullptr;
            for (int i = 0; i < imgsLen && !found; ++i)
                if (sameName(imgs[i].cam_id, cam))
                    found = &imgs[i];
            if (!found) {
                const std::string name(cam.getName());
                AR_LOG_ERROR("tracker_6dof_cameraupdate: No image found from camId %s", name.c_str());
                AR_LOG_DEBUG("Sip tracker_6dof_cameraupdate: no image for cam %s", name.c_str());
                return 0;
            }
            selected.push_back(*found);
        }
    }
    // All headers are checked before anything uses the pixels: the blanking below relies on buf
    // being non-null and bufLen not being negative.
    for (const tracker_6dof_gray_image& im : selected) {
        if (!headerFits(im)) {
            AR_LOG_ERROR("tracker_6dof_cameraupdate: bad image %.64s: width %d height %d stride %d bufLen %d", // ours
                         im.cam_id.name, im.width, im.height, im.stride, im.bufLen);
            refuseInput(s, p);
            return 0;
        }
    }
    // The records are copies, but buf still points to the caller's pixels, so blanking overwrites
    // those. Clearing bufLen bytes also covers the padding at the ends of the rows.
    if (s.blanking.load())
        for (tracker_6dof_gray_image& im : selected)
            std::memset(im.buf, 0, size_t(im.bufLen));
    if (s.defaultNames)
        for (size_t k = 0; k < selected.size(); ++k)
            std::snprintf(selected[k].cam_id.name, sizeof selected[k].cam_id.name, "default_cam_%zu", k);

    VIO::TrackingStatus status;
    if (!s.isTracking())
        return 0;
    // The pointers are taken only once selected is complete, because a later push_back could move
    // its elements and leave them dangling.
    std::vector<const tracker_6dof_gray_image*> list;
    for (const tracker_6dof_gray_image& im : selected)
        list.push_back(&im);
    *successful = s.sfCore->predictUpdate(list, status) ? 1 : 0;
    // A pose that fails the final check is a failed update, for the IMU-rate answers too.
    if (!poseUsable(status.pose)) {
        *successful = 0;
        status.quality.pose_valid = false;
        status.quality.failStatus.set(VIO::TrackFailStatus::ENTRY_REFUSED);
    }
    // IMU calls may run at the same time, as both hold the device lock shared, so lastQuality
    // needs this second lock. The order is device lock first, then state lock; keep it to avoid a
    // deadlock.
    s.stateLock.lock();
    s.lastQuality = status.quality;
    s.stateLock.unlock();
    if (*successful == 0)
        AR_LOG_ERROR("tracker_6dof_cameraupdate: predictUpdate fialed.");
    // Also done after a failed update, so the caller receives the error bits and the status.
    if (p)
        update_pose(status, p);
    return 0;
}

int tracker_6dof_imuupdate(remote_handle64, int* successful, const tracker_6dof_sensor_data* sens, int sensLen,
                           tracker_6dof_pose* p) {
    State& s = state();
    *successful = 0;
    // Samples come as pairs: 4 samples give (0, 1) and (2, 3), and 5 are refused outright with the
    // pose untouched.
    if (sensLen < 0 || sensLen % 2 != 0) {
        AR_LOG_ERROR("Paired IMU measurements required: received %d", sensLen);
        return 0;
    }
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    if (sens == nullptr && sensLen > 0) {
        AR_LOG_ERROR("tracker_6dof_imuupdate: no sample records for %d samples", sensLen); // ours
        refuseInput(s, p);
        return 0;
    }
    if (s.capturer.isEnabled()) {
        // Every pair is kept, not only the call's first.
        for (int k = 0; k + 1 < sensLen; k += 2) {
            s.capturer.onImuData(measurementOf(sens[k]), measurementOf(sens[k + 1]));
        }
        setCaptureAnswer(p, successful);
        return 0;
    }
    if (!s.isTracking())
        return 0;
    TrackerInterface::HeadTracker* front = s.sfCore->getHeadTracker();
    if (front == nullptr)
        return 0;
    VIO::TrackingStatus local;
    bool unusablePose = false;
    for (int k = 0; k + 1 < sensLen; k += 2) {
        VIO::HRpose pose;
        // A failed pair is skipped, not fatal: later pairs are still fed. The answer holds the
        // last pair that succeeded, and one success in the call is enough for successful to be 1.
        if (!front->imuUpdate(measurementOf(sens[k]), measurementOf(sens[k + 1]), pose))
            continue;
        const AR::Math::SE3<float> hrp(AR::Math::SO3<float>(pose.Rsb.matrix()) /* one step R - (R R^T - I) R / 2 */,
                                       pose.Tsb);
        if (!poseUsable(hrp)) {
            unusablePose = true;
            continue;
        }
        s.stateLock.lock();
        local.pose = hrp;
        local.quality = s.lastQuality;
        if (p)
            std::memcpy(p->DLPosePredCoeffs, pose.DLPosePredCoeffs, sizeof p->DLPosePredCoeffs);
        *successful = 1;
        s.stateLock.unlock();
    }
    if (*successful == 0 && sensLen > 0) {
        // Nothing tracked: the answer says why, beside the last camera update's bits.
        s.stateLock.lock();
        local.quality = s.lastQuality;
        s.stateLock.unlock();
        local.quality.pose_valid = false;
        // The reason is added to a local copy of the last camera update's quality, so the shared
        // lastQuality does not pick up an IMU failure.
        if (front->isTimestampFatal())
            local.quality.failStatus.set(VIO::TrackFailStatus::TIMESTAMP_ERROR);
        else
            local.quality.failStatus.set(VIO::TrackFailStatus::ENTRY_REFUSED);
        if (unusablePose)
            AR_LOG_ERROR("tracker_6dof_imuupdate: the IMU-rate pose is not finite"); // ours
    }
    if (p)
        update_pose(local, p);
    return 0;
}

} // extern "C"
