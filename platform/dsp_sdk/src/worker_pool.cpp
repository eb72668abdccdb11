// Host stand-in of the SDK worker pools: a queue per pool served by native threads.
#include "dsp_sdk_test.h"
#include "nubo_host.h"
#include "nubo_poll.h"
#include "worker_pool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kDefaultThreads = 4;

class HostPool {
public:
    bool submit(const worker_pool_job_t& job) {
        if (!job.fptr)
            return false;
        std::lock_guard<std::mutex> g(mLock);
        // In the process's own class even when the first job comes from a background thread.
        if (mThreads.empty())
            for (unsigned i = 0; i < mWanted; ++i)
                mThreads.push_back(nubo_host::startThread([this] { serve(); }));
        mJobs.push_back(job);
        mQueued.fetch_add(1, std::memory_order_release);
        mWake.notify_one();
        return true;
    }

    // The old threads drain the queue before they end; new ones start on the next submit.
    void setThreads(unsigned n) {
        std::vector<std::thread> old;
        {
            std::lock_guard<std::mutex> g(mLock);
            mStopping = true;
            mStopRequested.store(true);
            old.swap(mThreads);
            mWake.notify_all();
        }
        for (std::thread& t : old)
            t.join();
        std::lock_guard<std::mutex> g(mLock);
        mStopping = false;
        mStopRequested.store(false);
        mWanted = n == 0 ? kDefaultThreads : n;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> g(mLock);
        for (;;) {
            if (mJobs.empty() && !mStopping) {
                g.unlock();
                nubo_host::pollUntil(
                    [this] { return mQueued.load(std::memory_order_acquire) > 0 || mStopRequested.load(); });
                g.lock();
            }
            mWake.wait(g, [this] { return !mJobs.empty() || mStopping; });
            if (mJobs.empty())
                return;
            worker_pool_job_t job = mJobs.front();
            mJobs.pop_front();
            mQueued.fetch_sub(1, std::memory_order_relaxed);
            g.unlock();
            job.fptr(job.dptr);
            g.lock();
        }
    }

    std::mutex mLock;
    std::condition_variable mWake;
    std::deque<worker_pool_job_t> mJobs;
    std::vector<std::thread> mThreads;
    unsigned mWanted = kDefaultThreads;
    bool mStopping = false;
    // Mirrors of the queue's length and of mStopping for the workers' poll without the lock.
    std::atomic<unsigned> mQueued{0};
    std::atomic<bool> mStopRequested{false};
};

// Both live to process exit: jobs may still run while statics are torn down.
HostPool& defaultPool() {
    static HostPool* p = new HostPool;
    return *p;
}
HostPool& visionPool() {
    static HostPool* p = new HostPool;
    return *p;
}

// One lock and condition serve every token, so a token needs no resources of
// its own. The count changes under the lock but atomically, so that a waiter
// may poll it first.
struct TokenSync {
    std::mutex lock;
    std::condition_variable done;
};
TokenSync& tokenSync() {
    static TokenSync* t = new TokenSync;
    return *t;
}

// Vision-pool submissions still accepted; -1: no refusal.
std::atomic<long> gVisionSubmitsLeft{-1};

bool allowVisionSubmit() {
    long left = gVisionSubmitsLeft.load();
    while (left >= 0) {
        if (left == 0)
            return false;
        if (gVisionSubmitsLeft.compare_exchange_weak(left, left - 1))
            return true;
    }
    return true;
}

void tokenInit(worker_synctoken_t* token, unsigned njobs) {
    if (!token)
        return;
    std::lock_guard<std::mutex> g(tokenSync().lock);
    __atomic_store_n(&token->remaining, njobs, __ATOMIC_RELEASE);
}

void tokenJobDone(worker_synctoken_t* token) {
    if (!token)
        return;
    TokenSync& s = tokenSync();
    std::lock_guard<std::mutex> g(s.lock);
    if (token->remaining > 0 && __atomic_sub_fetch(&token->remaining, 1, __ATOMIC_RELEASE) == 0)
        s.done.notify_all();
}

void tokenWait(worker_synctoken_t* token) {
    if (!token)
        return;
    // The poll only watches; the wait ends under the lock, which the last job
    // holds until it has notified.
    nubo_host::pollUntil([token] { return __atomic_load_n(&token->remaining, __ATOMIC_ACQUIRE) == 0; });
    TokenSync& s = tokenSync();
    std::unique_lock<std::mutex> g(s.lock);
    s.done.wait(g, [token] { return __atomic_load_n(&token->remaining, __ATOMIC_RELAXED) == 0; });
}

} // namespace

extern "C" {

int worker_pool_submit(worker_pool_context_t context, worker_pool_job_t job) {
    if (context != nullptr) // the host knows only the default pool
        return WORKER_POOL_EFAILED;
    return defaultPool().submit(job) ? WORKER_POOL_EOK : WORKER_POOL_EFAILED;
}

void worker_pool_synctoken_init(worker_synctoken_t* token, unsigned int njobs) {
    tokenInit(token, njobs);
}

void worker_pool_synctoken_jobdone(worker_synctoken_t* token) {
    tokenJobDone(token);
}

void worker_pool_synctoken_wait(worker_synctoken_t* token) {
    tokenWait(token);
}

int tolvak_worker_pool_submit(tolvak_worker_pool_job_t job) {
    if (!allowVisionSubmit())
        return WORKER_POOL_EFAILED;
    return visionPool().submit(job) ? WORKER_POOL_EOK : WORKER_POOL_EFAILED;
}

void tolvak_worker_pool_synctoken_init(tolvak_worker_pool_synctoken_t* token, unsigned int njobs) {
    tokenInit(token, njobs);
}

void tolvak_worker_pool_synctoken_jobdone(tolvak_worker_pool_synctoken_t* token) {
    tokenJobDone(token);
}

void tolvak_worker_pool_synctoken_wait(tolvak_worker_pool_synctoken_t* token) {
    tokenWait(token);
}

} // extern "C"

namespace dsp_sdk_test {

void setWorkerPoolThreads(unsigned n) {
    defaultPool().setThreads(n);
}

void setVisionPoolThreads(unsigned n) {
    visionPool().setThreads(n);
}

void refuseVisionSubmitsAfter(long n) {
    gVisionSubmitsLeft.store(n < 0 ? -1 : n);
}

} // namespace dsp_sdk_test
