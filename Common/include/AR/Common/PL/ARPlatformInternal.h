/*
 * Pieces of the platform layer that the library's own classes and tests use
 * beside the public ar* calls. Not for other code.
 */
#ifndef AR_COMMON_PL_ARPLATFORMINTERNAL_H
#define AR_COMMON_PL_ARPLATFORMINTERNAL_H

#include "AR/Common/PL/ARPlatform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* arThreadCondTimedWait, but its outcome comes back as the result (0 signalled,
 * 8 timed out, -1 bad handle) rather than through the shared error code, which
 * another thread may clear in between. The error code is still set. */
int arPlCondTimedWaitStatus(ARCondHandle cond, ARMutexHandle mutex, unsigned ms);

/* The deadline of a timed wait: now (seconds, nanoseconds) plus ms. */
void arPlDeadlineAfter(int64_t nowSeconds, long nowNanoSeconds, unsigned ms, int64_t* deadlineSeconds,
                       long* deadlineNanoSeconds);

/* The body of the library's own dlerror, which only DSP builds export. */
const char* arPlInstrumentedDlerror(void);

/* Mode string ("r", "w+b", ...) for open flags into mode[4]; -1 when the flags
 * match no row. */
int arPlFileModeFromFlags(unsigned long flags, char mode[4]);

#ifdef __cplusplus
}
#endif

#endif
