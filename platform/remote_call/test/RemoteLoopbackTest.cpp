/*
 * Checks the transport and one client stub against small dispatchers that run in the same process.
 * The main one stores what it was given in a thread-local record and writes recognisable values to
 * the outputs, so a test can compare both sides of a call. The record's buffer pointers refer to
 * blocks that are freed when invoke() returns: tests may compare those addresses and lengths but
 * must not read through them.
 */
#include "remote_clients.h"
#include "remote_loopback.h"
#include "wrap_malloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define LOOPBACK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LOOPBACK_TEST_ASAN 1
#endif
#endif
#ifdef LOOPBACK_TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

using namespace remote_call;

namespace {

// What the dispatcher below saw of the last call on this thread.
struct Seen {
    remote_handle64 handle = 0;
    uint32_t sc = 0;
    std::vector<remote_arg> args;
    bool allocated = false;
};
// One record per thread, so the threaded test does not race on the vector inside it.
thread_local Seen tSeen;

// Records the call, fills output buffer k with k+1 and output handle k with 100+k,
// and returns input buffer 0's first byte as its result.
int recordingDispatch(remote_handle64 h, uint32_t sc, remote_arg* args) {
    tSeen.handle = h;
    tSeen.sc = sc;
    const uint32_t nIn = remote_scalars_inbufs(sc), nOut = remote_scalars_outbufs(sc);
    const uint32_t total = nIn + nOut + remote_scalars_inhandles(sc) + remote_scalars_outhandles(sc);
    // Copied before any output is written, so recorded output handles still hold the poison. The
    // copy covers the announced total, which relies on the transport padding the array.
    tSeen.args.assign(args, args + total);
    // A probe for the failAllocation fault: it is the dispatcher's first allocation through the
    // wrapper, and only its success is recorded.
    void* p = __wrap_malloc(16);
    tSeen.allocated = p != nullptr;
    __wrap_free(p);
    for (uint32_t k = 0; k < nOut; ++k)
        std::memset(args[nIn + k].buf.pv, int(k + 1), args[nIn + k].buf.nLen);
    const uint32_t firstOutHandle = nIn + nOut + remote_scalars_inhandles(sc);
    for (uint32_t k = 0; k < remote_scalars_outhandles(sc); ++k)
        args[firstOutHandle + k].h64 = 100 + k;
    // Both the count and the length are tested first, so a call without input, or with an empty
    // first buffer, returns 0 instead of reading.
    return nIn && args[0].buf.nLen ? *static_cast<uint8_t*>(args[0].buf.pv) : 0;
}

// Writes nothing, so whatever reaches the caller's outputs was put there by the transport.
int untouchedDispatch(remote_handle64, uint32_t, remote_arg*) { return 7; }

} // namespace

TEST(RemoteScalars, FieldsRoundTrip) {
    // Each field gets a different value, so swapped shifts would show, and 15 fills its four-bit
    // field completely. The word is 0x13C803F9.
    const uint32_t sc = remote_scalars_make(19, 200, 3, 15, 9);
    EXPECT_EQ(remote_scalars_method(sc), 19u);
    EXPECT_EQ(remote_scalars_inbufs(sc), 200u);
    EXPECT_EQ(remote_scalars_outbufs(sc), 3u);
    EXPECT_EQ(remote_scalars_inhandles(sc), 15u);
    EXPECT_EQ(remote_scalars_outhandles(sc), 9u);
    EXPECT_EQ(sc, (19u << 24) | (200u << 16) | (3u << 8) | (15u << 4) | 9u);
}

// The six entries are inputs at 0 and 1, outputs at 2 and 3, the input handle at 4 and the output
// handle at 5. The result 9 is in0's first byte.
TEST(Loopback, OrdersCopiesAndWritesBack) {
    Loopback lb(recordingDispatch, 42);
    const uint8_t in0[3] = {9, 8, 7}, in1[5] = {1, 2, 3, 4, 5};
    uint8_t out0[4] = {}, out1[2] = {};
    remote_handle64 oh = 0;
    Call c;
    c.method = 6;
    c.in = {{in0, 3}, {in1, 5}};
    c.out = {{out0, 4}, {out1, 2}};
    c.inHandles = {77};
    c.outHandles = {&oh};
    EXPECT_EQ(lb.invoke(c), 9);
    EXPECT_EQ(tSeen.handle, 42u);
    EXPECT_EQ(tSeen.sc, remote_scalars_make(6, 2, 2, 1, 1));
    ASSERT_EQ(tSeen.args.size(), 6u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(reinterpret_cast<uintptr_t>(tSeen.args[k].buf.pv) % 16, 0u) << k;
    // A different address shows that the dispatcher worked on a copy.
    EXPECT_NE(tSeen.args[0].buf.pv, static_cast<const void*>(in0));
    EXPECT_EQ(tSeen.args[1].buf.nLen, 5u);
    EXPECT_EQ(tSeen.args[4].h64, 77u);
    // The last byte of each output is checked, which shows the full length came back and that the
    // two buffers were not swapped.
    EXPECT_EQ(out0[3], 1);
    EXPECT_EQ(out1[1], 2);
    EXPECT_EQ(oh, 100u);
}

#ifdef LOOPBACK_TEST_ASAN
// Counts the buffers whose last byte is usable and whose next byte is not.
int endsAtLength(remote_handle64, uint32_t sc, remote_arg* args) {
    const uint32_t n = remote_scalars_inbufs(sc) + remote_scalars_outbufs(sc);
    int exact = 0;
    for (uint32_t k = 0; k < n; ++k) {
        const auto* at = static_cast<const uint8_t*>(args[k].buf.pv);
        exact += !__asan_address_is_poisoned(at + args[k].buf.nLen - 1) &&
                 __asan_address_is_poisoned(at + args[k].buf.nLen);
    }
    return exact;
}
#endif

// A dispatcher that reads one byte past a buffer must be caught under
// AddressSanitizer: the byte just behind every non-empty block is not the
// block's.
TEST(Loopback, EveryBufferEndsAtItsLength) {
#ifndef LOOPBACK_TEST_ASAN
    GTEST_SKIP() << "needs AddressSanitizer";
#else
    // Repeated with offsets because a shifted start must not leave spare bytes at the end. Two
    // inputs and two outputs make the expected count 4.
    for (uint32_t misalign : {0u, 1u, 7u}) {
        Loopback lb(endsAtLength);
        lb.faults.misalign = misalign;
        const uint8_t in0[3] = {0}, in1[16] = {0};
        uint8_t out0[5], out1[1];
        Call c;
        c.in = {{in0, 3}, {in1, 16}};
        c.out = {{out0, 5}, {out1, 1}};
        EXPECT_EQ(lb.invoke(c), 4) << misalign;
    }
#endif
}

// Also shows that outputs are copied back when the result is non-zero.
TEST(Loopback, OutputsArePoisonedUntilWritten) {
    Loopback lb(untouchedDispatch);
    uint8_t out[6] = {};
    remote_handle64 oh = 0;
    Call c;
    c.out = {{out, 6}};
    c.outHandles = {&oh};
    EXPECT_EQ(lb.invoke(c), 7);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(oh, 0xA5A5A5A5A5A5A5A5ull);
}

// One transport serves all the cases, so the faults are reset between them; otherwise one fault
// would carry over into the next check.
TEST(Loopback, FaultsMisalignShortenMiscountAndFailAllocation) {
    Loopback lb(recordingDispatch);
    const uint8_t in0[8] = {1};
    uint8_t out0[8];
    Call c;
    c.in = {{in0, 8}};
    c.out = {{out0, 8}};

    lb.faults.misalign = 3;
    lb.invoke(c);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(tSeen.args[0].buf.pv) % 16, 3u);
    EXPECT_TRUE(tSeen.allocated);
    lb.faults = Faults();

    lb.faults.shortenKind = OUT_BUFS;
    lb.faults.shortenIndex = 0;
    lb.faults.shortenBy = 3;
    // Cleared because earlier calls filled it with 1s. With 8 - 3 = 5 bytes announced, index 4 is
    // the last one written and index 5 keeps its 0.
    std::memset(out0, 0, 8);
    lb.invoke(c);
    EXPECT_EQ(tSeen.args[1].buf.nLen, 5u);
    EXPECT_EQ(out0[4], 1);
    EXPECT_EQ(out0[5], 0);  // past the announced length nothing comes back
    lb.faults = Faults();

    // One input announced as an output: same array, other split.
    lb.faults.countDelta[IN_BUFS] = -1;
    // The dispatcher now fills the input's block as output 0. That block is a copy, so in0 keeps
    // its value for the calls that follow.
    lb.faults.countDelta[OUT_BUFS] = 1;
    lb.invoke(c);
    EXPECT_EQ(tSeen.sc, remote_scalars_make(0, 0, 2, 0, 0));
    lb.faults = Faults();

    // Two real buffers plus two announced handles make a total of 4, and the last two entries are
    // zeroed padding.
    lb.faults.countDelta[IN_HANDLES] = 2;
    lb.invoke(c);
    EXPECT_EQ(remote_scalars_inhandles(tSeen.sc), 2u);
    EXPECT_EQ(tSeen.args.size(), 4u);  // padded, not read past
    lb.faults = Faults();

    lb.faults.failAllocation = true;
    lb.invoke(c);
    EXPECT_FALSE(tSeen.allocated);
    lb.faults = Faults();
    // A further call without the fault shows that the allocation failure was switched off again.
    lb.invoke(c);
    EXPECT_TRUE(tSeen.allocated);
}

// All threads share one transport. Thread t sends the byte t + 1 and expects it back as the
// result, so a mix-up between calls would lower its count below 200.
TEST(Loopback, ReentrantAcrossThreads) {
    Loopback lb(recordingDispatch);
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches only its own element, so no lock is
    // needed.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const uint8_t in0[1] = {uint8_t(t + 1)};
                uint8_t out0[16];
                Call c;
                c.in = {{in0, 1}};
                c.out = {{out0, 16}};
                ok[t] += lb.invoke(c) == t + 1 && out0[15] == 1;
            }
        });
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < 4; ++t)
        EXPECT_EQ(ok[t], 200);
}

// Two points of capacity must appear as 32 bytes in the second output, entry 2 of the array, after
// the one input and the 12-byte reply.
TEST(Clients, PackScalarsLittleEndianAtTheirOffsets) {
    Loopback lb(recordingDispatch);
    Tracker6dofClient client(lb);
    // Input buffer 0 of method 16: revision at 0, capacity at 4.
    int32_t successful = 0, revision = 0x01020304, numPoints = 0;
    uint8_t points[32];
    client.get_point_cloud(&successful, &revision, &numPoints, points, 2);
    EXPECT_EQ(tSeen.sc, remote_scalars_make(16, 1, 2, 0, 0));
    EXPECT_EQ(tSeen.args[0].buf.nLen, 8u);
    EXPECT_EQ(tSeen.args[2].buf.nLen, 32u);
    // Output 0 filled with 1s by the dispatcher: three words 0x01010101.
    EXPECT_EQ(successful, 0x01010101);
    // revision was sent as 0x01020304, so the new value shows that the stub replaced it from the
    // reply.
    EXPECT_EQ(revision, 0x01010101);
    EXPECT_EQ(numPoints, 0x01010101);
}
