// The block-wise rank update on the vector unit, zf32 products emulated lane by lane.
//
// Phase 1 (two workers, each holding a vector unit) forms, for every row block b
// and diagonal offset D, the 32 lanes sum_k U[32b + m][k] * U[32b + m + D][k]
// in zf32 and stores them as floats. Phase 2 (all four workers, scalar)
// subtracts them from A's upper triangle. Every product vector comes from one
// worker and fixed data, so A does not depend on which worker took which tile.
#include "KPE/kpeMathVIO.h"

#include "KPE/CountingSemaphore.h"
#include "KPE/DomainProfiling.h"
#include "KPE/tolvakWorkerPool.h"
#include "KpeSdkLog.h"
#include "Zf32Lane.h"

#include "dspcache.h"
#include "tolvak_kpe.h"
#include "wrap_malloc.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace {

constexpr int kLanes = 32;
constexpr int kRowBlocks = 10;
constexpr int kWorkers = 4;
constexpr int kPhase1Workers = 2;
constexpr int kMaxProductVectors = 728; // diagonals of all row blocks at 200 rows
constexpr size_t kScratchAlignment = 128;

// One worker's products of one tile: all K products of each of its 32 diagonals,
// then each diagonal's largest normalised exponent per lane.
struct Scratch {
    vzf32_t products[kLanes][kpeMath::kRankUpdateMaxK];
    int32_t maxExponent[kLanes][kLanes];
};
static_assert(sizeof(Scratch) == 413696, "scratch layout");

struct Call {
    float* A;
    int rows; // = A_cols = U_rows
    int strideA;
    int K;
};

// Tile counters: {row i (high half), column j (low half)}, changed together by CAS.
uint64_t packTile(uint32_t i, uint32_t j) {
    return static_cast<uint64_t>(i) << 32 | j;
}

struct State {
    std::mutex callLock; // the state below serves one call at a time
    Call call{};
    alignas(128) vzf32_t factor[kpeMath::kRankUpdateMaxK * kRowBlocks]; // column k, block b at 10k + b
    alignas(128) float products[kMaxProductVectors][kLanes];
    Scratch* scratch[kWorkers] = {};
    std::atomic<uint64_t> phase1Tile{0};
    std::atomic<uint64_t> phase2Tile{0};
    std::atomic<int> phase1Roles{0};
    std::atomic<int> tilesDone{0};
    int tilesTotal = 0;
    CountingSemaphore startLatch;
    CountingSemaphore finishLatch;
    // Phase 2 may start once every phase-1 tile is done. A job waits for that only
    // while some phase-1 worker is at work; otherwise it leaves phase 2 to the
    // phase-1 worker that finishes the last tile, so a pool with fewer free threads
    // than jobs never waits on a job queued behind itself.
    std::mutex gateLock;
    std::condition_variable gate;
    int phase1Active = 0;
};

State& state() {
    static State* s = new State; // 600 KiB; lives to process exit like the scratch areas
    return *s;
}

int productIndex(int n, int b, int D) {
    return b * n - 16 * b * (b - 1) + D;
}

int tilesFor(int n) {
    int total = 0;
    for (int i = 0; i < n; i += kLanes)
        total += (n - i + kLanes - 1) / kLanes;
    return total;
}

// p shifted to the exponent M: right by M - e, left when that is negative, 0 beyond 31.
int32_t align(int32_t p, int32_t e, int32_t M) {
    const int64_t shift = static_cast<int64_t>(M) - e;
    if (shift > 31)
        return 0;
    if (shift >= 0)
        return p >> shift;
    return zf32::shiftLeft(p, static_cast<int>(std::min<int64_t>(-shift, 31)));
}

void computeTile(State& s, Scratch& scratch, int i, int j) {
    const int n = s.call.rows;
    const int K = s.call.K;
    const int b = i / kLanes;
    const int width = j + kLanes > n ? n % kLanes : kLanes;
    for (int d = 0; d < width; ++d)
        std::fill(std::begin(scratch.maxExponent[d]), std::end(scratch.maxExponent[d]), zf32::kZeroExp);

    for (int k = 0; k < K; ++k) {
        const vzf32_t& first = s.factor[10 * k + b];
        for (int d = 0; d < width; ++d) {
            const int D = (j - i) + d;
            vzf32_t& out = scratch.products[d][k];
            for (int m = 0; m < kLanes; ++m) {
                // Row i + m + D, cut from the two converted blocks holding rows i + D .. i + D + 31.
                const int row = i + m + D;
                const vzf32_t& second = s.factor[10 * k + row / kLanes];
                const int32_t p = zf32::mpyMantissa(first.m[m], second.m[row % kLanes]);
                const int32_t e =
                    p == 0 ? zf32::kZeroExp : zf32::sat32(static_cast<int64_t>(first.e[m]) + second.e[row % kLanes]);
                out.m[m] = p;
                out.e[m] = e;
                const int32_t normalised = zf32::sat32(static_cast<int64_t>(e) - zf32::redundantSignBits(p));
                if (normalised > scratch.maxExponent[d][m])
                    scratch.maxExponent[d][m] = normalised;
            }
        }
    }

    for (int d = 0; d < width; ++d) {
        const int D = (j - i) + d;
        if (K > 0)
            dspcache_box_l2fetch(&scratch.products[d][0], sizeof(vzf32_t), static_cast<unsigned>(K), sizeof(vzf32_t));
        zf32::Lane lanes[kLanes];
        for (int m = 0; m < kLanes; ++m) {
            int32_t M = scratch.maxExponent[d][m];
            int32_t acc = K > 0 ? align(scratch.products[d][0].m[m], scratch.products[d][0].e[m], M) : 0;
            for (int k = 1; k < K; ++k) {
                const int32_t t = align(scratch.products[d][k].m[m], scratch.products[d][k].e[m], M);
                const int64_t sum = static_cast<int64_t>(acc) + t;
                if (sum > INT32_MAX || sum < INT32_MIN) {
                    // Halve on overflow and carry on at the next exponent.
                    acc = static_cast<int32_t>((sum + 1) >> 1);
                    M = zf32::sat32(static_cast<int64_t>(M) + 1);
                } else {
                    acc = static_cast<int32_t>(sum);
                }
            }
            zf32::Lane v = zf32::normalise(acc, M);
            if (v.e > zf32::kMaxExp)
                v.e = zf32::kMaxExp;
            lanes[m] = v;
        }
        float* out = s.products[productIndex(n, b, D)];
        for (int m = 0; m < kLanes; ++m)
            out[m] = zf32::toFloat(lanes[m]);
    }
}

void phase1(State& s, int role) {
    if (tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0) != 128) {
        kpeSdkLog(3, "kpeMathVIO_cxx", 911, "Could not acquire KPE in 128B mode!!");
        return;
    }
    {
        std::lock_guard<std::mutex> g(s.gateLock);
        ++s.phase1Active;
    }
    Scratch& scratch = *s.scratch[role];
    const uint32_t n = static_cast<uint32_t>(s.call.rows);
    for (;;) {
        uint64_t cur = s.phase1Tile.load();
        uint32_t i, j;
        for (;;) {
            i = static_cast<uint32_t>(cur >> 32);
            j = static_cast<uint32_t>(cur);
            if (i >= n || j >= n)
                break;
            const uint64_t next = j + kLanes < n ? packTile(i, j + kLanes) : packTile(i + kLanes, i + kLanes);
            if (s.phase1Tile.compare_exchange_weak(cur, next))
                break;
        }
        if (i >= n || j >= n)
            break;
        computeTile(s, scratch, static_cast<int>(i), static_cast<int>(j));
        if (s.tilesDone.fetch_add(1) + 1 == s.tilesTotal) {
            std::lock_guard<std::mutex> g(s.gateLock);
            s.gate.notify_all();
        }
    }
    tolvak_kpe_unlock();
    std::lock_guard<std::mutex> g(s.gateLock);
    --s.phase1Active;
    s.gate.notify_all();
}

// True once every product is ready; false when nobody is left to finish them.
bool waitForProducts(State& s) {
    std::unique_lock<std::mutex> g(s.gateLock);
    s.gate.wait(g, [&s] { return s.tilesDone.load() == s.tilesTotal || s.phase1Active == 0; });
    return s.tilesDone.load() == s.tilesTotal;
}

void phase2(State& s) {
    const Call& c = s.call;
    const uint32_t rows = static_cast<uint32_t>(c.rows);
    const uint32_t cols = static_cast<uint32_t>(c.rows);
    ptrdiff_t offsets[kLanes];
    for (int m = 0; m < kLanes; ++m)
        offsets[m] = static_cast<ptrdiff_t>(m) * (c.strideA + 1);
    for (;;) {
        uint64_t cur = s.phase2Tile.load();
        uint32_t i, j;
        for (;;) {
            i = static_cast<uint32_t>(cur >> 32);
            j = static_cast<uint32_t>(cur);
            if (i >= rows || j >= cols)
                break;
            const uint64_t next = j + 4 < cols ? packTile(i, j + 4) : packTile(i + kLanes, i + kLanes);
            if (s.phase2Tile.compare_exchange_weak(cur, next))
                break;
        }
        if (i >= rows || j >= cols)
            return;
        const uint32_t t = j + 4 >= cols ? cols - j : 4;
        const int b = static_cast<int>(i) / kLanes;
        for (uint32_t col = j; col < j + t; ++col) {
            const float* p = s.products[productIndex(c.rows, b, static_cast<int>(col - i))];
            float* a = c.A + static_cast<ptrdiff_t>(i) * c.strideA + col;
            const uint32_t count = std::min<uint32_t>({rows - i, cols - col, static_cast<uint32_t>(kLanes)});
            for (uint32_t m = 0; m < count; ++m)
                a[offsets[m]] -= p[m];
        }
    }
}

void coordinator(State& s, int) {
    s.startLatch.wait();
    const int role = s.phase1Roles.fetch_add(1);
    if (role < kPhase1Workers)
        phase1(s, role);
    if (waitForProducts(s))
        phase2(s);
    s.finishLatch.down(1);
}

const int kScratchLogLines[kWorkers] = {750, 757, 764, 771};

bool allocateScratch(State& s) {
    for (int w = 0; w < kWorkers; ++w) {
        if (s.scratch[w])
            continue;
        s.scratch[w] = static_cast<Scratch*>(__wrap_memalign(kScratchAlignment, sizeof(Scratch)));
        if (!s.scratch[w]) {
            kpeSdkLog(2, "kpeMathVIO_cxx", kScratchLogLines[w], "Allocate scratch failed %s ...",
                      "BlockWiseRankUpdateUpper2_kpe");
            return false;
        }
    }
    return true;
}

bool argumentsValid(const float* A, const float* U, int A_rows, int A_cols, int strideA, int U_rows, int K,
                    int strideU) {
    const bool shapes = A_rows >= 0 && K >= 0 && U_rows == A_rows && A_cols == A_rows && strideA >= A_cols &&
                        strideU >= K;
    const bool data = A_rows == 0 || (A && (K == 0 || U));
    if (shapes && data)
        return true;
    kpeSdkLog(3, "kpeMathVIO_cxx", __LINE__,
              "BlockWiseRankUpdateUpper2_kpe: invalid arguments (A_rows %d, A_cols %d, strideA %d, U_rows %d, K %d, "
              "strideU %d)",
              A_rows, A_cols, strideA, U_rows, K, strideU);
    return false;
}

void convertFactor(State& s, const float* U, int n, int K, int strideU) {
    const int blocks = (n + kLanes - 1) / kLanes;
    for (int k = 0; k < K; ++k)
        for (int b = 0; b < blocks; ++b) {
            vzf32_t& pair = s.factor[10 * k + b];
            for (int m = 0; m < kLanes && b * kLanes + m < n; ++m) {
                const zf32::Lane v = zf32::fromFloat(U[(b * kLanes + m) * strideU + k]);
                pair.m[m] = v.m;
                pair.e[m] = v.e;
            }
        }
}

int rankUpdate(State& s, float* A, float* U, int A_rows, int A_cols, int strideA, int U_rows, int K, int strideU) {
    if (!allocateScratch(s) || !argumentsValid(A, U, A_rows, A_cols, strideA, U_rows, K, strideU))
        return -1;
    if (tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0) != 128) {
        kpeSdkLog(3, "kpeMathVIO_cxx", 840, "Could not acquire KPE in 128B mode!!");
        return -1;
    }
    convertFactor(s, U, A_rows, K, strideU);
    tolvak_kpe_unlock();

    s.call = {A, A_rows, strideA, K};
    s.phase1Tile.store(0);
    s.phase2Tile.store(0);
    s.phase1Roles.store(0);
    s.tilesDone.store(0);
    s.tilesTotal = tilesFor(A_rows);
    s.phase1Active = 0;
    s.startLatch.set(1);
    s.finishLatch.set(kWorkers);

    tolvakWorkerPool& pool = tolvakWorkerPool::getFG();
    pool.start([&s](int w) { coordinator(s, w); }, kWorkers);
    s.startLatch.down(1);
    s.finishLatch.wait();
    pool.wait();
    // Without a vector unit on either phase-1 worker nothing was computed and phase 2 never ran.
    return s.tilesDone.load() == s.tilesTotal ? 0 : -1;
}

} // namespace

namespace kpeMath {

int BlockWiseRankUpdateUpper2_kpe(float* A, float* U, int A_rows, int A_cols, int strideA, int, int U_rows, int K,
                                  int strideU, int, float) {
    if (A_rows > kRankUpdateMaxRows || K > kRankUpdateMaxK)
        return -1;
    State& s = state();
    std::lock_guard<std::mutex> g(s.callLock);
    KpeProfilingDomain& profiling = kpeGlobalProfilingDomain();
    const int section = profiling.beginII("BlockWiseRankUpdateUpper2_kpe", A_rows, K);
    const int result = rankUpdate(s, A, U, A_rows, A_cols, strideA, U_rows, K, strideU);
    profiling.end(section);
    return result;
}

} // namespace kpeMath
