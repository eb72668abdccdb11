/*
 * Checks the profiling calls through the text they leave in the log. The fixture's tests record
 * sections, events or counter sums in the shared domain, some of them under a hand-set clock, then
 * release the domain, which writes the report and resets the entries, and read the log back as a
 * string. Releasing leaves the domain pointer usable, so a test can record and report several
 * times. Claimed counting slots outlast a release, so the test that needs them has to cope with
 * what ran earlier in the process.
 */
#include "KPE/DomainProfiling.h"
#include "KPE/kpeProfiling.h"
#include "KpeTestSupport.h"

#include "dsp_sdk_test.h"
#include "nubo.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string takeLog() {
    // 2 MiB leaves about 204 bytes for each of the 10240 entries a full domain can hold. dumpLog
    // returns the length of the text, and the string is cut to it.
    std::vector<char> buffer(1 << 21);
    int n = dumpLog(buffer.data(), static_cast<int>(buffer.size()));
    return std::string(buffer.data(), static_cast<size_t>(n));
}

class Profiling : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        domain = kpeProfilingDomainGet();
        kpeProfilingDomainRelease(domain); // start from an empty domain and log
        dumpLog(nullptr, 0);
        dsp_sdk_test::clearLog();
    }
    void TearDown() override {
        // The ticks, the DSP domain number and the log live outside the fixture; left as they are,
        // the next test could see a frozen clock or an mDSP label.
        nubo_test_release_ticks();
        dsp_sdk_test::setDspDomain(0);
        kpeProfilingDomainRelease(domain);
        dumpLog(nullptr, 0);
    }
    std::string report() {
        kpeProfilingDomainRelease(domain);
        return takeLog();
    }
    void* domain = nullptr;
};

TEST_F(Profiling, SectionsAndEventsAreReportedWithTheirClocks) {
    const int id = static_cast<int>(nubo_thread_get_id());
    nubo_test_set_ticks(192000); // 10,000 us; 10,000,000 cycles
    const int a = kpeProfilingBegin(domain, "sec");
    nubo_test_advance_ticks(19200); // 1000 us
    const int b = kpeProfilingBeginII(domain, "sec2", 3, 7);
    kpeProfilingEnd(domain, a);
    nubo_test_advance_ticks(1920); // 100 us
    // Events draw their index from the same counter as sections, so after sections 0 and 1 they
    // get 2 and 3.
    EXPECT_EQ(kpeProfilingLogI(domain, "ev", 5), 2);
    EXPECT_EQ(kpeProfilingLogII(domain, "ev2", 5, 6), 3);
    nubo_test_advance_ticks(1920);
    kpeProfilingEnd(domain, b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    const std::string w = "aDSP:worker[" + std::to_string(id) + "]:cxx::";
    // sec2 opens at 11000 us and ends after two steps of 1920 ticks, 100 us apiece, so it lasts
    // 200 us. Both events fall between the steps, at 11100. End to end runs from the first begin,
    // 10000, to the last end, 11200.
    const std::string expected =
        "kpeGlobalProfiling[0x0]\n" + w +
        "sec: 1000000 PCycles(10000000-11000000), [10000-11000] 1000 microseconds. Observed clock rate 1000 MHz\n" +
        w + "sec2[3x7]: 200000 PCycles(11000000-11200000), [11000-11200] 200 microseconds. Observed clock rate 1000 MHz\n" +
        w + "ev(5): [11100]\n" + w + "ev2(5)(6): [11100]\n" +
        "aDSP:cxx::endToEnd [0]-[1]: 1200000 PCycles, 1200 microseconds. Observed clock rate 1000 MHz\n";
    const std::string text = report();
    // Compares just the front of the report, because the statistics after it depend on the slots
    // claimed so far.
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.find("cxxStats::start "), expected.size());
    EXPECT_EQ(kpeGlobalProfilingDomain().entryCount(), 0u) << "dump resets the entries";
}

TEST_F(Profiling, EmptyDomainAndUnendedSectionsPrintZeroRates) {
    std::string text = report();
    EXPECT_EQ(text.rfind("kpeGlobalProfiling[0x0]\n"
                         "aDSP:cxx::endToEnd [0]-[0]: 0 PCycles, 0 microseconds. Observed clock rate 0 MHz\n"
                         "cxxStats::start ",
                         0),
              0u);
    EXPECT_EQ(text.substr(text.size() - 14), "cxxStats::end\n");

    nubo_test_set_ticks(96000); // 5000 us
    // With no end recorded, the end is printed equal to the begin, 96000 / 19.2 = 5000 us, and the
    // rate over 0 us comes out as 0 MHz.
    kpeProfilingBegin(domain, "open");
    text = report();
    EXPECT_NE(text.find("cxx::open: 0 PCycles(5000000-5000000), [5000-5000] 0 microseconds. Observed clock rate 0 MHz\n"),
              std::string::npos)
        << text;
}

TEST_F(Profiling, OtherDomainsAreLabelledMdsp) {
    dsp_sdk_test::setDspDomain(2);
    kpeProfilingLogI(domain, "x", 1);
    const std::string text = report();
    EXPECT_NE(text.find("mDSP:worker["), std::string::npos);
    EXPECT_NE(text.find("mDSP:cxx::endToEnd"), std::string::npos);
    EXPECT_EQ(text.find("aDSP"), std::string::npos);
}

TEST_F(Profiling, EntriesRunOutAfter10240) {
    // Begin returns the index of its entry, 0 to 10239 here, so the fixture must have emptied the
    // domain first.
    for (int i = 0; i < 10240; ++i)
        ASSERT_EQ(kpeProfilingBegin(domain, "s"), i);
    EXPECT_EQ(kpeProfilingBegin(domain, "late"), -1);
    EXPECT_EQ(kpeProfilingLogI(domain, "late", 1), -1);
    kpeProfilingEnd(domain, -1); // both ignored
    kpeProfilingEnd(domain, 10240);
    const std::string text = report();
    EXPECT_EQ(text.find("late"), std::string::npos);
}

TEST_F(Profiling, CountingSlotsStopAtTwentyAndResetOnDump) {
    std::vector<int> mine;
    // Claims slots until the call returns -1. Slots taken earlier stay taken, so this may collect
    // fewer than 20 while the report still counts 20.
    for (int s; (s = kpeProfilingDomainGetNextCountingSlot(domain, "slot")) >= 0;)
        mine.push_back(s);
    EXPECT_EQ(kpeProfilingDomainGetNextCountingSlot(domain, "more"), -1);
    std::string text = report();
    EXPECT_NE(text.find("cxxStats::start 20\n"), std::string::npos);
    EXPECT_EQ(text.find("more"), std::string::npos);
    if (mine.empty())
        return; // an earlier test of this process claimed them all
    const int s = mine.back();
    // Updates add up: 3000 + 1000 = 4000 cycles and 2 + 2 = 4 us give 4000 / 4 = 1000 MHz, and the
    // count of 2 is the number of updates.
    kpeProfilingDomainUpdateCountingSlot(domain, s, 3000, 2);
    kpeProfilingDomainUpdateCountingSlot(domain, s, 1000, 2);
    kpeProfilingDomainUpdateCountingSlot(domain, 20, 5, 5); // ignored
    kpeProfilingDomainUpdateCountingSlot(domain, -1, 5, 5);
    text = report();
    EXPECT_NE(text.find("cxxStats::slot: count(2): 4000 total PCycles, 4 total microseconds. Observed clock rate 1000 "
                        "MHz\n"),
              std::string::npos)
        << text;
    text = report();
    EXPECT_EQ(text.find("count(2)"), std::string::npos) << "sums are zeroed by the dump";
}

TEST_F(Profiling, LibrariesRegisterUpToTen) {
    int registered = 0;
    for (int i = 0; i < 12; ++i)
        if (kpeProfilingRegisterLib(domain, "libkpe", 0x1234u) >= 0)
            ++registered;
    // An upper bound, not an exact count, as places may have been taken before this test.
    EXPECT_LE(registered, 10);
    EXPECT_EQ(kpeProfilingRegisterLib(domain, "libkpe", 0x1234u), -1);
    auto lines = dsp_sdk_test::logLines();
    // One line per accepted registration, so refused tries add none.
    ASSERT_EQ(static_cast<int>(lines.size()), registered);
    if (registered > 0) {
        EXPECT_EQ(lines[0].line, 2071);
        EXPECT_EQ(lines[0].file, "kpeMathVIO_cxx");
        EXPECT_NE(lines[0].text.find("] libkpe offset 00001234"), std::string::npos) << lines[0].text;
        EXPECT_EQ(lines[0].text.rfind("registerLib(", 0), 0u);
    }
}

TEST(ProfilingEntries, NullDomainAndSeparateDomains) {
    // Runs without the fixture: with a null domain, calls that return an index give -1, and End
    // and Release just have to return.
    EXPECT_EQ(kpeProfilingDomainCreate(), nullptr);
    EXPECT_EQ(kpeProfilingBegin(nullptr, "x"), -1);
    EXPECT_EQ(kpeProfilingBeginII(nullptr, "x", 1, 2), -1);
    EXPECT_EQ(kpeProfilingLogII(nullptr, "x", 1, 2), -1);
    EXPECT_EQ(kpeProfilingDomainGetNextCountingSlot(nullptr, "x"), -1);
    EXPECT_EQ(kpeProfilingRegisterLib(nullptr, "x", 0), -1);
    kpeProfilingEnd(nullptr, 0);
    kpeProfilingDomainRelease(nullptr);
    EXPECT_EQ(kpeProfilingDomainGet(), kpeProfilingDomainGet());
    EXPECT_NE(kpe_cal_libbase(), 0u);
    EXPECT_NE(kpeMath_cal_libbase(), kpe_cal_libbase());
}

} // namespace
