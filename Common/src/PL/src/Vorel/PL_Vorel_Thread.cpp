// Threads, mutexes and conditions over the RTOS.
#include "AR/Common/PL/ARPlatformInternal.h"
#include "PL_Vorel_Private.h"

#include "nubo.h"

#include <cstring>
#include <ctime>

using AR::Common::PL::fail;

// One record per thread, made by arThreadCreate and freed by arThreadDestroy. It owns the stack, a
// second heap block, and carries entry and argument across to trampoline.
struct ARThread_ {
    void* stack;
    nubo_thread_t id;
    ARThreadFunc entry;
    void* argument;
};

namespace {

// Runs on the new thread and reads the record, so the record must outlive this call.
void trampoline(void* p) {
    ARThread_* t = static_cast<ARThread_*>(p);
    t->entry(t->argument);
}

// A mutex handle is the heap address of the RTOS object itself, so a cast is enough to get it
// back.
nubo_mutex_t* mutexOf(ARMutexHandle m) {
    return static_cast<nubo_mutex_t*>(m);
}

nubo_cond_t* condOf(ARCondHandle c) {
    return static_cast<nubo_cond_t*>(c);
}

} // namespace

// Gives null when entry is missing, when memory runs out or when the RTOS refuses the thread; each
// of these paths frees what was allocated before it.
extern "C" ARThreadHandle arThreadCreate(ARThreadFunc entry, void* argument, const char* name) {
    ARThread_* t = static_cast<ARThread_*>(arMemoryAlloc(sizeof(ARThread_)));
    if (!t)
        return nullptr;
    t->stack = arMemoryAlloc(AR_PL_THREAD_STACK_SIZE);
    t->id = 0;
    // Filled in before nubo_thread_create, since the new thread may run, and read them, before
    // that call returns.
    t->entry = entry;
    t->argument = argument;
    // arMemoryFree ignores null, so one cleanup serves both a failed stack allocation and a
    // missing entry.
    if (!t->stack || !entry) {
        arMemoryFree(t->stack);
        arMemoryFree(t);
        return nullptr;
    }
    nubo_thread_attr_t attr;
    nubo_thread_attr_init(&attr);
    nubo_thread_attr_set_priority(&attr, AR_PL_THREAD_PRIORITY);
    nubo_thread_attr_set_stack_size(&attr, AR_PL_THREAD_STACK_SIZE);
    nubo_thread_attr_set_stack_addr(&attr, t->stack);
    if (name) {
        // The array starts zeroed and at most NUBO_THREAD_NAME_LEN - 1 characters are copied, so a
        // longer name is cut but still terminated.
        char cut[NUBO_THREAD_NAME_LEN] = {};
        std::strncpy(cut, name, NUBO_THREAD_NAME_LEN - 1);
        nubo_thread_attr_set_name(&attr, cut);
    }
    if (nubo_thread_create(&t->id, &attr, trampoline, t) != NUBO_EOK) {
        arMemoryFree(t->stack);
        arMemoryFree(t);
        return nullptr;
    }
    return t;
}

// Does not wait for the thread. Join it first, because this frees the stack it runs on and the
// record that trampoline reads.
extern "C" int arThreadDestroy(ARThreadHandle thread) {
    if (!thread)
        return fail(AR_PL_ERROR_HANDLE, "Thread is invalid");
    arMemoryFree(thread->stack);
    arMemoryFree(thread);
    return 0;
}

extern "C" int arThreadJoin(ARThreadHandle thread) {
    if (!thread)
        return fail(AR_PL_ERROR_HANDLE, "Thread is invalid");
    return nubo_thread_join(thread->id, nullptr) == NUBO_EOK ? 0 : -1;
}

extern "C" uint64_t arThreadGetId(ARThreadHandle thread) {
    if (!thread) {
        fail(AR_PL_ERROR_HANDLE, "Thread is invalid");
        return AR_PL_INVALID_THREAD_ID;
    }
    return thread->id;
}

extern "C" uint64_t arThreadGetCurrentThreadId(void) {
    return nubo_thread_get_id();
}

// Only the low 16 bits reach the RTOS: 65541 (0x10005) sets priority 5. A null handle gives -1
// without setting the error code.
extern "C" int arThreadSetPriorityValue(ARThreadHandle thread, unsigned value) {
    if (!thread)
        return -1;
    return nubo_thread_set_priority(thread->id, static_cast<unsigned short>(value & 0xFFFFu)) == NUBO_EOK ? 0 : -1;
}

extern "C" int arThreadGetPriorityValue(ARThreadHandle thread) {
    if (!thread)
        return -1;
    int p = nubo_thread_get_priority(thread->id);
    return p < 0 ? -1 : p;
}

extern "C" int arThreadSetSchedHint(ARThreadHandle /*thread*/, int /*hint*/) {
    return fail(AR_PL_ERROR_FAILED, "arThreadSetSchedHint: NOT IMPLEMENTED!");
}

extern "C" int arThreadGetSchedHint(ARThreadHandle /*thread*/) {
    return fail(AR_PL_ERROR_FAILED, "arThreadGetSchedHint: NOT IMPLEMENTED!");
}

// The RTOS timer counts microseconds, so 250 ms is passed as 250000.
extern "C" void arThreadSleepMilliSeconds(unsigned ms) {
    // 64 bits: a 32-bit product overflows past about 71 minutes.
    nubo_timer_sleep(static_cast<unsigned long long>(ms) * 1000ull);
}

extern "C" ARMutexHandle arThreadMutexCreate(void) {
    nubo_mutex_t* m = static_cast<nubo_mutex_t*>(arMemoryAlloc(sizeof(nubo_mutex_t)));
    if (m)
        nubo_mutex_init(m);
    return m;
}

// Null is accepted and still gives 0, unlike in lock and unlock. No thread may hold the mutex or
// wait for it, as its memory goes back to the heap.
extern "C" int arThreadMutexDestroy(ARMutexHandle mutex) {
    if (mutex) {
        nubo_mutex_destroy(mutexOf(mutex));
        arMemoryFree(mutex);
    }
    return 0;
}

extern "C" int arThreadMutexLock(ARMutexHandle mutex) {
    if (!mutex)
        return -1;
    nubo_mutex_lock(mutexOf(mutex));
    return 0;
}

extern "C" int arThreadMutexUnlock(ARMutexHandle mutex) {
    if (!mutex)
        return -1;
    nubo_mutex_unlock(mutexOf(mutex));
    return 0;
}

// Never blocks. A mutex that is already taken and a null handle both give -1, and neither sets the
// error code.
extern "C" int arThreadMutexTryLock(ARMutexHandle mutex) {
    if (!mutex)
        return -1;
    return nubo_mutex_try_lock(mutexOf(mutex)) == 0 ? 0 : -1;
}

extern "C" ARCondHandle arThreadCondCreate(void) {
    nubo_cond_t* c = static_cast<nubo_cond_t*>(arMemoryAlloc(sizeof(nubo_cond_t)));
    if (c) {
        // Heap memory holds arbitrary bytes; clearing it gives a known value to any field the init
        // call leaves alone.
        std::memset(c, 0, sizeof *c);
        nubo_cond_init(c);
    }
    return c;
}

extern "C" int arThreadCondDestroy(ARCondHandle cond) {
    if (cond) {
        nubo_cond_destroy(condOf(cond));
        arMemoryFree(cond);
    }
    return 0;
}

extern "C" int arThreadCondSignal(ARCondHandle cond) {
    if (!cond)
        return -1;
    nubo_cond_signal(condOf(cond));
    return 0;
}

extern "C" int arThreadCondBroadcast(ARCondHandle cond) {
    if (!cond)
        return -1;
    nubo_cond_broadcast(condOf(cond));
    return 0;
}

// The caller holds the mutex, as with any condition variable. A result of 0 says only that the
// wait returned, so test the awaited state again.
extern "C" int arThreadCondWait(ARCondHandle cond, ARMutexHandle mutex) {
    if (!cond)
        return fail(AR_PL_ERROR_HANDLE, "Condition variable is invalid");
    if (!mutex)
        return fail(AR_PL_ERROR_HANDLE, "Mutex is invalid");
    nubo_cond_wait(condOf(cond), mutexOf(mutex));
    return 0;
}

// Splits ms into seconds and a rest, then carries. From 10 s 900000000 ns, 2350 ms gives 12 s and
// 1250000000 ns, which becomes 13 s 250000000 ns. With nowNanoSeconds below one second the sum
// stays under 2000000000, which fits even a 32-bit long.
extern "C" void arPlDeadlineAfter(int64_t nowSeconds, long nowNanoSeconds, unsigned ms, int64_t* deadlineSeconds,
                                  long* deadlineNanoSeconds) {
    int64_t s = nowSeconds + ms / 1000u;
    long ns = nowNanoSeconds + static_cast<long>(ms % 1000u) * 1000000L;
    if (ns > 999999999L) {
        s += ns / 1000000000L;
        ns %= 1000000000L;
    }
    *deadlineSeconds = s;
    *deadlineNanoSeconds = ns;
}

// Returns AR_PL_ERROR_TIMEOUT itself on a timeout, -1 for a missing handle and 0 for any other
// outcome of the wait.
extern "C" int arPlCondTimedWaitStatus(ARCondHandle cond, ARMutexHandle mutex, unsigned ms) {
    if (!cond)
        return fail(AR_PL_ERROR_HANDLE, "Condition variable is invalid");
    if (!mutex)
        return fail(AR_PL_ERROR_HANDLE, "Mutex is invalid");
    // The RTOS wait takes an absolute time, so the relative ms is added to the clock as read here.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t s;
    long ns;
    arPlDeadlineAfter(now.tv_sec, now.tv_nsec, ms, &s, &ns);
    if (nubo_cond_wait_until(condOf(cond), mutexOf(mutex), s, ns) == NUBO_ETIMEDOUT) {
        arSetError(AR_PL_ERROR_TIMEOUT);
        return AR_PL_ERROR_TIMEOUT;
    }
    return 0;
}

// Folds every failure into -1; the stored error code still tells a timeout from a bad handle.
extern "C" int arThreadCondTimedWait(ARCondHandle cond, ARMutexHandle mutex, unsigned ms) {
    int status = arPlCondTimedWaitStatus(cond, mutex, ms);
    return status == 0 ? 0 : -1;
}
