#include "ov64b/Ov64b.h"

#include "common/CalFormats.h"

#include <cstring>

namespace camcal {

CalibrationStatusRecord& ov64bStatus() {
    static CalibrationStatusRecord record;
    return record;
}

bool& ov64bDebug() {
    static bool on = false;
    return on;
}

namespace {

constexpr EepromModule kModule{kOv64bImageSize, true, true};

constexpr NameCode kMakers[] = {
    {('O' << 8) | 'F', "Ofilm"},
    {('Q' << 8) | 'T', "QTech"},
    {('S' << 8) | 'U', "Sunny"},
};

int32_t& word(size_t w) {
    return ov64bStatus().words[w];
}

} // namespace

} // namespace camcal

using namespace camcal;

void ov64b_otp_dump_bin(const char* name, uint32_t size, const uint8_t* data) {
    writeCameraFile(__func__, name, data, size, false);
}

void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table) {
    // Only ever switched on: nothing of the library is reset while it is loaded.
    if (debugPropertySet())
        ov64bDebug() = true;
    if (!beginTable(__func__, table))
        return;
    table->formatLensShading = zeb_ov64b_format_lsc;
    table->formatWhiteBalance = zeb_ov64b_format_wbdata;
    table->formatAutoFocus = zeb_ov64b_format_afc;
    table->formatOvPdc = zeb_ov64b_format_ovpdc;
    table->formatOvXtalk = zeb_ov64b_format_ovxtalk;
    table->formatPdaf = zeb_ov64b_format_pdaf;
    table->formatManufacturing = zeb_ov64b_format_mnf_data;
    table->getCalibrationStatus = zeb_ov64b_get_cal_status;
}

void zeb_ov64b_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out) {
    int32_t& status = word(kMnfStatus);
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!inputValid(__func__, data, size, kOv64bImageSize, out, true, status))
        return;
    if (ov64bDebug())
        ov64b_otp_dump_bin("zeb_ov64b_dump.bin", kOv64bImageSize, data);
    // The wide library's pair check reads this file; it is written whatever the CRC says.
    ov64b_otp_dump_bin("serial_number_main.bin", 16, data + 21);
    if (!blockCrcValid(data, 0, 36)) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid mnf CRC");
        status = kStatusCrcFailure;
        return;
    }
    status = kStatusOk;
    fillRevision(__func__, out, data[0]);
    fillPartNumber(__func__, out, data + 3);
    fillMaker(__func__, out, kMakers, sizeof kMakers / sizeof kMakers[0], data + 13, false);
    fillLine(__func__, out, data[17]);
    fillDate(__func__, out, data + 18);
    fillSerial(__func__, out, data + 21, 16);
}

void zeb_ov64b_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out) {
    formatWbEeprom(__func__, kModule, data, size, out, word(kWbStatus));
}

void zeb_ov64b_format_afc(const uint8_t* data, uint32_t size, AFData* out) {
    int32_t& status = word(kAfStatus);
    if (out)
        std::memset(out, 0, sizeof *out);
    if (!inputValid(__func__, data, size, kOv64bImageSize, out, true, status))
        return;
    if (!blockCrcValid(data, 39, 62)) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid CRC");
        status = kStatusCrcFailure;
        return;
    }
    // The distance points carry no CRC of their own on this module.
    readDistancePoints(__func__, data + 7414, out);
    uint16_t infinity = static_cast<uint16_t>(be16(data + 45) >> 6);
    uint16_t macro = static_cast<uint16_t>(be16(data + 41) >> 6);
    CAL_LOG(ANDROID_LOG_INFO, "af values: InfPos:%d, macroPos:%d", infinity, macro);
    if (infinity >= macro) {
        CAL_LOG(ANDROID_LOG_ERROR, "Invalid values: macroPos:%d, InfPos:%d", macro, infinity);
        status = kStatusLimitFailure;
        return;
    }
    out->macroCode = macro;
    out->infinityCode = infinity;
    out->valid = 1;
    out->macroMargin = 0.15f;
    out->infinityMargin = -0.1f;
    status = kStatusOk;
}

void zeb_ov64b_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out) {
    formatLscEeprom(__func__, kModule, data, size, out, word(kLsStatus));
}

void zeb_ov64b_format_pdaf(const uint8_t* data, uint32_t size, PdafData* out) {
    formatPdafEeprom(__func__, kModule, data, size, out, word(kPdafStatus));
}

void zeb_ov64b_get_cal_status(int32_t* status) {
    reportStatus(__func__, ov64bStatus(), status, true);
}
