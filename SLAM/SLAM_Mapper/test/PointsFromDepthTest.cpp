#include "SLAM/Mapper/PointsFromDepth.h"

#include "AddKeyframeScene.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace AddKeyframeScene;
using AR::Common::Testing::LogCapture;
using M::PointsFromDepth;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The plane n . X = d in the camera frame of the keyframe.
struct CameraPlane {
    Vec3F n;
    float d;
    // Depth (z) where the ray of ideal point (x, y) meets the plane.
    float depthAt(float x, float y) const { return d / (n[0] * x + n[1] * y + n[2]); }
};

// Ideal point of a depth-image pixel at depth factor s (camera of focal kFocal,
// centre at the image centre, scaled by s).
Vec2F idealOf(float u, float v, float s) {
    return Vec2F((u - s * kWidth / 2.f) / (s * kFocal), (v - s * kHeight / 2.f) / (s * kFocal));
}

AR::Common::Image::Ptr floatDepth(int w, int h) {
    return AR::Common::Image::create(AR::Common::Image::Size(w, h), AR::Common::DEPTH_FLOAT);
}
float* floatRow(const AR::Common::Image& image, int y) {
    return reinterpret_cast<float*>(image.getData() + size_t(y) * image.getStride());
}

// A depth image at factor s of the grey size, rendered from the plane.
AR::Common::Image::Ptr renderDepth(const CameraPlane& plane, float s) {
    const int w = int(s * kWidth), h = int(s * kHeight);
    AR::Common::Image::Ptr image = floatDepth(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Vec2F i = idealOf(float(x), float(y), s);
            floatRow(*image, y)[x] = plane.depthAt(i[0], i[1]);
        }
    return image;
}

AR::Common::Image::Ptr constantDepth(float value, float s = 1.f) {
    return renderDepth(CameraPlane{Vec3F(0, 0, 1), value}, s);
}

// A keyframe of the scene's single camera at c (no rotation) with a depth image.
struct DepthFixture : Scene {
    Vec3F centre{0.5f, -0.25f, 0.f};
    PointsFromDepth pfd{config};

    DepthFixture() : Scene(1) {
        newFrame(cameraAt(centre));
        pfd.setCamera(PointsFromDepth::CameraPtr(rig, &(*rig)[0].getIntrinsics()));
    }
    SLAM::SourceKeyframe& keyframe() { return *frame[0]; }
    void setDepth(const AR::Common::Image::Ptr& image) { frame[0]->depthImage = image; }
    bool process(const std::vector<Vec2F>& keypoints) {
        SLAM::Vec2FVector list;
        for (const Vec2F& p : keypoints) list.push_back(p);
        return pfd.process(list, keyframe());
    }
};

float angleDegrees(const Vec3F& a, const Vec3F& b) {
    const float c = AR::Math::dot(a, b) / (AR::Math::length(a) * AR::Math::length(b));
    return std::acos(std::min(1.f, std::max(-1.f, c))) * 180.f / float(M_PI);
}

// A tilted plane seen at both depth resolutions: every point lies where its
// keypoint's ray meets the plane, its normal is the plane's, turned to the camera.
TEST(PointsFromDepth, TiltedPlaneGivesRayPlaneIntersectionsAndFacingNormals) {
    Vec3F n(0.3f, -0.2f, 1.f);
    AR::Math::normalize(n); // facing away: n . ray > 0
    const CameraPlane plane{n, 1.2f};
    for (const float s : {0.5f, 1.0f}) {
        DepthFixture f;
        f.setDepth(renderDepth(plane, s));
        std::vector<Vec2F> keypoints;
        for (float y = 30.f; y < 220.f; y += 37.f)
            for (float x = 30.f; x < 300.f; x += 41.f) keypoints.push_back(Vec2F(x, y));
        LogCapture log(AR::Common::Logger::VERBOSE);
        ASSERT_TRUE(f.process(keypoints)) << s;
        EXPECT_TRUE(log.contains(s < 1.f ? "normalizeFactor=0.500000" : "normalizeFactor=1.000000")) << s;
        ASSERT_EQ(f.pfd.points.size(), keypoints.size()) << s;
        for (size_t k = 0; k < keypoints.size(); ++k) {
            const M::MapPointCandidateFromOneKeyframe& p = f.pfd.points[k];
            EXPECT_EQ(p.pixel, keypoints[k]);
            // The depth pixel is the truncated scaled keypoint; the mean of its
            // 3 x 3 block lies on the plane to second order.
            const Vec2F q(std::floor(s * keypoints[k][0]), std::floor(s * keypoints[k][1]));
            const Vec2F ideal = idealOf(s * keypoints[k][0], s * keypoints[k][1], s);
            EXPECT_NEAR(p.ideal[0], ideal[0], 1e-5f);
            EXPECT_NEAR(p.ideal[1], ideal[1], 1e-5f);
            const Vec2F iq = idealOf(q[0], q[1], s);
            const float z = plane.depthAt(iq[0], iq[1]);
            const Vec3F truth = f.centre + Vec3F(z * ideal[0], z * ideal[1], z);
            EXPECT_LT(AR::Math::length(p.position - truth), 2e-3f * z) << s << " keypoint " << k;
            EXPECT_NEAR(p.inverseDepth, 1.f / z, 2e-3f);
            EXPECT_LT(angleDegrees(p.normal, n * -1.f), 0.5f) << s << " keypoint " << k;
            EXPECT_LT(AR::Math::dot(p.normal, Vec3F(ideal[0], ideal[1], 1.f)), 0.f);
            EXPECT_EQ(p.keyframeId, f.keyframe().getId());
        }
    }
}

TEST(PointsFromDepth, RefusesFactorsOutsideAnEighthToOne) {
    struct Case {
        int width, height;
        bool accepted;
    } cases[] = {{320, 240, true}, {40, 30, true}, {32, 24, false}, {480, 360, false}};
    for (const Case& c : cases) {
        DepthFixture f;
        AR::Common::Image::Ptr depth = floatDepth(c.width, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) floatRow(*depth, y)[x] = 1.f;
        f.setDepth(depth);
        f.pfd.points.push_back(M::MapPointCandidateFromOneKeyframe());
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(f.process({Vec2F(160, 120)}), c.accepted) << c.width;
        EXPECT_EQ(log.contains("PointsFromDepth::process: Invalid image factor of"), !c.accepted) << c.width;
        if (!c.accepted) {
            EXPECT_EQ(f.pfd.points.size(), 1u) << "kept what it held";
        }
    }
}

TEST(PointsFromDepth, MissingImagesAndFormatsAreErrors) {
    DepthFixture f;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(f.process({Vec2F(160, 120)}));
    EXPECT_TRUE(log.contains("PointsFromDepth::process: keyframe's depthImage is NULL"));
    f.setDepth(AR::Common::Image::create(AR::Common::Image::Size(320, 240), AR::Common::PIXEL_FORMAT_UNSET));
    EXPECT_FALSE(f.process({Vec2F(160, 120)}));
}

// One 3 x 3 block around keypoint (160, 120) at factor 1 on a fronto-parallel
// plane at 1 m, with the block's samples (row by row) replaced.
struct BlockCase {
    const char* name;
    float samples[9];
    bool kept;
    float depth; // expected z when kept
};

TEST(PointsFromDepth, BlockSamplesDecideTheDepth) {
    const float a = 1.00f, b = 1.01f, c = 1.02f;
    const BlockCase cases[] = {
        {"plain", {1, 1, 1, 1, 1, 1, 1, 1, 1}, true, 1.f},
        {"one zero tolerated", {0, 1, 1, 1, 1, 1, 1, 1, 1}, true, 1.f},
        {"two zeros", {0, 1, 1, 1, 0, 1, 1, 1, 1}, false, 0},
        {"not a number is missing", {kNaN, 1, 1, 1, kNaN, 1, 1, 1, 1}, false, 0},
        {"outlier drops as the largest", {a, a, b, b, 3.f, b, c, c, c}, true, (a + 3 * b + 3 * c) / 7.f},
        {"spread above the limit", {1, 1, 1.05f, 1.05f, 1, 1, 1, 1, 1.1f}, false, 0},
        {"negative sample is -1/d", {-1.f, 1, 1, 1, 1, 1, 1, 1, 1}, true, 1.f},
    };
    for (const BlockCase& k : cases) {
        DepthFixture f;
        AR::Common::Image::Ptr depth = constantDepth(1.f);
        // The plane's own depth is not exactly 1 off the axis: make it so.
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) floatRow(*depth, y)[x] = 1.f;
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) floatRow(*depth, 119 + j)[159 + i] = k.samples[3 * j + i];
        f.setDepth(depth);
        ASSERT_TRUE(f.process({Vec2F(160.5f, 120.5f)})) << k.name;
        ASSERT_EQ(f.pfd.points.size(), k.kept ? 1u : 0u) << k.name;
        if (k.kept) {
            EXPECT_NEAR(f.pfd.points[0].position[2] - f.centre[2], k.depth, 1e-5f) << k.name;
        }
    }
}

TEST(PointsFromDepth, DepthRangeAndSixteenBitMillimetres) {
    struct Case {
        float metres;
        bool kept;
    } cases[] = {{0.03f, false}, {0.041f, true}, {1.99f, true}, {2.5f, false}};
    for (const Case& c : cases) {
        DepthFixture f;
        f.setDepth(constantDepth(c.metres));
        ASSERT_TRUE(f.process({Vec2F(160, 120)}));
        EXPECT_EQ(f.pfd.points.size(), c.kept ? 1u : 0u) << c.metres;
    }
    DepthFixture f;
    AR::Common::Image::Ptr depth = AR::Common::Image::create(AR::Common::Image::Size(kWidth, kHeight),
                                                             AR::Common::DEPTH_USHORT);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            reinterpret_cast<uint16_t*>(depth->getData() + size_t(y) * depth->getStride())[x] = 1500;
    f.setDepth(depth);
    LogCapture log(AR::Common::Logger::VERBOSE);
    ASSERT_TRUE(f.process({Vec2F(160, 120)}));
    EXPECT_TRUE(log.contains("PointsFromDepth::process: FORMAT_DEPTH_USHORT image"));
    ASSERT_EQ(f.pfd.points.size(), 1u);
    EXPECT_NEAR(f.pfd.points[0].position[2], 1.5f, 1e-5f);
}

// Keypoints at the border of the depth image: the window must fit inside.
TEST(PointsFromDepth, WindowMustFitInsideTheDepthImage) {
    struct Case {
        float s;
        float x; // grey pixel
        bool kept;
    } cases[] = {{1.f, 4.f, false}, {1.f, 5.f, true}, {1.f, 314.f, true}, {1.f, 315.f, false},
                 {0.5f, 3.f, false}, {0.5f, 4.f, true}, {0.5f, 314.f, true}, {0.5f, 316.f, false}};
    for (const Case& c : cases) {
        DepthFixture f;
        f.setDepth(constantDepth(1.f, c.s));
        ASSERT_TRUE(f.process({Vec2F(c.x, 120.f)}));
        EXPECT_EQ(f.pfd.points.size(), c.kept ? 1u : 0u) << c.s << " " << c.x;
    }
}

// Keypoints far outside any image give no point and no depth-pixel index.
TEST(PointsFromDepth, KeypointsFarOutsideTheImageGiveNoPoint) {
    DepthFixture f;
    f.setDepth(constantDepth(1.f));
    ASSERT_TRUE(f.process({Vec2F(1e12f, 120.f), Vec2F(160.f, -1e12f), Vec2F(kNaN, 120.f), Vec2F(160.f, 120.f)}));
    EXPECT_EQ(f.pfd.points.size(), 1u);
}

// Too few window samples, or a grazing surface with the angle test on.
TEST(PointsFromDepth, WindowCoverageAndViewingAngle) {
    {
        // Factor 1: 36 window samples, 29 needed. Holes off the 3 x 3 block.
        for (const int holes : {7, 8}) {
            DepthFixture f;
            AR::Common::Image::Ptr depth = constantDepth(1.f);
            int made = 0;
            for (int j = -5; j <= 5 && made < holes; j += 2)
                for (int i = -5; i <= 5 && made < holes; i += 2, ++made) floatRow(*depth, 120 + j)[160 + i] = 0.f;
            f.setDepth(depth);
            ASSERT_TRUE(f.process({Vec2F(160, 120)}));
            EXPECT_EQ(f.pfd.points.size(), holes == 7 ? 1u : 0u) << holes;
        }
    }
    // A plane turned 70 degrees about the y axis: |n . (0, 0, 1)| = 0.34.
    const float t = 70.f * float(M_PI) / 180.f;
    const CameraPlane grazing{Vec3F(std::sin(t), 0, std::cos(t)), 0.5f * std::cos(t)};
    for (const float limit : {-1.f, 0.3f, 0.5f}) {
        DepthFixture f;
        f.pfd.depthMapCamRelAngle = limit;
        f.setDepth(renderDepth(grazing, 1.f));
        ASSERT_TRUE(f.process({Vec2F(160, 120)}));
        EXPECT_EQ(f.pfd.points.size(), limit < 0.4f ? 1u : 0u) << limit;
    }
}

// The inverse depth an observation carries, read from the keyframe's depth image.
TEST(MapCommandAddKeyframeBase, InverseDepthFromBothDepthFormats) {
    DepthFixture f;
    EXPECT_EQ(M::MapCommandAddKeyframeBase::inverseDepthAt(f.keyframe(), Vec2F(10, 10)), 0.f) << "no depth image";

    // Half-size depth images: grey (x, y) reads depth (x / 2, y / 2).
    AR::Common::Image::Ptr ushort =
        AR::Common::Image::create(AR::Common::Image::Size(160, 120), AR::Common::DEPTH_USHORT);
    AR::Common::Image::Ptr floats = floatDepth(160, 120);
    struct Case {
        uint16_t mm;
        float metres;
        float ushortInverse, floatInverse;
    } cases[] = {{2000, 2.f, 0.5f, 0.5f}, {0, 0.f, 0.f, 0.f}, {250, -4.f, 4.f, 0.f}, {1, kNaN, 1000.f, 0.f}};
    for (const Case& c : cases) {
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) {
                reinterpret_cast<uint16_t*>(ushort->getData() + size_t(y) * ushort->getStride())[x] = c.mm;
                floatRow(*floats, y)[x] = c.metres;
            }
        for (const Vec2F& pixel : {Vec2F(10.f, 20.f), Vec2F(319.9f, 239.9f)}) {
            f.setDepth(ushort);
            EXPECT_FLOAT_EQ(M::MapCommandAddKeyframeBase::inverseDepthAt(f.keyframe(), pixel), c.ushortInverse);
            f.setDepth(floats);
            EXPECT_FLOAT_EQ(M::MapCommandAddKeyframeBase::inverseDepthAt(f.keyframe(), pixel), c.floatInverse);
        }
    }
    floatRow(*floats, 119)[159] = 8.f;
    f.setDepth(floats);
    EXPECT_FLOAT_EQ(M::MapCommandAddKeyframeBase::inverseDepthAt(f.keyframe(), Vec2F(319.f, 239.f)), 0.125f);
    for (const Vec2F& outside : {Vec2F(320.f, 10.f), Vec2F(10.f, 240.f), Vec2F(-0.5f, 10.f), Vec2F(kNaN, 10.f)})
        EXPECT_EQ(M::MapCommandAddKeyframeBase::inverseDepthAt(f.keyframe(), outside), 0.f);
}

} // namespace
