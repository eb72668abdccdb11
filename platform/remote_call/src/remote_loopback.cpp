/*
 * Carries out one call on private copies: it builds a block per buffer, lays out the argument
 * array, runs the dispatcher and copies the outputs home. Faults act at three points: block
 * creation, the counts in the scalars word, and the allocation switch around the dispatch. The
 * array is laid out by the real counts and only the scalars word lies, so a miscounted call still
 * has defined memory behind every announced entry.
 */
#include "remote_loopback.h"

#include "dsp_sdk_test.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace remote_call {
namespace {

// Passed to both operator new and operator delete, which must agree on the alignment.
constexpr std::align_val_t kAlign{16};

// One fresh block per buffer; len bytes usable from `at`.
struct Block {
    uint8_t* base = nullptr;
    uint8_t* at = nullptr;
    uint32_t len = 0;

    // misalign is added to the allocation and skipped again: length 5 with misalign 3 allocates 8
    // bytes and uses the last 5.
    Block(uint32_t length, uint32_t misalign) : len(length) {
        // Exactly len bytes from `at`, so that a read one past the end is caught
        // under AddressSanitizer; only an empty buffer gets one byte, for an
        // address of its own.
        base = static_cast<uint8_t*>(::operator new(size_t(length ? length : 1) + misalign, kAlign));
        at = base + misalign;
    }
    // Clearing the source's base leaves one owner, so the block is freed once.
    Block(Block&& o) noexcept : base(o.base), at(o.at), len(o.len) { o.base = nullptr; }
    Block(const Block&) = delete;
    ~Block() {
        if (base)
            ::operator delete(base, kAlign);
    }
};

// Works in signed arithmetic so a negative delta cannot wrap, then clamps to the field's range: 1
// with -2 gives 0, and 254 with +5 gives 255.
uint32_t announced(size_t real, int delta, uint32_t mask) {
    const long n = long(real) + delta;
    return uint32_t(std::max(0L, std::min(n, long(mask))));
}

} // namespace

uint32_t Loopback::scalarsFor(const Call& call) const {
    return remote_scalars_make(call.method, announced(call.in.size(), faults.countDelta[IN_BUFS], 0xff),
                               announced(call.out.size(), faults.countDelta[OUT_BUFS], 0xff),
                               announced(call.inHandles.size(), faults.countDelta[IN_HANDLES], 0x0f),
                               announced(call.outHandles.size(), faults.countDelta[OUT_HANDLES], 0x0f));
}

int Loopback::invoke(const Call& call) const {
    auto lengthOf = [&](int kind, size_t index, uint32_t len) {
        // Stops at zero instead of wrapping: shortening by 3 turns 8 into 5 and 2 into 0.
        if (faults.shortenKind == kind && faults.shortenIndex == int(index))
            return len > faults.shortenBy ? len - faults.shortenBy : 0u;
        return len;
    };

    std::vector<Block> inBlocks, outBlocks;
    inBlocks.reserve(call.in.size());
    outBlocks.reserve(call.out.size());
    for (size_t i = 0; i < call.in.size(); ++i) {
        inBlocks.emplace_back(lengthOf(IN_BUFS, i, call.in[i].len), faults.misalign);
        if (inBlocks.back().len)
            std::memcpy(inBlocks.back().at, call.in[i].data, inBlocks.back().len);
    }
    for (size_t i = 0; i < call.out.size(); ++i) {
        outBlocks.emplace_back(lengthOf(OUT_BUFS, i, call.out[i].len), faults.misalign);
        std::memset(outBlocks.back().at, poison, outBlocks.back().len);
    }
    remote_handle64 poisonHandle;
    std::memset(&poisonHandle, poison, sizeof poisonHandle);
    std::vector<remote_handle64> outHandles(call.outHandles.size(), poisonHandle);

    const uint32_t sc = scalarsFor(call);
    const size_t real = inBlocks.size() + outBlocks.size() + call.inHandles.size() + outHandles.size();
    const size_t total = remote_scalars_inbufs(sc) + remote_scalars_outbufs(sc) + remote_scalars_inhandles(sc) +
                         remote_scalars_outhandles(sc);
    // Large enough for both the real and the announced count, plus one so that even an empty call
    // has an array to point to. Two buffers with two extra handles announced give five entries.
    std::vector<remote_arg> args(std::max(real, total) + 1);
    std::memset(args.data(), 0, args.size() * sizeof(remote_arg));
    size_t k = 0;
    for (Block& b : inBlocks)
        args[k++].buf = {b.at, b.len};
    for (Block& b : outBlocks)
        args[k++].buf = {b.at, b.len};
    for (remote_handle64 h : call.inHandles)
        args[k++].h64 = h;
    // Remembered from the real layout, so output handles are found again even when the announced
    // counts are false.
    const size_t firstOutHandle = k;
    for (remote_handle64 h : outHandles)
        args[k++].h64 = h;

    // Switched on only around the dispatch and reset with -1 right after, so it does not leak into
    // the next call.
    if (faults.failAllocation)
        dsp_sdk_test::failAllocationsAfter(0);
    const int rc = mDispatch(mHandle, sc, args.data());
    if (faults.failAllocation)
        dsp_sdk_test::failAllocationsAfter(-1);

    // Copies from the blocks, not from args, so a pointer the dispatcher changed has no effect. A
    // shortened output leaves the caller's tail bytes as they were.
    for (size_t i = 0; i < outBlocks.size(); ++i)
        if (outBlocks[i].len)
            std::memcpy(call.out[i].data, outBlocks[i].at, outBlocks[i].len);
    for (size_t i = 0; i < call.outHandles.size(); ++i)
        *call.outHandles[i] = args[firstOutHandle + i].h64;
    return rc;
}

} // namespace remote_call
