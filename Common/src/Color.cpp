/*
 * Answers two questions about a pixel format, its bits per pixel and its display text, from one
 * table that both functions search through infoOf. A format without an entry, or whose entry lacks
 * the value asked for, trips the assertion and gives 0 or "unknown".
 */
#include "AR/Common/Color.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace Common {

namespace {
struct FormatInfo {
    uint32_t format;
    const char* text; // null: none
    int bits;         // 0: none
};
// NV12 and NV21 hold an average: 8 bits of luma per pixel plus two 8-bit chroma samples per 2x2
// block, 8 + 16 / 4 = 12.
const FormatInfo kFormats[] = {
    {GRAYSCALE, "GRAYSCALE", 8},
    {RGB565, "RGB565", 16},
    {RGB888, "RGB888", 24},
    {RGB8888, "RGB8888", 32},
    {NV12, "NV12", 12},
    {NV21, "NV21", 12},
    {RGB5551, "RGB5551", 16},
    {RGB4444, "RGB4444", 16},
    {PIXEL_FORMAT_RESERVED_0E, nullptr, 24},
    {INDEXED, "INDEXED", 8},
    {GRAYSCALE16, "GRAYSCALE16", 16},
    {DEPTH_USHORT, "DEPTH-USHORT", 16},
    {DEPTH_FLOAT, "DEPTH-FLOAT", 32},
    {DEPTH_ANDROID16, "DEPTH-ANDROID16", 16},
    {BGRA8888, "BGRA8888", 32},
    {ARGB8888, "ARGB8888", 32},
    {ABGR8888, "ABGR8888", 32},
    {IR_USHORT, "IR-USHORT", 16},
};
const FormatInfo* infoOf(uint32_t format) {
    for (const FormatInfo& info : kFormats)
        if (info.format == format)
            return &info;
    return nullptr;
}
} // namespace

int getBitsPerPixel(uint32_t format) {
    const FormatInfo* info = infoOf(format);
    if (!info || info->bits == 0) {
        AR_ASSERT(0);
        return 0;
    }
    return info->bits;
}

const char* getFormatString(uint32_t format) {
    const FormatInfo* info = infoOf(format);
    if (!info || !info->text) {
        AR_ASSERT(0);
        return "unknown";
    }
    return info->text;
}

} // namespace Common
} // namespace AR
