// The fuzzer's bytes read front to back as the harnesses' choices; past the
// end every read gives zeros, so any input is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct FuzzReader {
    const uint8_t* p;
    size_t n;

    uint8_t byte() { return n ? (--n, *p++) : 0; }
    uint16_t half() { return uint16_t(byte() | (uint16_t(byte()) << 8)); }
    uint32_t word() { return uint32_t(half()) | (uint32_t(half()) << 16); }
    bool flag() { return byte() & 1; }
    // The next count bytes (fewer at the end) as they are.
    std::string bytes(size_t count) {
        count = count < n ? count : n;
        std::string s(reinterpret_cast<const char*>(p), count);
        p += count;
        n -= count;
        return s;
    }
};
