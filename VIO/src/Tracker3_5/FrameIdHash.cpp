#include "Tracker3_5/FrameIdHash.h"

#include <cstring>

namespace VIO {

namespace {

// 32-bit MurmurHash2 of exactly 8 bytes.
uint32_t murmur2Of8Bytes(const unsigned char* bytes, uint32_t seed) {
    constexpr uint32_t m = 0x5bd1e995u;
    constexpr int r = 24;
    uint32_t h = seed ^ 8u;
    for (int i = 0; i < 2; ++i) {
        uint32_t k;
        std::memcpy(&k, bytes + 4 * i, 4);
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }
    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

} // namespace

uint32_t FrameIdHash::operator()(const FrameId& frameId) const {
    const int64_t timestamp = frameId.getTimestamp();
    unsigned char bytes[8];
    std::memcpy(bytes, &timestamp, sizeof(bytes));
    // Unsigned, so that no camera index can overflow the sum.
    return murmur2Of8Bytes(bytes, 8u) ^ (static_cast<uint32_t>(frameId.getCamIdx()) + 1u);
}

} // namespace VIO
