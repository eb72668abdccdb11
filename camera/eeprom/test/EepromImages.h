/*
 * Golden memory images of the three modules, built field by field with the
 * values the tests expect back, every block sealed with its CRC.
 */
#ifndef CAMCAL_TEST_EEPROMIMAGES_H
#define CAMCAL_TEST_EEPROMIMAGES_H

#include "CamcalHost.h"

namespace camcal_test {

constexpr size_t kOv16a10Size = 6876;
constexpr size_t kOv64bSize = 7432;
constexpr size_t kS5k4h7Size = 6027;

// Serial number bytes of the golden EEPROM modules.
std::vector<uint8_t> goldenSerial();

// Shading value k of table t; covers 0x0400 and 0xFFFF.
uint16_t shadingValue(size_t table, size_t k);
// Gain-map and DCC values of the golden images.
inline uint16_t leftGain(size_t i) { return static_cast<uint16_t>(0x1000 + i); }
inline uint16_t rightGain(size_t i) { return static_cast<uint16_t>(0x2000 + i); }
inline uint16_t dccValue(size_t i) { return static_cast<uint16_t>(0x3000 + i); }

// Fields common to both EEPROM maps (bytes 0 to 3015); ov16a10 also gets its
// distance points at 6390, ov64b its OVPDC, OVXTALK and distance points.
Image ov16a10Golden();
Image ov64bGolden();
// Re-seals the shared EEPROM blocks after a test changed a field.
void resealEeprom(Image& img, bool dccCrc);

// Three identical valid information and shading pages.
Image s5k4h7Golden();
constexpr size_t kS5kInfoPage[3] = {0, 238, 476};
constexpr size_t kS5kLscPage[3] = {714, 2485, 4256};
// Re-seals every block of page p.
void resealS5k4h7Page(Image& img, int p);

} // namespace camcal_test

#endif
