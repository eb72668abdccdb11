// The mapping bridge used from its three threads at once: the post-track
// thread's postTrack, the tracker's getMapperCondition and the back-end's
// anchor and point-cloud calls. One map client may hold one map copy at a
// time, so the calls must not overlap their check-outs.
#include "VIOMappingTestSupport.h"

#include "SLAM/SourceAnchor.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace VIO {
namespace {

TEST(VIOMappingThreads, PostTrackConditionAndServiceCallsNeverHoldTwoMapCopies) {
    Testing::BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    // A map copy to check out.
    ASSERT_TRUE(Testing::refreshMapCopy(f));
    SLAMMapperData* data = f.mapping.allocMapperDataMemory();
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    constexpr int kFrames = 1500;
    std::atomic<bool> done{false};

    std::thread postTrack([&] {
        Results results;
        FeatureDataVIOtoSLAMVector featureData;
        featureData.resize(2);
        AR::Common::Vector<AR::Common::SensorMeasurement<float>> imu;
        IVIOMapping::Attr_PostTrack_In in;
        in.results = &results;
        in.featureData = &featureData;
        in.mIMUMeasurements = &imu;
        for (int i = 0; i < kFrames; ++i) {
            results.timestamp = 1000 + i;
            results.cameraPose.translation() = AR::Math::Vec3F(0.01f * float(i), 0.0f, 0.0f);
            f.mapping.postTrack(in);
        }
        done = true;
    });
    std::thread tracker([&] {
        for (int i = 0; i < kFrames; ++i) {
            IVIOMapping::Attr_GetMapperCondition_In in;
            IVIOMapping::Attr_GetMapperCondition_Out out;
            out.mapperData = data;
            f.mapping.getMapperCondition(in, out);
        }
    });
    std::thread backEnd([&] {
        while (!done) {
            const AR::Common::UUID id = f.mapping.addAnchor(AR::Math::SE3<float>());
            if (id != SLAM::SourceAnchor::InvalidId)
                f.mapping.removeAnchor(id);
            PointCloud cloud;
            f.mapping.updatePointCloud(cloud);
        }
    });
    postTrack.join();
    tracker.join();
    backEnd.join();
    f.quiesce();
    EXPECT_EQ(log.count("hasn't returned the previous one yet"), 0u);
    EXPECT_EQ(log.count("map is null"), 0u);
    f.mapping.freeMapperDataMemory(data);
}

} // namespace
} // namespace VIO
