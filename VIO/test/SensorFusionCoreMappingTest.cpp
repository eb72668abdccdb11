// The sensor-fusion core's mapping adapters: the real ones it makes by
// default, and what it hands its SLAM mapper outside the frame pipeline (the
// IMU pairs it takes).
#include "ImuSample.h"
#include "RecordingMapping.h"
#include "SensorFusionCoreFakes.h"

#include "VIO/IVIOMapping.h"
#include "VIO/SLAMMapper.h"
#include "VIO/SLAMRelocator.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace VIO {
namespace {

using Testing::FakesCore;
using Testing::imuSample;

TEST(SensorFusionCoreMapping, DefaultsAreTheRealAdapters) {
    const MappingFactories factories = defaultMappingFactories();
    ASSERT_TRUE(factories.slamMapper);
    ASSERT_TRUE(factories.slamRelocator);
    VIOMapping mapping;
    const std::unique_ptr<IVIORelocator> relocator = factories.slamRelocator(mapping);
    EXPECT_NE(dynamic_cast<SLAMRelocator*>(relocator.get()), nullptr);
    const std::unique_ptr<IVIOMapper> mapper = factories.slamMapper(mapping);
    // Over a bridge that is an IVIOMapping the SLAM mapper is made; otherwise none.
    if (std::is_base_of<IVIOMapping, VIOMapping>::value)
        EXPECT_NE(dynamic_cast<SLAMMapper*>(mapper.get()), nullptr);
    else
        EXPECT_EQ(mapper, nullptr);
}

TEST(SensorFusionCoreMapping, EveryAcceptedImuPairReachesTheMapper) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    HRpose pose;
    const V3 rest(0.0f, -9.81f, 0.0f);
    int64_t t = 2000000000;
    for (int i = 0; i < 3; ++i, t += 1000000)
        fx.core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);
    EXPECT_EQ(fx.mapper->lastIMUTimestamp.load(), t - 1000000);

    // A pair beyond the sensor's range is refused before the mapper sees it.
    fx.core->imuUpdate(imuSample(t, V3(1e30f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);

    // Suspended, nothing is taken.
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(fx.core->suspendTracking(quality));
    fx.core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, rest, 0), pose);
    EXPECT_EQ(fx.mapper->imuPairs.load(), 3);
}

// The core, the real SLAM mapper adapter (with its post-track thread) and a
// recording bridge: what the core takes from the IMU and its frames reaches
// the bridge's postTrack.
TEST(SensorFusionCoreMapping, ImuPairsAndFramesReachTheBridgeThroughTheAdapter) {
    Testing::RecordingMapping bridge;
    bridge.condition.isMapperidle = 1;
    SLAMMapper* adapter = nullptr;
    FakesCore fx({}, [&](VIOMapping&) {
        adapter = new SLAMMapper(&bridge);
        return std::unique_ptr<IVIOMapper>(adapter);
    });
    ASSERT_TRUE(fx.initialised);
    ASSERT_EQ(bridge.inits.size(), 1u);
    ASSERT_NE(adapter->getPostTrackHandler(), nullptr);
    adapter->getPostTrackHandler()->waitUntilIdle();
    Testing::Access::setVIOState(*fx.core, SensorFusionCore::VIOSTATE_TRACKING);
    Testing::Access::stateVectorInitialized(*fx.core) = true;

    HRpose pose;
    const V3 rest(0.0f, -9.81f, 0.0f);
    const int64_t t0 = fx.t + 1000000;
    for (int i = 0; i < 3; ++i)
        fx.core->imuUpdate(imuSample(t0 + i * 1000000, V3(0.0f, 0.0f, 0.0f), 1),
                           imuSample(t0 + i * 1000000, rest, 0), pose);
    fx.finish();
    adapter->getPostTrackHandler()->waitUntilIdle();
    ASSERT_EQ(bridge.numPostTracks(), 1u);
    const Testing::RecordingMapping::PostTrackCall& call = bridge.postTracks[0];
    EXPECT_EQ(call.imuTimestamps, std::vector<int64_t>({t0, t0, t0 + 1000000, t0 + 1000000, t0 + 2000000,
                                                       t0 + 2000000}));
    EXPECT_EQ(call.resultsTimestamp, fx.t);
    ASSERT_EQ(call.frames.size(), 2u);
    EXPECT_EQ(call.frames[0].timestamp, fx.t);
    EXPECT_EQ(bridge.conditions.size(), 1u);  // the keyframe selection asked the bridge

    fx.finish();  // the samples went with the first frame
    adapter->getPostTrackHandler()->waitUntilIdle();
    ASSERT_EQ(bridge.numPostTracks(), 2u);
    EXPECT_TRUE(bridge.postTracks[1].imuTimestamps.empty());
}

// The default SLAM mapper over the core's own bridge: frames go through it and
// the core comes apart cleanly (the adapter's thread and payloads before the
// bridge). Only a build whose bridge is an IVIOMapping has that mapper.
TEST(SensorFusionCoreMapping, DefaultMapperRunsOverTheCoresBridge) {
    if (!std::is_base_of<IVIOMapping, VIOMapping>::value)
        GTEST_SKIP() << "the core's bridge is not an IVIOMapping in this build";
    std::unique_ptr<FakesCore> fx(new FakesCore({true, false, ""}, defaultMappingFactories().slamMapper));
    ASSERT_TRUE(fx->initialised);
    Testing::Access::setVIOState(*fx->core, SensorFusionCore::VIOSTATE_TRACKING);
    Testing::Access::stateVectorInitialized(*fx->core) = true;
    HRpose pose;
    for (int frame = 0; frame < 3; ++frame) {
        for (int i = 0; i < 30; ++i) {
            const int64_t t = fx->t + i * 1000000;
            fx->core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, V3(0.0f, -9.81f, 0.0f), 0), pose);
        }
        fx->finish();
    }
    fx.reset();
}

} // namespace
} // namespace VIO
