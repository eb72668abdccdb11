// A synthetic stereo frame pair for tracking tests: a textured wall 2 m in
// front of the rig (cells of 0.1 m, every junction a corner), rendered at a
// keyframe pose and at a current pose through the rig's own camera models,
// with features cut at wall junctions in the keyframe and their true pixels
// in the current frame.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"

#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"

#include "nubo_test.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace VIO {
namespace Testing {

// The matcher's vector units, present while the object lives.
struct VectorUnits {
    VectorUnits() { nubo_test_set_kpe_units(2); }
    ~VectorUnits() { nubo_test_set_kpe_units(0); }
};

// A feature kind that applies measurements as they come.
struct PlainFeature : FeatureBase {
    int calls = 0;
    bool lastStatus = false;
    bool lastClipped = false;
    void applyNewMeasurement(const PointWithCov& m, bool status, bool clipped, float, const SE3Pose*) override {
        ++calls;
        lastStatus = status;
        lastClipped = clipped;
        applyNewMeasurementInternal(m, status, clipped);
    }
};

// Rendered images of one frame with their pyramids.
struct RenderedFrame {
    std::unique_ptr<AR::CV::Image8> images[2];
    ImgPyramids pyramids;
};

class TrackingScene {
public:
    static constexpr int W = 640;
    static constexpr int H = 480;

    // supersample: rays per pixel side (see the renderer's note below).
    explicit TrackingScene(int supersample = 16) {
        mConfig.width = W;
        mConfig.height = H;
        EXPECT_TRUE(AR::SceneGen::makeRig(mConfig, mRig));
        EXPECT_TRUE(AR::SceneGen::makeRig(mConfig, rig));
        // 16 x 16 rays a pixel: an edge lands within 1/32 px, well under the
        // tracker's own error; at 3 x 3 the edges alone moved corners ~0.2 px.
        EXPECT_TRUE(mRenderer.init(mRig, mConfig, supersample));
        mScene = AR::SceneGen::wallScene(2.0, 7);
        EXPECT_EQ(mScene.rects().size(), 1u);
    }

    // Renders another scene from here on.
    void setScene(const AR::SceneGen::Scene& scene) { mScene = scene; }

    // T_WB of a body displaced by (dx, dy, dz) m and rotated by w rad.
    static AR::Math::SE3<double> bodyPose(double dx, double dy, double dz, double wx = 0, double wy = 0,
                                          double wz = 0) {
        return AR::Math::SE3<double>(AR::Math::SO3<double>(AR::Math::Vector<double, 3>(wx, wy, wz)),
                                     AR::Math::Vector<double, 3>(dx, dy, dz));
    }

    // World points into the rig reference (cam0) frame.
    SE3Pose rigPose(const AR::Math::SE3<double>& body) const {
        return SE3Pose(mRenderer.worldFromCamera(body, 0).inverse());
    }
    SE3Pose cameraPose(const AR::Math::SE3<double>& body, int c) const {
        return SE3Pose(mRenderer.worldFromCamera(body, c).inverse());
    }

    void render(const AR::Math::SE3<double>& body, int64_t t, RenderedFrame& out, int numCameras = 2) const {
        VIO::ImgPtrVector v;
        TaskPerCameraVector tasks;
        for (int c = 0; c < numCameras; ++c) {
            AR::SceneGen::CameraFrame f;
            EXPECT_TRUE(mRenderer.render(mScene, body, c, f));
            blur(f.image);
            out.images[c] = std::make_unique<AR::CV::Image8>(f.image);
            out.images[c]->setCamId(rig[uint32_t(c)].getCamId());
            out.images[c]->setDataTimestamp(t);
            v.mImages.push_back(out.images[c].get());
            tasks.push_back({c, 3, true, true, true});
        }
        out.pyramids.setImages(v, tasks, true);
    }

    // A re-rendering of clean's pose at time t with its own sensor noise of
    // the given grey-level sigma (the rays are not traced again: they would
    // give the same image).
    static void reRender(const RenderedFrame& clean, int64_t t, double noiseSigma, uint32_t seed, RenderedFrame& out,
                         int numCameras = 2) {
        VIO::ImgPtrVector v;
        TaskPerCameraVector tasks;
        for (int c = 0; c < numCameras; ++c) {
            out.images[c] = std::make_unique<AR::CV::Image8>(*clean.images[c]);
            AR::SceneGen::addImageNoise(*out.images[c], noiseSigma, seed + uint32_t(c));
            out.images[c]->setDataTimestamp(t);
            v.mImages.push_back(out.images[c].get());
            tasks.push_back({c, 3, true, true, true});
        }
        out.pyramids.setImages(v, tasks, true);
    }

    // The lens: a [1 4 6 4 1]^2 / 256 blur, borders repeated.
    static void blur(AR::CV::Image8& im) {
        const int w = im.width(), h = im.height(), s = im.bufferSize()(0);
        std::vector<int> tmp(size_t(w * h));
        const int k[5] = {1, 4, 6, 4, 1};
        const auto clamp = [](int v, int n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                for (int d = -2; d <= 2; ++d) sum += k[d + 2] * im.pixels()[y * s + clamp(x + d, w)];
                tmp[size_t(y * w + x)] = sum;
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int sum = 0;
                for (int d = -2; d <= 2; ++d) sum += k[d + 2] * tmp[size_t(clamp(y + d, h) * w + x)];
                im.pixels()[y * s + x] = static_cast<unsigned char>((sum + 128) >> 8);
            }
    }

    V2 truePixel(const AR::Math::SE3<double>& body, int c, const V3& X, bool* visible = nullptr) const {
        const AR::SceneGen::ProjectedPoint p =
            mRenderer.project(mScene, body, c, AR::SceneGen::Vec3(X(0), X(1), X(2)));
        if (visible)
            *visible = p.visible;
        return V2(float(p.pixel(0)), float(p.pixel(1)));
    }

    // Wall junctions seen by camera 0 of the keyframe well inside the image.
    std::vector<V3> junctions(const AR::Math::SE3<double>& key, int count) const {
        std::vector<V3> points;
        for (int j = -6; j <= 6 && int(points.size()) < count; j += 2)
            for (int i = -9; i <= 9 && int(points.size()) < count; i += 2) {
                const V3 X(0.1f * float(i), 0.1f * float(j), 2.0f);
                bool visible = false;
                const V2 p = truePixel(key, 0, X, &visible);
                if (visible && p(0) > 40 && p(0) < W - 42 && p(1) > 40 && p(1) < H - 40)
                    points.push_back(X);
            }
        return points;
    }

    // A feature at X cut from the keyframe's camera 0.
    bool makeFeature(FeatureBase& f, const V3& X, const AR::Math::SE3<double>& key, const RenderedFrame& frame,
                     int id) const {
        const FrameId fid = frame.pyramids.mImgPyrVector[0]->getFrameId();
        PointWithCov m{fid};
        m.pix = truePixel(key, 0, X);
        if (!rig[0].getIntrinsics().tryPixel2ideal(m.pix, m.cam))
            return false;
        m.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0, 0, 1e-5f);
        const SE3Pose first = cameraPose(key, 0);
        return f.init(m, X, id, 100, frame.pyramids, first, first.inverse(), nullptr);
    }

    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};

private:
    AR::SceneGen::RigConfig mConfig;
    AR::SceneGen::Rig mRig{AR::CV::CalibrationInfo()};
    AR::SceneGen::Renderer mRenderer;
    AR::SceneGen::Scene mScene;
};

} // namespace Testing
} // namespace VIO
