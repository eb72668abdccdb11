// The cost of handing work to a worker pool. Per pool size (2, 3 and 4
// workers, and the shared pool of 4 that inherits the dispatcher's priority):
// - a dispatch whose jobs do nothing, back to back (the workers are still
//   awake from the last one) and after an idle gap of 2 ms (they have gone to
//   sleep): the pool's hand-over and wake-up;
// - the same dispatch run inline (single-threaded mode): the floor;
// - jobs of a given length (busy loop of about 1, 8, 32 and 128 us in all,
//   spread over 4 indices), always on the workers, inline, and through
//   dispatch, which runs a job inline when it measured it cheaper than the
//   hand-over; its counter "inline_share" is the share it ran inline.
#include "AR/Common/WorkerPool.h"

#include "dsp_sdk_test.h"
#include "nubo_test.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using AR::Common::WORKERPOOL_MULTI_THREADED;
using AR::Common::WORKERPOOL_SINGLE_THREADED;

// A loop of about ns nanoseconds whose result the compiler cannot drop.
void busy(double ns) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(long(ns));
    while (std::chrono::steady_clock::now() < until)
        benchmark::ClobberMemory();
}

struct Quiet {
    Quiet() {
        dsp_sdk_test::setEcho(false);
        nubo_test_set_max_hw_threads(4);
    }
};

template <typename Pool>
Pool& pool() {
    static Quiet quiet;
    static Pool* p = new Pool; // its threads live to the end of the program
    return *p;
}

// Arguments: job time in ns in all (0: empty), idle gap before each dispatch
// in us, path: 0 inline (single-threaded mode), 1 always on the workers
// (realDispatch), 2 dispatch, which picks one of the two by measured cost.
template <typename Pool>
void BM_Dispatch(benchmark::State& state) {
    Pool& p = pool<Pool>();
    const double jobNs = double(state.range(0));
    const auto gap = std::chrono::microseconds(state.range(1));
    const int path = int(state.range(2));
    constexpr unsigned kCount = 4;
    std::atomic<unsigned> done{0};
    auto job = [&](unsigned) {
        if (jobNs > 0)
            busy(jobNs / kCount);
        done.fetch_add(1, std::memory_order_relaxed);
    };
    const uint64_t inline0 = p.inlineRuns(), pooled0 = p.pooledRuns();
    for (auto _ : state) {
        if (gap.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        if (path == 1) {
            std::atomic<unsigned> next{0};
            p.realDispatch(
                [&](int) {
                    for (unsigned i; (i = next.fetch_add(1)) < kCount;)
                        job(i);
                },
                WORKERPOOL_MULTI_THREADED, Pool::WORKERPOOL_DEFAULT_WORKERS);
        } else {
            p.dispatch(job, kCount, path == 0 ? WORKERPOOL_SINGLE_THREADED : WORKERPOOL_MULTI_THREADED);
        }
    }
    if (done.load() != kCount * state.iterations())
        state.SkipWithError("an index was lost");
    const double inlined = double(p.inlineRuns() - inline0), pooled = double(p.pooledRuns() - pooled0);
    if (path == 2 && inlined + pooled > 0)
        state.counters["inline_share"] = inlined / (inlined + pooled);
}

void BackToBack(benchmark::internal::Benchmark* b) {
    for (int path : {1, 2, 0})
        for (int job : {0, 1000, 8000, 32000, 128000})
            b->Args({job, 0, path});
    b->ArgNames({"job_ns", "gap_us", "path"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}
// After a gap the workers sleep; a fixed count keeps the untimed gaps short.
void AfterGap(benchmark::internal::Benchmark* b) {
    for (int path : {1, 2, 0})
        for (int job : {0, 8000, 32000})
            b->Args({job, 2000, path});
    b->ArgNames({"job_ns", "gap_us", "path"})->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);
}

BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool2)->Apply(BackToBack);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool2)->Apply(AfterGap);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool3)->Apply(BackToBack);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool3)->Apply(AfterGap);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool4)->Apply(BackToBack);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::WorkerPool4)->Apply(AfterGap);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::SharedWorkerPool)->Apply(BackToBack);
BENCHMARK_TEMPLATE(BM_Dispatch, AR::Common::SharedWorkerPool)->Apply(AfterGap);

} // namespace

BENCHMARK_MAIN();
