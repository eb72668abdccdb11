// TOLVAKWorkerPool: RTOS threads made once that wait for jobs in five job
// slots and run them. Two 32-bit signal sets carry the slots' state ("empty":
// slot free, "queued": slot holds a job); bit 31 of both is the kill bit that
// ends the threads when the pool goes.
//
// Submitters serialise on the submit mutex, workers claim a job under the
// take mutex; a job runs after its worker let go of the take mutex, so jobs
// run in parallel. An idle worker watches the slots for a short while before
// it sleeps. A pool whose construction failed runs every job on the
// submitting thread.
#pragma once

#include "AR/Common/Logger.h"

#include "jqa_debug.h"
#include "nubo.h"
#include "wrap_malloc.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace AR {
namespace Common {
namespace Vorel {

// The pools' lines go to the SDK debug log at level 2 with their header's path.
extern const char* const kWorkerPoolHeader;
extern const char* const kWorkQueueHeader;
void workerPoolLogAt(const char* header, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void workerPoolLog(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

struct TolvakJob {
    void (*function)(void*);
    void* argument;
};

template <bool USING_VMEM, unsigned MAX_TEMPLATE_WORKERS, bool FOR_KPE, unsigned short THREAD_PRIORITY_WORKERPOOL,
          unsigned TOLVAK_WORKER_THREAD_STACK_SZ>
class TOLVAKWorkerPool {
public:
    static constexpr unsigned SLOT_MASK = 0x1Fu;
    static constexpr unsigned KILL_BIT = 0x80000000u;
    static constexpr unsigned NUM_SLOTS = 5;

    struct PoolRecord {
        nubo_signal_t empty;
        nubo_signal_t queued;
        nubo_mutex_t submitMutex;
        nubo_mutex_t takeMutex;
        unsigned mask;
        unsigned numWorkers;
        TolvakJob slots[NUM_SLOTS];
        nubo_thread_t threadIds[MAX_TEMPLATE_WORKERS];
        void* stacks[MAX_TEMPLATE_WORKERS];
        TOLVAKWorkerPool* owner;
    };

    TOLVAKWorkerPool() = default;
    TOLVAKWorkerPool(const TOLVAKWorkerPool&) = delete;
    TOLVAKWorkerPool& operator=(const TOLVAKWorkerPool&) = delete;
    ~TOLVAKWorkerPool() { destroyPool(); }

    // Builds the threads; on any failure the pool stays unbuilt (jobs run inline).
    void tolvak_worker_constructor() {
        workerPoolLog(269, "In NuboWorkerPool:%s constructor", name);
        unsigned count = 0;
        if (nubo_sysenv_get_max_hw_threads(&count) != NUBO_EOK) {
            count = MAX_TEMPLATE_WORKERS;
            workerPoolLog(275, "Failed to get number of threads. Defaulting to %u", MAX_TEMPLATE_WORKERS);
        } else {
            workerPoolLog(280, "nubo_sysenv_get_max_hw_threads() #threads = %u", count);
        }
        if (count > MAX_TEMPLATE_WORKERS) {
            workerPoolLog(288, "NuboWorkerPool:%s:Limiting number of threads to maximum supported value %u", name,
                          MAX_TEMPLATE_WORKERS);
            // Named by hand: the sink keeps 100 characters of the function, and this
            // template's signature spends them all on its parameter list.
            logError("0", kWorkerPoolHeader, "AR::Common::Vorel::TOLVAKWorkerPool::tolvak_worker_constructor()", 289);
            count = MAX_TEMPLATE_WORKERS;
        }
        // A report of no threads would leave every submitted job waiting forever.
        if (count == 0)
            count = 1;
        workerPoolLog(303, "NuboWorkerPool:%s:Constructing workerPool to maximum value %u", name, count);

        char* stackBlock = static_cast<char*>(__wrap_malloc(size_t(count) * TOLVAK_WORKER_THREAD_STACK_SZ));
        if (!stackBlock) {
            workerPoolLog(351, "NuboWorkerPool:%s:Could not allocate memory for worker pool!!", name);
            return;
        }
        void* recordBlock = __wrap_malloc(sizeof(PoolRecord));
        if (!recordBlock) {
            workerPoolLog(359, "NuboWorkerPool:%s: Could not allocate memory for pool structure!!", name);
            __wrap_free(stackBlock);
            return;
        }
        auto* record = new (recordBlock) PoolRecord();
        for (unsigned i = 0; i < MAX_TEMPLATE_WORKERS; ++i) {
            record->threadIds[i] = 0;
            record->stacks[i] = nullptr;
        }
        nubo_signal_init(&record->empty);
        nubo_signal_init(&record->queued);
        nubo_mutex_init(&record->submitMutex);
        nubo_mutex_init(&record->takeMutex);
        record->mask = SLOT_MASK;
        nubo_anysignal_set(&record->empty, SLOT_MASK);
        record->mask |= KILL_BIT;
        record->numWorkers = count;
        record->owner = this;
        mStackBlock = stackBlock;

        char threadName[] = "cmp0";
        for (unsigned i = 0; i < count; ++i) {
            nubo_thread_attr_t attr;
            nubo_thread_attr_init(&attr);
            nubo_thread_attr_set_name(&attr, threadName);
            nubo_thread_attr_set_priority(&attr, THREAD_PRIORITY_WORKERPOOL);
            nubo_thread_attr_set_stack_size(&attr, TOLVAK_WORKER_THREAD_STACK_SZ);
            record->stacks[i] = stackBlock + size_t(i) * TOLVAK_WORKER_THREAD_STACK_SZ;
            nubo_thread_attr_set_stack_addr(&attr, record->stacks[i]);
            threadName[3] = threadName[3] == '9' ? '0' : char(threadName[3] + 1);
            if (nubo_thread_create(&record->threadIds[i], &attr, &tolvak_worker_main, record) != NUBO_EOK) {
                workerPoolLog(423, "NuboWorkerPool:%s:Could not launch worker threads!", name);
                record->threadIds[i] = 0;
                release(record);
                return;
            }
        }
        pool = record;
        initialised = 1;
        numThreads = count;
    }

    // Runs at once on the calling thread when the pool is unbuilt or the
    // caller is one of its threads; a pool being destroyed drops the job.
    void submit(const TolvakJob& job) {
        PoolRecord* record = pool;
        if (!record || isPoolThread(record)) {
            job.function(job.argument);
            return;
        }
        nubo_mutex_lock(&record->submitMutex);
        nubo_signal_wait(&record->empty, record->mask, 0);
        const unsigned empty = nubo_signal_get(&record->empty);
        if (empty & KILL_BIT) {
            nubo_mutex_unlock(&record->submitMutex);
            return;
        }
        const unsigned b = unsigned(__builtin_ctz(empty & SLOT_MASK));
        record->slots[b] = job;
        nubo_anysignal_clear(&record->empty, 1u << b);
        nubo_anysignal_set(&record->queued, 1u << b);
        nubo_mutex_unlock(&record->submitMutex);
    }

    // submit for each of n jobs, posted together: the workers are woken once
    // for all of them. Jobs that find the kill bit are dropped.
    void submitAll(const TolvakJob* jobs, unsigned n) {
        PoolRecord* record = pool;
        if (!record || isPoolThread(record)) {
            for (unsigned i = 0; i < n; ++i)
                jobs[i].function(jobs[i].argument);
            return;
        }
        nubo_mutex_lock(&record->submitMutex);
        for (unsigned i = 0; i < n;) {
            nubo_signal_wait(&record->empty, record->mask, 0);
            const unsigned empty = nubo_signal_get(&record->empty);
            if (empty & KILL_BIT)
                break;
            unsigned free = empty & SLOT_MASK, posted = 0;
            for (; free != 0 && i < n; ++i) {
                const unsigned b = unsigned(__builtin_ctz(free));
                free &= free - 1;
                record->slots[b] = jobs[i];
                posted |= 1u << b;
            }
            nubo_anysignal_clear(&record->empty, posted);
            nubo_anysignal_set(&record->queued, posted);
        }
        nubo_mutex_unlock(&record->submitMutex);
    }

    // A worker that ran a job watches for the next one this long before it
    // sleeps: the jobs of one frame come in bursts tens of microseconds
    // apart, and a sleeping thread's wake-up costs more than that on a host.
    static constexpr unsigned long long SPIN_TICKS = NUBO_SYSCLOCK_HZ / 40000; // 25 us

    static void tolvak_worker_main(void* argument) {
        auto* record = static_cast<PoolRecord*>(argument);
        const nubo_thread_t self = nubo_thread_get_id();
        workerPoolLog(200, "%s:Worker:%d:Prio:%d: started...", record->owner->name, int(self),
                      nubo_thread_get_priority(self));
        // Idle workers wait for a job side by side and only try the take
        // mutex to claim one, so that a posted job wakes them all at once
        // instead of one after another through the mutex.
        for (;;) {
            const int claimed = claimWhileSpinning(record);
            if (claimed < 0)
                return;
            if (claimed == 0)
                nubo_signal_wait(&record->queued, record->mask, 0);
        }
    }

    unsigned getNumThreads() const { return numThreads; }
    bool isBuilt() const { return pool != nullptr; }

    const char* name = "NuboWorkerPool";
    unsigned numThreads = 1;
    PoolRecord* pool = nullptr;
    int initialised = 0;

private:
    // Claims and runs queued jobs until none came for SPIN_TICKS: 1 when it
    // ran one or more, 0 when it ran none, -1 when the kill bit ends the thread.
    static int claimWhileSpinning(PoolRecord* record) {
        int ran = 0;
        unsigned long long until = nubo_sysclock_get_hw_ticks() + SPIN_TICKS;
        for (unsigned i = 1;; ++i) {
            if ((nubo_signal_get(&record->queued) & record->mask) != 0 &&
                nubo_mutex_try_lock(&record->takeMutex) == NUBO_EOK) {
                const unsigned queued = nubo_signal_get(&record->queued) & record->mask;
                const unsigned b = queued == 0 ? NUM_SLOTS : unsigned(__builtin_ctz(queued));
                if (b < NUM_SLOTS) {
                    const TolvakJob job = record->slots[b];
                    nubo_anysignal_clear(&record->queued, 1u << b);
                    nubo_anysignal_set(&record->empty, 1u << b);
                    nubo_mutex_unlock(&record->takeMutex);
                    job.function(job.argument);
                    ran = 1;
                    until = nubo_sysclock_get_hw_ticks() + SPIN_TICKS;
                    continue;
                }
                nubo_mutex_unlock(&record->takeMutex);
                if (b == 31)
                    return -1;
                if (queued != 0)
                    workerPoolLog(223, "Worker pool received invalid job %d", int(b));
            }
            vorel_pause();
            if (i % 32 == 0 && nubo_sysclock_get_hw_ticks() > until)
                return ran;
        }
    }

    bool isPoolThread(const PoolRecord* record) const {
        const nubo_thread_t self = nubo_thread_get_id();
        for (unsigned i = 0; i < record->numWorkers; ++i)
            if (record->threadIds[i] != 0 && record->threadIds[i] == self)
                return true;
        return false;
    }

    // Ends the threads started so far and frees everything.
    void release(PoolRecord* record) {
        nubo_anysignal_set(&record->empty, KILL_BIT);
        nubo_anysignal_set(&record->queued, KILL_BIT);
        for (unsigned i = 0; i < record->numWorkers; ++i)
            if (record->threadIds[i] != 0)
                nubo_thread_join(record->threadIds[i], nullptr);
        nubo_mutex_destroy(&record->submitMutex);
        nubo_mutex_destroy(&record->takeMutex);
        nubo_signal_destroy(&record->empty);
        nubo_signal_destroy(&record->queued);
        __wrap_free(mStackBlock);
        mStackBlock = nullptr;
        record->~PoolRecord();
        __wrap_free(record);
    }

    void destroyPool() {
        if (!pool)
            return;
        workerPoolLog(436, "In NuboWorkerPool:%s: destructor", name);
        PoolRecord* record = pool;
        pool = nullptr;
        initialised = 0;
        release(record);
    }

    char* mStackBlock = nullptr;
};

} // namespace Vorel
} // namespace Common
} // namespace AR
