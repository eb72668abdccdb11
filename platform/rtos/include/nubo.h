/*
 * Host stand-in for the DSP's real-time operating system services.
 *
 * The DSP build links the RTOS itself; on a general-purpose host this thin
 * layer over POSIX threads gives the same calls with the behaviour that the
 * library relies on: named threads on caller-allocated stacks, priorities that
 * are stored and read back and that the host's scheduler follows as far as an
 * unprivileged process may (nubo_host.h), 32-bit event sets, counting semaphores, a
 * microsecond sleep and the vector unit's lock. Every call may be made from
 * any thread; waits block without spinning.
 *
 * Tests steer the host-only parts (vector units, hardware thread count, sleep)
 * through nubo_test.h.
 */
#ifndef NUBO_H
#define NUBO_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NUBO_EOK 0
#define NUBO_EFAILED (-1)
#define NUBO_ETIMEDOUT 1

#define NUBO_THREAD_NAME_LEN 16 /* 15 characters and a NUL */

typedef unsigned int nubo_thread_t;

typedef struct {
    char name[NUBO_THREAD_NAME_LEN];
    unsigned short priority;
    unsigned int stack_size;
    void* stack_addr; /* caller-allocated, at least stack_size bytes */
} nubo_thread_attr_t;

/* Attribute record helpers; the name is cut to 15 characters. */
void nubo_thread_attr_init(nubo_thread_attr_t* attr);
void nubo_thread_attr_set_name(nubo_thread_attr_t* attr, const char* name);
void nubo_thread_attr_set_priority(nubo_thread_attr_t* attr, unsigned short priority);
void nubo_thread_attr_set_stack_size(nubo_thread_attr_t* attr, unsigned int size);
void nubo_thread_attr_set_stack_addr(nubo_thread_attr_t* attr, void* addr);

/* Runs entry(arg) on a new thread; writes the id before the thread can read it. */
int nubo_thread_create(nubo_thread_t* id, nubo_thread_attr_t* attr, void (*entry)(void*), void* arg);
/* Waits for the thread's end; status (may be null) gets its exit status. */
int nubo_thread_join(nubo_thread_t id, int* status);
/* Ends the calling thread with the given status. */
void nubo_thread_exit(int status);
nubo_thread_t nubo_thread_get_id(void);
/* Copies the caller's name (NUL-terminated, cut to max_len - 1). */
void nubo_thread_get_name(char* name, unsigned char max_len);
/* Negative when the id is unknown. */
int nubo_thread_get_priority(nubo_thread_t id);
/* A lower value is more urgent; it is stored and read back as set. On the
 * host the thread's scheduling class follows (nubo_host.h): from 189 on each
 * step is one nice level above the process's own, and from 193 on the thread
 * is also SCHED_BATCH. An unprivileged host process can lower a class but
 * never raise it again, so the class of a thread made at a priority other
 * than the library's default 192 (a pool's worker, which runs a job at its
 * dispatcher's priority and then takes its own back) stays where it is. */
int nubo_thread_set_priority(nubo_thread_t id, unsigned short priority);

int nubo_sysenv_get_max_hw_threads(unsigned int* count);

typedef struct {
    pthread_mutex_t m;
} nubo_mutex_t;
void nubo_mutex_init(nubo_mutex_t* mutex);
void nubo_mutex_destroy(nubo_mutex_t* mutex);
void nubo_mutex_lock(nubo_mutex_t* mutex);
void nubo_mutex_unlock(nubo_mutex_t* mutex);
/* 0 when the mutex was taken, nonzero when it is held elsewhere. */
int nubo_mutex_try_lock(nubo_mutex_t* mutex);

typedef struct {
    pthread_cond_t c;
} nubo_cond_t;
void nubo_cond_init(nubo_cond_t* cond);
void nubo_cond_destroy(nubo_cond_t* cond);
void nubo_cond_signal(nubo_cond_t* cond);
void nubo_cond_broadcast(nubo_cond_t* cond);
void nubo_cond_wait(nubo_cond_t* cond, nubo_mutex_t* mutex);
/* Host addition (the target RTOS has no bounded wait): waits until signalled
 * or until the absolute CLOCK_REALTIME deadline passes (nanoseconds outside
 * 0 .. 999999999 carry into the seconds). Returns NUBO_EOK or NUBO_ETIMEDOUT;
 * the mutex is held again in both cases. */
int nubo_cond_wait_until(nubo_cond_t* cond, nubo_mutex_t* mutex, int64_t deadline_sec, long deadline_nsec);

/* A set of 32 event bits. */
typedef struct {
    pthread_mutex_t m;
    pthread_cond_t c;
    unsigned int bits;
} nubo_signal_t;
void nubo_signal_init(nubo_signal_t* signal);
void nubo_signal_destroy(nubo_signal_t* signal);
/* Returns the bits once any bit of mask is set; clears none. attribute is unused (0). */
unsigned int nubo_signal_wait(nubo_signal_t* signal, unsigned int mask, unsigned int attribute);
/* The bits now, read without blocking (a reader may spin on it). */
unsigned int nubo_signal_get(nubo_signal_t* signal);
void nubo_anysignal_set(nubo_signal_t* signal, unsigned int mask);
void nubo_anysignal_clear(nubo_signal_t* signal, unsigned int mask);

typedef struct {
    pthread_mutex_t m;
    pthread_cond_t c;
    unsigned int count;
} nubo_sem_t;
int nubo_sem_init_val(nubo_sem_t* sem, unsigned short value);
int nubo_sem_destroy(nubo_sem_t* sem);
/* Waits for a positive count, then decrements it. */
int nubo_sem_down(nubo_sem_t* sem);
int nubo_sem_add(nubo_sem_t* sem, unsigned int n);

int nubo_timer_sleep(unsigned long long microseconds);

/* The free-running 19.2 MHz system timer, in ticks since start-up. On the host
 * it follows the monotonic clock unless a test sets it (nubo_test.h). */
unsigned long long nubo_sysclock_get_hw_ticks(void);
#define NUBO_SYSCLOCK_HZ 19200000ull

/* Vector unit: bits 8-15 of get_units hold the number of units usable in
 * 128-byte mode. try_lock (mode 1: 128-byte vectors, 0: 64-byte) returns 0 when
 * a unit was taken for the calling thread; get_lock_val is then 1 until
 * nubo_kpe_unlock releases it. */
unsigned int nubo_kpe_get_units(void);
int nubo_kpe_try_lock(unsigned int mode);
int nubo_kpe_get_lock_val(void);
int nubo_kpe_unlock(void);

/* Lock-free stack of caller-owned nodes. A stack is one word, 0 when empty;
 * a node is any block whose first word serves as its link while it is on the
 * stack. The DSP uses a load-locked/store-conditional pair; the host keeps a
 * 16-bit push count in the top bits of the head word so that a node popped and
 * pushed back between another thread's read and swap cannot pass the swap
 * (user-space pointers of the host fit in 48 bits). Nodes must stay readable
 * while any thread may still pop them. */
void vorel_lifo_push(void** head, void* node);
/* Null when the stack is empty. */
void* vorel_lifo_pop(void** head);

/* The spin-wait step (the DSP's pause with operand 92); on the host a pause hint. */
void vorel_pause(void);
/* Bytes between the current stack pointer and the calling thread's stack limit. */
unsigned int vorel_available_stack(void);

#ifdef __cplusplus
}
#endif

#endif /* NUBO_H */
