// Map manager tests: a manager on its own configuration with a command
// scheduler that only counts the copy requests, and source maps filled as a
// corridor of keyframes (each sees the points in front of it and of its
// neighbours, so neighbours share points).
#pragma once

#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/MapManager.h"

#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace SLAM {
namespace Testing {

class CountingScheduler : public Mapper::IMapCommandScheduler {
public:
    void scheduleMapCommand(const char*, std::unique_ptr<Mapper::MapCommand>) override { ++commands; }
    void scheduleEmptyMapCommand(const char* reason, const MapId& mapId) override {
        requests.push_back(std::make_pair(std::string(reason), mapId.id.str()));
    }
    int commands = 0;
    std::vector<std::pair<std::string, std::string>> requests; // reason, map name
};

struct ManagerFixture {
    Config_Vesk config;
    CountingScheduler scheduler;
    Mapper::MapManager::Ptr manager;
    CameraVectorPtr rig = stereoRig();

    ManagerFixture() {
        ConfigDefault().set(config);
        manager = Mapper::MapManager::Ptr(new Mapper::MapManager(nullptr, nullptr, nullptr, config));
        manager->setMapCommandScheduler(&scheduler);
    }
    ~ManagerFixture() { manager->shutDown(); }

    SourceMap* create(const char* name) {
        const AR::Common::RuntimeUniqueStringId id{std::string(name)};
        return manager->createSourceMap(&id);
    }
    Mapper::MapManager::SourceMapMeta& meta(SourceMap* map) {
        return *manager->getSourceMapDetails(map->getMapInfo().id);
    }

    // Keyframe i at x = spacing * i; each keyframe sees 20 points of its own
    // and the 20 of the keyframe before it.
    std::vector<SourceKeyframe::Ptr> corridor(SourceMap& map, int n, float spacing = 0.3f) {
        map.initCameras(rig);
        std::vector<SourceKeyframe::Ptr> keyframes;
        for (int i = 0; i < n; ++i) {
            KeyframeRecipe s;
            s.uid = uint16_t(i);
            s.cameraToWorld = poseAt(spacing * float(i), 0.f, 0.f);
            s.camera = keyframeCamera(rig, 0);
            keyframes.push_back(addKeyframe(map, s));
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 20; ++j) {
                auto p = addPoint(map, AR::Math::Vec3F(spacing * float(i) + 0.01f * float(j), 0.01f * float(j), 3.f));
                observe(*keyframes[size_t(i)], *p);
                if (i + 1 < n)
                    observe(*keyframes[size_t(i + 1)], *p);
            }
        refresh(map);
        return keyframes;
    }
    // What the command manager does after a change: a new revision, the voter brought up to date.
    void refresh(SourceMap& map) {
        map.updateTrajectoryRecord();
        map.incMapRev("test", false);
        map.getMapVoter().update(&map);
    }
};

} // namespace Testing
} // namespace SLAM
