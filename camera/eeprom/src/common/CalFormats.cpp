/*
 * Turns raw EEPROM bytes into the white balance, lens shading, phase detection, focus and
 * manufacturing records. The three block formatters share one order: clear the record, check size
 * and pointers, check the block's CRC, and only then convert and set the status. EepromModule
 * supplies the image size and the switches in which modules differ, while the block positions are
 * the same for all of them. The smaller converters take pointers into an image and do no size
 * check, so their callers must have done it. Multi-byte values are stored big-endian.
 */
#include "common/CalFormats.h"

#include <cstdio>
#include <cstring>

namespace camcal {

namespace {

// Ratios are fixed-point numbers with 14 fraction bits: 0x4000 reads as 1.0 and 0x2000 as 0.5.
float ratioAt(const uint8_t* p) {
    return static_cast<float>(be16(p) / 16384.0);
}

// Shared EEPROM map: blocks and their CRC positions.
constexpr uint32_t kWbFirst = 65, kWbLast = 107;
// These are offsets into the whole image, not into the block. The tolerances take bytes 71 to 74,
// the golden ratios 83 to 88 and the unit ratios 97 to 102, all within the range the white balance
// CRC covers.
constexpr uint32_t kWbTolerances = 71, kWbGolden = 83, kWbUnit = 97;
// Each block's CRC fills the two bytes before the next block: 2015 and 2016 here, then 2910 and
// 2911 before the DCC block. Moving a last position also moves the place where its CRC is looked
// for.
constexpr uint32_t kLscFirst = 247, kLscLast = 2014;
constexpr uint32_t kPdafFirst = 2017, kPdafLast = 2909;
constexpr uint32_t kDccFirst = 2912, kDccLast = 3013;
// The maps start after their block's header: the gain maps 9 bytes after 2017, the DCC map 6 bytes
// after 2912.
constexpr uint32_t kGainMaps = 2026, kDccMap = 2918;

// The main module clears the whole record, the wide one only its valid flag.
template <class Record>
void clearRecord(Record* out, const EepromModule& m) {
    // Clearing comes before the argument checks, so a null record must pass quietly here;
    // inputValid reports it afterwards.
    if (!out)
        return;
    if (m.clearsRecords)
        std::memset(out, 0, sizeof *out);
    else
        out->valid = 0;
}

// Assembles each value from single bytes, so the source may start at an odd address and the host's
// byte order does not matter.
void readWords(const uint8_t* p, uint16_t* out, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        out[i] = be16(p + 2 * i);
}

} // namespace

// Both pointers lead to three consecutive 16-bit ratios in the order R/G, B/G, Gr/Gb.
WbRatios readWbRatios(const char* func, const uint8_t* unit, const uint8_t* golden) {
    WbRatios r;
    for (int i = 0; i < 3; ++i) {
        r.unit[i] = ratioAt(unit + 2 * i);
        r.golden[i] = ratioAt(golden + 2 * i);
    }
    CAL_LOG_AS(func, ANDROID_LOG_INFO, "Unit   R/G %f, B/G %f, Gr/Gb %f", r.unit[0], r.unit[1], r.unit[2]);
    CAL_LOG_AS(func, ANDROID_LOG_INFO, "Golden R/G %f, B/G %f, Gr/Gb %f", r.golden[0], r.golden[1], r.golden[2]);
    return r;
}

int32_t applyWhiteBalance(const char* func, const WbRatios& r, const WbLimits& l, WhiteBalanceData* out,
                          bool factorLine) {
    // The tolerances are distances from the golden value, not absolute bounds: with golden 0.5 and
    // 0.05 on both sides, units from 0.45 to 0.55 pass. Only R/G and B/G are compared; Gr/Gb has
    // no tolerance in WbLimits. On either failure the record is left as it was.
    if (r.golden[0] - l.rgBelow > r.unit[0] || r.golden[0] + l.rgAbove < r.unit[0] ||
        r.golden[1] - l.bgBelow > r.unit[1] || r.golden[1] + l.bgAbove < r.unit[1]) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "WB Calibration values are off limits");
        return kStatusLimitFailure;
    }
    // A blank golden block would turn the factors into inf or NaN.
    if (r.golden[0] == 0.0f || r.golden[1] == 0.0f || r.golden[2] == 0.0f) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "goldenROverG or goldenBOverG or goldenGrOverGb are 0, risky of NaN.");
        return kStatusLimitFailure;
    }
    out->valid = 1;
    out->ratioCount = 3;
    // The factor is unit over golden, so a unit of 0.55 against a golden 0.5 gives 1.1, and a
    // module equal to the golden one gives 1.0.
    out->rOverG = r.unit[0] / r.golden[0];
    out->bOverG = r.unit[1] / r.golden[1];
    out->grOverGb = r.unit[2] / r.golden[2];
    if (factorLine)
        CAL_LOG_AS(func, ANDROID_LOG_INFO, "Factor R/G %f, B/G %f, Gr/Gb %f", out->rOverG, out->bOverG, out->grOverGb);
    else
        CAL_LOG_AS(func, ANDROID_LOG_INFO, "AWB R/G %f, B/G %f, Gr/Gb %f", out->rOverG, out->bOverG, out->grOverGb);
    return kStatusOk;
}

// The tables lie one after another, so point i of table t is 16-bit value t * kLensShadingPoints +
// i. Values become floats without scaling. The caller must make sure that the image holds all the
// tables.
void convertShading(const uint8_t* table0, LensShadingData* out) {
    for (size_t t = 0; t < kLensShadingTables; ++t)
        for (size_t i = 0; i < kLensShadingPoints; ++i)
            out->tables[t][i] = static_cast<float>(be16(table0 + 2 * (t * kLensShadingPoints + i)));
    out->pointsPerTable = kLensShadingPoints;
    out->valid = 1;
    out->channelFormat = 3;
}

// Each point takes four bytes, distance first and then code. The distance is divided by ten and
// cut, so 1005 gives 100; the code sits in the upper ten bits, so 0x8000 gives 512.
void readDistancePoints(const char* func, const uint8_t* p, AFData* out) {
    out->numberOfDistances = 4;
    for (int k = 0; k < 4; ++k) {
        out->points[k].distanceCm = static_cast<uint32_t>(be16(p + 4 * k) / 10.0);
        out->points[k].code = static_cast<uint16_t>(be16(p + 4 * k + 2) >> 6);
    }
    const AFDistancePoint* d = out->points;
    CAL_LOG_AS(func, ANDROID_LOG_INFO,
               "[0]: DisCM=%d, DAC=%d. [1]: DisCM=%d, DAC=%d. [2]: DisCM=%d, DAC=%d. [3]: DisCM=%d, DAC=%d",
               d[0].distanceCm, d[0].code, d[1].distanceCm, d[1].code, d[2].distanceCm, d[2].code, d[3].distanceCm,
               d[3].code);
}

void formatWbEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size,
                    WhiteBalanceData* out, int32_t& status) {
    // Done first so that each early return below leaves valid at 0.
    clearRecord(out, m);
    if (!inputValid(func, image, size, m.imageSize, out, true, status))
        return;
    if (!blockCrcValid(image, kWbFirst, kWbLast)) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid CRC");
        status = kStatusCrcFailure;
        return;
    }
    WbRatios ratios = readWbRatios(func, image + kWbUnit, image + kWbGolden);
    const uint8_t* t = image + kWbTolerances;
    // One byte per tolerance, in thousandths: 50 means 0.05.
    WbLimits limits{static_cast<float>(t[0] / 1000.0), static_cast<float>(t[1] / 1000.0),
                    static_cast<float>(t[2] / 1000.0), static_cast<float>(t[3] / 1000.0)};
    CAL_LOG_AS(func, ANDROID_LOG_INFO, "Golden Limits R/G min: %f, max: %f, B/G min: %f, max: %f", limits.rgBelow,
               limits.rgAbove, limits.bgBelow, limits.bgAbove);
    status = applyWhiteBalance(func, ratios, limits, out, false);
}

void formatLscEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size,
                     LensShadingData* out, int32_t& status) {
    // Unlike clearRecord, this leaves the record alone, valid flag included, when the module does
    // not clear records; status tells whether the conversion took place.
    if (out && m.clearsRecords)
        std::memset(out, 0, sizeof *out);
    if (!inputValid(func, image, size, m.imageSize, out, true, status))
        return;
    if (!blockCrcValid(image, kLscFirst, kLscLast)) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "LSC DATA CRC INVALID!!!");
        status = kStatusCrcFailure;
        return;
    }
    convertShading(image + kLscFirst, out);
    status = kStatusOk;
}

// The dccCrc switch selects between two module layouts: with it the DCC block has its own CRC
// check and the version is read from the image, without it the version is fixed at 4. The
// dimensions are stored before they are checked, so a rejected record can hold them while valid is
// still 0.
void formatPdafEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size, PdafData* out,
                      int32_t& status) {
    clearRecord(out, m);
    if (!inputValid(func, image, size, m.imageSize, out, true, status))
        return;
    if (!blockCrcValid(image, kPdafFirst, kPdafLast)) {
        if (m.dccCrc)
            CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid lrc CRC");
        else
            CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid LRC CRC");
        status = kStatusCrcFailure;
        return;
    }
    if (m.dccCrc) {
        if (!blockCrcValid(image, kDccFirst, kDccLast)) {
            CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid dcc CRC");
            status = kStatusCrcFailure;
            return;
        }
        CAL_LOG_AS(func, ANDROID_LOG_INFO, "[pdaf mode] DCC cal mode: 0x%x; Gain cal mode: 0x%x; pdaf orientation: 0x%x",
                   image[2017], image[2018], image[2019]);
    }
    out->version = m.dccCrc ? be16(image + 2020) : 4;
    out->gainMapWidth = be16(image + 2022);
    out->gainMapHeight = be16(image + 2024);
    out->dccFactor = be16(image + 2912);
    out->dccWidth = be16(image + 2914);
    out->dccHeight = be16(image + 2916);
    if (m.dccCrc)
        CAL_LOG_AS(func, ANDROID_LOG_INFO, "pdaf version: %d, map wxh=%dx%d, dcc wxh=%dx%d factor =%d", out->version,
                   out->gainMapWidth, out->gainMapHeight, out->dccWidth, out->dccHeight, out->dccFactor);
    else
        CAL_LOG_AS(func, ANDROID_LOG_INFO, "pdaf version: %d, map wxh=%dx%d, dcc wxh=%dx%d factor =%d\n",
                   out->version, out->gainMapWidth, out->gainMapHeight, out->dccWidth, out->dccHeight,
                   out->dccFactor);
    // 16 x 16-bit products overflow int; the record holds 25 x 19 gain values and 200 DCC values.
    uint32_t gainCount = uint32_t(out->gainMapWidth) * out->gainMapHeight;
    // Unsigned 32 bits are enough: 65535 x 65535 is 4294836225.
    uint32_t dccCount = uint32_t(out->dccWidth) * out->dccHeight;
    // The gain map is limited in each direction, the DCC map only by its number of values, so 200
    // x 1 passes. This must come before readWords, which writes as many values as it is told.
    if (out->gainMapWidth > kPdafGainMapMaxWidth || out->gainMapHeight > kPdafGainMapMaxHeight ||
        dccCount > kPdafDccCapacity) {
        CAL_LOG_AS(func, ANDROID_LOG_ERROR, "Invalid gain map/dcc %dx%d, %dx%d", out->gainMapWidth,
                   out->gainMapHeight, out->dccWidth, out->dccHeight);
        status = kStatusUnknownFailure;
        return;
    }
    // Even the largest accepted maps end well inside either module image.
    readWords(image + kGainMaps, out->leftGainMap, gainCount);
    // The right map follows the left one directly, so its start depends on the stored size: for 17
    // x 13 the left map has 221 values and the right one starts at 2026 + 442 = 2468.
    readWords(image + kGainMaps + 2 * gainCount, out->rightGainMap, gainCount);
    readWords(image + kDccMap, out->dccMap, dccCount);
    // Set last, once all three maps are filled in.
    out->valid = 1;
    status = kStatusOk;
}

namespace {

// Packs two characters into one number, so that a maker can be found in the same kind of table as
// a one-byte lens code: 'A', 'B' gives 0x4142.
unsigned makerCode(const uint8_t* p) {
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

} // namespace

// Searches from the front, so the first of two equal codes wins. Null means the code is not
// listed; fillMaker and fillLens then use "Unknown".
const char* lookupName(const NameCode* table, size_t count, unsigned code) {
    for (size_t i = 0; i < count; ++i)
        if (table[i].code == code)
            return table[i].name;
    return nullptr;
}

void fillName(const char* func, char* field, const char* failText, const char* name) {
    fillField(func, field, failText, "%s", name);
}

// An unlisted maker is only a warning, and the field still gets a text. warnWithCode changes the
// log line, not the record.
void fillMaker(const char* func, ManufacturingInfo* out, const NameCode* table, size_t count, const uint8_t* code,
               bool warnWithCode) {
    const char* maker = lookupName(table, count, makerCode(code));
    if (!maker) {
        if (warnWithCode)
            CAL_LOG_AS(func, ANDROID_LOG_WARN, "unknown manufacturer_id:%c%c", code[0], code[1]);
        else
            CAL_LOG_AS(func, ANDROID_LOG_WARN, "unknown manufacturer_id");
        maker = "Unknown";
    }
    fillName(func, out->moduleMaker, "failed to fill integrator string", maker);
}

void fillLens(const char* func, ManufacturingInfo* out, const NameCode* table, size_t count, uint8_t code,
              bool warnWithCode) {
    const char* lens = lookupName(table, count, code);
    if (!lens) {
        if (warnWithCode)
            CAL_LOG_AS(func, ANDROID_LOG_WARN, "unknown lens_id:%d", code);
        else
            CAL_LOG_AS(func, ANDROID_LOG_WARN, "unknown lens_id");
        lens = "Unknown";
    }
    fillName(func, out->lens, "failed to fill lens id string", lens);
}

// Hexadecimal without leading zeros: revision 5 reads "0x5".
void fillRevision(const char* func, ManufacturingInfo* out, uint8_t revision) {
    fillField(func, out->tableRevision, "failed to fill table revision string", "0x%x", revision);
}

// Reads exactly eight characters from p, which needs no terminator; with the prefix the text has
// ten characters.
void fillPartNumber(const char* func, ManufacturingInfo* out, const uint8_t* p) {
    fillField(func, out->partNumber, "failed to fill part number string", "SC%c%c%c%c%c%c%c%c", p[0], p[1], p[2],
              p[3], p[4], p[5], p[6], p[7]);
}

void fillFactoryId(const char* func, ManufacturingInfo* out, const uint8_t* p) {
    fillField(func, out->factoryId, "failed to fill factory id string", "%c%c", p[0], p[1]);
}

void fillLine(const char* func, ManufacturingInfo* out, uint8_t line) {
    fillField(func, out->manufacturingLine, "failed to fill manufature line string", "%u", line);
}

// The three bytes are plain numbers, printed without padding: 23, 4, 9 gives "2023/4/9".
void fillDate(const char* func, ManufacturingInfo* out, const uint8_t* ymd) {
    fillField(func, out->manufacturingDate, "failed to fill manufature date", "20%u/%u/%u", ymd[0], ymd[1], ymd[2]);
}

void fillSerial(const char* func, ManufacturingInfo* out, const uint8_t* p, size_t count) {
    // Room for 16 bytes at two hex digits each plus a terminator. Further bytes are ignored, and
    // the 32 digits fit the 40-byte field. Each snprintf also writes a terminator, which the next
    // byte's digits overwrite.
    char text[2 * 16 + 1] = {};
    for (size_t i = 0; i < count && i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", p[i]);
    fillField(func, out->serialNumber, "failed to fill serial number", "%s", text);
}

} // namespace camcal
