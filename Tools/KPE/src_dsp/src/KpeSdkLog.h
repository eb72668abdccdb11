// Lines for the DSP SDK's debug log, the way the kernel library writes them.
#pragma once

#include "jqa_debug.h"

#include <cstdarg>

// Through JQA_debug_v2 when the SDK provides it, else formatted into 256
// characters (longer text is cut) and passed to JQA_debug.
void kpeSdkLog(int level, const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

// The plain entry's form: formatted into 256 characters and passed to JQA_debug.
void kpeSdkLogPlain(int level, const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

// Through the SDK's newer JQA_debug_runtime at `level` when it is present (its
// arguments handed on as they are: the SDK formats only the traces it shows),
// else formatted into 256 characters and passed to JQA_debug at `fallbackLevel`.
#define KPE_SDK_LOG_RUNTIME(level, fallbackLevel, file, line, ...)                                                   \
    do {                                                                                                           \
        if (&JQA_debug_runtime != nullptr)                                                                         \
            JQA_debug_runtime(level, file, line, __VA_ARGS__);                                                     \
        else                                                                                                       \
            kpeSdkLogPlain(fallbackLevel, file, line, __VA_ARGS__);                                                \
    } while (0)
