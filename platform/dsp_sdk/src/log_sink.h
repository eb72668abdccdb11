// Shared by the two debug-log entry points of the stand-in.
#pragma once

#include <cstdarg>

namespace dsp_sdk_internal {
void keepLine(int level, const char* file, int line, const char* text, bool viaV2);
// Keeps the format and its arguments; the text is made when the line is read.
// A format the store does not know (or too long a string) is formatted at once.
void keepDeferred(int level, const char* file, int line, const char* format, va_list ap);
} // namespace dsp_sdk_internal
