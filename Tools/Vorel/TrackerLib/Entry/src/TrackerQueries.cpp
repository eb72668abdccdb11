// The tracker interface's entry functions for the device calibration, debug
// data and its command channel, the version text, the point cloud, suspending
// and resuming, and the methods with fixed answers.
#include "EntryState.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"
#include "AR/Common/Time.h"
#include "AR/Math/Quaternion.h"
#include "AR/Math/SO3.h"
#include "FileMap/FMapData.h"
#include "TrackerInterface/HeadTracker.h"
#include "VIO/CalibrationResult.h"
#include "tracker_6dof.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

using VIO::Entry::State;
using VIO::Entry::state;

namespace {

// Serves both as the reported maximum and as the bound asserted in tracker_6dof_get_point_cloud,
// which keeps the two in step.
constexpr int MAX_NUM_MAP_POINTS = 10000;

XrVector3dWQT_t widened(const AR::Math::Vector<float, 3>& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

// The rotation of a single-precision rotation vector, computed in double.
AR::Math::SO3<double> rotationOf(const AR::Math::Vector<float, 3>& w) {
    return AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(double(w[0]), double(w[1]), double(w[2])));
}

// The components are handed over with w last, so no rotation reads {0, 0, 0, 1}, as in the IMU
// extrinsic further down.
XrQuaterniondWQT_t quaternionOf(const AR::Math::SO3<double>& r) {
    const AR::Math::Quaternion<double> q(r.matrix());
    return {q.x, q.y, q.z, q.w};
}

// Ready means at least one camera and a name for each. An entry that is not ready may sit in the
// cache, but this test keeps it from being reused, so the next request loads it again.
bool calibrationReady(const VIO::CalibrationResult& calibration) {
    const auto& rig = calibration.getCameraCalibration();
    if (rig.empty())
        return false;
    for (size_t i = 0; i < rig.size(); ++i)
        if (rig[uint32_t(i)].getName().empty())
            return false;
    return true;
}

// The last loaded calibration together with the text that produced it. Both are replaced together
// and only under lock. The loaded flag tells an unused cache from one filled from an empty text.
struct CalibrationCache {
    std::mutex lock;
    VIO::CalibrationResult calibration;
    std::string source; // the device text it was loaded from
    bool loaded = false;
};

// Allocated once and never deleted, so a request that arrives while the process shuts down still
// finds a live mutex.
CalibrationCache& calibrationCache() {
    static CalibrationCache* c = new CalibrationCache;
    return *c;
}

std::mutex& versionLock() {
    static std::mutex m;
    return m;
}

bool finite(const XrVector3dWQT_t& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const IMUSensorIntrinsicsWQT& s) { return finite(s.scale) && finite(s.bias) && finite(s.nonorthogonality); }

// Every double of the filled record, the entries in use.
bool finite(const DeviceCalibrationWQT& c) {
    // The counts come from the record itself, so they are also bounded by the array sizes, 2 IMUs
    // and 6 cameras. Unused entries are not looked at.
    for (int i = 0; i < c.num_imus && i < 2; ++i) {
        const IMUIntrinsicsWQT& in = c.imus[i].intrinsics;
        // isFinite takes a whole pose, so the lone quaternion is paired with a zero position that
        // cannot affect the result.
        const XrPosedWQT_t ombg{in.ombg, {0, 0, 0}};
        if (!finite(in.accelerometer) || !finite(in.gyroscope) || !finite(in.magnetometer) || !isFinite(ombg) ||
            !isFinite(c.imus[i].extrinsic))
            return false;
    }
    for (int i = 0; i < c.num_cameras && i < 6; ++i)
        if (!isFinite(c.cameras[i].calibration))
            return false;
    return true;
}

// The path of debug commands 1 and 2: from offset 1 to the first zero byte, never past the buffer.
std::string commandPath(const uint8_t* data, int length) {
    // Byte 0 is the command itself, so a buffer of one byte has no path. For the bytes 1, '/',
    // 'a', 0 with length 4, at most 3 bytes are searched and the result is "/a".
    if (length <= 1)
        return std::string();
    const char* text = reinterpret_cast<const char*>(data + 1);
    return std::string(text, strnlen(text, size_t(length - 1)));
}

// Methods 18 and 19: the front under the state lock, then the clock vote when vote changes are enabled.
void suspendOrResume(bool suspend, int* successful) {
    *successful = 0;
    State& s = state();
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    TrackerInterface::HeadTracker* front = s.isTracking() ? s.sfCore->getHeadTracker() : nullptr;
    if (front == nullptr)
        return;
    // The front receives lastQuality itself, which a camera update may be replacing at the same
    // moment, so the state lock covers the call. Holding it through the vote as well keeps a
    // simultaneous suspend and resume from mixing their steps.
    s.stateLock.lock();
    *successful = (suspend ? front->suspendTracking(s.lastQuality) : front->resumeTracking(s.lastQuality)) ? 1 : 0;
    // The vote moves only after the front has accepted the change: a refused suspend keeps it. On
    // resume the vote's own result becomes the answer, so successful can be 0 although the front
    // has resumed.
    if (s.voteChange.enabled && *successful) {
        if (suspend) {
            AR_LOG_DEBUG("tracker_6dof_suspend_tracking removing DCVS vote:%d", *successful);
            s.sfCore->removeDCVSVote();
        } else {
            *successful = s.sfCore->addDCVSVote() ? 1 : 0;
            AR_LOG_DEBUG("tracker_6dof_resume_tracking added DCVS vote:%d", *successful);
        }
    }
    s.stateLock.unlock();
}

} // namespace

extern "C" {

int tracker_6dof_read_warm_start_params(remote_handle64, int* successful, tracker_6dof_warm_start_params*) {
    *successful = 0;
    AR_LOG_WARNING("Calling deprecated tracker_6dof_read_warm_start_params");
    return 0;
}

int tracker_6dof_get_debug_data(remote_handle64, int* successful, uint64_t debug_mask, uint8_t* debug_data,
                                int debug_dataLen) {
    AR_LOG_VERBOSE("Calling tracker_6dof_get_debug_buffer\n");
    *successful = 0;
    // Bit 3 of the mask is answered right here, without a lock or a tracker, and any other bits
    // are then ignored: a mask of 9 is treated like 8. With fewer than 3 bytes of room the request
    // goes on to the tracker like any other mask.
    if ((debug_mask & 8u) != 0 && debug_data != nullptr && debug_dataLen >= 3) {
        debug_data[0] = debug_data[1] = debug_data[2] = 1;
        *successful = 1;
        return 0;
    }
    // A null buffer is refused only when a length is claimed for it; null with length 0 is passed
    // on to the tracker.
    if (debug_data == nullptr && debug_dataLen > 0) {
        AR_LOG_ERROR("tracker_6dof_get_debug_data: no buffer for debug_dataLen=%d", debug_dataLen); // ours
        return 0;
    }
    State& s = state();
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    if (s.isTracking())
        *successful = s.sfCore->getDebugData(debug_mask, debug_data, debug_dataLen) ? 1 : 0;
    return 0;
}

int tracker_6dof_get_version(remote_handle64, int* successful, uint8_t* version_string, int version_stringLen) {
    *successful = 0;
    if (version_string == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(versionLock());
    // snprintf cuts the text to fit and always terminates it: a length of 4 gives 3 characters and
    // the zero. With a length of 0 or less nothing is written, yet the call still reports success.
    if (version_stringLen > 0)
        std::snprintf(reinterpret_cast<char*>(version_string), size_t(version_stringLen), "%s",
                      AR::Common::Version::get());
    AR_LOG_DEBUG("tracker_6dof_get_version: %s",
                 version_stringLen > 0 ? reinterpret_cast<const char*>(version_string) : "");
    *successful = 1;
    return 0;
}

int tracker_6dof_set_debug_data(remote_handle64, int* successful, uint64_t debug_mask, uint8_t* debug_data,
                                int debug_dataLen) {
    // Worked out before the arguments are checked so that the log line can show it; -1 means there
    // was no byte to read.
    const int command = (debug_data != nullptr && debug_dataLen > 0) ? int(debug_data[0]) : -1;
    AR_LOG_INFO("tracker_6dof_set_debug_data got command: %d mask: %llu", command, (unsigned long long)debug_mask);
    // The pointer for the answer may be the null one, so this exit writes no result at all.
    if (successful == nullptr || debug_data == nullptr || debug_dataLen <= 0) {
        AR_LOG_ERROR("%s:%d -- Invalid pointer.\n", __FILE__, __LINE__);
        return 0;
    }
    State& s = state();
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    if (!s.isTracking()) {
        *successful = 0;
        return 0;
    }
    // With a front present the answer starts at 1, and the commands below lower it on failure.
    // Commands 5 and 6 have nothing that can fail and leave it as it is.
    TrackerInterface::HeadTracker* front = s.sfCore->getHeadTracker();
    *successful = front != nullptr ? 1 : 0;
    if (command < 1 || command > 6 || front == nullptr) {
        AR_LOG_ERROR("Unknown command received: %d", command);
        *successful = 0;
        return 0;
    }
    // Only the save and load commands carry a path after the command byte. An empty one is refused
    // before the front is asked to do any work.
    const std::string path = (command == 1 || command == 2) ? commandPath(debug_data, debug_dataLen) : std::string();
    if ((command == 1 || command == 2) && path.empty()) {
        AR_LOG_ERROR("tracker_6dof_set_debug_data: command %d needs a map file path", command); // ours
        *successful = 0;
        return 0;
    }
    switch (command) {
    case 1: {
        AR_LOG_DEBUG("saving map");
        // Each save fills an image of its own: a map image takes one save only.
        FileMap::FMapData image;
        // Two steps that can each fail: the front fills the image, and only a filled image is
        // written to the file.
        if (!front->saveMap(image)) {
            AR_LOG_ERROR("Save FMAP in tracker failed");
            *successful = 0;
        } else if (!image.saveFMapFile(AR::Common::Path(path), false)) {
            AR_LOG_ERROR("Save FMAP to file failed");
            *successful = 0;
        }
        break;
    }
    case 2: {
        AR_LOG_DEBUG("loading map");
        FileMap::FMapData image;
        // The front sees the image only after the file was read successfully, so a failed read
        // leaves the running tracker's map alone.
        if (!image.loadFMapFile(AR::Common::Path(path))) {
            AR_LOG_ERROR("Load FMAP file failed");
            *successful = 0;
        } else if (!front->loadMap(image)) {
            *successful = 0;
        }
        break;
    }
    // The same front calls as in suspendOrResume, with the state lock held for lastQuality, but
    // without touching the clock vote, even when vote changes are enabled.
    case 3:
    case 4: {
        AR_LOG_DEBUG(command == 3 ? "suspending 6dof" : "resuming 6dof");
        s.stateLock.lock();
        const bool ok = command == 3 ? front->suspendTracking(s.lastQuality) : front->resumeTracking(s.lastQuality);
        s.stateLock.unlock();
        *successful = ok ? 1 : 0;
        break;
    }
    case 5:
        AR_LOG_DEBUG("start blanking");
        // No state lock is taken: the camera update reads the flag once per call, after checking
        // the image headers. An update already past that point finishes with the pixels it was
        // given.
        s.blanking.store(true);
        break;
    case 6:
        AR_LOG_DEBUG("stop blanking");
        s.blanking.store(false);
        break;
    }
    return 0;
}

int tracker_6dof_dumpKpe(remote_handle64, char*, int) { return 0; }

int tracker_6dof_interpretFPBuffer(remote_handle64, const uint8_t*, int, char*, int, int, int* r) {
    AR_LOG_ERROR("tracker_6dof_resolveFPBuffer failed.  Is ENABLE_MEMORY_LOGGER enabled?");
    if (r)
        *r = 1;
    return 0;
}

// Reports success although the buffers are not looked at; the warning in the log is the only sign
// of that.
int tracker_6dof_set_tarq_fds(remote_handle64, int* successful, const tracker_6dof_camera_buf*, int) {
    *successful = 1;
    AR_LOG_WARNING("tracker_6dof_set_tarq_fds not available at the moment.");
    return 0;
}

int tracker_6dof_get_max_point_cloud_points(remote_handle64, int* num_points) {
    *num_points = MAX_NUM_MAP_POINTS;
    return 0;
}

int tracker_6dof_get_point_cloud(remote_handle64, int* successful, int* revision, int* num_points,
                                 tracker_6dof_mappoint* points, int pointsLen) {
    *successful = 0;
    State& s = state();
    std::shared_lock<std::shared_mutex> device(s.deviceLock);
    // Without a tracker or front the call ends with successful at 0, and the caller's revision and
    // point count keep their values. That differs from a refusal by the front, which sets both to
    // -1.
    TrackerInterface::HeadTracker* front = s.isTracking() ? s.sfCore->getHeadTracker() : nullptr;
    if (front == nullptr)
        return 0;
    AR_ASSERT(pointsLen <= MAX_NUM_MAP_POINTS);
    if (points == nullptr && pointsLen > 0) {
        AR_LOG_ERROR("tracker_6dof_get_point_cloud: no point array for pointsLen=%d", pointsLen); // ours
        return 0;
    }
    VIO::PointCloud cloud;
    // The revision goes both ways: the caller's value is handed to the front, and on success the
    // cloud's value comes back in its place.
    cloud.revision = *revision;
    cloud.numPoints = 0;
    cloud.points = points;
    // A negative length becomes 0. Cast directly, -1 would turn into 4294967295 points of claimed
    // room in the caller's array.
    cloud.maxPoints = pointsLen > 0 ? uint32_t(pointsLen) : 0u;
    if (front->getPointCloud(cloud)) {
        *successful = 1;
        *revision = cloud.revision;
        *num_points = int(cloud.numPoints);
    } else {
        *revision = -1;
        *num_points = -1;
    }
    return 0;
}

int tracker_6dof_get_device_calibration(remote_handle64, int* successful, const uint8_t* device_config,
                                        int device_configLen, DeviceCalibrationWQT* calibration) {
    CalibrationCache& cache = calibrationCache();
    // Held until return, not just while loading, because the conversion below reads the cached
    // calibration by reference. The device lock is taken inside this one, so code holding the
    // device lock must not ask for the cache.
    std::lock_guard<std::mutex> lock(cache.lock);
    AR_LOG_DEBUG("tracker_6dof_get_device_calibration  ENTER");
    if (calibration == nullptr) {
        AR::Common::logError("calibBuf!=nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        *successful = 0;
        return 0;
    }
    *successful = 0;
    // Clears the whole record first, so the unused IMU entry and the camera entries beyond
    // num_cameras read as zero.
    std::memset(calibration, 0, sizeof *calibration);

    // The text the calibration comes from: the caller's, else the device tree of the last initialisation.
    std::string source;
    AR::Common::ConfigNode given;
    const AR::Common::ConfigNode* node = &given;
    // A remote caller cannot send a null buffer: an empty one asks for the cached device text too.
    if (device_config != nullptr && device_configLen > 0) {
        const char* text = reinterpret_cast<const char*>(device_config);
        // Ending at the first zero byte makes the same text compare equal whether or not the
        // caller counted its terminator in the length.
        source = std::string(text, strnlen(text, size_t(device_configLen)));
    } else {
        AR_LOG_WARNING("tracker_6dof_get_device_calibration: device_config is null.  Use cached device_config node "
                       "instead.");
        State& s = state();
        // Initialisation rewrites the device tree under the exclusive lock, so it is read under
        // the shared one. The lock ends with this block, and the slower parsing and loading do not
        // hold up an initialisation.
        std::shared_lock<std::shared_mutex> device(s.deviceLock);
        std::ostringstream text;
        s.deviceTree.writeToXML(text, 0);
        source = text.str();
    }
    // A cached calibration serves only the text it came from.
    if (!cache.loaded || source != cache.source || !calibrationReady(cache.calibration)) {
        if (!given.setFromXMLString(source.c_str())) {
            AR_LOG_ERROR(device_config != nullptr && device_configLen > 0
                             ? "tracker_6dof_get_device_calibration: Failed loading device configuration"
                             : "tracker_6dof_get_device_calibration: Failed loading calibration to calibResult");
            return 0;
        }
        // Loaded into a local object, so a failure leaves the earlier cached calibration and its
        // text in place.
        VIO::CalibrationResult fresh;
        if (!fresh.loadCalibration(*node)) {
            AR_LOG_ERROR("tracker_6dof_get_device_calibration: Failed loading calibration to calibResult");
            return 0;
        }
        // Only logged: an incomplete calibration is still cached and converted for this caller.
        if (!calibrationReady(fresh))
            AR::Common::logError("calibResult.getCameraCalibration().isInitialized()", __FILE__, __PRETTY_FUNCTION__,
                                 __LINE__);
        cache.calibration = fresh.clone();
        cache.source = source;
        cache.loaded = true;
    }

    const VIO::CalibrationResult& calib = cache.calibration;
    const VIO::IMUCalibration& imu = calib.getImuCalibration();
    const auto& rig = calib.getCameraCalibration();
    std::snprintf(calibration->description, sizeof calibration->description, "%s", "Device Calibration");
    const std::string& uid = rig.getDeviceUID();
    // The 1 is for the terminator, which the memcpy below copies along with the text. An
    // identifier as long as the field itself is refused rather than cut.
    if (uid.size() + 1 > sizeof calibration->serial_num) {
        AR_LOG_ERROR("tracker_6dof_get_device_calibration: device uid (%s) can't fit in serial_num field.",
                     uid.c_str());
        return 0;
    }
    std::memcpy(calibration->serial_num, uid.c_str(), uid.size() + 1);
    calibration->num_imus = 1;
    IMUCalibrationWQT& out = calibration->imus[0];
    std::snprintf(out.description, sizeof out.description, "%s", "IMU");
    out.intrinsics.accelerometer = {widened(imu.ka), widened(imu.aBias), widened(imu.na)};
    out.intrinsics.gyroscope = {widened(imu.kg), widened(imu.wBias), widened(imu.ng)};
    out.intrinsics.ombg = quaternionOf(rotationOf(imu.ombg));
    out.extrinsic.orientation = {0, 0, 0, 1};
    out.extrinsic.position = {0, 0, 0};

    // The rotation vector is turned into a matrix in double and narrowed to float only afterwards,
    // so the exponential adds no single-precision error. Every camera is converted with this one
    // transform.
    const AR::Math::SE3<float> imuToCamera(
        AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(rotationOf(imu.ombc).matrix()), AR::Math::detail::NoEnforce()),
        imu.tbc);
    // The record has room for 6 cameras. A rig of 8 is reported as 6, and the remaining ones are
    // left out without an error.
    const size_t numCameras = rig.size() < 6 ? rig.size() : 6;
    calibration->num_cameras = int32_t(numCameras);
    for (size_t i = 0; i < numCameras; ++i) {
        const AR::CV::FullCamera<float>& camera = rig[uint32_t(i)];
        CameraDeviceCalibrationWQT& c = calibration->cameras[i];
        c.calibration = camera.toIdl(imuToCamera);
        // Places the images side by side in one row, each shifted by its index times its own size:
        // with size[0] at 640 the first three start at 0, 640 and 1280.
        c.device.x = int32_t(float(i) * float(c.calibration.intrinsics.size[0]));
        c.device.y = 0;
        // A camera offset of exactly 0 counts as not given, and the IMU's delta is used instead.
        // The magnitude is converted and the sign put back afterwards: -0.25 s becomes -250000000
        // ns.
        const double offset = camera.getDelta() != 0.0 ? camera.getDelta() : double(imu.delta);
        // Signed: a camera may run behind the IMU.
        c.imu_camera_timestamp_offset =
            offset < 0 ? -int64_t(AR::Common::TimeStamp::fromSeconds(-offset).getAsNanoSeconds())
                       : int64_t(AR::Common::TimeStamp::fromSeconds(offset).getAsNanoSeconds());
        AR_LOG_DEBUG("tracker_6dof_get_device_calibration  cam[%zu]:  name:%.64s", i, c.calibration.description);
    }
    // The loader refuses non-finite values, so this only catches a conversion
    // that produced one; the caller never gets such a record as a success.
    if (!finite(*calibration)) {
        AR_LOG_ERROR("tracker_6dof_get_device_calibration: the calibration holds a value that is not finite"); // ours
        return 0;
    }
    *successful = 1;
    AR_LOG_DEBUG("tracker_6dof_get_device_calibration  EXIT  deviceUID:%s  #cameras:%zu", uid.c_str(), numCameras);
    return 0;
}

int tracker_6dof_suspend_tracking(remote_handle64, int* successful) {
    AR_LOG_DEBUG("tracker_6dof_suspend_tracking  ENTER");
    // Sets successful on every path, also without a tracker, so the log line after it reads a
    // defined value.
    suspendOrResume(true, successful);
    AR_LOG_DEBUG("tracker_6dof_suspend_tracking  EXIT  success:%d", *successful);
    return 0;
}

int tracker_6dof_resume_tracking(remote_handle64, int* successful) {
    AR_LOG_DEBUG("tracker_6dof_resume_tracking  ENTER");
    suspendOrResume(false, successful);
    AR_LOG_DEBUG("tracker_6dof_resume_tracking  EXIT  success:%d", *successful);
    return 0;
}

} // extern "C"

#if defined(AR_DSP_BUILD)
// The DSP runtime expects the library to bring its own; nothing here runs command lines.
extern "C" int system(const char*) {
    // No command is started, whatever the text, and the result is 0. For a null argument, standard
    // C reads that 0 as no command processor being available.
    AR_LOG_INFO("system() not implemented");
    return 0;
}
#endif
