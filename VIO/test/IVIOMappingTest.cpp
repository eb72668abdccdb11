/*
 * Tests what the mapping interface provides by itself: allocating and freeing the payload records,
 * and its default map saving and loading. BareMapping fills in the remaining operations with stubs
 * so that the interface can be instantiated. The payload tests allocate a record, check its sizes
 * and capacities, grow its arrays to full capacity and read elements near the ends, then give the
 * record back through the same mapping object.
 */
#include "VIO/IVIOMapping.h"

#include <gtest/gtest.h>

#include <cmath>

namespace VIO {
namespace {

// The interface's own bodies only; the pure operations are never called.
class BareMapping : public IVIOMapping {
public:
    // The stubs return false or an empty value, so a true result in these tests comes from the
    // interface's own bodies.
    bool init(const Attr_Init_In&, const AR::CV::FullStereoCameraCalibration<float>&) override { return false; }
    void postTrack(const Attr_PostTrack_In&) override {}
    void getMapperCondition(const Attr_GetMapperCondition_In&, Attr_GetMapperCondition_Out&) override {}
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) override { return AR::Common::UUID(); }
    bool removeAnchor(const AR::Common::UUID&) override { return false; }
    bool updatePointCloud(PointCloud&) override { return false; }
};

// Compares exactly, without tolerance, since a fresh pose should hold plain zeros and ones. A NaN
// differs from both and so gives false.
bool isIdentity(const AR::Math::SE3<float>& pose) {
    for (int r = 0; r < 3; ++r) {
        if (pose.translation()(r) != 0.0f)
            return false;
        for (int c = 0; c < 3; ++c)
            if (pose.rotation().matrix()(r, c) != (r == c ? 1.0f : 0.0f))
                return false;
    }
    return true;
}

TEST(IVIOMappingPayloads, AFreshMapperRecordHasNothingDeliveredAndEveryElementEmpty) {
    BareMapping mapping;
    SLAMMapperData* data = mapping.allocMapperDataMemory();
    ASSERT_NE(data, nullptr);
    // An offset of -1 marks data that was not delivered, because 0 would be a valid position.
    EXPECT_EQ(data->mapPointsDataOffset, -1);
    EXPECT_EQ(data->mapPointsDataSize, 0u);
    EXPECT_EQ(data->anchorDataOffset, -1);
    EXPECT_EQ(data->anchorDataSize, 0u);
    EXPECT_EQ(data->mapPointsData.size(), 0u);
    EXPECT_EQ(data->mapPointsData.capacity(), 4000u);
    EXPECT_EQ(data->anchorData.capacity(), 200u);
    // The slice side writes elements past size() in place: the storage must already be built.
    data->mapPointsData.resize(data->mapPointsData.capacity());
    data->anchorData.resize(data->anchorData.capacity());
    // First, last and the two elements around the middle, so storage that was only partly
    // initialized would be noticed.
    for (uint32_t i : {0u, 1999u, 2000u, 3999u}) {
        const SLAMMapPointData& point = data->mapPointsData[i];
        EXPECT_EQ(point.id, -1) << i;
        EXPECT_FALSE(point.measurement.isInit()) << i;
        EXPECT_TRUE(std::isinf(point.measurement.cov(0, 0))) << i;
        EXPECT_EQ(point.measurement.frameId.getCamIdx(), -1) << i;
        EXPECT_TRUE(isIdentity(point.keyframePose)) << i;
        EXPECT_TRUE(isIdentity(point.keyframePoseInverse)) << i;
        EXPECT_EQ(point.keyframeCamIdx, -1) << i;
        EXPECT_EQ(point.observation.frameId.getCamIdx(), -1) << i;
        EXPECT_EQ(point.numBundleAdjustedObservations, 0) << i;
    }
    // The first and last of the 200 anchors.
    for (uint32_t i : {0u, 199u})
        EXPECT_TRUE(isIdentity(data->anchorData[i].pose)) << i;
    mapping.freeMapperDataMemory(data);
}

TEST(IVIOMappingPayloads, FreshFeatureRecordsAreEmptyWithIdsUnsetAndDepthsInfinite) {
    BareMapping mapping;
    FeatureDataVIOtoSLAMVector* data = mapping.allocFeatureDataMemory();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 0u);
    EXPECT_EQ(data->capacity(), 2u);
    // The vector starts empty with room for two entries. Resizing makes both readable, and the
    // loop then checks that each has its own preallocated arrays.
    data->resize(2);
    for (const FeatureDataVIOtoSLAM& camera : *data) {
        EXPECT_EQ(camera.inStateFeatures.capacity(), 20u);
        EXPECT_EQ(camera.outStateFeatures.capacity(), 100u);
        EXPECT_EQ(camera.sliceFeatures.capacity(), 4000u);
        EXPECT_EQ(camera.trackedFeatures.capacity(), 30u);
        EXPECT_EQ(camera.failedFeatures.capacity(), 4000u);
        EXPECT_EQ(camera.relocatedFeatures.capacity(), 4000u);
        // Sizes are unsigned, so a sum of zero means that the three arrays are all empty.
        EXPECT_EQ(camera.inStateFeatures.size() + camera.outStateFeatures.size() + camera.trackedFeatures.size(), 0u);
        EXPECT_EQ(camera.total, 0);
    }
    // Takes the second entry and the last slot of each array resized below, the place furthest
    // from the start of the storage. Ids must be -1 and depths infinite there, so an unused slot
    // cannot pass for a measured feature.
    FeatureDataVIOtoSLAM& last = (*data)[1];
    last.inStateFeatures.resize(20);
    last.outStateFeatures.resize(100);
    last.sliceFeatures.resize(4000);
    last.failedFeatures.resize(4000);
    last.relocatedFeatures.resize(4000);
    EXPECT_EQ(last.inStateFeatures[19].id, -1);
    EXPECT_TRUE(std::isinf(last.inStateFeatures[19].depth));
    EXPECT_EQ(last.inStateFeatures[19].numTrackedCams, 0);
    EXPECT_EQ(last.outStateFeatures[99].id, -1);
    EXPECT_TRUE(std::isinf(last.outStateFeatures[99].depth));
    EXPECT_EQ(last.outStateFeatures[99].slidingWindowCount, 0u);
    EXPECT_EQ(last.sliceFeatures[3999].id, -1);
    EXPECT_TRUE(std::isinf(last.sliceFeatures[3999].depth));
    EXPECT_EQ(last.failedFeatures[3999].id, -1);
    EXPECT_EQ(last.relocatedFeatures[3999].id, -1);
    mapping.freeFeatureDataMemory(data);
}

TEST(IVIOMappingPayloads, FreeingNothingIsHarmlessAndMapFilesAreLeftToTheBackEnd) {
    BareMapping mapping;
    mapping.freeMapperDataMemory(nullptr);
    mapping.freeFeatureDataMemory(nullptr);
    // The directory does not exist, so success shows that the default bodies report true without
    // needing the file. A back end that stores maps has to override both.
    EXPECT_TRUE(mapping.saveMap("map", "/nonexistent/dir/map.bin"));
    EXPECT_TRUE(mapping.loadMap("map", "/nonexistent/dir/map.bin"));
}

} // namespace
} // namespace VIO
