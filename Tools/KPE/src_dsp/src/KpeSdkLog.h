// Lines for the DSP SDK's debug log, the way the kernel library writes them.
#pragma once

#include <cstdarg>

// Through JQA_debug_v2 when the SDK provides it, else formatted into 256
// characters (longer text is cut) and passed to JQA_debug.
void kpeSdkLog(int level, const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

// Through the SDK's newer JQA_debug_runtime at `level` when it is present,
// else formatted into 256 characters and passed to JQA_debug at `fallbackLevel`.
void kpeSdkLogRuntime(int level, int fallbackLevel, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
