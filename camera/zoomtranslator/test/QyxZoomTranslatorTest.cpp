// zoomxlate loaded by file name and driven through its exported functions, as the host does.
#include "QyxZoomTranslator.h"

#include "android_test.h"
#include "qyx_bluvan_test.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The types are taken from the header's declarations, so calls through these pointers are checked
// against the same signatures the library is built from.
struct Api {
    decltype(&QyxZoomTranslator_Init) init = nullptr;
    decltype(&QyxZoomTranslator_Deinit) deinit = nullptr;
    decltype(&QyxZoomTranslator_Destroy) destroy = nullptr;
    decltype(&QyxZoomTranslator_GetTranslatedZoom) zoom = nullptr;
    decltype(&QyxZoomTranslator_GetTranslatedRect) rect = nullptr;
};

// The static local loads the library once for the whole test process. If loading fails the
// pointers stay null, and the first assertion in SetUp reports the dlerror text.
const Api& api() {
    static Api a = [] {
        Api r;
        // RTLD_LOCAL keeps the library's symbols out of the global scope, so the tests reach its
        // functions through dlsym, as a host would.
        void* lib = dlopen(ZOOMXLATE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib)
            return r;
        r.init = reinterpret_cast<decltype(r.init)>(dlsym(lib, "QyxZoomTranslator_Init"));
        r.deinit = reinterpret_cast<decltype(r.deinit)>(dlsym(lib, "QyxZoomTranslator_Deinit"));
        r.destroy = reinterpret_cast<decltype(r.destroy)>(dlsym(lib, "QyxZoomTranslator_Destroy"));
        r.zoom = reinterpret_cast<decltype(r.zoom)>(dlsym(lib, "QyxZoomTranslator_GetTranslatedZoom"));
        r.rect = reinterpret_cast<decltype(r.rect)>(dlsym(lib, "QyxZoomTranslator_GetTranslatedRect"));
        return r;
    }();
    return a;
}

QyxZoomCameraInfo camera(int32_t id, int32_t sensorW, int32_t sensorH, int32_t activeW, int32_t activeH, float focalMm,
                         float pixelUm) {
    QyxZoomCameraInfo c;
    // Clears the reserved bytes and the calibration fields as well; useCali fills the latter for
    // the first camera.
    std::memset(&c, 0, sizeof c);
    c.cameraId = id;
    c.sensorOutputWidth = sensorW;
    c.sensorOutputHeight = sensorH;
    c.activeArrayWidth = activeW;
    c.activeArrayHeight = activeH;
    c.focalLengthMm = focalMm;
    c.pixelSizeUm = pixelUm;
    c.horizontalBinning = 1;
    c.verticalBinning = 1;
    c.adjustedFovRatio = 7.0f; // the host's value must not be used
    return c;
}

// Diagonal field of view in degrees, in double precision.
double fovDegrees(const QyxZoomCameraInfo& c) {
    // In millimetres. The fixture's wide camera has 5000 pixels of 0.8 um, 4 mm, which behind 4.7
    // mm is about 46 degrees; the ultra-wide one has 5.76 mm behind 1.7 mm, about 119.
    double diag = std::hypot(double(c.activeArrayWidth), double(c.activeArrayHeight)) * c.pixelSizeUm / 1000.0;
    return 2.0 * std::atan(diag / 2.0 / c.focalLengthMm) * 180.0 / M_PI;
}

// Holds a valid two-camera setup that a test changes before it calls initOk. Tests with a table
// call SetUp, and mostly TearDown, themselves for each case, so both have to work repeatedly on
// one object.
class ZoomTranslator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(api().init, nullptr) << dlerror();
        ASSERT_NE(api().rect, nullptr);
        // Drops recorded engine calls and configured answers, so a test must set its own answers
        // after SetUp.
        qyx_bluvan_test::reset();
        android_test::clearLog();
        std::memset(&params, 0, sizeof params);
        params.frameWidth = 4000;
        params.frameHeight = 3000;
        // Position 0: the wide camera; position 1: the ultra-wide one.
        params.cameras[0] = camera(0, 4000, 3000, 4000, 3000, 4.7f, 0.8f);
        // The wider camera is placed second on purpose: slots and positions then differ, and code
        // that mixes them up gives wrong results.
        params.cameras[1] = camera(2, 4608, 3456, 4608, 3456, 1.7f, 1.0f);
        params.cameraCount = 2;
        params.defaultAppCameraId = 0;
        // Here the wide resolution comes first and the ultra-wide second, while the engine record
        // expects them the other way round.
        useCali({4000, 3000, 4608, 3456});
    }
    // The dual-camera calibration data, handed over by the first camera record.
    void useCali(const QYX_BLUVAN_CALI_INFO& resolutions) {
        // params points into this vector, so the pointer and length are set again whenever its
        // content changes, and the vector must live as long as params is used.
        cali = qyx_bluvan_test::caliData(resolutions);
        params.cameras[0].pDualCalibData = cali.data();
        params.cameras[0].dualCalibDataLen = int32_t(cali.size());
    }
    // Checks for left-over engines after each test, including those that expect Init to fail.
    void TearDown() override {
        if (handle)
            api().destroy(handle);
        EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);
        qyx_bluvan_test::reset();
    }
    // A failed ASSERT here leaves this helper but not the test that called it.
    void initOk() {
        ASSERT_EQ(api().init(&params, &handle), QYX_ZOOM_OK);
        ASSERT_NE(handle, nullptr);
    }
    static bool logged(const char* text) { return android_test::logContains("PELLIX_DEBUG", text); }

    QyxZoomInitParams params;
    std::vector<unsigned char> cali;
    QyxZoomTranslatorHandle handle = nullptr;
};

// Follows the default setup into the engine: the two init calls, the record they get, the
// calibration query and the minimum ratio.
TEST_F(ZoomTranslator, InitFillsTheEngineRecordWidestFirst) {
    initOk();
    auto calls = qyx_bluvan_test::initCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, 5);
    EXPECT_EQ(calls[1].mode, 3);
    const QYX_BLUVAN_INIT_PARAM& r = calls[1].param;
    // The primary camera has id 0 and position 0, but as the narrower of the two it sits in slot
    // 1.
    EXPECT_EQ(r.i32PrimaryCameraIndex, 1);
    EXPECT_EQ(r.i32CameraId[0], 2);
    EXPECT_EQ(r.i32CameraId[1], 0);
    EXPECT_NEAR(r.fFov[0], fovDegrees(params.cameras[1]), 1e-3);
    EXPECT_NEAR(r.fFov[1], fovDegrees(params.cameras[0]), 1e-3);
    EXPECT_EQ(r.window[0].i32ActiveWidth, 4608);
    EXPECT_EQ(r.window[1].i32ActiveHeight, 3000);
    // The frame and the sensor are both 4:3, so the crop is the full sensor, and the calibration
    // has the size of the active array: the window stays 4608 wide.
    EXPECT_EQ(r.window[0].i32FetchWidth, 4608);
    EXPECT_EQ(r.window[1].i32FetchHeight, 3000);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(r.i32FrameWidth[k], 4000);
        EXPECT_EQ(r.i32FrameHeight[k], 3000);
    }
    EXPECT_EQ(r.i32Width, 4000);
    EXPECT_EQ(r.i32Height, 3000);
    EXPECT_EQ(r.pCaliData, cali.data());
    EXPECT_EQ(r.i32CaliLen, 16);
    EXPECT_EQ(r.caliResolution[0].i32Width, 4608); // ultra-wide first
    EXPECT_EQ(r.caliResolution[1].i32Width, 4000);
    // Byte comparison: the checks made above on the snapshot record then hold for the preview
    // record too.
    EXPECT_EQ(std::memcmp(calls[0].raw, calls[1].raw, sizeof calls[0].raw), 0);
    // Unused words of the record stay zero.
    EXPECT_EQ(r.reserved0, 0);
    EXPECT_EQ(r.reserved1, 0);

    auto cali = qyx_bluvan_test::caliInfoCalls();
    ASSERT_EQ(cali.size(), 1u);
    // this-> is needed because the local list of calls hides the fixture's calibration buffer.
    EXPECT_EQ(cali[0].pCaliData, this->cali.data());
    EXPECT_EQ(cali[0].i32CaliLen, 16);

    auto ratios = qyx_bluvan_test::minViewRatioCalls();
    ASSERT_EQ(ratios.size(), 2u);
    EXPECT_EQ(ratios[0].mode, 5);
    EXPECT_EQ(ratios[1].mode, 3);
    EXPECT_EQ(ratios[0].ratio, 0.502f);
    EXPECT_EQ(ratios[1].ratio, 0.502f);
    EXPECT_TRUE(logged("QYZoomTranslator (primaryCameraId = 0 ) (primaryCameraIndex = 1 )"));
    EXPECT_TRUE(logged("pellix BLUVAN version:BLUVAN-host-1.0 BuildDate:2026-12-01"));
    EXPECT_FALSE(logged("Using the customized zoom translation implementation")); // level 2 is dropped
}

// Observes the crop through the fetch window, since the crop itself does not leave the translator.
// Both cameras of a case are alike, so the two slots must give the same numbers whatever the sort
// does.
TEST_F(ZoomTranslator, FrontEndCropFollowsTheFrameShape) {
    const struct {
        int32_t frameW, frameH, sensorW, sensorH, binning;
        float caliScale;
        int32_t fetchW, fetchH;
    } cases[] = {
        {4000, 2250, 4000, 3000, 1, 1.0f, 4000, 2250}, // frame wider by > 0.1: height from the width
        {1336, 1000, 2000, 1500, 1, 1.0f, 2000, 1500}, // within 0.01: unchanged
        {2100, 1500, 2000, 1500, 1, 1.0f, 2100, 1500}, // wider by 0.067: width from the height
        {1500, 1500, 2000, 1500, 1, 1.0f, 1500, 1500}, // narrower frame: width from the height
        {4000, 3000, 2000, 1500, 2, 1.0f, 4000, 3000}, // binning scales the crop
        {4000, 2250, 4000, 3000, 1, 0.5f, 2000, 1126}, // calibration at half size; 1125 up to even
        {4000, 3000, 2001, 1500, 1, 1.0f, 2002, 1500}, // fetch rounded up to even
        {1920, 1080, 4002, 3000, 1, 0.25f, 1000, 564},  // crop height 2251 up to 2252, a quarter is 563, up to 564
    };
    for (const auto& c : cases) {
        SetUp();
        params.frameWidth = c.frameW;
        params.frameHeight = c.frameH;
        for (int i = 0; i < 2; ++i) {
            params.cameras[i] = camera(i, c.sensorW, c.sensorH, 4608, 3456, 4.0f, 1.0f);
            params.cameras[i].horizontalBinning = c.binning;
            params.cameras[i].verticalBinning = c.binning;
        }
        // Scaling the active array makes the calibration-to-active ratio equal caliScale. For 0.25
        // the calibration is 1152 x 864, large enough not to limit the expected 1000 x 564.
        int32_t caliW = int32_t(4608 * c.caliScale), caliH = int32_t(3456 * c.caliScale);
        useCali({caliW, caliH, caliW, caliH});
        initOk();
        const QYX_BLUVAN_INIT_PARAM r = qyx_bluvan_test::initCalls().back().param;
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(r.window[k].i32FetchWidth, c.fetchW) << c.frameW << "x" << c.frameH;
            EXPECT_EQ(r.window[k].i32FetchHeight, c.fetchH) << c.frameW << "x" << c.frameH;
        }
        TearDown();
        // TearDown has destroyed this translator; without the null, the framework's own TearDown
        // would destroy it a second time.
        handle = nullptr;
    }
}

TEST_F(ZoomTranslator, ExtremeBinningSaturatesTheCrop) {
    // The crop is the sensor size times the binning factor: at the int32 limits, not past them.
    params.cameras[0].horizontalBinning = INT32_MIN;
    // 3456 times this factor is far beyond int32, so the crop height has to stop at the limit.
    params.cameras[1].verticalBinning = INT32_MAX;
    // Also centres the wide camera's crop, whose width saturates to INT32_MIN: 4000 + 2147483648
    // does not fit int32.
    initOk();
    const QYX_BLUVAN_INIT_PARAM r = qyx_bluvan_test::initCalls().back().param;
    // Slot 0 is the ultra-wide camera at position 1: its saturated height is limited by its active array.
    EXPECT_EQ(r.window[0].i32FetchHeight, 3456);
    // The ultra-wide camera's horizontal binning is still 1, so its width is the plain 4608.
    EXPECT_EQ(r.window[0].i32FetchWidth, 4608);
}

TEST_F(ZoomTranslator, FetchWindowIsLimitedByCalibrationAndActiveArray) {
    // A crop wider than the calibration resolution is cut to it.
    params.frameWidth = 4000;
    // A 2:1 frame on the 4608 x 3456 sensor asks for a height of 4608 / 2 = 2304.
    params.frameHeight = 2000;
    params.cameras[1] = camera(2, 4608, 3456, 4608, 3456, 1.7f, 1.0f);
    // The calibration width still equals the active width, so the ratio is 1 and the limit on the
    // height is the one thing that cuts the window.
    useCali({4000, 3000, 4608, 2000});
    initOk();
    const QYX_BLUVAN_INIT_PARAM r = qyx_bluvan_test::initCalls().back().param;
    EXPECT_EQ(r.window[0].i32FetchWidth, 4608);
    EXPECT_EQ(r.window[0].i32FetchHeight, 2000); // 2304 by ratio, limited by the calibration height
}

// Identical sensors make the focal length alone decide the order. Equal focal lengths must keep
// the host's order, so ids {0, 1} are expected there.
TEST_F(ZoomTranslator, CamerasAreSortedFromTheWidestStably) {
    const struct {
        std::vector<float> focal; // shorter focal length, same sensor: wider view
        std::vector<int32_t> slotIds;
    } cases[] = {
        {{6.0f, 3.0f}, {1, 0}},       {{3.0f, 6.0f}, {0, 1}},
        {{4.0f, 4.0f}, {0, 1}},       {{6.0f, 3.0f, 4.0f}, {1, 2}}, // the narrowest of three takes no part
        {{4.0f, 4.0f, 4.0f}, {0, 1}},
    };
    for (const auto& c : cases) {
        SetUp();
        params.cameraCount = uint32_t(c.focal.size());
        for (size_t i = 0; i < c.focal.size(); ++i)
            params.cameras[i] = camera(int32_t(i), 4000, 3000, 4000, 3000, c.focal[i], 1.0f);
        useCali({4000, 3000, 4000, 3000});
        // The id expected in slot 1 is made the primary, so the primary index must be 1 in each
        // case, whatever the host's order.
        params.defaultAppCameraId = c.slotIds[1];
        initOk();
        const QYX_BLUVAN_INIT_PARAM r = qyx_bluvan_test::initCalls().back().param;
        EXPECT_EQ(r.i32CameraId[0], c.slotIds[0]);
        EXPECT_EQ(r.i32CameraId[1], c.slotIds[1]);
        EXPECT_EQ(r.i32PrimaryCameraIndex, 1);
        EXPECT_GE(r.fFov[0], r.fFov[1]);
        TearDown();
        handle = nullptr;
    }
}

// 4032 x 3024 shows that the width alone does not select mode 10.
TEST_F(ZoomTranslator, PreviewModeFollowsTheFrameSize) {
    const struct {
        int32_t w, h, mode;
    } cases[] = {{4032, 2268, 10}, {3840, 2160, 10}, {4000, 3000, 5}, {4032, 3024, 5}};
    for (const auto& c : cases) {
        SetUp();
        params.frameWidth = c.w;
        params.frameHeight = c.h;
        initOk();
        // Entry 0 is the preview engine, which Init starts first.
        EXPECT_EQ(qyx_bluvan_test::initCalls()[0].mode, c.mode) << c.w << "x" << c.h;
        TearDown();
        handle = nullptr;
    }
}

// A null handle is refused by each function that is given one here, and a null argument to init
// starts no engine. The translated zoom can stay uninitialised because the null handle is refused
// before it is touched.
TEST_F(ZoomTranslator, NullArgumentsCreateNothing) {
    EXPECT_EQ(api().init(nullptr, &handle), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().init(&params, nullptr), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(qyx_bluvan_test::initCalls().empty());
    EXPECT_EQ(api().deinit(nullptr), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().destroy(nullptr), QYX_ZOOM_NULL_POINTER);
    QyxUserZoom z = {0, 0, 10, 10};
    QyxTranslatedZoom out;
    EXPECT_EQ(api().zoom(nullptr, &z, &out), QYX_ZOOM_NULL_POINTER);
}

// Each case spoils one thing in a valid setup. The rows run in the order of Init's own steps, from
// the camera count to the snapshot engine's minimum ratio.
TEST_F(ZoomTranslator, FailedInitLeavesNoEngineAndNoHandle) {
    const struct {
        const char* what;
        // Runs after SetUp, so engine results set by an arrange function are not wiped by the
        // reset there.
        void (*arrange)(QyxZoomInitParams&);
        int32_t result;
        const char* message; // null: none required
    } cases[] = {
        {"one camera", [](QyxZoomInitParams& p) { p.cameraCount = 1; }, 1, nullptr},
        {"four cameras", [](QyxZoomInitParams& p) { p.cameraCount = 4; }, 1, nullptr},
        {"zero frame height", [](QyxZoomInitParams& p) { p.frameHeight = 0; }, 1, "invalid frame size"},
        {"zero active width", [](QyxZoomInitParams& p) { p.cameras[1].activeArrayWidth = 0; }, 1,
         "invalid size of camera 2"},
        {"zero sensor height", [](QyxZoomInitParams& p) { p.cameras[0].sensorOutputHeight = 0; }, 1,
         "invalid size of camera 0"},
        // The angles would be NaN or not ordered; the engines would get them.
        {"zero focal length", [](QyxZoomInitParams& p) { p.cameras[1].focalLengthMm = 0.0f; }, 1,
         "invalid optics of camera 2"},
        {"NaN pixel size", [](QyxZoomInitParams& p) { p.cameras[0].pixelSizeUm = std::nanf(""); }, 1,
         "invalid optics of camera 0"},
        {"negative pixel size", [](QyxZoomInitParams& p) { p.cameras[0].pixelSizeUm = -1.0f; }, 1,
         "invalid optics of camera 0"},
        {"short calibration", [](QyxZoomInitParams& p) { p.cameras[0].dualCalibDataLen = 8; }, 1,
         "[QYZoomTranslator] CalcDynamicFetchWindow res = 1"},
        {"no calibration", [](QyxZoomInitParams& p) { p.cameras[0].pDualCalibData = nullptr; }, 1,
         "[QYZoomTranslator] CalcDynamicFetchWindow res = 1"},
        {"primary", [](QyxZoomInitParams& p) { p.defaultAppCameraId = 9; }, 1, "(no cameraId match primary-cameraId)"},
        {"primary narrowest of three",
         [](QyxZoomInitParams& p) {
             // With 9.0 mm the third camera sees about 25 degrees against 119 and 46, so it sorts
             // last and gets no slot. Its id is known to the host's list but cannot be the
             // primary.
             p.cameraCount = 3;
             p.cameras[2] = camera(5, 4000, 3000, 4000, 3000, 9.0f, 0.8f);
             p.defaultAppCameraId = 5;
         },
         1, "(no cameraId match primary-cameraId)"},
        {"snapshot", [](QyxZoomInitParams&) { qyx_bluvan_test::setInitResult(3, 7); }, 1,
         "QYZoomTranslator::Init Qyx Engine for snapshot return error =7"},
        {"preview ratio", [](QyxZoomInitParams&) { qyx_bluvan_test::setMinViewRatioResult(5, 6); }, 1,
         "dlSetMinViewRatio ret =6"},
        {"snapshot ratio", [](QyxZoomInitParams&) { qyx_bluvan_test::setMinViewRatioResult(3, 8); }, 1,
         "dlSetMinViewRatio ret =8"},
    };
    for (const auto& c : cases) {
        // No TearDown is needed in this loop: a failed init leaves no translator, and SetUp resets
        // the engine records for the next case.
        SetUp();
        c.arrange(params);
        // A marker that is compared and not dereferenced: it shows that a failed init does not
        // write the handle.
        QyxZoomTranslatorHandle h = reinterpret_cast<QyxZoomTranslatorHandle>(0x1234);
        EXPECT_EQ(api().init(&params, &h), c.result) << c.what;
        EXPECT_EQ(h, reinterpret_cast<QyxZoomTranslatorHandle>(0x1234)) << c.what;
        // For the last three cases an engine was already running when Init failed, so this checks
        // that deleting the translator ended it.
        EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what;
        } else {
            // The camera count is checked before any engine work, so these cases must not have
            // started one.
            EXPECT_TRUE(qyx_bluvan_test::initCalls().empty()) << c.what;
        }
    }
}

// The preview engine refuses with 6, yet the snapshot engine must still be asked, and 6 is the
// value that gets logged.
TEST_F(ZoomTranslator, BothEnginesAreOfferedTheMinimumViewRatio) {
    qyx_bluvan_test::setMinViewRatioResult(5, 6);
    EXPECT_EQ(api().init(&params, &handle), QYX_ZOOM_FAILED);
    auto calls = qyx_bluvan_test::minViewRatioCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, 5);
    EXPECT_EQ(calls[1].mode, 3);
    EXPECT_TRUE(logged("dlSetMinViewRatio ret =6"));
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);
}

// Counts uninit calls through two Deinits and a Destroy: two engines, so 2 from the first call to
// the last.
TEST_F(ZoomTranslator, DeinitEndsTheEnginesOnce) {
    initOk();
    EXPECT_EQ(api().deinit(handle), QYX_ZOOM_OK);
    EXPECT_EQ(qyx_bluvan_test::uninitCalls(), 2);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 0);
    EXPECT_EQ(api().deinit(handle), QYX_ZOOM_OK);
    EXPECT_EQ(qyx_bluvan_test::uninitCalls(), 2);
    // Without engines the zoom request is refused by the vendor library.
    QyxUserZoom z = {0, 0, 100, 100};
    QyxTranslatedZoom out;
    EXPECT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_FAILED);
    // The recorded mode is -1 when the call carries no engine. The last call is the preview
    // request, because its failure returns before the snapshot engine is asked.
    EXPECT_EQ(qyx_bluvan_test::zoomCalls().back().mode, -1);
    EXPECT_EQ(api().destroy(handle), QYX_ZOOM_OK);
    EXPECT_EQ(qyx_bluvan_test::uninitCalls(), 2);
    // Already destroyed above, so TearDown must not do it again.
    handle = nullptr;
}

// Two translators run two engines each, 4 in total. Ending one must leave the other's 2 running
// and usable.
TEST_F(ZoomTranslator, TranslatorsAreIndependent) {
    initOk();
    QyxZoomTranslatorHandle other = nullptr;
    ASSERT_EQ(api().init(&params, &other), QYX_ZOOM_OK);
    ASSERT_NE(other, handle);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 4);
    EXPECT_EQ(api().destroy(other), QYX_ZOOM_OK);
    EXPECT_EQ(qyx_bluvan_test::liveEngines(), 2);
    QyxUserZoom z = {0, 0, 4000, 3000};
    QyxTranslatedZoom out;
    EXPECT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_OK);
}

// Fills the result and a reference copy with the same byte pattern, so a comparison shows which
// parts the library left alone.
class TranslatedZoom : public ZoomTranslator {
protected:
    void SetUp() override {
        ZoomTranslator::SetUp();
        std::memset(&out, 0xAB, sizeof out);
        std::memset(&untouched, 0xAB, sizeof untouched);
    }
    // Arguments are in slot order, widest camera first, not in the order of the host's list.
    static qyx_bluvan_test::ZoomAnswer answer(__tag_rect slot0, __tag_rect slot1) {
        qyx_bluvan_test::ZoomAnswer a;
        a.rects[0] = slot0;
        a.rects[1] = slot1;
        return a;
    }
    static bool same(const VyxRect& r, int32_t l, int32_t t, uint32_t w, uint32_t h) {
        return r.left == l && r.top == t && r.width == w && r.height == h;
    }
    QyxTranslatedZoom out;
    QyxTranslatedZoom untouched;
};

TEST_F(TranslatedZoom, EngineRectsLandAtTheCameraPositions) {
    initOk();
    // Slot 0 is the ultra-wide camera at position 1, slot 1 the wide one at position 0.
    qyx_bluvan_test::setZoomAnswer(5, answer({10, 20, 4009, 3019}, {100, 50, 1099, 849}));
    // Mode 3 is the snapshot engine. It gets other rectangles than preview, so swapped halves
    // would be noticed. The second one has right 4 before left 5 and is not a valid rectangle.
    qyx_bluvan_test::setZoomAnswer(3, answer({0, -8, 99, 91}, {5, 5, 4, 9}));
    QyxUserZoom z = {0, 0, 4000, 3000};
    ASSERT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_OK);

    auto calls = qyx_bluvan_test::zoomCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].mode, 5);
    EXPECT_EQ(calls[1].mode, 3);
    for (const auto& c : calls) {
        EXPECT_EQ(c.zoom.left, 0);
        EXPECT_EQ(c.zoom.top, 0);
        // Inclusive edge: 0 + 4000 - 1.
        EXPECT_EQ(c.zoom.right, 3999);
        EXPECT_EQ(c.zoom.bottom, 2999);
    }
    EXPECT_TRUE(same(out.preview.cropRegion[1], 10, 20, 4000, 3000));
    EXPECT_TRUE(same(out.preview.cropRegion[0], 100, 50, 1000, 800));
    EXPECT_TRUE(same(out.preview.cropRegionCopy[0], 100, 50, 1000, 800));
    EXPECT_EQ(out.preview.cameraId[0], 0);
    EXPECT_EQ(out.preview.cameraId[1], 2);
    // A negative top passes; right < left gets the whole active array.
    EXPECT_TRUE(same(out.snapshot.cropRegion[1], 0, -8, 100, 100));
    EXPECT_TRUE(same(out.snapshot.cropRegion[0], 0, 0, 4000, 3000));
    // The message gives sizes, not edges: width 4 - 5 + 1 = 0 and height 9 - 5 + 1 = 5.
    EXPECT_TRUE(logged("QYZoomTranslator::QyxRect2VyxRect wrong Rect from Qyx: 5,5,0,5, no crop: 0,0,4000,3000"));
    // Entries of positions without a camera and the tail keep the host's bytes.
    EXPECT_EQ(std::memcmp(&out.preview.cropRegion[2], &untouched.preview.cropRegion[2], 6 * sizeof(VyxRect)), 0);
    // Two cameras fill positions 0 and 1, so the id at position 2 must still be the pattern.
    EXPECT_EQ(out.snapshot.cameraId[2], untouched.snapshot.cameraId[2]);
    EXPECT_EQ(std::memcmp(out.preview.reserved, untouched.preview.reserved, sizeof out.preview.reserved), 0);
}

// Tries the limits of what a 4000 x 3000 camera can hold. Right 3999 is exactly 4000 wide; right
// 4000 would be 4001 and falls back to the whole active array.
TEST_F(TranslatedZoom, RefusedEngineRectsMeanNoCrop) {
    const struct {
        __tag_rect rect;
        int32_t l, t;
        uint32_t w, h;
    } cases[] = {
        {{100, 50, 1099, 849}, 100, 50, 1000, 800}, {{-1, 0, 99, 99}, 0, 0, 4000, 3000}, // negative left
        {{0, 0, 4000, 99}, 0, 0, 4000, 3000},                                            // wider than the active array
        {{0, 0, 3999, 2999}, 0, 0, 4000, 3000},                                          // exactly the active array
        {{0, 10, 99, 9}, 0, 0, 4000, 3000},                                              // bottom < top
        {{0, 0, 99, 3000}, 0, 0, 4000, 3000},                                            // taller than the active array
    };
    initOk();
    for (const auto& c : cases) {
        // The tested rectangle goes to slot 1, the wide camera, and is therefore read back at
        // position 0. Slot 0 gets a plain valid one.
        qyx_bluvan_test::setZoomAnswer(5, answer({0, 0, 9, 9}, c.rect));
        qyx_bluvan_test::setZoomAnswer(3, answer({0, 0, 9, 9}, c.rect));
        QyxUserZoom z = {0, 0, 10, 10};
        ASSERT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_OK);
        EXPECT_TRUE(same(out.preview.cropRegion[0], c.l, c.t, c.w, c.h)) << c.rect.left << "," << c.rect.right;
        EXPECT_TRUE(same(out.snapshot.cropRegionCopy[0], c.l, c.t, c.w, c.h));
    }
}

// Goes through the failures in the order in which they can occur: before the engines, in the
// preview engine, then in the snapshot engine.
TEST_F(TranslatedZoom, FailuresKeepWhatWasNotWritten) {
    initOk();
    QyxUserZoom z = {0, 0, 10, 10};
    EXPECT_EQ(api().zoom(handle, nullptr, &out), QYX_ZOOM_FAILED);
    // A null output gives 4, while the null zoom above gives 1, because a different layer refuses
    // it.
    EXPECT_EQ(api().zoom(handle, &z, nullptr), QYX_ZOOM_NULL_POINTER);
    // An empty zoom reaches the engine with right < left, which it refuses.
    QyxUserZoom empty = {10, 10, 0, 10};
    EXPECT_EQ(api().zoom(handle, &empty, &out), QYX_ZOOM_FAILED);
    // 10 + 0 - 1 = 9, one before the left edge.
    EXPECT_EQ(qyx_bluvan_test::zoomCalls().back().zoom.right, 9);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);

    qyx_bluvan_test::ZoomAnswer nullRects;
    nullRects.nullRects = true;
    // A preview engine that hands back no rectangles must also count as a failure, before anything
    // is written.
    qyx_bluvan_test::setZoomAnswer(5, nullRects);
    EXPECT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_FAILED);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0);

    qyx_bluvan_test::setZoomAnswer(5, answer({0, 0, 9, 9}, {0, 0, 9, 9}));
    qyx_bluvan_test::ZoomAnswer refused;
    refused.result = 3;
    qyx_bluvan_test::setZoomAnswer(3, refused);
    EXPECT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_FAILED);
    // The preview half was complete before the snapshot engine refused, so it stays written; the
    // snapshot half must still hold the pattern.
    EXPECT_TRUE(same(out.preview.cropRegion[0], 0, 0, 10, 10));
    EXPECT_EQ(std::memcmp(&out.snapshot, &untouched.snapshot, sizeof out.snapshot), 0);

    qyx_bluvan_test::setZoomAnswer(3, nullRects);
    EXPECT_EQ(api().zoom(handle, &z, &out), QYX_ZOOM_FAILED);
    EXPECT_EQ(std::memcmp(&out.snapshot, &untouched.snapshot, sizeof out.snapshot), 0);
}

// Two 4000 x 3000 cameras whose half-angle tangents are 0.5 (wide, position 0) and 1.0
// (ultra-wide, position 1): the wide camera's view is the ultra-wide one's centre half.
class CentredPair : public TranslatedZoom {
protected:
    void SetUp() override {
        TranslatedZoom::SetUp();
        // The diagonal is 5000 pixels of 1 um, 5 mm. Half of it, 2.5 mm, over 5.0 mm is 0.5, and
        // over the 2.5 mm of the next camera it is 1.0.
        params.cameras[0] = camera(0, 4000, 3000, 4000, 3000, 5.0f, 1.0f);
        params.cameras[1] = camera(2, 4000, 3000, 4000, 3000, 2.5f, 1.0f);
        useCali({4000, 3000, 4000, 3000});
    }
};

// The expected values follow from the factor 2 between the views. Zoom 1 on the wide camera covers
// 2000 x 1500 in the middle of the ultra-wide one, starting at (1000, 750). In the corner case, x
// = 3998 lies 1998 right of the centre, which is 999 in the ultra-wide: 2000 + 999 = 2999.
TEST_F(CentredPair, ZoomCropsOfBothCameras) {
    const struct {
        const char* what;
        int32_t primary;
        QyxUserZoom zoom;
        VyxRect wide, ultraWide;
    } cases[] = {
        {"zoom 1", 0, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}, {1000, 750, 2000, 1500}},
        {"zoom 2", 0, {1000, 750, 2000, 1500}, {1000, 750, 2000, 1500}, {1500, 1125, 1000, 750}},
        {"corner", 0, {3998, 2998, 2, 2}, {3998, 2998, 2, 2}, {2999, 2249, 1, 1}},
        // From the ultra-wide, the wide camera cannot hold zoom 1: no crop.
        {"wide outside", 2, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}, {0, 0, 4000, 3000}},
        {"ultra-wide centre", 2, {1000, 750, 2000, 1500}, {0, 0, 4000, 3000}, {1000, 750, 2000, 1500}},
    };
    for (const auto& c : cases) {
        SetUp();
        params.defaultAppCameraId = c.primary;
        initOk();
        ASSERT_EQ(api().zoom(handle, &c.zoom, &out), QYX_ZOOM_OK) << c.what;
        for (const QyxTranslatedZoomHalf* half : {&out.preview, &out.snapshot}) {
            EXPECT_TRUE(same(half->cropRegion[0], c.wide.left, c.wide.top, c.wide.width, c.wide.height)) << c.what;
            EXPECT_TRUE(same(half->cropRegion[1], c.ultraWide.left, c.ultraWide.top, c.ultraWide.width,
                             c.ultraWide.height))
                << c.what;
        }
        // Seen from the ultra-wide, zoom 1 would need 8000 x 6000 on the wide camera, starting at
        // (-2000, -1500). The message must appear in that case and in no other.
        EXPECT_EQ(logged("wrong Rect from Qyx: -2000,-1500,8000,6000, no crop: 0,0,4000,3000"),
                  std::strcmp(c.what, "wide outside") == 0)
            << c.what;
        TearDown();
        handle = nullptr;
    }
}

// Feeds a crop from the zoom translation into the rectangle mapping and expects the user's zoom
// back, which ties the two calculations together.
TEST_F(CentredPair, UltraWideCropMapsBackOntoTheUserZoom) {
    initOk();
    QyxUserZoom zoom = {1000, 750, 2000, 1500};
    ASSERT_EQ(api().zoom(handle, &zoom, &out), QYX_ZOOM_OK);
    const VyxRect& uw = out.preview.cropRegion[1];
    QyxSlaveCameraRequest request;
    std::memset(&request, 0, sizeof request);
    request.slaveCameraId = 2;
    request.mappedViewRatio = 1.0f;
    VyxRect reference = {0, 0, 4000, 3000};
    // From size to inclusive corner: the crop 1500, 1125, 1000 x 750 has its corner at (2499,
    // 1874).
    QyxCropRect in = {uw.left, uw.top, uw.left + int32_t(uw.width) - 1, uw.top + int32_t(uw.height) - 1};
    QyxCropRect back = {};
    ASSERT_EQ(api().rect(handle, &request, &reference, &in, &back), QYX_ZOOM_OK);
    // Coordinates scale by 2 about the centre; the inclusive corner lands one pixel short.
    EXPECT_NEAR(back.left, 1000, 1);
    EXPECT_NEAR(back.top, 750, 1);
    EXPECT_NEAR(back.right, 2998, 1);
    EXPECT_NEAR(back.bottom, 2248, 1);
}

// Starts from a neutral request: the slave is the primary itself, the mapped ratio is 1 and the
// reference is the full active array. Each test then changes the part it is about.
class TranslatedRect : public ZoomTranslator {
protected:
    void SetUp() override {
        ZoomTranslator::SetUp();
        std::memset(&request, 0, sizeof request);
        request.slaveCameraId = 0;
        request.mappedViewRatio = 1.0f;
        reference = {0, 0, 4000, 3000};
        in = {100, 200, 1099, 999};
        // A marker that the mappings tested here do not produce, so an output left unwritten can
        // be recognised.
        out = {-7, -7, -7, -7};
    }
    QyxSlaveCameraRequest request;
    VyxRect reference;
    QyxCropRect in;
    QyxCropRect out;
};

// With ratio 1 the scales are 1 and the margins and offsets 0, so the rectangle must come back
// unchanged.
TEST_F(TranslatedRect, PrimaryOntoItselfIsTheIdentity) {
    initOk();
    ASSERT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_OK);
    EXPECT_EQ(out.left, 100);
    EXPECT_EQ(out.top, 200);
    EXPECT_EQ(out.right, 1099);
    EXPECT_EQ(out.bottom, 999);
    EXPECT_EQ(qyx_bluvan_test::fovRatioCalls(), 1);
    api().rect(handle, &request, &reference, &in, &out);
    // The view ratios are asked for again on the second call and not kept from the first.
    EXPECT_EQ(qyx_bluvan_test::fovRatioCalls(), 2);
}

// x moves by 2 * 10 = 20, so 100 becomes 80. y moves by 3 * -1 = -3, and since the shift is
// subtracted, 200 becomes 203.
TEST_F(TranslatedRect, PixelShiftCountsInSensorPixels) {
    params.cameras[0].horizontalBinning = 2;
    params.cameras[0].verticalBinning = 3;
    initOk();
    request.pixelShiftX = 10;
    request.pixelShiftY = -1;
    ASSERT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_OK);
    EXPECT_EQ(out.left, 80);
    EXPECT_EQ(out.right, 1079);
    EXPECT_EQ(out.top, 203);
    EXPECT_EQ(out.bottom, 1002);
}

TEST_F(TranslatedRect, HandCheckedMappings) {
    // Both cameras 4000 x 3000; the slave (position 1, sorted first) sees the primary at half its view.
    params.cameras[1] = camera(2, 4000, 3000, 4000, 3000, 1.7f, 1.0f);
    initOk();
    // Set on mode 5, the preview engine, which is the one the mapping asks. The first ratio
    // belongs to slot 0 and so to the slave.
    qyx_bluvan_test::setFovRatios(5, 0.5f, 1.0f);
    request.slaveCameraId = 2;
    in = {400, 300, 3600, 2700};
    ASSERT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_OK);
    // x: 400 / 2 + 1000 = 1200; y: 300 / 2 + 750 = 900.
    EXPECT_EQ(out.left, 1200);
    EXPECT_EQ(out.top, 900);
    // 3600 / 2 + 1000 = 2800, and below it 2700 / 2 + 750 = 2100.
    EXPECT_EQ(out.right, 2800);
    EXPECT_EQ(out.bottom, 2100);

    // Mapped view ratio 2 on a reference of half width at (100, 60): offsets 1000 / 750, scale ratio 1.
    request.mappedViewRatio = 2.0f;
    reference = {100, 60, 2000, 1500};
    ASSERT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_OK);
    // 1200 from before, minus the offset 1000, plus the origin 100; for the top edge, 900 - 750 +
    // 60 = 210.
    EXPECT_EQ(out.left, 300);
    EXPECT_EQ(out.top, 210);
    EXPECT_EQ(out.right, 1900);
    EXPECT_EQ(out.bottom, 1410);
}

TEST_F(TranslatedRect, BadRequestsLeaveTheOutputAlone) {
    initOk();
    EXPECT_EQ(api().rect(nullptr, &request, &reference, &in, &out), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().rect(handle, nullptr, &reference, &in, &out), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().rect(handle, &request, nullptr, &in, &out), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().rect(handle, &request, &reference, nullptr, &out), QYX_ZOOM_NULL_POINTER);
    EXPECT_EQ(api().rect(handle, &request, &reference, &in, nullptr), QYX_ZOOM_NULL_POINTER);

    const struct {
        const char* what;
        int32_t slave;
        float mapped;
        uint32_t refWidth;
        float fovRatio;
    } cases[] = {
        {"unknown slave", 9, 1.0f, 4000, 1.0f},
        {"zero mapped ratio", 0, 0.0f, 4000, 1.0f},
        {"zero reference width", 0, 1.0f, 0, 1.0f},
        {"zero fov ratio", 0, 1.0f, 4000, 0.0f},
    };
    for (const auto& c : cases) {
        // The second ratio belongs to slot 1, the wide camera with id 0, which is the slave in the
        // cases that use it.
        qyx_bluvan_test::setFovRatios(5, 1.0f, c.fovRatio);
        request.slaveCameraId = c.slave;
        request.mappedViewRatio = c.mapped;
        reference.width = c.refWidth;
        EXPECT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_FAILED) << c.what;
        // The marker must survive, since the mapping refuses these requests before its first
        // write.
        EXPECT_EQ(out.left, -7) << c.what;
        EXPECT_EQ(out.bottom, -7) << c.what;
    }
}

// The camera's id is found, but with the narrowest view it has no engine slot. Its ratio is the 0
// from Init, not the 7.0 in the host's record, and a zero ratio is refused.
TEST_F(TranslatedRect, AThirdCameraHasNoRatioToMapWith) {
    params.cameraCount = 3;
    params.cameras[2] = camera(5, 4000, 3000, 4000, 3000, 9.0f, 0.8f);
    initOk();
    request.slaveCameraId = 5;
    EXPECT_EQ(api().rect(handle, &request, &reference, &in, &out), QYX_ZOOM_FAILED);
    EXPECT_EQ(out.left, -7);
}

} // namespace
