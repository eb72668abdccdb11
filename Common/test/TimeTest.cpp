/*
 * Tests time stamps, clock readings and section timing against a timer whose tick count the tests
 * set themselves. at() turns seconds into ticks and freezes the clock there, so durations come out
 * exact and can be compared without sleeping. The fixture hands the timer back after each test,
 * because the tick setting is global and would otherwise leak into later tests.
 */
#include "AR/Common/OS.h"
#include "AR/Common/Time.h"

#include "LogCapture.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

namespace {

using namespace AR::Common;

const unsigned long long kTicksPerSecond = 19200000ull;

class TimeTest : public ::testing::Test {
protected:
    void SetUp() override { AR::Common::Testing::resetLogger(); }
    void TearDown() override { nubo_test_release_ticks(); }
    // at(12.5), for example, sets 240,000,000 ticks.
    void at(double seconds) { nubo_test_set_ticks(static_cast<unsigned long long>(seconds * kTicksPerSecond)); }
};

TEST_F(TimeTest, StampConversions) {
    EXPECT_EQ(TimeStamp::fromSeconds(1.5).getAsNanoSeconds(), 1500000000u);
    EXPECT_DOUBLE_EQ(TimeStamp::fromNanoSeconds(2500000).getAsMilliseconds(), 2.5);
    EXPECT_DOUBLE_EQ(TimeStamp::fromSeconds(-0.25).getAsSeconds(), -0.25);
    TimeStamp t;
    t.setAsSeconds(2.0);
    EXPECT_EQ(t.getAsNanoSeconds(), 2000000000u);
    t.setAsNanoSeconds(7);
    EXPECT_EQ(t.getAsNanoSeconds(), 7u);
    at(12.5);
    t.setCurrent();
    EXPECT_EQ(t, TimeStamp::current());
    EXPECT_EQ(t.getAsNanoSeconds(), 12500000000u);
}

TEST_F(TimeTest, SecondsSinceStartup) {
    const TimeStamp start = Time::getStartupTimeStamp();
    EXPECT_DOUBLE_EQ(Time::getStartupTime(), start.getAsSeconds());
    // Turns nanoseconds into ticks by way of microseconds at 19.2 ticks each: 2,000,000,000 ns
    // gives 2,000,000 us and 38,400,000 ticks. Multiplying by 192 before dividing by 10 keeps it
    // in whole numbers. The part below a microsecond is lost, hence the tolerance in the next
    // check.
    nubo_test_set_ticks(start.getAsNanoSeconds() / 1000ull * 192ull / 10ull + 3ull * kTicksPerSecond);
    EXPECT_NEAR(TimeStamp::current().getAsSecondsSinceAppStartup(), 3.0, 1e-5);
}

TEST_F(TimeTest, ClockReadings) {
    // Five seconds are 5,000,000,000 ns, more than 32 bits can hold. The wrapped reading is
    // 705,032,704 ns, which OS::getTimeMS() gives as 705.
    at(5.0);
    EXPECT_DOUBLE_EQ(Time::getTime(), 5.0);
    EXPECT_EQ(Time::getTimeNanoSeconds(), 5000000000ull);
    EXPECT_EQ(Time::getTimeMicroSeconds(), 5000000ull);
    // The full count: past 4,294,967,296 ns it keeps counting...
    EXPECT_EQ(Time::getTimeMS(), 5000u);
    // ...while the facade's 32-bit reading wraps.
    EXPECT_EQ(OS::getTimeMS(), (5000000000ull % 4294967296ull) / 1000000ull);
    EXPECT_FLOAT_EQ(OS::getTime(), 5.0f);
    EXPECT_EQ(Time::getTimeZone(), 0);
    EXPECT_EQ(Time::getGMTTimeString(), "");
}

TEST_F(TimeTest, TimingKeepsOnlyTheLastSection) {
    Timing t;
    at(1.0);
    t.beginSection(false);
    at(3.0);
    t.endSection();
    EXPECT_EQ(t.getDurationMicroSeconds(), 2000000u);
    at(4.0);
    t.beginSection(false);
    at(4.5);
    t.endSection();
    // The second section replaces the 2 s of the first and is not added to it.
    EXPECT_EQ(t.getDurationMicroSeconds(), 500000u);
    EXPECT_FLOAT_EQ(t.getDuration(), 0.5f);
    EXPECT_FLOAT_EQ(t.getDurationMilliseconds(), 500.0f);
    // With true the open section is asked for; none is open, so the answer is 0 and not the last
    // duration.
    EXPECT_EQ(t.getDurationMicroSeconds(true), 0u);
}

TEST_F(TimeTest, RunningDurationsAndNeverBegunSections) {
    Timing t;
    t.endSection();
    EXPECT_EQ(t.getDurationMicroSeconds(), 0u);
    EXPECT_FLOAT_EQ(t.getDuration(true), 0.0f);
    at(10.0);
    t.beginSection(false);
    at(10.25);
    EXPECT_EQ(t.getDurationMicroSeconds(true), 250000u);
    EXPECT_FLOAT_EQ(t.getDurationMilliseconds(true), 250.0f);
    // With false only a finished section counts, and there is none yet.
    EXPECT_EQ(t.getDurationMicroSeconds(false), 0u);
    t.endSection();
    // A section never begun after the last end leaves the duration.
    t.endSection();
    EXPECT_EQ(t.getDurationMicroSeconds(), 250000u);
    // Passing true clears the stored duration at once, where false keeps it until the section
    // ends.
    t.beginSection(true);
    EXPECT_EQ(t.getDurationMicroSeconds(), 0u);
}

TEST_F(TimeTest, CopiesTakeTheDurationNotTheSection) {
    Timing a;
    at(1.0);
    a.beginSection(false);
    at(2.0);
    a.endSection();
    // At the time of the copies a holds a finished section of one second and a second one still
    // open.
    a.beginSection(false);
    Timing b(a);
    EXPECT_EQ(b.getDurationMicroSeconds(), 1000000u);
    EXPECT_EQ(b.getDurationMicroSeconds(true), 0u);
    Timing c;
    c = a;
    EXPECT_EQ(c.getDurationMicroSeconds(), 1000000u);
    a.reset();
    EXPECT_EQ(a.getDurationMicroSeconds(), 0u);
}

} // namespace
