/*
 * Host stand-in for the DSP SDK's debug log.
 *
 * JQA_debug_v2 is declared weak: on the DSP it may be absent, and callers
 * check its address before using it. On the host it is defined only in the
 * separate object library platform_dsp_sdk_log_v2, so a program chooses the
 * path by linking that object or not. Lines from HIGH up are echoed to stderr;
 * the newest lines are kept for tests (dsp_sdk_test.h).
 */
#ifndef PLATFORM_JQA_DEBUG_H
#define PLATFORM_JQA_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

/* Levels as the SDK counts them: 0 low ... 4 fatal. */
#define JQA_LEVEL_LOW 0
#define JQA_LEVEL_MEDIUM 1
#define JQA_LEVEL_HIGH 2
#define JQA_LEVEL_ERROR 3
#define JQA_LEVEL_FATAL 4
/* Run-time traces through the plain entry carry bit 5 on top of their severity. */
#define JQA_LEVEL_RUNTIME 32
#define JQA_LEVEL_RUNTIME_SEVERITY_MASK 31

/* A finished message. */
void JQA_debug(const char* message, int level, const char* file, int line);
/* A printf-style message. */
void JQA_debug_v2(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak, format(printf, 4, 5)));
/* The SDK's newer run-time log entry, weak like JQA_debug_v2 and linked with it.
 * The stand-in keeps the arguments (strings copied) and formats a line only when
 * it is read; format and file are kept by pointer, so they must be literals, as
 * in the SDK's trace macros. */
void JQA_debug_runtime(int level, const char* file, int line, const char* format, ...)
    __attribute__((weak, format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif
