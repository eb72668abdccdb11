/*
 * Host stand-in for the processor's cycle counter. The host has no DSP clock,
 * so the count follows the 19.2 MHz system timer at a nominal 1 GHz
 * (ticks x 625 / 12); a test that freezes the timer (nubo_test.h) freezes it too.
 */
#ifndef NUBO_PCYCLES_H
#define NUBO_PCYCLES_H

#ifdef __cplusplus
extern "C" {
#endif

#define NUBO_PCYCLES_HZ 1000000000ull

unsigned long long nubo_get_core_pcycles(void);

#ifdef __cplusplus
}
#endif

#endif
