/*
 * Exercises the C-style platform layer: files, error codes, aligned memory, threads, mutexes,
 * timed waits, clocks, timing sections, logging and sleeping. A typical case makes a call, checks
 * its return value, then reads arGetError() and compares the newest console line. The pending
 * error code, captured log, simulated tick count and allocation limit all outlive a single call,
 * so the fixture resets them around each test. Clock tests set the tick count themselves instead
 * of waiting, and memory tests make allocations fail on demand. Reading an error code also clears
 * it, so the order of the arGetError() calls matters.
 */
#include "AR/Common/PL/ARPlatform.h"
#include "AR/Common/PL/ARPlatformInternal.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "nubo.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using AR::Common::Testing::consoleTexts;

class PlatformTest : public ::testing::Test {
protected:
    // Empties the captured log, which some tests count line by line, and reads the error code once
    // to discard whatever an earlier test left pending.
    void SetUp() override {
        AR::Common::Testing::resetLogger();
        arGetError();
    }
    // Runs even when an ASSERT ends a test early, so neither a frozen clock nor a forced
    // allocation failure can leak into the next test.
    void TearDown() override {
        nubo_test_release_ticks();
        dsp_sdk_test::failAllocationsAfter(-1);
    }
};

// The returned path points into storage and does not own its text. The caller must keep storage
// alive and unchanged for as long as the path is in use; assigning to it again can invalidate the
// earlier name.
ARFilePath_ pathOf(const std::string& text, std::string& storage) {
    storage = text;
    ARFilePath_ p;
    p.name = &storage[0];
    p.data = nullptr;
    return p;
}

// The process id keeps two runs of the tests on one machine from using the same file.
std::string tempName(const char* stem) {
    return std::string("/tmp/arcommon_pl_") + std::to_string(getpid()) + "_" + stem;
}

// Freezes the clock at the given time, counting 19,200,000 ticks per second: 1.25 becomes
// 24,000,000 ticks. The cast drops any fraction of a tick. The value holds until it is set again
// or TearDown releases it.
void setSeconds(double seconds) {
    nubo_test_set_ticks(static_cast<unsigned long long>(seconds * 19200000.0));
}

// The low bits must match a known combination exactly: 3 gives "r+", but 2 and 5 have no row.
// Adding 32 appends 'b' and adding 64 appends 't'; with both set, as in 26 | 96, the result is
// "wb". An extra bit such as 128 fails the lookup, and so does 32 with no access bits.
TEST_F(PlatformTest, OpenFlagsMapToModesOrFail) {
    struct Case {
        unsigned long flags;
        const char* mode; // null: no row
    } cases[] = {
        {1, "r"},       {26, "w"},      {12, "a"},      {3, "r+"},      {27, "w+"},     {13, "a+"},
        {1 | 32, "rb"}, {3 | 32, "r+b"}, {12 | 64, "at"}, {26 | 96, "wb"}, {5, nullptr},  {0, nullptr},
        {2, nullptr},   {128 | 1, nullptr}, {32, nullptr},
    };
    for (const Case& c : cases) {
        // Four characters just hold the longest mode, "r+b", and its terminator. The filler is
        // nonzero, so the string comparison passes only if the function writes the terminator
        // itself.
        char mode[4] = {'?', '?', '?', '?'};
        const int result = arPlFileModeFromFlags(c.flags, mode);
        if (c.mode) {
            EXPECT_EQ(result, 0) << c.flags;
            EXPECT_STREQ(mode, c.mode) << c.flags;
        } else {
            EXPECT_EQ(result, -1) << c.flags;
        }
    }
}

TEST_F(PlatformTest, OpenRejectsBadFlagsAndNullPaths) {
    std::string storage;
    ARFilePath_ p = pathOf(tempName("bad_flags"), storage);
    EXPECT_EQ(arFileOpen(&p, 5), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_PARAMETER);
    // The second read gives 0 because the first one consumed the code.
    EXPECT_EQ(arGetError(), 0);
    EXPECT_EQ(consoleTexts().back(), "arFileOpen(): Invalid mode flags (5)");

    EXPECT_EQ(arFileOpen(nullptr, 1), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_PARAMETER);
    EXPECT_EQ(consoleTexts().back(), "arFileOpen(): Path parameter is invalid");

    ARFilePath_ noName = {nullptr, nullptr};
    EXPECT_EQ(arFileOpen(&noName, 1), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_PARAMETER);
    EXPECT_EQ(consoleTexts().back(), "arFileOpen(): Name parameter is invalid");

    // This call assigns storage again, so the path p made above must not be used from here on. The
    // expected message below is built from the new text.
    ARFilePath_ missing = pathOf(tempName("missing_dir/x"), storage);
    EXPECT_EQ(arFileOpen(&missing, 1), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_FAILED);
    EXPECT_EQ(consoleTexts().back(), "arFileOpen(): Failed to open file: " + storage + "\n");
}

// Writes six bytes and then the four of "42-x", so the position must be 10. The second half reads
// them back from offset 2 in two steps: four bytes that stop short of the end, then a request for
// sixteen that can only get the remaining four.
TEST_F(PlatformTest, FileRoundTripWithPositionsAndEndOfFile) {
    std::string storage;
    ARFilePath_ p = pathOf(tempName("round_trip"), storage);
    ARFileHandle out = arFileOpen(&p, 26 | 32);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(arFileWrite(out, "abcdef", 1, 6), 6);
    EXPECT_EQ(arFilePrint(out, "%d-%s", 42, "x"), 4);
    // Starts at a value no position can have, so a call that left the output unwritten would show.
    int64_t position = -1;
    EXPECT_EQ(arFileGetPosition(out, &position), 0);
    EXPECT_EQ(position, 10);
    EXPECT_EQ(arFileClose(out), 0);

    ARFileHandle in = arFileOpen(&p, 1 | 32);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(arFileSetPosition(in, 2, SEEK_SET), 0);
    // The zero fill supplies the terminator for the string comparison, since the file itself holds
    // no null byte.
    char buffer[16] = {};
    EXPECT_EQ(arFileRead(in, buffer, 1, 4), 4);
    EXPECT_STREQ(buffer, "cdef");
    EXPECT_FALSE(arFileIsEOF(in));
    // A short read at the end is no error.
    char rest[16] = {};
    EXPECT_EQ(arFileRead(in, rest, 1, 16), 4);
    EXPECT_STREQ(rest, "42-x");
    EXPECT_TRUE(arFileIsEOF(in));
    EXPECT_EQ(arGetError(), 0);
    EXPECT_EQ(arFileClose(in), 0);

    EXPECT_TRUE(arFileExists(&p));
    EXPECT_EQ(arFileDeleteFile(&p), 0);
    EXPECT_FALSE(arFileExists(&p));
    EXPECT_EQ(arFileDeleteFile(&p), -1);
    EXPECT_EQ(arGetError(), 0); // a failing system call sets no code
}

// On Linux, /dev/full accepts an open but fails each real write with "no space". Buffered output
// alone would hide that until later, so the write and print calls flush before they report, and
// return 0 rather than 6 or 4 when the flush fails.
TEST_F(PlatformTest, WritesThatNeverReachAFullDiskCountAsNotWritten) {
    std::string storage;
    ARFilePath_ p = pathOf("/dev/full", storage);
    ARFileHandle out = arFileOpen(&p, 26 | 32);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(arFileWrite(out, "abcdef", 1, 6), 0);
    EXPECT_EQ(consoleTexts().back(), "arFileWrite(): Failed to flush file");
    EXPECT_EQ(arFilePrint(out, "%d-%s", 42, "x"), 0);
    EXPECT_EQ(consoleTexts().back(), "arFilePrint(): Failed to flush file");
    arFileClose(out);
}

TEST_F(PlatformTest, NullHandlesAreRefusedWithTheirTexts) {
    struct Case {
        int result;
        int error;
        const char* text;
    };
    char buffer[4];
    int64_t position;
    // Elements of a braced list are evaluated left to right, so these calls run in row order and
    // each one logs its line in that order. The table therefore doubles as the expected log.
    const Case cases[] = {
        {arFileClose(nullptr), 2, "arFileClose(): Invalid handle value"},
        {arFileFlush(nullptr), 2, "arFileFlush(): Invalid handle value"},
        {static_cast<int>(arFileRead(nullptr, buffer, 1, 1)), 2, "arFileRead(): Invalid parameter values"},
        {static_cast<int>(arFileWrite(nullptr, buffer, 1, 1)), 2, "arFileWrite(): Invalid parameter values"},
        {arFilePrint(nullptr, "x"), 2, "arFilePrint(): Invalid handle value"},
        {arFileSetPosition(nullptr, 0, SEEK_SET), 2, "arFileSetPosition(): Invalid handle value"},
        {arFileGetPosition(nullptr, &position), 2, "arFileGetPosition(): Invalid handle value"},
        {arFileDeleteFile(nullptr), 2, "arFileDeleteFile(): Path parameter is invalid"},
        {arFileCreateDirectory(nullptr), 2, "arFileCreateDirectory(); Path parameter is invalid"},
        {arFileDeleteEmptyDirectory(nullptr), 2, "arFileDeleteEmptyDirectory(): Path parameter is invalid"},
        {arFileGetPathInfo(nullptr, nullptr), 6, "arFileGetPathInfo(): Not implemented for Vorel."},
        {arFileGetAbsolutePath(nullptr, nullptr, nullptr), 6, "arFileGetAbsolutePath(): Not implemented for Vorel."},
        {arThreadDestroy(nullptr), 4, "Thread is invalid"},
        {arThreadJoin(nullptr), 4, "Thread is invalid"},
        {arThreadSetSchedHint(nullptr, 1), 6, "arThreadSetSchedHint: NOT IMPLEMENTED!"},
        {arThreadGetSchedHint(nullptr), 6, "arThreadGetSchedHint: NOT IMPLEMENTED!"},
        {arTimingDestroy(nullptr), 4, "Invalid timing handle"},
        {arTimingBeginSection(nullptr), 4, "arTimingBeginSection: timingHandle is NULL"},
        {arTimeGetGMTDateTime(nullptr, nullptr), 6, "arTimeGetGMTDateTime: Not implemented for Vorel."},
    };
    // The cases ran in order while the table was built; check their log lines in order too.
    const auto texts = consoleTexts();
    // An exact count matters here: one extra or absent line would shift each later comparison to
    // the wrong row.
    ASSERT_EQ(texts.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(cases[i].result, -1) << cases[i].text;
        EXPECT_EQ(texts[i], cases[i].text);
    }
    // Each failing call replaces the pending code, so after the table is built only the code of
    // the last row can still be read.
    EXPECT_EQ(arGetError(), cases[sizeof cases / sizeof cases[0] - 1].error);

    // A null handle counts as being at the end, so a loop that reads until end of file stops
    // instead of spinning.
    EXPECT_TRUE(arFileIsEOF(nullptr));
    EXPECT_EQ(arGetError(), 2);
    // The failure value is 4294967295, all ones in 32 bits but not in the 64-bit range of a thread
    // id, so compare against this exact number and not against -1.
    EXPECT_EQ(arThreadGetId(nullptr), 4294967295ull);
    EXPECT_EQ(arGetError(), 4);
    ARFilePath_ noName = {nullptr, nullptr};
    EXPECT_FALSE(arFileExists(&noName));
    EXPECT_EQ(arFileDeleteFile(&noName), -1);
    EXPECT_EQ(consoleTexts().back(), "arFileDeleteFile(): Path name is invalid");
    EXPECT_EQ(arThreadSetPriorityValue(nullptr, 1), -1);
    EXPECT_EQ(arThreadGetPriorityValue(nullptr), -1);
    EXPECT_EQ(arThreadMutexLock(nullptr), -1);
    EXPECT_EQ(arThreadMutexUnlock(nullptr), -1);
    EXPECT_EQ(arThreadMutexTryLock(nullptr), -1);
    // Destroying a null mutex succeeds, unlike locking, trying or unlocking one.
    EXPECT_EQ(arThreadMutexDestroy(nullptr), 0);
    EXPECT_EQ(arThreadCondSignal(nullptr), -1);
    EXPECT_EQ(arThreadCondWait(nullptr, nullptr), -1);
    EXPECT_EQ(arGetError(), 4);
    EXPECT_EQ(consoleTexts().back(), "Condition variable is invalid");
}

TEST_F(PlatformTest, ErrorCodeIsReadOnce) {
    EXPECT_EQ(arSetError(6), 0);
    EXPECT_EQ(arGetError(), 6);
    EXPECT_EQ(arGetError(), 0);
    // Leaves a code pending on purpose, so that the 0 read below proves the init call discards it.
    arSetError(3);
    _ar_pl_error_init();
    EXPECT_EQ(arGetError(), 0);
}

TEST_F(PlatformTest, DirectoriesAreMadeAndRemoved) {
    std::string storage;
    ARFilePath_ dir = pathOf(tempName("dir"), storage);
    EXPECT_EQ(arFileCreateDirectory(&dir), 0);
    EXPECT_TRUE(arFileExists(&dir));
    // Creating a directory that already exists is a failure, not a silent success.
    EXPECT_EQ(arFileCreateDirectory(&dir), -1);
    EXPECT_EQ(arFileDeleteEmptyDirectory(&dir), 0);
    EXPECT_FALSE(arFileExists(&dir));
}

// Covers each power of two from 1 to 256. A size of zero must still yield a real, aligned pointer
// that can be freed.
TEST_F(PlatformTest, AlignedBlocksAtEveryAlignment) {
    for (size_t alignment = 1; alignment <= 256; alignment *= 2) {
        for (size_t size : {size_t(0), size_t(1), size_t(100), size_t(4097)}) {
            char* p = static_cast<char*>(arMemoryAllocAligned(size, alignment));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignment, 0u);
            std::memset(p, 0x5a, size); // the whole block is ours (ASan checks)
            // The word just below the block holds the address of the underlying allocation. It is
            // copied out with memcpy because with an alignment of 1 or 2 that word may itself be
            // misaligned. The check shows that the block starts at least one pointer after the raw
            // address, so the stored word lies inside the allocation.
            void* raw;
            std::memcpy(&raw, p - sizeof(void*), sizeof raw);
            EXPECT_LE(static_cast<char*>(raw) + sizeof(void*), p);
            arMemoryFreeAligned(p);
        }
    }
    arMemoryFreeAligned(nullptr);
    arMemoryFree(nullptr);
}

TEST_F(PlatformTest, BadAlignmentAndExhaustedMemoryFail) {
    // 0, 3 and 24 are not powers of two; 512 is one but lies above the limit of 256.
    for (size_t alignment : {size_t(0), size_t(3), size_t(24), size_t(512)}) {
        EXPECT_EQ(arMemoryAllocAligned(100, alignment), nullptr);
        EXPECT_EQ(arGetError(), AR_PL_ERROR_ALIGNMENT);
        EXPECT_EQ(consoleTexts().back(), "Invalid alignment value");
    }
    // From here each allocation fails until TearDown lifts the limit, so the thread, mutex and
    // timing creators below must return null as well.
    dsp_sdk_test::failAllocationsAfter(0);
    EXPECT_EQ(arMemoryAllocAligned(100, 16), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_FAILED);
    EXPECT_EQ(consoleTexts().back(), "Failed to allocate aligned memory");
    EXPECT_EQ(arThreadCreate([](void*) -> void* { return nullptr; }, nullptr, "x"), nullptr);
    EXPECT_EQ(arThreadMutexCreate(), nullptr);
    EXPECT_EQ(arTimingCreate(), nullptr);
}

// The twenty-character name arrives as its first fifteen, which with the terminator makes 16
// bytes. A thread created without a stated priority runs at 192.
TEST_F(PlatformTest, ThreadRunsWithCutNameAndDefaultPriority) {
    struct Seen {
        char name[32];
        int priority;
        uint64_t id;
    } seen = {};
    ARThreadHandle t = arThreadCreate(
        [](void* arg) -> void* {
            Seen* s = static_cast<Seen*>(arg);
            nubo_thread_get_name(s->name, sizeof s->name);
            s->id = arThreadGetCurrentThreadId();
            s->priority = nubo_thread_get_priority(nubo_thread_get_id());
            return nullptr;
        },
        &seen, "ABCDEFGHIJKLMNOPQRST");
    ASSERT_NE(t, nullptr);
    // The join must come before seen is read: it orders the thread's writes before the checks and
    // keeps the thread from outliving this stack object. The handle still answers arThreadGetId()
    // after the join, so it is destroyed last.
    EXPECT_EQ(arThreadJoin(t), 0);
    EXPECT_STREQ(seen.name, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(seen.priority, 192);
    EXPECT_EQ(seen.id, arThreadGetId(t));
    EXPECT_EQ(arThreadDestroy(t), 0);
}

// The result must keep nanoseconds below one second and carry the rest. For the first row, 10.6 s
// plus 1500 ms is 12.1 s, so 12 and 100000000. In the third, 999999999 ns plus 1 ms is 1000999999
// ns, which carries one second and leaves 999999.
TEST_F(PlatformTest, DeadlineCarriesWholeSeconds) {
    struct Case {
        int64_t s;
        long ns;
        unsigned ms;
        int64_t wantS;
        long wantNs;
    } cases[] = {
        {10, 600000000, 1500, 12, 100000000},
        {0, 0, 0, 0, 0},
        {5, 999999999, 1, 6, 999999},
        {1, 0, 999, 1, 999000000},
        // 5 days: more than a 32-bit microsecond count can hold.
        {0, 0, 432000000u, 432000, 0},
    };
    for (const Case& c : cases) {
        int64_t s;
        long ns;
        arPlDeadlineAfter(c.s, c.ns, c.ms, &s, &ns);
        EXPECT_EQ(s, c.wantS);
        EXPECT_EQ(ns, c.wantNs);
    }
}

TEST_F(PlatformTest, TimedWaitTimesOutHoldingTheMutex) {
    ARMutexHandle m = arThreadMutexCreate();
    ARCondHandle c = arThreadCondCreate();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(c, nullptr);
    arThreadMutexLock(m);
    // Nothing signals the condition, so the wait can only run out. The caller must own the mutex
    // on entry and owns it again on return, even after a timeout.
    EXPECT_EQ(arThreadCondTimedWait(c, m, 20), -1);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_TIMEOUT);
    // The attempt is made from another thread because asking the owner would prove nothing if the
    // mutex were recursive.
    int othersTry = 0;
    std::thread([&] { othersTry = arThreadMutexTryLock(m); }).join();
    EXPECT_EQ(othersTry, -1);
    // This internal form returns the timeout code directly, where the public call returns -1 and
    // leaves the code for arGetError().
    EXPECT_EQ(arPlCondTimedWaitStatus(c, m, 1), AR_PL_ERROR_TIMEOUT);
    EXPECT_EQ(arPlCondTimedWaitStatus(nullptr, m, 1), -1);
    EXPECT_EQ(arPlCondTimedWaitStatus(c, nullptr, 1), -1);
    EXPECT_EQ(consoleTexts().back(), "Mutex is invalid");
    arThreadMutexUnlock(m);
    EXPECT_EQ(arThreadCondDestroy(c), 0);
    EXPECT_EQ(arThreadMutexDestroy(m), 0);
}

TEST_F(PlatformTest, TimedWaitReturnsWhenSignalled) {
    ARMutexHandle m = arThreadMutexCreate();
    ARCondHandle c = arThreadCondCreate();
    bool ready = false;
    // Sets the flag and signals while holding the mutex, so the change cannot slip in between the
    // waiter's check of ready and the start of its wait.
    std::thread signaller([&] {
        arThreadMutexLock(m);
        ready = true;
        arThreadCondSignal(c);
        arThreadMutexUnlock(m);
    });
    arThreadMutexLock(m);
    int result = 0;
    // If the signaller ran first, ready is already true and no wait happens, since a signal sent
    // earlier would not be remembered. Otherwise the wait releases the mutex and lets the
    // signaller in. The loop also covers a wake-up without a signal.
    while (!ready && result == 0)
        result = arThreadCondTimedWait(c, m, 60000);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(ready);
    arThreadMutexUnlock(m);
    // The signaller may still be inside its unlock call when the waiter wakes, so it has to finish
    // before the mutex and condition are destroyed.
    signaller.join();
    arThreadCondDestroy(c);
    arThreadMutexDestroy(m);
}

TEST_F(PlatformTest, ClockReadingsFollowTheTimer) {
    setSeconds(10.6);
    EXPECT_DOUBLE_EQ(arTimeGetSeconds(), 10.6);
    EXPECT_EQ(arTimeGetNanoSeconds(), 10600000000ull);
    EXPECT_EQ(arTimeGetTimestamp(), 10600000000ull);
    // Ticks are made whole microseconds first: 19 ticks are 0.98 us.
    nubo_test_set_ticks(19);
    EXPECT_EQ(arTimeGetNanoSeconds(), 0u);
    // 20 ticks are 1.04 us, cut to one whole microsecond and then reported as 1000 ns.
    nubo_test_set_ticks(20);
    EXPECT_EQ(arTimeGetNanoSeconds(), 1000u);
    EXPECT_EQ(arTimeGetTimestampFromSeconds(1.5), 1500000000);
    EXPECT_EQ(arTimeGetTimestampFromSeconds(-2.0), -2000000000);
    EXPECT_DOUBLE_EQ(arTimeGetSecondsFromTimestamp(2500000000ull), 2.5);
    // A timestamp already counts nanoseconds, so both conversions return their input unchanged.
    EXPECT_EQ(arTimeGetTimestampFromNanoSeconds(77), 77u);
    EXPECT_EQ(arTimeGetNanoSecondsFromTimestamp(78), 78u);
    EXPECT_EQ(arTimeGetTimeZone(), 0);
}

// Seconds from a device text may be anything: the conversion saturates and
// reports instead of converting out of range (undefined behaviour).
TEST_F(PlatformTest, TimestampFromSecondsSaturatesOutsideSixtyFourBits) {
    const double inf = std::numeric_limits<double>::infinity();
    // The limit is 2^63 ns, about 9.223e9 seconds: 9.2e9 still fits on either side of zero and
    // 9.3e9 does not. Not-a-number has no nearer end to saturate to, so it gives 0 and is
    // reported.
    struct Case {
        double seconds;
        int64_t stamp;
        bool reported;
    } cases[] = {
        {9.2e9, 9200000000000000000, false},
        {-9.2e9, -9200000000000000000, false},
        {9.3e9, INT64_MAX, true},
        {-9.3e9, INT64_MIN, true},
        {inf, INT64_MAX, true},
        {-inf, INT64_MIN, true},
        {std::nan(""), 0, true},
        {1e300, INT64_MAX, true},
    };
    for (const Case& c : cases) {
        // Discards a code left by the previous row, so that each row is judged on its own.
        arGetError();
        EXPECT_EQ(arTimeGetTimestampFromSeconds(c.seconds), c.stamp) << c.seconds;
        EXPECT_EQ(arGetError(), c.reported ? AR_PL_ERROR_PARAMETER : 0) << c.seconds;
    }
}

// Only the time of day follows the clock. 90061 s is one day plus 3661 s, which gives 01:01:01
// while the date stays at 12 March 2015. Fractions are dropped, so 59.999 s still reads as 59.
TEST_F(PlatformTest, LocalTimeIsAFixedDateAndTheTimeSinceStart) {
    struct Case {
        double seconds;
        unsigned h, m, s;
    } cases[] = {{90061, 1, 1, 1}, {0, 0, 0, 0}, {59.999, 0, 0, 59}, {86399, 23, 59, 59}, {3723, 1, 2, 3}};
    for (const Case& c : cases) {
        setSeconds(c.seconds);
        unsigned y, mo, d, h, mi, s;
        EXPECT_EQ(arTimeGetLocalTime(&y, &mo, &d, &h, &mi, &s), 0);
        EXPECT_EQ(y, 2015u);
        EXPECT_EQ(mo, 3u);
        EXPECT_EQ(d, 12u);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(mi, c.m);
        EXPECT_EQ(s, c.s);
    }
}

TEST_F(PlatformTest, TimingSections) {
    ARTimingHandle t = arTimingCreate();
    ASSERT_NE(t, nullptr);
    // The odd starting value shows that a failed call leaves the caller's output untouched.
    uint64_t duration = 1234;
    EXPECT_EQ(arTimingEndSection(t, &duration), -1);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_NOT_STARTED);
    EXPECT_EQ(consoleTexts().back(), "arTimingEndSection: Cannot stop if it was not started");
    EXPECT_EQ(duration, 1234u);

    setSeconds(1.0);
    EXPECT_EQ(arTimingBeginSection(t), 0);
    setSeconds(1.25);
    // Reading the elapsed time neither stops nor restarts the section: after 0.25 s it gives
    // 250000 us, and the end call at 1.5 s still measures the full 500000 us from the start.
    EXPECT_EQ(arTimingGetElapsedTime(t, &duration), 0);
    EXPECT_EQ(duration, 250000u);
    setSeconds(1.5);
    EXPECT_EQ(arTimingEndSection(t, &duration), 0);
    EXPECT_EQ(duration, 500000u);
    EXPECT_EQ(arTimingGetElapsedTime(t, &duration), -1);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_NOT_STARTED);

    // The section has already ended here, yet the error is the parameter one, so the null output
    // is checked before the started state.
    EXPECT_EQ(arTimingEndSection(t, nullptr), -1);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_PARAMETER);
    EXPECT_EQ(consoleTexts().back(), "arTimingEndSection: Invalid duration parameter");
    EXPECT_EQ(arTimingEndSection(nullptr, &duration), -1);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_HANDLE);
    EXPECT_EQ(consoleTexts().back(), "arTimingEndSection: Invalid timing handle");
    EXPECT_EQ(arTimingDestroy(t), 0);
}

TEST_F(PlatformTest, DebugLogUsesThePlainEntryWhenTheFormattedOneIsAbsent) {
    const std::string longText(300, 'y');
    // Level 0 drops the message but reports success, while a null text is an error. Neither may
    // produce a line, so the count of one below belongs to the third call alone.
    EXPECT_EQ(arLogMessage(0, "AR", "silent"), 0);
    EXPECT_EQ(arLogMessage(1, "AR", nullptr), -1);
    EXPECT_EQ(arLogMessage(5, nullptr, longText.c_str()), 0);
    const auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].viaV2);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].file, "Common/src/PL/src/Vorel/PL_Vorel_Log");
    EXPECT_EQ(lines[0].line, 40);
    // The plain entry receives at most 255 characters, so the 300-character text loses its tail.
    EXPECT_EQ(lines[0].text, longText.substr(0, 255));
}

} // namespace

namespace {

TEST_F(PlatformTest, SleepDurationsDoNotWrapIn32Bits) {
    // Static, so the hook can store into it without a capture; a lambda that captures could not be
    // passed as a plain function pointer.
    static unsigned long long slept;
    nubo_test_set_sleep_hook([](unsigned long long us, void*) { slept = us; }, nullptr);
    for (unsigned ms : {0u, 1500u, 5000000u, 4294967295u}) {
        // No expected value equals 1, as each is a multiple of 1000. A hook that was not called
        // would therefore show, even for a sleep of 0 ms.
        slept = 1;
        // 5000000 ms is 5000000000 us, beyond the 4294967295 that 32 bits can hold, so the
        // multiplication has to be done in 64 bits.
        arThreadSleepMilliSeconds(ms);
        EXPECT_EQ(slept, static_cast<unsigned long long>(ms) * 1000ull) << ms;
    }
    // TearDown does not touch the hook, so it has to be removed here.
    nubo_test_set_sleep_hook(nullptr, nullptr);
}

} // namespace
