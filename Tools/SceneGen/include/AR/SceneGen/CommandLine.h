// The scenegen command line:
//   scenegen FOLDER [--duration S] [--size WxH] [--rate HZ] [--variant noise-free|noisy|faults|blackout]
//                   [--motion default|pan|walk|loop|turn] [--start X,Y,Z,YAW] [--still S]
//                   [--texture checker|random] [--line-time S] [--supersample N] [--seed N] [--blackout AT,SECONDS]
//                   [--gyro-spike AT,RADS[,x|y|z]] [--exposure GAIN[,START,SECONDS]]
// --start puts the still pose elsewhere in the room (metres) and turns its
// attitude about gravity (degrees), for a second pass through the same scene.
// --still sets the seconds the device rests before the motion; 0 starts the
// recording with the motion under way (no ramp either).
// --blackout moves the blackout variant's black frames (seconds from the start
// and their length; default 40 % of the duration for 2 s).
// --gyro-spike sets the gyroscope's reading about one body axis (default x)
// to RADS in every IMU sample of the first frame at or after AT seconds, in
// any variant.
// --exposure multiplies every grey by GAIN (clipped at 255); with START and
// SECONDS the gain goes from START at the first frame to GAIN over SECONDS,
// an auto-exposure settling.
// Defaults: 12 s, 640x480, 30 Hz, the default motion, the checker texture,
// global shutter (line time 0), supersample 2, seed 1; the variant is the
// caller's (the scenegen program's is noisy).
#pragma once

#include "AR/SceneGen/Sequence.h"

#include <string>
#include <vector>

namespace AR {
namespace SceneGen {

// False with a one-line reason in error for unknown options, missing or
// malformed values, or no folder. Ranges are checked by the generator.
bool parseCommandLine(const std::vector<std::string>& args, SequenceConfig& config, std::string& folder,
                      std::string& error);

const char* commandLineUsage();

} // namespace SceneGen
} // namespace AR
