/*
 * Checks the helpers used for debugging the tracker: drawing into colour images, scaling pixels,
 * throttling output by time, removing directories, and converting or showing cameras and
 * measurements. The image tests start from black, so the pixels that changed can be listed and
 * compared. The directory tests work on a temporary tree and also on the process's working
 * directory, which has to be put back afterwards. The camera tests compare results with values
 * worked out from the camera's parameters or with the source camera's own projections.
 */
#include "Common/VIO/Debugging.h"

#include "LogCapture.h"
#include "TempDir.h"
#include "../../CV/test/Camera/TestCameraModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>
#include <utility>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using AR::CV::Pixel24;
using AR::Math::Vec2I;
using V3 = AR::Math::Vector<float, 3>;
namespace fs = std::filesystem;

const Pixel24 kBlack{{0, 0, 0}};

// Collects the (x, y) of each pixel with a nonzero channel. An ordered set lets the result be
// compared directly with a list of expected positions.
std::set<std::pair<int, int>> coloured(const VIO::ColorImage& im) {
    std::set<std::pair<int, int>> set;
    for (int y = 0; y < im.height(); ++y)
        for (int x = 0; x < im.width(); ++x) {
            const Pixel24& p = im.pixels()[y * im.bufferSize()(0) + x];
            if (p.c[0] || p.c[1] || p.c[2])
                set.insert({x, y});
        }
    return set;
}

TEST(Debugging, RectangleOutlineIsClipped) {
    VIO::ColorImage im(Vec2I(10, 10), kBlack);
    VIO::drawRectangleAroundPoint(im, Vec2I(0, 0), 2, Pixel24{{1, 2, 3}});
    // The square around (0, 0) with half size 2 runs from -2 to 2 in both directions. Inside the
    // image remain the right side at x = 2 and the lower side at y = 2, which share the corner (2,
    // 2): five pixels.
    const std::set<std::pair<int, int>> want = {{2, 0}, {2, 1}, {2, 2}, {0, 2}, {1, 2}};
    EXPECT_EQ(coloured(im), want);
    EXPECT_EQ(im.pixels()[2].c[2], 3);

    VIO::ColorImage inner(Vec2I(10, 10), kBlack);
    VIO::drawRectangleAroundPoint(inner, Vec2I(5, 5), 1, Pixel24{{9, 9, 9}});
    // With half size 1 the outline is a 3 x 3 ring of 8 pixels, and the centre stays black.
    EXPECT_EQ(coloured(inner).size(), 8u);
    EXPECT_EQ(coloured(inner).count({5, 5}), 0u);
}

TEST(Debugging, PatchRenderingIsClipped) {
    AR::CV::SmallImage<unsigned char, 18, 18> big;
    // The values run from 1 to 200 and are never 0, so a copied patch pixel cannot be mistaken for
    // the black background.
    for (int i = 0; i < 18 * 18; ++i)
        big.data[i] = static_cast<unsigned char>(i % 200 + 1);
    AR::CV::SmallImage<unsigned char, 8, 8> small;
    for (int i = 0; i < 64; ++i)
        small.data[i] = static_cast<unsigned char>(i + 1);

    VIO::ColorImage full(Vec2I(30, 20), kBlack);
    VIO::renderPatchIntoDebugImage(full, big);
    VIO::renderPatchIntoDebugImage(full, small);
    // The large patch starts at (1, 1), so its pixel (5, 3) lands at (6, 4). It is grey, with
    // equal channels.
    const Pixel24& p = full.pixels()[(3 + 1) * 30 + (5 + 1)];  // big patch (5, 3)
    EXPECT_EQ(p.c[0], big.at(5, 3));
    EXPECT_EQ(p.c[1], big.at(5, 3));
    const Pixel24& frame = full.pixels()[1 * 30 + 1];  // corner of the green frame
    EXPECT_EQ(frame.c[1], 255);
    // The small patch starts at column 20, to the right of the large one, and row 1, so its pixel
    // (4, 2) lands at (24, 3).
    EXPECT_EQ(full.pixels()[(2 + 1) * 30 + (4 + 20)].c[0], small.at(4, 2));
    EXPECT_EQ(full.pixels()[1 * 30 + 20].c[0], 255);  // red frame over the small patch's corner

    // Smaller than the patches: only what lies inside is written.
    VIO::ColorImage tiny(Vec2I(6, 5), kBlack);
    VIO::renderPatchIntoDebugImage(tiny, big);
    VIO::renderPatchIntoDebugImage(tiny, small);
    // The last pixel of the 6 x 5 image, (5, 4), shows patch pixel (4, 3). The small patch would
    // start at column 20 and lies wholly outside.
    EXPECT_EQ(tiny.pixels()[4 * 6 + 5].c[0], big.at(4, 3));
}

TEST(Debugging, ScalePixelValsSaturates) {
    // Results are cut to whole numbers and held within 0 to 255: 3 * 1.5 = 4.5 gives 4, 200 * 2 =
    // 400 gives 255, and a negative factor gives 0.
    const struct {
        unsigned char in;
        float factor;
        unsigned char out;
    } cases[] = {{100, 0.5f, 50}, {3, 1.5f, 4}, {200, 2.0f, 255}, {100, -1.0f, 0}, {255, 1.0f, 255}, {7, 0.0f, 0}};
    for (const auto& c : cases) {
        AR::CV::Image8 im(Vec2I(3, 2), c.in);
        VIO::scalePixelVals(im, c.factor);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                EXPECT_EQ(im.pixels()[y * im.bufferSize()(0) + x], c.out) << int(c.in) << " * " << c.factor;
    }
}

TEST(Debugging, OncePerSecond) {
    constexpr int64_t s = 1000000000;
    const int64_t longUptime = int64_t(400) * 24 * 3600 * s;  // where a float second count fails
    // The function is true at the start of each second, up to but not including 31 ms: 30999999 ns
    // past the second passes and 31000000 ns does not. A caller running more often than that can
    // get true several times within one second.
    const struct {
        int64_t t;
        bool once;
    } cases[] = {{5 * s + 30000000, true},  {5 * s + 31000000, false},        {5 * s + 999000000, false},
                 {5 * s, true},             {longUptime + 30999999, true},   {longUptime + 31000000, false},
                 {0, true}};
    for (const auto& c : cases)
        EXPECT_EQ(VIO::oncePerSecond(c.t), c.once) << c.t;
    // The time stamp overload must agree with the integer one: a microsecond past the second is
    // accepted, half a second is not.
    EXPECT_TRUE(VIO::oncePerSecond(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(7 * s + 1000))));
    EXPECT_FALSE(VIO::oncePerSecond(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(7 * s + 500000000))));
}

TEST(Debugging, RemoveDirectoryRemovesLinksNotTargets) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "out" / "sub" / "deeper");
    fs::create_directories(root / "keep");
    std::ofstream(root / "keep" / "precious.txt") << "data";
    std::ofstream(root / "out" / "a.txt") << "a";
    std::ofstream(root / "out" / "sub" / "deeper" / "b.txt") << "b";
    // The link sits inside a nested directory, so the recursion itself has to recognise it.
    // Following it would delete the contents of the keep directory.
    fs::create_directory_symlink(root / "keep", root / "out" / "sub" / "linkToKeep");
    fs::create_symlink(root / "keep" / "precious.txt", root / "out" / "fileLink");

    EXPECT_TRUE(VIO::remove_directory((root / "out").string() + "/"));
    // The status of the path itself is asked for, without following links. A plain existence check
    // reports on the target, so a leftover dangling link would go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "out")));
    EXPECT_TRUE(fs::exists(root / "keep" / "precious.txt"));

    // A missing path is left alone; a link given as the path goes, its target stays.
    EXPECT_TRUE(VIO::remove_directory((root / "missing").string()));
    fs::create_directory_symlink(root / "keep", root / "topLink");
    EXPECT_TRUE(VIO::remove_directory((root / "topLink").string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "topLink")));
    EXPECT_TRUE(fs::exists(root / "keep" / "precious.txt"));
}

TEST(Debugging, RemoveDirectoryRefusesDangerousPaths) {
    TempDir tmp;
    const fs::path root = tmp.path();
    fs::create_directories(root / "sub");
    std::ofstream(root / "stay.txt") << "x";
    const fs::path old = fs::current_path();
    // From here on relative paths start in the sub directory, so "../sub" names the working
    // directory itself and ".." its parent.
    fs::current_path(root / "sub");
    // "/" is only ever asked of the predicate: a fault here must not reach the disk.
    // A directory holding the working directory would take it along.
    const std::string above = root.string();
    for (const std::string& path : {std::string(""), std::string("/"), std::string("//"), std::string("/."),
                                    std::string("."), std::string("./"), std::string("../sub"), std::string(".."),
                                    std::string("../"), above})
        EXPECT_TRUE(VIO::isProtectedDirectory(path)) << path;
    fs::create_directories(root / "subway");
    // "../subway" starts with the same letters as the working directory, yet it is neither that
    // directory nor a parent of it, so it must not be protected.
    for (const std::string& path : {std::string("missing"), std::string("/tmp/no_such_dir_here"),
                                    std::string("../subway"), (root / "subway").string()})
        EXPECT_FALSE(VIO::isProtectedDirectory(path)) << path;
    {
        LogCapture log;
        for (const char* path : {"", ".", "./"})
            EXPECT_FALSE(VIO::remove_directory(path)) << path;
        // Each refused path logs exactly one message, in addition to returning false.
        EXPECT_EQ(log.count("remove_directory: refusing to remove"), 3u);
    }
    // The working directory belongs to the whole process, so it is restored before the temporary
    // tree goes out of scope and before other tests run.
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(root / "sub"));
    EXPECT_TRUE(fs::exists(root / "stay.txt"));
}

// Rodrigues' formula, independent of the library's exponential.
AR::Math::SO3<float> rotation(V3 axis, float angle) {
    // The formula holds for a unit axis, so callers may pass one of any nonzero length.
    axis = axis * (1.0f / AR::Math::norm(axis));
    const float c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    const float x = axis(0), y = axis(1), z = axis(2);
    return AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(t * x * x + c, t * x * y - s * z, t * x * z + s * y,
                                                              t * x * y + s * z, t * y * y + c, t * y * z - s * x,
                                                              t * x * z - s * y, t * y * z + s * x, t * z * z + c));
}

TEST(Debugging, DegreesOfARotation) {
    // The expected value is the angle times 180 / pi whatever the axis: 0.5 rad gives 28.64789
    // degrees for both of the first two axes.
    const struct {
        V3 axis;
        float angle, deg;
    } cases[] = {{V3(1, 0, 0), 0.5f, 28.64789f},  {V3(0.3f, -2, 1), 0.5f, 28.64789f}, {V3(0, 0, 1), 0.0f, 0.0f},
                 {V3(1, 1, 0), 3.0f, 171.88734f}, {V3(0, 1, 0), 1.2f, 68.75494f}};
    for (const auto& c : cases)
        EXPECT_NEAR(VIO::degrees(rotation(c.axis, c.angle)), c.deg, 2e-3) << c.angle;
}

TEST(Debugging, InvertScale) {
    // For a scale error s the result is 1 / (1 + s) - 1: 1 becomes 1/2 - 1 = -0.5, and -0.5
    // becomes 1/0.5 - 1 = 1.
    const V3 r = VIO::invertScale(V3(0, 1, -0.5f));
    EXPECT_FLOAT_EQ(r(0), 0);
    EXPECT_FLOAT_EQ(r(1), -0.5f);
    EXPECT_FLOAT_EQ(r(2), 1);
    // (1 + s)(1 + invertScale(s)) = 1 for any s > -1.
    for (float s : {0.01f, -0.3f, 2.5f}) {
        const V3 i = VIO::invertScale(V3(s, s, s));
        EXPECT_NEAR((1 + s) * (1 + i(0)), 1.0f, 1e-6f);
    }
}

CamModel::CameraModel<float> radialModel() { return AR::CV::Testing::makeRadialModel(400, 410); }

TEST(Debugging, ToFloatCameraRebuildsTheCamera) {
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>(), V3(0.05f, 0, 0));
    AR::CV::FullCamera<float> src{AR::CV::CamImageId("left")};
    const CaptureDetails cd{{4000, 3000}, 1, 2, 3, 4, 2, 2};
    ASSERT_TRUE(src.init(radialModel(), pose, AR::CV::CamImageId("left"), true, 3e-5f, cd, 0.25));

    AR::CV::FullCamera<float> dst;
    // Standard output is captured around the camera setup so that anything printed there stays out
    // of the test report. Each capture must be closed before the next one starts.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(VIO::toFloatCamera(src, dst));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dst.getName(), "left");
    EXPECT_TRUE(dst.getRSCorrector().rsCorrectionEnable);
    EXPECT_FLOAT_EQ(dst.getRSCorrector().getLineTime(), 3e-5f);
    EXPECT_EQ(dst.getDelta(), 0.25);
    EXPECT_FLOAT_EQ(dst.getCamReferenceToLocal().translation()(0), 0.05f);
    // Projecting the same points through both cameras compares the intrinsics by their effect, to
    // within a thousandth of a pixel.
    for (const V3& p : {V3(0.1f, -0.2f, 1.5f), V3(-0.4f, 0.3f, 1.0f)}) {
        AR::Math::Vector<float, 2> a, b;
        ASSERT_TRUE(src.projectCameraToDevicePix(p, a));
        ASSERT_TRUE(dst.projectCameraToDevicePix(p, b));
        EXPECT_NEAR(a(0), b(0), 1e-3f);
        EXPECT_NEAR(a(1), b(1), 1e-3f);
    }

    // A source whose intrinsics never initialised cannot be rebuilt.
    CamModel::CameraModel<float> bad = radialModel();
    // One zero focal length is enough to make the camera unusable.
    bad.mFocalLength[0] = 0;
    AR::CV::FullCamera<float> broken;
    testing::internal::CaptureStdout();
    broken.init(bad, pose, AR::CV::CamImageId("b"), false, 0, cd, 0);
    // The log capture starts after the broken camera is set up, so the assertion it finds comes
    // from the conversion.
    LogCapture log;
    EXPECT_FALSE(VIO::toFloatCamera(broken, dst));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.contains("AR_ASSERT success"));
}

TEST(Debugging, MeasurementWithCovOfAPinhole) {
    AR::CV::Camera<float> cam;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(cam.init(AR::Math::Vector<float, 2>(640, 480), AR::Math::Vector<float, 2>(400, 500),
                         AR::Math::Vector<float, 2>(320, 240), AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0),
                         AR::Math::Vector<float, 2>(0, 0), AR::CV::LINEAR));
    testing::internal::GetCapturedStdout();
    VIO::PointWithCov out;
    const VIO::FrameId id(123, 1);
    // With focal lengths 400 and 500 and centre (320, 240), pixel (420, 140) maps to 100 / 400 =
    // 0.25 and -100 / 500 = -0.2.
    ASSERT_TRUE(VIO::getMeasurementWithCov(AR::Math::Vec2F(420, 140), 4.0f, cam, id, out));
    EXPECT_NEAR(out.cam(0), 0.25f, 1e-6f);
    EXPECT_NEAR(out.cam(1), -0.2f, 1e-6f);
    EXPECT_EQ(out.pix(0), 420);
    EXPECT_EQ(out.frameId, id);
    // The undistortion goes through its spline table even without distortion.
    EXPECT_NEAR(out.cov(0, 0), 4.0f / (400 * 400), 1e-3f * 4.0f / (400 * 400));
    EXPECT_NEAR(out.cov(1, 1), 4.0f / (500 * 500), 1e-3f * 4.0f / (500 * 500));
    EXPECT_NEAR(out.cov(0, 1), 0.0f, 1e-12f);

    VIO::PointWithCov untouched(id);
    // A pixel far outside the image is refused, and the output must stay uninitialised rather than
    // half filled.
    EXPECT_FALSE(VIO::getMeasurementWithCov(AR::Math::Vec2F(1e6f, 1e6f), 4.0f, cam, id, untouched));
    EXPECT_FALSE(untouched.isInit());
}

TEST(Debugging, VisualizationScenesPerCamera) {
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    const CamModel::CameraModel<float> model = radialModel();
    for (const char* name : {"left", "right"}) {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(name)};
        testing::internal::CaptureStdout();
        cam.init(model, AR::Math::SE3<float>(), AR::CV::CamImageId(name), false, 0, CaptureDetails{}, 0);
        testing::internal::GetCapturedStdout();
        rig.push_back(cam);
    }
    auto vis = Visualization::Visualization::getInstance();
    // The visualization is a shared instance, so scenes may be left from earlier use. This one
    // stands for them and must be gone after the setup.
    vis->addScene("stale");
    VIO::setupVisualization(vis, rig);
    const auto& scenes = vis->getGLTF().scenes;
    // clear leaves the document's own default scene first.
    ASSERT_GE(scenes.size(), 3u);
    // Indexes are counted from the end because of the default scene in front: one scene per camera
    // in rig order, then the combined one.
    const size_t n = scenes.size();
    EXPECT_EQ(scenes[n - 3].name, "left");
    EXPECT_EQ(scenes[n - 2].name, "right");
    EXPECT_EQ(scenes[n - 1].name, "Full");
    for (const auto& s : scenes)
        EXPECT_NE(s.name, "stale");
}

} // namespace
