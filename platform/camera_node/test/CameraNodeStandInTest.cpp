#include "camera_node_test.h"
#include "fake_node_host.h"
#include "vyx_node.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

class CameraNode : public ::testing::Test {
protected:
    void SetUp() override { camera_node_test::reset(); }
    void TearDown() override { camera_node_test::reset(); }
};

TEST_F(CameraNode, RecordLayoutsMatchTheStack) {
    EXPECT_EQ(sizeof(VyxNodeCallbacks), 152u);
    EXPECT_EQ(sizeof(VyxNodeCreateInfo), 88u);
    EXPECT_EQ(sizeof(VyxNodeDestroyInfo), 16u);
    EXPECT_EQ(sizeof(VyxNodeQueryBufferInfo), 48u);
    EXPECT_EQ(sizeof(VyxNodeSetBufferPropertiesInfo), 32u);
    EXPECT_EQ(sizeof(VyxNodeProcessRequestInfo), 96u);
    EXPECT_EQ(offsetof(VyxDependencyInfo, dependencyWordA), 792u);
    EXPECT_EQ(offsetof(VyxDependencyInfo, dependencyWordB), 1268u);
    EXPECT_EQ(sizeof(VyxVendorTagBaseInfo), 24u);
    EXPECT_EQ(offsetof(VyxFlushInfo, flushInProgress), 24u);
    EXPECT_EQ(sizeof(VyxFlushInfo), 32u);
}

TEST_F(CameraNode, MetadataIsKeyedByFrameAndTag) {
    const VyxNodeInterface& stack = camera_node_test::stackInterface();
    camera_node_test::setMetadata(5, 0x70003, {90, 0, 0, 0});
    VYXHANDLE session = reinterpret_cast<VYXHANDLE>(0x10);
    const void* p = VyxNodeUtils::GetMetaData(5, 0x70003, 2, &stack, session);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*static_cast<const uint8_t*>(p), 90);
    EXPECT_EQ(VyxNodeUtils::GetMetaData(6, 0x70003, 2, &stack, session), nullptr);
    EXPECT_EQ(VyxNodeUtils::GetMetaData(5, 0x70004, 2, &stack, session), nullptr);
    EXPECT_EQ(VyxNodeUtils::GetMetaData(5, 0x70003, 2, nullptr, session), nullptr);
    auto q = camera_node_test::metadataQueries();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].type, 2u);
    EXPECT_EQ(q[0].session, session);
}

TEST_F(CameraNode, InterfaceCopyAndVendorTags) {
    camera_node_test::setVendorTag("node", "", 0x80000000u);
    camera_node_test::setVendorTag("sec", "tag", 0x80010002u);
    VyxNodeInterface copy = {};
    uint32_t base = 0;
    ASSERT_EQ(VyxNodeUtils::SetNodeInterface(&camera_node_test::stackInterface(), "node", &copy, &base), 0);
    EXPECT_EQ(base, 0x80000000u);
    ASSERT_NE(copy.pGetVendorTagBase, nullptr);
    VyxVendorTagBaseInfo info = {sizeof info, 0, "sec", "tag"};
    EXPECT_EQ(copy.pGetVendorTagBase(&info), 0);
    EXPECT_EQ(info.vendorTagBase, 0x80010002u);
    info = {sizeof info, 0, "sec", "other"};
    EXPECT_NE(copy.pGetVendorTagBase(&info), 0);
    EXPECT_EQ(VyxNodeUtils::SetNodeInterface(nullptr, "node", &copy, &base), VyxResultEInvalidPointer);

    camera_node_test::setFlushAnswers({false, true});
    VyxFlushInfo flush = {};
    copy.pGetFlushInfo(nullptr, &flush);
    EXPECT_EQ(flush.flushInProgress, 0u);
    copy.pGetFlushInfo(nullptr, &flush);
    EXPECT_EQ(flush.flushInProgress, 1u);
    copy.pGetFlushInfo(nullptr, &flush);
    EXPECT_EQ(flush.flushInProgress, 0u);
    EXPECT_EQ(camera_node_test::flushQueries(), 3);
}

TEST_F(CameraNode, DefaultNegotiationIntersectsConsumers) {
    VyxBufferRequirement consumers[2] = {{100, 100, 4000, 3000, 1920, 1080}, {640, 480, 3840, 2160, 4000, 3000}};
    VyxOutputPortQueryBufferInfo out = {0, 2, consumers, {}};
    VyxInputPortQueryBufferInfo in = {0, {}};
    VyxNodeQueryBufferInfo info = {sizeof info, 1, nullptr, &out, 1, &in, {0, 0}};
    ASSERT_EQ(VyxNodeUtils::DefaultBufferNegotiation(&info), 0);
    EXPECT_EQ(out.outputBufferOption.minWidth, 640u);
    EXPECT_EQ(out.outputBufferOption.maxWidth, 3840u);
    EXPECT_EQ(out.outputBufferOption.optimalWidth, 3840u); // 4000 wanted, cut to what all accept
    EXPECT_EQ(out.outputBufferOption.optimalHeight, 2160u);
    EXPECT_EQ(in.inputBufferOption.maxHeight, 2160u);

    consumers[1].minWidth = 4001;
    EXPECT_EQ(VyxNodeUtils::DefaultBufferNegotiation(&info), VyxResultEFailed);
}

TEST_F(CameraNode, HostFramesAreSemiPlanar) {
    camera_node_test::HostFrame f(VYX_FORMAT_NV21, 64, 48, 80, 50, 2);
    const VyxImageList& l = f.constList();
    EXPECT_EQ(l.numberOfPlanes, 2u);
    EXPECT_EQ(l.planeSize[0], 80u * 50u);
    EXPECT_EQ(l.planeSize[1], 80u * 25u);
    EXPECT_EQ(l.format.planes[1].height, 24u);
    EXPECT_NE(f.at(0, 0, 3, 5), f.at(1, 0, 3, 5));
    EXPECT_NE(f.at(0, 0, 3, 5), f.at(0, 0, 3, 6));
}

} // namespace
