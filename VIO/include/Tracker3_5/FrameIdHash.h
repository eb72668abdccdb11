// VIO::FrameIdHash: hash functor of the flat tables keyed by VIO::FrameId:
// 32-bit murmur2 of the time stamp's 8 bytes (seed 8), XOR (camera index + 1).
#pragma once

#include "Common/VIO/VIOTypes.h"

#include <cstdint>

namespace VIO {

struct FrameIdHash {
    uint32_t operator()(const FrameId& frameId) const;
};

} // namespace VIO
