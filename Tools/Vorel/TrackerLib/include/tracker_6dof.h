// The tracker interface of the DSP library: the records that cross the remote
// call (a wire format: every size and offset is pinned below) and the entry
// functions its dispatcher calls. Entry functions return 0 and report ordinary
// failures through `successful`; a nonzero return is passed back to the caller
// and no output is written.
#pragma once

#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "remote_call.h"

#include <cstddef>
#include <cstdint>

extern "C" {

struct tracker_6dof_camera_id {
    char name[64];  // zero-terminated, at most 63 characters
};

// The mask 0x19f has bits 0 to 4, 7 and 8 set, so bits 5 and 6 of the source value are dropped and
// cannot be seen by the caller.
struct tracker_6dof_error {
    uint32_t error_bitset;  // tracking-failure bits & 0x19f
};

// Every field is 4 bytes wide, so the record has no padding: 36 + 12 bytes of pose, three 4-byte
// fields up to offset 60, then 24 floats, which makes 156.
struct tracker_6dof_pose {
    float rotation[9];
    float translation[3];
    float pose_quality;      // 1.0 after a validly tracked camera update, else 0.0
    int32_t tracker_status;  // 1, 2 or 3
    tracker_6dof_error error_bitmask;
    float DLPosePredCoeffs[24];
};

// Laid out as AR::Common::SensorMeasurement<float>.
struct tracker_6dof_sensor_data {
    int64_t timestamp;
    float data[3];
    float meas_noise_cov[9];
    // This field ends at byte 60, and the 8-byte alignment of timestamp adds 4 bytes of tail
    // padding. Records in a sequence are therefore 64 bytes apart.
    int32_t type;
};

// What the entry function sees of one image; the wire carries an 88-byte
// header (tracker_6dof_image_header offsets) and the pixels in their own buffer.
struct tracker_6dof_gray_image {
    int32_t width;
    int32_t height;
    int64_t timestamp;
    // The pointer has meaning only inside one process, so it has no place in the wire header. It
    // also shifts bufLen and the fields after it away from their wire offsets, so a header must be
    // unpacked field by field and not copied over this struct.
    uint8_t* buf;
    int32_t bufLen;
    int32_t stride;
    tracker_6dof_camera_id cam_id;
};

namespace tracker_6dof_image_header {
// These are byte offsets into the wire header. Without a pointer, the buffer length follows the
// timestamp directly at 16, and the 64-byte camera id at 24 ends the header at 24 + 64 = 88.
constexpr uint32_t kWidth = 0, kHeight = 4, kTimestamp = 8, kBufLen = 16, kStride = 20, kCamId = 24, kSize = 88;
}

struct tracker_6dof_mappoint {
    float translation[3];
    int32_t id;
};

struct tracker_6dof_camera_buf {
    int32_t fd;
    int32_t size;
};

// One 4-byte flag and eight groups of three floats come to 4 + 8 * 12 = 100 bytes, where
// internalParams begins. A new field put before it would move the block and break the layout for
// the other side.
struct tracker_6dof_warm_start_params {
    int32_t initialized;
    float aBiasWs[3];
    float wBiasWs[3];
    float ombcWs[3];
    float tbcWs[3];
    float var0ABiasWs[3];
    float var0WBiasWs[3];
    float var0OmbcWs[3];
    float var0TbcWs[3];
    uint8_t internalParams[2048];
};

// Nine descriptor and size pairs of 8 bytes each give 72 bytes. All fields share one type, so
// swapping two pairs would still pass the size check and go unnoticed by the compiler; keep the
// order.
struct tracker_6dof_fds {
    int32_t command_buf_fd, command_buf_size;
    int32_t config_buf_fd, config_buf_size;
    int32_t postTrack_buf_fd, postTrack_buf_size;
    int32_t keyFrame_buf_fd, keyFrame_buf_size;
    int32_t mapperData_buf_fd, mapperData_buf_size;
    int32_t mapperState_buf_fd, mapperState_buf_size;
    int32_t mapid_buf_fd, mapid_buf_size;
    int32_t updatepackage_buf_fd, updatepackage_buf_size;
    int32_t pointcloud_buf_fd, pointcloud_buf_size;
};

struct XrVector2dWQT_t {
    double x, y;
};

struct IMUSensorIntrinsicsWQT {
    XrVector3dWQT_t scale;
    XrVector3dWQT_t bias;
    XrVector3dWQT_t nonorthogonality;
};

// Each sensor block is three 24-byte vectors, or 72 bytes, so the blocks start at 0, 72 and 144
// and the quaternion at 216.
struct IMUIntrinsicsWQT {
    IMUSensorIntrinsicsWQT accelerometer;
    IMUSensorIntrinsicsWQT gyroscope;
    IMUSensorIntrinsicsWQT magnetometer;
    XrQuaterniondWQT_t ombg;
};

struct IMUCalibrationWQT {
    char description[64];
    IMUIntrinsicsWQT intrinsics;
    XrPosedWQT_t extrinsic;
};

struct CameraDeviceOffsetWQT {
    int32_t x, y;
};

struct CameraDeviceCalibrationWQT {
    CameraCalibrationWQT calibration;
    CameraDeviceOffsetWQT device;
    int64_t imu_camera_timestamp_offset;
};

// Both arrays have fixed capacity, so a loop over num_imus must stay within 2 and one over
// num_cameras within 6. Each count is followed by 4 bytes of padding, because the array elements
// need 8-byte alignment: num_imus sits at 128 but imus at 136. The two IMU records then end at 136
// + 2 * 368 = 872.
struct DeviceCalibrationWQT {
    char description[64];
    char serial_num[64];
    int32_t num_imus;
    IMUCalibrationWQT imus[2];
    int32_t num_cameras;
    CameraDeviceCalibrationWQT cameras[6];
};

// The signature matches OpenFn in SkelSupport.h, so invokeOpen can take this function as its
// argument. It passes the handle on to the caller only when the return value is 0.
int tracker_6dof_open(const char* uri, remote_handle64* handle);
int tracker_6dof_close(remote_handle64 handle);
int tracker_6dof_device_init(remote_handle64 h, int* successful, const uint8_t* vio_config, int vio_configLen,
                             const uint8_t* device_config, int device_configLen,
                             const tracker_6dof_camera_id* cam_ids, int cam_idsLen);
int tracker_6dof_set_fds(remote_handle64 h, int* successful, const tracker_6dof_fds* fds);
int tracker_6dof_deinit(remote_handle64 h, int* successful);
// Here imgs points to native records with buf already set, not to the 88-byte wire headers, so the
// headers have to be converted before the call.
int tracker_6dof_cameraupdate(remote_handle64 h, int* successful, int64_t timestamp,
                              const tracker_6dof_gray_image* imgs, int imgsLen, tracker_6dof_pose* p);
// The records hold an int64_t, so sens must be 8-byte aligned. AlignedSpan exists for sequences
// that arrive at another address, such as one ending in 4.
int tracker_6dof_imuupdate(remote_handle64 h, int* successful, const tracker_6dof_sensor_data* sens, int sensLen,
                           tracker_6dof_pose* p);
int tracker_6dof_read_warm_start_params(remote_handle64 h, int* successful,
                                        tracker_6dof_warm_start_params* warm_start);
int tracker_6dof_get_debug_data(remote_handle64 h, int* successful, uint64_t debug_mask, uint8_t* debug_data,
                                int debug_dataLen);
int tracker_6dof_get_version(remote_handle64 h, int* successful, uint8_t* version_string, int version_stringLen);
int tracker_6dof_set_debug_data(remote_handle64 h, int* successful, uint64_t debug_mask, uint8_t* debug_data,
                                int debug_dataLen);
// There is no `successful` here, so a failure can be reported only through the return value.
int tracker_6dof_enable_fasttrace(remote_handle64 h, uint64_t pif);
int tracker_6dof_dumpKpe(remote_handle64 h, char* kpeStats, int kpeStatsLen);
int tracker_6dof_interpretFPBuffer(remote_handle64 h, const uint8_t* rawFPBuffer, int rawFPBufferLen,
                                   char* FPStringBuffer, int FPStringBufferLen, int reason, int* r);
int tracker_6dof_set_tarq_fds(remote_handle64 h, int* successful, const tracker_6dof_camera_buf* bufs, int bufsLen);
int tracker_6dof_get_max_point_cloud_points(remote_handle64 h, int* num_points);
int tracker_6dof_get_point_cloud(remote_handle64 h, int* successful, int* revision, int* num_points,
                                 tracker_6dof_mappoint* points, int pointsLen);
int tracker_6dof_get_device_calibration(remote_handle64 h, int* successful, const uint8_t* device_config,
                                        int device_configLen, DeviceCalibrationWQT* calibration);
int tracker_6dof_suspend_tracking(remote_handle64 h, int* successful);
int tracker_6dof_resume_tracking(remote_handle64 h, int* successful);

int tracker_6dof_skel_handle_invoke(remote_handle64 handle, uint32_t scalars, remote_arg* args);

} // extern "C"

// Alignment 1 lets a sequence of ids be read in place at any address; AlignedSpan makes no copy
// for it, since any address modulo 1 is 0.
static_assert(sizeof(tracker_6dof_camera_id) == 64 && alignof(tracker_6dof_camera_id) == 1, "remote-call layout");
static_assert(sizeof(tracker_6dof_error) == 4, "remote-call layout");
static_assert(sizeof(tracker_6dof_pose) == 156 && offsetof(tracker_6dof_pose, pose_quality) == 48 &&
                  offsetof(tracker_6dof_pose, tracker_status) == 52 &&
                  offsetof(tracker_6dof_pose, error_bitmask) == 56 &&
                  offsetof(tracker_6dof_pose, DLPosePredCoeffs) == 60,
              "remote-call layout");
static_assert(sizeof(tracker_6dof_sensor_data) == 64 && alignof(tracker_6dof_sensor_data) == 8 &&
                  offsetof(tracker_6dof_sensor_data, meas_noise_cov) == 20 &&
                  offsetof(tracker_6dof_sensor_data, type) == 56,
              "remote-call layout");
// This size is for the in-process record and differs from the 88 bytes of the wire header, so the
// two must not be used in place of each other when stepping through images.
static_assert(sizeof(tracker_6dof_gray_image) == 96, "one native image record");
static_assert(sizeof(tracker_6dof_mappoint) == 16, "remote-call layout");
static_assert(sizeof(tracker_6dof_camera_buf) == 8, "remote-call layout");
static_assert(sizeof(tracker_6dof_warm_start_params) == 2148 &&
                  offsetof(tracker_6dof_warm_start_params, var0TbcWs) == 88 &&
                  offsetof(tracker_6dof_warm_start_params, internalParams) == 100,
              "remote-call layout");
static_assert(sizeof(tracker_6dof_fds) == 72 && offsetof(tracker_6dof_fds, pointcloud_buf_size) == 68,
              "remote-call layout");
static_assert(sizeof(IMUIntrinsicsWQT) == 248 && offsetof(IMUIntrinsicsWQT, gyroscope) == 72 &&
                  offsetof(IMUIntrinsicsWQT, magnetometer) == 144 && offsetof(IMUIntrinsicsWQT, ombg) == 216,
              "remote-call layout");
static_assert(sizeof(IMUCalibrationWQT) == 368 && offsetof(IMUCalibrationWQT, extrinsic) == 312,
              "remote-call layout");
static_assert(sizeof(CameraDeviceCalibrationWQT) == 312 && offsetof(CameraDeviceCalibrationWQT, device) == 296 &&
                  offsetof(CameraDeviceCalibrationWQT, imu_camera_timestamp_offset) == 304,
              "remote-call layout");
// The total follows from cameras at 880 plus 6 * 312 = 1872 bytes, which gives 2752.
static_assert(sizeof(DeviceCalibrationWQT) == 2752 && alignof(DeviceCalibrationWQT) == 8 &&
                  offsetof(DeviceCalibrationWQT, num_imus) == 128 && offsetof(DeviceCalibrationWQT, imus) == 136 &&
                  offsetof(DeviceCalibrationWQT, num_cameras) == 872 &&
                  offsetof(DeviceCalibrationWQT, cameras) == 880,
              "remote-call layout");
