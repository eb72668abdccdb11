// Dual-camera data of the main-plus-wide pair: factory data only when both fitted
// modules are the ones calibrated together, golden values otherwise.
#include "ov16a10/Ov16a10.h"

#include <cstring>

using namespace camcal;

namespace {

constexpr size_t kIdSize = 16;
constexpr size_t kAecFileSize = 10;

constexpr const char* kRecordedMainId = "/mnt/vendor/persist/camera/dualcal/module_id_main.bin";
constexpr const char* kRecordedWideId = "/mnt/vendor/persist/camera/dualcal/module_id_wide.bin";
constexpr const char* kCurrentMainId = "/data/vendor/camera/serial_number_main.bin";
constexpr const char* kCurrentWideId = "/data/vendor/camera/serial_number_wide.bin";
constexpr const char* kAecFile = "/mnt/vendor/persist/camera/dualcal/dual_cal_aec_data_wide.bin";
constexpr const char* kStereoFactoryFile = "/mnt/vendor/persist/camera/dualcal/dual_cal_data_wide.bin";
constexpr const char* kStereoGoldenFile = "/vendor/etc/camera/dual_golden_wide.bin";

// True when all four identity files are readable and both recorded identities
// equal the serial numbers of the modules now fitted.
bool isCalibratedPair(const char* func) {
    uint8_t recordedMain[kIdSize], recordedWide[kIdSize], currentMain[kIdSize], currentWide[kIdSize];
    int flag = read_data_from_file(kRecordedMainId, recordedMain, kIdSize);
    flag &= read_data_from_file(kRecordedWideId, recordedWide, kIdSize);
    flag &= read_data_from_file(kCurrentMainId, currentMain, kIdSize);
    flag &= read_data_from_file(kCurrentWideId, currentWide, kIdSize);
    CAL_LOG_AS(func, ANDROID_LOG_WARN, "module_id_flag is %d ", flag);
    return flag == 1 && std::memcmp(recordedMain, currentMain, kIdSize) == 0 &&
           std::memcmp(recordedWide, currentWide, kIdSize) == 0;
}

} // namespace

void zeb_ov16a10_format_DualCameraCalData(const uint8_t*, uint32_t, DualCameraAecData* out) {
    int32_t& status = ov16a10Status().words[kDualStatus];
    if (!out) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid argument, null image or record.");
        status = kStatusUnknownFailure;
        return;
    }
    std::memset(out, 0, sizeof *out);
    status = kStatusUnknownFailure;
    uint8_t aec[kAecFileSize];
    bool aecRead = read_data_from_file(kAecFile, aec, kAecFileSize) == 1;
    if (isCalibratedPair(__func__) && aecRead) {
        CAL_LOG(ANDROID_LOG_INFO, "Loading factory AEC calibration data...");
        out->brightnessRatio = be16(aec) / 1024.0f;
        out->referenceSlaveGain = be16(aec + 2) / 1024.0f;
        out->referenceSlaveExpTime = be16(aec + 4);
        out->referenceMasterGain = be16(aec + 6) / 1024.0f;
        out->referenceMasterExpTime = be16(aec + 8);
    } else {
        CAL_LOG(ANDROID_LOG_INFO, "WARN: Loading golden AEC calibration data...");
        out->brightnessRatio = 0.96f;
        out->referenceSlaveGain = 1.0f;
        out->referenceSlaveExpTime = 92.2f;
        out->referenceMasterGain = 1.0f;
        out->referenceMasterExpTime = 87.88f;
    }
    out->auxValue = 5000;
    CAL_LOG(ANDROID_LOG_INFO,
            "brightnessRatio: %f, referenceSlaveGain:%f, referenceSlaveExpTime:%f, referenceMasterGain:%f, "
            "referenceMasterExpTime:%f",
            out->brightnessRatio, out->referenceSlaveGain, out->referenceSlaveExpTime, out->referenceMasterGain,
            out->referenceMasterExpTime);
    out->valid = 1;
    status = kStatusOk;
}

void zeb_ov16a10_format_Pellix_DualCameradata(const uint8_t*, uint32_t, StereoCalibrationData* out) {
    int32_t& status = ov16a10Status().words[kStereoCalStatus];
    if (!out) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid argument, null image or record.");
        status = kStatusUnknownFailure;
        return;
    }
    out->size = 0;
    out->valid = 0;
    status = kStatusUnknownFailure;
    // Read aside so a short file never leaves half a blob in the record.
    uint8_t golden[kStereoCalibrationSize];
    uint8_t factory[kStereoCalibrationSize];
    bool goldenRead = read_data_from_file(kStereoGoldenFile, golden, kStereoCalibrationSize) == 1;
    bool factoryRead = read_data_from_file(kStereoFactoryFile, factory, kStereoCalibrationSize) == 1;
    if (isCalibratedPair(__func__) && factoryRead) {
        std::memcpy(out->data, factory, kStereoCalibrationSize);
        CAL_LOG(ANDROID_LOG_INFO, "using pellix dual calibration data !!!");
    } else if (goldenRead) {
        std::memcpy(out->data, golden, kStereoCalibrationSize);
        CAL_LOG(ANDROID_LOG_INFO, "using golden calibration data !!!");
    } else {
        CAL_LOG(ANDROID_LOG_ERROR, "CANNOT load calibration data!!!");
        return;
    }
    out->valid = 1;
    out->size = kStereoCalibrationSize;
    status = kStatusOk;
    CAL_LOG(ANDROID_LOG_INFO, "STEREODATA: valid:%d, size:%d", out->valid, static_cast<int>(out->size));
}
