// Test-side RFC 4648 decoder, written from the alphabet alone (independent of the encoder).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace VisTest {

// Collects six bits per character and emits a byte once eight are held. For "Zg==", Z is 25 and g
// is 32, giving 1632 in 12 bits; shifting right by 4 yields 102, the letter f.
inline std::vector<uint8_t> decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        // Padding ends the data, and leftover bits are dropped unchecked.
        if (c == '=') break;
        const size_t v = alphabet.find(c);
        if (v == std::string::npos) throw std::runtime_error("bad base64 character");
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(uint8_t((bits >> count) & 0xff));
        }
    }
    return out;
}

} // namespace VisTest
