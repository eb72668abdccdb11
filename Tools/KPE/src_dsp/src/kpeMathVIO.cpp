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
#include <cstring>
#include <mutex>

// The host build vectorises the lane loops; with AVX2 the per-lane shifts are
// single instructions, so x86 gets a copy of the tile kernel for it, and one
// for AVX-512 (16 lanes, the 64-bit products in one instruction: a fifth to a
// quarter faster again).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(__SANITIZE_THREAD__)
#define AR_KPE_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define AR_KPE_VECTOR_CLONES
#endif
// The lane loops are inlined into each copy of the tile kernel.
#define AR_KPE_INLINE inline __attribute__((always_inline))

namespace {

constexpr int kLanes = 32;
constexpr int kWorkers = 4;
constexpr int kPhase1Workers = 2;
constexpr int kMaxProductVectors = 728; // diagonals of all row blocks at 200 rows
// Converted rows of one factor column: the 200 of U, then zeros for the lanes
// that a tile's last diagonals reach past them (rows up to n + 30).
constexpr int kFactorRows = 256;
constexpr size_t kScratchAlignment = 128;

// One worker's area. The host kernel keeps only the K products of the diagonal
// at hand (the first row below, 12.8 KiB at K = 50, so they stay in the first
// level cache between the two passes); the rest of the area is never touched.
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
    // U in zf32, column by column: row r of column k at [k][r].
    alignas(128) int32_t factorM[kpeMath::kRankUpdateMaxK][kFactorRows];
    alignas(128) int32_t factorE[kpeMath::kRankUpdateMaxK][kFactorRows];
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

// Lane by lane over the 32 lanes of one diagonal, written so that the compiler
// vectorises them. The factor comes from the float conversion: its mantissas are
// 0 or normalised (2^30 <= |m| < 2^31), never -2^31. So a product m1 * m2 / 2^31
// always fits in 32 bits (no saturation), its exponent e1 + e2 cannot saturate,
// and a non-zero product has 2^29 <= |p| < 2^31: x = p ^ sign lies in
// [2^29 - 1, 2^31), where clrsb(p) = (x < 2^30) + (x < 2^29).

// Products of one factor column: p = m1 * m2 / 2^31 rounded to nearest (halves
// upward), e = e1 + e2 (the zero exponent for p = 0), and the largest normalised
// exponent e - clrsb(p) so far per lane. A zero product's normalised exponent is
// taken as the zero exponent - 2 instead of - 31: both stay below the start value,
// the zero exponent, so neither raises the maximum.
AR_KPE_INLINE void columnProducts(const int32_t* __restrict__ m1, const int32_t* __restrict__ e1,
                                  const int32_t* __restrict__ m2, const int32_t* __restrict__ e2,
                                  int32_t* __restrict__ p, int32_t* __restrict__ e, int32_t* __restrict__ maxExponent) {
    for (int m = 0; m < kLanes; ++m) {
        const uint64_t rounded = static_cast<uint64_t>(static_cast<int64_t>(m1[m]) * m2[m] + (int64_t(1) << 30));
        const int32_t pm = static_cast<int32_t>(rounded >> 31); // the low word of the arithmetic shift
        const int32_t em = pm == 0 ? zf32::kZeroExp : e1[m] + e2[m];
        const int32_t x = pm ^ (pm >> 31);
        const int32_t normalised = em - (x < (1 << 30)) - (x < (1 << 29));
        p[m] = pm;
        e[m] = em;
        maxExponent[m] = std::max(maxExponent[m], normalised);
    }
}

// p shifted to the exponent M: right by M - e, left when that is negative, 0 beyond 31.
// For p != 0 the exponents lie within +-2^30 + 300, so M - e is exact in 32 bits;
// for p = 0 every branch gives 0.
AR_KPE_INLINE int32_t alignLane(int32_t p, int32_t e, int32_t M) {
    const int32_t shift = static_cast<int32_t>(static_cast<uint32_t>(M) - static_cast<uint32_t>(e));
    const int32_t back = static_cast<int32_t>(static_cast<uint32_t>(e) - static_cast<uint32_t>(M));
    const int32_t right = p >> std::min(std::max(shift, 0), 31);
    const int32_t left = static_cast<int32_t>(static_cast<uint32_t>(p) << std::min(std::max(back, 0), 31));
    return shift > 31 ? 0 : shift >= 0 ? right : left;
}

// Adds the aligned products in order of k; a sum that leaves 32 bits is halved
// ((acc + t + 1) >> 1, formed without overflow) and later products align one
// exponent higher.
AR_KPE_INLINE void sumAligned(const vzf32_t* __restrict__ products, int K, int32_t* __restrict__ acc,
                              int32_t* __restrict__ M) {
    for (int m = 0; m < kLanes; ++m)
        acc[m] = alignLane(products[0].m[m], products[0].e[m], M[m]);
    for (int k = 1; k < K; ++k) {
        const int32_t* p = products[k].m;
        const int32_t* e = products[k].e;
        for (int m = 0; m < kLanes; ++m) {
            const int32_t a = acc[m];
            const int32_t t = alignLane(p[m], e[m], M[m]);
            const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(t));
            const bool overflow = ((a ^ sum) & (t ^ sum)) < 0;
            const int32_t half = (a >> 1) + (t >> 1) + ((a | t) & 1);
            acc[m] = overflow ? half : sum;
            M[m] += overflow;
        }
    }
}

// Row block b = i / 32 against the diagonal offsets D = (j - i) + d, d < width:
// one diagonal at a time, its K products first (with each lane's largest
// normalised exponent), then their aligned sum.
AR_KPE_VECTOR_CLONES void computeTile(State& s, Scratch& scratch, int i, int j) {
    const int n = s.call.rows;
    const int K = s.call.K;
    const int b = i / kLanes;
    const int width = j + kLanes > n ? n % kLanes : kLanes;
    vzf32_t* products = scratch.products[0];
    for (int d = 0; d < width; ++d) {
        const int D = (j - i) + d;
        int32_t M[kLanes];
        std::fill(std::begin(M), std::end(M), zf32::kZeroExp);
        for (int k = 0; k < K; ++k)
            columnProducts(&s.factorM[k][i], &s.factorE[k][i], &s.factorM[k][i + D], &s.factorE[k][i + D],
                           products[k].m, products[k].e, M);
        int32_t acc[kLanes] = {};
        if (K > 0) {
            dspcache_box_l2fetch(products, sizeof(vzf32_t), static_cast<unsigned>(K), sizeof(vzf32_t));
            sumAligned(products, K, acc, M);
        }
        float* out = s.products[productIndex(n, b, D)];
        for (int m = 0; m < kLanes; ++m) {
            zf32::Lane v = zf32::normalise(acc[m], M[m]);
            if (v.e > zf32::kMaxExp)
                v.e = zf32::kMaxExp;
            out[m] = zf32::toFloat(v);
        }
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
    for (int k = 0; k < K; ++k) {
        for (int r = 0; r < n; ++r) {
            const zf32::Lane v = zf32::fromFloat(U[r * strideU + k]);
            s.factorM[k][r] = v.m;
            s.factorE[k][r] = v.e;
        }
        std::fill(&s.factorM[k][n], &s.factorM[k][kFactorRows], 0);
        std::fill(&s.factorE[k][n], &s.factorE[k][kFactorRows], zf32::kZeroExp);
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
    // A job the SDK refused never counts the finish latch down; the queued ones are
    // still held at the start latch, so its count can be set to them.
    if (!pool.start([&s](int w) { coordinator(s, w); }, kWorkers))
        s.finishLatch.set(pool.queued());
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
