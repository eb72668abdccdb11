/*
 * Tests the camera self-tests, which write diagnostic PNGs into the current directory or log
 * stereo projections. The image tests send a grey ramp through a synthetic distortion-free camera,
 * read the PNGs back and compare them pixel by pixel with results worked out in closed form. The
 * stereo test parses the logged lines and recomputes each projection. The fixture gives each test
 * its own scratch folder, and InFolder must surround the calls that write there.
 */
#include "VIO/CameraSelfTests.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "AR/CV/Image/ImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using AR::CV::Pixel24;
using VIO::FrameId;
using V2 = AR::Math::Vector<float, 2>;

// Runs the test body inside the scratch folder: the self-tests write into
// the current directory.
using AR::Common::Testing::InFolder;

// One focal length serves both axes and the six distortion coefficients are zero, so a point
// projects to x' = f * X / Z + cx. The expected values below rely on this.
CamModel::CameraModel<float> linearModel(float w, float h, float f, float cx, float cy) {
    return AR::CV::Camera<float>::makeModel(V2(w, h), V2(f, f), V2(cx, cy),
                                            AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0), V2(0, 0), AR::CV::LINEAR);
}

AR::CV::Camera<float> linearCamera(float w, float h, float f, float cx, float cy) {
    AR::CV::Camera<float> cam;
    // Keeps the output of init out of the test log. GoogleTest allows one stdout capture at a
    // time, so it must be closed before another helper opens its own.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(cam.init(linearModel(w, h, f, cx, cy)));
    testing::internal::GetCapturedStdout();
    return cam;
}

AR::CV::FullStereoCameraCalibration<float> linearRig(int cameras, float baseline) {
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    const CaptureDetails cd{{640, 480}, 0, 0, 0, 0, 1, 1};
    testing::internal::CaptureStdout();
    for (int i = 0; i < cameras; ++i) {
        AR::CV::FullCamera<float> cam;
        // Camera i stands at baseline * i along x, so going into its frame subtracts that. With
        // baseline 0.1, a point at x = 0 has x = -0.1 for the second camera.
        const AR::Math::SE3<float> toLocal(AR::Math::SO3<float>(), VIO::V3(-baseline * float(i), 0, 0));
        EXPECT_TRUE(cam.init(linearModel(640, 480, 400, 320, 240), toLocal, AR::CV::CamImageId(i ? "right" : "left"),
                             false, 0, cd, 0));
        rig.push_back(cam);
    }
    testing::internal::GetCapturedStdout();
    return rig;
}

// Grey values 1..250, never 0 (0 means "free" in the rectified image).
AR::CV::Image8 rampImage(int w, int h) {
    // The factor 7 makes vertical neighbours differ as well as horizontal ones, so a shift in
    // either direction changes the values: (3, 2) holds 1 + 17 = 18. Rows are stepped by the
    // buffer width, which need not equal w.
    AR::CV::Image8 image(AR::Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] =
                static_cast<unsigned char>(1 + (x + 7 * y) % 250);
    return image;
}

// Indexes by the buffer width like rampImage and does no bounds check, so x and y must lie inside
// the image.
template <class T>
T at(const AR::CV::Image<T>& image, int x, int y) {
    return image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)];
}
bool same(const Pixel24& a, const Pixel24& b) { return a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2]; }

const Pixel24 RED{{255, 0, 0}}, GREEN{{0, 255, 0}}, WHITE{{255, 255, 255}};

// GoogleTest builds a new fixture for each test, so the folder starts empty;
// RigTestRunsOnceAndSkipsMissingPyramids counts the files in it.
class CameraSelfTests : public ::testing::Test {
protected:
    void SetUp() override { AR::Common::Testing::resetLogger(); }
    TempDir dir;
};

// Without distortion pixel (x, y) lands on (x + 2W, y + 2H); each of its 3 x 3
// neighbours keeps the first source to reach it in raster order, which is the
// source one up and one left where there is one.
TEST_F(CameraSelfTests, LinearCameraShiftsTheImageIntoTheMiddle) {
    const int W = 40, H = 30;
    const AR::CV::Camera<float> cam = linearCamera(W, H, 64, 16, 12);
    const AR::CV::Image8 image = rampImage(W, H);
    // Its text form becomes part of the file names, which is how the test finds the results.
    const FrameId frame(1500000, 0);
    {
        InFolder in(dir.path());
        VIO::testCameraDistortion(frame, cam, image);
    }
    const std::string text = frame.to_string();
    AR::CV::Image8 rectified;
    ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(dir.file("Rectified-" + text + ".png")), rectified, 1));
    ASSERT_EQ(rectified.width(), 5 * W);
    ASSERT_EQ(rectified.height(), 5 * H);
    int wrong = 0;
    for (int Y = 0; Y < 5 * H; ++Y)
        for (int X = 0; X < 5 * W; ++X) {
            // Position relative to the shifted image. The covered area reaches one pixel past it
            // on every side because of the 3 x 3 spread. At u = 5 the source column is 4; at u =
            // -1 and u = 0 it is clamped to 0, and at u = W to W - 1.
            const int u = X - 2 * W, v = Y - 2 * H;
            const bool covered = u >= -1 && u <= W && v >= -1 && v <= H;
            const int expected =
                covered ? at(image, std::clamp(u - 1, 0, W - 1), std::clamp(v - 1, 0, H - 1)) : 0;
            // Counting gives one failure message instead of up to 30000 for the 200 x 150 image.
            wrong += at(rectified, X, Y) != expected;
        }
    EXPECT_EQ(wrong, 0);

    AR::CV::Image<Pixel24> original;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(dir.file("Original-" + text + ".png")), original, 1));
    ASSERT_EQ(original.width(), W);
    // Without distortion neighbouring pixels stay neighbours and all can be undistorted, so the
    // copy of the original must be plain grey with no colour mark.
    int marked = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned char g = at(image, x, y);
            marked += !same(at(original, x, y), Pixel24{{g, g, g}});
        }
    EXPECT_EQ(marked, 0);

    // Green exactly over the image inside its white outline; around it no
    // green (the model's range ends near the image: red beyond).
    AR::CV::Image<Pixel24> view;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(dir.file("InViewPx-" + text + ".png")), view, 1));
    ASSERT_EQ(view.width(), 3 * W);
    ASSERT_EQ(view.height(), 3 * H);
    int mismatches = 0;
    for (int y = 0; y < 3 * H; ++y)
        for (int x = 0; x < 3 * W; ++x) {
            // The image fills the middle third of the view. With W = 40 and H = 30 the vertical
            // lines are x = 40 and x = 80 for y from 30 to 59, the horizontal ones y = 30 and y =
            // 60 for x from 41 to 79. The lines at 2W and 2H lie just outside "inside", so outline
            // is tested separately.
            const bool outline = ((x == W || x == 2 * W) && y >= H && y < 2 * H) ||
                                 ((y == H || y == 2 * H) && x > W && x < 2 * W);
            const bool inside = x >= W && x < 2 * W && y >= H && y < 2 * H;
            const Pixel24 expected = outline ? WHITE : GREEN;
            // On the image and its outline the colour must match exactly; elsewhere it just must
            // not be green.
            mismatches += outline || inside ? !same(at(view, x, y), expected) : same(at(view, x, y), GREEN);
        }
    EXPECT_EQ(mismatches, 0);
}

// Undistortion works within 20.5 pixels of the principal point (no pixel
// lies on that circle). Beyond it pixels are red and leave no trace in the
// rectified image; a row that starts red compares its first good pixel with
// the last good one of the row above, so that one gets a jump mark.
TEST_F(CameraSelfTests, PixelsBeyondTheUndistortionRangeAreRedAndJumpsAreMarked) {
    const int W = 40, H = 30;
    const float f = 64, cx = 16, cy = 12, radius = 20.5f;
    CamModel::CameraModel<float> model = linearModel(W, H, f, cx, cy);
    // The limit is a squared radius in normalized coordinates: (20.5 / 64)^2 is about 0.103. In
    // pixels the square is 420.25, which no sum of two integer squares can equal, so float
    // rounding cannot move a pixel across the edge.
    model.mUndistortionLimit = (radius / f) * (radius / f);
    AR::CV::Camera<float> cam;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cam.init(model));
    testing::internal::GetCapturedStdout();
    const FrameId frame(2000000, 1);
    const AR::CV::Image8 image = rampImage(W, H);
    {
        InFolder in(dir.path());
        VIO::testCameraDistortion(frame, cam, image);
    }
    const std::string text = frame.to_string();
    AR::CV::Image<Pixel24> original;
    AR::CV::Image8 rectified;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(dir.file("Original-" + text + ".png")), original, 1));
    ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(dir.file("Rectified-" + text + ".png")), rectified, 1));
    int red = 0, blue = 0, green = 0, wrong = 0;
    int px = -1, py = -1;  // last good pixel; a good pixel lands at (x + 2W, y + 2H)
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const unsigned char g = at(image, x, y);
            Pixel24 expected{{g, g, g}};
            const float dx = float(x) - cx, dy = float(y) - cy;
            if (dx * dx + dy * dy >= radius * radius) {
                expected = RED;
                ++red;
                // Nothing reaches the rectified image farther than one pixel from any good one.
                if (dx * dx + dy * dy > (radius + 2) * (radius + 2))
                    wrong += at(rectified, x + 2 * W, y + 2 * H) != 0;
            } else {
                if (x > 0 && px >= 0) {
                    // The distance is rounded down before the tests, so 6 to 10 gives blue and 11
                    // or more green. For row 29 the first good pixel is x = 5 and the last good
                    // one before it (28, 28): sqrt(23 * 23 + 1) rounds down to 23, hence green.
                    const double d = std::floor(std::sqrt(double((x - px) * (x - px) + (y - py) * (y - py))));
                    if (d > 10)
                        expected = GREEN, ++green;
                    else if (d > 5)
                        expected = Pixel24{{0, 0, 255}}, ++blue;
                }
                px = x;
                py = y;
            }
            wrong += !same(at(original, x, y), expected);
        }
    // Rows 25 to 29 begin with red pixels and supply the green marks, with jumps of 23 or more. No
    // jump falls into the blue range with these numbers, so blue is not required.
    EXPECT_GT(red, 0);
    EXPECT_GT(green, 0);
    EXPECT_EQ(wrong, 0);
}

TEST_F(CameraSelfTests, StereoGridOf640x480LogsOneLinePerPixelAndDepth) {
    const auto rig = linearRig(2, 0.1f);
    LogCapture log(Logger::DEBUG);
    VIO::testStereoDiff(rig);
    // 88 grid pixels at three depths make 264 lines.
    EXPECT_EQ(log.count("STEREO_COMP left "), 11u * 8u * 3u);
    // Left (50, 50) at 0.5 m: x' = 400 * ((50 - 320) / 400 * 0.5 - 0.1) / 0.5 + 320 = -30, y' = 50.
    bool found = false;
    for (const std::string& line : log.lines()) {
        float lx, ly, d, rx, ry;
        const size_t at = line.find("STEREO_COMP left ");
        // Lines that do not yield all five numbers are skipped; the found flag makes sure that the
        // worked example above was really among those parsed.
        if (at == std::string::npos ||
            std::sscanf(line.c_str() + at, "STEREO_COMP left %f %f depth %f right %f %f", &lx, &ly, &d, &rx, &ry) != 5)
            continue;
        // Back-projects the left pixel to depth d, moves it by the baseline and projects it again.
        // The shift is 400 * 0.1 / d, so 80 pixels at 0.5 m, which takes 50 to -30.
        EXPECT_NEAR(rx, 400.0f * ((lx - 320.0f) / 400.0f * d - 0.1f) / d + 320.0f, 1e-3f) << line;
        EXPECT_NEAR(ry, ly, 1e-3f) << line;
        found = found || (lx == 50 && ly == 50 && d == 0.5f && std::fabs(rx + 30) < 1e-3f);
    }
    EXPECT_TRUE(found);

    log.clear();
    // One camera makes no pair: the check is logged and no projection follows.
    VIO::testStereoDiff(linearRig(1, 0.1f));
    EXPECT_EQ(log.count("STEREO_COMP"), 0u);
    EXPECT_TRUE(log.contains("cameras.size() >= 2"));
}

TEST_F(CameraSelfTests, RigTestRunsOnceAndSkipsMissingPyramids) {
    const auto rig = linearRig(2, 0.1f);
    VIO::ImgPyramids pyrs;
    // One pyramid for a rig of two cameras, so the right camera has none and must be reported and
    // skipped.
    pyrs.setup(1);
    AR::CV::Image8 image = rampImage(32, 24);
    image.setDataTimestamp(3000000);
    pyrs.mImgPyrVector[0]->setup(1, 0.5f, true, AR::CV::CamImageId("left"));
    pyrs.mImgPyrVector[0]->setImage(image);
    LogCapture log(Logger::DEBUG);
    {
        InFolder in(dir.path());
        VIO::testCameraDistortion(rig, pyrs);
    }
    const auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
    };
    // The left camera alone yields three files: Rectified, Original and InViewPx.
    EXPECT_EQ(files(), 3);
    const std::string frame = pyrs.mImgPyrVector[0]->getFrameId().to_string();
    EXPECT_TRUE(std::filesystem::exists(dir.file("InViewPx-" + frame + ".png")));
    EXPECT_TRUE(log.contains("Pyrs.isAvailable(cameraIdx)"));
    {
        InFolder in(dir.path());
        // A second call, with a rig whose one camera does have a pyramid, must leave the folder at
        // three files.
        VIO::testCameraDistortion(linearRig(1, 0), pyrs);
    }
    EXPECT_EQ(files(), 3);
}

} // namespace
