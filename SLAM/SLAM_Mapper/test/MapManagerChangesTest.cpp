// The map manager's change notification (against a recording observer) and
// its drawing of a source map into the debug scene.
#include "SLAM/Mapper/MapManager.h"

#include "MapManagerFixtures.h"

#include "LogCapture.h"

#include "Visualization/Visualization.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;

// Every call as a line: its name, the map's name and what it carries.
class Recorder : public Mapper::IMapObserver {
public:
    void onMapAdded(SourceMap* map) override { add("mapAdded " + name(map)); }
    void onMapChanged(SourceMap* map) override { add("mapChanged " + name(map)); }
    // Removal is the one map event that gives an id instead of a pointer, so the text comes from
    // the id alone. It still reads like the others because name() uses the same id string.
    void onMapRemoved(const MapId& id) override { add("mapRemoved " + id.id.str()); }
    void onKeyframeAdded(SourceMap* map, SourceKeyframe* k) override {
        add("keyframeAdded " + name(map) + " " + std::to_string(k->getId().getUniqueId().get()));
    }
    void onKeyframeRemoved(SourceMap* map, uint16_t uid) override {
        add("keyframeRemoved " + name(map) + " " + std::to_string(uid));
    }
    void onKeyframesChanged(SourceMap* map, const KeyframeList& keyframes) override {
        std::string text = "keyframesChanged " + name(map);
        // Each keyframe is written as id@revision, so keyframe 1 at revision 5 gives " 1@5". Tests
        // can then check the reported state as well as which keyframe was reported.
        for (SourceKeyframe* k : keyframes)
            text += " " + std::to_string(k->getId().getUniqueId().get()) + "@" + std::to_string(k->revision);
        add(text);
    }
    void onMapPointsAdded(SourceMap* map, const MapPointList& points) override {
        // Only the number of points is kept, so an expected line stays short for a map with 40
        // points.
        add("pointsAdded " + name(map) + " " + std::to_string(points.size()));
    }
    void onMapPointsRemoved(SourceMap* map, const MapPointIdList& ids) override {
        std::string text = "pointsRemoved " + name(map);
        for (uint32_t id : ids)
            text += " " + std::to_string(id);
        add(text);
    }
    void onMapPointsChanged(SourceMap* map, const MapPointList& points) override {
        std::string text = "pointsChanged " + name(map);
        for (SourceMapPoint* p : points)
            text += " " + std::to_string(p->getId().getUniqueId().get());
        add(text);
    }
    // Swapping empties the recorder as it hands the calls over, so each take() returns just what
    // arrived since the previous one. The assertions rely on this to check one step at a time.
    std::vector<std::string> take() {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }

protected:
    // Virtual so that a subclass can act inside every notification: all the overrides above end
    // here.
    virtual void add(const std::string& call) { calls.push_back(call); }
    static std::string name(SourceMap* map) { return map->getMapInfo().id.id.str(); }
    std::vector<std::string> calls;
};

// One map is carried through a series of edits, with a check after each. The steps depend on each
// other, since every check reports only the difference from the one before.
TEST(MapManagerChanges, ScriptedEditsGiveTheirCalls) {
    ManagerFixture f;
    Recorder first, second;
    Mapper::MapObserverList observers;
    observers.push_back(first);
    observers.push_back(second);

    SourceMap* map = f.create("m");
    auto keyframes = f.corridor(*map, 2); // 40 points
    f.manager->checkForMapChanges(observers);
    const std::vector<std::string> added = {"mapAdded m", "keyframeAdded m 0", "keyframeAdded m 1", "pointsAdded m 40",
                                            "mapChanged m"};
    EXPECT_EQ(first.take(), added);
    EXPECT_EQ(second.take(), added) << "every observer, in order";

    // No edit lies between this check and the last, so the first one must have stored what it
    // reported.
    f.manager->checkForMapChanges(observers);
    EXPECT_TRUE(first.take().empty()) << "nothing changed";

    // Keyframe 1 revised twice, a point moved, another removed, keyframe 0 removed.
    keyframes[1]->revision += 2;
    // This refers to the live set, so the id of the point to remove is copied out before the
    // removal. The moved point is the first element and the removed one the second, which keeps
    // `moved` valid for the expected text below.
    const auto& points = map->getMapPointSet().getMapPoints();
    SourceMapPoint* moved = (*points.begin()).get();
    ++moved->positionRevision;
    uint32_t removedId = 0;
    int i = 0;
    for (const SourceMapPoint::Ptr& p : points)
        if (i++ == 1)
            removedId = p->getId().getUniqueId().get();
    ASSERT_TRUE(map->removeMapPoint(MapPointId(MapPointId::UniqueId(removedId))));
    ASSERT_TRUE(map->getKeyframeSet().removeKeyframe(keyframes[0]->getId()));
    f.manager->checkForMapChanges(observers);
    // Two revision steps collapse into one entry with the final revision. The order is fixed too:
    // keyframes before points, changes before removals, and mapChanged last.
    const std::vector<std::string> edits = {
        "keyframesChanged m 1@" + std::to_string(keyframes[1]->revision), "keyframeRemoved m 0",
        "pointsChanged m " + std::to_string(moved->getId().getUniqueId().get()),
        "pointsRemoved m " + std::to_string(removedId), "mapChanged m"};
    EXPECT_EQ(first.take(), edits);
    second.take();

    // A destroyed map: reported once, then forgotten.
    SourceMap* other = f.create("n");
    f.manager->checkForMapChanges(observers);
    // A map without content gives mapAdded alone, with no mapChanged after it. The untouched map
    // "m" adds nothing.
    EXPECT_EQ(first.take(), (std::vector<std::string>{"mapAdded n"}));
    ASSERT_TRUE(f.manager->destroySourceMap(other->getMapInfo().id));
    f.manager->checkForMapChanges(observers);
    EXPECT_EQ(first.take(), (std::vector<std::string>{"mapRemoved n"}));
    f.manager->checkForMapChanges(observers);
    EXPECT_TRUE(first.take().empty());

    // A cleared map is a new generation: removed and added again.
    map->clear();
    f.manager->checkForMapChanges(observers);
    const std::vector<std::string> cleared = first.take();
    // The new generation is announced before the old one is removed, and both carry the name "m".
    // An observer that tracks maps by name alone would therefore drop the new one on the final
    // call. What lies between the two is left open, apart from there being at least one call.
    ASSERT_GE(cleared.size(), 3u);
    EXPECT_EQ(cleared.front(), "mapAdded m");
    EXPECT_EQ(cleared.back(), "mapRemoved m");
}

// An observer that calls back into the manager from inside its notification.
class Reentrant : public Recorder {
public:
    explicit Reentrant(std::function<void()> call) : mCall(std::move(call)) {}

protected:
    void add(const std::string& call) override {
        // The call back comes first and the recording second, so a recorded line also shows that
        // the call returned and the notification went on.
        mCall();
        Recorder::add(call);
    }

private:
    std::function<void()> mCall;
};

// Such a call is refused, not deadlocked: a query finds nothing, a map made
// there is not handed out already destroyed, and the lock is free afterwards.
TEST(MapManagerChanges, CallsBackIntoTheManagerAreRefused) {
    for (const bool creates : {false, true}) {
        ManagerFixture f;
        f.create("m");
        // Both start values are ones the refused calls cannot produce: 99 must become 0 and the
        // fake pointer, which is never dereferenced, must become null. A callback that never ran
        // would thus fail the test.
        size_t idsSeen = 99;
        SourceMap* made = reinterpret_cast<SourceMap*>(1);
        // The lambda captures by reference, so the fixture and both result variables are declared
        // before the observer and outlive it.
        Reentrant observer([&] {
            if (creates) {
                const AR::Common::RuntimeUniqueStringId id{std::string("inner")};
                made = f.manager->createSourceMap(&id);
            } else {
                AR::Common::Vector<MapId> ids;
                f.manager->getMapIds(ids);
                idsSeen = ids.size();
            }
        });
        Mapper::MapObserverList observers;
        observers.push_back(observer);
        LogCapture log(AR::Common::Logger::ERROR);
        f.manager->checkForMapChanges(observers);
        EXPECT_EQ(observer.take(), (std::vector<std::string>{"mapAdded m"})) << creates;
        if (creates) {
            EXPECT_EQ(made, nullptr);
            EXPECT_GE(log.count("a map observer called back into the map manager"), 1u);
        } else {
            EXPECT_EQ(idsSeen, 0u);
            EXPECT_EQ(log.count("a map observer called back into the map manager"), 1u);
        }
        // Asked from outside a notification, the same query works again. The count of 1 also shows
        // that "inner" left no map behind.
        AR::Common::Vector<MapId> ids;
        f.manager->getMapIds(ids);
        EXPECT_EQ(ids.size(), 1u) << creates;
    }
}

// ---- drawing

using Vis = Visualization::Visualization;

struct SceneTest : ::testing::Test {
    ManagerFixture f;
    // Initialised from f, so it must stay declared after it.
    SourceMap* map = f.create("m");
    SceneTest() {
        // The scene is a process-wide singleton, so it is cleared here and in the destructor to
        // keep nodes from leaking between tests.
        Vis::getInstance()->clear();
        f.corridor(*map, 3);
        map->addAnchor(SourceAnchor::Ptr(new SourceAnchor(poseAt(0.f, 0.f, 1.f), AR::Common::UUID(), *map)));
    }
    ~SceneTest() override { Vis::getInstance()->clear(); }
    // Returns a reference into the fixture's configuration. Tests set flags after the map exists,
    // and the manager still picks them up when it draws.
    Config_Mapper::Config_Visualization& flags() { return f.config.SLAM.Mapper.Visualization; }
    size_t nodes() { return Vis::getInstance()->getGLTF().nodes.size(); }
    bool has(const char* name) { return Vis::getInstance()->findNode(name).get() >= 0; }
};

TEST_F(SceneTest, TheMapIsDrawnOnceWithItsLayersAndStatistics) {
    flags().mapPoints = flags().keyframes = flags().observations = flags().normals = flags().anchors = true;
    // Moving one of the three keyframes to another component gives the "(disconnected)" layers
    // something to draw; the other two fill the normal layers.
    map->getKeyframeSet().getKeyframes().begin()->get()->mapComponent = 1; // not the active component
    f.manager->visualizeMap(map->getMapInfo().id);
    // Layers with something to draw (the scene makes no node for an empty one).
    for (const char* name : {"map", "mappoints", "mappoints(disconnected)", "normals", "keyframes",
                             "keyframes(disconnected)", "keyframes_0", "keyframes_0(disconnected)", "observations",
                             "obs_0", "obs_1", "obs_2", "anchors"})
        EXPECT_TRUE(has(name)) << name;
    EXPECT_FALSE(has("keyframes_1")) << "no keyframe of the second camera";
    const auto& stats = Vis::getInstance()->getGLTF().extraMembers["extras"]["statistics"];
    // The statistics cover the whole map, including the keyframe outside the active component: 3
    // keyframes and 3 * 20 = 60 points.
    EXPECT_EQ(stats["Keyframes"], 3);
    EXPECT_EQ(stats["Mappoints"], 60);
    EXPECT_EQ(stats["Anchors"], 1);
    const size_t drawn = nodes();
    f.manager->visualizeMap(map->getMapInfo().id);
    EXPECT_EQ(nodes(), drawn) << "one map drawing per scene";
}

TEST_F(SceneTest, AnchorsAloneAndUnknownMapsDrawNothing) {
    flags().anchors = true;
    f.manager->visualizeMap(map->getMapInfo().id);
    EXPECT_EQ(nodes(), 0u);
    // Keyframes are enabled before the unknown id is tried, so the empty scene there comes from
    // the id and not from the flags.
    flags().keyframes = true;
    MapId unknown;
    unknown.id = AR::Common::RuntimeUniqueStringId(std::string("x"));
    unknown.instance = 1;
    f.manager->visualizeMap(unknown);
    EXPECT_EQ(nodes(), 0u);
    // The two calls that drew nothing do not use up the scene's single drawing. Anchors now appear
    // as well, because another layer accompanies them.
    f.manager->visualizeMap(map->getMapInfo().id);
    EXPECT_TRUE(has("keyframes_0"));
    EXPECT_FALSE(has("mappoints"));
    EXPECT_TRUE(has("anchors"));
}

} // namespace
