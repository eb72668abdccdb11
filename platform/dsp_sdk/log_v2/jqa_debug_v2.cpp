// JQA_debug_v2, linked only by programs that take the SDK's formatted log path.
#include "jqa_debug.h"
#include "log_sink.h"

#include <cstdarg>
#include <cstdio>

extern "C" void JQA_debug_v2(int level, const char* file, int line, const char* format, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format ? format : "", ap);
    va_end(ap);
    dsp_sdk_internal::keepLine(level, file, line, text, true);
}
