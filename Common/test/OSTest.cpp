/*
 * These tests cover the platform layer: alignment, allocation counts, byte swaps, file opening,
 * path records, the time text, the largest-allocation record and the version text. Several of
 * these keep state for the whole process, namely the buffer counts, the allocation record and the
 * version, so tests compare with a starting value or use numbers above earlier ones. File results
 * are checked through the error code as well as the handle. Two tests race threads against that
 * shared state to show that readers get whole values.
 */
#include "AR/Common/OS.h"

#include "AR/Common/FileSystem.h"
#include "AR/Common/Path.h"
#include "AR/Common/Vector.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace AR::Common;
using AR::Common::Testing::LogCapture;

TEST(OS, AlignmentOfAddresses) {
    // The result is the largest power of two that divides the address, capped at 128. So 0x1004
    // gives 4, 0x1100 gives 128 although it divides by 256, and address 0 gives the cap.
    struct Case {
        uintptr_t address;
        size_t alignment;
    } cases[] = {{0x1004, 4}, {0x1010, 16}, {0x1040, 64}, {0x1080, 128}, {0x1001, 1},
                 {0x1100, 128}, {0x1002, 2}, {0, 128}};
    for (const Case& c : cases)
        EXPECT_EQ(OS::getAlignment(reinterpret_cast<const void*>(c.address)), c.alignment) << c.address;
}

TEST(OS, BufferCountsFollowAllocations) {
    // Other code in the process may hold buffers already, so only the change from these starting
    // counts is checked.
    const unsigned plain = OS::getNumUnalignedBuffers();
    const unsigned aligned = OS::getNumAlignedBuffers();
    void* p = OS::allocMem(10);
    void* q = OS::allocMemAligned(10, 64);
    EXPECT_EQ(OS::getNumUnalignedBuffers(), plain + 1);
    EXPECT_EQ(OS::getNumAlignedBuffers(), aligned + 1);
    // The allocator may return an address aligned better than asked, so 64 is a lower bound.
    EXPECT_EQ(OS::getAlignment(q) >= 64, true);
    OS::freeMem(p);
    OS::freeMemAligned(q);
    EXPECT_EQ(OS::getNumUnalignedBuffers(), plain);
    EXPECT_EQ(OS::getNumAlignedBuffers(), aligned);
}

TEST(OS, UnicodeStringsWidenEachByte) {
    uint16_t* wide = OS::createUnicodeString("A\xe9");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide[0], 0x0041);
    // Where char is signed, 0xE9 is negative and plain widening would give 0xFFE9. Each byte has
    // to be widened as unsigned.
    EXPECT_EQ(wide[1], 0x00E9);
    EXPECT_EQ(wide[2], 0);
    OS::freeMem(wide);
    dsp_sdk_test::failAllocationsAfter(0);
    EXPECT_EQ(OS::createUnicodeString("x"), nullptr);
    dsp_sdk_test::failAllocationsAfter(-1);
    OS::freeMem(nullptr); // balances the failed allocation's count
}

TEST(OS, ByteSwapsReverseEveryByte) {
    const unsigned char intBytes[4] = {0x11, 0x22, 0x33, 0x44};
    int in;
    // Copying raw bytes instead of writing a number makes the expected order the same on
    // little-endian and big-endian machines.
    std::memcpy(&in, intBytes, 4);
    int out;
    OS::byteSwapInt(&in, &out);
    unsigned char swapped[8];
    std::memcpy(swapped, &out, 4);
    EXPECT_EQ(swapped[0], 0x44);
    EXPECT_EQ(swapped[3], 0x11);
    // Input and output may be the same variable, and swapping twice restores the value.
    OS::byteSwapInt(&out, &out);
    EXPECT_EQ(out, in);

    const double d = 1.0 / 3.0;
    double e;
    OS::byteSwapDouble(&d, &e);
    unsigned char a[8], b[8];
    std::memcpy(a, &d, 8);
    std::memcpy(b, &e, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(a[i], b[7 - i]);
    float f = 2.5f;
    float g;
    OS::byteSwapFloat(&f, &g);
    OS::byteSwapFloat(&g, &g);
    EXPECT_EQ(g, 2.5f);
}

// The process id keeps test runs at the same time from using each other's files.
std::string tempName(const char* stem) {
    return std::string("/tmp/arcommon_os_") + std::to_string(getpid()) + "_" + stem;
}

TEST(OS, OpeningFilesByMode) {
    const std::string name = tempName("open");
    // A file left by an earlier run would let the first open succeed.
    std::remove(name.c_str());
    AR::Common::Testing::resetLogger();
    // Mode 0 opens "r+b", which needs the file to exist.
    EXPECT_EQ(OS::openFileForWriting(Path(name), 0), nullptr);
    EXPECT_EQ(arGetError(), AR_PL_ERROR_FAILED);
    ARFileHandle w = OS::openFileForWriting(Path(name), OS::FILE_MODE_TRUNCATE | OS::FILE_MODE_TEXT);
    ASSERT_NE(w, nullptr);
    arFileWrite(w, "abc", 1, 3);
    arFileClose(w);
    ARFileHandle a = OS::openFileForAppending(Path(name), 0);
    ASSERT_NE(a, nullptr);
    arFileWrite(a, "de", 1, 2);
    arFileClose(a);
    // Mode 0 opens at the start without cutting the file, so writing X over "abcde" leaves
    // "Xbcde".
    ARFileHandle rw = OS::openFileForWriting(Path(name), 0);
    ASSERT_NE(rw, nullptr);
    arFileWrite(rw, "X", 1, 1);
    arFileClose(rw);
    ARFileHandle r = OS::openFileForReading(Path(name), OS::FILE_MODE_TEXT);
    ASSERT_NE(r, nullptr);
    // The array is zeroed and larger than the five bytes read, so the text ends in a zero for the
    // string comparison.
    char buffer[8] = {};
    EXPECT_EQ(arFileRead(r, buffer, 1, 8), 5);
    EXPECT_STREQ(buffer, "Xbcde");
    arFileClose(r);
    std::remove(name.c_str());
    // A failed read-open clears the error code it caused.
    EXPECT_EQ(OS::openFileForReading(Path(name), 0), nullptr);
    EXPECT_EQ(arGetError(), 0);
}

TEST(OS, PathRecordsCopyTheText) {
    ARFilePath_ record = {nullptr, nullptr};
    ASSERT_TRUE(FileSystem::createFilePathInfo(Path("a/b.c"), record));
    EXPECT_STREQ(record.name, "a/b.c");
    EXPECT_EQ(record.data, nullptr);
    // Deleting must also clear the pointer, so the record does not keep the address of released
    // text.
    FileSystem::deleteFilePathInfo(record);
    EXPECT_EQ(record.name, nullptr);
}

TEST(OS, TimeStringOfTheFixedDate) {
    std::string text = "unchanged";
    OS::getTimeString(text);
    EXPECT_EQ(text.substr(0, 11), "2015-03-12 ");
    // The date and its space take 11 characters and the time takes 8.
    EXPECT_EQ(text.size(), 19u);
    EXPECT_FALSE(OS::isDebug());
}

TEST(OS, LargestAllocationRecord) {
    LogCapture capture;
    // The arguments are elements, then bytes. The record must be above everything logged earlier
    // in the process for this line to appear.
    logAllocation(10, 20000000, "first");
    EXPECT_TRUE(capture.contains("AR DEBUG: Largest allocation: 20000000 bytes (10 elements) from first"));
    capture.clear();
    // The record goes by bytes, not elements: 100 elements are more than 10, but 12800000 bytes
    // are fewer than 20000000, so nothing is logged.
    logAllocation(100, 12800000, "smaller");
    EXPECT_TRUE(capture.lines().empty());
    printMaxAllocation();
    EXPECT_TRUE(capture.contains("Largest allocation: 20000000 bytes (10 elements) from first"));
    // Aligned array blocks above 10,485,760 bytes are recorded before they are taken.
    capture.clear();
    Vector<char, VectorGrowDoubling<16>, VectorAllocAligned<16>> big;
    // This size equals the limit and is also below the standing record of 20000000 bytes, so it
    // stays silent. The next resize exceeds both.
    big.resize(10485760);
    EXPECT_TRUE(capture.lines().empty());
    big.resize(25000000);
    EXPECT_TRUE(capture.contains("Largest allocation: 25000000 bytes (25000000 elements) from alloc"));
}

// Arrays grow on several threads at once (mapper, relocaliser, camera thread):
// the record keeps the largest request whole, with its own count and origin.
TEST(OS, LargestAllocationRecordFromSeveralThreads) {
    constexpr unsigned kThreads = 4, kSteps = 2000;
    constexpr unsigned kBase = 4000000000u; // above every record made before
    static const char* const kOrigins[kThreads] = {"t0", "t1", "t2", "t3"};
    {
        // No lines while they race: the logger's mutex would order the threads.
        LogCapture quiet(Logger::ERROR);
        // The threads spin on this flag so that they start together and overlap as much as
        // possible.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &go] {
                while (!go.load()) {
                }
                for (unsigned i = 0; i < kSteps; ++i) {
                    // Each number from 0 to 7999 occurs exactly once, so there is a single largest
                    // request. Its size, 4000007999, still fits in 32 bits.
                    const unsigned elements = i * kThreads + t;
                    logAllocation(elements, kBase + elements, kOrigins[t]);
                }
            });
        go.store(true);
        for (std::thread& thread : threads)
            thread.join();
    }
    LogCapture capture;
    printMaxAllocation();
    // The largest is 7999 = 1999 * 4 + 3, made by the last thread in its last step, so the origin
    // must be "t3". Any other count or origin beside that size would mean a mixed record.
    const unsigned largest = kThreads * kSteps - 1;
    const std::string expected = "Largest allocation: " + std::to_string(kBase + largest) + " bytes (" +
                                 std::to_string(largest) + " elements) from " + kOrigins[kThreads - 1];
    EXPECT_TRUE(capture.contains(expected)) << (capture.lines().empty() ? "" : capture.lines().back());
}

TEST(OS, VersionGetsTheTrackerNameOnce) {
    const std::string loadTime = "UDRA-release-36a Nov  1 2021 21:09:42";
    EXPECT_EQ(std::string(Version::get()).substr(0, loadTime.size()), loadTime);
    Version::setRuntimeVersion("New6Dof");
    // Setting the same name again must not append it a second time, and a different name replaces
    // the old one.
    Version::setRuntimeVersion("New6Dof");
    EXPECT_EQ(std::string(Version::get()), loadTime + " (New6Dof)");
    Version::setRuntimeVersion("SyntheticTracker");
    EXPECT_EQ(std::string(Version::get()), loadTime + " (SyntheticTracker)");
}

// The remote caller may read the version while the command thread builds a
// back-end: a text handed out must stay whole and readable.
TEST(OS, AVersionReadWhileAnotherThreadSetsOneIsAlwaysAWholeText) {
    const std::string loadTime = "UDRA-release-36a Nov  1 2021 21:09:42";
    // The second text nests the first: the writer puts the prefix before the text it has just
    // read, which is why it ends in two brackets.
    const std::string a = loadTime + " (3.2)", b = loadTime + " (PointCloud_w_Tracker" + loadTime + " (3.2))";
    Version::setRuntimeVersion("3.2");
    // This pointer is kept through 4000 later changes and read at the end, so a new version must
    // not overwrite or free an earlier text.
    const char* earlier = Version::get();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            Version::setRuntimeVersion("3.2");
            Version::setRuntimeVersion((std::string("PointCloud_w_Tracker") + Version::get()).c_str());
        }
        done = true;
    });
    int torn = 0;
    // Mismatches are counted and checked once after the join, instead of reporting a failure on
    // each pass.
    while (!done) {
        const std::string seen = Version::get();
        torn += (seen != a && seen != b) ? 1 : 0;
    }
    writer.join();
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(std::string(earlier), a);  // what was handed out earlier is unchanged
}

} // namespace
