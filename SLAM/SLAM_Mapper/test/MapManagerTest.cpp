// The map manager's source maps (lifecycle, queries) and its check-out of map
// copies.
#include "SLAM/Mapper/MapManager.h"

#include "SLAM/Mapper/MapperThreadObject.h"

#include "MapManagerFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using Manager = SLAM::Mapper::MapManager;

// The tests create maps by name, look them up with ids built by hand and follow a copy on its way:
// updateMapCopy fills a pool entry, getLatestMap lends it to a registered client, and returnMap
// takes it back along with feedback that waits for the next updateMapCopy. Results are read from
// return values, from the pool in the map's meta record and from counted log lines. A client has
// to return its copy before it can take another, so tests that need two copies out at once
// register two clients.
MapId idOf(const char* name, uint16_t generation = 1) {
    MapId id;
    id.id = AR::Common::RuntimeUniqueStringId(std::string(name));
    id.instance = generation;
    return id;
}

// The mapper thread's objects reach the manager through MapperThreadObject.
struct ThreadObject : Mapper::MapperThreadObject {
    using MapperThreadObject::activateSourceMap;
    using MapperThreadObject::clearSourceMap;
    using MapperThreadObject::deactivateSourceMap;
    using MapperThreadObject::destroySourceMap;
    using MapperThreadObject::getSourceMap;
};

TEST(MapManagerLifecycle, OperationsOnKnownUnknownAndEmptyIdsWithTheirLines) {
    ManagerFixture f;
    SourceMap* a = f.create("alpha");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getMapInfo().id.id.str(), "alpha");
    // The rows run in order on one manager, so a row sees the state the earlier ones left. Alpha
    // is looked up by name: generation 7 activates it although it was created as generation 1, and
    // the log shows the generation that was passed in.
    const struct {
        const char* operation;
        MapId id;
        bool result;
        const char* line;
    } cases[] = {
        {"activate", idOf("alpha", 7), true,
         "MapManager::activateSourceMap(): Map with id 'alpha' (generation 7) has been activated"},
        {"deactivate", idOf("alpha"), true,
         "MapManager::deactivateSourceMap(): Map with id 'alpha' (generation 1) has been deactivated"},
        {"activate", idOf("beta", 3), false, "MapManager::activateSourceMap(): Unknown map with id 'beta' (generation 3)"},
        {"deactivate", idOf("beta"), false,
         "MapManager::deactivateSourceMap(): Unknown map with id 'beta' (generation 1)"},
        {"clear", idOf(""), false, "MapManager::clearSourceMap(): Unknown map with id 'INVALID' (generation 0)"},
        {"destroy", idOf("", 9), false, "MapManager::destroySourceMap(): Unknown map with id 'INVALID' (generation 0)"},
        {"clear", idOf("alpha", 0), true, nullptr},
        {"destroy", idOf("gamma", 0), false,
         "MapManager::destroySourceMap(): Unknown map with id 'INVALID' (generation 0)"},
    };
    for (const auto& c : cases) {
        // One capture for each row, so a count of 1 belongs to this operation alone.
        LogCapture log(AR::Common::Logger::INFO);
        const std::string op = c.operation;
        // Whatever is not one of the three named operations falls through to destroySourceMap; the
        // table uses "destroy" for it.
        const bool result = op == "activate"     ? f.manager->activateSourceMap(c.id)
                            : op == "deactivate" ? f.manager->deactivateSourceMap(c.id)
                            : op == "clear"      ? f.manager->clearSourceMap(c.id)
                                                 : f.manager->destroySourceMap(c.id);
        EXPECT_EQ(result, c.result) << op << " " << c.id.id.str();
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << c.line;
        }
    }
    // The cast selects the overload that takes a map pointer; a null map is refused.
    EXPECT_FALSE(f.manager->activateSourceMap(static_cast<SourceMap*>(nullptr)));
    EXPECT_TRUE(f.manager->activateSourceMap(a));
    // The active state is asked by name as well: 42 is not a generation this map has had.
    EXPECT_TRUE(f.manager->isSourceMapActive(idOf("alpha", 42)));
    EXPECT_FALSE(f.manager->isSourceMapActive(idOf("beta")));
}

TEST(MapManagerLifecycle, ADuplicateNameIsWarnedAndLookupsFindTheFirst) {
    ManagerFixture f;
    SourceMap* first = f.create("same");
    // Opened after the first map was made, so the one warning belongs to the second.
    LogCapture log(AR::Common::Logger::WARNING);
    SourceMap* second = f.create("same");
    EXPECT_EQ(log.count("A map named 'same' exists already"), 1u);
    first->clear(); // generation 2 now; the name still finds it
    EXPECT_EQ(f.manager->getSourceMap(idOf("same", 1)), first);
    EXPECT_EQ(f.manager->getSourceMap(idOf("same", 9)), first);
    AR::Common::Vector<MapId> ids;
    f.manager->getMapIds(ids);
    ASSERT_EQ(ids.size(), 2u);
    // Destroys the first map of that name. The second then becomes reachable, and the next destroy
    // removes it.
    EXPECT_TRUE(f.manager->destroySourceMap(idOf("same")));
    EXPECT_EQ(f.manager->getSourceMap(idOf("same")), second);
    EXPECT_TRUE(f.manager->destroySourceMap(idOf("same")));
    EXPECT_FALSE(f.manager->destroySourceMap(idOf("same"))) << "destroyed twice";
    // The vector still held two ids, so the size of 0 also shows that getMapIds replaces the
    // contents and does not append.
    f.manager->getMapIds(ids);
    EXPECT_EQ(ids.size(), 0u);
}

TEST(MapManagerLifecycle, QueriesAnswerForTheNamedMapOnly) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 3);
    // Size and state are the map's as of its last copy, as the command
    // manager makes after every change.
    MapSize size;
    EXPECT_TRUE(f.manager->getSourceMapSize(idOf("m"), size));
    // The corridor is already in the source map, but the last copy dates from its creation, when
    // the map was empty. The size stays at 0 until updateMapCopy runs.
    EXPECT_EQ(size.numKeyframes, 0u);
    EXPECT_FALSE(f.manager->isSourceMapInitialized(idOf("m"), 1));
    ASSERT_TRUE(f.manager->updateMapCopy(idOf("m")));
    EXPECT_TRUE(f.manager->getSourceMapSize(idOf("m"), size));
    EXPECT_EQ(size.numKeyframes, 3u);
    // Three keyframes with 20 points of their own each; points shared with a neighbour count once.
    EXPECT_EQ(size.numMapPoints, 60u);
    MapInfo info;
    EXPECT_TRUE(f.manager->getSourceMapInfo(idOf("m"), info));
    EXPECT_EQ(info.rev, map->getMapInfo().rev);
    SourceKeyframeSet::Stats stats;
    EXPECT_TRUE(f.manager->getSourceMapKeyframeStats(idOf("m"), stats));
    EXPECT_TRUE(f.manager->isSourceMapInitialized(idOf("m"), 1));
    EXPECT_FALSE(f.manager->isSourceMapInitialized(idOf("x"), 1));
    const KeyframeId::UniqueId next = f.manager->getKeyframeUniqueId(idOf("m"));
    EXPECT_NE(next, KeyframeId::INVALID_UNIQUEID);
    EXPECT_EQ(f.manager->getKeyframeUniqueIds(idOf("m"), 3).size(), 3u);
    // For an unknown map the list is empty, and the single-id queries below return the invalid id.
    EXPECT_EQ(f.manager->getKeyframeUniqueIds(idOf("x"), 3).size(), 0u);
    EXPECT_EQ(f.manager->getKeyframeUniqueId(idOf("x")), KeyframeId::INVALID_UNIQUEID);
    EXPECT_EQ(f.manager->getActiveKeyframeGroupId(idOf("x")), KeyframeId::INVALID_UNIQUEID);
    EXPECT_FALSE(f.manager->getSourceMapSize(idOf("x"), size));
    f.manager->setCameras(idOf("x"), f.rig); // ignored
    EXPECT_TRUE(f.manager->init());

    Mapper::MapManager* m = f.manager.get();
    EXPECT_EQ(ThreadObject::getSourceMap(m, idOf("m")), map);
    // The cast to const selects the overload for a const manager, which must find the same map.
    EXPECT_EQ(ThreadObject::getSourceMap(static_cast<const Mapper::MapManager*>(m), idOf("m")), map);
    // A null manager gives a null map, and further down false, so callers without a manager get an
    // answer and not a crash.
    EXPECT_EQ(ThreadObject::getSourceMap(static_cast<Mapper::MapManager*>(nullptr), idOf("m")), nullptr);
    EXPECT_TRUE(ThreadObject::activateSourceMap(m, idOf("m")));
    EXPECT_TRUE(ThreadObject::deactivateSourceMap(m, idOf("m")));
    EXPECT_FALSE(ThreadObject::clearSourceMap(nullptr, idOf("m")));
    // Comes last, because map must not be used once its source map is destroyed.
    EXPECT_TRUE(ThreadObject::destroySourceMap(m, idOf("m")));
}

TEST(MapManagerLifecycle, EveryMapGetsFiveCopiesTheFirstMadeAtCreation) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    Manager::SourceMapMeta& meta = f.meta(map);
    int filled = 0;
    for (const Manager::MapPoolEntry& e : meta.mapPool) {
        ASSERT_NE(e.map, nullptr);
        EXPECT_EQ(e.status, Manager::MAP_AVAILABLE);
        // A valid id shows that a copy was written into the entry; the other entries have their
        // Map object but an invalid id.
        filled += e.map->mapInfo.id.isValid() ? 1 : 0;
    }
    EXPECT_EQ(filled, 1);
    const Mapper::MapClientId client = f.manager->registerMapClient("tracker");
    // Starts at 99 so that the 0 expected below has to come from getLatestMap.
    size_t size = 99;
    const Map* copy = f.manager->getLatestMap(idOf("m"), client, size, AR::Common::TimeStamp());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->mapInfo.id.id.str(), "m");
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(f.manager->returnMap(client, copy, nullptr, nullptr, nullptr, false));
}

TEST(MapManagerLifecycle, ClearingKeepsALentCopyUntilItComesBack) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 4);
    ASSERT_TRUE(f.manager->updateMapCopy(idOf("m")));
    // Two clients are needed, because a keeps its copy while a second one is taken.
    const Mapper::MapClientId a = f.manager->registerMapClient("a"), b = f.manager->registerMapClient("b");
    size_t size = 0;
    const Map* held = f.manager->getLatestMap(idOf("m"), a, size, AR::Common::TimeStamp());
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->keyframes.size(), 4u);
    ASSERT_TRUE(f.manager->clearSourceMap(idOf("m")));
    EXPECT_EQ(held->keyframes.size(), 4u) << "the lent copy keeps its data";
    // The free entries are emptied right away, while the lent one is left for its holder.
    for (const Manager::MapPoolEntry& e : f.meta(map).mapPool) {
        if (e.map != held) {
            EXPECT_EQ(e.map->keyframes.size(), 0u);
        }
    }
    const Map* fresh = f.manager->getLatestMap(idOf("m"), b, size, AR::Common::TimeStamp());
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, held);
    // No updateMapCopy was called in between, so clearing the map has itself provided a copy of
    // the new generation.
    EXPECT_EQ(fresh->mapInfo.id.instance, 2u) << "a copy of the cleared map";
    EXPECT_TRUE(f.manager->returnMap(a, held, nullptr, nullptr, nullptr, false));
    // The pool still owns this Map after the return, so reading it here is valid; it was emptied
    // when its last holder gave it back.
    EXPECT_EQ(held->keyframes.size(), 0u) << "emptied on its return";
    EXPECT_TRUE(f.manager->returnMap(b, fresh, nullptr, nullptr, nullptr, false));
}

// Map "m", a corridor of three keyframes, copied and its copy lent to a
// client "t"; null when the copy cannot be made or lent.
const Map* lendCorridorCopy(ManagerFixture& f, Mapper::MapClientId& client) {
    SourceMap* map = f.create("m");
    f.corridor(*map, 3);
    // Without this copy the client would be lent the one made at creation, which has no keyframes.
    if (!f.manager->updateMapCopy(idOf("m")))
        return nullptr;
    // Registered once the copy exists; if the copy fails, client keeps the value the caller gave
    // it.
    client = f.manager->registerMapClient("t");
    size_t size = 0;
    return f.manager->getLatestMap(idOf("m"), client, size, AR::Common::TimeStamp());
}

TEST(MapManagerLifecycle, DestroyingAMapWhileACopyIsLentKeepsTheCopyUntilItsReturn) {
    ManagerFixture f;
    Mapper::MapClientId client{};
    const Map* held = lendCorridorCopy(f, client);
    ASSERT_NE(held, nullptr);
    LogCapture log(AR::Common::Logger::INFO);
    ASSERT_TRUE(f.manager->destroySourceMap(idOf("m")));
    // The destroy call succeeded, but the record of the map lives on as long as its copy is lent.
    EXPECT_EQ(log.count("has been destroyed"), 0u);
    EXPECT_EQ(held->keyframes.size(), 3u); // still there (ASan would catch a freed copy)
    // The name is gone at once, even though the record is still there for the lent copy.
    EXPECT_EQ(f.manager->getSourceMap(idOf("m")), nullptr);
    // This return lets the record go, so held is not read after this line.
    EXPECT_TRUE(f.manager->returnMap(client, held, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(log.count("SourceMapMeta::~SourceMapMeta(): Map with id 'm' (generation 1) has been destroyed"), 1u);
    // Nothing is left to copy, so the return must not ask for a new one.
    EXPECT_TRUE(f.scheduler.requests.empty());
}

// A map of the same name made again before the lent copy of the destroyed one
// comes back: the copy still finds the record it left behind, which goes with it.
TEST(MapManagerLifecycle, ACopyOfADestroyedMapComesBackAfterAMapOfItsNameIsMadeAgain) {
    ManagerFixture f;
    Mapper::MapClientId client{};
    const Map* held = lendCorridorCopy(f, client);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(f.manager->destroySourceMap(idOf("m")));
    // Now two records carry the name "m": the new map's and the one kept for the lent copy.
    SourceMap* again = f.create("m");
    ASSERT_NE(again, nullptr);
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_TRUE(f.manager->returnMap(client, held, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(log.count("The returned map is not known to MapManager"), 0u);
    // Exactly one record is destroyed, the old one; the new map stays, as the checks below need
    // it.
    EXPECT_EQ(log.count("SourceMapMeta::~SourceMapMeta(): Map with id 'm' (generation 1) has been destroyed"), 1u);
    for (const Mapper::MapManager::MapPoolEntry& e : f.meta(again).mapPool)
        EXPECT_EQ(e.clients, 0u) << "the new map's pool is not touched";
    size_t size = 0;
    // The same client asks again and would be refused if its old copy still counted as held.
    const Map* fresh = f.manager->getLatestMap(idOf("m"), client, size, AR::Common::TimeStamp());
    ASSERT_NE(fresh, nullptr) << "the client holds no copy any more";
    EXPECT_TRUE(f.manager->returnMap(client, fresh, nullptr, nullptr, nullptr, false));
}

// The labels the locks report their waits under (every wait reported here).
TEST(MapManagerLifecycle, LocksReportWaitsUnderTheirLabels) {
    ManagerFixture f;
    // A wait is never shorter than zero, so with a threshold of -1 each one is over the limit and
    // gets reported.
    f.config.SLAM.Mapper.MapManager.mutexLoggingThreshold = -1.f;
    // A second manager is built after the threshold has been changed, since the fixture's own was
    // constructed before.
    Mapper::MapManager::Ptr manager(new Mapper::MapManager(nullptr, nullptr, nullptr, f.config));
    LogCapture log(AR::Common::Logger::INFO);
    const AR::Common::RuntimeUniqueStringId name(std::string("m"));
    // Creating the map makes its first copy too, which brings in the updateMapCopy labels although
    // the test does not call that method.
    manager->createSourceMap(&name);
    // Asks for several ids, yet its lock reports under the label of the single-id
    // getKeyframeUniqueId().
    manager->getKeyframeUniqueIds(idOf("m"), 2);
    const Mapper::MapClientId client = manager->registerMapClient("t");
    size_t size = 0;
    const Map* copy = manager->getLatestMap(idOf("m"), client, size, {});
    manager->returnMap(client, copy, nullptr, nullptr, nullptr, false);
    // Called explicitly while the log is being captured, because the label of the shutdown lock is
    // among those expected.
    manager->shutDown();
    for (const char* label :
         {"MapManager::createSourceMap(): Mutex lock waited", "MapManager::getKeyframeUniqueId(): Mutex lock waited",
          "MapManager::updateMapCopy(sourceMapMetaMutex): Mutex lock waited",
          "MapManager::updateMapCopy(mapPoolMutex): Mutex lock waited",
          "MapManager::updateMapCopy(mapPointSightingsMutex): Mutex lock waited",
          "MapManager::updateMapCopy(): Mutex lock waited", "MapManager::getLatestMap(): Mutex lock waited",
          "MapManager::returnMap(sourceMapMetaMutex): Mutex lock waited",
          "MapManager::returnMap(mapPoolMutex): Mutex lock waited", "MapManager::shutdown Mutex lock waited"})
        EXPECT_GE(log.count(label), 1u) << label;
}

// ---- check-out

TEST(MapManagerCheckout, ClientIdsAreBitsAndThe33rdFails) {
    ManagerFixture f;
    // Client i gets bit i: the first is 1, the third 4 and the last 1u << 31. That uses up all 32
    // bits, so the next registration has no id left.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(f.manager->registerMapClient("c" + std::to_string(i)), 1u << i);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(f.manager->registerMapClient("late"), Mapper::INVALID_MAP_CLIENT_ID);
    // A second late client fails in the same way, so the failed attempt before it did not start
    // the bits over.
    EXPECT_EQ(f.manager->registerMapClient("later"), Mapper::INVALID_MAP_CLIENT_ID);
    EXPECT_EQ(log.count("MapManager::registerMapClient(): Out of unique map client ids"), 2u);
    // 4 is 1u << 2, the bit of client "c2".
    EXPECT_EQ(f.manager->getClientName(4), "c2");
    EXPECT_EQ(f.manager->getClientName(Mapper::INVALID_MAP_CLIENT_ID), "INVALID");
    // 3 has two bits set and so matches no single client, though both bits are in use.
    EXPECT_EQ(f.manager->getClientName(3), "UNKNOWN CLIENT");
}

TEST(MapManagerCheckout, TheNewestCopyIsLentToEveryClientUntilAllReturnIt) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 3);
    ASSERT_TRUE(f.manager->updateMapCopy(idOf("m")));
    const Mapper::MapClientId a = f.manager->registerMapClient("a"), b = f.manager->registerMapClient("b");
    size_t size = 0;
    const Map* first = f.manager->getLatestMap(idOf("m"), a, size, AR::Common::TimeStamp());
    const Map* second = f.manager->getLatestMap(idOf("m"), b, size, AR::Common::TimeStamp());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->keyframes.size(), 3u) << "the newest copy, not the one made at creation";
    // Kept to watch the status and the clients of this one entry while the copy is returned step
    // by step.
    Manager::MapPoolEntry* entry = nullptr;
    for (Manager::MapPoolEntry& e : f.meta(map).mapPool)
        if (e.map == first)
            entry = &e;
    ASSERT_NE(entry, nullptr);
    // With the ids 1 and 2 the entry holds 3, one bit for each client that has the copy.
    EXPECT_EQ(entry->clients, a | b);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(f.manager->getLatestMap(idOf("m"), a, size, AR::Common::TimeStamp()), nullptr);
        EXPECT_EQ(log.count("MapManager::getLatestMap(): a wants to check out a map, but hasn't returned the previous "
                            "one yet"),
                  1u);
    }
    EXPECT_TRUE(f.manager->returnMap(a, first, nullptr, nullptr, nullptr, false));
    // Client b still holds the copy, so the entry stays lent and cannot be refilled yet.
    EXPECT_EQ(entry->status, Manager::MAP_CHECKED_OUT);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // The entry is still lent, but a's bit is gone, so the message names the client.
        EXPECT_FALSE(f.manager->returnMap(a, first, nullptr, nullptr, nullptr, false));
        EXPECT_EQ(log.count("The returned map is not marked as checked out by client a"), 1u);
    }
    EXPECT_TRUE(f.manager->returnMap(b, first, nullptr, nullptr, nullptr, false));
    EXPECT_EQ(entry->status, Manager::MAP_AVAILABLE);
    EXPECT_EQ(entry->clients, 0u);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(f.manager->returnMap(b, first, nullptr, nullptr, nullptr, false));
    // Now nobody holds the copy, so the refusal concerns the entry itself and names no client.
    EXPECT_EQ(log.count("MapManager::returnMap(): The returned map is not marked as checked out"), 1u);
}

TEST(MapManagerCheckout, RefusalsLeaveThePoolAsItWas) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    const Mapper::MapClientId a = f.manager->registerMapClient("a");
    size_t size = 0;
    Map stranger;
    // Carries the id of a known map but does not belong to the pool, so a matching id is not
    // enough for a return.
    stranger.mapInfo.id = idOf("m");
    const struct {
        const char* what;
        std::function<bool()> call;
        const char* line;
    } cases[] = {
        {"unknown client", [&] { return f.manager->getLatestMap(idOf("m"), 64, size, {}) != nullptr; },
         "MapManager::getLatestMap(): Invalid client 64"},
        {"unknown map", [&] { return f.manager->getLatestMap(idOf("x"), a, size, {}) != nullptr; },
         "MapManager::getLatestMap(): Could not find map for given MapId"},
        {"null copy", [&] { return f.manager->returnMap(a, nullptr, nullptr, nullptr, nullptr, false); },
         "MapManager::returnMap(): 'map' parameter is nullptr"},
        {"foreign copy", [&] { return f.manager->returnMap(a, &stranger, nullptr, nullptr, nullptr, false); },
         "MapManager::returnMap(): The returned map is not known to MapManager"},
    };
    for (const auto& c : cases) {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(log.count(c.line), 1u) << c.what;
        // Checked after every row: a refused call must not leave an entry marked as lent.
        for (const Manager::MapPoolEntry& e : f.meta(map).mapPool)
            EXPECT_EQ(e.status, Manager::MAP_AVAILABLE) << c.what;
    }
    // Every entry being copied (or none holding a copy of the map): nothing to lend.
    for (Manager::MapPoolEntry& e : f.meta(map).mapPool)
        e.status = Manager::MAP_BEING_COPIED;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(f.manager->getLatestMap(idOf("m"), a, size, {}), nullptr);
    EXPECT_EQ(log.count("MapManager::getLatestMap(): There is no map available"), 1u);
    // Undoes the marks before the fixture shuts the manager down.
    for (Manager::MapPoolEntry& e : f.meta(map).mapPool)
        e.status = Manager::MAP_AVAILABLE;
}

// The invalid client passes the client check; all its bits set, it is refused
// while any client holds a copy, and its return clears every holder.
TEST(MapManagerCheckout, TheInvalidClientHoldsEveryBit) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    const Mapper::MapClientId a = f.manager->registerMapClient("a");
    size_t size = 0;
    const Map* copy = f.manager->getLatestMap(idOf("m"), a, size, {});
    ASSERT_NE(copy, nullptr);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // The set bits of the invalid id include a's, so a's copy counts as one this client has
        // not returned yet.
        EXPECT_EQ(f.manager->getLatestMap(idOf("m"), Mapper::INVALID_MAP_CLIENT_ID, size, {}), nullptr);
        EXPECT_EQ(log.count("INVALID wants to check out a map, but hasn't returned the previous one yet"), 1u);
    }
    EXPECT_TRUE(f.manager->returnMap(a, copy, nullptr, nullptr, nullptr, false));
    const Map* taken = f.manager->getLatestMap(idOf("m"), Mapper::INVALID_MAP_CLIENT_ID, size, {});
    ASSERT_NE(taken, nullptr);
    // The same overlap the other way round: a itself holds nothing.
    EXPECT_EQ(f.manager->getLatestMap(idOf("m"), a, size, {}), nullptr) << "a sees its bit taken";
    // Takes away every bit at once, which leaves the entry with no clients.
    EXPECT_TRUE(f.manager->returnMap(Mapper::INVALID_MAP_CLIENT_ID, taken, nullptr, nullptr, nullptr, false));
    for (const Manager::MapPoolEntry& e : f.meta(map).mapPool)
        EXPECT_EQ(e.clients, 0u);
}

// What a tracker hands back waits for the next copy: removals (points gone
// meanwhile are passed over) and sightings (a viewing direction each).
TEST(MapManagerCheckout, FeedbackReachesTheSourceMapAtTheNextCopy) {
    ManagerFixture f;
    SourceMap* map = f.create("m");
    f.corridor(*map, 3);
    ASSERT_TRUE(f.manager->updateMapCopy(idOf("m")));
    const Mapper::MapClientId client = f.manager->registerMapClient("t");
    auto& points = map->getMapPointSet().getMapPoints();
    SourceMapPoint* removed = nullptr;
    SourceMapPoint* seen = nullptr;
    uint32_t vanished = 0;
    int i = 0;
    // Picks three different points: one to remove through the feedback, one to be sighted, and one
    // that disappears before the feedback is applied.
    for (const SourceMapPoint::Ptr& p : points) {
        if (i == 0)
            removed = p.get();
        else if (i == 1)
            seen = p.get();
        else if (i == 2)
            vanished = p->getId().getUniqueId().get();
        ++i;
    }
    // Done after the loop, so the set of points is not changed while it is being walked.
    ASSERT_TRUE(map->removeMapPoint(MapPointId(MapPointId::UniqueId(vanished))));
    const int32_t histogramBefore = seen->getOrientationHistogram().getTotalCount();
    Manager::IndexVector removals;
    removals.push_back(removed->getId().getUniqueId().get());
    // The id of a point that no longer exists. It must neither stop the copy nor stay in the
    // removal list.
    removals.push_back(vanished);
    MapPoint::SightingVector sightings;
    sightings.push_back(MapPoint::Sighting{seen->getId().getUniqueId().get(), AR::Math::Vec3F(1.f, 0.f, 0.f)});
    size_t size = 0;
    const Map* copy = f.manager->getLatestMap(idOf("m"), client, size, {});
    ASSERT_TRUE(f.manager->returnMap(client, copy, &removals, &sightings, nullptr, false));
    EXPECT_TRUE(removed->getIsValid()) << "not before the next copy";
    EXPECT_EQ(seen->getOrientationHistogram().getTotalCount(), histogramBefore);
    Manager::SourceMapMeta& meta = f.meta(map);
    // The one sighting is stored twice: in the queue for the next copy, and as the list of points
    // tracked last.
    EXPECT_EQ(meta.recentlyTrackedMapPoints.size(), 1u);
    EXPECT_EQ(meta.mapPointSightings.size(), 1u);
    ASSERT_TRUE(f.manager->updateMapCopy(idOf("m")));
    EXPECT_FALSE(removed->getIsValid());
    // One sighting adds one count to the histogram.
    EXPECT_EQ(seen->getOrientationHistogram().getTotalCount(), histogramBefore + 1);
    EXPECT_EQ(meta.mapPointSightings.size(), 0u);
    EXPECT_EQ(meta.mapPointRemovalList.size(), 0u);
    EXPECT_EQ(meta.recentlyTrackedMapPoints.size(), 1u) << "the last frame's points stay";

    // An empty sightings vector empties the recent points; none leaves them.
    copy = f.manager->getLatestMap(idOf("m"), client, size, {});
    ASSERT_TRUE(f.manager->returnMap(client, copy, nullptr, nullptr, nullptr, false));
    // Null stands for no report from the tracker, so the points of the frame before stay valid.
    EXPECT_EQ(meta.recentlyTrackedMapPoints.size(), 1u);
    const MapPoint::SightingVector none;
    copy = f.manager->getLatestMap(idOf("m"), client, size, {});
    // An empty vector does report: the tracker saw no points in this frame, so the list is
    // cleared.
    ASSERT_TRUE(f.manager->returnMap(client, copy, nullptr, &none, nullptr, false));
    EXPECT_EQ(meta.recentlyTrackedMapPoints.size(), 0u);
}

} // namespace
