/*
 * Formats printf-style log lines into a local buffer and passes them to the debug log through one
 * of two entries, cutting text that does not fit.
 */
#include "KpeSdkLog.h"

#include "jqa_debug.h"

#include <cstdio>

namespace {

using FormattedEntry = void (*)(int, const char*, int, const char*, ...);

// The SDK's formatted entry when it is linked, else the plain one with a 256-character line.
void emit(FormattedEntry entry, int level, int fallbackLevel, const char* file, int line, const char* format,
          va_list ap) {
    if (entry) {
        char text[1024];
        vsnprintf(text, sizeof text, format, ap);
        // The finished text goes through "%s" so that percent signs in it are not read as
        // conversions.
        entry(level, file, line, "%s", text);
    } else {
        char text[256];
        vsnprintf(text, sizeof text, format, ap);
        JQA_debug(text, fallbackLevel, file, line);
    }
}

} // namespace

void kpeSdkLog(int level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(&JQA_debug_v2, level, level, file, line, format, ap);
    va_end(ap);
}

void kpeSdkLogPlain(int level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(nullptr, level, level, file, line, format, ap);
    va_end(ap);
}
