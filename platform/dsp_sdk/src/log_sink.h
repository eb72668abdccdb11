// Shared by the two debug-log entry points of the stand-in.
#pragma once

namespace dsp_sdk_internal {
void keepLine(int level, const char* file, int line, const char* text, bool viaV2);
}
