#include "qyx_pdc.h"
#include "qyx_pdc_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

class QyxPdc : public ::testing::Test {
protected:
    void SetUp() override { qyx_pdc_test::reset(); }
    void TearDown() override { qyx_pdc_test::reset(); }
};

// An NV12 frame whose luma is x + 2y and whose chroma pairs are (100 + i, 50 + 2j):
// bilinear sampling reproduces planes like these exactly away from the edges.
struct Frame {
    // img points into y and uv, so those vectors must not be resized, and a copied Frame would
    // still describe the first one's memory. Everything starts at zero, which lets tests see bytes
    // that were never written.
    Frame(int32_t w, int32_t h, int32_t pitch) : y(size_t(pitch) * h, 0), uv(size_t(pitch) * h / 2, 0) {
        img = {QYX_PAF_NV12, w, h, {y.data(), uv.data(), nullptr, nullptr}, {pitch, pitch, 0, 0}};
    }
    void ramp() {
        // At 64 x 48 the largest values are 63 + 94 = 157 for luma and 131 and 96 for chroma, so
        // no byte wraps and the ramps stay linear.
        for (int32_t r = 0; r < img.i32Height; ++r)
            for (int32_t c = 0; c < img.i32Width; ++c)
                y[size_t(r) * img.pi32Pitch[0] + c] = uint8_t(c + 2 * r);
        for (int32_t j = 0; j < img.i32Height / 2; ++j)
            for (int32_t i = 0; i < img.i32Width / 2; ++i) {
                uv[size_t(j) * img.pi32Pitch[1] + 2 * i] = uint8_t(100 + i);
                uv[size_t(j) * img.pi32Pitch[1] + 2 * i + 1] = uint8_t(50 + 2 * j);
            }
    }
    uint8_t luma(int32_t c, int32_t r) const { return y[size_t(r) * img.pi32Pitch[0] + c]; }
    uint8_t chroma(int32_t i, int32_t j, int ch) const { return uv[size_t(j) * img.pi32Pitch[1] + 2 * i + ch]; }
    std::vector<uint8_t> y, uv;
    TQIM_OFFSCREEN img;
};

// Source radius of destination radius rd, found by plain bisection on
// rd = (1 - a) f tan t + a 2 f tan(t / 2); the closed form where a is 0 or 1.
double sourceRadius(double rd, double f, double a) {
    // Without correction both radii are equal.
    if (a == 0.0)
        return rd;
    // With a = 1, rd = 2 f tan(t / 2) can be solved for t directly.
    if (a == 1.0)
        return f * std::tan(2.0 * std::atan(rd / (2.0 * f)));
    double lo = 0.0, hi = M_PI / 2 - 1e-9;
    for (int i = 0; i < 200; ++i) {
        // The conditional below picks the bound to overwrite: a midpoint whose radius exceeds rd
        // becomes the upper bound, any other the lower. This shares no solver code with the
        // library, so a mistake there is not repeated here.
        double t = 0.5 * (lo + hi);
        ((1 - a) * f * std::tan(t) + a * 2 * f * std::tan(t / 2) > rd ? hi : lo) = t;
    }
    return f * std::tan(0.5 * (lo + hi));
}

// Compares every destination sample whose source lies a pixel inside the frame with
// the ramp's value there; returns how many were compared.
int checkAgainstModel(const Frame& src, const Frame& dst, double fovDeg, double a) {
    const int32_t w = src.img.i32Width, h = src.img.i32Height;
    // fovDeg * pi / 360 is half the field of view in radians.
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, f = (w / 2.0) / std::tan(fovDeg * M_PI / 360.0);
    auto map = [&](double x, double y, double& sx, double& sy) {
        double dx = x - cx, dy = y - cy, rd = std::hypot(dx, dy);
        // The test on rd avoids dividing by zero on the axis.
        double s = rd > 0 ? sourceRadius(rd, f, a) / rd : 1.0;
        sx = cx + s * dx;
        sy = cy + s * dy;
    };
    int compared = 0;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) {
            double sx, sy;
            map(c, r, sx, sy);
            // Nearer the edge, or outside the frame, the library clamps its coordinates and the
            // ramp formula no longer holds.
            if (sx < 1 || sy < 1 || sx > w - 2 || sy > h - 2)
                continue;
            // Rounding to a byte accounts for up to 0.5; the remaining 0.01 allows for the
            // library's interpolated radius table.
            EXPECT_NEAR(dst.luma(c, r), sx + 2 * sy, 0.51 + 1e-6) << a << " at " << c << "," << r;
            ++compared;
        }
    for (int32_t j = 0; j < h / 2; ++j)
        for (int32_t i = 0; i < w / 2; ++i) {
            double sx, sy;
            map(2 * i + 0.5, 2 * j + 0.5, sx, sy);
            // The inverse of the 2i + 0.5 placement, giving the position in the half-size chroma
            // plane. The margin below is therefore counted in chroma samples.
            double u = (sx - 0.5) / 2, v = (sy - 0.5) / 2;
            if (u < 1 || v < 1 || u > w / 2 - 2 || v > h / 2 - 2)
                continue;
            EXPECT_NEAR(dst.chroma(i, j, 0), 100 + u, 0.51 + 1e-6) << a << " at " << i << "," << j;
            EXPECT_NEAR(dst.chroma(i, j, 1), 50 + 2 * v, 0.51 + 1e-6) << a << " at " << i << "," << j;
            ++compared;
        }
    return compared;
}

TEST_F(QyxPdc, CorrectionFollowsTheProjectionModel) {
    const struct {
        // Intensities 0 and 1 meet the model's closed forms, the others its bisection.
        float fov, intensity;
    } cases[] = {{120.0f, 0.0f}, {120.0f, 1.0f}, {120.0f, 0.65f}, {90.0f, 0.65f}, {150.0f, 0.3f}};
    for (const auto& c : cases) {
        // Both pitches differ from the width and from each other, so mixing up pitch and width or
        // source and destination would show.
        Frame src(64, 48, 72), dst(64, 48, 80);
        src.ramp();
        ASSERT_EQ(qyx_pdc_test::correct(src.img, dst.img, c.fov, c.intensity), 0);
        // Of the 3072 luma and 768 chroma samples over 1000 must have been compared, otherwise the
        // skipped edges could let the test pass on almost nothing.
        EXPECT_GT(checkAgainstModel(src, dst, c.fov, c.intensity), 1000) << c.fov << "/" << c.intensity;
        // Index 64 is the first padding byte of row 0.
        EXPECT_EQ(dst.y[64], 0) << "beyond the width: untouched";
        if (c.intensity == 0.0f) {
            // Without correction even the corners, which the model comparison skips, must come
            // through unchanged.
            EXPECT_EQ(dst.luma(0, 0), src.luma(0, 0));
            EXPECT_EQ(dst.luma(63, 47), src.luma(63, 47));
        } else {
            // The correction pulls the corners in: their samples come from further out.
            EXPECT_LT(dst.luma(1, 1), src.luma(1, 1)) << c.fov << "/" << c.intensity;
        }
    }
}

TEST_F(QyxPdc, EnginesCorrectWithTheirOwnFieldOfView) {
    QYX_PDC_HANDLE wide = nullptr, plain = nullptr;
    ASSERT_EQ(QYX_PDC_Init(&wide, 1), 0);
    ASSERT_EQ(QYX_PDC_Init(&plain, 0), 0);
    // The size need not match the 64 x 48 frames: the focal length comes from the frame's own
    // width and the angle set here. The plain engine stays at 120 degrees.
    ASSERT_EQ(QYX_PDC_SET_SizeAndFov(wide, 4608, 3456, 119.0f), 0);
    Frame src(64, 48, 64), viaWide(64, 48, 64), viaPlain(64, 48, 64), expected(64, 48, 64);
    src.ramp();
    QYX_PDC_RECT faces[1] = {{1, 2, 3, 4}};
    uint32_t orients[1] = {3};
    QYX_PDC_FACE_INFO faceInfo = {1, faces, orients};
    QYX_PDC_RECT region = {0, 0, 63, 47};
    QYX_PDC_PROCESS_PARAM param = {&faceInfo, &region, nullptr, nullptr};
    ASSERT_EQ(QYX_PDC_Process(wide, &src.img, &viaWide.img, &param, 0.65f), 0);
    ASSERT_EQ(QYX_PDC_Process(plain, &src.img, &viaPlain.img, &param, 0.65f), 0);
    ASSERT_EQ(qyx_pdc_test::correct(src.img, expected.img, 119.0f, 0.65f), 0);
    EXPECT_EQ(viaWide.y, expected.y);
    EXPECT_EQ(viaWide.uv, expected.uv);
    ASSERT_EQ(qyx_pdc_test::correct(src.img, expected.img, qyx_pdc_test::kDefaultFov, 0.65f), 0);
    EXPECT_EQ(viaPlain.y, expected.y);
    // A single degree, 119 against 120, must already change the luma, or the comparisons above
    // could not tell the engines apart.
    EXPECT_NE(viaWide.y, viaPlain.y);

    auto calls = qyx_pdc_test::processCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].faces[0].right, 3);
    EXPECT_EQ(calls[0].orients[0], 3u);
    EXPECT_EQ(calls[0].region.bottom, 47);
    EXPECT_EQ(calls[0].intensity, 0.65f);
    EXPECT_TRUE(calls[0].reservedNull);
    // A field of view no lens has is refused and the engine keeps its own.
    EXPECT_EQ(QYX_PDC_SET_SizeAndFov(wide, 4608, 3456, 180.0f), 2);
    EXPECT_EQ(QYX_PDC_SET_SizeAndFov(wide, 0, 3456, 100.0f), 2);
    // viaPlain is reused as the destination. It held the 120-degree result, so equality with
    // viaWide shows that the engine still works at 119 after two refusals.
    ASSERT_EQ(QYX_PDC_Process(wide, &src.img, &viaPlain.img, &param, 0.65f), 0);
    EXPECT_EQ(viaPlain.y, viaWide.y);
    EXPECT_EQ(QYX_PDC_Uninit(&wide), 0);
    EXPECT_EQ(QYX_PDC_Uninit(&plain), 0);
    EXPECT_EQ(wide, nullptr);
}

TEST_F(QyxPdc, ImagesItCannotCorrectAreRefusedUntouched) {
    QYX_PDC_HANDLE h = nullptr;
    ASSERT_EQ(QYX_PDC_Init(&h, 0), 0);
    QYX_PDC_RECT region = {0, 0, 0, 0};
    QYX_PDC_FACE_INFO noFaces = {0, nullptr, nullptr};
    const struct {
        const char* what;
        // Each case changes one thing about a call that would otherwise succeed: a descriptor, the
        // intensity or the face record.
        void (*spoil)(TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst, float& intensity, QYX_PDC_FACE_INFO& faces);
        int32_t status;
    } cases[] = {
        {"sizes differ", [](TQIM_OFFSCREEN&, TQIM_OFFSCREEN& d, float&, QYX_PDC_FACE_INFO&) { d.i32Width = 30; }, 7},
        {"odd width", [](TQIM_OFFSCREEN& s, TQIM_OFFSCREEN& d, float&, QYX_PDC_FACE_INFO&) { s.i32Width = d.i32Width = 31; }, 7},
        {"pitch below width", [](TQIM_OFFSCREEN& s, TQIM_OFFSCREEN&, float&, QYX_PDC_FACE_INFO&) { s.pi32Pitch[1] = 16; }, 7},
        {"no chroma", [](TQIM_OFFSCREEN&, TQIM_OFFSCREEN& d, float&, QYX_PDC_FACE_INFO&) { d.ppu8Plane[1] = nullptr; }, 7},
        {"in place", [](TQIM_OFFSCREEN& s, TQIM_OFFSCREEN& d, float&, QYX_PDC_FACE_INFO&) { s.ppu8Plane[1] = d.ppu8Plane[1]; }, 7},
        {"formats differ", [](TQIM_OFFSCREEN& s, TQIM_OFFSCREEN&, float&, QYX_PDC_FACE_INFO&) { s.u32PixelArrayFormat = QYX_PAF_NV21; }, 7},
        {"unset descriptor", [](TQIM_OFFSCREEN& s, TQIM_OFFSCREEN&, float&, QYX_PDC_FACE_INFO&) { s = TQIM_OFFSCREEN{}; }, 7},
        {"intensity", [](TQIM_OFFSCREEN&, TQIM_OFFSCREEN&, float& i, QYX_PDC_FACE_INFO&) { i = 1.5f; }, 2},
        {"faces without arrays", [](TQIM_OFFSCREEN&, TQIM_OFFSCREEN&, float&, QYX_PDC_FACE_INFO& f) { f.i32FaceNum = 2; }, 2},
    };
    for (const auto& c : cases) {
        // New frames for each case, as spoil alters the descriptors. The destination starts at
        // zero, so any written pixel shows in the comparisons below.
        Frame src(32, 16, 32), dst(32, 16, 32);
        src.ramp();
        float intensity = 0.65f;
        QYX_PDC_FACE_INFO faces = noFaces;
        c.spoil(src.img, dst.img, intensity, faces);
        QYX_PDC_PROCESS_PARAM param = {&faces, &region, nullptr, nullptr};
        EXPECT_EQ(QYX_PDC_Process(h, &src.img, &dst.img, &param, intensity), c.status) << c.what;
        EXPECT_EQ(dst.y, std::vector<uint8_t>(dst.y.size(), 0)) << c.what;
        EXPECT_EQ(dst.uv, std::vector<uint8_t>(dst.uv.size(), 0)) << c.what;
    }
    // A missing region is an argument error, status 2, and is found before the images are looked
    // at.
    QYX_PDC_PROCESS_PARAM noRegion = {&noFaces, nullptr, nullptr, nullptr};
    Frame src(32, 16, 32), dst(32, 16, 32);
    EXPECT_EQ(QYX_PDC_Process(h, &src.img, &dst.img, &noRegion, 0.65f), 2);
    EXPECT_EQ(QYX_PDC_Uninit(&h), 0);
    EXPECT_NE(QYX_PDC_Process(h, &src.img, &dst.img, &noRegion, 0.65f), 0);
}

TEST_F(QyxPdc, ScriptedFailuresAndCalibration) {
    qyx_pdc_test::setResult(qyx_pdc_test::kInit, 9);
    QYX_PDC_HANDLE h = nullptr;
    EXPECT_EQ(QYX_PDC_Init(&h, 0), 9);
    EXPECT_EQ(h, nullptr);
    qyx_pdc_test::setInitLeavesHandle(true);
    // The same failing status, but now with a handle set: the caller has to end this engine
    // despite the error, and the live count shows it.
    EXPECT_EQ(QYX_PDC_Init(&h, 0), 9);
    EXPECT_NE(h, nullptr);
    EXPECT_EQ(qyx_pdc_test::liveEngines(), 1);
    EXPECT_EQ(QYX_PDC_Uninit(&h), 0);

    // The result script outlasts the calls it affected, so it must be cleared before a normal
    // start.
    qyx_pdc_test::setResult(qyx_pdc_test::kInit, 0);
    ASSERT_EQ(QYX_PDC_Init(&h, 1), 0);
    uint8_t cali[256] = {7};
    EXPECT_EQ(QYX_PDC_SET_CaliData(h, cali, 256), 0);
    EXPECT_EQ(QYX_PDC_SET_CaliData(h, cali, 255), 2);
    // Only the 256-byte block was recorded; the one of 255 was refused first.
    ASSERT_EQ(qyx_pdc_test::caliData().size(), 1u);
    EXPECT_EQ(qyx_pdc_test::caliData()[0].size(), 256u);
    QYX_PDC_CALI_SIZE size = {};
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 0);
    EXPECT_EQ(size.i32CaliWidth, 4608); // before calibration: the default module
    EXPECT_EQ(QYX_PDC_SET_SizeAndFov(h, 3264, 2448, 99.4f), 0);
    EXPECT_EQ(qyx_pdc_test::sizeAndFovCalls()[0].fov, 99.4f);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 0);
    EXPECT_EQ(size.i32CaliWidth, 3264);
    EXPECT_EQ(size.i32CaliHeight, 2448);
    qyx_pdc_test::setResult(qyx_pdc_test::kSizeAndFov, 3);
    EXPECT_EQ(QYX_PDC_SET_SizeAndFov(h, 4608, 3456, 119.0f), 3);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 0);
    EXPECT_EQ(size.i32CaliWidth, 3264); // a refused call changes nothing
    // Replaces the size inside the running engine too, not just for later ones.
    qyx_pdc_test::setCaliSize(10, 20);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 0);
    EXPECT_EQ(size.i32CaliHeight, 20);
    qyx_pdc_test::setResult(qyx_pdc_test::kCaliSize, 4);
    EXPECT_EQ(QYX_PDC_GET_CaliSize(h, &size), 4);
    // The handle is checked before the script, so null gives 2 and not the scripted 4.
    EXPECT_EQ(QYX_PDC_GET_CaliSize(nullptr, &size), 2);
    // The two failed starts are recorded along with the successful one.
    EXPECT_EQ(qyx_pdc_test::initModes(), (std::vector<int32_t>{0, 0, 1}));
}

} // namespace
