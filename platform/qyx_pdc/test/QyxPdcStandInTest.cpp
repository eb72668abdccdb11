#include "qyx_pdc.h"
#include "qyx_pdc_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

class QyxPdc : public ::testing::Test {
protected:
    void SetUp() override { qyx_pdc_test::reset(); }
    void TearDown() override { qyx_pdc_test::reset(); }
};

TQIM_OFFSCREEN image(std::vector<uint8_t>& y, std::vector<uint8_t>& uv, int32_t w, int32_t h, int32_t pitch) {
    y.assign(size_t(pitch) * h, 0);
    uv.assign(size_t(pitch) * h / 2, 0);
    TQIM_OFFSCREEN img = {QYX_PAF_NV12, w, h, {y.data(), uv.data(), nullptr, nullptr}, {pitch, pitch, 0, 0}};
    return img;
}

TEST_F(QyxPdc, ProcessInvertsLumaAndCopiesChroma) {
    QYX_PDC_HANDLE h = nullptr;
    ASSERT_EQ(QYX_PDC_Init(&h, 1), 0);
    std::vector<uint8_t> sy, suv, dy, duv;
    TQIM_OFFSCREEN src = image(sy, suv, 6, 4, 8);
    TQIM_OFFSCREEN dst = image(dy, duv, 6, 4, 10);
    for (size_t i = 0; i < sy.size(); ++i)
        sy[i] = uint8_t(i);
    for (size_t i = 0; i < suv.size(); ++i)
        suv[i] = uint8_t(200 - i);
    QYX_PDC_RECT faces[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    uint32_t orients[2] = {3, 4};
    QYX_PDC_FACE_INFO faceInfo = {2, faces, orients};
    QYX_PDC_RECT region = {0, 0, 5, 3};
    QYX_PDC_PROCESS_PARAM param = {&faceInfo, &region, nullptr, nullptr};
    ASSERT_EQ(QYX_PDC_Process(h, &src, &dst, &param, 0.65f), 0);
    EXPECT_EQ(dy[10 * 2 + 3], uint8_t(255 - (8 * 2 + 3)));
    EXPECT_EQ(dy[6], 0); // beyond the width: untouched
    EXPECT_EQ(duv[10 + 5], suv[8 + 5]);
    auto calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].faces[1].right, 7);
    EXPECT_EQ(calls[0].orients[0], 3u);
    EXPECT_EQ(calls[0].region.right, 5);
    EXPECT_EQ(calls[0].intensity, 0.65f);
    EXPECT_TRUE(calls[0].reservedNull);

    dst.i32Width = 4; // sizes differ: refused, nothing written
    dy.assign(dy.size(), 0);
    EXPECT_NE(QYX_PDC_Process(h, &src, &dst, &param, 0.65f), 0);
    EXPECT_EQ(dy[0], 0);
    EXPECT_EQ(QYX_PDC_Uninit(&h), 0);
    EXPECT_EQ(h, nullptr);
}

TEST_F(QyxPdc, ScriptedFailuresAndCalibration) {
    qyx_pdc_test::setResult(qyx_pdc_test::kInit, 9);
    QYX_PDC_HANDLE h = nullptr;
    EXPECT_EQ(QYX_PDC_Init(&h, 0), 9);
    EXPECT_EQ(h, nullptr);
    qyx_pdc_test::setInitLeavesHandle(true);
    EXPECT_EQ(QYX_PDC_Init(&h, 0), 9);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 1);
    EXPECT_EQ(QYX_PDC_Uninit(&h), 0);

    qyx_pdc_test::setResult(qyx_pdc_test::kInit, 0);
    ASSERT_EQ(QYX_PDC_Init(&h, 1), 0);
    uint8_t cali[256] = {7};
    EXPECT_EQ(QYX_PDC_SET_CaliData(h, cali, 256), 0);
    ASSERT_EQ(qyx_pdc_test::caliData().size(), 1u);
    EXPECT_EQ(qyx_pdc_test::caliData()[0].size(), 256u);
    EXPECT_EQ(QYX_PDC_SET_SizeAndFov(h, 4608, 3456, 119.0f), 0);
    EXPECT_EQ(qyx_pdc_test::sizeAndFovCalls()[0].fov, 119.0f);
    qyx_pdc_test::setCaliSize(10, 20);
    QYX_PDC_CALI_SIZE size = {};
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 0);
    EXPECT_EQ(size.i32CaliHeight, 20);
    qyx_pdc_test::setResult(qyx_pdc_test::kCaliSize, 4);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 4);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(nullptr, &size), 2);
    EXPECT_EQ(qyx_pdc_test::initModes(), (std::vector<int32_t>{0, 0, 1}));
}

} // namespace
