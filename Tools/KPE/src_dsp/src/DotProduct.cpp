// Patch dot products: the caller and the extra jobs that win a vector unit share chunks of 4 positions.
#include "KPE/DotProduct.h"

#include "KpeSdkLog.h"

#include "dspcache.h"
#include "nubo.h"
#include "worker_pool.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

constexpr int kChunk = 4;
// An 8x8 patch fits a 19x18 window at 12 horizontal offsets (19 - 8 + 1) and 11 vertical ones (18
// - 8 + 1).
constexpr int kWindowWidth = 19;
constexpr int kWindowHeight = 18;

// Shared by the caller and the extra jobs. It lives on the caller's stack, so the caller must wait
// for the token before it returns.
struct DotJob {
    worker_synctoken_t token;
    std::atomic<int> chunk{0};
    const uint8_t* image;
    int stride;
    const int* positions;
    const uint8_t* templates;
    uint32_t* outputs;
    int N;
    int chunkSize;
    unsigned mode; // 1: 128-byte vectors, 0: 64-byte
};

bool takeUnit(unsigned mode) {
    return nubo_kpe_try_lock(mode) == 0 && nubo_kpe_get_lock_val() == 1;
}

void runChunks(DotJob& job) {
    for (;;) {
        // Each fetch_add hands out a different chunk, so no two threads write the same records.
        // With N = 10 the chunks start at 0, 4 and 8, the last holds 2, and a claim of 12 ends the
        // loop.
        const int first = job.chunkSize * job.chunk.fetch_add(1);
        if (first >= job.N)
            return;
        const int n = job.N - first < job.chunkSize ? job.N - first : job.chunkSize;
        dot_8x8patch_11x12_batch_kpe_64B(job.templates + 64 * static_cast<ptrdiff_t>(first), job.image, job.stride,
                                         job.positions + 2 * first,
                                         job.outputs + DOTPRODUCT_RECORD_WORDS * static_cast<ptrdiff_t>(first), n);
    }
}

void extraJob(void* p) {
    DotJob& job = *static_cast<DotJob*>(p);
    // A job that gets no unit in the caller's mode leaves the chunks to the others.
    if (takeUnit(job.mode)) {
        runChunks(job);
        nubo_kpe_unlock();
    }
    // Counted down even when no unit was taken, or the caller would go on waiting. It must stay
    // last, since the job may be gone once the caller wakes.
    worker_pool_synctoken_jobdone(&job.token);
}

// A window starts 4 left of and 4 above its position, so with a stride of 640, x may run from 4 to
// 625. The width test uses the stride, so row padding counts as inside.
bool windowsInside(const int* positions, int N, int stride, int height) {
    for (int p = 0; p < N; ++p) {
        const long x = positions[2 * p] - 4L, y = positions[2 * p + 1] - 4L;
        if (x < 0 || y < 0 || x + kWindowWidth > stride || y + kWindowHeight > height)
            return false;
    }
    return true;
}

} // namespace

extern "C" void dot_8x8patch_11x12_batch_kpe_64B(const uint8_t* templates, const uint8_t* image, int stride,
                                                 const int* positions, uint32_t* outputs, int n) {
    for (int p = 0; p < n; ++p) {
        // Fetches the next position's window into the cache while this one is scored; the last
        // position has no successor.
        if (p + 1 < n) {
            const int nx = positions[2 * (p + 1)] - 4, ny = positions[2 * (p + 1) + 1] - 4;
            dspcache_box_l2fetch(image + static_cast<ptrdiff_t>(ny) * stride + nx, kWindowWidth, kWindowHeight,
                                 static_cast<unsigned>(stride));
        }
        const uint8_t* t = templates + 64 * p;
        const uint8_t* window =
            image + static_cast<ptrdiff_t>(positions[2 * p + 1] - 4) * stride + (positions[2 * p] - 4);
        uint32_t* out = outputs + DOTPRODUCT_RECORD_WORDS * static_cast<ptrdiff_t>(p);
        // The window's 8 columns from each dx laid out row after row, so that
        // every score is one contiguous 64-term dot product with the template,
        // which the compiler vectorises whole. The terms are integers, so the
        // order of the additions does not matter.
        uint8_t columns[DOTPRODUCT_SCORE_COLS][kWindowHeight * 8];
        for (int dx = 0; dx < DOTPRODUCT_SCORE_COLS; ++dx)
            for (int row = 0; row < kWindowHeight; ++row)
                std::memcpy(&columns[dx][8 * row], window + static_cast<ptrdiff_t>(row) * stride + dx, 8);
        for (int dy = 0; dy < DOTPRODUCT_SCORE_ROWS; ++dy)
            for (int dx = 0; dx < DOTPRODUCT_SCORE_COLS; ++dx) {
                const uint8_t* w = &columns[dx][8 * dy];
                // The largest sum, 64 * 255 * 255 = 4,161,600, fits in 32 bits.
                uint32_t sum = 0;
                for (int i = 0; i < 64; ++i)
                    sum += static_cast<uint32_t>(t[i]) * w[i];
                out[DOTPRODUCT_SCORE_COLS * dy + dx] = sum;
            }
    }
}

extern "C" int dotProduct_8x8_11x12_Nu8(const uint8_t* image, int stride, int height, const int* positions,
                                        const uint8_t* templates, uint32_t* outputs, int N) {
    if (!outputs || !positions || !image || !templates || N <= 0 || stride <= 18 || height <= 17)
        return DOTPRODUCT_INVALID;
    if (reinterpret_cast<uintptr_t>(positions) % 8 != 0 || reinterpret_cast<uintptr_t>(templates) % 8 != 0)
        return DOTPRODUCT_MISALIGNED;
    // Windows reaching outside the image would be read out of bounds.
    if (!windowsInside(positions, N, stride, height))
        return DOTPRODUCT_INVALID;
    const unsigned units = (nubo_kpe_get_units() >> 8) & 0xFFu;
    if (units == 0)
        return DOTPRODUCT_NO_UNIT;
    unsigned mode = 1;
    if (!takeUnit(mode)) {
        mode = 0;
        if (!takeUnit(mode)) {
            kpeSdkLog(3, "Tools/KPE/src_dsp/DotProduct", 128, "No KPE acquired!!");
            return DOTPRODUCT_NO_UNIT;
        }
    }

    DotJob job;
    job.image = image;
    job.stride = stride;
    job.positions = positions;
    job.templates = templates;
    job.outputs = outputs;
    job.N = N;
    job.chunkSize = kChunk;
    job.mode = mode;
    // The caller takes one share itself, so units - 1 others are expected: 4 units give 3 extra
    // jobs, and 1 gives none.
    worker_pool_synctoken_init(&job.token, units - 1);
    // A refused job never reaches extraJob, so its count is given back here; otherwise the wait
    // below would not end.
    for (unsigned i = 0; i + 1 < units; ++i)
        if (worker_pool_submit(nullptr, {extraJob, &job}) != WORKER_POOL_EOK)
            worker_pool_synctoken_jobdone(&job.token);

    // The caller already holds a unit and loops until the chunks run out, so the work completes
    // even if no extra job gets one.
    runChunks(job);
    worker_pool_synctoken_wait(&job.token);
    nubo_kpe_unlock();
    return DOTPRODUCT_OK;
}
