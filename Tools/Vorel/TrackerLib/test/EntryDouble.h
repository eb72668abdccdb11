// A recording double of every entry function of both interfaces, so that the
// dispatchers are tested (and fuzzed and timed) alone. Each entry records what
// it was handed (scalars in argument order, then the bytes behind each pointer
// argument), writes a fixed pattern into its outputs and returns the chosen
// result. The record and the result are per thread.
#pragma once

#include "mapsvcCmd.h"
#include "tracker_6dof.h"

#include <cstdint>
#include <string>
#include <vector>

namespace EntryDouble {

struct Recorded {
    std::string name;
    remote_handle64 handle = 0;
    std::vector<uint64_t> scalars;
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<const void*> pointers;
};

// Outputs the entries write: `successful` (and `r`, `num_points`) = kSuccess,
// pose_quality = kQuality, warm start `initialized` = kInitialized, and so on.
constexpr int kSuccess = 1;
constexpr float kQuality = 0.25f;
constexpr int32_t kInitialized = 7;
constexpr int32_t kNumCameras = 2;
constexpr int32_t kNumAnchors = 3;
constexpr remote_handle64 kOpenedHandle = 0x0123456789abcdefull;
constexpr int kMapBytes = 5;      // save_map / save_anchor write min(capacity, 5) bytes 'M'
constexpr int kPoints = 2;        // get_point_cloud writes min(capacity, 2) points
constexpr int kMaxPoints = 10000;

void reset(int result = 0);
int result();
const std::vector<Recorded>& calls();

} // namespace EntryDouble
