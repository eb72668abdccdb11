#include "qyx_bluvan.h"
#include "qyx_bluvan_test.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

class QyxBluvan : public ::testing::Test {
protected:
    void SetUp() override { qyx_bluvan_test::reset(); }
    void TearDown() override { qyx_bluvan_test::reset(); }
};

TEST_F(QyxBluvan, InitRecordMatchesTheEngineLayout) {
    EXPECT_EQ(sizeof(QYX_BLUVAN_INIT_PARAM), 112u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, pCaliData), 24u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, window), 40u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, i32FrameWidth), 72u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, i32Width), 88u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, caliResolution), 96u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_VERSION, pVersion), 32u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_VERSION, pBuildDate), 40u);
}

TEST_F(QyxBluvan, EnginesAnswerByModeAndEnd) {
    qyx_bluvan_test::ZoomAnswer a;
    a.rects[0] = {1, 2, 3, 4};
    a.rects[1] = {5, 6, 7, 8};
    a.flags[1] = 1;
    qyx_bluvan_test::setZoomAnswer(3, a);
    qyx_bluvan_test::setInitResult(5, 9);

    QYX_BLUVAN_INIT_PARAM p = {};
    p.i32PrimaryCameraIndex = 1;
    QYX_BLUVAN_HANDLE snap = nullptr, prev = nullptr;
    EXPECT_EQ(QYX_BLUVAN_Init(&snap, &p, 3), 0);
    EXPECT_NE(snap, nullptr);
    EXPECT_EQ(QYX_BLUVAN_Init(&prev, &p, 5), 9);
    EXPECT_EQ(prev, nullptr);
    ASSERT_EQ(qyx_bluvan_test::initCalls().size(), 2u);
    EXPECT_EQ(qyx_bluvan_test::initCalls()[0].param.i32PrimaryCameraIndex, 1);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 1);

    __tag_rect* rects[2] = {};
    int32_t* flags[2] = {};
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(snap, {0, 0, 9, 9}, rects, flags), 0);
    ASSERT_NE(rects[1], nullptr);
    EXPECT_EQ(rects[0]->right, 3);
    EXPECT_EQ(rects[1]->bottom, 8);
    EXPECT_EQ(*flags[1], 1);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(nullptr, {0, 0, 9, 9}, rects, flags), 2);
    ASSERT_EQ(qyx_bluvan_test::zoomCalls().size(), 2u);
    EXPECT_EQ(qyx_bluvan_test::zoomCalls()[0].mode, 3);
    EXPECT_EQ(qyx_bluvan_test::zoomCalls()[1].mode, -1);

    EXPECT_EQ(QYX_BLUVAN_Uninit(&snap), 0);
    EXPECT_EQ(snap, nullptr);
    EXPECT_EQ(QYX_BLUVAN_Uninit(&snap), 2);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);
}

TEST_F(QyxBluvan, ScriptedRatiosNullRectsAndCalibration) {
    QYX_BLUVAN_INIT_PARAM p = {};
    QYX_BLUVAN_HANDLE h = nullptr;
    ASSERT_EQ(QYX_BLUVAN_Init(&h, &p, 10), 0);
    qyx_bluvan_test::setFovRatios(10, 0.5f, 2.0f);
    float r0 = 1, r1 = 1;
    EXPECT_EQ(QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(h, &r0, &r1), 0);
    EXPECT_EQ(r0, 0.5f);
    EXPECT_EQ(r1, 2.0f);

    qyx_bluvan_test::ZoomAnswer a;
    a.nullRects = true;
    qyx_bluvan_test::setZoomAnswer(10, a);
    __tag_rect* rects[2] = {};
    int32_t* flags[2] = {};
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {}, rects, flags), 0);
    EXPECT_EQ(rects[0], nullptr);

    qyx_bluvan_test::setMinViewRatioResult(10, 4);
    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(h, 0.5f), 4);

    qyx_bluvan_test::setCaliInfo(0, {1, 2, 3, 4});
    QYX_BLUVAN_CALI_INPUT in = {&p, 7, 0};
    QYX_BLUVAN_CALI_INFO out = {};
    EXPECT_EQ(QYX_BLUVAN_GetCaliInfo(&in, &out), 0);
    EXPECT_EQ(out.i32UltraWideCaliHeight, 4);
    EXPECT_EQ(qyx_bluvan_test::caliInfoCalls()[0].i32CaliLen, 7);
    qyx_bluvan_test::setVersion(false);
    EXPECT_EQ(QYX_BLUVAN_GetVersion(), nullptr);
}

} // namespace
