#include "qyx_bluvan.h"
#include "qyx_bluvan_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

class QyxBluvan : public ::testing::Test {
protected:
    void SetUp() override { qyx_bluvan_test::reset(); }
    void TearDown() override { qyx_bluvan_test::reset(); }
};

TEST_F(QyxBluvan, InitRecordMatchesTheEngineLayout) {
    // The two windows of four 32-bit values fill bytes 40 to 71, which puts i32FrameWidth at 72.
    // The pointer offsets assume a build with 8-byte pointers.
    EXPECT_EQ(sizeof(QYX_BLUVAN_INIT_PARAM), 112u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, pCaliData), 24u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, window), 40u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, i32FrameWidth), 72u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, i32Width), 88u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_INIT_PARAM, caliResolution), 96u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_VERSION, pVersion), 32u);
    EXPECT_EQ(offsetof(QYX_BLUVAN_VERSION, pBuildDate), 40u);
}

// Two cameras of 4000 x 3000: slot 0 sees 90 degrees, slot 1 2 atan(1/2), so slot 0's view is twice slot 1's.
QYX_BLUVAN_INIT_PARAM twoCameras(int32_t primary) {
    // Fields not assigned below stay zero, so the record carries no calibration data.
    QYX_BLUVAN_INIT_PARAM p = {};
    p.i32PrimaryCameraIndex = primary;
    p.fFov[0] = 90.0f;
    // About 53.13 degrees. The half-angle tangents are tan 45 = 1 for slot 0 and 0.5 for slot 1,
    // which gives the ratio of 2.
    p.fFov[1] = float(2.0 * std::atan(0.5) * 180.0 / M_PI);
    for (int k = 0; k < 2; ++k)
        p.window[k] = {4000, 3000, 4000, 3000};
    return p;
}

TEST_F(QyxBluvan, CalibrationResolutionsComeFromTheData) {
    std::vector<unsigned char> data = qyx_bluvan_test::caliData({4000, 3000, 4608, 3456});
    const struct {
        const char* what;
        const void* ptr;
        int32_t len;
        int32_t result;
    } cases[] = {
        {"whole", data.data(), 16, 0},
        {"longer", data.data(), 20, 0}, // only the first 16 bytes are read
        {"short", data.data(), 15, 2},
        {"no data", nullptr, 16, 2},
        {"negative length", data.data(), -1, 2},
    };
    for (const auto& c : cases) {
        QYX_BLUVAN_CALI_INPUT in = {c.ptr, c.len, 0};
        // The -1 values show whether a refused call wrote anything to the output.
        QYX_BLUVAN_CALI_INFO out = {-1, -1, -1, -1};
        EXPECT_EQ(QYX_BLUVAN_GetCaliInfo(&in, &out), c.result) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(out.i32WideCaliWidth, 4000);
            EXPECT_EQ(out.i32WideCaliHeight, 3000);
            EXPECT_EQ(out.i32UltraWideCaliWidth, 4608);
            EXPECT_EQ(out.i32UltraWideCaliHeight, 3456);
        } else {
            EXPECT_EQ(out.i32WideCaliWidth, -1) << c.what;
        }
    }
    // The length is right here, but a zero dimension alone is enough for a refusal.
    std::vector<unsigned char> zero = qyx_bluvan_test::caliData({4000, 0, 4608, 3456});
    QYX_BLUVAN_CALI_INPUT in = {zero.data(), 16, 0};
    QYX_BLUVAN_CALI_INFO out = {};
    EXPECT_EQ(QYX_BLUVAN_GetCaliInfo(&in, &out), 2);
    EXPECT_EQ(QYX_BLUVAN_GetCaliInfo(nullptr, &out), 2);
    EXPECT_EQ(QYX_BLUVAN_GetCaliInfo(&in, nullptr), 2);
    // Five table cases and the zero-height call make six. The two calls with a null argument are
    // not recorded.
    EXPECT_EQ(qyx_bluvan_test::caliInfoCalls().size(), 6u);
}

TEST_F(QyxBluvan, EnginesStartOnlyOnAUsableRecord) {
    const struct {
        const char* what;
        // Each case damages one field of a record that Init otherwise accepts, so a refusal can be
        // traced to that field.
        void (*spoil)(QYX_BLUVAN_INIT_PARAM&);
    } cases[] = {
        {"primary slot 2", [](QYX_BLUVAN_INIT_PARAM& p) { p.i32PrimaryCameraIndex = 2; }},
        {"negative primary slot", [](QYX_BLUVAN_INIT_PARAM& p) { p.i32PrimaryCameraIndex = -1; }},
        {"zero angle", [](QYX_BLUVAN_INIT_PARAM& p) { p.fFov[1] = 0.0f; }},
        {"half turn", [](QYX_BLUVAN_INIT_PARAM& p) { p.fFov[0] = 180.0f; }},
        {"NaN angle", [](QYX_BLUVAN_INIT_PARAM& p) { p.fFov[0] = std::nanf(""); }},
        {"zero active width", [](QYX_BLUVAN_INIT_PARAM& p) { p.window[1].i32ActiveWidth = 0; }},
    };
    for (const auto& c : cases) {
        QYX_BLUVAN_INIT_PARAM p = twoCameras(1);
        c.spoil(p);
        QYX_BLUVAN_HANDLE h = nullptr;
        EXPECT_EQ(QYX_BLUVAN_Init(&h, &p, 3), 2) << c.what;
        EXPECT_EQ(h, nullptr) << c.what;
    }
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);

    QYX_BLUVAN_INIT_PARAM p = twoCameras(1);
    // Only mode 5 is scripted to fail, so the mode 3 engine below still starts from the same
    // record.
    qyx_bluvan_test::setInitResult(5, 9);
    QYX_BLUVAN_HANDLE snap = nullptr, prev = nullptr;
    EXPECT_EQ(QYX_BLUVAN_Init(&snap, &p, 3), 0);
    EXPECT_NE(snap, nullptr);
    EXPECT_EQ(QYX_BLUVAN_Init(&prev, &p, 5), 9);
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(qyx_bluvan_test::initCalls().back().mode, 5);
    // Only snap counts; the failed Init left no engine behind.
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 1);

    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(snap, 0.502f), 0);
    // Exact float equality is right here because the value is stored and read back without
    // arithmetic.
    EXPECT_EQ(qyx_bluvan_test::minViewRatio(snap), 0.502f);
    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(snap, 0.0f), 2);
    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(snap, std::nanf("")), 2);
    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(nullptr, 0.5f), 2);
    // A scripted failure must also leave the stored ratio as it was, so 0.502 is expected after
    // the attempt to set 0.6.
    qyx_bluvan_test::setMinViewRatioResult(3, 4);
    EXPECT_EQ(QYX_BLUVAN_SetMinViewRatio(snap, 0.6f), 4);
    EXPECT_EQ(qyx_bluvan_test::minViewRatio(snap), 0.502f);

    EXPECT_EQ(QYX_BLUVAN_Uninit(&snap), 0);
    EXPECT_EQ(snap, nullptr);
    // The first Uninit cleared the handle, so the second one meets a null handle and is refused.
    EXPECT_EQ(QYX_BLUVAN_Uninit(&snap), 2);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);
}

TEST_F(QyxBluvan, FovRatiosAreTangentRatiosAgainstThePrimary) {
    // With slot 1 as primary, slot 0 gives 1 / 0.5 = 2. With slot 0 as primary, slot 1 gives 0.5 /
    // 1 = 0.5. The primary itself is 1 in both.
    const struct {
        int32_t primary;
        float r0, r1;
    } cases[] = {{1, 2.0f, 1.0f}, {0, 1.0f, 0.5f}};
    for (const auto& c : cases) {
        QYX_BLUVAN_INIT_PARAM p = twoCameras(c.primary);
        QYX_BLUVAN_HANDLE h = nullptr;
        ASSERT_EQ(QYX_BLUVAN_Init(&h, &p, 5), 0);
        float r0 = 0, r1 = 0;
        EXPECT_EQ(QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(h, &r0, &r1), 0);
        EXPECT_NEAR(r0, c.r0, 1e-6);
        EXPECT_NEAR(r1, c.r1, 1e-6);
        QYX_BLUVAN_Uninit(&h);
    }
    // 7 is a value no case produces, so it shows that the refused call left the output alone.
    float r0 = 7, r1 = 7;
    EXPECT_EQ(QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(nullptr, &r0, &r1), 2);
    EXPECT_EQ(r0, 7.0f);

    QYX_BLUVAN_INIT_PARAM p = twoCameras(1);
    QYX_BLUVAN_HANDLE h = nullptr;
    ASSERT_EQ(QYX_BLUVAN_Init(&h, &p, 10), 0);
    // The scripted pair replaces the geometry, which would give 2 and 1 for this record.
    qyx_bluvan_test::setFovRatios(10, 0.5f, 3.0f);
    EXPECT_EQ(QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(h, &r0, &r1), 0);
    EXPECT_EQ(r0, 0.5f);
    EXPECT_EQ(r1, 3.0f);
    // Two table cases, the null handle and the scripted call. Unlike the calibration record, this
    // count includes the call refused for a null argument.
    EXPECT_EQ(qyx_bluvan_test::fovRatioCalls(), 4);
}

TEST_F(QyxBluvan, ZoomCropsFollowTheCentredGeometry) {
    // Slot 0 sees twice slot 1's view: slot 1's whole array is slot 0's centre half.
    const struct {
        int32_t primary;
        // Edges are inclusive, so 0 to 3999 spans 4000 pixels. Crops scale about the array centre:
        // for primary 1 the full span [0, 4000) halves around 2000 to [1000, 3000), written 1000
        // to 2999. The corner zoom [3998, 4000) becomes [2999, 3000), a single pixel. For primary
        // 0 the span doubles instead, to [-2000, 6000), which leaves slot 1's array and so clears
        // its flag.
        __tag_rect zoom, slot0, slot1;
        int32_t flag0, flag1;
    } cases[] = {
        {1, {0, 0, 3999, 2999}, {1000, 750, 2999, 2249}, {0, 0, 3999, 2999}, 1, 1},          // zoom 1
        {1, {1000, 750, 2999, 2249}, {1500, 1125, 2499, 1874}, {1000, 750, 2999, 2249}, 1, 1}, // zoom 2
        {1, {3998, 2998, 3999, 2999}, {2999, 2249, 2999, 2249}, {3998, 2998, 3999, 2999}, 1, 1}, // corner
        {0, {1000, 750, 2999, 2249}, {1000, 750, 2999, 2249}, {0, 0, 3999, 2999}, 1, 1},
        // The narrower camera cannot see the wider one's whole view.
        {0, {0, 0, 3999, 2999}, {0, 0, 3999, 2999}, {-2000, -1500, 5999, 4499}, 1, 0},
    };
    for (const auto& c : cases) {
        QYX_BLUVAN_INIT_PARAM p = twoCameras(c.primary);
        QYX_BLUVAN_HANDLE h = nullptr;
        ASSERT_EQ(QYX_BLUVAN_Init(&h, &p, 3), 0);
        // The call fills these arrays with pointers to its results, one per slot; the caller
        // provides no rectangles of its own.
        __tag_rect* rects[2] = {};
        int32_t* flags[2] = {};
        ASSERT_EQ(QYX_BLUVAN_GetZoomVal(h, c.zoom, rects, flags), 0);
        ASSERT_NE(rects[0], nullptr);
        ASSERT_NE(flags[1], nullptr);
        const __tag_rect* want[2] = {&c.slot0, &c.slot1};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(rects[k]->left, want[k]->left) << c.zoom.left << " slot " << k;
            EXPECT_EQ(rects[k]->top, want[k]->top) << c.zoom.left << " slot " << k;
            EXPECT_EQ(rects[k]->right, want[k]->right) << c.zoom.left << " slot " << k;
            EXPECT_EQ(rects[k]->bottom, want[k]->bottom) << c.zoom.left << " slot " << k;
        }
        EXPECT_EQ(*flags[0], c.flag0);
        EXPECT_EQ(*flags[1], c.flag1);
        // The engine ends only after the results have been read through the pointers it gave out.
        QYX_BLUVAN_Uninit(&h);
    }
}

TEST_F(QyxBluvan, ZoomRefusalsAndForcedAnswers) {
    QYX_BLUVAN_INIT_PARAM p = twoCameras(1);
    QYX_BLUVAN_HANDLE h = nullptr;
    ASSERT_EQ(QYX_BLUVAN_Init(&h, &p, 3), 0);
    __tag_rect* rects[2] = {};
    int32_t* flags[2] = {};
    // With inclusive edges, left 10 and right 9 span 9 - 10 + 1 = 0 pixels.
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {10, 0, 9, 9}, rects, flags), 2); // empty zoom
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {0, 10, 9, 9}, rects, flags), 2);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(nullptr, {0, 0, 9, 9}, rects, flags), 2);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {0, 0, 9, 9}, nullptr, flags), 2);
    // None of the four refused calls may write to the output arrays.
    EXPECT_EQ(rects[0], nullptr);
    // Extreme zooms saturate rather than overflow.
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, rects, flags), 0);
    // Slot 1 is the primary, so its crop is the zoom itself and the extremes come back unchanged.
    EXPECT_EQ(rects[1]->left, INT32_MIN);
    EXPECT_EQ(rects[1]->right, INT32_MAX);

    qyx_bluvan_test::ZoomAnswer a;
    a.rects[0] = {1, 2, 3, 4};
    a.rects[1] = {5, 6, 7, 8};
    a.flags[1] = 1;
    // The script is keyed by mode 3, the mode h was started with, and replaces the computed crops.
    qyx_bluvan_test::setZoomAnswer(3, a);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {0, 0, 9, 9}, rects, flags), 0);
    EXPECT_EQ(rects[0]->right, 3);
    EXPECT_EQ(rects[1]->bottom, 8);
    EXPECT_EQ(*flags[1], 1);
    // Success with null rectangle pointers is a separate case that callers have to cope with.
    a.nullRects = true;
    qyx_bluvan_test::setZoomAnswer(3, a);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {0, 0, 9, 9}, rects, flags), 0);
    EXPECT_EQ(rects[0], nullptr);
    a.result = 6;
    qyx_bluvan_test::setZoomAnswer(3, a);
    EXPECT_EQ(QYX_BLUVAN_GetZoomVal(h, {0, 0, 9, 9}, rects, flags), 6);

    auto calls = qyx_bluvan_test::zoomCalls();
    // Four refusals, the extreme zoom and three scripted answers: refused calls are recorded too.
    // Entry 2 used a null handle, so there was no engine to take a mode from and it holds -1.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[2].mode, -1);
    EXPECT_EQ(calls[0].zoom.left, 10);
    qyx_bluvan_test::setVersion(false);
    EXPECT_EQ(QYX_BLUVAN_GetVersion(), nullptr);
    QYX_BLUVAN_Uninit(&h);
}

} // namespace
