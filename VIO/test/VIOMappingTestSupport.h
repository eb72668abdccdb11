// The mapping bridge's tests: a bridge initialised from XML text over the
// two-camera test rig with the real mapper, and access to the hand-over state
// of the per-frame flow.
#pragma once

#include "VIO/VIOMapping.h"

#include "ConfigText.h"
#include "OutStateTestScene.h"

#include "../../SLAM/SLAM/test/SourceMapFixtures.h"

#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace VIO {

struct VIOMappingFlowAccess {
    static int32_t& sliceOffset(VIOMapping& m) { return m.mMapPointsDataOffset; }
    static uint32_t& sliceSize(VIOMapping& m) { return m.mMapPointsDataSize; }
    static int32_t& anchorOffset(VIOMapping& m) { return m.mAnchorDataOffset; }
    static uint32_t& anchorSize(VIOMapping& m) { return m.mAnchorDataSize; }
    static uint32_t& sliceRevision(VIOMapping& m) { return m.mSliceMapRevision; }
    static bool& sliceValid(VIOMapping& m) { return m.mSliceValid; }
    static bool& mappingStarted(VIOMapping& m) { return m.mIsMappingStarted; }
    static SLAM::KPI& kpi(VIOMapping& m) { return m.mKPI; }
    static SLAM::Config_Vesk& config(VIOMapping& m) { return m.configVesk; }
    static SLAMMapperData*& target(VIOMapping& m) { return m.mTemporaries.mapperData; }
    static AR::Common::Vector<uint32_t>& sliceKeyframeIds(VIOMapping& m) { return m.mSliceKeyframeIds; }
    static std::mutex& mutex(VIOMapping& m) { return m.mMutex; }
    static const MapPointManager& statistics(const VIOMapping& m) { return m.mMapPointManager; }
};

namespace Testing {

// A bridge with its real mapper, initialised from the configuration text.
struct BridgeFixture {
    std::unique_ptr<AR::Common::ConfigNode> node;
    Rig rig = makeRig();
    VIOMapping mapping;
    bool initialised = false;

    explicit BridgeFixture(const std::string& xml = "<Root/>", bool init = true) : node(configFrom(xml)) {
        if (init)
            initialised = start();
    }
    bool start() {
        IVIOMapping::Attr_Init_In in;
        in.value0 = 1.5f;  // a pixel noise variance: kept whole, not truncated
        in.value1 = 9;
        in.configNode = node.get();
        return mapping.init(in, rig);
    }
    // Ends the mapper's threads (they log too): read a log capture only after this.
    void quiesce() { mapping.reset(); }
    SLAM::Mapper::MapManager* manager() const {
        return mapping.getMapper() ? mapping.getMapper()->getMapManager() : nullptr;
    }
};

inline SLAM::SourceMap* sourceMapOf(BridgeFixture& f) {
    return f.manager()->getSourceMap(f.mapping.getMapId());
}

// A keyframe at the origin seeing n points of the map's newest component, and
// a revision raise; returns the points' ids by their index.
inline std::vector<uint32_t> populate(BridgeFixture& f, int n) {
    SLAM::SourceMap* source = sourceMapOf(f);
    std::vector<uint32_t> ids;
    f.mapping.getMapper()->getSourceMapMutex().lock();
    SLAM::Testing::KeyframeRecipe recipe;
    recipe.uid = 1;
    recipe.component = source->getConnCompLatestId();
    recipe.camera = SLAM::Testing::keyframeCamera(SLAM::Testing::stereoRig(), 0);
    SLAM::SourceKeyframe::Ptr keyframe = SLAM::Testing::addKeyframe(*source, recipe);
    for (int i = 0; i < n; ++i) {
        SLAM::SourceMapPoint::Ptr p =
            SLAM::Testing::addPoint(*source, AR::Math::Vec3F(-0.9f + 0.045f * float(i), 0.25f, 2.0f));
        SLAM::Testing::observe(*keyframe, *p);
        ids.push_back(p->getId().getUniqueId().get());
    }
    source->incMapRev("test scene", false);
    f.mapping.getMapper()->getSourceMapMutex().unlock();
    return ids;
}

// A fresh copy of the source map for the bridge to check out.
inline bool refreshMapCopy(BridgeFixture& f) {
    f.mapping.getMapper()->getSourceMapMutex().lock();
    const bool made = f.manager()->updateMapCopy(f.mapping.getMapId());
    f.mapping.getMapper()->getSourceMapMutex().unlock();
    return made;
}

// The inputs of one postTrack call; the record points at the members.
struct PostTrackInput {
    Results results;
    FeatureDataVIOtoSLAMVector featureData;
    AR::Common::Vector<AR::Common::SensorMeasurement<float>> imu;
    AR::Common::Vector<PostTrackFrameRecord> records;
    IVIOMapping::Attr_PostTrack_In in;
    PostTrackInput() {
        featureData.resize(2);
        in.results = &results;
        in.featureData = &featureData;
        in.mIMUMeasurements = &imu;
        in.frameRecords = &records;
    }
    PostTrackInput(const PostTrackInput&) = delete;
    PostTrackInput& operator=(const PostTrackInput&) = delete;
};

// A bridge whose condition record is allocated and made its target.
struct ConditionFixture {
    BridgeFixture f;
    SLAMMapperData* data = f.mapping.allocMapperDataMemory();
    IVIOMapping::Attr_GetMapperCondition_Out out;
    ConditionFixture() {
        out.mapperData = data;
        f.mapping.retrieveMapperData(out);
    }
    ~ConditionFixture() { f.mapping.freeMapperDataMemory(data); }
};

} // namespace Testing
} // namespace VIO
