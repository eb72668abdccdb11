/*
 * Records the camera stack exchanges with a sensor library: the entry table it
 * obtains from GetSensorLibraryAPIs, the gain split request and result, the
 * register-setting list a library fills and the sensor's register map.
 *
 * Fields a sensor library neither reads nor writes are kept as reserved bytes
 * so the named ones sit where the stack expects them.
 */
#ifndef PLATFORM_CAMERA_STACK_SENSOR_LIBRARY_H
#define PLATFORM_CAMERA_STACK_SENSOR_LIBRARY_H

#include <cstddef>
#include <cstdint>

// Requested total gain and a word the library hands back untouched.
struct ExposureRequest {
    float realGain;
    uint32_t passThrough;
};

struct ExposureInfo {
    float analogGain;          // applied
    uint32_t analogGainCode;
    float digitalGain;         // applied
    uint32_t digitalGainCode;
    uint8_t reserved16[32];
    float remainingGain;       // requested / (analog x digital), left to the ISP
    uint32_t passThrough;      // copied from the request
};

// Address width codes and data width codes of a register write.
enum : uint32_t {
    kRegisterAddr16Bit = 2,
    kRegisterData8Bit = 1,
    kRegisterData16Bit = 2,
};

struct RegisterSetting {
    uint32_t address;
    uint32_t addressWidth;
    uint32_t dataWidth;
    uint8_t reserved12[4];
    uint32_t control;
    uint8_t reserved20[4];
    uint32_t data;
    uint8_t reserved28[12];
};

// Room for writes; a library reports failure once it has filled 50 or more.
constexpr uint32_t kRegisterSettingListCapacity = 50;

struct RegisterSettingList {
    uint32_t count;
    uint8_t reserved4[4];
    RegisterSetting settings[kRegisterSettingListCapacity];
};

constexpr uint32_t kSensorMapSettingsCapacity = 10;

struct SensorRegisterMap {
    uint32_t preCount;                                // settings written before the exposure
    uint8_t reserved4[4];
    RegisterSetting pre[kSensorMapSettingsCapacity];
    uint32_t postCount;                               // settings written after the exposure
    uint8_t reserved412[4];
    RegisterSetting post[kSensorMapSettingsCapacity];
    uint32_t frameLengthAddr;                         // high byte; low byte at address + 1
    uint32_t coarseIntTimeAddr;                       // high byte first likewise
    uint8_t reserved824[4];
    uint32_t gain1Addr;
    uint8_t reserved832[4];
    uint32_t gain2Addr;
};

struct ExposureFillRequest {
    const SensorRegisterMap* registerMap;
    uint32_t gainCode1;       // low 16 bits used
    uint32_t gainCode2;       // low 16 bits used
    uint32_t coarseIntTime;   // lines, low 16 bits used
    uint32_t frameLength;     // lines, low 16 bits used
    uint8_t reserved24[168];
    uint32_t isLongExposure;
    uint8_t reserved196[4];
    int64_t exposureTimeNs;
};

// The table's functions return 1 for success and 0 for failure.
typedef int (*CalculateExposureFn)(ExposureInfo* info, const ExposureRequest* request);
typedef int (*FillExposureSettingsFn)(RegisterSettingList* list, const ExposureFillRequest* request);
typedef int (*FillAutoWhiteBalanceSettingsFn)(RegisterSettingList* list, float gain1, float gain2,
                                              float gain3);

struct SensorLibraryTable {
    uint8_t reserved0[4];
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint8_t reserved12[4];
    CalculateExposureFn calculateExposure;
    FillExposureSettingsFn fillExposureSettings;
    uint8_t reserved32[16];
    FillAutoWhiteBalanceSettingsFn fillAutoWhiteBalanceSettings;
};

// The one exported entry of a sensor library, found under the plain name "GetSensorLibraryAPIs".
typedef void (*GetSensorLibraryAPIsFn)(SensorLibraryTable* table);

static_assert(offsetof(ExposureRequest, passThrough) == 4, "request word at byte 4");
static_assert(offsetof(ExposureInfo, analogGainCode) == 4, "");
static_assert(offsetof(ExposureInfo, digitalGain) == 8, "");
static_assert(offsetof(ExposureInfo, digitalGainCode) == 12, "");
static_assert(offsetof(ExposureInfo, remainingGain) == 48, "");
static_assert(offsetof(ExposureInfo, passThrough) == 52, "");

static_assert(sizeof(RegisterSetting) == 40, "register settings are 40-byte entries");
static_assert(offsetof(RegisterSetting, addressWidth) == 4, "");
static_assert(offsetof(RegisterSetting, dataWidth) == 8, "");
static_assert(offsetof(RegisterSetting, control) == 16, "");
static_assert(offsetof(RegisterSetting, data) == 24, "");
static_assert(offsetof(RegisterSettingList, settings) == 8, "");

static_assert(offsetof(SensorRegisterMap, pre) == 8, "");
static_assert(offsetof(SensorRegisterMap, postCount) == 408, "");
static_assert(offsetof(SensorRegisterMap, post) == 416, "");
static_assert(offsetof(SensorRegisterMap, frameLengthAddr) == 816, "");
static_assert(offsetof(SensorRegisterMap, coarseIntTimeAddr) == 820, "");
static_assert(offsetof(SensorRegisterMap, gain1Addr) == 828, "");
static_assert(offsetof(SensorRegisterMap, gain2Addr) == 836, "");

static_assert(offsetof(ExposureFillRequest, gainCode1) == 8, "");
static_assert(offsetof(ExposureFillRequest, gainCode2) == 12, "");
static_assert(offsetof(ExposureFillRequest, coarseIntTime) == 16, "");
static_assert(offsetof(ExposureFillRequest, frameLength) == 20, "");
static_assert(offsetof(ExposureFillRequest, isLongExposure) == 192, "");
static_assert(offsetof(ExposureFillRequest, exposureTimeNs) == 200, "");

static_assert(offsetof(SensorLibraryTable, versionMajor) == 4, "");
static_assert(offsetof(SensorLibraryTable, versionMinor) == 8, "");
static_assert(offsetof(SensorLibraryTable, calculateExposure) == 16, "");
static_assert(offsetof(SensorLibraryTable, fillExposureSettings) == 24, "");
static_assert(offsetof(SensorLibraryTable, fillAutoWhiteBalanceSettings) == 48, "");

#endif
