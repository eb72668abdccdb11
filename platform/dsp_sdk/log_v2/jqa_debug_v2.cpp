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

extern "C" void JQA_debug_runtime(int level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    keepFormatted(level, file, line, format, ap);
    va_end(ap);
}
