/*
 * Test controls of the host RTOS stand-in. Production code never includes this.
 */
#ifndef NUBO_TEST_H
#define NUBO_TEST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Number of vector units granted (0 at start: callers take their scalar paths). */
void nubo_test_set_kpe_units(unsigned int units);
/* Refuse (nonzero) or allow (0) try_lock in the given mode (0 or 1). */
void nubo_test_refuse_kpe_mode(unsigned int mode, int refuse);
/* Hardware thread count reported by nubo_sysenv_get_max_hw_threads; 0 restores the host's. */
void nubo_test_set_max_hw_threads(unsigned int count);
/* When set, nubo_timer_sleep calls hook(microseconds, context) instead of sleeping.
 * A null hook restores real sleeping. */
typedef void (*nubo_sleep_hook_t)(unsigned long long microseconds, void* context);
void nubo_test_set_sleep_hook(nubo_sleep_hook_t hook, void* context);

/* Threads now blocked in nubo_cond_wait or nubo_cond_wait_until, process-wide.
 * A caller counts from inside the wait's mutex, so a thread counted here has
 * done what it did under that mutex before it waited. */
unsigned int nubo_test_cond_waiters(void);

/* Freeze the 19.2 MHz timer at the given tick count; advance moves a frozen
 * timer forward. release returns it to the monotonic clock. */
void nubo_test_set_ticks(unsigned long long ticks);
void nubo_test_advance_ticks(unsigned long long ticks);
void nubo_test_release_ticks(void);

#ifdef __cplusplus
}
#endif

#endif /* NUBO_TEST_H */
