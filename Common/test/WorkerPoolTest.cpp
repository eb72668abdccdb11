#include "AR/Common/WorkerPool.h"

#include "LogCapture.h"

#include "dsp_sdk_test.h"
#include "nubo.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using AR::Common::SharedPoolOfWorkerPool;
using AR::Common::SharedWorkerPool;
using AR::Common::WorkerPool2;
using AR::Common::WorkerPool4;
using AR::Common::WORKERPOOL_MULTI_THREADED;
using AR::Common::WORKERPOOL_SINGLE_THREADED;

bool sdkLogHas(const std::string& text) {
    for (const auto& line : dsp_sdk_test::logLines())
        if (line.text.find(text) != std::string::npos)
            return true;
    return false;
}

class WorkerPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        dsp_sdk_test::clearLog();
    }
    void TearDown() override {
        nubo_test_set_max_hw_threads(0);
        dsp_sdk_test::failAllocationsAfter(-1);
        dsp_sdk_test::clearLog();
    }
};

// Per-index counters: every index runs exactly once.
template <typename Pool>
void expectEachIndexOnce(Pool& pool, unsigned count) {
    std::vector<std::atomic<int>> hits(count);
    pool.dispatch([&](unsigned i) { hits[i].fetch_add(1); }, count, WORKERPOOL_MULTI_THREADED);
    for (unsigned i = 0; i < count; ++i)
        ASSERT_EQ(hits[i].load(), 1) << "index " << i << " of " << count;
}

TEST_F(WorkerPoolTest, EveryIndexOnceForAnyCount) {
    WorkerPool4 pool;
    ASSERT_TRUE(pool.isBuilt());
    for (unsigned count : {0u, 1u, 3u, 4u, 5u, 1000u})
        expectEachIndexOnce(pool, count);
    // The same pool serves dispatch after dispatch.
    for (int round = 0; round < 50; ++round)
        expectEachIndexOnce(pool, 17);
}

TEST_F(WorkerPoolTest, WorkRunsOnThePoolsThreadsAtTheirPriority) {
    WorkerPool4 pool;
    std::mutex m;
    std::set<std::string> names;
    std::set<int> priorities;
    pool.dispatch(
        [&](unsigned) {
            char name[NUBO_THREAD_NAME_LEN];
            nubo_thread_get_name(name, sizeof name);
            std::lock_guard<std::mutex> lock(m);
            names.insert(name);
            priorities.insert(nubo_thread_get_priority(nubo_thread_get_id()));
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        },
        64, WORKERPOOL_MULTI_THREADED);
    for (const std::string& n : names)
        EXPECT_TRUE(n == "cmp0" || n == "cmp1" || n == "cmp2" || n == "cmp3") << n;
    EXPECT_EQ(priorities, std::set<int>{190});
}

TEST_F(WorkerPoolTest, InheritingPoolRunsAtTheDispatchersPriority) {
    SharedWorkerPool pool;
    std::atomic<int> seen{-1};
    // The test's thread has the stand-in's default priority, not the pool's 188.
    std::thread dispatcher([&] {
        pool.dispatch([&](unsigned) { seen = nubo_thread_get_priority(nubo_thread_get_id()); }, 1,
                      WORKERPOOL_MULTI_THREADED);
    });
    dispatcher.join();
    EXPECT_NE(seen.load(), 188);
    EXPECT_GE(seen.load(), 0);
}

// The kernel's view of the calling thread's scheduling class.
std::pair<int, int> ownClass() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return {sched_getscheduler(0), nice};
}

// A background thread (the mapper's priority) dispatches on the inheriting
// pool: its jobs run on the workers at its priority, and the workers then take
// their own back. On the host their scheduling class stays the process's, so
// that the frame's thread dispatching next is not served by workers left in
// the background's class (an unprivileged process could not raise them again).
TEST_F(WorkerPoolTest, InheritingPoolWorkersKeepTheirClassThroughABackgroundDispatch) {
    const std::pair<int, int> base = ownClass();
    if (base.first != SCHED_OTHER || base.second >= 19)
        GTEST_SKIP() << "the test process runs in a class with nothing lower";
    SharedWorkerPool pool;
    struct Seen {
        bool onWorker = false;
        int priority = -1;
        std::pair<int, int> hostClass{-1, -100};
    };
    auto job = [](Seen& seen, nubo_thread_t dispatcher) {
        seen.onWorker = nubo_thread_get_id() != dispatcher;
        seen.priority = nubo_thread_get_priority(nubo_thread_get_id());
        seen.hostClass = ownClass();
    };
    Seen background[2], frame[2];
    std::pair<int, int> dispatcherClass;
    std::thread mapper([&] {
        const nubo_thread_t self = nubo_thread_get_id();
        ASSERT_EQ(nubo_thread_set_priority(self, 196), NUBO_EOK);
        dispatcherClass = ownClass();
        pool.dispatch2([&] { job(background[0], self); }, [&] { job(background[1], self); },
                       WORKERPOOL_MULTI_THREADED);
    });
    mapper.join();
    const nubo_thread_t self = nubo_thread_get_id();
    pool.dispatch2([&] { job(frame[0], self); }, [&] { job(frame[1], self); }, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(dispatcherClass.first, SCHED_BATCH) << "the dispatcher itself is in the background's class";
    for (const Seen& s : background) {
        ASSERT_TRUE(s.onWorker);
        EXPECT_EQ(s.priority, 196);
        EXPECT_EQ(s.hostClass, base);
    }
    for (const Seen& s : frame) {
        ASSERT_TRUE(s.onWorker);
        EXPECT_EQ(s.priority, nubo_thread_get_priority(self));
        EXPECT_EQ(s.hostClass, base);
    }
}

TEST_F(WorkerPoolTest, ModeZeroAndInlineOnlyRunOnTheCaller) {
    WorkerPool4 pool;
    SharedWorkerPool inlineOnly(true);
    const nubo_thread_t self = nubo_thread_get_id();
    std::atomic<int> elsewhere{0}, calls{0};
    auto f = [&](unsigned) {
        calls.fetch_add(1);
        if (nubo_thread_get_id() != self)
            elsewhere.fetch_add(1);
    };
    pool.dispatch(f, 20, WORKERPOOL_SINGLE_THREADED);
    inlineOnly.dispatch(f, 20, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(calls.load(), 40);
    EXPECT_EQ(elsewhere.load(), 0);
    std::vector<int> workers;
    pool.realDispatch([&](int w) { workers.push_back(w); }, WORKERPOOL_SINGLE_THREADED, 4);
    EXPECT_EQ(workers, std::vector<int>{0});
}

// Each pool line is one line: it ends with a single line end, also when cut
// to the line buffer, so that lines echoed one after another stay apart.
TEST_F(WorkerPoolTest, EveryPoolLineEndsWithOneLineEnd) {
    nubo_test_set_max_hw_threads(8);
    {
        WorkerPool2 pool;
        expectEachIndexOnce(pool, 4);
    }
    AR::Common::Vorel::workerPoolLog(1, "%s", std::string(400, 'x').c_str());
    AR::Common::Vorel::workerPoolLog(2, "ends already\n");
    size_t poolLines = 0;
    for (const auto& line : dsp_sdk_test::logLines()) {
        if (line.file != AR::Common::Vorel::kWorkerPoolHeader)
            continue;
        ++poolLines;
        ASSERT_FALSE(line.text.empty());
        EXPECT_EQ(line.text.back(), '\n') << line.text;
        EXPECT_EQ(line.text.find('\n'), line.text.size() - 1) << line.text;
    }
    // Constructor, counts, limit, construction, two workers, destructor and the two above.
    EXPECT_GE(poolLines, 9u);
}

TEST_F(WorkerPoolTest, HardwareThreadCountCapsThePool) {
    nubo_test_set_max_hw_threads(2);
    {
        WorkerPool4 pool;
        EXPECT_EQ(pool.getNumThreads(), 2u);
        EXPECT_TRUE(sdkLogHas("nubo_sysenv_get_max_hw_threads() #threads = 2"));
        expectEachIndexOnce(pool, 100);
    }
    EXPECT_TRUE(sdkLogHas("In NuboWorkerPool:NuboWorkerPool: destructor"));
    nubo_test_set_max_hw_threads(8);
    AR::Common::Testing::LogCapture log;
    WorkerPool2 capped;
    EXPECT_EQ(capped.getNumThreads(), 2u);
    EXPECT_TRUE(sdkLogHas("NuboWorkerPool:NuboWorkerPool:Limiting number of threads to maximum supported value 2"));
    // The whole check fits the sink's 100 characters of function text.
    EXPECT_TRUE(log.contains("AR_ASSERT 0 Common/include/AR/Common/NuboWorkerPool(289) "
                             "AR::Common::Vorel::TOLVAKWorkerPool::tolvak_worker_constructor()"));
    expectEachIndexOnce(capped, 9);
}

TEST_F(WorkerPoolTest, UnbuiltPoolStillCompletesOnTheCaller) {
    dsp_sdk_test::failAllocationsAfter(0);
    WorkerPool4 pool;
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_FALSE(pool.isBuilt());
    EXPECT_TRUE(sdkLogHas("NuboWorkerPool:NuboWorkerPool:Could not allocate memory for worker pool!!"));
    expectEachIndexOnce(pool, 50);
    dsp_sdk_test::failAllocationsAfter(1);
    WorkerPool4 noRecord;
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_FALSE(noRecord.isBuilt());
    EXPECT_TRUE(sdkLogHas("Could not allocate memory for pool structure!!"));
}

// A job that costs less than handing it over runs on the calling thread once
// the pool has measured both; every index still runs once.
TEST_F(WorkerPoolTest, CheapJobRunsOnTheCallerOnceMeasured) {
    WorkerPool4 pool;
    const nubo_thread_t self = nubo_thread_get_id();
    std::atomic<int> calls{0}, elsewhere{0};
    auto nothing = [&](unsigned) {
        calls.fetch_add(1);
        elsewhere.fetch_add(nubo_thread_get_id() != self);
    };
    pool.dispatch(nothing, 4, WORKERPOOL_MULTI_THREADED); // measured on the workers
    const int onWorkers = elsewhere.load();
    for (int round = 0; round < 20; ++round)
        pool.dispatch(nothing, 4, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(calls.load(), 21 * 4);
    EXPECT_EQ(pool.pooledRuns() + pool.inlineRuns(), 21u);
    // Now and then a cheap job is tried on the workers again: at most once in 20.
    EXPECT_GE(pool.inlineRuns(), 19u);
    EXPECT_LE(elsewhere.load() - onWorkers, 4);
}

// dispatch2 keeps its two functions on the workers however cheap they are:
// a caller may have one wait for the other, which on one thread never ends.
TEST_F(WorkerPoolTest, TwoFunctionsThatWaitForEachOtherStayOnTheWorkers) {
    WorkerPool4 pool;
    int met = 0;
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> ready{false}, seen{false};
        pool.dispatch2(
            [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (!ready.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                seen = ready.load();
            },
            [&] { ready = true; }, WORKERPOOL_MULTI_THREADED);
        met += seen.load();
        if (!seen.load())
            break;
    }
    EXPECT_EQ(met, 40);
    EXPECT_EQ(pool.inlineRuns(), 0u);
}

// Work that takes longer on one thread than spread over the workers stays
// spread: four 3 ms sleeps take 3 ms on four workers, 12 ms inline.
TEST_F(WorkerPoolTest, LongJobStaysOnTheWorkers) {
    WorkerPool4 pool;
    std::mutex m;
    std::set<std::string> names;
    for (int round = 0; round < 4; ++round)
        pool.dispatch(
            [&](unsigned) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                char name[NUBO_THREAD_NAME_LEN];
                nubo_thread_get_name(name, sizeof name);
                std::lock_guard<std::mutex> lock(m);
                names.insert(name);
            },
            4, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(pool.pooledRuns(), 4u);
    EXPECT_EQ(pool.inlineRuns(), 0u);
    EXPECT_GE(names.size(), 2u);
    for (const std::string& n : names)
        EXPECT_EQ(n.compare(0, 3, "cmp"), 0) << n;
}

// Workers watch for the next job only briefly: a pool left idle uses no CPU.
TEST_F(WorkerPoolTest, IdleWorkersSleep) {
    WorkerPool4 pool;
    std::atomic<unsigned> hits{0};
    pool.realDispatch([&](int) { hits.fetch_add(1); }, WORKERPOOL_MULTI_THREADED, 4);
    ASSERT_EQ(hits.load(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto cpu = [] {
        timespec t;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
    };
    const double before = cpu();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Four workers spinning through the pause would take 800 ms.
    EXPECT_LT(cpu() - before, 0.08);
}

TEST_F(WorkerPoolTest, DispatchTwoAndThree) {
    WorkerPool4 pool;
    std::atomic<int> a{0}, b{0}, c{0};
    pool.dispatch2([&] { a++; }, [&] { b++; }, WORKERPOOL_MULTI_THREADED);
    pool.dispatch([&] { a++; }, [&] { b++; }, [&] { c++; }, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(a.load(), 2);
    EXPECT_EQ(b.load(), 2);
    EXPECT_EQ(c.load(), 1);
}

TEST_F(WorkerPoolTest, ThirdBorrowerGetsTheInlinePool) {
    auto first = SharedPoolOfWorkerPool::getScopedRealPool();
    auto second = SharedPoolOfWorkerPool::getScopedRealPool();
    auto third = SharedPoolOfWorkerPool::getScopedRealPool();
    ASSERT_TRUE(first && second && third);
    EXPECT_FALSE(first->isInlineOnly());
    EXPECT_FALSE(second->isInlineOnly());
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(third->isInlineOnly());
    const nubo_thread_t self = nubo_thread_get_id();
    std::atomic<int> elsewhere{0};
    third->dispatch([&](unsigned) { elsewhere += nubo_thread_get_id() != self; }, 10, WORKERPOOL_MULTI_THREADED);
    EXPECT_EQ(elsewhere.load(), 0);
    auto* lent = first.get();
    first.reset();
    auto again = SharedPoolOfWorkerPool::getScopedRealPool();
    EXPECT_EQ(again.get(), lent);
}

TEST_F(WorkerPoolTest, BorrowersOnManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> total{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int r = 0; r < 20; ++r)
                SharedPoolOfWorkerPool::dispatch([&](unsigned) { total.fetch_add(1); }, 25,
                                                 WORKERPOOL_MULTI_THREADED);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(total.load(), 4 * 20 * 25);
}

} // namespace
