// 128-bit identifiers of maps, anchors, keyframes and map points, and the
// generator of random (version 4, RFC 4122) ones.
//
// Text form: 8-4-4-4-12 lower-case hexadecimal in byte order; a 16-character
// string is the raw bytes (how the map files key their records). A UUID is 16
// plain bytes with alignment 1, so it may sit anywhere inside records.
// A generator is not guarded: each owner keeps its own.
#pragma once

#include "AR/Common/Hash.h"

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>

namespace AR {
namespace Common {

class UUID {
public:
    static const UUID nilUUID;

    UUID() : bytes{} {}
    // 16 characters are raw bytes; anything else is read as text, and text
    // that does not give 16 bytes yields the nil UUID (and one assertion line).
    explicit UUID(const std::string& text);
    explicit UUID(const std::pair<uint64_t, uint64_t>& halves);

    std::string str() const;
    // Bytes 0-7 and 8-15, each read as a little-endian number.
    std::pair<uint64_t, uint64_t> asUint64() const;

    bool operator==(const UUID& other) const;
    bool operator!=(const UUID& other) const { return !(*this == other); }
    bool operator<(const UUID& other) const;

    unsigned char bytes[16];
};

class UUIDGenerator {
public:
    // Seeds from 624 words of the random device, or from the clock when the
    // device cannot be read (no such device on the DSP). Generators seeded
    // from one clock reading still draw different sequences.
    UUIDGenerator();
    // The same with another device of std::random_device.
    explicit UUIDGenerator(const char* device);
    void setSeed(uint32_t seed);
    UUID operator()();

private:
    std::mt19937 mEngine;
};

// FNV-1a over the four little-endian 32-bit words of the bytes, in order.
struct UUIDHash {
    uint32_t operator()(const UUID& id) const {
        uint32_t h = kFnvOffsetBasis;
        for (int w = 0; w < 4; ++w) {
            const unsigned char* b = id.bytes + 4 * w;
            h = fnv1aStep(h, uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        }
        return h;
    }
};
template <>
struct hash<UUID> : UUIDHash {};

// The text of str(), written as 16 two-digit hexadecimal numbers with '0'
// fill; the stream's base and fill are restored afterwards.
std::ostream& operator<<(std::ostream& os, const UUID& id);

} // namespace Common
} // namespace AR
