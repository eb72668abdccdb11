#include "s5k4h7/S5k4h7.h"

#include "common/CalFormats.h"

using namespace camcal;

namespace {

constexpr uint32_t kImageSize = 6027;
constexpr uint32_t kInfoPages[3] = {0, 238, 476};
constexpr uint32_t kLscPages[3] = {714, 2485, 4256};
constexpr uint8_t kPageInUse = 0x40;
constexpr int kNoPage = 3;

// A block at page-relative bytes first..last, CRC right after.
struct PageBlock {
    const uint32_t* pages;
    uint32_t first, last;
};
constexpr PageBlock kMnfBlock{kInfoPages, 0, 30};
constexpr PageBlock kLightSourceBlock{kInfoPages, 33, 53};
constexpr PageBlock kWbBlock{kInfoPages, 56, 112};
constexpr PageBlock kLscBlock{kLscPages, 0, 1768};

// Made once per load, on the first call with an image of the right size; a later
// image is judged by the first one's pages, and "none usable" sticks as well.
struct PageChoice {
    bool chosen = false;
    int page = 0;

    int get(const uint8_t* image, const PageBlock& b) {
        if (!chosen) {
            page = kNoPage;
            for (int p = 0; p < 3; ++p) {
                uint32_t base = b.pages[p];
                if (image[base] == kPageInUse && blockCrcValid(image, base + b.first, base + b.last)) {
                    page = p;
                    break;
                }
            }
            chosen = true;
        }
        return page;
    }
};

struct State {
    CalibrationStatusRecord status;
    bool debug = false;
    PageChoice mnf, lightSource, wb, lsc;
};

State& state() {
    static State s;
    return s;
}

constexpr NameCode kMakers[] = {
    {('O' << 8) | 'F', "OFilm"},
    {('S' << 8) | 'U', "Sunny"},
};

constexpr NameCode kLenses[] = {
    {0x20, "Sunny 3557A"},
    {0xE1, "ZET ZE0050A1"},
};

} // namespace

void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table) {
    // Only ever switched on: nothing of the library is reset while it is loaded.
    if (debugPropertySet())
        state().debug = true;
    if (!beginTable(__func__, table))
        return;
    table->formatLensShading = s5k4h7_front_otp_format_lsc;
    table->formatWhiteBalance = s5k4h7_front_otp_format_wbdata;
    table->formatAutoFocus = nullptr; // fixed-focus module
    table->formatManufacturing = s5k4h7_front_otp_format_mnf_data;
    table->getCalibrationStatus = s5k4h7_front_otp_get_cal_status;
}

void s5k4h7_front_otp_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out) {
    State& s = state();
    int32_t& status = s.status.words[kMnfStatus];
    if (!inputValid(__func__, data, size, kImageSize, out, false, status))
        return;
    int page = s.mnf.get(data, kMnfBlock);
    if (page == kNoPage) {
        CAL_LOG(ANDROID_LOG_ERROR, "All otp pages are invalid");
        status = kStatusCrcFailure;
        return;
    }
    status = kStatusOk;
    if (s.debug)
        writeCameraFile("s5k4h7_front_eeprom_dump_bin", "zeb_s5k4h7_front_dump.bin", data, kImageSize, false);
    const uint8_t* p = data + kInfoPages[page];
    fillRevision(__func__, out, p[1]);
    fillPartNumber(__func__, out, p + 4);
    fillLens(__func__, out, kLenses, sizeof kLenses / sizeof kLenses[0], p[13], false);
    fillMaker(__func__, out, kMakers, sizeof kMakers / sizeof kMakers[0], p + 14, false);
    fillFactoryId(__func__, out, p + 16);
    fillLine(__func__, out, p[18]);
    fillDate(__func__, out, p + 19);
    fillSerial(__func__, out, p + 22, 8);
    CAL_LOG(ANDROID_LOG_INFO, "serialNumber=%s", out->serialNumber);
}

void s5k4h7_front_otp_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out) {
    State& s = state();
    int32_t& status = s.status.words[kWbStatus];
    if (out)
        out->valid = 0;
    if (!inputValid(__func__, data, size, kImageSize, out, false, status))
        return;
    int wbPage = s.wb.get(data, kWbBlock);
    if (wbPage == kNoPage) {
        CAL_LOG(ANDROID_LOG_ERROR, "All otp pages' WBC flag are invalid or CRC check failed");
        status = kStatusCrcFailure;
        return;
    }
    const uint8_t* wb = data + kInfoPages[wbPage];
    WbRatios ratios = readWbRatios(__func__, wb + 93, wb + 65);
    int lightPage = s.lightSource.get(data, kLightSourceBlock);
    if (lightPage == kNoPage) {
        CAL_LOG(ANDROID_LOG_ERROR, "All otp pages' light source flag are invalid or CRC check failed!");
        status = kStatusLimitFailure;
        return;
    }
    const uint8_t* t = data + kInfoPages[lightPage] + 34;
    WbLimits limits{t[0] / 1000.0f, t[1] / 1000.0f, t[2] / 1000.0f, t[3] / 1000.0f};
    status = applyWhiteBalance(__func__, ratios, limits, out, true);
}

void s5k4h7_front_otp_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out) {
    State& s = state();
    int32_t& status = s.status.words[kLsStatus];
    if (!inputValid(__func__, data, size, kImageSize, out, false, status))
        return;
    int page = s.lsc.get(data, kLscBlock);
    if (page == kNoPage) {
        CAL_LOG(ANDROID_LOG_ERROR, "All otp lsc pages are invalid");
        status = kStatusCrcFailure;
        return;
    }
    convertShading(data + kLscPages[page] + 1, out);
    status = kStatusOk;
}

void s5k4h7_front_otp_get_cal_status(int32_t* status) {
    State& s = state();
    reportStatus(__func__, s.status, status, false);
    CAL_LOG(ANDROID_LOG_INFO, "Page index - Mnf:%d, LightSource:%d, WBC:%d, LSC:%d", s.mnf.page, s.lightSource.page,
            s.wb.page, s.lsc.page);
}
