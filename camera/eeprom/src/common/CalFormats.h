/*
 * Decoding steps the three calibration libraries share: white-balance ratios
 * and limits, lens-shading tables, autofocus distance points, the manufacturing
 * text fields, and the complete white-balance, lens-shading and phase-detection
 * formatters of the two EEPROM modules, whose maps agree on those blocks.
 *
 * Every routine reports under the name of the format function that calls it.
 */
#ifndef CAMCAL_COMMON_CALFORMATS_H
#define CAMCAL_COMMON_CALFORMATS_H

#include "common/CalCommon.h"

namespace camcal {

// What differs between the two EEPROM modules in the shared blocks.
struct EepromModule {
    uint32_t imageSize;
    bool clearsRecords; // clears the whole record first, not only its valid flag
    bool dccCrc;        // DCC block has its own CRC and the image carries the pdaf version
};

// R/G, B/G, Gr/Gb of this module and of the golden module (units of 2^-14).
struct WbRatios {
    float unit[3];
    float golden[3];
};

// Tolerances below and above the golden R/G and B/G.
struct WbLimits {
    float rgBelow, rgAbove, bgBelow, bgAbove;
};

// Reads three consecutive big-endian ratio words at unit and at golden and logs both sets.
WbRatios readWbRatios(const char* func, const uint8_t* unit, const uint8_t* golden);
// Bounds R/G and B/G, refuses a zero golden ratio, then writes the factors.
// factorLine picks the "Factor" form of the result line over the "AWB" one.
int32_t applyWhiteBalance(const char* func, const WbRatios& ratios, const WbLimits& limits, WhiteBalanceData* out,
                          bool factorLine);

// Four tables of 221 big-endian words, table k at table0 + k * 442, as unscaled floats.
void convertShading(const uint8_t* table0, LensShadingData* out);

// Four (distance in tenths of a cm, code << 6) pairs at p; sets numberOfDistances to 4.
void readDistancePoints(const char* func, const uint8_t* p, AFData* out);

void formatWbEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size,
                    WhiteBalanceData* out, int32_t& status);
void formatLscEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size,
                     LensShadingData* out, int32_t& status);
void formatPdafEeprom(const char* func, const EepromModule& m, const uint8_t* image, uint32_t size, PdafData* out,
                      int32_t& status);

// Manufacturing text fields.
struct NameCode {
    unsigned code;
    const char* name;
};
// Name of code in the table, or null.
const char* lookupName(const NameCode* table, size_t count, unsigned code);
void fillName(const char* func, char* field, const char* failText, const char* name);
// Maker name from the two code characters; an unknown code gives "Unknown" and a WARN line.
void fillMaker(const char* func, ManufacturingInfo* out, const NameCode* table, size_t count, const uint8_t* code,
               bool warnWithCode);
// Lens name from its code; an unknown code gives "Unknown" and a WARN line.
void fillLens(const char* func, ManufacturingInfo* out, const NameCode* table, size_t count, uint8_t code,
              bool warnWithCode);
void fillRevision(const char* func, ManufacturingInfo* out, uint8_t revision);
void fillPartNumber(const char* func, ManufacturingInfo* out, const uint8_t* p);
void fillFactoryId(const char* func, ManufacturingInfo* out, const uint8_t* p);
void fillLine(const char* func, ManufacturingInfo* out, uint8_t line);
void fillDate(const char* func, ManufacturingInfo* out, const uint8_t* yearMonthDay);
// Lower-case hex, two digits per byte.
void fillSerial(const char* func, ManufacturingInfo* out, const uint8_t* p, size_t count);

} // namespace camcal

#endif
