/*
 * Records the camera stack exchanges with an EEPROM/OTP calibration library:
 * the entry table it obtains from GetEEPROMLibraryAPIs and the record of each
 * calibration kind a format function fills.
 *
 * Only the fields a calibration library writes are named; every other byte
 * belongs to the stack and is kept as reserved space so the named fields sit
 * where the stack expects them.
 */
#ifndef PLATFORM_CAMERA_STACK_EEPROM_LIBRARY_H
#define PLATFORM_CAMERA_STACK_EEPROM_LIBRARY_H

#include <cstddef>
#include <cstdint>

// Module maker, serial number, dates: ten NUL-terminated text fields.
constexpr size_t kManufacturingFieldSize = 40;

struct ManufacturingInfo {
    char moduleMaker[kManufacturingFieldSize];
    char serialNumber[kManufacturingFieldSize];
    char reserved80[kManufacturingFieldSize];
    char tableRevision[kManufacturingFieldSize];
    char partNumber[kManufacturingFieldSize];
    char actuator[kManufacturingFieldSize];
    char lens[kManufacturingFieldSize];
    char factoryId[kManufacturingFieldSize];
    char manufacturingLine[kManufacturingFieldSize];
    char manufacturingDate[kManufacturingFieldSize];
};

struct WhiteBalanceData {
    uint32_t valid;
    uint32_t ratioCount;   // 3: R/G, B/G, Gr/Gb
    float rOverG;          // module / golden
    float bOverG;
    float grOverGb;
    uint8_t reserved20[20];
};

struct AFDistancePoint {
    uint32_t distanceCm;
    uint16_t code;
    uint8_t reserved6[6];
};

constexpr size_t kAFDistancePointCapacity = 10;

struct AFData {
    uint32_t valid;
    uint16_t macroCode;
    uint16_t infinityCode;
    AFDistancePoint points[kAFDistancePointCapacity];
    uint32_t numberOfDistances;
    float macroMargin;
    float infinityMargin;
    uint8_t reserved140[16];
};

constexpr size_t kLensShadingTables = 4;
constexpr size_t kLensShadingPoints = 221;

struct LensShadingData {
    uint32_t valid;
    uint32_t channelFormat;     // 3
    uint16_t pointsPerTable;    // 221
    uint8_t reserved10[2];
    float tables[kLensShadingTables][kLensShadingPoints];
    uint8_t reserved3548[20];
};

constexpr size_t kPdafGainMapMaxWidth = 25;
constexpr size_t kPdafGainMapMaxHeight = 19;
constexpr size_t kPdafGainMapCapacity = kPdafGainMapMaxWidth * kPdafGainMapMaxHeight;
constexpr size_t kPdafDccCapacity = 200;

struct PdafData {
    uint32_t valid;
    uint16_t version;
    uint16_t gainMapWidth;
    uint16_t gainMapHeight;
    uint16_t leftGainMap[kPdafGainMapCapacity];
    uint16_t rightGainMap[kPdafGainMapCapacity];
    uint8_t reserved1910[950];
    uint16_t dccMap[kPdafDccCapacity];
    uint8_t reserved3260[2];
    uint16_t dccFactor;
    uint16_t dccWidth;
    uint16_t dccHeight;
    uint8_t reserved3268[1900];
};

// Exposure reference that matches the brightness of the main and wide cameras.
struct DualCameraAecData {
    uint32_t valid;
    uint8_t reserved4[472];
    float brightnessRatio;
    float referenceSlaveGain;
    float referenceSlaveExpTime;
    float referenceMasterGain;
    float referenceMasterExpTime;
    uint32_t auxValue;          // the libraries write 5000
    uint8_t reserved500[20];
};

constexpr size_t kStereoCalibrationSize = 2048;

// Opaque stereo calibration blob of the main-plus-wide pair.
struct StereoCalibrationData {
    uint8_t data[kStereoCalibrationSize];
    uint32_t size;              // kStereoCalibrationSize when valid, else 0
    uint8_t valid;
};

// One register write a calibration library asks the stack to send to the sensor.
struct RegisterWrite {
    uint8_t reserved0[12];
    uint32_t address;
    uint32_t dataCount;
    uint8_t reserved20[4];
    uint32_t* data;
    uint32_t addressWidth;      // 2: 16-bit addresses
    uint32_t dataWidth;         // 1: 8-bit data
    uint32_t operation;
    uint8_t reserved44[4];
    uint32_t control;
    uint32_t settleDelay;       // set on the last write of a list
};

struct SensorSettingList {
    uint32_t valid;
    uint8_t reserved4[4];
    uint32_t count;
    uint8_t reserved12[4];
    RegisterWrite* writes;
};

constexpr size_t kCalibrationStatusWords = 10;

// Entry table filled by GetEEPROMLibraryAPIs. Slots a library does not fill keep the
// caller's bytes.
struct EEPROMLibraryTable {
    uint8_t reserved0[4];
    uint32_t majorVersion;      // 1
    uint32_t minorVersion;      // 0
    uint8_t reserved12[4];
    void (*formatLensShading)(const uint8_t* data, uint32_t size, LensShadingData* out);
    void (*formatWhiteBalance)(const uint8_t* data, uint32_t size, WhiteBalanceData* out);
    void (*formatAutoFocus)(const uint8_t* data, uint32_t size, AFData* out);
    void (*formatDualCameraAec)(const uint8_t* data, uint32_t size, DualCameraAecData* out);
    void (*formatOvPdc)(const uint8_t* data, uint32_t size, SensorSettingList* out);
    void (*formatOvXtalk)(const uint8_t* data, uint32_t size, SensorSettingList* out);
    void (*formatStereoCalibration)(const uint8_t* data, uint32_t size, StereoCalibrationData* out);
    void (*formatPdaf)(const uint8_t* data, uint32_t size, PdafData* out);
    void (*formatManufacturing)(const uint8_t* data, uint32_t size, ManufacturingInfo* out);
    void (*getCalibrationStatus)(int32_t* status); // kCalibrationStatusWords words
    void* reserved96;
};

static_assert(sizeof(ManufacturingInfo) == 400, "manufacturing record is 400 bytes");
static_assert(offsetof(ManufacturingInfo, serialNumber) == 40, "serial number at 40");
static_assert(offsetof(ManufacturingInfo, tableRevision) == 120, "table revision at 120");
static_assert(offsetof(ManufacturingInfo, partNumber) == 160, "part number at 160");
static_assert(offsetof(ManufacturingInfo, actuator) == 200, "actuator at 200");
static_assert(offsetof(ManufacturingInfo, lens) == 240, "lens at 240");
static_assert(offsetof(ManufacturingInfo, factoryId) == 280, "factory id at 280");
static_assert(offsetof(ManufacturingInfo, manufacturingLine) == 320, "line at 320");
static_assert(offsetof(ManufacturingInfo, manufacturingDate) == 360, "date at 360");

static_assert(sizeof(WhiteBalanceData) == 40, "white-balance record is 40 bytes");
static_assert(offsetof(WhiteBalanceData, ratioCount) == 4, "ratio count at 4");
static_assert(offsetof(WhiteBalanceData, rOverG) == 8, "R/G at 8");
static_assert(offsetof(WhiteBalanceData, bOverG) == 12, "B/G at 12");
static_assert(offsetof(WhiteBalanceData, grOverGb) == 16, "Gr/Gb at 16");

static_assert(sizeof(AFDistancePoint) == 12, "distance point is 12 bytes");
static_assert(offsetof(AFDistancePoint, code) == 4, "point code at 4");
static_assert(sizeof(AFData) == 156, "autofocus record is 156 bytes");
static_assert(offsetof(AFData, macroCode) == 4, "macro code at 4");
static_assert(offsetof(AFData, infinityCode) == 6, "infinity code at 6");
static_assert(offsetof(AFData, points) == 8, "distance points at 8");
static_assert(offsetof(AFData, numberOfDistances) == 128, "numberOfDistances at 128");
static_assert(offsetof(AFData, macroMargin) == 132, "float at 132");
static_assert(offsetof(AFData, infinityMargin) == 136, "float at 136");

static_assert(sizeof(LensShadingData) == 3568, "lens-shading record is 3568 bytes");
static_assert(offsetof(LensShadingData, channelFormat) == 4, "format word at 4");
static_assert(offsetof(LensShadingData, pointsPerTable) == 8, "points per table at 8");
static_assert(offsetof(LensShadingData, tables) == 12, "table 0 at 12");
static_assert(offsetof(LensShadingData, tables) + sizeof(float) * kLensShadingPoints * 3 == 2664,
              "table 3 at 2664");

static_assert(sizeof(PdafData) == 5168, "phase-detection record is 5168 bytes");
static_assert(offsetof(PdafData, version) == 4, "version at 4");
static_assert(offsetof(PdafData, gainMapWidth) == 6, "gain width at 6");
static_assert(offsetof(PdafData, gainMapHeight) == 8, "gain height at 8");
static_assert(offsetof(PdafData, leftGainMap) == 10, "left map at 10");
static_assert(offsetof(PdafData, rightGainMap) == 960, "right map at 960");
static_assert(offsetof(PdafData, dccMap) == 2860, "DCC map at 2860");
static_assert(offsetof(PdafData, dccFactor) == 3262, "DCC factor at 3262");
static_assert(offsetof(PdafData, dccWidth) == 3264, "DCC width at 3264");
static_assert(offsetof(PdafData, dccHeight) == 3266, "DCC height at 3266");

static_assert(sizeof(DualCameraAecData) == 520, "exposure-reference record is 520 bytes");
static_assert(offsetof(DualCameraAecData, brightnessRatio) == 476, "brightness ratio at 476");
static_assert(offsetof(DualCameraAecData, referenceSlaveGain) == 480, "slave gain at 480");
static_assert(offsetof(DualCameraAecData, referenceSlaveExpTime) == 484, "slave time at 484");
static_assert(offsetof(DualCameraAecData, referenceMasterGain) == 488, "master gain at 488");
static_assert(offsetof(DualCameraAecData, referenceMasterExpTime) == 492, "master time at 492");
static_assert(offsetof(DualCameraAecData, auxValue) == 496, "word at 496");

static_assert(offsetof(StereoCalibrationData, size) == 2048, "stereo size at 2048");
static_assert(offsetof(StereoCalibrationData, valid) == 2052, "stereo valid flag at 2052");

static_assert(sizeof(RegisterWrite) == 56, "register write is 56 bytes");
static_assert(offsetof(RegisterWrite, address) == 12, "address at 12");
static_assert(offsetof(RegisterWrite, dataCount) == 16, "data count at 16");
static_assert(offsetof(RegisterWrite, data) == 24, "data pointer at 24");
static_assert(offsetof(RegisterWrite, addressWidth) == 32, "address width at 32");
static_assert(offsetof(RegisterWrite, dataWidth) == 36, "data width at 36");
static_assert(offsetof(RegisterWrite, operation) == 40, "word at 40");
static_assert(offsetof(RegisterWrite, control) == 48, "word at 48");
static_assert(offsetof(RegisterWrite, settleDelay) == 52, "word at 52");

static_assert(sizeof(SensorSettingList) == 24, "register list record is 24 bytes");
static_assert(offsetof(SensorSettingList, count) == 8, "count at 8");
static_assert(offsetof(SensorSettingList, writes) == 16, "writes pointer at 16");

static_assert(offsetof(EEPROMLibraryTable, majorVersion) == 4, "word 1 at 4");
static_assert(offsetof(EEPROMLibraryTable, minorVersion) == 8, "word 0 at 8");
static_assert(offsetof(EEPROMLibraryTable, formatLensShading) == 16, "slot 16");
static_assert(offsetof(EEPROMLibraryTable, formatWhiteBalance) == 24, "slot 24");
static_assert(offsetof(EEPROMLibraryTable, formatAutoFocus) == 32, "slot 32");
static_assert(offsetof(EEPROMLibraryTable, formatDualCameraAec) == 40, "slot 40");
static_assert(offsetof(EEPROMLibraryTable, formatOvPdc) == 48, "slot 48");
static_assert(offsetof(EEPROMLibraryTable, formatOvXtalk) == 56, "slot 56");
static_assert(offsetof(EEPROMLibraryTable, formatStereoCalibration) == 64, "slot 64");
static_assert(offsetof(EEPROMLibraryTable, formatPdaf) == 72, "slot 72");
static_assert(offsetof(EEPROMLibraryTable, formatManufacturing) == 80, "slot 80");
static_assert(offsetof(EEPROMLibraryTable, getCalibrationStatus) == 88, "slot 88");
static_assert(offsetof(EEPROMLibraryTable, reserved96) == 96, "slot 96");

#endif
