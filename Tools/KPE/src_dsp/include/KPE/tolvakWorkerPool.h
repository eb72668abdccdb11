// The vector kernels' own four-job dispatcher over the SDK's vision worker pool.
//
// A kernel taking the job index 0..n-1 is run as n jobs on the SDK's threads;
// each job runs once. Two process-wide instances: get() (built at load time)
// and getFG() (the rank update's pool). One thread at a time may use an
// instance: start() and wait() of one batch must not overlap another batch.
#pragma once

#include "worker_pool.h"

#include <functional>

class tolvakWorkerPool {
public:
    static constexpr int kMaxJobs = 4;

    static tolvakWorkerPool& get();
    static tolvakWorkerPool& getFG();

    // The running job's index on an SDK worker thread.
    static thread_local int worker_id;

    // Runs kernel(0) ... kernel(n - 1) as n jobs and waits for all of them.
    // False, with nothing run, for n outside 0..4.
    bool submit(std::function<void(int)> kernel, int n);
    // The same in two halves: start() returns once the jobs are queued, wait()
    // returns once all of them reported done. False when n is outside 0..4 (nothing
    // queued) or a job could not be queued (that job is counted done unrun).
    bool start(std::function<void(int)> kernel, int n);
    void wait();
    // How many jobs the last start() queued.
    int queued() const { return mQueued; }

    // The SDK job body: runs the kernel with the record's index, then reports done.
    static void callBackForMT(void* record);

private:
    struct JobRecord {
        tolvak_worker_pool_synctoken_t* token;
        int index;
        tolvakWorkerPool* pool;
    };

    tolvakWorkerPool();

    std::function<void(int)> mKernel;
    JobRecord mRecords[kMaxJobs];
    tolvak_worker_pool_job_t mJobs[kMaxJobs];
    tolvak_worker_pool_synctoken_t mToken;
    int mQueued = 0;
};

// The master side's job index; no dispatcher of its own.
struct tolvakMasterPool {
    static thread_local int worker_id;
};
