// Shared by the platform layer's sources.
#pragma once

#include "AR/Common/PL/ARPlatform.h"

#include <string>

namespace AR {
namespace Common {
namespace PL {

// Stores code in the error code, writes message to the debug log at level 1 and
// gives -1, the usual failure result.
int fail(int code, const char* message);
inline int fail(int code, const std::string& message) {
    return fail(code, message.c_str());
}

// Whole microseconds of the 19.2 MHz timer.
uint64_t nowMicroSeconds();

} // namespace PL
} // namespace Common
} // namespace AR
