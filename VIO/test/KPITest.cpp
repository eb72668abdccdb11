/*
 * Checks the performance record: named statistics that are copied into numbered timing and
 * counting slots, printed as one log line, and exchanged with a flat float buffer. The fields of
 * mStats are the source; updateStatVectors fills the slot vectors from them, while the buffer has
 * its own layout of 33 floats. Buffer sizes are given in bytes. The tests fix slot numbers,
 * rounding, short buffers and the conversion of floats to counts, since readers of the buffer know
 * a value only by its position.
 */
#include "VIO/KPI.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::KPI;

TEST(KPI, NamesAndStartValues) {
    KPI kpi;
    ASSERT_EQ(kpi.mTimingKPI.size(), 43u);
    ASSERT_EQ(kpi.mCountingKPI.size(), 62u);
    ASSERT_EQ(kpi.mTimingKPINames.size(), 43u);
    ASSERT_EQ(kpi.mCountingKPINames.size(), 62u);
    // Samples the first and last slot of each table and some in between, so an inserted or missing
    // name shows up as a shift.
    const struct {
        uint32_t slot;
        const char* name;
    } timings[] = {{0, "IMU Predict"}, {5, "Track Features IS"}, {16, "Update Total"}, {32, "EKFPoseUpate"},
                   {42, "UpdateHRP"}},
      counts[] = {{0, "Tracked Image Points"}, {14, "Map Features In Frustrum"}, {44, "mapFeatScoreZero"},
                  {45, "mapFeatScoreRelativeLevel"}, {61, "BootstrapDone"}};
    for (const auto& t : timings)
        EXPECT_EQ(kpi.mTimingKPINames[t.slot], t.name);
    for (const auto& c : counts)
        EXPECT_EQ(kpi.mCountingKPINames[c.slot], c.name);
    EXPECT_EQ(kpi.mStats.frameValue, -1);
    EXPECT_TRUE(kpi.mStats.mapFeatScoreRelativeLevel);
    EXPECT_FALSE(kpi.mStats.mapFeatScoreZero);
    EXPECT_TRUE(kpi.mLine.empty());
}

// Gives each field a value that hints at its slot, so a swapped pair is easy to recognise. Boolean
// statistics arrive as 1 or 0.
TEST(KPI, StatVectorsFollowTheSlots) {
    KPI kpi;
    KPI::Stats& s = kpi.mStats;
    s.timeSensorPropagate = 3.5f;      // timing 3
    s.timeKeypointMatching = 5.5f;     // timing 5
    s.timeUpdateHRP = 42.5f;           // timing 42
    s.timePostTrack = 99.0f;           // no slot
    s.numTrackedImagePoints = 10;      // count 0
    s.numMapFeaturesInFrustrum = 14;   // count 14
    s.bootstrapDone = 1;               // count 61
    s.mapFeatScoreZero = true;         // count 44
    s.mapFeatScoreRelativeLevel = false;  // count 45
    s.unlistedCountIS = 77;            // no slot
    kpi.updateStatVectors();
    kpi.updateStatVectors();  // overwrites, never appends
    ASSERT_EQ(kpi.mTimingKPI.size(), 43u);
    EXPECT_EQ(kpi.mTimingKPI[3], 3.5f);
    EXPECT_EQ(kpi.mTimingKPI[5], 5.5f);
    EXPECT_EQ(kpi.mTimingKPI[42], 42.5f);
    EXPECT_EQ(kpi.mCountingKPI[0], 10);
    EXPECT_EQ(kpi.mCountingKPI[14], 14);
    EXPECT_EQ(kpi.mCountingKPI[61], 1);
    EXPECT_EQ(kpi.mCountingKPI[44], 1);
    EXPECT_EQ(kpi.mCountingKPI[45], 0);
    // The sum proves that the other timing slots stayed zero and that the 99 of the field without
    // a slot went nowhere. The values are exact in binary, so comparing with == is fine.
    float sum = 0;
    for (float v : kpi.mTimingKPI)
        sum += v;
    EXPECT_EQ(sum, 3.5f + 5.5f + 42.5f);

    s.frameTextA = "a";
    s.frameTable[3] = 4;
    // Reset restores the defaults, which are not zero throughout: mapFeatScoreRelativeLevel
    // returns to true.
    s.reset();
    EXPECT_EQ(s.timeUpdateHRP, 0.0f);
    EXPECT_EQ(s.unlistedCountIS, 0);
    EXPECT_TRUE(s.frameTextA.empty());
    EXPECT_TRUE(s.frameTable.empty());
    EXPECT_TRUE(s.mapFeatScoreRelativeLevel);
}

TEST(KPI, SensorsLineAndHeaderOnce) {
    KPI kpi;
    KPI::Stats& s = kpi.mStats;
    s.timeSensorPropagate = 1.234f;
    s.timeKeypointMatching = 2;
    s.timeCameraUpdate = 3;
    s.timeTrackOutOfStateFeat = 4;
    s.timeGN = 5;
    s.timeSWupt = 6;
    s.timeKeypointDetection = 7;
    s.timePostTrack = 8;
    // Two decimals are printed with rounding, so 9.999 appears as 10.00.
    s.timeUpdateTotal = 9.999f;
    s.numTrackedImagePoints = 10;
    s.numStateFeaturesBeforeAddition = 11;
    s.numKeypointsMatching = 12;
    s.numKeypointsDetected = 13;
    s.numSWUpdateMeas = 14;
    s.numInertialMeasurements = -15;
    const std::string line = "SENSORS_KPI:1.23,2.00,3.00,4.00,5.00,6.00,7.00,8.00,10.00,10,11,12,13,14,-15";
    {
        // The first call below DEBUG logs nothing and still uses up the header.
        LogCapture quiet(AR::Common::Logger::WARNING);
        kpi.writeStats();
        EXPECT_TRUE(quiet.lines().empty());
        EXPECT_EQ(kpi.mLine, line);
    }
    LogCapture log;
    kpi.writeStats();
    kpi.writeStats();
    EXPECT_EQ(log.count(line), 2u);
    // The header was used up by the quiet call above, so two further calls give two value lines
    // and no header.
    EXPECT_FALSE(log.contains("SENSORS_KPI:timeSensorPropagate"));
}

TEST(KPI, BufferSizes) {
    KPI kpi;
    kpi.mStats.timeIMUPredict = 1.0f;
    kpi.mStats.timePredictMapFeatureLocations = 32.0f;
    kpi.mStats.numOSFeatTracked = 31;
    const struct {
        unsigned int size;
        unsigned int result;
        unsigned int written;
    } cases[] = {{1000, 33, 33}, {132, 33, 33}, {131, 0, 32}, {4, 0, 1}, {3, 0, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        // The buffer is larger than the record and filled with a marker, so a write past the
        // expected end is detected too.
        float buf[40];
        for (float& v : buf)
            v = -7.0f;
        EXPECT_EQ(kpi.writeStatsToBuffer(buf, c.size), c.result) << c.size;
        for (unsigned int k = 0; k < 40; ++k)
            EXPECT_EQ(buf[k] != -7.0f, k < c.written) << c.size << " index " << k;
    }
    float buf[33];
    ASSERT_EQ(kpi.writeStatsToBuffer(buf, sizeof(buf)), 33u);
    // Slot 31 holds a count and slot 32 a timing, so the two kinds are not cleanly split in the
    // buffer.
    EXPECT_EQ(buf[0], 1.0f);
    EXPECT_EQ(buf[31], 31.0f);
    EXPECT_EQ(buf[32], 32.0f);
    EXPECT_EQ(kpi.writeStatsToBuffer(nullptr, 1000), 0u);
}

TEST(KPI, BufferRoundTrip) {
    float in[33];
    // Slots 17 to 23 get whole numbers just below 2^24, where a float still represents each
    // integer exactly: slot 17 gets 16777199. The values with a fraction survive only in slots
    // that are kept as floats.
    for (int k = 0; k < 33; ++k)
        in[k] = k >= 17 && k < 24 ? float(1 << 24) - float(k) : 0.25f * float(k) + 0.001f;
    // Negative counts must survive as well; slot 28 carries -28000.
    for (int k = 28; k < 32; ++k)
        in[k] = float(-k * 1000);
    KPI kpi;
    ASSERT_TRUE(kpi.readStatsFromBuffer(in, sizeof(in)));
    EXPECT_EQ(kpi.mStats.timeIMUPredict, in[0]);
    EXPECT_EQ(kpi.mStats.timeKeypointMatching, in[5]);
    EXPECT_EQ(kpi.mStats.numTrackedImagePoints, (1 << 24) - 17);
    EXPECT_EQ(kpi.mStats.numStereoMatchIS, -28000);
    float out[33];
    ASSERT_EQ(kpi.writeStatsToBuffer(out, sizeof(out)), 33u);
    // A bytewise comparison, stricter than a tolerance: reading and writing may not change a
    // single bit.
    EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
}

// Fractions are cut towards zero, NaN becomes -1, and values outside the 32-bit range stop at its
// ends. A plain cast would be undefined for the last two kinds.
TEST(KPI, CountsFromFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float in;
        int32_t out;
    } cases[] = {{2.9f, 2}, {-2.9f, -2}, {nan, -1}, {1e20f, INT32_MAX}, {-1e20f, INT32_MIN},
                 {std::numeric_limits<float>::infinity(), INT32_MAX}};
    for (const auto& c : cases) {
        float buf[33] = {};
        buf[17] = c.in;  // "Tracked Image Points"
        KPI kpi;
        ASSERT_TRUE(kpi.readStatsFromBuffer(buf, sizeof(buf)));
        EXPECT_EQ(kpi.mStats.numTrackedImagePoints, c.out) << c.in;
    }
    // A short buffer: what fits is read, the result is false.
    float buf[33];
    for (float& v : buf)
        v = 5.0f;
    KPI kpi;
    // 72 bytes hold slots 0 to 17. Slot 17 is therefore read, while the following count keeps its
    // start value of 0.
    EXPECT_FALSE(kpi.readStatsFromBuffer(buf, 4 * 18));
    EXPECT_EQ(kpi.mStats.numTrackedImagePoints, 5);
    EXPECT_EQ(kpi.mStats.numStateFeaturesBeforeAddition, 0);
}

// Minutes are not wrapped into hours: 6000.25 s is 100 minutes and 0.25 s, so the minute part may
// grow beyond two digits.
TEST(KPI, TimeSinceStartup) {
    const struct {
        double s;
        const char* text;
    } cases[] = {{125.5, "02:05.500"}, {0.0, "00:00.000"}, {59.999, "00:59.999"}, {6000.25, "100:00.250"}};
    for (const auto& c : cases) {
        char buf[32];
        KPI::formatElapsed(c.s, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.text);
    }
    KPI kpi;
    kpi.getTimeStamp();
    // "mm:ss.mmm" with at least two minute digits.
    const std::string text = kpi.mTimeBuffer;
    ASSERT_GE(text.size(), 9u);
    const size_t colon = text.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_GE(colon, 2u);
    // From the colon on, ":ss.mmm" is always 7 characters, whatever the number of minute digits.
    EXPECT_EQ(text.size(), colon + 7);
    EXPECT_EQ(text[colon + 3], '.');
}

} // namespace
