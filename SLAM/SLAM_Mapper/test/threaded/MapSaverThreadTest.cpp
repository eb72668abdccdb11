/*
 * Races four caller threads for one MapSaver while another thread plays the task loop, executing
 * the saver whenever its priority is above zero. Each of the twenty rounds uses a new saver and
 * new containers, and stops the task thread only once the saver is idle. The count of filled
 * containers must then equal the count of accepted calls.
 */
#include "SLAM/Mapper/MapSaver.h"

#include "MapFileScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapSaver;

// Callers race for the saver while the task thread keeps ranking it; one job
// is accepted at a time, and every accepted job is run with its own container.
TEST(MapSaverThreads, OneOfRacingCallersWinsAndItsContainerIsFilled) {
    ConfiguredMapper configured;
    StandInMapper mapper(configured.config);
    MapFileScene scene(mapper, "raced");
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.wall(12, {0});
    scene.finish();
    for (int round = 0; round < 20; ++round) {
        MapSaver saver(configured.config);
        constexpr int kCallers = 4;
        std::vector<std::unique_ptr<FileMap::FMapData>> containers;
        for (int i = 0; i < kCallers; ++i)
            containers.push_back(std::make_unique<FileMap::FMapData>());
        // Callers spin on this until all four have been started, so that their calls overlap.
        std::atomic<bool> go{false};
        std::atomic<int> winners{0};
        std::atomic<bool> done{false};
        std::thread task([&] {
            SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
            summary.mapId = scene.id();
            while (!done.load()) {
                if (saver.estimatePriority(summary) > 0.f)
                    saver.execute(scene.id(), &mapper, nullptr);
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
            callers.emplace_back([&, i] {
                while (!go.load())
                    std::this_thread::yield();
                if (saver.scheduleSaveMap(scene.id(), *containers[size_t(i)]))
                    ++winners;
            });
        go = true;
        for (std::thread& t : callers)
            t.join();
        // The callers are joined first, so no job can arrive after the idle state is seen. Only
        // then may done be set, because the task thread is what executes an accepted job.
        while (saver.getStatus() != MapSaver::IDLE)
            std::this_thread::yield();
        done = true;
        task.join();
        int filled = 0;
        for (const auto& c : containers)
            filled += c->size() > 0 ? 1 : 0;
        // More than one caller can win: a late one may be accepted after an earlier job has
        // finished.
        EXPECT_GE(winners.load(), 1);
        EXPECT_EQ(filled, winners.load()) << "every accepted job was run with its own container";
        for (const auto& c : containers) {
            if (c->size() > 0) {
                EXPECT_TRUE(c->isValid());
            }
        }
    }
}

} // namespace
