// Map command tests: a stand-in mapper over a real map manager, command
// manager and command tools (the mapper's source-map lock, its per-revision
// map-voter refresh and its exclusive access, recorded), a recorder that puts
// the life of a command (callbacks, log lines, KPI lines) into one ordered
// list, and a small synthetic map: two components, a stereo group, an outlier
// point.
#pragma once

#include "SLAM/ConfigDefault.h"
#include "SLAM/ExitNotifier.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/MapCommandManager.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/Mapper/MapperKPILogger.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"

#include "LogCapture.h"
#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace SLAM {
namespace Testing {

namespace M = SLAM::Mapper;

inline MapId namedMapId(const char* name, uint16_t generation) {
    MapId id;
    id.id = AR::Common::RuntimeUniqueStringId(std::string(name));
    id.instance = generation;
    return id;
}

// One ordered list of what happened, from any thread.
class EventLog {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(event);
    }
    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.clear();
    }
    size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mMutex);
        return size_t(std::count(mEvents.begin(), mEvents.end(), event));
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mEvents;
};

// Log lines that mark a step of a command's life, as events.
class LogEvents : public AR::Common::LogTarget {
public:
    explicit LogEvents(EventLog& log) : mLog(log) { AR::Common::Logger::getInstance().addTarget(this); }
    ~LogEvents() override { AR::Common::Logger::getInstance().removeTarget(this); }
    void write(const char* line) override {
        const std::string text(line);
        static const std::pair<const char*, const char*> kinds[] = {
            {"SourceMap::incMapRev(MapCommandManager)", "revision"},
            {"MapManager::applyMapCommand(): Command '", nullptr},
            {"MapManager::updateMapCopy(): with id", "copy"},
            {",MapExtensionQueueSize,", "queue kpi"},
            {"Execute resulted in new map", "new map"},
        };
        for (const auto& kind : kinds)
            if (text.find(kind.first) != std::string::npos) {
                if (kind.second)
                    mLog.add(kind.second);
                else
                    mLog.add(text.find("' failed: ") != std::string::npos ? "failure text" : "result line");
                return;
            }
        if (text.find("SLAM_KPI_BE ") != std::string::npos)
            mLog.add("kpi record");
    }

private:
    EventLog& mLog;
};

class RecordingSubscriber : public M::MapCommandSubscriber {
public:
    explicit RecordingSubscriber(EventLog* log = nullptr) : mLog(log) {}
    void onMapCommandStart(M::MapCommand*) override {
        ++starts;
        if (mLog)
            mLog->add("start");
    }
    void onMapCommandFinish(M::MapCommand*, int result) override {
        ++finishes;
        resultAtFinish = mResult;
        finishedWith = result;
        if (mLog)
            mLog->add("finish " + std::to_string(result));
    }
    int starts = 0, finishes = 0;
    int resultAtFinish = -1000, finishedWith = -1000;

private:
    EventLog* mLog;
};

// A command with scripted properties and result that records what it is asked.
class ScriptedCommand : public M::MapCommand {
public:
    AR_TYPE_IDENTITY(ScriptedCommand, MapCommand);
    ScriptedCommand(unsigned properties, int result, EventLog* log = nullptr)
        : mScriptedProperties(properties), mResult(result), mLog(log) {}
    ~ScriptedCommand() override {
        if (mLog)
            mLog->add("deleted");
    }
    std::string describe() override { return "ScriptedCommand"; }
    unsigned int getProperties() const override { return mScriptedProperties; }
    std::string_view describeOutput(int result) override { return result == 2 ? "second success" : "scripted"; }
    bool isExpectedResult(int result) override { return result == 1 || result == mExpected; }
    void log(M::MapperKPILogger*) override {
        if (mLog)
            mLog->add("own kpi");
    }
    int execute(M::Mapper* mapper) override {
        ++mExecuted;
        if (mLog)
            mLog->add("execute");
        if (mAction)
            mAction(mapper, *this);
        return mResult;
    }
    unsigned mScriptedProperties;
    int mResult;
    int mExpected = 1000; // a further result the command calls expected
    int mExecuted = 0;
    std::function<void(M::Mapper*, ScriptedCommand&)> mAction;
    EventLog* mLog;
};

// The mapper as its commands and tasks see it, over a real map manager.
class StandInMapper : public M::Mapper {
public:
    explicit StandInMapper(Config_Vesk& configuration, M::MapperKPILogger* kpiLogger = nullptr)
        : M::Mapper(FaceOnly{}, configuration), config(configuration), manager(new M::MapManager(this, kpiLogger, nullptr, configuration)),
          commands(this, kpiLogger, configuration.SLAM.Mapper), tools(this) {
        manager->setMapCommandScheduler(&commands);
    }
    ~StandInMapper() override { manager->shutDown(); }

    M::MapManager* getMapManager() override { return manager.get(); }
    AR::Common::Mutex& getSourceMapMutex() override { return sourceMapMutex; }
    // Once per map revision, as the mapper does.
    void updateMapVoter(const MapId& mapId) override {
        ++voterCalls;
        if (events)
            events->add("voter");
        SourceMap* map = manager->getSourceMap(mapId);
        if (!map || !manager->isSourceMapActive(mapId))
            return;
        std::lock_guard<std::mutex> lock(voterMutex);
        auto& last = voterRevisions[mapId.id.str()];
        if (last.first && last.second == map->getMapRevision())
            return;
        last = std::make_pair(true, map->getMapRevision());
        map->getMapVoter().update(map);
        ++voterRebuilds;
    }
    M::IMapCommandScheduler* getMapCommandScheduler() override { return scheduler; }
    M::MapCommandTools* getMapCommandTools() const override { return const_cast<M::MapCommandTools*>(&tools); }

    bool requestExclusiveSourceMapAccess(const MapId& mapId, M::ExclusiveSourceMapAccessor* accessor) override {
        ++accessRequests;
        if (!accessor) {
            AR_LOG_ERROR("Mapper::requestExclusiveSourceMapAccess(): exclusiveSourceMapAccessor is nullptr");
            return false;
        }
        if (shuttingDown.load() || refuseAccessFrom.load() == accessRequests.load()) {
            AR_LOG_WARNING("Mapper::requestExclusiveSourceMapAccess(): Mapper is in shut-down - discarding request");
            return false;
        }
        sourceMapMutex.lock();
        SourceMap* map = manager->getSourceMap(mapId);
        if (!map) {
            AR_LOG_ERROR("Mapper::requestExclusiveSourceMapAccess(): Map with id '%s' does not exist",
                         M::mapIdText(mapId));
            sourceMapMutex.unlock();
            return false;
        }
        accessor->onExclusiveSourceMapAccess(map, this);
        sourceMapMutex.unlock();
        return true;
    }
    void updateMapCopy(const SourceMap* sourceMap) override {
        updateMapVoter(sourceMap->getMapInfo().id);
        manager->updateMapCopy(sourceMap->getMapInfo().id);
    }
    bool shallExitASAP() const override { return exitRequested.load(); }

    // One cycle of the command thread, as the mapper's loop runs it.
    bool runCycle() {
        commands.waitForMapCommand(this);
        if (shallExitASAP()) {
            commands.signalMapperIdle();
            return false;
        }
        const bool applied = commands.executeMapCommands();
        commands.signalMapperIdle();
        return applied;
    }

    // The command for that map through the queue, as the command thread runs
    // it; the result its subscriber heard (which must hear exactly one finish).
    int runCommand(M::MapCommand* command, const MapId& mapId, const char* caller = "test") {
        command->mMapId = mapId;
        M::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber());
        command->setSubscriber(subscriber.get());
        commands.scheduleMapCommand(caller, std::unique_ptr<M::MapCommand>(command));
        commands.executeMapCommands();
        EXPECT_EQ(static_cast<RecordingSubscriber*>(subscriber.get())->finishes, 1);
        return subscriber->mResult;
    }

    // A new map (a fresh name unless given), active, with the test rig.
    SourceMap* createMap(const char* name, bool active = true) {
        const AR::Common::RuntimeUniqueStringId id{std::string(name)};
        SourceMap* map = manager->createSourceMap(&id);
        if (active)
            manager->activateSourceMap(map);
        map->initCameras(rig);
        return map;
    }

    Config_Vesk& config;
    CameraVectorPtr rig = stereoRig(400.f, poseAt(0.1f, 0.f, 0.f));
    M::MapManager::Ptr manager;
    M::MapCommandManager commands;
    M::MapCommandTools tools;
    // Where the tools queue their commands (a test may put a recorder here).
    M::IMapCommandScheduler* scheduler = &commands;
    AR::Common::Mutex sourceMapMutex;
    EventLog* events = nullptr;
    std::atomic<bool> exitRequested{false};
    std::atomic<bool> shuttingDown{false};
    std::atomic<int> refuseAccessFrom{-1}; // the request number to refuse, from 1
    std::atomic<int> accessRequests{0};
    std::atomic<int> voterCalls{0};
    std::atomic<int> voterRebuilds{0};
    std::mutex voterMutex;
    std::map<std::string, std::pair<bool, uint32_t>> voterRevisions;
};

struct ConfiguredMapper {
    Config_Vesk config;
    ConfiguredMapper() { ConfigDefault().set(config); }
};

// Two components, a stereo group and an outlier point, in a map of the stand-in:
// - component 0: the stereo group of keyframes 0 (primary, camera 0) and 1
//   (secondary, camera 1), and keyframe 2; they see points a0..a3;
// - component 1, the newest: keyframes 3 and 4; they see points b0..b5 (b5 an
//   outlier): keyframe 3 sees b3, b1, b5, b0 and keyframe 4 b2, b4, b3, b0.
struct SyntheticMap {
    SourceMap* map = nullptr;
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<SourceMapPoint::Ptr> a, b;

    explicit SyntheticMap(StandInMapper& mapper, const char* name = "synthetic") {
        map = mapper.createMap(name);
        const CameraVectorPtr& rig = mapper.rig;
        auto keyframe = [&](unsigned short uid, float x, uint32_t flags, uint32_t component, uint32_t camera) {
            KeyframeRecipe s;
            s.uid = uid;
            s.cameraToWorld = poseAt(x, 0.f, 0.f);
            s.flags = flags;
            s.component = component;
            s.cameraIndex = camera;
            s.camera = keyframeCamera(rig, camera);
            keyframes.push_back(addKeyframe(*map, s));
        };
        keyframe(0, 0.0f, KEYFRAME_PRIMARY_CAMERA, 0, 0);
        keyframe(1, 0.1f, 0, 0, 1);
        keyframe(2, 0.3f, KEYFRAME_PRIMARY_CAMERA, 0, 0);
        keyframe(3, 2.0f, KEYFRAME_PRIMARY_CAMERA, 1, 0);
        keyframe(4, 2.2f, KEYFRAME_PRIMARY_CAMERA, 1, 0);
        KeyframeIdStereoVector secondaries;
        secondaries.push_back(keyframes[1]->getId());
        map->addStereoKeyframeGroup(keyframes[0]->getId(), secondaries);
        map->startConnectedComponent(1);
        for (int i = 0; i < 4; ++i) {
            a.push_back(addPoint(*map, AR::Math::Vec3F(0.1f * float(i), 0.05f, 3.f)));
            for (int k = 0; k < 3; ++k)
                observe(*keyframes[size_t(k)], *a.back());
        }
        for (int i = 0; i < 6; ++i)
            b.push_back(addPoint(*map, AR::Math::Vec3F(2.f + 0.1f * float(i), -0.05f, 3.f)));
        for (int i : {3, 1, 5, 0})
            observe(*keyframes[3], *b[size_t(i)]);
        for (int i : {2, 4, 3, 0})
            observe(*keyframes[4], *b[size_t(i)]);
        map->makeMapPointOutlier(b[5]->getId());
        map->getKeyframeSet().rebuildStats();
        map->getMapPointSet().rebuildStats();
        map->incMapRev("test", false);
    }
};

} // namespace Testing
} // namespace SLAM
