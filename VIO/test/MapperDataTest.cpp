// The Tracker 3.5 per-frame records: a fresh mapper payload publishes
// nothing, and a frame's results copy whole.
#include "Common/VIO/Results.h"
#include "Tracker3_5/MapperData.h"
#include "Tracker3_5/MapperInterface.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(MapperData, FreshRecordPublishesNothing) {
    auto data = std::make_unique<VIO::MapperData>();
    EXPECT_EQ(data->header, 1u);
    EXPECT_EQ(data->mapPointsDataOffset, -1);
    EXPECT_EQ(data->mapPointsDataSize, 0u);
    EXPECT_EQ(data->anchorDataOffset, -1);
    EXPECT_EQ(data->anchorDataSize, 0u);
    EXPECT_EQ(data->lcRevision + data->maxEvenId + data->mapComponentId + data->updateCount, 0u);
    EXPECT_EQ(data->mapPointsData.size(), 0u);
    EXPECT_EQ(data->mapPointsData.capacity(), 4000u);
    EXPECT_EQ(data->anchorData.capacity(), 200u);
    EXPECT_EQ(data->cameraCalibrations.capacity(), 6u);
    // Every record of both halves is a default one, live or not.
    EXPECT_EQ(data->mapPointsData.data()[2000].id, 0xFFFFFFFFu);
    EXPECT_TRUE(data->mapPointsData.data()[3999].observations.empty());
    EXPECT_EQ(data->anchorData.data()[150].pose.rotation().matrix()(2, 2), 1.0f);
    EXPECT_EQ(data->idSet.slot_count(), 16u);
    EXPECT_TRUE(data->idSet.empty());
    EXPECT_EQ(data->originCode, 7u);
    EXPECT_TRUE(data->keyframes.empty());
    EXPECT_EQ(data->calibrationOrigin.getOrigin(), AR::CV::CalibrationInfo::UNKNOWN);
    EXPECT_EQ(data->calibrationOrigin.getVersion(), 0);
}

TEST(MapperInterfaceRecords, FeaturesHoldFourThousandPerCamera) {
    auto features = std::make_unique<VIO::FeaturesDataVIOtoSLAM>();
    features->resize(4000);
    EXPECT_EQ(features->size(), 4000u);
    const VIO::MapPointFeatureData& f = (*features)[3999];
    EXPECT_EQ(f.mapPointLink, 0xFFFFFFFFu);
    EXPECT_EQ(f.firstCameraIndex, -1);
    const VIO::MapperCondition condition;
    EXPECT_EQ(condition.keyframeDistance.distance, 0.0f);
    EXPECT_EQ(condition.keyframeDistance.angle, 0.0f);
}

TEST(Results, CopyCarriesEveryPerImageEntry) {
    VIO::Results source;
    for (uint32_t i = 0; i < 3; ++i) {
        source.numMapFeatsTracked.push_back(10 + i);
        source.imageTimestampsMapFeatsTracked.push_back(100 + i);
    }
    source.messages.push_back("m");
    source.keyframePose.translation()[1] = 2.0f;
    source.timestamp = 55;

    VIO::Results target;
    target.numMapFeatsTracked.resize(7);
    target = source;
    ASSERT_EQ(target.numMapFeatsTracked.size(), 3u);
    ASSERT_EQ(target.imageTimestampsMapFeatsTracked.size(), 3u);
    EXPECT_EQ(target.numMapFeatsTracked[2], 12u);
    EXPECT_EQ(target.imageTimestampsMapFeatsTracked[2], 102);
    ASSERT_EQ(target.messages.size(), 1u);
    EXPECT_EQ(target.keyframePose.translation()[1], 2.0f);
    EXPECT_EQ(target.timestamp, 55);

    const VIO::Results fresh;
    EXPECT_EQ(fresh.timestamp, -1);
    EXPECT_EQ(fresh.keyframePose.translation()[1], 0.0f);
    EXPECT_EQ(fresh.keyframePose.rotation().matrix()(0, 0), 1.0f);
}

} // namespace
