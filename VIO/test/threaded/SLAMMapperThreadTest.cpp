// The SLAM mapper adapter's anchor list, read by the map service's thread
// while the frame thread has the bridge publish new lists into the same
// two halves.
#include "VIO/SLAMMapper.h"

#include "RecordingMapping.h"
#include "SliceScene.h"

#include "Common/VIO/Results.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace VIO {
namespace {

// Publish k writes list k into half k % 2, then names it: 1 + k % 40
// anchors, each of revision k. A list copied while its half is being
// rewritten mixes revisions or has the wrong length.
TEST(SLAMMapperThreads, AnchorListsCopiedWhileFramesPublishAreWhole) {
    SensorFusionParameters params;
    params.SliceMappingCfg.synchronousPostTrack = true;
    StateManager stateManager;
    stateManager.getState().init(params);
    Testing::SliceRigOptions o;
    o.pinhole = true;
    const StateManager::Rig rig = Testing::makeSliceRig(o);
    AR::Common::ConfigNode config;
    Testing::RecordingMapping mapping;
    SLAMMapper mapper(&mapping);
    ASSERT_TRUE(mapper.init(params, rig, stateManager, config));

    uint32_t k = 0;
    mapping.publish = [&k](SLAMMapperData& data) {
        ++k;
        const uint32_t half = (k % 2) * SLAMMapperData::HALF_ANCHORS;
        const uint32_t n = 1 + k % 40;
        if (data.anchorData.size() < SLAMMapperData::MAX_ANCHORS) data.anchorData.resize(SLAMMapperData::MAX_ANCHORS);
        for (uint32_t i = 0; i < n; ++i) data.anchorData[half + i].revision = k;
        data.anchorDataOffset = int32_t(half);
        data.anchorDataSize = n;
    };

    std::atomic<bool> done{false};
    std::atomic<int> lists{0}, torn{0};
    std::thread service([&] {
        while (!done.load()) {
            const std::vector<AnchorPoint> list = mapper.getAnchorData();
            if (list.empty()) continue;
            const uint32_t revision = list[0].revision;
            bool whole = list.size() == 1 + revision % 40;
            for (const AnchorPoint& a : list) whole = whole && a.revision == revision;
            ++lists;
            if (!whole) ++torn;
        }
    });
    Results results;
    InStateFeatureVector inState;
    // Until the service has copied a good many lists, however late its thread starts.
    for (int frame = 0; frame < 20000 || lists.load() < 2000; ++frame) mapper.selectKeyframe(results, inState);
    done = true;
    service.join();
    EXPECT_EQ(torn.load(), 0);
}

} // namespace
} // namespace VIO
