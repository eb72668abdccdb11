/*
 * Host stand-in for the vision SDK's vector-unit lock.
 *
 * tolvak_kpe_lock takes a vector unit for the calling thread through the RTOS
 * (nubo_kpe_try_lock) and answers with the vector length in bytes: mode 2 asks
 * for 128-byte vectors, mode 1 for 64-byte ones. -1 when no unit is granted.
 * Tests can refuse grants (dsp_sdk_test.h) on top of the RTOS's own controls.
 */
#ifndef PLATFORM_TOLVAK_KPE_H
#define PLATFORM_TOLVAK_KPE_H

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVAK_KPE_MODE_64B 1
#define TOLVAK_KPE_MODE_128B 2

int tolvak_kpe_lock(int mode, int read_only);
/* Releases the unit the calling thread holds; -1 when it holds none. */
int tolvak_kpe_unlock(void);

#ifdef __cplusplus
}
#endif

#endif
