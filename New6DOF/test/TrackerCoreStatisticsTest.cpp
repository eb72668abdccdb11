// Statistics: the accumulators, the exact bytes of the per-frame and
// whole-run files, the composite score, the jitter and the map labels of a
// frame's end.
#include "ComponentFixture.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "New6DOF/TrackerCoreStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using namespace New6DOF;
using namespace New6DOF::Testing;

// Samples enter a Stats through addStat, a Timer or the collector's endFrame, and the checks look
// at the totals, labels, files or log lines that result. A sample counts in the whole-run total at
// once, while the Stats' endFrame writes the per-frame row and starts the next frame with empty
// series. The whole-run files are read only after the Stats has gone out of scope, so the file
// tests keep it in an inner block and the temporary directory outside it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Stats, NonFiniteSamplesOnlyCreateTheirSeries) {
    New6DOFParams params;
    Stats s(params, "X.csv", "r");
    s.addStat("a", 2.0f);
    s.addStat("a", kNaN);
    s.addStat("a", std::numeric_limits<float>::infinity());
    s.addStat("a", -1.0f);
    s.addStat("b", kNaN);
    // No endFrame is needed before getTotal. Only 2 and -1 count for "a", so the sum is 1 and the
    // mean 0.5; "b" exists with no samples and its mean is the marker -1.
    const Stats::Stat a = s.getTotal("a"), b = s.getTotal("b");
    EXPECT_EQ(a.count, 2);
    EXPECT_EQ(a.sum, 1.0f);
    EXPECT_EQ(a.min, -1.0f);
    EXPECT_EQ(a.max, 2.0f);
    EXPECT_EQ(a.mean(), 0.5f);
    EXPECT_EQ(b.count, 0);
    EXPECT_EQ(b.mean(), -1.0f);
    EXPECT_EQ(s.totalStats.count("b"), 1u);
    EXPECT_EQ(s.frameStats.count("b"), 1u);
}

// Three frames (a name first seen in the second) and the whole-run files,
// byte for byte.
TEST(Stats, FilesByteForByte) {
    TempDir dir;
    New6DOFParams params;
    params.Logging.statsOutputDir = dir.path() + "/stats/"; // made on first use
    params.Logging.logPerFrame = true;
    {
        Stats s(params, "X.csv", "ncc");
        s.setLabel("L", 2.0f);
        s.addStat("a", 1.0f);
        s.addStat("b", kNaN);
        s.endFrame();
        EXPECT_EQ(readFile(dir.path() + "/stats/PerFrameX.csv"), "Label,L, a, b, \nncc, 2, 1, -1, \n");
        s.addStat("a", 3.0f);
        s.addStat("c", 5.0f);
        s.endFrame(); // a new name: the file starts again with one more column
        s.addStat("a", 4.0f);
        s.endFrame();
        // The restart drops the first frame's row. In the second row "a" is 3, not the running
        // mean 2, and a known name without a sample in the frame prints -1.
        EXPECT_EQ(readFile(dir.path() + "/stats/PerFrameX.csv"),
                  "Label,L, a, b, c, \nncc, 2, 3, -1, 5, \nncc, 2, 4, -1, -1, \n");
    }
    // The mean of "a" is (1 + 3 + 4) / 3 = 2.66667 over all three frames. "b" never got a finite
    // sample, so its min and max still hold their starting values inf and -inf.
    EXPECT_EQ(readFile(dir.path() + "/stats/X.csv"),
              "Label,CompositeScore, L, a_count, a_mean, a_min, a_max, b_count, b_mean, b_min, b_max, c_count, "
              "c_mean, c_min, c_max, \n"
              "ncc, 0, 2, 3, 2.66667, 1, 4, 0, -1, inf, -inf, 1, 5, 5, 5, \n");
    EXPECT_EQ(readFile(dir.path() + "/stats/SimpleX.csv"),
              "Label,CompositeScore, L, a, b, c, \nncc, 0, 2, 2.66667, -1, 5, \n");
    {
        // A second run appends its row under the existing header.
        Stats s(params, "X.csv", "run2");
        s.addStat("a", 1.0f);
        s.addStat("b", 1.0f);
        s.endFrame();
    }
    EXPECT_EQ(readFile(dir.path() + "/stats/SimpleX.csv"),
              "Label,CompositeScore, L, a, b, c, \nncc, 0, 2, 2.66667, -1, 5, \nrun2, 0, 1, 1, \n");
}

TEST(Stats, NoWholeRunFilesWithoutAFrameThatSawAStatisticAndTheDirectoryJoinsAsText) {
    TempDir dir;
    New6DOFParams params;
    params.Logging.statsOutputDir = dir.path() + "/pre"; // no separator: a prefix in the parent
    {
        // A has a sample but no ended frame, B an ended frame but no sample; only C has both.
        Stats never(params, "A.csv", "r");
        never.addStat("x", 1.0f);
        Stats empty(params, "B.csv", "r");
        empty.endFrame();
        Stats one(params, "C.csv", "r");
        one.addStat("x", 1.0f);
        one.addStat("y", 1.0f);
        one.endFrame();
    }
    EXPECT_EQ(readFile(dir.path() + "/preA.csv"), "");
    EXPECT_EQ(readFile(dir.path() + "/preB.csv"), "");
    EXPECT_EQ(readFile(dir.path() + "/preC.csv").substr(0, 6), "Label,");
}

TEST(Stats, AFileThatCannotBeMadeIsReportedAndSkipped) {
    New6DOFParams params;
    params.Logging.statsOutputDir = "/nonexistent-parent-of-stats/dir/";
    // Declared before the Stats, so the capture still runs while the Stats is destroyed.
    LogCapture log(Logger::ERROR);
    {
        Stats s(params, "X.csv", "r");
        s.addStat("x", 1.0f);
        s.addStat("y", 1.0f);
        s.endFrame();
    }
    EXPECT_TRUE(log.contains("Failed to create directory /nonexistent-parent-of-stats/dir/"));
}

TEST(Stats, CompositeScoreWeighsPositiveMeansOnly) {
    New6DOFParams params;
    Stats s(params, "X.csv", "r");
    s.addStat("MapFeatTrackRatio", 0.8f);
    s.addStat("Fit-REBefore", 2.0f);
    s.addStat("Fit-MovementUnexplained", -3.0f); // negative: ignored
    // The mean of an empty series is -1, so it is not positive either.
    s.addStat("FeatAssignedToMap", kNaN);         // empty: ignored
    s.computeCompositeScore();
    EXPECT_NEAR(s.labels["CompositeScore"], -0.2f, 1e-6f);
    s.addStat("FeatAssignedToMap", 100.0f);
    s.computeCompositeScore();
    // The mean of 100 adds 2.0, a weight of 0.02. The second call replaces the label; adding to
    // the old score would give 1.6.
    EXPECT_NEAR(s.labels["CompositeScore"], 1.8f, 1e-6f);
}

TEST(Stats, Jitter) {
    const V3 p[3] = {V3(0, 0, 0), V3(1, 0, 0), V3(0, 0, 0)};
    // The middle point lies 1 from the midpoint of the two ends, which coincide here. The evenly
    // spaced points of q give 0.
    EXPECT_EQ(computeJitter(p, false), 1.0f);
    // The relative form stays finite for this input. The tolerance 1e10 is only about nine float
    // steps at 1e16.
    EXPECT_NEAR(computeJitter(p, true), 1e16f, 1e10f);
    const V3 q[3] = {V3(1, 2, 0), V3(2, 2, 0), V3(3, 2, 0)};
    EXPECT_EQ(computeJitter(q, false), 0.0f);
}

TEST(Stats, TimersRecordSecondsOnce) {
    New6DOFParams params;
    Stats s(params, "T.csv", "r");
    {
        Timer t(s, "Section");
        // The destructor must not record again after this call. The second timer records through
        // its destructor alone, so the count is 2, not 3.
        t.finishTiming();
    }
    { Timer t(s, "Section"); }
    const Stats::Stat st = s.getTotal("Section");
    EXPECT_EQ(st.count, 2);
    EXPECT_GE(st.min, 0.0f);
    EXPECT_LT(st.max, 1.0f);
}

TEST(CollectorFrameEnd, MapLabelsAndJitterOfTheNewestVelocities) {
    ComponentFixture f;
    TempDir dir;
    f.params.Logging.statsOutputDir = dir.path() + "/";
    // Declared after dir, so it is destroyed while the directory still exists.
    TrackerCoreStatistics stats(f.params, "Tracker", "ncc");
    {
        // A component without keyframes: counts only.
        stats.endFrame(nullptr, f.map);
        // Absence is checked with count(), because reading through the index operator would insert
        // the label.
        EXPECT_EQ(stats.performanceStats.labels.count("Time"), 0u);
        EXPECT_EQ(stats.performanceStats.labels.count("DistFromOrigin"), 0u);
        EXPECT_EQ(stats.performanceStats.labels["NumFrames"], 1.0f);
        EXPECT_EQ(stats.performanceStats.labels["NumKF"], 0.0f);
    }
    // The same three vectors as p in the jitter test, so the same values, 1 and 1e16, are expected
    // below.
    const V3 velocities[3] = {V3(0, 0, 0), V3(1, 0, 0), V3(0, 0, 0)};
    StatsPool pool;
    for (int i = 0; i < 3; ++i) {
        const KeyframePtr kf = f.add(TimeStamp(i + 1) * 500 * kMs, poseAt(3.0f));
        kf->velocity_s = velocities[i];
        f.feature({kf->getTimeStamp()});
        stats.endFrame(i == 2 ? &pool : nullptr, f.map);
    }
    auto& labels = stats.performanceStats.labels;
    // The newest keyframe is at 3 * 500 ms, so the label is its own timestamp in seconds; time
    // since the first keyframe would be 1.0.
    EXPECT_EQ(labels["Time"], 1.5f);
    EXPECT_EQ(stats.timingStats.labels["Time"], 1.5f);
    EXPECT_EQ(labels["NumMapPoints"], 3.0f);
    EXPECT_EQ(labels["NumKF"], 3.0f);
    EXPECT_EQ(labels["NumComponents"], 1.0f);
    EXPECT_NEAR(labels["DistFromOrigin"], 3.0f, 1e-6f);
    // The frame without keyframes counts too: 1 + 3.
    EXPECT_EQ(labels["NumFrames"], 4.0f);
    // The history is the process's; its last three are this frame's.
    EXPECT_EQ(stats.performanceStats.getTotal("Jitter-abs").last, 1.0f);
    EXPECT_NEAR(stats.performanceStats.getTotal("Jitter-rel").last, 1e16f, 1e10f);
}

} // namespace
