/*
 * The platform layer: flat C-callable functions that hide the DSP platform
 * (C library files, the runtime's allocator, RTOS threads and locks, the
 * free-running 19.2 MHz timer and the SDK debug log) from the library.
 *
 * Results: 0 or a handle on success, -1 or null on failure. A failure also
 * stores a code in the one process-wide error code (below) and, mostly, writes
 * one line to the debug log. The code is shared by all threads; arGetError
 * returns it and clears it.
 *
 * Every function may be called from any thread; file handles are not locked.
 */
#ifndef AR_COMMON_PL_ARPLATFORM_H
#define AR_COMMON_PL_ARPLATFORM_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- error code ---- */
#define AR_PL_ERROR_NONE 0
#define AR_PL_ERROR_PARAMETER 2      /* invalid parameter or file handle */
#define AR_PL_ERROR_ALIGNMENT 3      /* invalid alignment */
#define AR_PL_ERROR_HANDLE 4         /* invalid thread, condition, mutex or timing handle */
#define AR_PL_ERROR_NOT_STARTED 5    /* timing section not started */
#define AR_PL_ERROR_FAILED 6         /* operation failed, or not available here */
#define AR_PL_ERROR_TIMEOUT 8        /* a timed wait ran out */

void _ar_pl_error_init(void);
int arSetError(int code);
int arGetError(void);

/* ---- debug log ---- */
/* Level 0 logs nothing; the tag is not used. A null message gives -1. */
int arLogMessage(int level, const char* tag, const char* message);

/* ---- files ---- */
typedef void* ARFileHandle; /* the C library's stream */

/* Platform-specific extras of a path; no platform here fills them in. */
typedef struct ARFilePathData_ {
    void* reserved;
} ARFilePathData_;
/* A path for the file functions: an owned copy of the text (array delete) and a
 * second owned pointer that the path functions leave null (plain delete). */
typedef struct ARFilePath_ {
    char* name;
    ARFilePathData_* data;
} ARFilePath_;

#define AR_FILE_READ 1ul
#define AR_FILE_WRITE 2ul
#define AR_FILE_APPEND 4ul
#define AR_FILE_CREATE 8ul
#define AR_FILE_TRUNCATE 16ul
#define AR_FILE_BINARY 32ul
#define AR_FILE_TEXT 64ul

ARFileHandle arFileOpen(const ARFilePath_* path, unsigned long flags);
int arFileClose(ARFileHandle file);
int arFileFlush(ARFileHandle file);
/* Item counts; -1 for a null handle or buffer. */
long arFileRead(ARFileHandle file, void* buffer, size_t size, size_t count);
long arFileWrite(ARFileHandle file, const void* data, size_t size, size_t count);
int arFilePrint(ARFileHandle file, const char* format, ...) __attribute__((format(printf, 2, 3)));
int arFilePrintArgs(ARFileHandle file, const char* format, va_list args);
/* Nonzero at end of file; also for a null handle. */
int arFileIsEOF(ARFileHandle file);
int arFileSetPosition(ARFileHandle file, int64_t offset, int origin);
int arFileGetPosition(ARFileHandle file, int64_t* position);
/* Nonzero when the path exists. */
int arFileExists(const ARFilePath_* path);
int arFileDeleteFile(const ARFilePath_* path);
int arFileCreateDirectory(const ARFilePath_* path);
int arFileDeleteEmptyDirectory(const ARFilePath_* path);
/* Not available on this platform (error 6). */
int arFileGetPathInfo(const ARFilePath_* path, void* info);
int arFileGetAbsolutePath(const ARFilePath_* path, char* buffer, unsigned* length);

/* ---- memory ---- */
void* arMemoryAlloc(size_t size);
void* arMemoryRealloc(void* ptr, size_t size);
void arMemoryFree(void* ptr);
/* Alignment 1, 2, 4, ..., 256; the raw block's address sits in the word below
 * the returned pointer. Free with arMemoryFreeAligned. */
void* arMemoryAllocAligned(size_t size, size_t alignment);
void arMemoryFreeAligned(void* ptr);

/* ---- threads, mutexes, conditions ---- */
typedef struct ARThread_* ARThreadHandle;
typedef void* ARMutexHandle;
typedef void* ARCondHandle;
typedef void* (*ARThreadFunc)(void* argument);

#define AR_PL_THREAD_STACK_SIZE 2097152u
#define AR_PL_THREAD_PRIORITY 192u
#define AR_PL_INVALID_THREAD_ID 4294967295ull

/* Starts entry(argument) on a new thread with a 2 MiB stack at priority 192;
 * the name (may be null) is cut to 15 characters. */
ARThreadHandle arThreadCreate(ARThreadFunc entry, void* argument, const char* name);
/* Frees stack and record; it neither stops nor joins the thread. */
int arThreadDestroy(ARThreadHandle thread);
int arThreadJoin(ARThreadHandle thread);
uint64_t arThreadGetId(ARThreadHandle thread);
uint64_t arThreadGetCurrentThreadId(void);
int arThreadSetPriorityValue(ARThreadHandle thread, unsigned value);
int arThreadGetPriorityValue(ARThreadHandle thread);
int arThreadSetSchedHint(ARThreadHandle thread, int hint);
int arThreadGetSchedHint(ARThreadHandle thread);
void arThreadSleepMilliSeconds(unsigned ms);

ARMutexHandle arThreadMutexCreate(void);
int arThreadMutexDestroy(ARMutexHandle mutex);
int arThreadMutexLock(ARMutexHandle mutex);
int arThreadMutexUnlock(ARMutexHandle mutex);
/* 0 when taken, -1 when busy or null. */
int arThreadMutexTryLock(ARMutexHandle mutex);

ARCondHandle arThreadCondCreate(void);
int arThreadCondDestroy(ARCondHandle cond);
int arThreadCondSignal(ARCondHandle cond);
int arThreadCondBroadcast(ARCondHandle cond);
int arThreadCondWait(ARCondHandle cond, ARMutexHandle mutex);
/* 0 when signalled; -1 with error 8 when ms passed. The mutex is held again. */
int arThreadCondTimedWait(ARCondHandle cond, ARMutexHandle mutex, unsigned ms);

/* ---- time ---- */
double arTimeGetSeconds(void);
uint64_t arTimeGetNanoSeconds(void);
uint64_t arTimeGetTimestamp(void);
int64_t arTimeGetTimestampFromSeconds(double seconds);
double arTimeGetSecondsFromTimestamp(uint64_t timestamp);
uint64_t arTimeGetTimestampFromNanoSeconds(uint64_t nanoseconds);
uint64_t arTimeGetNanoSecondsFromTimestamp(uint64_t timestamp);
int arTimeGetTimeZone(void);
int arTimeGetLocalTime(unsigned* year, unsigned* month, unsigned* day, unsigned* hour, unsigned* minute,
                       unsigned* second);
int arTimeGetGMTDateTime(char* buffer, unsigned* size);

/* ---- timing sections ---- */
typedef struct _ARTimingInfo {
    int started;
    uint64_t startMicroSeconds;
} _ARTimingInfo;
typedef _ARTimingInfo* ARTimingHandle;

void _ar_pl_timing_reset(ARTimingHandle timing);
ARTimingHandle arTimingCreate(void);
int arTimingDestroy(ARTimingHandle timing);
int arTimingBeginSection(ARTimingHandle timing);
int arTimingEndSection(ARTimingHandle timing, uint64_t* durationMicroSeconds);
int arTimingGetElapsedTime(ARTimingHandle timing, uint64_t* durationMicroSeconds);

#ifdef __cplusplus
}
#endif

#endif /* AR_COMMON_PL_ARPLATFORM_H */
