#include "ov16a10/Ov16a10.h"

#include "common/CalFormats.h"

#include <cstring>

namespace camcal {

CalibrationStatusRecord& ov16a10Status() {
    static CalibrationStatusRecord record;
    return record;
}

namespace {

constexpr EepromModule kModule{kOv16a10ImageSize, false, false};

constexpr NameCode kMakers[] = {
    {('O' << 8) | 'F', "OFilm"},
    {('Q' << 8) | 'T', "Qtech"},
    {('S' << 8) | 'U', "Sunny"},
};

constexpr NameCode kLenses[] = {
    {0, "XuYe"}, {32, "Sunnys"}, {64, "Largan"}, {96, "SEMCO"},
    {128, "ZET"}, {160, "Genius"}, {192, "AAC"}, {224, "Kolen"},
};

int32_t& word(size_t w) {
    return ov16a10Status().words[w];
}

} // namespace

} // namespace camcal

using namespace camcal;

void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table) {
    if (!beginTable(__func__, table))
        return;
    table->formatLensShading = zeb_ov16a10_format_lsc;
    table->formatWhiteBalance = zeb_ov16a10_format_wbdata;
    table->formatAutoFocus = zeb_ov16a10_format_afdata;
    table->formatDualCameraAec = zeb_ov16a10_format_DualCameraCalData;
    table->formatStereoCalibration = zeb_ov16a10_format_Pellix_DualCameradata;
    table->formatPdaf = zeb_ov16a10_format_pdaf_data;
    table->formatManufacturing = zeb_ov16a10_format_mnf_data;
    table->getCalibrationStatus = zeb_ov16a10_get_cal_status;
    table->reserved96 = nullptr;
}

void zeb_ov16a10_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out) {
    int32_t& status = word(kMnfStatus);
    // The dump comes first so that even an image of the wrong size can be inspected.
    if (data && debugPropertySet())
        writeCameraFile("ov16a10_otp_dump_bin", "zeb_ov16a10_dump.bin", data, size, false);
    if (!inputValid(__func__, data, size, kOv16a10ImageSize, out, true, status))
        return;
    if (!blockCrcValid(data, 0, 36)) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid CRC");
        status = kStatusCrcFailure;
        return;
    }
    status = kStatusOk;
    writeCameraFile("zeb_ov16a10_eeprom_dump_bin", "serial_number_wide.bin", data + 21, 16, true);

    fillRevision(__func__, out, data[0]);
    fillPartNumber(__func__, out, data + 3);
    if (data[11] == 0xFF) {
        fillName(__func__, out->actuator, "failed to fill actuator id string", "N/A");
    } else {
        CAL_LOG(ANDROID_LOG_WARN, "unknown actuator_id:%d", data[11]);
        fillName(__func__, out->actuator, "failed to fill actuator id string", "Unknown");
    }
    fillLens(__func__, out, kLenses, sizeof kLenses / sizeof kLenses[0], data[12], true);
    fillMaker(__func__, out, kMakers, sizeof kMakers / sizeof kMakers[0], data + 13, true);
    fillFactoryId(__func__, out, data + 15);
    fillLine(__func__, out, data[17]);
    fillDate(__func__, out, data + 18);
    fillSerial(__func__, out, data + 21, 16);
}

void zeb_ov16a10_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out) {
    formatWbEeprom(__func__, kModule, data, size, out, word(kWbStatus));
}

void zeb_ov16a10_format_afdata(const uint8_t* data, uint32_t size, AFData* out) {
    int32_t& status = word(kAfStatus);
    if (out)
        out->valid = 0;
    if (!inputValid(__func__, data, size, kOv16a10ImageSize, out, true, status))
        return;
    if (!blockCrcValid(data, 39, 62)) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid CRC");
        status = kStatusCrcFailure;
        return;
    }
    uint16_t infinity = static_cast<uint16_t>(be16(data + 45) >> 6);
    uint16_t macro = static_cast<uint16_t>(be16(data + 41) >> 6);
    CAL_LOG(ANDROID_LOG_INFO, "af values: InfPos:%x, MacroPos:%x", infinity, macro);
    if (infinity >= macro) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid values: InfPos:%d, MacroPos:%d", infinity, macro);
        status = kStatusLimitFailure;
        return;
    }
    out->macroCode = macro;
    out->infinityCode = infinity;
    out->valid = 1;
    out->macroMargin = 0.3f;
    out->infinityMargin = -0.3f;
    status = kStatusOk;
    // The distance points are optional: a bad block only empties them.
    if (blockCrcValid(data, 6390, 6413)) {
        readDistancePoints(__func__, data + 6390, out);
        CAL_LOG(ANDROID_LOG_INFO, "AFData.numberOfDistances: %d", out->numberOfDistances);
    } else {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid AF SYNC CRC");
        out->numberOfDistances = 0;
    }
}

void zeb_ov16a10_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out) {
    formatLscEeprom(__func__, kModule, data, size, out, word(kLsStatus));
}

void zeb_ov16a10_format_pdaf_data(const uint8_t* data, uint32_t size, PdafData* out) {
    formatPdafEeprom(__func__, kModule, data, size, out, word(kPdafStatus));
}

void zeb_ov16a10_get_cal_status(int32_t* status) {
    reportStatus(__func__, ov16a10Status(), status, false);
}
