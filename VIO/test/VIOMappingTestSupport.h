// The mapping bridge's tests: a bridge initialised from XML text over the
// two-camera test rig with the real mapper, and access to the hand-over state
// of the per-frame flow.
#pragma once

#include "VIO/VIOMapping.h"

#include "OutStateTestScene.h"

#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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
};

namespace Testing {

inline std::unique_ptr<AR::Common::ConfigNode> configFrom(const std::string& xml) {
    auto node = std::make_unique<AR::Common::ConfigNode>();
    EXPECT_TRUE(node->setFromXMLString(xml.c_str())) << xml;
    return node;
}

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
        in.value0 = 7;
        in.value1 = 9;
        in.configNode = node.get();
        return mapping.init(in, rig);
    }
    SLAM::Mapper::MapManager* manager() const {
        return mapping.getMapper() ? mapping.getMapper()->getMapManager() : nullptr;
    }
};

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
