#include "EepromImages.h"

namespace camcal_test {

std::vector<uint8_t> goldenSerial() {
    std::vector<uint8_t> s(16);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<uint8_t>(i * 0x11);
    s[1] = 0xAB;
    return s;
}

uint16_t shadingValue(size_t table, size_t k) {
    if (table == 0 && k == 0)
        return 0x0400;
    if (table == 3 && k == 220)
        return 0xFFFF;
    return static_cast<uint16_t>(table * 1000 + k * 3 + 1);
}

namespace {

void putShading(Image& img, size_t table0) {
    for (size_t t = 0; t < 4; ++t)
        for (size_t k = 0; k < 221; ++k)
            img.put16(table0 + 2 * (t * 221 + k), shadingValue(t, k));
}

Image eepromCommon(size_t size) {
    Image img(size);
    // Identity block.
    img.bytes[0] = 0x02;
    img.put(3, {'1', '2', '3', '4', '5', '6', '7', 'A'});
    img.bytes[11] = 0xFF;
    img.bytes[12] = 64;
    img.put(13, {'S', 'U', 'A', 'B'});
    img.bytes[17] = 3;
    img.put(18, {21, 7, 3});
    img.put(21, goldenSerial());
    // Autofocus: macro 600, infinity 200, low bits set to prove the shift.
    img.put16(41, (600 << 6) | 0x15);
    img.put16(45, (200 << 6) | 0x2A);
    // White balance: tolerances 125, golden 1.0, module inside the limits.
    img.put(71, {125, 125, 125, 125});
    img.put16(83, 16384);
    img.put16(85, 16384);
    img.put16(87, 16384);
    img.put16(97, 15000);
    img.put16(99, 17000);
    img.put16(101, 8192);
    putShading(img, 247);
    // Phase detection: 17 x 13 gain maps fill 2026..2909, 8 x 6 DCC fills 2918..3013.
    img.put(2017, {0x01, 0x02, 0x03});
    img.put16(2020, 7);
    img.put16(2022, 17);
    img.put16(2024, 13);
    for (size_t i = 0; i < 17 * 13; ++i) {
        img.put16(2026 + 2 * i, leftGain(i));
        img.put16(2026 + 2 * 221 + 2 * i, rightGain(i));
    }
    img.put16(2912, 12);
    img.put16(2914, 8);
    img.put16(2916, 6);
    for (size_t i = 0; i < 48; ++i)
        img.put16(2918 + 2 * i, dccValue(i));
    return img;
}

void putDistancePoints(Image& img, size_t at) {
    const uint16_t points[4][2] = {{1005, 300}, {500, 350}, {2000, 250}, {9, 500}};
    for (size_t k = 0; k < 4; ++k) {
        img.put16(at + 4 * k, points[k][0]);
        img.put16(at + 4 * k + 2, static_cast<uint16_t>(points[k][1] << 6));
    }
}

} // namespace

void resealEeprom(Image& img, bool dccCrc) {
    img.seal(0, 36);
    img.seal(39, 62, true);
    img.seal(65, 107);
    img.seal(247, 2014, true);
    img.seal(2017, 2909);
    if (dccCrc)
        img.seal(2912, 3013, true);
}

Image ov16a10Golden() {
    Image img = eepromCommon(kOv16a10Size);
    putDistancePoints(img, 6390);
    img.seal(6390, 6413);
    resealEeprom(img, false);
    return img;
}

Image ov64bGolden() {
    Image img = eepromCommon(kOv64bSize);
    for (size_t i = 0; i < 720; ++i)
        img.bytes[6402 + i] = static_cast<uint8_t>(i * 7 + 1);
    img.seal(6390, 7121);
    for (size_t i = 0; i < 288; ++i)
        img.bytes[7124 + i] = static_cast<uint8_t>(i * 5 + 3);
    img.seal(7124, 7411, true);
    putDistancePoints(img, 7414);
    resealEeprom(img, true);
    return img;
}

void resealS5k4h7Page(Image& img, int p) {
    size_t b = kS5kInfoPage[p];
    img.seal(b + 0, b + 30);
    img.seal(b + 33, b + 53, true);
    img.seal(b + 56, b + 112);
    size_t l = kS5kLscPage[p];
    img.seal(l, l + 1768, true);
}

Image s5k4h7Golden() {
    Image img(kS5k4h7Size);
    for (int p = 0; p < 3; ++p) {
        size_t b = kS5kInfoPage[p];
        img.bytes[b] = 0x40;
        img.bytes[b + 1] = 0x03;
        img.put(b + 4, {'4', 'H', '7', 'F', 'R', 'O', 'N', 'T'});
        img.bytes[b + 13] = 0x20;
        img.put(b + 14, {'O', 'F', 'Z', 'J'});
        img.bytes[b + 18] = static_cast<uint8_t>(p + 1); // tells the pages apart
        img.put(b + 19, {22, 12, 31});
        img.put(b + 22, {0x00, 0xAB, 0x01, 0x02, 0x03, 0x04, 0x05, static_cast<uint8_t>(p)});
        img.bytes[b + 33] = 0x40;
        img.put(b + 34, {125, 125, static_cast<uint8_t>(100 + p), 125});
        img.bytes[b + 56] = 0x40;
        img.put16(b + 65, 16384);
        img.put16(b + 67, 16384);
        img.put16(b + 69, 16384);
        img.put16(b + 93, 15000);
        img.put16(b + 95, static_cast<uint16_t>(17000 + p));
        img.put16(b + 97, 8192);
        size_t l = kS5kLscPage[p];
        img.bytes[l] = 0x40;
        putShading(img, l + 1);
        img.put16(l + 1 + 2, static_cast<uint16_t>(p)); // table 0, point 1
        resealS5k4h7Page(img, p);
    }
    return img;
}

} // namespace camcal_test
