// Each mapper thread owns a finder; they read one source map and one map copy
// at the same time, and the reference choice keeps its scratch per thread.
#include "SLAM/MapPointFinder.h"

#include "FinderFixture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace FinderFixture;
using M = SLAM::Config_SLAM::Config_MapPointFinder;

// Runs the same point searches once alone and then on four threads at once, and expects identical
// results. Each run builds its own finder, while the scene, its source map, the map copy and the
// view image are shared. A run appends status and position for 3 rounds, 4 methods and 6 points,
// which makes 216 floats in a fixed order.
TEST(MapPointFinderThreads, FourFindersOnOneMapAgreeWithOne) {
    Scene s;
    s.config.SLAM.Tracker.MapPoint.nccScoreMinimum = 100;
    s.addKeyframe(Vec3F(0, 0, 0));
    s.addKeyframe(Vec3F(0.2f, 0, 0));
    for (int i = 0; i < 6; ++i) s.addPoint(-0.3 + 0.1 * i, -0.1 + 0.04 * i);
    s.buildCopy();
    const Scene::View v = s.view(Vec3F(0.1f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
    const M::METHOD methods[] = {M::OLD_METHOD, M::NEW_METHOD, M::NEW_METHOD_RADIAL_DIST, M::ESM_METHOD};
    auto run = [&](std::vector<float>& out) {
        SLAM::MapPointFinder finder(s.config);
        for (int round = 0; round < 3; ++round)
            for (M::METHOD m : methods)
                for (size_t i = 0; i < s.points.size(); ++i) {
                    AR::Math::Vec2F pos;
                    float score = 0;
                    // ESM_METHOD goes through the tracker's entry and reads the map copy; the
                    // other three go through the mapper's entry and read the source map, so one
                    // run touches both maps.
                    const auto st = m == M::ESM_METHOD
                                        ? finder.locatePointTracker(v.pose, s.camera(), v.image, 0, s.copy.mapPoints[uint32_t(i)],
                                                                    s.copy, nullptr, 4, pos, nullptr, score, m,
                                                                    SLAM::MapPointFinder::RSCorrector(), SLAM::CameraVelocityF())
                                        : finder.locatePointMapper(v.pose, s.camera(), v.image, 0, *s.points[i], *s.map, 4,
                                                                   pos, nullptr, score, m);
                    out.push_back(float(st));
                    out.push_back(pos[0]);
                    out.push_back(pos[1]);
                }
    };
    std::vector<float> reference;
    // Filled before any thread starts, so it holds the result without concurrency.
    run(reference);
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    // The results vector already has its four elements and doesn't grow, so each captured
    // reference stays valid and each thread writes its own element.
    for (auto& r : results) threads.emplace_back([&run, &r] { run(r); });
    for (auto& t : threads) t.join();
    // The comparison is exact, without a tolerance: the same inputs must give the same floats on
    // every thread.
    for (const auto& r : results) EXPECT_EQ(r, reference);
}

} // namespace
