/*
 * The kernel library's exported profiling and log entry points. A domain is
 * the global DomainProfiling (kpeProfilingDomainGet); calls given a null
 * domain do nothing and answer -1 where they answer at all.
 */
#ifndef KPE_KPEPROFILING_H
#define KPE_KPEPROFILING_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* kpeProfilingDomainGet(void);
void* kpeProfilingDomainCreate(void); /* null: there are no separate domains */
/* Writes the domain's report into the log and resets its entries. */
void kpeProfilingDomainRelease(void* domain);
int kpeProfilingRegisterLib(void* domain, const char* name, uint32_t offset);
int kpeProfilingBegin(void* domain, const char* name);
int kpeProfilingBeginII(void* domain, const char* name, int a, int b);
void kpeProfilingEnd(void* domain, int index);
int kpeProfilingLogI(void* domain, const char* name, int a);
int kpeProfilingLogII(void* domain, const char* name, int a, int b);
int kpeProfilingDomainGetNextCountingSlot(void* domain, const char* name);
void kpeProfilingDomainUpdateCountingSlot(void* domain, int slot, uint64_t cycles, uint64_t microseconds);

void kpeLoggerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void kpeLoggerVLog(const char* format, va_list args);
void kpeLoggerLogAddNewLineIfNeeded(void);
/* Copy the log out (at most size bytes) and empty it; the bytes copied. */
int dumpLog(char* buffer, int size);
int kpeMath_dumpLog(char* buffer, int size);

/* Kept for the tools that call them; they do nothing. */
void registerDumpBuffer(void);
void kpeTest(void);
/* Run-time address of a word placed in the library, from which a tool works
 * out where the library was loaded (the offset kpeProfilingRegisterLib takes). */
uintptr_t kpe_cal_libbase(void);
uintptr_t kpeMath_cal_libbase(void);

#ifdef __cplusplus
}
#endif

#endif
