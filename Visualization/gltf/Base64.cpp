/*
 * Packs each three bytes into a 24-bit group and writes it as four 6-bit alphabet indices, then
 * pads a remainder of one or two bytes with "=".
 */
#include "gltf/Base64.h"

namespace Visualization {
namespace base64 {

std::string Encode(const std::vector<uint8_t>& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    if (bytes.empty()) return out;
    // One allocation at the final size.
    out.reserve(((bytes.size() + 2) / 3) * 4);
    size_t i = 0;
    const size_t n = bytes.size();
    // Written as i + 3 <= n because n - 3 would wrap for inputs shorter than three bytes.
    for (; i + 3 <= n; i += 3) {
        const uint32_t group = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
    }
    const size_t rest = n - i;
    if (rest) {
        // Absent bytes count as zero bits: the single byte 0x4D gives indices 19 and 16, so
        // "TQ==".
        uint32_t group = uint32_t(bytes[i]) << 16;
        if (rest == 2) group |= uint32_t(bytes[i + 1]) << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(rest == 2 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

} // namespace base64
} // namespace Visualization
