#include "AR/Replay/MemoryTrace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

using AR::Replay::MemoryTrace;

TEST(MemoryTraceStatus, ReadsTheVmRSSLineOfAStatusText) {
    const struct {
        const char* text;
        long kb;
    } cases[] = {
        {"Name:\treplay\nVmPeak:\t  900000 kB\nVmRSS:\t  123456 kB\nVmData:\t 5 kB\n", 123456},
        {"VmRSS:\t0 kB\n", 0},
        {"Name:\treplay\nVmHWM:\t  99 kB\n", -1}, // no VmRSS line (a kernel without it)
        {"VmRSS:\t   kB\n", -1},                  // no number
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MemoryTrace::residentKilobytes(c.text), c.kb) << c.text;
}

TEST(MemoryTraceStatus, ReadsThisProcessAsAPositiveSize) {
    EXPECT_GT(MemoryTrace::residentKilobytes(), 0);
}

TEST(MemoryTraceSampling, TakesOneSampleEveryRecordedSecond) {
    MemoryTrace trace;
    // A 30 Hz recording over 3 s: samples at 0, 1, 2 s (and none between).
    for (int frame = 0; frame < 90; ++frame)
        if (trace.due(frame / 30.0))
            trace.add(frame / 30.0, 1000 + frame);
    const std::vector<long> peaks = trace.minutePeaks();
    ASSERT_EQ(peaks.size(), 1u);
    EXPECT_EQ(peaks[0], 1060); // the sample at frame 60, not frame 89
}

TEST(MemoryTraceSampling, DropsUnreadableAndOutOfRangeSamples) {
    MemoryTrace trace;
    trace.add(10.0, -1);
    trace.add(-5.0, 7000);
    trace.add(70.0, 2048);
    const std::vector<long> peaks = trace.minutePeaks();
    ASSERT_EQ(peaks.size(), 2u);
    EXPECT_EQ(peaks[0], 0); // nothing readable in the first minute
    EXPECT_EQ(peaks[1], 2048);
}

TEST(MemoryTraceMinutes, KeepsThePeakOfEachMinute) {
    MemoryTrace trace;
    // Grows within each minute with a spike 30 s in, and falls back at the
    // next minute's start.
    for (int s = 0; s < 200; ++s)
        trace.add(s, 1000L * (s / 60 + 1) + (s % 60 == 30 ? 500 : s % 60));
    const std::vector<long> peaks = trace.minutePeaks();
    ASSERT_EQ(peaks.size(), 4u);
    EXPECT_EQ(peaks[0], 1500);
    EXPECT_EQ(peaks[1], 2500);
    EXPECT_EQ(peaks[2], 3500);
    EXPECT_EQ(peaks[3], 4019); // the fourth minute holds 180..199 s only
}

TEST(MemoryTraceMinutes, ComparesTheLast60SecondsWithTheSecondMinute) {
    const struct {
        const char* name;
        double seconds;   // sampled span
        long second, last; // kB in the second minute and in the last 60 s
        double ratio;
    } cases[] = {
        {"bounded", 600.0, 200000, 210000, 1.05},
        {"growing", 600.0, 200000, 458000, 2.29},
        {"3 minutes: last 60 s just past the second minute", 180.0, 100000, 120000, 1.2},
        {"shorter: the two would overlap", 179.0, 100000, 120000, 0.0},
    };
    for (const auto& c : cases) {
        MemoryTrace trace;
        for (double s = 0.0; s <= c.seconds; s += 1.0) {
            long kb = 50000;
            if (s >= 60.0 && s < 120.0)
                kb = c.second;
            if (s >= c.seconds - 60.0)
                kb = s >= 60.0 && s < 120.0 ? std::max(kb, c.last) : c.last;
            trace.add(s, kb);
        }
        EXPECT_NEAR(trace.lastToSecondMinute(), c.ratio, 1e-9) << c.name;
    }
}

TEST(MemoryTraceSummary, ListsTheMinutesInMegabytesWithTheRatio) {
    MemoryTrace trace;
    for (int s = 0; s < 240; ++s)
        trace.add(s, s < 60 ? 100 * 1024 : s < 120 ? 200 * 1024 : 220 * 1024);
    EXPECT_EQ(trace.summaryLine(),
              "replay: peak memory per minute of the recording: 100, 200, 220, 220 MB; the last 60 s peak at 1.100 x "
              "the second minute's");
}

TEST(MemoryTraceSummary, SaysNothingBelowTwoMinutes) {
    MemoryTrace empty;
    EXPECT_EQ(empty.summaryLine(), "");
    MemoryTrace short_;
    for (int s = 0; s < 60; ++s)
        short_.add(s, 4096);
    EXPECT_EQ(short_.summaryLine(), "");
    short_.add(61.0, 8192); // into the second minute: a line without the ratio
    EXPECT_EQ(short_.summaryLine(), "replay: peak memory per minute of the recording: 4, 8 MB");
}

} // namespace
