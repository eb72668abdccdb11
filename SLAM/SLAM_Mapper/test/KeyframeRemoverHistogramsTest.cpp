/*
 * Checks the scoring of map point observations by how many others share their histogram bin, once
 * for distance on a log scale and once for viewing direction on a sphere. Lists go in through
 * buildHistogram or incrementHistogram, the tests read the resulting bins and counters straight
 * from the members, and retrieveScores then writes one score per observation. The later tests
 * cover the per-map-point data that feeds both histograms and the per-keyframe observation counts.
 * Rejected settings and broken invariants show up as error log lines, which a LogCapture created
 * before the call picks up.
 */
#include "SLAM/Mapper/AngularHistogram.h"
#include "SLAM/Mapper/KeyframeRemoverSyncTaskHelpers.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::Mapper::AngularHistogram;
using SLAM::Mapper::ScaleHistogram;
namespace H = SLAM::Mapper::KeyframeRemoverSyncTaskHelpers;

AR::Common::Vector<float> listOf(std::initializer_list<float> values) {
    AR::Common::Vector<float> list;
    for (float v : values) list.push_back(v);
    return list;
}

// Starts from the shared test configuration and overrides just the two scale histogram settings.
// The default coverage of 1.8 is also the value the histogram falls back to when it rejects a
// setting.
SLAM::Config_Vesk configWith(int binFactor, float coverage = 1.8f) {
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.binFactor = binFactor;
    config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.ScaleHistogram.coverageScaleFactor = coverage;
    return config;
}

// With binFactor 1 the bin width is 2 ln 1.8 = 1.176, and the smallest distance sits in bin 1.
// Distance 1.5 is ln 1.5 / 1.176 = 0.34 bins up and rounds to the same bin; 10 is 1.96 bins up and
// rounds to bin 3. The scores are then the bin counts 2, 2 and 1.
TEST(ScaleHistogram, DistancesShareALogBin) {
    SLAM::Config_Vesk config = configWith(1);
    ScaleHistogram h(config);
    EXPECT_NEAR(h.mBinWidth, 2.f * std::log(1.8f), 1e-6f);
    h.buildHistogram(listOf({1.f, 1.5f, 10.f}));
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(h.mObservationBins.size(), 3u);
    EXPECT_EQ(h.mObservationBins[0], 1);
    EXPECT_EQ(h.mObservationBins[1], 1);
    EXPECT_EQ(h.mObservationBins[2], 3);
    AR::Common::Vector<float> scores;
    h.retrieveScores(scores);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], 2.f);
    EXPECT_EQ(scores[1], 2.f);
    EXPECT_EQ(scores[2], 1.f);
}

TEST(ScaleHistogram, AHalfRoundsDown) {
    SLAM::Config_Vesk config = configWith(1, 2.f);
    ScaleHistogram h(config);
    // Bin width 2 ln 2: a distance ratio of 2 is half a bin, 4 a whole one.
    h.buildHistogram(listOf({1.f, 2.f, 2.01f, 4.f}));
    EXPECT_EQ(h.mObservationBins[1], 1) << "exactly half way";
    // ln 2.01 / (2 ln 2) is just over 0.5, so it rounds up to the same bin as distance 4.
    EXPECT_EQ(h.mObservationBins[2], 2);
    EXPECT_EQ(h.mObservationBins[3], 2);
}

// The window is the range of bins, relative to the centre bin, that one observation counts into.
// An odd factor above 1 doesn't get its full width: 3 covers two bins, like 2. The centre of the
// smallest scale is binFactor / 2 + 1, which puts the lowest bin of its window at 1 in these
// cases, for example 3 - 2 = 1 for factor 4.
TEST(ScaleHistogram, WindowsOfTheBinFactor) {
    struct Case {
        int binFactor;
        int low, high;
    } cases[] = {{1, 0, 0}, {2, -1, 0}, {3, -1, 0}, {4, -2, 1}};
    for (const Case& c : cases) {
        SLAM::Config_Vesk config = configWith(c.binFactor);
        ScaleHistogram h(config);
        EXPECT_EQ(h.mWindowLow, c.low) << c.binFactor;
        EXPECT_EQ(h.mWindowHigh, c.high) << c.binFactor;
        h.buildHistogram(listOf({1.f}));
        int covered = 0;
        for (int32_t n : h.mCounts) covered += n;
        EXPECT_EQ(covered, c.high - c.low + 1) << c.binFactor;
        EXPECT_EQ(h.mObservationBins[0], c.binFactor / 2 + 1) << "the smallest scale's bin";
    }
}

// binFactor 2, bin width ln 1.8: distance 1 has centre bin 2 (window bins 1
// and 2), distance 2 (ln 2 / ln 1.8 = 1.18 bins up) centre bin 3 (bins 2 and
// 3). Counters: bin 1 = 2, bin 2 = 3, bin 3 = 1. A score is the smallest
// counter of the observation's window, not the largest.
TEST(ScaleHistogram, WideWindowScoreIsItsSmallestCounter) {
    SLAM::Config_Vesk config = configWith(2);
    ScaleHistogram h(config);
    h.buildHistogram(listOf({1.f, 2.f, 1.f}));
    ASSERT_EQ(h.mObservationBins.size(), 3u);
    EXPECT_EQ(h.mObservationBins[0], 2);
    EXPECT_EQ(h.mObservationBins[1], 3);
    // Both distances of 1 count into bins 1 and 2, and the distance of 2 into bins 2 and 3, so bin
    // 2 holds 2 + 1 = 3.
    EXPECT_EQ(h.mCounts[1], 2);
    EXPECT_EQ(h.mCounts[2], 3);
    EXPECT_EQ(h.mCounts[3], 1);
    AR::Common::Vector<float> scores;
    h.retrieveScores(scores);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], 2.f);
    EXPECT_EQ(scores[1], 1.f) << "alone in bin 3";
    EXPECT_EQ(scores[2], 2.f);
}

TEST(ScaleHistogram, SettingsOutOfRangeAndBadDistances) {
    // Each pair has one bad value, while the other already equals its fallback. A coverage of 1
    // has logarithm 0 and would give bins of no width; below 1 the width would be negative.
    for (const auto& bad : {std::make_pair(0, 1.8f), std::make_pair(-3, 1.8f), std::make_pair(1, 1.f),
                            std::make_pair(1, 0.5f), std::make_pair(1000, 1.8f)}) {
        SLAM::Config_Vesk config = configWith(bad.first, bad.second);
        LogCapture log(AR::Common::Logger::ERROR);
        ScaleHistogram h(config);
        EXPECT_TRUE(log.contains("ScaleHistogram::applyConfiguration()")) << bad.first << " " << bad.second;
        EXPECT_EQ(h.mBinFactor, 1);
        EXPECT_FLOAT_EQ(h.mCoverageScaleFactor, 1.8f);
    }
    SLAM::Config_Vesk config = configWith(1);
    ScaleHistogram h(config);
    AR::Common::Vector<float> scores = listOf({7.f});
    h.retrieveScores(scores);
    EXPECT_EQ(scores.size(), 1u) << "an empty histogram leaves the list";
    EXPECT_EQ(scores[0], 7.f);
    // Zero and NaN get no bin and must not become the minimum, which stays at ln 2. 1e30 is about
    // 58 bins above it, past the last counter. Such observations still take a place in the score
    // list, with score 1, so scores stay aligned with the input.
    h.incrementHistogram(listOf({2.f, 0.f, NAN, 2.f, 1e30f}));
    h.retrieveScores(scores);
    ASSERT_EQ(scores.size(), 5u);
    EXPECT_EQ(scores[0], 2.f);
    EXPECT_EQ(scores[1], 1.f) << "no bin, itself";
    EXPECT_EQ(scores[2], 1.f);
    EXPECT_EQ(scores[4], 1.f) << "beyond the counters";
    EXPECT_FLOAT_EQ(h.mLogMinimum, std::log(2.f));
}

TEST(ScaleHistogram, IncrementsKeepEarlierBinsWhenTheMinimumMoves) {
    SLAM::Config_Vesk config = configWith(1);
    ScaleHistogram h(config);
    h.incrementHistogram(listOf({4.f, 4.f}));
    EXPECT_EQ(h.mObservationBins[0], 1);
    // Bins already assigned aren't recomputed when a smaller distance arrives. Here 4 is ln 8 /
    // 1.176 = 1.77 bins above 0.5, so building all three at once would put the 4s in bin 3, but
    // incrementally they stay in bin 1 and share it with 0.5.
    h.incrementHistogram(listOf({0.5f}));
    EXPECT_FLOAT_EQ(h.mLogMinimum, std::log(0.5f));
    EXPECT_EQ(h.mObservationBins[0], 1);
    EXPECT_EQ(h.mCounts[1], 3) << "0.5 is the new smallest: bin 1 as well";
    AR::Common::Vector<float> scores;
    h.retrieveScores(scores);
    for (float s : scores) EXPECT_EQ(s, 3.f);
    // Never above 1000.
    AR::Common::Vector<float> many;
    for (int i = 0; i < 1200; ++i) many.push_back(1.f);
    h.buildHistogram(many);
    h.retrieveScores(scores);
    EXPECT_EQ(scores[0], 1000.f);
}

// Bin 0 is the +z pole and 141 the -z pole. The equator ring starts at bin 59 on +x and has 24
// bins of 15 degrees, so +y at 90 degrees is 59 + 6 = 65. The negative zero gives atan2 an angle
// of -180 instead of 180 degrees, and both must reach bin 71.
TEST(AngularHistogram, KnownDirections) {
    struct Case {
        Vec3F d;
        int bin;
    } cases[] = {{Vec3F(0, 0, 1), 0},   {Vec3F(0, 0, -1), 141}, {Vec3F(1, 0, 0), 59},
                 {Vec3F(0, -1, 0), 77}, {Vec3F(0, 1, 0), 65},   {Vec3F(-1, 0, 0), 71},
                 {Vec3F(-1, -0.f, 0), 71}};
    for (const Case& c : cases) EXPECT_EQ(AngularHistogram::getNearestBinIndex(c.d), c.bin);
    // The limit is the cosine of 9 degrees, and a z equal to it belongs to the first ring, not the
    // pole.
    for (float z : {0.98768836f, 0.99f}) {
        const Vec3F d(std::sqrt(1 - z * z), 0, z);
        EXPECT_EQ(AngularHistogram::getNearestBinIndex(d), z > 0.98768836f ? 0 : 1);
    }
    // At the other end the same limit is inclusive: a z equal to it goes to the pole bin.
    const float z = -0.98768836f;
    EXPECT_EQ(AngularHistogram::getNearestBinIndex(Vec3F(std::sqrt(1 - z * z), 0, z)), 141);
}

// Each call yields the two bins of the ring closest in azimuth, measured across 360 degrees. At
// 352 the bin at 325 is 27 away and the one at 25 is 33 away, so the pair doesn't wrap; at 10 it
// does. The order isn't nearest first: 352 is closest to bin 20, which comes second.
TEST(AngularHistogram, RingCandidatesAroundTheSeam) {
    int first = 0, second = 0;
    AngularHistogram::getSet12NN(2, 352.f, first, second);
    EXPECT_EQ(first, 19); // 325
    EXPECT_EQ(second, 20); // 355
    AngularHistogram::getSet12NN(2, 10.f, first, second);
    EXPECT_EQ(first, 7); // 25
    EXPECT_EQ(second, 20);
    AngularHistogram::getSet12NN(2, 60.f, first, second);
    EXPECT_EQ(first, 8); // 50
    EXPECT_EQ(second, 9); // 75
    AngularHistogram::getSet12NN(5, 350.f, first, second);
    EXPECT_EQ(first, 82);
    EXPECT_EQ(second, 59);
    LogCapture log(AR::Common::Logger::ERROR);
    // Ring 0 is a pole with no neighbours to choose from, so both outputs become -1 and an error
    // is logged.
    AngularHistogram::getSet12NN(0, 10.f, first, second);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    EXPECT_FALSE(log.lines().empty());
}

// Azimuths no bin index holds (not a number, far beyond 360) give the pair
// at the ring's start, and a direction that is not a number still gets a bin.
TEST(AngularHistogram, AzimuthsBeyondTheRingStayInIt) {
    // Indexed by ring number, with entry 0 for the pole. Each start is the previous start plus the
    // previous count, for example 21 + 18 = 39, so both tables must change together.
    const int firstOfRing[] = {0, 1, 7, 21, 39, 59, 83, 103, 121, 135};
    const int binsOfRing[] = {1, 6, 14, 18, 20, 24, 20, 18, 14, 6};
    for (int ring = 1; ring <= 9; ++ring)
        for (const float azimuth : {NAN, 1e30f, -1e30f, INFINITY}) {
            // Starting from -1 makes an output that was never written fail the lower bound.
            int first = -1, second = -1;
            AngularHistogram::getSet12NN(ring, azimuth, first, second);
            EXPECT_GE(first, firstOfRing[ring]) << ring << " " << azimuth;
            EXPECT_LT(first, firstOfRing[ring] + binsOfRing[ring]) << ring << " " << azimuth;
            EXPECT_GE(second, firstOfRing[ring]) << ring << " " << azimuth;
            EXPECT_LT(second, firstOfRing[ring] + binsOfRing[ring]) << ring << " " << azimuth;
        }
    LogCapture log(AR::Common::Logger::ERROR);
    for (const Vec3F& d : {Vec3F(NAN, 0.f, 0.f), Vec3F(0.f, NAN, 0.5f), Vec3F(INFINITY, 0.f, 0.f)}) {
        const int bin = AngularHistogram::getNearestBinIndex(d);
        EXPECT_GE(bin, 0);
        EXPECT_LT(bin, AngularHistogram::NUM_BINS);
    }
}

// Every direction within 5 degrees of a bin's direction lands in that bin.
TEST(AngularHistogram, DirectionsNearEachBinLandInIt) {
    for (int bin = 0; bin < AngularHistogram::NUM_BINS; ++bin) {
        const Vec3F b = AngularHistogram::binDirection(bin);
        EXPECT_NEAR(AR::Math::length(b), 1.f, 1e-6f);
        EXPECT_EQ(AngularHistogram::getNearestBinIndex(b), bin);
        // Two axes perpendicular to b.
        Vec3F u = std::fabs(b[2]) < 0.9f ? AR::Math::cross(b, Vec3F(0, 0, 1)) : AR::Math::cross(b, Vec3F(1, 0, 0));
        // The cross product shrinks to zero as its two vectors align, so the reference axis
        // switches from z to x near the poles; otherwise there would be no usable length to
        // normalize.
        AR::Math::normalize(u);
        const Vec3F v = AR::Math::cross(b, u);
        const float t = 5.f * float(M_PI) / 180.f;
        for (int k = 0; k < 8; ++k) {
            const float a = float(k) * float(M_PI) / 4.f;
            // Tilts b by 5 degrees towards a point on the circle spanned by u and v, in eighth
            // turns: k = 0 leans towards u, k = 2 towards v.
            Vec3F d = b * std::cos(t) + (u * std::cos(a) + v * std::sin(a)) * std::sin(t);
            AR::Math::normalize(d);
            EXPECT_EQ(AngularHistogram::getNearestBinIndex(d), bin) << "bin " << bin << " turn " << k;
        }
    }
}

TEST(AngularHistogram, ScoresCountSharedBins) {
    AngularHistogram h;
    AR::Common::Vector<AR::Math::Vec3F> directions;
    // The second direction is about 1.1 degrees from the first and shares its bin. It isn't of
    // unit length as written, hence the normalization below.
    for (const Vec3F& d : {Vec3F(1, 0, 0), Vec3F(0.999f, 0.02f, 0.f), Vec3F(0, 0, 1)}) {
        Vec3F n = d;
        AR::Math::normalize(n);
        directions.push_back(n);
    }
    AR::Common::Vector<float> scores = listOf({9.f});
    // Nothing has been added yet, so the list passed in keeps its old content.
    h.retrieveScores(scores);
    EXPECT_EQ(scores[0], 9.f);
    h.buildHistogram(directions);
    h.retrieveScores(scores);
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_EQ(scores[0], 2.f);
    EXPECT_EQ(scores[1], 2.f);
    EXPECT_EQ(scores[2], 1.f);
}

TEST(KeyframeRemoverHelpers, MapPointDataRemembersObservations) {
    H::MapPointData data(SLAM::Testing::testConfig());
    const H::ObservationUniqueId id(40);
    EXPECT_TRUE(data.isNewObservation(id));
    // Asking about an id already grows the seen list far enough to index it, so id 40 needs at
    // least 41 entries.
    EXPECT_GE(data.seenObservations.size(), 41u);
    data.rememberObservation(id, SLAM::KeyframeId::UniqueId(3));
    EXPECT_FALSE(data.isNewObservation(id));
    ASSERT_EQ(data.keyframeIds.size(), 1u);
    AR::Common::Vector<AR::Math::Vec3F> dirs;
    dirs.push_back(Vec3F(0, 0, 1));
    data.updateHistogram(listOf({2.f}), dirs);
    // Adding observations only marks the scores as out of date; retrieveScores refreshes both
    // lists and clears the mark.
    EXPECT_TRUE(data.scoresStale);
    EXPECT_EQ(data.numIncrements, 1);
    data.retrieveScores();
    EXPECT_FALSE(data.scoresStale);
    ASSERT_EQ(data.scaleScores.size(), 1u);
    ASSERT_EQ(data.angularScores.size(), 1u);
    LogCapture log(AR::Common::Logger::ERROR);
    // Distances and directions describe the same observations pairwise, so two of one and one of
    // the other trips the size check.
    data.updateHistogram(listOf({2.f, 3.f}), dirs);
    EXPECT_TRUE(log.contains("distvals.size() == veclist.size()"));
    data.clear();
    EXPECT_TRUE(data.isNewObservation(id));
    EXPECT_TRUE(data.keyframeIds.empty());
    EXPECT_EQ(data.numIncrements, 0);
}

TEST(KeyframeRemoverHelpers, KeyframeCountsReportGoingNegative) {
    H::KeyframeData k;
    EXPECT_EQ(k.weight, 1.f);
    k.changeHighInfoObservns(2);
    k.changeLowInfoObservns(1);
    LogCapture log(AR::Common::Logger::ERROR);
    // Falling back to exactly zero is allowed and logs nothing; the low count then goes from 1 to
    // -1 and is reported.
    k.changeHighInfoObservns(-2);
    EXPECT_TRUE(log.lines().empty());
    k.changeLowInfoObservns(-2);
    EXPECT_TRUE(log.contains("numLowInfoObservns >= 0"));
}

} // namespace
