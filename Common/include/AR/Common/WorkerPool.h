// Worker pools that spread an inner loop over the DSP's hardware threads.
//
// dispatch(f, count, mode) calls f(i) once for every i below count and returns
// when all calls returned. Mode 0, or a pool made inline-only, runs the whole
// loop on the calling thread, and so does a dispatch whose work has cost less
// than the pool's hand-over. Otherwise N work items go into a lock-free
// queue, N spinning jobs go to the pool's threads, every item takes indices
// from one shared counter, and the dispatcher waits for the last spinning job
// to leave. A dispatch allocates nothing.
//
// One pool serves one dispatch at a time, and a work item must not dispatch on
// the pool that runs it. PoolOfWorkerPool lends two process-wide pools (4
// workers, priority 188) to one borrower each; a third borrower gets a pool
// that runs inline.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/NuboWorkerPool.h"
#include "AR/Common/ObjectPoolImpl.h"
#include "AR/Common/WaitFreeLockFreeQ.h"

#include "nubo.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <type_traits>

namespace AR {
namespace Common {

enum WorkerPoolMultithreadMode { WORKERPOOL_SINGLE_THREADED = 0, WORKERPOOL_MULTI_THREADED = 1 };

namespace Internal {

template <typename WORK, unsigned N>
class SpinWorkerPoolST {
public:
    virtual ~SpinWorkerPoolST() = default;
    virtual void startSpinWorkers() {}
    virtual void stopSpinWorkers() {}

protected:
    WaitFreeLockFreeQ<WORK, (1u << N), NoMutexLockable> mQueue;
    bool mLeaveWhenEmpty = false;
};

template <typename WORK, unsigned N, typename POOL, unsigned N2, bool INHERIT>
class SpinWorkerPool : public SpinWorkerPoolST<WORK, N>, public POOL {
    static_assert(N == N2, "both counts are the pool's worker count");

public:
    static constexpr unsigned WORKERS = N;

    SpinWorkerPool() {
        this->mLeaveWhenEmpty = true;
        for (unsigned i = 0; i < N; ++i) {
            mRecords[i] = WorkerRecord{&mPending, int(i), this, 0};
            mJobs[i] = Vorel::TolvakJob{&callBackForMT, &mRecords[i]};
        }
        this->name = "NuboWorkerPool";
        this->tolvak_worker_constructor();
    }

    void startSpinWorkers() override {
        mState.store(1);
        mSpin = [this](int worker) { spinLoop(worker); };
        mPending.store(int(N));
        nubo_sem_init_val(&mDone, 0);
        const int priority = nubo_thread_get_priority(nubo_thread_get_id());
        for (unsigned i = 0; i < N; ++i)
            mRecords[i].priority = static_cast<uint16_t>(priority < 0 ? 0 : priority);
        this->submitAll(mJobs, N);
    }

    void stopSpinWorkers() override {
        mState.store(2);
        // Most dispatches of a frame are over within tens of microseconds:
        // the dispatcher watches for the last worker before it sleeps.
        const unsigned long long until = nubo_sysclock_get_hw_ticks() + POOL::SPIN_TICKS;
        for (unsigned i = 1; mPending.load(std::memory_order_acquire) != 0; ++i) {
            vorel_pause();
            if (i % 32 == 0 && nubo_sysclock_get_hw_ticks() > until)
                break;
        }
        nubo_sem_down(&mDone);
        nubo_sem_destroy(&mDone);
    }

private:
    struct WorkerRecord {
        std::atomic<int>* pending;
        int workerIndex;
        SpinWorkerPool* pool;
        uint16_t priority;
    };

    static void callBackForMT(void* argument) {
        auto* record = static_cast<WorkerRecord*>(argument);
        SpinWorkerPool* pool = record->pool;
        const nubo_thread_t self = nubo_thread_get_id();
        int saved = 0;
        // The worker runs the job at its dispatcher's priority and takes its own back after it.
        if (INHERIT) {
            saved = nubo_thread_get_priority(self);
            nubo_thread_set_priority(self, record->priority);
        }
        pool->mSpin(record->workerIndex);
        if (record->pending->fetch_sub(1) == 1)
            nubo_sem_add(&pool->mDone, 1);
        if (INHERIT && saved >= 0)
            nubo_thread_set_priority(self, static_cast<unsigned short>(saved));
    }

    void spinLoop(int /*worker*/) {
        for (;;) {
            uint32_t index = 0;
            if (!this->mQueue.pop(index)) {
                if (this->mLeaveWhenEmpty)
                    return;
                vorel_pause();
                if (mState.load() == 2)
                    return;
                continue;
            }
            if (index >= this->mQueue.NODE_COUNT) {
                Vorel::workerPoolLogAt(Vorel::kWorkQueueHeader, 117, "Freeing buffer NOT from the pool p:%p qBuf:%p N%d",
                                     static_cast<void*>(this->mQueue.nodes() + index),
                                     static_cast<void*>(this->mQueue.nodes()), int(this->mQueue.NODE_COUNT));
                continue;
            }
            WORK* item = this->mQueue.nodeAt(index);
            const WORK work = *item;
            work.function(work.argument);
            this->mQueue.freeNode(item);
        }
    }

    std::function<void(int)> mSpin;
    WorkerRecord mRecords[N];
    Vorel::TolvakJob mJobs[N];
    std::atomic<int> mPending{0};
    nubo_sem_t mDone;
    std::atomic<int> mState{2};
};

} // namespace Internal

template <typename RealSpinPool>
class WorkerPoolBase : public RealSpinPool {
public:
    using InternalKernel = std::function<void(int)>;
    static constexpr unsigned WORKERPOOL_DEFAULT_WORKERS = RealSpinPool::WORKERS;

    explicit WorkerPoolBase(bool inlineOnly = false) : mInlineOnly(inlineOnly) {}
    ~WorkerPoolBase() override = default;

    bool isInlineOnly() const { return mInlineOnly; }

    // Runs kernel on n work items; each gets the next worker index.
    void realDispatch(const InternalKernel& kernel, WorkerPoolMultithreadMode mode, unsigned n) {
        if (mode == WORKERPOOL_SINGLE_THREADED || mInlineOnly) {
            kernel(0);
            return;
        }
        Caller caller{{0}, &kernel};
        unsigned queued = 0;
        for (unsigned i = 0; i < n; ++i) {
            Work* node = this->mQueue.allocNode();
            if (!node)
                continue;
            node->argument = &caller;
            node->function = &Caller::run;
            if (!this->mQueue.push(this->mQueue.indexOf(node))) {
                this->mQueue.freeNode(node);
                continue;
            }
            ++queued;
        }
        if (queued == 0) {
            // Nothing could be queued: the work still has to be done.
            kernel(0);
            return;
        }
        this->startSpinWorkers();
        this->stopSpinWorkers();
    }

    // f(i) for every i below count, each exactly once, on whichever worker
    // takes it. A job whose work costs less than handing it to the workers
    // runs on the calling thread in index order, as in single-threaded mode:
    // what f computes cannot depend on the thread that runs it, so results
    // are the same, and no f(i) may wait for another.
    template <typename F>
    void dispatch(F&& f, unsigned count, WorkerPoolMultithreadMode mode) {
        run(std::forward<F>(f), count, mode, true);
    }

    // Dispatches that ran on the caller and on the workers.
    uint64_t inlineRuns() const { return mInlineRuns.load(); }
    uint64_t pooledRuns() const { return mPooledRuns.load(); }

    // The functions go to the workers whatever they cost: callers may have
    // them wait for one another (the feature tracker's two passes do).
    template <typename F1, typename F2>
    void dispatch2(F1&& f1, F2&& f2, WorkerPoolMultithreadMode mode) {
        run(
            [&](unsigned i) {
                if (i == 0)
                    f1();
                else if (i == 1)
                    f2();
                else
                    AR_ASSERT(0 && "Dispatch only 2 jobs");
            },
            2, mode, false);
    }

    template <typename F1, typename F2, typename F3>
    void dispatch(F1&& f1, F2&& f2, F3&& f3, WorkerPoolMultithreadMode mode) {
        run(
            [&](unsigned i) {
                if (i == 0)
                    f1();
                else if (i == 1)
                    f2();
                else if (i == 2)
                    f3();
                else
                    AR_ASSERT(0 && "Dispatch only 3 jobs");
            },
            3, mode, false);
    }

private:
    template <typename F>
    void run(F&& f, unsigned count, WorkerPoolMultithreadMode mode, bool mayRunInline) {
        std::atomic<unsigned> next{0};
        std::atomic<uint64_t> busy{0};
        const InternalKernel kernel = [&](int) {
            const unsigned long long start = nubo_sysclock_get_hw_ticks();
            for (;;) {
                const unsigned i = next.fetch_add(1);
                if (i >= count)
                    break;
                f(i);
            }
            busy.fetch_add(nubo_sysclock_get_hw_ticks() - start, std::memory_order_relaxed);
        };
        if (mode == WORKERPOOL_SINGLE_THREADED || mInlineOnly) {
            kernel(0);
            return;
        }
        if (!mayRunInline) {
            realDispatch(kernel, mode, WORKERPOOL_DEFAULT_WORKERS);
            mPooledRuns.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Inline when the work took less time than a pooled run of the same
        // call site. The work is measured either way; a pooled run is tried
        // again now and then, as the machine's load changes its cost.
        JobCost& cost = jobCost<typename std::decay<F>::type>();
        const uint64_t work = cost.work.load(std::memory_order_relaxed);
        const uint64_t pooled = cost.pooled.load(std::memory_order_relaxed);
        const bool cheaper = count == 0 || (pooled != 0 && work < pooled);
        if (cheaper && cost.inlineStreak.fetch_add(1, std::memory_order_relaxed) % kProbeEvery != kProbeEvery - 1) {
            kernel(0);
            mInlineRuns.fetch_add(1, std::memory_order_relaxed);
        } else {
            const unsigned long long start = nubo_sysclock_get_hw_ticks();
            realDispatch(kernel, mode, WORKERPOOL_DEFAULT_WORKERS);
            const uint64_t wall = nubo_sysclock_get_hw_ticks() - start;
            cost.pooled.store(pooled == 0 ? wall : (3 * pooled + wall) / 4, std::memory_order_relaxed);
            mPooledRuns.fetch_add(1, std::memory_order_relaxed);
        }
        cost.work.store(work == 0 ? busy.load() : (3 * work + busy.load()) / 4, std::memory_order_relaxed);
    }

    // Per call site (one F), in system ticks averaged over the last few
    // dispatches: the work of one dispatch on one thread, and the time of a
    // pooled dispatch (0 until measured).
    struct JobCost {
        std::atomic<uint64_t> work{0}, pooled{0};
        std::atomic<uint32_t> inlineStreak{0};
    };
    static constexpr uint32_t kProbeEvery = 32;
    template <typename F>
    static JobCost& jobCost() {
        static JobCost cost;
        return cost;
    }

    struct Caller {
        std::atomic<unsigned> nextWorker;
        const InternalKernel* kernel;

        static void run(void* argument) {
            auto* caller = static_cast<Caller*>(argument);
            const unsigned worker_id = caller->nextWorker.fetch_add(1);
            AR_ASSERT(worker_id < WORKERPOOL_DEFAULT_WORKERS);
            (*caller->kernel)(int(worker_id));
        }
    };

    bool mInlineOnly;
    std::atomic<uint64_t> mInlineRuns{0}, mPooledRuns{0};
};

// Pool configurations of the library.
template <unsigned N, unsigned short PRIORITY, bool INHERIT>
using SpinPool = Internal::SpinWorkerPool<Work, N, Vorel::TOLVAKWorkerPool<false, N, false, PRIORITY, 2097152u>, N,
                                          INHERIT>;
using WorkerPool2 = WorkerPoolBase<SpinPool<2, 190, false>>;
using WorkerPool3 = WorkerPoolBase<SpinPool<3, 190, false>>;
using WorkerPool4 = WorkerPoolBase<SpinPool<4, 190, false>>;
using SharedWorkerPool = WorkerPoolBase<SpinPool<4, 188, true>>;

template <typename P, unsigned COUNT>
class PoolOfWorkerPool {
public:
    // One of the lent pools, or the inline fallback when all are lent out.
    static ScopedObject<P> getScopedRealPool() {
        P& single = fallback();
        ScopedObject<P> lent = ObjectPoolImpl<P, COUNT>::get().popScoped();
        if (lent)
            return lent;
        return ScopedObject<P>(&single, [](P*) {});
    }

    // dispatch(f, count, mode) or dispatch(f1, f2, f3, mode) on a borrowed pool.
    template <typename... ARGS>
    static void dispatch(ARGS&&... args) {
        ScopedObject<P> pool = getScopedRealPool();
        pool->dispatch(std::forward<ARGS>(args)...);
    }
    template <typename F1, typename F2>
    static void dispatch2(F1&& f1, F2&& f2, WorkerPoolMultithreadMode mode) {
        ScopedObject<P> pool = getScopedRealPool();
        pool->dispatch2(std::forward<F1>(f1), std::forward<F2>(f2), mode);
    }

private:
    // Kept until the process ends, like the lent pools: their threads must not
    // be torn down under a late borrower.
    static P& fallback() {
        static P* single = new P(true);
        return *single;
    }
};

using SharedPoolOfWorkerPool = PoolOfWorkerPool<SharedWorkerPool, 2>;

} // namespace Common
} // namespace AR
