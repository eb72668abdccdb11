#include "AR/SceneGen/Render.h"

#include "Gaussian.h"

#include "AR/Common/Logger.h"

#include <cmath>

namespace AR {
namespace SceneGen {

bool Renderer::init(const Rig& rig, const RigConfig& config, int supersample) {
    mReady = false;
    if (rig.size() != 2 || !rig.isInitialized()) {
        AR_LOG_ERROR("Renderer refused: the rig needs two initialised cameras, has %u", unsigned(rig.size()));
        return false;
    }
    if (supersample < 1 || supersample > 8) {
        AR_LOG_ERROR("Renderer refused: supersample %d outside 1..8", supersample);
        return false;
    }
    mRig = rig.clone();
    for (int i = 0; i < 2; ++i) mBodyToCamera[i] = bodyToCamera(config, mRig, i);
    mSupersample = supersample;
    mReady = true;
    return true;
}

Math::SE3<double> Renderer::worldFromCamera(const Math::SE3<double>& worldFromBody, int camera) const {
    return worldFromBody * mBodyToCamera[camera];
}

bool Renderer::render(const Scene& scene, const Math::SE3<double>& worldFromBody, int camera,
                      CameraFrame& out) const {
    if (!mReady || camera < 0 || camera > 1) {
        AR_LOG_ERROR("Render refused: renderer not set up or camera %d unknown", camera);
        return false;
    }
    const CV::Camera<double>& cam = mRig[uint32_t(camera)].getIntrinsics();
    const int w = int(cam.getSize()[0]), h = int(cam.getSize()[1]);
    out.image.allocPixels(Math::Vec2I(w, h));
    out.depth.allocPixels(Math::Vec2I(w, h));
    if (out.image.width() != w || out.depth.width() != w) {
        AR_LOG_ERROR("Render refused: no memory for %dx%d", w, h);
        return false;
    }
    const Math::SE3<double> wc = worldFromCamera(worldFromBody, camera);
    const Mat3& R = wc.rotation().matrix();
    const Vec3& o = wc.translation();
    const int n = mSupersample;
    const double step = 1.0 / n;
    using V2 = CV::Camera<double>::Vec2;
    // A ray's direction has camera z = 1, so its hit distance is the depth.
    auto cast = [&](double px, double py, RayHit& hit) {
        V2 ideal;
        if (!cam.tryPixel2ideal(V2(px, py), ideal)) return false;
        return scene.intersect(o, R * Vec3(ideal[0], ideal[1], 1.0), hit);
    };
    const int imageStride = out.image.bufferSize()(0), depthStride = out.depth.bufferSize()(0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned sum = 0;
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    RayHit hit;
                    if (cast(x - 0.5 + (i + 0.5) * step, y - 0.5 + (j + 0.5) * step, hit)) sum += scene.shade(hit);
                }
            out.image.pixels()[size_t(y) * imageStride + x] = uint8_t((sum + unsigned(n * n) / 2) / unsigned(n * n));
            RayHit centre;
            out.depth.pixels()[size_t(y) * depthStride + x] = cast(x, y, centre) ? float(centre.distance) : 0.0f;
        }
    }
    out.image.setCamId(mRig[uint32_t(camera)].getCamId());
    return true;
}

ProjectedPoint Renderer::project(const Scene& scene, const Math::SE3<double>& worldFromBody, int camera,
                                 const Vec3& pointInWorld) const {
    ProjectedPoint p;
    if (!mReady || camera < 0 || camera > 1) return p;
    const CV::Camera<double>& cam = mRig[uint32_t(camera)].getIntrinsics();
    const Math::SE3<double> wc = worldFromCamera(worldFromBody, camera);
    const Vec3 xc = wc.inverse() * pointInWorld;
    p.depth = xc[2];
    CV::Camera<double>::Vec2 px;
    if (!cam.tryProjectToPix(xc, px)) return p;
    p.pixel = Math::Vector<double, 2>(px[0], px[1]);
    const double w = cam.getSize()[0], h = cam.getSize()[1];
    p.inImage = px[0] >= -0.5 && px[0] < w - 0.5 && px[1] >= -0.5 && px[1] < h - 0.5;
    if (!p.inImage) return p;
    RayHit hit;
    const Vec3 dir = wc.rotation().matrix() * (xc * (1.0 / xc[2]));
    p.visible = !scene.intersect(wc.translation(), dir, hit) || hit.distance >= xc[2] * (1.0 - 1e-9) - 1e-9;
    return p;
}

void addImageNoise(CV::Image8& image, double sigma, uint32_t seed) {
    Gaussian g(seed);
    const int stride = image.bufferSize()(0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            uint8_t& v = image.pixels()[size_t(y) * stride + x];
            const double n = std::round(double(v) + sigma * g());
            v = uint8_t(n < 0.0 ? 0.0 : (n > 255.0 ? 255.0 : n));
        }
}

void darken(CV::Image8& image) {
    const int stride = image.bufferSize()(0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.pixels()[size_t(y) * stride + x] >>= 4;
}

CV::Image8 wrongSize(const CV::Image8& image) {
    const int w = image.width() / 2, h = image.height() / 2;
    CV::Image8 out(Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out.pixels()[size_t(y) * out.bufferSize()(0) + x] = image.pixels()[size_t(y) * image.bufferSize()(0) + x];
    out.setCamId(image.getCamId());
    out.setDataTimestamp(image.getDataTimestamp());
    return out;
}

} // namespace SceneGen
} // namespace AR
