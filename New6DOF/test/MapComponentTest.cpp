// Map components: the active window, keyframe insertion and the selection
// criteria, pruning and the keyframe limits, re-anchoring and erasure of map
// features, and the IMU constraints kept whole when keyframes go.
#include "ComponentFixture.h"
#include "LogCapture.h"

#include "New6DOF/ExportMap.h"
#include "New6DOF/FindVisibleFeat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

// --- window queries and insertion ---

TEST(ComponentWindow, AnEmptyComponentHasNothingAndAnswersTheGivenTime) {
    ComponentFixture f;
    EXPECT_TRUE(f.component->activeKeyframes().empty());
    EXPECT_TRUE(f.component->inactiveKeyframes().empty());
    EXPECT_EQ(f.component->numMapPoints(), 0u);
    // With no inactive keyframe to ask, the answer is the caller's own time, so 42 comes back as
    // 42 and the result can be used without a check for an empty component.
    EXPECT_EQ(f.component->maxInactiveTime(42), 42);
    // The capture has to exist before the failing lookups. Both report the broken condition and
    // then return null rather than abort, so callers must be ready for a null keyframe.
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(f.component->getLatestKeyframe(), nullptr);
    EXPECT_TRUE(log.contains("!keyframes.empty()"));
    EXPECT_EQ(f.component->getKeyframe(7), nullptr);
    EXPECT_TRUE(log.contains("iter != keyframes.end()"));
}

// A keyframe that leaves the window stays in the component as an inactive one. At 20 ms spacing
// four keyframes span 60 ms and five span 80 ms, so the window stops growing at five and the sixth
// insertion pushes one out. At 100 ms spacing two keyframes already span enough.
TEST(ComponentWindow, GrowthFollowsTheMinimumLengthAndTheDuration) {
    const struct {
        TimeStamp spacing;
        std::vector<size_t> sizes;
    } cases[] = {
        {100 * kMs, {1, 2, 2, 2, 2}},  // every insertion pushes the oldest out
        {20 * kMs, {1, 2, 3, 4, 5, 5}}, // grows until the window spans 0.07 s
    };
    for (const auto& c : cases) {
        ComponentFixture f;
        LogCapture log(Logger::ERROR);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const KeyframePtr kf = f.add(TimeStamp(i + 1) * c.spacing);
            ASSERT_TRUE(kf);
            EXPECT_EQ(f.component->activeWindowSize, c.sizes[i]) << c.spacing << " " << i;
        }
        // Nothing is erased by insertion alone: of five keyframes with a final window of two,
        // three are inactive, and of six with a window of five, one is.
        EXPECT_EQ(f.component->inactiveKeyframes().size(), c.sizes.size() - c.sizes.back());
        // The message after << is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        // The time is that of the newest inactive keyframe: 300 ms in the first case (400 and 500
        // ms are active) and 20 ms in the second.
        EXPECT_EQ(f.component->maxInactiveTime(0),
                  f.component->inactiveKeyframes().empty() ? 0 : f.component->inactiveKeyframes().back()->getTimeStamp());
    }
}

// Neighbouring keyframes point to one and the same constraint object, the earlier one through
// laterConstraint and the later one through earlierConstraint. Code that replaces a constraint has
// to update both ends, or the two keyframes disagree about what links them.
TEST(ComponentWindow, TheFirstKeyframeLinksToNothingAndTheNextShareOneConstraint) {
    ComponentFixture f;
    const KeyframePtr a = f.add(100 * kMs), b = f.add(200 * kMs);
    EXPECT_FALSE(a->earlierConstraint);
    ASSERT_TRUE(b->earlierConstraint);
    EXPECT_EQ(a->laterConstraint, b->earlierConstraint);
    EXPECT_EQ(b->earlierConstraint->t1_camTimeStamp, 100 * kMs);
    EXPECT_EQ(b->earlierConstraint->t2_camTimeStamp, 200 * kMs);
    // The duration is in seconds while the time stamps are in nanoseconds: 200 ms less 100 ms
    // gives 0.1.
    EXPECT_NEAR(f.component->getActiveWindowDuration(), 0.1f, 1e-6f);
}

TEST(ComponentWindow, ImagesAreKeptOnlyInNccMode) {
    for (bool ncc : {false, true}) {
        ComponentFixture f;
        f.params.NCC.enabled = ncc;
        // The same image set is offered in both modes, so a difference in the result comes from
        // the mode alone.
        const ImageDataPtr data = f.images(100 * kMs);
        const KeyframePtr kf = f.add(100 * kMs, OptimizablePose(), data);
        EXPECT_EQ(kf->hasImageData(), ncc);
        // The monitor counts the bytes of images that were stored, not of those offered. The
        // keyframe limit relies on this count, so it must stay at zero when the images are
        // dropped.
        EXPECT_EQ(f.component->imageMonitor.numBytes, ncc ? data->numBytes() : 0u);
    }
}

TEST(ComponentWindow, ASecondFrameOfOneTimeKeepsTheStoredKeyframe) {
    ComponentFixture f;
    const KeyframePtr a = f.add(100 * kMs);
    // This feature is a marker: if the second insertion replaced or reset the stored keyframe, its
    // list of anchored features would come back empty.
    a->anchoredMapFeatures.push_back(MapFeature::make(V3(0, 0, 1), nullptr));
    LogCapture log(Logger::ERROR);
    Prediction p;
    p.timestamp = 100 * kMs;
    // The clash is reported as an error, yet the caller still gets a usable keyframe, namely the
    // one already stored under that time.
    EXPECT_EQ(f.component->initNewKeyframe(p, nullptr, nullptr), a);
    EXPECT_TRUE(log.contains("keyframes.find(predictedPose.getTime()) == keyframes.end()"));
    EXPECT_EQ(a->anchoredMapFeatures.size(), 1u);
    EXPECT_EQ(f.component->numKeyframes(), 1u);
}

// --- selection criteria ---

TEST(RotationAngle, EachBranchGivesTheAngle) {
    // The angles lie close to 0 and 180 degrees, where an arc cosine of the trace loses precision,
    // and on both sides of 45 and 135 degrees.
    for (double deg : {0.0, 0.001, 5.0, 44.0, 46.0, 90.0, 134.0, 136.0, 179.0, 179.99}) {
        const float a = float(deg * M_PI / 180.0);
        // The axis (0.6, 0, 0.8) has unit length, so the length of the rotation vector is the
        // angle itself.
        const AR::Math::SO3<float> R(V3(0.6f * a, 0.0f, 0.8f * a));
        EXPECT_NEAR(rotationAngle(R.matrix()), a, 2e-5f) << deg;
    }
}

// With the distance in units of 0.1 m and the angle in units of 10 degrees, two keyframes are
// close when the squares sum to less than 1. The pair 0.06 m and 6 degrees gives 0.36 + 0.36 =
// 0.72, which is close; 0.08 m and 7 degrees gives 0.64 + 0.49 = 1.13, which is not, although each
// value alone would be.
TEST(KeyframeSelection, TooCloseIsAnEllipseInTenthsOfAMetreAndTensOfDegrees) {
    const struct {
        float metres, degrees;
        bool close;
    } cases[] = {{0.06f, 6.0f, true}, {0.08f, 7.0f, false}, {0.0f, 9.9f, true}, {0.099f, 0.0f, true},
                 {0.0f, 179.0f, false}};
    for (const auto& c : cases) {
        ComponentFixture f;
        f.add(100 * kMs, poseAt(0));
        const KeyframePtr kf = f.add(200 * kMs, poseAt(c.metres, c.degrees));
        // One feature seen from both places gives the two keyframes a common track.
        f.feature({100 * kMs, 200 * kMs});
        EXPECT_EQ(f.component->tooCloseToExistingKeyframe(*kf), c.close) << c.metres << " " << c.degrees;
    }
}

// Three keyframes (previous, kf, latest) and features with chosen tracks; the
// strategies read different counts of them.
struct KeyframeChoice : ::testing::Test {
    ComponentFixture f;
    KeyframePtr previous, kf, latest;
    void SetUp() override {
        // The counting strategies need more than this number, not as many: a count of 2 rejects
        // the keyframe and a count of 3 keeps it.
        f.params.Map.minMatchesBeforeNewKF = 2;
        previous = f.add(100 * kMs, poseAt(0));
        kf = f.add(200 * kMs, poseAt(0.5f));
        latest = f.add(300 * kMs, poseAt(1.0f));
    }
    // Asks for the decision alone. No keyframe is erased by it, so one test can go through several
    // strategies on the same three keyframes while its features add up.
    bool keep(int strategy) {
        f.params.Map.KFSelectionStrategy = strategy;
        return f.component->keepKF(*kf, *previous, *latest);
    }
};

// The first three tracks put strategy 0 at three and the others at exactly two, the largest count
// that still rejects. The fourth track, from kf to latest, raises strategies 1, 2 and 4 to three
// at once, which flips each of them.
TEST_F(KeyframeChoice, CountStrategies) {
    const TimeStamp P = 100 * kMs, K = 200 * kMs, L = 300 * kMs;
    f.feature({P, K, L}); // counted by 0, 1 and 2 (three entries)
    f.feature({K, L});    // 0, 1, 2 (seen after kf), 4 (starts at kf)
    f.feature({P, K});    // 0, 4 (ends at kf)
    EXPECT_TRUE(keep(0));  // 3 tracked in kf > 2
    EXPECT_FALSE(keep(1)); // 2 tracked in latest
    EXPECT_FALSE(keep(2)); // 2 supported
    EXPECT_FALSE(keep(4)); // 2 end-supported
    f.feature({K, L});
    EXPECT_TRUE(keep(1));
    EXPECT_TRUE(keep(2));
    EXPECT_TRUE(keep(4));
    // Capturing starts here so that the report can come only from the unknown strategy number.
    // Such a number is answered with "do not keep" after the report.
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(keep(7));
    EXPECT_TRUE(log.contains("AR_ASSERT"));
}

// Distance and rotation each suffice alone: 0.5 m without a turn keeps the keyframe, 0.3 m with 10
// degrees is too little of both, and 0.3 m with 21 degrees passes on the turn.
TEST_F(KeyframeChoice, MotionStrategy) {
    EXPECT_TRUE(keep(3)); // 0.5 m from previous
    // The keyframe stores the inverse of the camera pose that poseAt gives, so a new position has
    // to be inverted before it is written here.
    kf->pose_s = poseAt(0.3f, 10.0f).inverse();
    EXPECT_FALSE(keep(3));
    kf->pose_s = poseAt(0.3f, 21.0f).inverse();
    EXPECT_TRUE(keep(3));
}

TEST_F(KeyframeChoice, LinkStrategyNeedsEndSupportFewLinksAndDistance) {
    const TimeStamp P = 100 * kMs, K = 200 * kMs, L = 300 * kMs;
    // One link is below this limit of two and three links are above it, so the limit alone decides
    // the second and third answers.
    f.params.Map.minNumLinks = 2;
    f.feature({P, L}); // does not touch kf
    EXPECT_FALSE(keep(5)); // nothing end-supported by kf
    f.feature({K, L});
    EXPECT_TRUE(keep(5)); // one end-supported, one link
    f.feature({P, K, L});
    f.feature({P, K, L});
    EXPECT_FALSE(keep(5)); // three links
    // Raising the limit makes three links few again. That leaves the distance to previous as the
    // one condition that can reject the keyframe.
    f.params.Map.minNumLinks = 18;
    kf->pose_s = poseAt(0.03f).inverse(); // 3 cm from previous
    EXPECT_FALSE(keep(5));
}

TEST_F(KeyframeChoice, OverlapStrategy) {
    const TimeStamp P = 100 * kMs, K = 200 * kMs, L = 300 * kMs;
    f.params.Map.minTrackedFeatToKeep = 2;
    f.params.Map.fractionOverlap = 0.5f;
    // The angle is the gate between the two cases: previous looks the same way as kf at first, 0
    // degrees being under 25, and the later turn of 30 degrees is over it.
    f.params.Map.minAngleBetweenOverlappingKfDegrees = 25.0f;
    // Two older features tallied at previous (threshold 1): previous is
    // parallel to kf, so kf is not kept.
    f.feature({P, K, L});
    f.feature({P, K, L});
    EXPECT_FALSE(keep(6));
    // Turned 30 degrees against previous, kf adds a view: kept while two
    // features have at most targetObsPerFeat entries.
    kf->pose_s = poseAt(0.5f, 30.0f).inverse();
    EXPECT_TRUE(keep(6));
    // Both tracks have three entries, which is over a target of two, so neither feature needs more
    // views. The keyframe is then rejected even though its angle still qualifies.
    f.params.Map.targetObsPerFeat = 2;
    EXPECT_FALSE(keep(6));
}

// --- pruning and the limits ---

// A component with n keyframes 100 ms apart and a window of `window`.
void grow(ComponentFixture& f, int n, size_t window, int firstX = 0) {
    // Neighbours are 0.5 m apart, far enough for the motion strategy to keep a keyframe.
    for (int i = 0; i < n; ++i)
        f.add(TimeStamp(i + 1) * 100 * kMs, poseAt(0.5f * float(i + firstX)));
    // The size is set after the insertions because each insertion adjusts it. Everything older
    // than the last `window` keyframes becomes inactive without having gone through pruning.
    f.component->activeWindowSize = window;
}

TEST(Pruning, StopsBeforeTheWindowSpansItsDurationOrWithOneInactiveKeyframe) {
    {
        // Keyframes at 25, 50, 75 and 100 ms: two are inactive, so the short span of the window is
        // what stops the pruning here.
        ComponentFixture f;
        for (int i = 0; i < 4; ++i)
            f.add(TimeStamp(i + 1) * 50 * kMs / 2);
        f.component->activeWindowSize = 2; // spans 0.025 s
        // The temporary statistics object lives until the end of the full expression, so the
        // reference handed over is valid for the whole call.
        f.component->pruneActiveKeyframes(f.cameras(), *std::make_unique<TrackerCoreStatistics>(f.params, "", ""),
                                          nullptr);
        EXPECT_EQ(f.component->numKeyframes(), 4u);
    }
    ComponentFixture f;
    // The window spans 100 ms, long enough to prune, but just one keyframe lies before it, and
    // that is what stops the pruning this time.
    grow(f, 3, 2);
    TrackerCoreStatistics stats(f.params, "", "");
    f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
    EXPECT_EQ(f.component->numKeyframes(), 3u);
    // The time is recorded even when pruning returns without having erased anything.
    EXPECT_EQ(stats.timingStats.getTotal("PruneActiveKeyframes").count, 1);
}

// The motion strategy decides by the spacing: 0.5 m between keyframes keeps the candidate, 1 cm
// erases it.
TEST(Pruning, KeptCandidatesAreCompressedAndQueuedAndOthersErased) {
    for (bool keepIt : {true, false}) {
        ComponentFixture f;
        f.params.Map.KFSelectionStrategy = 3;
        TrackerCoreStatistics stats(f.params, "", "");
        for (int i = 0; i < 4; ++i)
            f.add(TimeStamp(i + 1) * 100 * kMs, poseAt(keepIt ? 0.5f * float(i) : 0.01f * float(i)));
        f.component->activeWindowSize = 2; // candidate: 300 ms
        LogCapture log(Logger::INFO);
        f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
        // The candidate belongs to the window, so erasing it lowers both the total, from 4 to 3,
        // and the window size, from 2 to 1. Keeping it changes neither and adds it to the queue
        // that manageOldMap empties later.
        EXPECT_EQ(f.component->numKeyframes(), keepIt ? 4u : 3u);
        EXPECT_EQ(f.component->keyframesToReanchor.size(), keepIt ? 1u : 0u);
        EXPECT_EQ(f.component->activeWindowSize, keepIt ? 2u : 1u);
        // The total in the message is 4 in both cases, as it is counted before the candidate goes.
        EXPECT_TRUE(log.contains(std::string(keepIt ? "PRUNE: Keep kf at " : "PRUNE: Erase kf at ") +
                                 "Time=0.300s total 4"));
    }
}

TEST(Pruning, OnlyKeepLocalMapErasesTheOldestInactiveKeyframesFirst) {
    ComponentFixture f;
    f.params.Map.onlyKeepLocalMap = true;
    // At 0.5 m spacing this strategy keeps the pruning candidate, so the four missing keyframes,
    // 100 to 400 ms, all went because of the local-map limit.
    f.params.Map.KFSelectionStrategy = 3;
    grow(f, 10, 2);
    TrackerCoreStatistics stats(f.params, "", "");
    f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
    EXPECT_EQ(f.component->numKeyframes(), 6u);
    EXPECT_EQ(f.component->keyframes.begin()->first, 500 * kMs);
    // The erased keyframes were inactive, so the window size must not shrink with them; otherwise
    // an active keyframe would silently become inactive.
    EXPECT_EQ(f.component->activeWindowSize, 2u);
    // The keyframe at 500 ms has become the first one. Its constraint led to the erased keyframe
    // at 400 ms and must go with it.
    EXPECT_FALSE(f.component->keyframes.begin()->second->earlierConstraint);
}

TEST(KeyframeLimit, TheImageLimitAsksForThreeAndTheCountForTheExcess) {
    ComponentFixture f;
    grow(f, 5, 2);
    // Five keyframes against a limit of three leave an excess of two; at a limit of five nothing
    // is asked for.
    f.params.Map.maxKeyframes = 3;
    EXPECT_EQ(f.component->numToErase(), 2);
    f.params.Map.maxKeyframes = 5;
    EXPECT_EQ(f.component->numToErase(), 0);
    f.params.Map.maxCachedImageSizeMB = 10;
    // The byte count is written directly, so no images are needed. Ten megabytes mean 10 * 1048576
    // bytes, and the limit itself is still allowed: one byte more triggers the request for three.
    f.component->imageMonitor.numBytes = 10 * 1048576;
    EXPECT_EQ(f.component->numToErase(), 0);
    f.component->imageMonitor.numBytes += 1;
    EXPECT_EQ(f.component->numToErase(), 3);
}

TEST(KeyframeLimit, ExcessKeyframesGoHighestScoreFirst) {
    ComponentFixture f;
    f.params.Map.maxKeyframes = 500;
    // With 520 keyframes and a limit of 500, exactly 20 must go.
    grow(f, 520, 419); // 101 inactive: the first and 100 candidates (p = 1)
    // Twenty candidates get a second supported feature: the top scores.
    std::set<TimeStamp> top;
    for (int i = 1; i <= 100; ++i) {
        // The first candidate is at 200 ms and the last at 10100 ms, the newest inactive keyframe.
        // Each gets a track that starts in it and continues in the next keyframe, so that all have
        // a score.
        const TimeStamp t = TimeStamp(i + 1) * 100 * kMs, next = t + 100 * kMs;
        f.feature({t, next});
        if (i % 5 == 0) {
            f.feature({t, next});
            top.insert(t);
        }
    }
    // There are as many top scores as keyframes to erase, which leaves no choice among equal
    // scores: the result is determined whatever order ties are taken in.
    ASSERT_EQ(top.size(), 20u);
    f.component->limitTotalKeyframes(f.cameras(), nullptr);
    EXPECT_EQ(f.component->numKeyframes(), 500u);
    for (TimeStamp t : top)
        EXPECT_EQ(f.component->keyframes.count(t), 0u) << t;
    EXPECT_EQ(f.component->keyframes.count(100 * kMs), 1u); // never the first
    // The window is untouched because the erased keyframes are all inactive ones.
    EXPECT_EQ(f.component->activeWindowSize, 419u);
}

TEST(KeyframeLimit, EraseKeepsTheImageBookkeepingAndClearingAnEmptyWindowPasses) {
    ComponentFixture f;
    f.params.NCC.enabled = true;
    f.add(100 * kMs, OptimizablePose(), f.images(100 * kMs));
    f.add(200 * kMs);
    const size_t bytes = f.component->imageMonitor.numBytes;
    ASSERT_GT(bytes, 0u);
    // The keyframe without images goes first: erasing it must leave the byte count alone, while
    // erasing the other one must bring it back to exactly zero.
    f.component->eraseKF(*f.kf(200 * kMs), f.cameras(), true, nullptr);
    EXPECT_EQ(f.component->imageMonitor.numBytes, bytes);
    f.component->eraseKF(*f.kf(100 * kMs), f.cameras(), true, nullptr);
    EXPECT_EQ(f.component->imageMonitor.numBytes, 0u);
    LogCapture log(Logger::ERROR);
    // Both keyframes are gone by now, so this call meets an empty window and has to return without
    // reporting an error.
    f.component->clearActiveKeyframes(f.cameras(), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

TEST(KeyframeLimit, ErasedKeyframesAreRecordedOnlyWhileTheExportIsOn) {
    for (int frequency : {0, 1}) {
        ComponentFixture f;
        // Set before the exporter is built, so the value holds from its construction on.
        f.params.Logging.logMapFrequency = frequency;
        ExportMap exporter(f.params, f.cameras());
        // All three keyframes are in the window, so clearing the active ones empties the component
        // and offers each of them to the exporter.
        grow(f, 3, 3);
        f.component->clearActiveKeyframes(f.cameras(), &exporter);
        EXPECT_EQ(f.component->numKeyframes(), 0u);
        EXPECT_EQ(exporter.removedKeyframes().size(), frequency ? 3u : 0u);
    }
}

// --- old map and consistency ---

TEST(OldMap, ReanchoringOffStillEmptiesTheQueueAndTheCheckFindsShortTracks) {
    ComponentFixture f;
    grow(f, 4, 2);
    // Queued by hand, as pruning would do for a keyframe it keeps. If the queue were not emptied
    // while re-anchoring is off, it would grow with every kept keyframe.
    f.component->keyframesToReanchor.push_back(f.kf(300 * kMs));
    TrackerCoreStatistics stats(f.params, "", "");
    f.component->manageOldMap(f.cameras(), stats, nullptr);
    EXPECT_TRUE(f.component->keyframesToReanchor.empty());
    EXPECT_EQ(stats.timingStats.getTotal("PruneOldKeyframes").count, 1);

    // The check returns the number of violations it found and reports each as an error, so the
    // tests can ask for exactly one.
    EXPECT_EQ(f.component->checkConsistency(), 0);
    // A track of one entry is enough for a feature anchored in the window but not for one in an
    // inactive keyframe, which needs at least two. The keyframe at 100 ms is inactive here, so the
    // feature counts as a violation.
    f.feature({100 * kMs}); // inactive, seen only there
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(f.component->checkConsistency(), 1);
    EXPECT_TRUE(log.contains("mapFeat->getTrajectory().size() > size_t(isActive ? 0 : 1)"));

    // A keyframe in the trajectory that does not list the feature.
    ComponentFixture g;
    grow(g, 4, 2);
    const MapFeaturePtr linked = g.feature({300 * kMs, 400 * kMs});
    // A feature's trajectory and the keyframes' tracked lists mirror each other. Removing the
    // feature from one list alone breaks that pairing while its trajectory still names the
    // keyframe. The weak pointers are locked for the comparison because they have no equality of
    // their own.
    auto& tracked = g.kf(400 * kMs)->trackedMapFeatures;
    tracked.erase(std::remove_if(tracked.begin(), tracked.end(),
                                 [&](const MapFeatureWeakPtr& w) { return w.lock() == linked; }),
                  tracked.end());
    LogCapture unlinked(Logger::ERROR);
    EXPECT_EQ(g.component->checkConsistency(), 1);
    EXPECT_TRUE(unlinked.contains("!= otherkf->trackedMapFeatures.end()"));
}

// --- re-anchoring ---

TEST(Reanchoring, ScoreIsRadiusPlusDepthPlusCameraPenalty) {
    // A lower score makes a better anchor. For the first camera the pixel is 100 and 60 px off the
    // centre, a radius term of about 0.161, and depth 3 against a target of 2 adds 0.5, about
    // 0.661 together. The second camera has a smaller radius term, about 0.133, but the penalty of
    // 0.25 lifts it to about 0.883.
    ComponentFixture f;
    f.params.Reanchoring.targetDepth = 2.0f;
    f.params.Reanchoring.cameraPenalty = 0.25f;
    f.add(100 * kMs);
    const MapFeaturePtr feat = f.feature({100 * kMs}, V3(0.1f, 0.0f, 3.0f), 420, 300, true);
    const float r0 = std::sqrt((100.0f * 100.0f + 60.0f * 60.0f) / (2.0f * 512.0f * 512.0f));
    // The 75 px come from the pixel observed in the second camera, 25 px from the first one's. The
    // radius uses observations and not a projection of the point, which would lie elsewhere.
    const float r1 = std::sqrt((75.0f * 75.0f + 60.0f * 60.0f) / (2.0f * 512.0f * 512.0f));
    const float d = std::fabs(2.0f - 3.0f) / 2.0f; // both cameras look along z; the second is 0.1 m aside
    const auto s0 = f.component->score(AR::CV::FrameId{100 * kMs, f.cam(0)}, *feat, f.cameras());
    const auto s1 = f.component->score(AR::CV::FrameId{100 * kMs, f.cam(1)}, *feat, f.cameras());
    EXPECT_NEAR(s0.score, r0 + d, 1e-5f);
    EXPECT_NEAR(s1.score, r1 + d + 0.25f, 1e-5f);
    EXPECT_EQ(s0.frame.timestamp, 100 * kMs);
    LogCapture log(Logger::WARNING);
    const auto none = f.component->score(AR::CV::FrameId{200 * kMs, f.cam(0)}, *feat, f.cameras());
    // An infinite score loses against any real one and the time stamp -1 names no frame, so a
    // missing observation can take part in the comparison without ever being chosen.
    EXPECT_EQ(none.score, std::numeric_limits<float>::infinity());
    EXPECT_EQ(none.frame.timestamp, -1);
    EXPECT_TRUE(log.contains("Map feature is not observed in the frame in which it may be anchored. Probably the "
                             "measurement was removed as an outlier."));
}

// Keyframes at 100 .. 400 ms with images, all inactive but the newest; a
// feature anchored in the first whose pixel per keyframe sets the score.
struct Reanchor : ::testing::Test {
    ComponentFixture f;
    void SetUp() override {
        // This must come before the insertions, because keyframes drop their images outside this
        // mode and a keyframe without its image is no candidate for an anchor.
        f.params.NCC.enabled = true;
        for (int i = 1; i <= 4; ++i)
            f.add(TimeStamp(i) * 100 * kMs, OptimizablePose(), f.images(TimeStamp(i) * 100 * kMs));
        f.component->activeWindowSize = 1;
    }
    // Radius terms rA (anchor at 100 ms) and rB (at 200 and 300 ms), depth 2.
    MapFeaturePtr feature(float uA, float uB) {
        // The feature starts with pixel uA in all three keyframes. The loop then assigns uB at 200
        // and 300 ms, so the anchor keeps uA, the trajectory keeps three entries and the two
        // candidates score the same.
        MapFeaturePtr feat = f.feature({100 * kMs, 200 * kMs, 300 * kMs}, V3(0, 0, 2), uA, 240);
        for (TimeStamp t : {200 * kMs, 300 * kMs})
            feat->assign(*f.kf(t), observationAt(t, f.cam(0), uB, 240), f.cameras());
        return feat;
    }
    // Looks in the keyframe's own list, which holds the owning pointers. The descriptor's frame is
    // a separate record of the anchor and is checked on its own where it matters.
    bool anchoredIn(const MapFeaturePtr& feat, TimeStamp t) {
        const auto& a = f.kf(t)->anchoredMapFeatures;
        return std::find(a.begin(), a.end(), feat) != a.end();
    }
};

TEST_F(Reanchor, AnImprovementPassMovesOnlyBelowTheFraction) {
    // The best candidate must score below half of the current anchor's score, not at it: 50 px
    // against 0.5 * 100 px stays, 49 px moves.
    f.params.Reanchoring.improvementFraction = 0.5f;
    // r = |u - 320| / (512 sqrt 2): 100 px against exactly half of it.
    MapFeaturePtr half = feature(420, 370);
    // The pass is given the keyframe at 200 ms although the feature belongs to the one at 100 ms,
    // so it covers features tracked in the keyframe and not just those anchored there.
    f.component->reanchorMapPoints(f.cameras(), *f.kf(200 * kMs));
    EXPECT_TRUE(anchoredIn(half, 100 * kMs));
    EXPECT_EQ(half->getDescriptorPtr()->getFrameId().timestamp, 100 * kMs);
    MapFeaturePtr better = feature(420, 369);
    f.component->reanchorMapPoints(f.cameras(), *f.kf(200 * kMs));
    EXPECT_FALSE(anchoredIn(better, 100 * kMs)); // the earlier of the two equal candidates
    EXPECT_TRUE(anchoredIn(better, 200 * kMs));
    // The owner list and the descriptor have to move together. With the feature in a new list but
    // its descriptor still from the old frame, the two would disagree about the anchor.
    EXPECT_EQ(better->getDescriptorPtr()->getFrameId().timestamp, 200 * kMs);
    EXPECT_EQ(f.component->checkConsistency(), 0);
}

TEST_F(Reanchor, AKeyframeWithoutItsImageIsNeverChosen) {
    // The anchor is 180 px off the centre and both candidates lie on it. On scores alone either
    // would win easily, so the missing images are what keeps the feature in place.
    f.params.Reanchoring.improvementFraction = 0.9f;
    MapFeaturePtr feat = feature(500, 320);
    CamIdList keepRight;
    keepRight.push_back(f.cam(1));
    // Keeps the second camera's image alone, while the candidate observation is in the first. A
    // keyframe that still has some images is therefore refused too if the one it needs is gone.
    f.kf(200 * kMs)->imageData->compress(keepRight, 1);
    f.kf(300 * kMs)->imageData.reset();
    f.component->reanchorMapPoints(f.cameras(), *f.kf(200 * kMs));
    EXPECT_TRUE(anchoredIn(feat, 100 * kMs));
}

TEST_F(Reanchor, ErasingTheAnchorHandsOverOrErases) {
    // Three entries: handed to the best remaining keyframe.
    MapFeaturePtr moved = feature(420, 320);
    // Two entries: erased with the anchor.
    MapFeaturePtr two = f.feature({100 * kMs, 200 * kMs});
    // The other observations are outliers: nothing to hand over to.
    MapFeaturePtr outliers = feature(420, 320);
    for (TimeStamp t : {200 * kMs, 300 * kMs})
        outliers->clearOutlierAssignment(t);
    // The local strong pointers are dropped below so that the component is the last owner. The
    // weak ones then show whether it has really let the features go.
    std::weak_ptr<MapFeature> twoGone = two, outliersGone = outliers;
    two.reset();
    outliers.reset();
    // After the erasure `two` would have a single entry left, too few for an inactive anchor,
    // whereas `moved` still has two and can be handed over.
    f.component->eraseKF(*f.kf(100 * kMs), f.cameras(), false, nullptr);
    EXPECT_TRUE(twoGone.expired());
    EXPECT_TRUE(outliersGone.expired());
    // The keyframes at 200 and 300 ms score the same, and the earlier one gets the feature.
    EXPECT_TRUE(anchoredIn(moved, 200 * kMs));
    EXPECT_EQ(moved->getTrajectory().size(), 2u);
    EXPECT_EQ(f.component->checkConsistency(), 0);
    // Keyframes track features through weak pointers, so an erased feature must be taken out of
    // every list that names it, or expired entries would stay behind.
    for (const auto& kf : f.component->keyframes)
        for (const auto& w : kf.second->trackedMapFeatures)
            EXPECT_FALSE(w.expired());
}

TEST_F(Reanchor, WithBackgroundOptimisationAnInactiveAnchorStaysOutOfTheWindow) {
    f.params.BackgroundMapOptimizer.enabled = true;
    // The anchor at 100 ms is the one inactive keyframe, and the feature's other observations are
    // all in active ones. A handover would bring the feature into the window, so with background
    // optimisation on it is erased instead.
    f.component->activeWindowSize = 3; // 200 .. 400 ms active
    MapFeaturePtr feat = feature(420, 320);
    f.component->eraseKF(*f.kf(100 * kMs), f.cameras(), false, nullptr);
    EXPECT_EQ(f.component->numMapPoints(), 0u); // erased, not moved into the window
    // The test still holds the feature, so its weak pointers have not expired. The lists are empty
    // because the entries were removed, not because they died.
    for (const auto& kf : f.component->keyframes)
        EXPECT_TRUE(kf.second->trackedMapFeatures.empty());
}

// --- erasure ---

TEST(FeatureErasure, CleanupsEraseFeaturesSeenOnlyInTheirAnchor) {
    ComponentFixture f;
    grow(f, 3, 3);
    // The returned pointer is not kept, so the component is the feature's sole owner and expiry
    // means that it was erased.
    std::weak_ptr<MapFeature> alone = f.feature({100 * kMs});
    MapFeaturePtr seen = f.feature({100 * kMs, 200 * kMs});
    // An empty set erases nothing, not even a feature that a cleanup would take.
    f.component->eraseMapFeatures({});
    EXPECT_FALSE(alone.expired());
    LogCapture log(Logger::INFO);
    f.component->removeUntrackedMapFeat(*f.kf(100 * kMs));
    EXPECT_TRUE(alone.expired());
    // Both features anchored here are considered, but the one that is also seen at 200 ms
    // survives.
    EXPECT_EQ(log.count("Consider for cleanup. Owner Time=0.100s"), 2u);
    EXPECT_EQ(f.kf(100 * kMs)->anchoredMapFeatures.size(), 1u);
    std::weak_ptr<MapFeature> again = f.feature({100 * kMs});
    f.component->cleanupUntrackedFeat(*f.kf(100 * kMs));
    EXPECT_TRUE(again.expired());
    std::weak_ptr<MapFeature> w = seen;
    // The local pointer is reset only after the call, as it names the feature to erase. Until then
    // it keeps the object alive, and expiry can be checked just afterwards.
    f.component->eraseMapFeatures({seen});
    seen.reset();
    EXPECT_TRUE(w.expired());
    for (const auto& kf : f.component->keyframes) {
        EXPECT_TRUE(kf.second->anchoredMapFeatures.empty());
        EXPECT_TRUE(kf.second->trackedMapFeatures.empty());
    }
    TrackerCoreStatistics stats(f.params, "", "");
    VisibleFeatureSetAllCams visible;
    // No features are left, yet the statistic gets an entry with the value 0, so its count follows
    // the number of calls and not the number of erasures.
    f.component->removeBadMapFeat(*f.kf(300 * kMs), visible, f.cameras(), stats);
    const auto s = stats.performanceStats.getTotal("ErasedUntrackedFeat");
    EXPECT_EQ(s.count, 1);
    EXPECT_EQ(s.sum, 0.0f);
}

// Each broken expectation is reported under the text the log readers know,
// and the component stays as it was.
TEST(ComponentChecks, BrokenExpectationsAreReportedUnderTheirTexts) {
    struct Case {
        const char* text;
        // The lambdas capture nothing and so convert to plain function pointers. The first breaks
        // the expectation; the second checks the state the component is left in.
        void (*run)(ComponentFixture&);
        void (*after)(ComponentFixture&);
    };
    const Case cases[] = {
        {"kfToErase->first != keyframes.begin()->first",
         [](ComponentFixture& f) {
             // The local-map limit leaves nothing before the window.
             f.params.Map.onlyKeepLocalMap = true;
             // Together with the local-map limit this cuts five keyframes down to the two in the
             // window. The candidate for pruning is then the first keyframe of all, with none
             // before it to compare against, and is left alone.
             f.params.SWOptimization.slidingWindowLength = 2;
             grow(f, 5, 2);
             TrackerCoreStatistics stats(f.params, "", "");
             f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
         },
         [](ComponentFixture& f) {
             EXPECT_EQ(f.component->numKeyframes(), 2u);
             EXPECT_EQ(f.component->activeWindowSize, 2u);
         }},
        {"imageMonitor.numBytes >= numBytes",
         [](ComponentFixture& f) {
             f.params.NCC.enabled = true;
             f.add(100 * kMs, OptimizablePose(), f.images(100 * kMs));
             // The keyframe still holds its images, so erasing it would subtract more than the
             // count contains. The count has to stay at 0 instead of going below it, and the
             // keyframe is erased all the same.
             f.component->imageMonitor.numBytes = 0;
             f.component->eraseKF(*f.kf(100 * kMs), f.cameras(), true, nullptr);
         },
         [](ComponentFixture& f) {
             EXPECT_EQ(f.component->imageMonitor.numBytes, 0u);
             EXPECT_EQ(f.component->numKeyframes(), 0u);
         }},
        {"pos != owner.end()",
         [](ComponentFixture& f) {
             grow(f, 2, 2);
             MapFeaturePtr feat = f.feature({100 * kMs, 200 * kMs});
             // The feature is now missing from its owner's list but is still tracked in both
             // keyframes. The erasure reports the missing entry and carries on, so the tracked
             // lists are cleaned nevertheless.
             f.kf(100 * kMs)->anchoredMapFeatures.clear();
             f.component->eraseMapFeatures({feat});
         },
         [](ComponentFixture& f) {
             for (const auto& kf : f.component->keyframes)
                 EXPECT_TRUE(kf.second->trackedMapFeatures.empty());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ComponentFixture f;
        LogCapture log(Logger::ERROR);
        c.run(f);
        EXPECT_TRUE(log.contains(c.text));
        c.after(f);
    }
}

// --- IMU constraints when keyframes go ---

TEST(ImuJoin, ErasingAKeyframeJoinsOrDropsItsConstraints) {
    // Erasing a middle keyframe leaves its neighbours with two constraints that can be joined into
    // one, unless the joined time would exceed maxDuration. In that case both sides end up without
    // a constraint rather than with one over too long a gap.
    const struct {
        const char* name;
        TimeStamp secondGap; // ms after the keyframe to erase (at 2 s)
        int erase;           // 0 first, 1 middle, 2 last
        bool linked;         // previous and next share one constraint afterwards
    } cases[] = {{"exactly maxDuration", 3000 * kMs, 1, true},
                 {"one nanosecond more", 3000 * kMs + 1, 1, false},
                 {"oldest", 100 * kMs, 0, false},
                 {"newest", 100 * kMs, 2, false}};
    for (const auto& c : cases) {
        ComponentFixture f;
        // The first case joins 2 s and 3 s to exactly 5 s, which is allowed. The second is one
        // nanosecond longer, a difference that a float in seconds cannot hold at this size, so the
        // comparison has to be finer than that.
        f.params.IMU.maxDuration = 5.0f;
        const TimeStamp t0 = 0, t1 = 2000 * kMs, t2 = t1 + c.secondGap;
        f.add(t0);
        f.add(t1);
        f.add(t2);
        const TimeStamp times[3] = {t0, t1, t2};
        // With no active keyframes the erasures leave the window size out of the picture, and each
        // case tests the links alone.
        f.component->activeWindowSize = 0;
        f.component->eraseKF(*f.kf(times[c.erase]), f.cameras(), false, nullptr);
        ASSERT_EQ(f.component->numKeyframes(), 2u) << c.name;
        const KeyframePtr first = f.component->keyframes.begin()->second;
        const KeyframePtr second = f.component->keyframes.rbegin()->second;
        // The outer ends must be free in every case. A link left there would lead to an erased
        // keyframe.
        EXPECT_FALSE(first->earlierConstraint) << c.name;
        EXPECT_FALSE(second->laterConstraint) << c.name;
        if (c.erase == 1) {
            EXPECT_EQ(bool(first->laterConstraint), c.linked) << c.name;
            EXPECT_EQ(bool(second->earlierConstraint), c.linked) << c.name;
        } else {
            // The remaining pair keeps its own constraint.
            EXPECT_EQ(first->laterConstraint, second->earlierConstraint) << c.name;
            EXPECT_TRUE(first->laterConstraint) << c.name;
        }
        if (c.linked) {
            EXPECT_EQ(first->laterConstraint, second->earlierConstraint);
            // The joined constraint runs from the first keyframe's time to the last one's, with no
            // trace of the erased time at 2 s.
            EXPECT_EQ(second->earlierConstraint->t1_camTimeStamp, t0);
            EXPECT_EQ(second->earlierConstraint->t2_camTimeStamp, t2);
        }
    }
}

TEST(ImuJoin, TwoJoinsComposeThreeConstraintsAndLeaveTheOriginalsAlone) {
    ComponentFixture f;
    f.params.IMU.maxDuration = 5.0f;
    const Motion m = Motion::smooth();
    const TimeStamp times[4] = {0, 300 * kMs, 700 * kMs, 1000 * kMs};
    IMUConstraintPtr parts[3];
    for (int i = 0; i < 4; ++i) {
        IMUConstraintPtr c;
        if (i > 0) {
            // At 1000 samples per second the three parts have 300, 400 and 300 measurements.
            c = f.imu.constraint(m, double(times[i - 1]) * 1e-9, double(times[i]) * 1e-9, 1000.0,
                                 f.component->imuParams, f.params.imuParamSet);
            parts[i - 1] = c;
        }
        Prediction p;
        p.timestamp = times[i];
        f.component->initNewKeyframe(p, nullptr, c);
    }
    // Copies taken before the joins, to compare with the originals afterwards.
    const AR::Math::SO3<float> R0 = parts[0]->dR_preint_b;
    const V3 v0 = parts[0]->dv_preint_b;
    const TimeStamp t2of0 = parts[0]->t2_camTimeStamp;
    f.component->activeWindowSize = 0;
    // The first erasure joins parts 0 and 1, and the second joins that result with part 2, so the
    // second join works on a constraint that is itself a joined one.
    f.component->eraseKF(*f.kf(times[1]), f.cameras(), false, nullptr);
    f.component->eraseKF(*f.kf(times[2]), f.cameras(), false, nullptr);
    const IMUConstraintPtr joined = f.kf(times[3])->earlierConstraint;
    ASSERT_TRUE(joined);
    EXPECT_EQ(f.kf(0)->laterConstraint, joined);
    EXPECT_EQ(joined->t1_camTimeStamp, times[0]);
    EXPECT_EQ(joined->t2_camTimeStamp, times[3]);
    // The composition, written out.
    const float T1 = parts[1]->duration(), T2 = parts[2]->duration();
    // Each part's changes are expressed in the frame at its own start, so the next part's velocity
    // and position are first turned by the rotation accumulated so far. The position also gains
    // the velocity reached so far times the next part's duration.
    const auto& Ra = parts[0]->dR_preint_b.matrix();
    const AR::Math::Matrix<float, 3, 3> Rab = Ra * parts[1]->dR_preint_b.matrix();
    const V3 vab = parts[0]->dv_preint_b + Ra * parts[1]->dv_preint_b;
    const V3 pab = parts[0]->dp_preint_b + parts[0]->dv_preint_b * T1 + Ra * parts[1]->dp_preint_b;
    const AR::Math::Matrix<float, 3, 3> R = Rab * parts[2]->dR_preint_b.matrix();
    const V3 v = vab + Rab * parts[2]->dv_preint_b;
    const V3 p = pab + vab * T2 + Rab * parts[2]->dp_preint_b;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(joined->dv_preint_b[i], v[i], 1e-5f);
        EXPECT_NEAR(joined->dp_preint_b[i], p[i], 1e-5f);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(joined->dR_preint_b.matrix()(i, j), R(i, j), 1e-5f);
    }
    // All of 300 + 400 + 300 measurements are there, so none was lost or doubled at the seams.
    EXPECT_EQ(joined->localImuData->meas.size(), 1000u);
    // The joined constraint is a copy: what a background job may hold is untouched.
    EXPECT_EQ(parts[0]->t2_camTimeStamp, t2of0);
    // Compared for exact equality, unlike the joined values above, because an untouched original
    // must be the same to the last bit.
    EXPECT_EQ(parts[0]->dv_preint_b, v0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(parts[0]->dR_preint_b.matrix()(i, j), R0.matrix()(i, j));
    // The measurement list is checked too: appending to a list shared with the original would have
    // lengthened it.
    EXPECT_EQ(parts[0]->localImuData->meas.size(), 300u);
}

TEST(ImuIntegration, AStationaryDeviceReadingTheGravityReactionPredictsNoMotion) {
    IMURig rig;
    const IMUParams<float> params;
    // A resting accelerometer measures the reaction to gravity, which the integration has to
    // cancel. If it did not, half a second would already give a false speed of about 4.9 m/s and a
    // shift of about 1.2 m.
    const IMUConstraintPtr c = rig.constraint(Motion(), 1.0, 1.5, 1000.0, params, rig.params.imuParamSet);
    const OptimizablePose start(AR::Math::SO3<float>(), V3(1, 2, 3));
    OptimizablePose end;
    V3 velocity;
    // The null pointer is cast to the six-vector type to give the argument a definite type, and
    // the integration has to work without a vector.
    c->integrate(static_cast<const AR::Math::Vector<float, 6>*>(nullptr), start, V3(0, 0, 0), end, velocity);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(end.translation()[i], start.translation()[i], 1e-5f);
        EXPECT_NEAR(velocity[i], 0.0f, 1e-5f);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(end.rotation().matrix()(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
    }
}

TEST(ImuIntegration, StepsEitherSideOfTheSeriesThresholdMatchTheExponential) {
    IMURig rig;
    const IMUParams<float> params;
    // The first two angles lie just below and just above 0.01 rad, and the other two well to
    // either side. The results must agree with the exponential across the change of formula,
    // without a jump.
    for (double stepAngle : {0.0099, 0.0101, 0.003, 0.03}) {
        // One sample over 10 ms at the rate that turns by stepAngle.
        const Motion m = Motion::constantRate(V3d(0.0, 0.6, 0.8), stepAngle / 0.01);
        const IMUConstraintPtr c = rig.constraint(m, 2.0, 2.01, 100.0, params, rig.params.imuParamSet);
        // With a single sample the integrated rotation is one exponential step, so it can be
        // compared directly with the rotation of the whole angle.
        ASSERT_EQ(c->localImuData->meas.size(), 1u);
        const AR::Math::SO3<float> expected(V3(0.0f, float(0.6 * stepAngle), float(0.8 * stepAngle)));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(c->dR_preint_b.matrix()(i, j), expected.matrix()(i, j), 1e-7f) << stepAngle;
    }
}

// --- maintenance soak ---

// Thousands of frames of the tracker's map maintenance on one component: a
// keyframe per frame (with images, so re-anchoring has views), features over
// the recent keyframes, the window's pruning, re-anchoring of kept keyframes,
// the keyframe limit and now and then an inactive keyframe erased by hand.
// After every frame the invariants hold; at the end the pools have every
// keyframe, map feature and observation list back.
TEST(MaintenanceSoak, InvariantsHoldAndThePoolsGetEverythingBack) {
    {
        // The fixture lives in a block of its own. It has to be destroyed before the pools are
        // checked at the end, because the keyframes it still holds would count as in use.
        ComponentFixture f;
        f.params.NCC.enabled = true;
        f.params.Map.maxKeyframes = 25;
        f.params.Reanchoring.enabled = true;
        f.params.Reanchoring.improvementFraction = 0.9f;
        std::mt19937 rng(11);
        // The mask leaves 24 bits, which a float holds exactly, and the divisor is one more than
        // the largest value, so the fraction runs from 0 to just under 1.
        const auto uniform = [&rng](float lo, float hi) {
            return lo + (hi - lo) * float(rng() & 0xffffff) / float(0x1000000);
        };
        TrackerCoreStatistics stats(f.params, "", "");
        float x = 0.0f, deg = 0.0f;
        size_t largest = 0, moved = 0;
        for (int frame = 0; frame < 2000; ++frame) {
            const TimeStamp t = TimeStamp(frame + 1) * 40 * kMs;
            // The steps are mostly forward, on average 5 cm and 1.5 degrees a frame, with a few
            // backward ones, so neighbouring keyframes are sometimes nearly at the same place.
            x += uniform(-0.02f, 0.12f);
            deg += uniform(-3.0f, 6.0f);
            // A new strategy from 0 to 6 for each frame mixes kept and erased keyframes in ways
            // that no single strategy would produce.
            f.params.Map.KFSelectionStrategy = int(rng() % 7);
            f.add(t, poseAt(x, deg), f.images(t));
            // As the tracker: features seen in the previous keyframe are seen
            // again now and then, new ones are anchored in the new keyframe.
            const KeyframePtr newest = f.kf(t);
            if (f.component->numKeyframes() > 1) {
                // The newest keyframe is already in the map, so the previous one is the second
                // from the end. This is why there must be at least two.
                const KeyframePtr previous = std::prev(f.component->keyframes.end(), 2)->second;
                // The loop runs over a copy of the list, so changes that assigning makes to the
                // features' bookkeeping cannot disturb it. About three quarters of the features
                // continue, and a feature that is missed once is not picked up again.
                for (const MapFeatureWeakPtr& w : std::vector<MapFeatureWeakPtr>(previous->trackedMapFeatures))
                    if (const MapFeaturePtr feat = w.lock())
                        if (rng() % 4 != 0)
                            feat->assign(*newest, observationAt(t, f.cam(0), uniform(20, 620), uniform(20, 460)),
                                         f.cameras());
            }
            for (int n = 0; n < 3; ++n)
                f.feature({t}, V3(uniform(-1, 1), uniform(-1, 1), uniform(1, 4)), uniform(20, 620), uniform(20, 460),
                          rng() % 2 == 0);
            LogCapture errors(Logger::ERROR);
            // Pruning comes first because it queues the keyframes it keeps, and manageOldMap then
            // works through that queue in the same frame.
            f.component->pruneActiveKeyframes(f.cameras(), stats, nullptr);
            f.component->manageOldMap(f.cameras(), stats, nullptr);
            if (frame % 97 == 96 && f.component->numInactiveKeyframes() > 2) {
                // An inactive keyframe other than the first.
                auto it = std::next(f.component->keyframes.begin(),
                                    1 + long(rng() % (f.component->numInactiveKeyframes() - 1)));
                // The copied pointer keeps the keyframe alive during the call, which works on a
                // reference to it while taking it out of the map. The index runs from 1 to the
                // number of inactive keyframes less one, so neither the first nor an active
                // keyframe is hit.
                const KeyframePtr kf = it->second;
                f.component->eraseKF(*kf, f.cameras(), false, nullptr);
            }
            // Stops at the first frame that breaks an invariant, so the frame number in the
            // message is where the damage was done and not where it was noticed later.
            ASSERT_EQ(f.component->checkConsistency(), 0) << "frame " << frame;
            ASSERT_TRUE(errors.lines().empty()) << "frame " << frame << ": " << errors.lines().front();
            ASSERT_LE(f.component->numKeyframes(), 26u) << "frame " << frame;
            largest = std::max(largest, f.component->numKeyframes());
        }
        // The limit was reached, and features were moved to later anchors.
        for (const auto& kf : f.component->keyframes)
            for (const MapFeaturePtr& feat : kf.second->anchoredMapFeatures)
                moved += feat->getTrajectory().front().first < kf.first ? 1 : 0;
        // These two guard the test itself: had the limit never been reached or no feature been
        // moved, the invariants would have held without the code in question having run.
        EXPECT_GE(largest, 25u);
        EXPECT_GT(moved, 0u);
    }
    // An object still out after the component is gone would mean that something kept a strong
    // pointer to it, such as a queue or a cycle between keyframes and features.
    EXPECT_TRUE(keyframePoolUse().allBack());
    EXPECT_TRUE(mapFeaturePoolUse().allBack());
    EXPECT_TRUE(observationsPoolUse().allBack());
}

} // namespace
