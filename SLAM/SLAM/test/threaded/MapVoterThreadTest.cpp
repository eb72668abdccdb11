// The voter is read from the trackers' threads while the mapper refreshes it:
// every answer must come whole from one refresh.
#include "SLAM/MapVoter.h"

#include "../SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace SLAM::Testing;
using SLAM::MapVoter;

// Four readers query one voter while the main thread changes the map and refreshes the voter 200
// times. Each refresh follows a complete switch of keyframe 1's forty sightings, so a vote that
// counts only some of them must have mixed two states. The readers touch only the voter and the
// fixed id list, never the map, which the main thread changes without a lock.
TEST(MapVoterThreads, ReadersSeeOneRefreshAtATimeWhileTheMapperUpdates) {
    constexpr int kPoints = 40, kReaders = 4, kUpdates = 200;
    MapPtr map = newMap();
    SLAM::SourceKeyframe::Ptr keyframes[2];
    for (unsigned short i = 0; i < 2; ++i) {
        KeyframeRecipe recipe;
        recipe.uid = i;
        recipe.cameraToWorld = SLAM::Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(float(i), 0.f, 0.f));
        keyframes[i] = addKeyframe(*map, recipe);
        keyframes[i]->avgSceneDepth = 5.f;
    }
    SLAM::MapPointIdVector ids;
    std::vector<SLAM::ObservationId> secondSightings;
    for (int i = 0; i < kPoints; ++i) {
        SLAM::SourceMapPoint::Ptr p = addPoint(*map, AR::Math::Vec3F(0.5f, 0.f, 4.f + 0.01f * float(i)));
        observe(*keyframes[0], *p);
        secondSightings.push_back(observe(*keyframes[1], *p));
        ids.push_back(p->getId());
    }
    MapVoter voter;
    // The first refresh comes before the readers start, so their earliest vote already finds both
    // keyframes.
    voter.update(map.get());

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, answers{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            MapVoter::KeyframeCounts out;
            while (!done.load()) {
                voter.vote(ids, out);
                // A keyframe missing from the answer keeps -1 and counts as torn: keyframe 1 must
                // be listed with 0 even while its sightings are outliers.
                int first = -1, second = -1;
                for (const MapVoter::KfIdCount& c : out) {
                    if (c.kfId == 0)
                        first = c.count;
                    if (c.kfId == 1)
                        second = c.count;
                }
                // Keyframe 1 sees all points or none, never a part.
                if (first != kPoints || (second != 0 && second != kPoints))
                    torn.fetch_add(1);
                // The query stands at x = 0.9, which is 0.1 from keyframe 1 and 0.9 from keyframe
                // 0, so the answer is 1 whether or not the sightings are inliers.
                const SLAM::KeyframeId closest =
                    voter.getPoseBasedClosestKeyframe(SLAM::Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(0.9f, 0, 0)), 30.f);
                if (closest.getUniqueId().get() != 1)
                    torn.fetch_add(1);
                answers.fetch_add(1);
            }
        });

    // The mapper turns keyframe 1's sightings into outliers and back, refreshing after each change.
    for (int u = 0; u < kUpdates; ++u) {
        // Even rounds make outliers and odd rounds inliers. Round 0 thus starts from the inliers
        // of the setup, and each round really changes the state.
        const bool inlier = (u % 2) == 1;
        for (int i = 0; i < kPoints; ++i) {
            if (inlier)
                map->makeObservationInlier(ids[uint32_t(i)], secondSightings[size_t(i)], keyframes[1]->getId());
            else
                map->makeObservationOutlier(ids[uint32_t(i)], secondSightings[size_t(i)], keyframes[1]->getId());
        }
        voter.update(map.get());
        // Let the readers run between refreshes (TSan slows them a lot).
        const int seen = answers.load();
        // Waits for four more answers in total, not one from each reader. Over 200 rounds this
        // gives at least 800 answers, well above the bound checked at the end.
        while (answers.load() < seen + kReaders && !readers.empty())
            std::this_thread::yield();
    }
    // Must be set before the joins, since the readers loop until they see it.
    done = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(answers.load(), kUpdates);
}

} // namespace
