/*
 * Routines every calibration library shares: logging under "ZEB_CAL", the
 * CRC-16 block check, the status record, argument and size checks, the
 * calibration-file reader and writer, and the bounded text fields of the
 * manufacturing record.
 *
 * Built into each library with hidden visibility, so each library keeps its
 * own copy and its own statics. Nothing here takes a lock: callers are the
 * camera stack's calibration thread.
 */
#ifndef CAMCAL_COMMON_CALCOMMON_H
#define CAMCAL_COMMON_CALCOMMON_H

#include <android/log.h>
#include <eeprom_library.h>

#include <cstddef>
#include <cstdint>

#define CAMCAL_EXPORT extern "C" __attribute__((visibility("default")))

// Every line starts with the reporting function's name and the source line.
#define CAL_LOG(prio, fmt, ...) ::camcal::calLog(prio, __func__, __LINE__, fmt, ##__VA_ARGS__)
// For shared routines that report under their caller's name.
#define CAL_LOG_AS(func, prio, fmt, ...) ::camcal::calLog(prio, func, __LINE__, fmt, ##__VA_ARGS__)

namespace camcal {

constexpr const char* kLogTag = "ZEB_CAL";

void calLog(int prio, const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

inline uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// CRC-16 with polynomial 0x8005, initial value 0 and no final XOR: the direct
// form (CRC-16/BUYPASS) and the bit-reflected form (CRC-16/LHA).
uint16_t crc16Direct(const uint8_t* data, uint32_t count);
uint16_t crc16Reflected(const uint8_t* data, uint32_t count);
// 1 when either form equals expected, else 0. Module makers use both forms.
int check_crc16(const uint8_t* data, uint32_t count, uint32_t expected);
// Block of image bytes first..last whose CRC is stored big-endian right after it.
bool blockCrcValid(const uint8_t* image, uint32_t first, uint32_t last);

enum CalibrationStatus : int32_t {
    kStatusNotAvailable = -1,
    kStatusOk = 0,
    kStatusCrcFailure = 1,
    kStatusLimitFailure = 2,
    kStatusUnknownFailure = 3,
};

enum StatusWord : size_t {
    kMnfStatus,
    kWbStatus,
    kAfStatus,
    kLsStatus,
    kPdafStatus,
    kDualStatus,
    kOisStatus,
    kStereoCalStatus,
    kOvPdcStatus,
    kOvXtalkStatus,
};

struct CalibrationStatusRecord {
    int32_t words[kCalibrationStatusWords] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0};
};

const char* statusName(int32_t status);

// Null-checks the caller's entry table and writes its two version words.
bool beginTable(const char* func, EEPROMLibraryTable* table);

// Copies the record out and logs the status line; withSensorLists adds words 8 and 9.
void reportStatus(const char* func, const CalibrationStatusRecord& record, int32_t* out, bool withSensorLists);

// Null image or record: logged, status 3, false.
bool pointersValid(const char* func, const void* data, const void* record, int32_t& status);
// Wrong image size: logged (with the "OTP DATA LENGTH INVALID!!!" line when asked), status 3, false.
bool sizeValid(const char* func, uint32_t size, size_t expected, bool otpLengthLine, int32_t& status);

// Size first: a wrong size alone says the stack passed another buffer.
inline bool inputValid(const char* func, const void* data, uint32_t size, size_t expected, const void* record,
                       bool otpLengthLine, int32_t& status) {
    return sizeValid(func, size, expected, otpLengthLine, status) && pointersValid(func, data, record, status);
}

// True when "persist.vendor.camera.cal.debug" (default "0") holds a nonzero integer.
bool debugPropertySet();

constexpr const char* kCameraDataDir = "/data/vendor/camera/";

// 1 when exactly count bytes of the file were read into buf (a longer file is fine).
int read_data_from_file(const char* path, uint8_t* buf, uint32_t count);

// Replaces kCameraDataDir + fileName with count bytes of data, logging under reporter.
// An identity file (a serial number other libraries read) is made 0644.
void writeCameraFile(const char* reporter, const char* fileName, const uint8_t* data, size_t count,
                     bool identityFile);

// Formats into a 40-byte manufacturing field; text that does not fit empties the
// field and logs failText.
void fillField(const char* func, char* field, const char* failText, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

} // namespace camcal

#endif
