#include "dsp_sdk_test.h"
#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

struct Job {
    std::atomic<int> runs{0};
    std::thread::id thread;
    worker_synctoken_t* token = nullptr;
    bool vision = false;
};

void runJob(void* p) {
    Job* j = static_cast<Job*>(p);
    j->thread = std::this_thread::get_id();
    j->runs.fetch_add(1);
    if (j->vision)
        tolvak_worker_pool_synctoken_jobdone(j->token);
    else
        worker_pool_synctoken_jobdone(j->token);
}

// Submits n jobs to one pool and waits on their token.
void runBatch(bool vision, std::vector<Job>& jobs) {
    worker_synctoken_t token;
    if (vision)
        tolvak_worker_pool_synctoken_init(&token, static_cast<unsigned>(jobs.size()));
    else
        worker_pool_synctoken_init(&token, static_cast<unsigned>(jobs.size()));
    for (Job& j : jobs) {
        j.token = &token;
        j.vision = vision;
        worker_pool_job_t job{runJob, &j};
        ASSERT_EQ(vision ? tolvak_worker_pool_submit(job) : worker_pool_submit(nullptr, job), WORKER_POOL_EOK);
    }
    if (vision)
        tolvak_worker_pool_synctoken_wait(&token);
    else
        worker_pool_synctoken_wait(&token);
}

class PoolThreads : public ::testing::TestWithParam<std::tuple<bool, unsigned>> {
protected:
    void TearDown() override {
        dsp_sdk_test::setWorkerPoolThreads(0);
        dsp_sdk_test::setVisionPoolThreads(0);
    }
};

TEST_P(PoolThreads, EveryJobRunsOnceOnAtMostThatManyThreads) {
    const bool vision = std::get<0>(GetParam());
    const unsigned threads = std::get<1>(GetParam());
    if (vision)
        dsp_sdk_test::setVisionPoolThreads(threads);
    else
        dsp_sdk_test::setWorkerPoolThreads(threads);
    std::vector<Job> jobs(23);
    runBatch(vision, jobs);
    std::set<std::thread::id> used;
    for (const Job& j : jobs) {
        EXPECT_EQ(j.runs.load(), 1);
        EXPECT_NE(j.thread, std::this_thread::get_id());
        used.insert(j.thread);
    }
    EXPECT_LE(used.size(), threads);
}

INSTANTIATE_TEST_SUITE_P(Counts, PoolThreads,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 4u, 8u)));

// Two jobs that each wait for the other only finish when the pool really runs them at once.
struct Rendezvous {
    std::mutex lock;
    std::condition_variable cv;
    int arrived = 0;
    worker_synctoken_t token;
};

void meet(void* p) {
    Rendezvous* r = static_cast<Rendezvous*>(p);
    std::unique_lock<std::mutex> g(r->lock);
    ++r->arrived;
    r->cv.notify_all();
    r->cv.wait(g, [r] { return r->arrived == 2; });
    g.unlock();
    worker_pool_synctoken_jobdone(&r->token);
}

TEST(WorkerPool, DefaultPoolRunsJobsConcurrently) {
    Rendezvous r;
    worker_pool_synctoken_init(&r.token, 2);
    ASSERT_EQ(worker_pool_submit(nullptr, {meet, &r}), WORKER_POOL_EOK);
    ASSERT_EQ(worker_pool_submit(nullptr, {meet, &r}), WORKER_POOL_EOK);
    worker_pool_synctoken_wait(&r.token);
    EXPECT_EQ(r.arrived, 2);
}

TEST(WorkerPool, RefusesJobsWithoutFunctionAndUnknownPools) {
    int dummy = 0;
    EXPECT_EQ(worker_pool_submit(nullptr, {nullptr, &dummy}), WORKER_POOL_EFAILED);
    EXPECT_EQ(tolvak_worker_pool_submit({nullptr, &dummy}), WORKER_POOL_EFAILED);
    EXPECT_EQ(worker_pool_submit(&dummy, {runJob, &dummy}), WORKER_POOL_EFAILED);
}

TEST(WorkerPool, VisionSubmitsRefusedAfterTheGrantedCount) {
    dsp_sdk_test::refuseVisionSubmitsAfter(1);
    worker_synctoken_t token;
    tolvak_worker_pool_synctoken_init(&token, 1);
    Job j;
    j.token = &token;
    j.vision = true;
    EXPECT_EQ(tolvak_worker_pool_submit({runJob, &j}), WORKER_POOL_EOK);
    EXPECT_EQ(tolvak_worker_pool_submit({runJob, &j}), WORKER_POOL_EFAILED);
    tolvak_worker_pool_synctoken_wait(&token);
    EXPECT_EQ(j.runs.load(), 1);
    dsp_sdk_test::refuseVisionSubmitsAfter(-1);
    std::vector<Job> jobs(2);
    runBatch(true, jobs);
    EXPECT_EQ(jobs[0].runs.load() + jobs[1].runs.load(), 2);
}

TEST(SyncToken, WaitReturnsAfterExactlyNReports) {
    worker_synctoken_t token;
    worker_pool_synctoken_init(&token, 3);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        worker_pool_synctoken_wait(&token);
        returned = true;
    });
    worker_pool_synctoken_jobdone(&token);
    worker_pool_synctoken_jobdone(&token);
    // Two of three reports: the waiter must still be blocked once the reports are in.
    EXPECT_EQ(token.remaining, 1u);
    EXPECT_FALSE(returned.load());
    worker_pool_synctoken_jobdone(&token);
    waiter.join();
    EXPECT_TRUE(returned.load());
    worker_pool_synctoken_init(&token, 0);
    worker_pool_synctoken_wait(&token); // zero jobs: returns at once
}

} // namespace
