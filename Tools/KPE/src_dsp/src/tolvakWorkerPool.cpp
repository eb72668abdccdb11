/*
 * Runs one kernel for the indices 0 to n - 1 on the worker pool. start stores the kernel, arms the
 * token for n jobs and submits them; each job calls the kernel with its index and then counts
 * itself done, and wait blocks until the token has all n. Kernel and token belong to the pool
 * object, so a batch must be finished before the next start on the same object.
 */
#include "KPE/tolvakWorkerPool.h"

#include "KpeSdkLog.h"

thread_local int tolvakWorkerPool::worker_id = 0;
thread_local int tolvakMasterPool::worker_id = 0;

// Records and jobs point into this very object, so it must stay at one address while jobs can run.
tolvakWorkerPool::tolvakWorkerPool() : mToken{0} {
    for (int i = 0; i < kMaxJobs; ++i) {
        mRecords[i] = {&mToken, i, this};
        mJobs[i] = {&tolvakWorkerPool::callBackForMT, &mRecords[i]};
    }
}

tolvakWorkerPool& tolvakWorkerPool::get() {
    static tolvakWorkerPool wp;
    return wp;
}

tolvakWorkerPool& tolvakWorkerPool::getFG() {
    static tolvakWorkerPool wpFG;
    return wpFG;
}

namespace {
// The library's pool exists from load time.
const bool kPoolAtLoad = (tolvakWorkerPool::get(), true);
} // namespace

void tolvakWorkerPool::callBackForMT(void* record) {
    JobRecord* r = static_cast<JobRecord*>(record);
    // This is the index of the job, not a number for the thread; it stays set on the thread until
    // another job replaces it.
    worker_id = r->index;
    r->pool->mKernel(r->index);
    // Must come after the kernel call: once the last job is counted, a waiter may return and start
    // may replace mKernel.
    tolvak_worker_pool_synctoken_jobdone(r->token);
}

bool tolvakWorkerPool::start(std::function<void(int)> kernel, int n) {
    if (n < 0 || n > kMaxJobs) {
        // More jobs than records would overrun them.
        kpeSdkLog(3, "kpeMathVIO_cxx", __LINE__, "tolvakWorkerPool::submit refused %d jobs (at most %d)", n,
                  kMaxJobs);
        return false;
    }
    mKernel = std::move(kernel);
    // Armed before the first submit, because a job may finish while the loop is still submitting.
    tolvak_worker_pool_synctoken_init(&mToken, static_cast<unsigned>(n));
    mQueued = 0;
    for (int i = 0; i < n; ++i) {
        if (tolvak_worker_pool_submit(mJobs[i]) != 0) {
            kpeSdkLog(3, "kpeMathVIO_cxx", __LINE__, "tolvak_worker_pool_submit failed for job %d", i);
            // A job that was not queued will never count itself, so it is counted here; otherwise
            // wait would block forever. Its index is not run, and start returns false.
            tolvak_worker_pool_synctoken_jobdone(&mToken);
        } else {
            ++mQueued;
        }
    }
    return mQueued == n;
}

void tolvakWorkerPool::wait() {
    tolvak_worker_pool_synctoken_wait(&mToken);
}

bool tolvakWorkerPool::submit(std::function<void(int)> kernel, int n) {
    // For a refused count start leaves the token untouched, so there is no batch to wait for.
    // After a failed submit the wait is still needed, since other jobs may be running.
    const bool inRange = n >= 0 && n <= kMaxJobs;
    const bool queued = start(std::move(kernel), n);
    if (inRange)
        wait();
    return queued;
}
