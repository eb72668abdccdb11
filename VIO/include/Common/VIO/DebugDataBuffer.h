// A request for debug data into the caller's buffer; the back-end's
// writeDebugData returns how many bytes it wrote.
#pragma once

#include <cstdint>

namespace VIO {

struct DebugDataBuffer {
    static constexpr uint64_t kGltfSceneBit = 1ull << 29;

    uint64_t mask = 0;
    uint8_t* data = nullptr;
    int32_t size = 0;  // capacity of data in bytes
};

} // namespace VIO
