// Pixel formats of the common image and what they cost per pixel.
#pragma once

#include <cstdint>

namespace AR {
namespace Common {

// Named after their texts ('-' written '_'); the RESERVED values have no text.
enum PIXEL_FORMAT : uint32_t {
    PIXEL_FORMAT_UNSET = 0x10001100,
    GRAYSCALE = 0x10001101,
    RGB565 = 0x10001102,
    RGB888 = 0x10001103,
    RGB8888 = 0x10001104,
    PIXEL_FORMAT_RESERVED_05 = 0x10001105,
    PIXEL_FORMAT_RESERVED_06 = 0x10001106,
    NV12 = 0x10001107,
    PIXEL_FORMAT_RESERVED_08 = 0x10001108,
    NV21 = 0x10001109,
    PIXEL_FORMAT_RESERVED_0A = 0x1000110A,
    PIXEL_FORMAT_RESERVED_0B = 0x1000110B,
    RGB5551 = 0x1000110C,
    RGB4444 = 0x1000110D,
    PIXEL_FORMAT_RESERVED_0E = 0x1000110E,
    INDEXED = 0x1000110F,
    GRAYSCALE16 = 0x10001110,
    PIXEL_FORMAT_RESERVED_11 = 0x10001111,
    DEPTH_USHORT = 0x10001112,
    DEPTH_FLOAT = 0x10001113,
    DEPTH_ANDROID16 = 0x10001114,
    BGRA8888 = 0x10003816,
    ARGB8888 = 0x10003817,
    ABGR8888 = 0x10003818,
    IR_USHORT = 0x10003824,
};

// 0 after the assertion "0" for a format without a size.
int getBitsPerPixel(uint32_t format);
// "unknown" after the assertion "0" for a format without a text.
const char* getFormatString(uint32_t format);

} // namespace Common
} // namespace AR
