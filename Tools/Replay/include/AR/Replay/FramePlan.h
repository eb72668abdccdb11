// The frames of a recording as the replay sends them, checked before the
// first one: cam0 and cam1 rows paired by time stamp, every image of a pair
// present, IMU samples present and in order, ground truth in order.
//
// A row pairs with the other camera's unused row nearest in time within
// kPairingToleranceNs; a row left without a partner is never paired with
// another instant, its frame is skipped and counted. Pairs keep cam0's row
// order (stamps that repeat or go back are the tracker's to judge).
#pragma once

#include "AR/SceneGen/Asl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace AR {
namespace Replay {

// Within 1 ms the two images are one instant at any camera rate the tracker takes.
constexpr int64_t kPairingToleranceNs = 1000000;

struct FramePair {
    size_t rows[2] = {0, 0}; // rows of cam0 and cam1 in the recording's tables
};

struct FramePlan {
    std::vector<FramePair> pairs;
    size_t unpaired[2] = {0, 0};  // rows of each camera without a partner
    int64_t firstUnpaired[2] = {0, 0};
};

// False with one message when the recording cannot be replayed: a camera
// table without rows, no row that pairs, an image named by a pair that does
// not exist (the first one and how many), no IMU sample, or IMU or
// ground-truth stamps that do not increase (the first place).
bool planFrames(const std::string& root, const SceneGen::AslRecording& recording, FramePlan& plan,
                std::string& error);

// The note on rows without a partner ("" when every row paired).
std::string unpairedNote(const FramePlan& plan);

} // namespace Replay
} // namespace AR
