// JQA_debug_v2 and JQA_debug_runtime, linked only by programs that take the SDK's formatted log path.
#include "jqa_debug.h"
#include "log_sink.h"

#include <cstdarg>
#include <cstdio>

namespace {

void keepFormatted(int level, const char* file, int line, const char* format, va_list ap) {
    char text[4096];
    vsnprintf(text, sizeof text, format ? format : "", ap);
    dsp_sdk_internal::keepLine(level, file, line, text, true);
}

} // namespace

extern "C" void JQA_debug_v2(int level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    keepFormatted(level, file, line, format, ap);
    va_end(ap);
}

// Run-time traces come by the million (the vision kernels trace every call) and
// are read, if at all, by a test: their arguments are kept and the text is made
// when the line is read.
extern "C" void JQA_debug_runtime(int level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    dsp_sdk_internal::keepDeferred(level, file, line, format, ap);
    va_end(ap);
}
