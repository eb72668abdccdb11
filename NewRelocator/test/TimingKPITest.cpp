/*
 * Drives TimingKPI with a clock the tests set by hand, so each duration, trace time and chart
 * column is an exact, repeatable number. A test moves gNow, opens and closes sections, and then
 * reads the statistics, the trace, the printed chart or the captured log. The clock is shared by
 * the whole test program and goes back to 0 before each test of the fixture. Tests that expect log
 * lines create their LogCapture before the TimingKPI, so the capture is still listening when the
 * destructor runs.
 */
#include "NewRelocator/TimingKPI.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

using NewRelocator::TimingKPI;
using AR::Common::Testing::LogCapture;

// Nanoseconds. It lives outside the fixture because fakeClock is handed over as a plain function
// and has no object to read from.
int64_t gNow = 0;
int64_t fakeClock() { return gNow; }

// Nanoseconds in a millisecond: the tests set times in ns, while the averages come back in ms.
constexpr int64_t MS = 1000000;
// 5^9 ns: multiples with a small odd part are exact in float seconds, so the
// flame chart's cell walk below is computed without rounding.
constexpr int64_t V = 1953125;

class TimingKPITest : public ::testing::Test {
protected:
    void SetUp() override { gNow = 0; }
    // Sets the clock before each call, because both calls take their time from it. The clock stays
    // at `to` afterwards, so an enclosing section that is still open must set its own end time.
    void section(TimingKPI& kpi, const char* name, int64_t from, int64_t to) {
        gNow = from;
        kpi.beginSection(name);
        gNow = to;
        kpi.endSection(name);
    }
};

TEST_F(TimingKPITest, DisabledInstanceRecordsNothing) {
    // Capturing from VERBOSE upwards makes the final check cover the quietest log lines too. The
    // inner block ends before that check, so the destructor's output is included.
    LogCapture log(AR::Common::Logger::VERBOSE);
    {
        TimingKPI kpi(&fakeClock);
        kpi.beginSection("S");
        kpi.endSection("S");
        { auto guard = TimingKPI::autoSection(&kpi, "G"); }
        { auto guard = TimingKPI::autoSection(static_cast<TimingKPI*>(nullptr), "N"); }
        kpi.beginFrame();
        kpi.endFrame();
        std::ostringstream out;
        kpi.printFlameChart(out, 20);
        EXPECT_TRUE(out.str().empty());
        EXPECT_TRUE(kpi.getStats().empty());
        EXPECT_TRUE(kpi.getTrace().empty());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(TimingKPITest, AveragesInMillisecondsOverAllAndOverTheFrame) {
    TimingKPI kpi(&fakeClock);
    kpi.init(false);
    // Sections of 2 ms and 4 ms give an average of 3 ms, at first the same for the frame and
    // overall.
    section(kpi, "S", 0, 2 * MS);
    section(kpi, "S", 10 * MS, 14 * MS);
    const TimingKPI::Stat& s = kpi.getStats().at("S");
    EXPECT_FLOAT_EQ(s.average, 3.0f);
    EXPECT_EQ(s.count, 2u);
    EXPECT_FLOAT_EQ(s.frameAverage, 3.0f);
    EXPECT_EQ(s.frameCount, 2u);
    // A new frame clears the frame figures alone. The 6 ms section that follows makes the frame
    // average 6, while the overall one becomes (2 + 4 + 6) / 3 = 4.
    kpi.beginFrame();
    EXPECT_EQ(kpi.getStats().at("S").frameAverage, 0.0f);
    EXPECT_EQ(kpi.getStats().at("S").frameCount, 0u);
    EXPECT_FLOAT_EQ(kpi.getStats().at("S").average, 3.0f);
    section(kpi, "S", 20 * MS, 26 * MS);
    EXPECT_FLOAT_EQ(kpi.getStats().at("S").frameAverage, 6.0f);
    EXPECT_FLOAT_EQ(kpi.getStats().at("S").average, 4.0f);
    kpi.reset();
    // The entry survives reset with its figures at zero; at() would throw if the key had been
    // erased.
    EXPECT_EQ(kpi.getStats().at("S").count, 0u);
    EXPECT_EQ(kpi.getStats().at("S").average, 0.0f);
    EXPECT_TRUE(kpi.getTrace().empty());
}

TEST_F(TimingKPITest, DestructorLogsTheFinalAverages) {
    LogCapture log(AR::Common::Logger::DEBUG);
    {
        TimingKPI kpi(&fakeClock);
        kpi.init(false);
        section(kpi, "S", 0, 2 * MS);
        section(kpi, "S", 0, 4 * MS);
    }
    EXPECT_TRUE(log.contains("TimingKPI final: average, 3.00, count, 2, total, 6.00, [S]"));
}

TEST_F(TimingKPITest, GuardClosesItsSectionAtScopeEnd) {
    TimingKPI kpi(&fakeClock);
    kpi.init(false);
    {
        // The guard opens G at time 0, and its destructor closes it at 5 ms, the value gNow holds
        // when the block ends.
        auto guard = TimingKPI::autoSection(&kpi, "G");
        EXPECT_TRUE(kpi.getStats().at("G").active);
        gNow = 5 * MS;
    }
    EXPECT_FALSE(kpi.getStats().at("G").active);
    EXPECT_FLOAT_EQ(kpi.getStats().at("G").average, 5.0f);
}

TEST_F(TimingKPITest, TraceKeepsNestedSectionsBySecondsSinceReset) {
    TimingKPI kpi(&fakeClock);
    // A start time other than zero shows that trace times count from init: B begins at 101 ms and
    // is stored as 0.001 s.
    gNow = 100 * MS;
    kpi.init(true);
    gNow = 100 * MS;
    kpi.beginSection("A");
    section(kpi, "B", 101 * MS, 103 * MS);
    section(kpi, "C", 104 * MS, 108 * MS);
    gNow = 110 * MS;
    kpi.endSection("A");
    const auto& trace = kpi.getTrace();
    // The trace is keyed by nesting depth: A lies at 0, while B and C, opened inside it, share 1
    // in the order they ran.
    ASSERT_EQ(trace.size(), 2u);
    ASSERT_EQ(trace.at(1).size(), 2u);
    EXPECT_EQ(trace.at(1)[0].name, "B");
    EXPECT_FLOAT_EQ(trace.at(1)[0].start, 0.001f);
    EXPECT_FLOAT_EQ(trace.at(1)[0].end, 0.003f);
    EXPECT_EQ(trace.at(1)[1].name, "C");
    EXPECT_FLOAT_EQ(trace.at(1)[1].end, 0.008f);
    ASSERT_EQ(trace.at(0).size(), 1u);
    EXPECT_EQ(trace.at(0)[0].name, "A");
    EXPECT_FLOAT_EQ(trace.at(0)[0].start, 0.0f);
    EXPECT_FLOAT_EQ(trace.at(0)[0].end, 0.010f);
    kpi.resetTrace();
    EXPECT_TRUE(kpi.getTrace().empty());
}

TEST_F(TimingKPITest, FlameChartGolden) {
    TimingKPI kpi(&fakeClock);
    kpi.init(true);
    kpi.beginSection("A");
    section(kpi, "B", 2 * V, 8 * V);
    section(kpi, "C", 10 * V, 16 * V);
    gNow = 20 * V;
    kpi.endSection("A");
    std::ostringstream out;
    kpi.printFlameChart(out, 20);
    // The frame lasts 20 V and has 20 cells, so a cell is V wide. B runs from cell 2 to cell 8
    // with both ends drawn, which makes seven characters after two blanks. Deeper levels come
    // first, and the depth 0 line ends with the length, 20 * 1953125 ns = 39.06 ms.
    EXPECT_EQ(out.str(), "D 1:   B>>>>>> C>>>>>>\n"
                         "D 0: A>>>>>>>>>>>>>>>>>>>>: 39.06 ms\n");
}

TEST_F(TimingKPITest, FlameChartCutsANameToItsSpan) {
    TimingKPI kpi(&fakeClock);
    kpi.init(true);
    kpi.beginSection("A");
    section(kpi, "Compute", 2 * V, 8 * V);
    gNow = 20 * V;
    kpi.endSection("A");
    std::ostringstream out;
    kpi.printFlameChart(out, 20);
    // The span again has seven characters. The name is cut to five of them, so two are left to
    // show the bar.
    EXPECT_EQ(out.str().substr(0, out.str().find('\n')), "D 1:   Compu>>");
}

TEST_F(TimingKPITest, FlameChartPrintsNothingWithoutAStep) {
    // Both cases leave no usable cell width: a length of 0 split into 20 cells, and a length of 20
    // V split into none.
    const struct {
        const char* what;
        int64_t end;
        size_t width;
    } cases[] = {{"zero-length frame", 0, 20}, {"no cells", 20 * V, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimingKPI kpi(&fakeClock);
        gNow = 0;
        kpi.init(true);
        section(kpi, "A", 0, c.end);
        std::ostringstream out;
        kpi.printFlameChart(out, c.width);
        EXPECT_TRUE(out.str().empty());
    }
}

TEST_F(TimingKPITest, FlameChartNeedsADepthZeroSection) {
    TimingKPI kpi(&fakeClock);
    kpi.init(true);
    // A stays open, so B at depth 1 is the one closed section and there is no outermost span to
    // scale the chart by.
    kpi.beginSection("A");
    section(kpi, "B", 2 * V, 8 * V);
    std::ostringstream out;
    kpi.printFlameChart(out, 20);
    EXPECT_TRUE(out.str().empty());
}

TEST_F(TimingKPITest, MisuseIsReportedAndCounted) {
    LogCapture log(AR::Common::Logger::WARNING);
    TimingKPI kpi(&fakeClock);
    kpi.init(false);
    kpi.init(false);
    EXPECT_EQ(log.count("!enabled"), 1u);
    kpi.beginSection("S");
    kpi.beginSection("S");
    EXPECT_TRUE(log.contains("TimingKPI S not closed"));
    EXPECT_EQ(log.count("!stats[key].active"), 1u);
    kpi.endSection("S");
    kpi.endSection("S");
    // The text searched for is also part of "!stats[key].active", which is why the earlier report
    // is counted again here.
    EXPECT_EQ(log.count("stats[key].active"), 2u); // the opening report and this one
    EXPECT_EQ(kpi.getStats().at("S").count, 2u);
}

TEST_F(TimingKPITest, EndFrameReportsOpenSectionsAndLeavesThemOpen) {
    LogCapture log(AR::Common::Logger::WARNING);
    TimingKPI kpi(&fakeClock);
    kpi.init(false);
    gNow = 0;
    kpi.beginSection("Open");
    kpi.endFrame();
    EXPECT_TRUE(log.contains("TimingKPI Open not closed"));
    EXPECT_TRUE(log.contains("!it.second.active"));
    EXPECT_TRUE(kpi.getStats().at("Open").active);
    kpi.beginFrame();
    gNow = 7 * MS;
    kpi.endSection("Open");
    // The 7 ms run from the begin at time 0, so neither endFrame nor beginFrame restarted the open
    // section.
    EXPECT_FLOAT_EQ(kpi.getStats().at("Open").average, 7.0f);
}

} // namespace
