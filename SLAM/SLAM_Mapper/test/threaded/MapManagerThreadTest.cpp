// Trackers check copies out and return them on their own threads while the
// command thread makes new copies: no copy is lent while it is being made,
// none is overwritten while lent, and every refusal is one the protocol
// names (a client's double check-out, the invalid client's all-bits set).
#include "SLAM/Mapper/MapManager.h"

#include "MapManagerFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;

// What a lent copy holds; it must not change until the copy is back.
struct Fingerprint {
    uint32_t rev, keyframes, points;
    uint16_t generation;
    explicit Fingerprint(const Map& m)
        : rev(m.mapInfo.rev), keyframes(uint32_t(m.keyframes.size())), points(uint32_t(m.mapPoints.size())),
          generation(m.mapInfo.id.instance) {}
    bool operator==(const Fingerprint& o) const {
        return rev == o.rev && keyframes == o.keyframes && points == o.points && generation == o.generation;
    }
};

// The command thread of the two tests below: adds keyframes along a line,
// each in a new group when asked, copies after each, then raises stop.
std::thread addKeyframesAndCopy(ManagerFixture& f, SourceMap& map, const MapId& id, int count, bool newGroups,
                                std::atomic<bool>& stop) {
    return std::thread([&f, &map, id, count, newGroups, &stop] {
        for (int i = 0; i < count; ++i) {
            if (newGroups)
                map.getKeyframeSet().addNewKeyframeGroup();
            KeyframeRecipe s;
            s.uid = uint16_t(100 + i);
            s.cameraToWorld = poseAt(0.05f * float(i), 0.f, 0.f);
            s.camera = keyframeCamera(f.rig, 0);
            addKeyframe(map, s);
            f.refresh(map);
            f.manager->updateMapCopy(id);
        }
        stop = true;
    });
}

TEST(MapManagerThreads, CopiesLentAndReturnedWhileNewOnesAreMade) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 6);
    const MapId id = map->getMapInfo().id;
    ASSERT_TRUE(f.manager->updateMapCopy(id));
    const Mapper::MapClientId clients[3] = {f.manager->registerMapClient("a"), f.manager->registerMapClient("b"),
                                            f.manager->registerMapClient("c")};
    constexpr int kRounds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0}, lent{0};

    // Thread 1 is client a, thread 2 takes turns as b and c.
    auto tracker = [&](std::vector<Mapper::MapClientId> mine) {
        for (int round = 0; round < kRounds; ++round)
            for (Mapper::MapClientId client : mine) {
                size_t size = 0;
                const Map* copy = f.manager->getLatestMap(id, client, size, AR::Common::TimeStamp());
                if (!copy) {
                    ++failures;
                    continue;
                }
                ++lent;
                const Fingerprint before(*copy);
                if (copy->keyframes.size() == 0)
                    ++failures; // a copy being made, or an empty one, was lent
                MapPoint::SightingVector sightings;
                sightings.push_back(MapPoint::Sighting{1u, AR::Math::Vec3F(0.f, 0.f, 1.f)});
                std::this_thread::yield();
                if (!(Fingerprint(*copy) == before))
                    ++failures; // overwritten while lent
                if (!f.manager->returnMap(client, copy, nullptr, &sightings, nullptr, false))
                    ++failures;
            }
    };
    std::thread copier([&] {
        while (!stop.load())
            f.manager->updateMapCopy(id);
    });
    std::thread first(tracker, std::vector<Mapper::MapClientId>{clients[0]});
    std::thread second(tracker, std::vector<Mapper::MapClientId>{clients[1], clients[2]});
    first.join();
    second.join();
    stop = true;
    copier.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(lent.load(), 3 * kRounds);
    for (const Mapper::MapManager::MapPoolEntry& e : f.meta(map).mapPool) {
        EXPECT_EQ(e.status, Mapper::MapManager::MAP_AVAILABLE);
        EXPECT_EQ(e.clients, 0u);
    }
}

// The command thread adds keyframes to the source map, as a keyframe
// command does, and copies after each; a tracker meanwhile checks copies
// out, returns them and asks the map's size. Nothing a tracker calls may
// read the source map itself (ThreadSanitizer catches it).
TEST(MapManagerThreads, TrackersNeverReadTheSourceMapTheCommandThreadChanges) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 2);
    const MapId id = map->getMapInfo().id;
    ASSERT_TRUE(f.manager->updateMapCopy(id));
    const Mapper::MapClientId client = f.manager->registerMapClient("tracker");
    constexpr int kAdded = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread commands = addKeyframesAndCopy(f, *map, id, kAdded, false, stop);
    uint32_t lastSize = 0;
    while (!stop.load()) {
        size_t count = 0;
        const Map* copy = f.manager->getLatestMap(id, client, count, AR::Common::TimeStamp());
        if (!copy || !f.manager->returnMap(client, copy, nullptr, nullptr, nullptr, false))
            ++failures;
        MapSize size;
        if (!f.manager->getSourceMapSize(id, size) || size.numKeyframes < lastSize ||
            !f.manager->isSourceMapInitialized(id, 1u))
            ++failures; // the map only grows here
        lastSize = size.numKeyframes;
    }
    commands.join();
    EXPECT_EQ(failures.load(), 0);
    MapSize size;
    ASSERT_TRUE(f.manager->getSourceMapSize(id, size));
    EXPECT_EQ(size.numKeyframes, uint32_t(2 + kAdded)) << "as of the last copy";
    size_t count = 0;
    const Map* copy = f.manager->getLatestMap(id, client, count, AR::Common::TimeStamp());
    ASSERT_NE(copy, nullptr);
    EXPECT_GT(copy->keyframes.size(), 0u);
    EXPECT_TRUE(f.manager->returnMap(client, copy, nullptr, nullptr, nullptr, false));
    EXPECT_GT(copy->keyframes.size(), 0u) << "a copy of the living map is kept for lending";
}

// The keyframe creator asks, on the tracker's thread, for the active keyframe
// group, the keyframe statistics and the map information while the command
// thread starts groups, adds keyframes and raises the revision. Those answers
// come from what the last copy recorded, never from the changing source map.
TEST(MapManagerThreads, KeyframeCreatorQueriesNeverReadTheSourceMapTheCommandThreadChanges) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 2);
    const MapId id = map->getMapInfo().id;
    ASSERT_TRUE(f.manager->updateMapCopy(id));
    constexpr int kAdded = 40;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread commands = addKeyframesAndCopy(f, *map, id, kAdded, true, stop);
    uint32_t lastGroup = 0, lastCurrent = 0, lastRev = 0;
    while (!stop.load()) {
        const KeyframeId::UniqueId group = f.manager->getActiveKeyframeGroupId(id);
        SourceKeyframeSet::Stats stats;
        MapInfo info;
        if (!f.manager->getSourceMapKeyframeStats(id, stats) || !f.manager->getSourceMapInfo(id, info) ||
            group == KeyframeId::INVALID_UNIQUEID || group.get() < lastGroup || stats.numCurrent < lastCurrent ||
            info.rev < lastRev)
            ++failures; // all three only grow here
        lastGroup = group.get();
        lastCurrent = stats.numCurrent;
        lastRev = info.rev;
    }
    commands.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(uint32_t(f.manager->getActiveKeyframeGroupId(id).get()),
              uint32_t(map->getKeyframeSet().getActiveKeyframeGroupId()));
    SourceKeyframeSet::Stats stats;
    ASSERT_TRUE(f.manager->getSourceMapKeyframeStats(id, stats));
    EXPECT_EQ(stats.numCurrent, uint32_t(2 + kAdded));
    EXPECT_EQ(stats.numEverAdded, map->getKeyframeSet().getStats().numEverAdded);
    MapInfo info;
    ASSERT_TRUE(f.manager->getSourceMapInfo(id, info));
    EXPECT_EQ(info.rev, map->getMapInfo().rev);
    EXPECT_EQ(info.id.id.str(), "m");
}

// The refusals of the protocol hold across threads: a copy held on one
// thread keeps a second check-out by its client, and the invalid client,
// away on another; the 33rd client never registers.
TEST(MapManagerThreads, RefusalsAcrossThreads) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 3);
    const MapId id = map->getMapInfo().id;
    std::vector<Mapper::MapClientId> clients;
    std::thread registrar([&] {
        for (int i = 0; i < 33; ++i)
            clients.push_back(f.manager->registerMapClient("c" + std::to_string(i)));
    });
    registrar.join();
    ASSERT_EQ(clients.size(), 33u);
    EXPECT_EQ(clients[31], 1u << 31);
    EXPECT_EQ(clients[32], Mapper::INVALID_MAP_CLIENT_ID);

    std::promise<void> held, done;
    std::thread holder([&] {
        size_t size = 0;
        const Map* copy = f.manager->getLatestMap(id, clients[0], size, {});
        EXPECT_NE(copy, nullptr);
        held.set_value();
        done.get_future().wait();
        EXPECT_TRUE(f.manager->returnMap(clients[0], copy, nullptr, nullptr, nullptr, false));
    });
    held.get_future().wait();
    size_t size = 0;
    EXPECT_EQ(f.manager->getLatestMap(id, clients[0], size, {}), nullptr) << "a second check-out";
    EXPECT_EQ(f.manager->getLatestMap(id, Mapper::INVALID_MAP_CLIENT_ID, size, {}), nullptr);
    EXPECT_NE(f.manager->getLatestMap(id, clients[1], size, {}), nullptr);
    done.set_value();
    holder.join();
}

} // namespace
