/*
 * Ray casts a scene into a grey image and a depth map, projects points with a visibility test, and
 * alters finished images. Renderer::init has to succeed first, as it caches the camera mounts and
 * a centre ray for each pixel. Both render overloads end in renderRows, with one body pose for the
 * frame or one for each row. A first pass stores what each centre ray hits; a second reuses that
 * grey inside flat areas and averages several rays elsewhere. The stored hits live in a member
 * buffer, so a Renderer handles one render at a time.
 */
#include "AR/SceneGen/Render.h"

#include "Gaussian.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace AR {
namespace SceneGen {

namespace {

// Runs fn(first, last) over [0, rows) cut into `threads` bands.
template <class F>
void forRowBands(int rows, int threads, const F& fn) {
    // With fewer than two rows for each thread, everything runs on the calling thread.
    if (threads <= 1 || rows < 2 * threads) {
        fn(0, rows);
        return;
    }
    std::vector<std::thread> workers;
    // Rounded up so that the bands cover all rows. Ten rows on four threads give bands of 3: the
    // caller takes 0 to 2, the workers 3 to 5, 6 to 8 and row 9.
    const int band = (rows + threads - 1) / threads;
    // first is captured by value because the loop changes it while workers start. fn may be
    // captured by reference since all workers are joined before returning.
    for (int first = band; first < rows; first += band)
        workers.emplace_back([&fn, first, band, rows] { fn(first, std::min(rows, first + band)); });
    fn(0, std::min(rows, band));
    for (std::thread& t : workers) t.join();
}

} // namespace

bool Renderer::init(const Rig& rig, const RigConfig& config, int supersample) {
    // Stays false until the last step, so after a failed init the renderer refuses to render.
    mReady = false;
    if (rig.size() != 2 || !rig.isInitialized()) {
        AR_LOG_ERROR("Renderer refused: the rig needs two initialised cameras, has %u", unsigned(rig.size()));
        return false;
    }
    if (supersample < 1 || supersample > 16) {
        AR_LOG_ERROR("Renderer refused: supersample %d outside 1..16", supersample);
        return false;
    }
    mRig = rig.clone();
    using V2 = CV::Camera<double>::Vec2;
    for (int c = 0; c < 2; ++c) {
        mBodyToCamera[c] = bodyToCamera(config, mRig, c);
        const CV::Camera<double>& cam = mRig[uint32_t(c)].getIntrinsics();
        const int w = int(cam.getSize()[0]), h = int(cam.getSize()[1]);
        std::vector<float>& rays = mCentreRays[c];
        // Two floats per pixel, row by row. NaN stays where the camera model cannot turn the pixel
        // into a ray, and renderRows skips the centre ray there.
        rays.assign(size_t(w) * size_t(h) * 2u, std::nanf(""));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                V2 ideal;
                if (!cam.tryPixel2ideal(V2(x, y), ideal)) continue;
                rays[(size_t(y) * w + x) * 2] = float(ideal[0]);
                rays[(size_t(y) * w + x) * 2 + 1] = float(ideal[1]);
            }
    }
    mSupersample = supersample;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one
    // thread.
    mThreads = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    mReady = true;
    return true;
}

Math::SE3<double> Renderer::worldFromCamera(const Math::SE3<double>& worldFromBody, int camera) const {
    return worldFromBody * mBodyToCamera[camera];
}

bool Renderer::render(const Scene& scene, const Math::SE3<double>& worldFromBody, int camera,
                      CameraFrame& out) const {
    return renderRows(scene, std::vector<Math::SE3<double>>{worldFromBody}, camera, out);
}

bool Renderer::render(const Scene& scene, const std::vector<Math::SE3<double>>& worldFromBodyPerRow, int camera,
                      CameraFrame& out) const {
    // renderRows indexes the poses by image row, so their number must equal the image height. An
    // unknown camera or a renderer that is not ready passes through here and is refused there.
    if (mReady && camera >= 0 && camera <= 1 &&
        worldFromBodyPerRow.size() != size_t(mRig[uint32_t(camera)].getIntrinsics().getSize()[1])) {
        AR_LOG_ERROR("Render refused: %zu row poses for camera %d", worldFromBodyPerRow.size(), camera);
        return false;
    }
    return renderRows(scene, worldFromBodyPerRow, camera, out);
}

bool Renderer::renderRows(const Scene& scene, const std::vector<Math::SE3<double>>& bodies, int camera,
                          CameraFrame& out) const {
    if (!mReady || camera < 0 || camera > 1 || bodies.empty()) {
        AR_LOG_ERROR("Render refused: renderer not set up or camera %d unknown", camera);
        return false;
    }
    const CV::Camera<double>& cam = mRig[uint32_t(camera)].getIntrinsics();
    const int w = int(cam.getSize()[0]), h = int(cam.getSize()[1]);
    out.image.allocPixels(Math::Vec2I(w, h));
    out.depth.allocPixels(Math::Vec2I(w, h));
    // A failed allocation is recognised by the width not matching.
    if (out.image.width() != w || out.depth.width() != w) {
        AR_LOG_ERROR("Render refused: no memory for %dx%d", w, h);
        return false;
    }
    // One camera pose and ray caster per row pose (one for a global shutter).
    std::vector<Mat3> rotations;
    std::vector<Scene::Caster> casters;
    rotations.reserve(bodies.size());
    casters.reserve(bodies.size());
    for (const Math::SE3<double>& body : bodies) {
        const Math::SE3<double> wc = worldFromCamera(body, camera);
        rotations.push_back(wc.rotation().matrix());
        casters.emplace_back(scene, wc.translation());
    }
    const auto rowOf = [&](int y) { return bodies.size() == 1 ? size_t(0) : size_t(y); };
    const int n = mSupersample;
    const double step = 1.0 / n;
    const std::vector<float>& rays = mCentreRays[camera];
    // Rows in memory may be longer than the image is wide, so pixels are addressed by stride.
    const int imageStride = out.image.bufferSize()(0), depthStride = out.depth.bufferSize()(0);
    std::vector<CentreHit>& centres = mCentres;
    // Reset for each frame, because pixels whose ray hits nothing keep this default entry.
    centres.assign(size_t(w) * size_t(h), CentreHit());

    // A ray's direction has camera z = 1, so its hit distance is the depth.
    forRowBands(h, mThreads, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const Mat3& R = rotations[rowOf(y)];
            const Scene::Caster& caster = casters[rowOf(y)];
            for (int x = 0; x < w; ++x) {
                const size_t k = size_t(y) * w + x;
                float& depth = out.depth.pixels()[size_t(y) * depthStride + x];
                depth = 0.0f;
                if (std::isnan(rays[2 * k])) continue;
                RayHit hit;
                if (!caster.intersect(R * Vec3(rays[2 * k], rays[2 * k + 1], 1.0), hit)) continue;
                CentreHit& c = centres[k];
                c.rect = hit.rect;
                scene.cellOf(hit, c.i, c.j);
                c.grey = scene.shade(hit);
                depth = float(hit.distance);
            }
        }
    });
    // Positions outside the image count as a different cell, so with supersampling on, border
    // pixels always get the full set of rays.
    auto sameCell = [&](const CentreHit& a, int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h) return false;
        const CentreHit& b = centres[size_t(y) * w + x];
        return b.rect == a.rect && b.i == a.i && b.j == a.j;
    };
    // This pass can start only once the first has finished for all rows: sameCell reads the rows
    // above and below, which may belong to another thread's band.
    forRowBands(h, mThreads, [&](int y0, int y1) {
        using V2 = CV::Camera<double>::Vec2;
        for (int y = y0; y < y1; ++y) {
            const Mat3& R = rotations[rowOf(y)];
            const Scene::Caster& caster = casters[rowOf(y)];
            for (int x = 0; x < w; ++x) {
                const CentreHit& c = centres[size_t(y) * w + x];
                uint8_t& grey = out.image.pixels()[size_t(y) * imageStride + x];
                // A pixel whose four neighbours hit the same cell is taken as flat and keeps its
                // centre grey. A miss does not qualify, since an edge may still cross that pixel.
                if (n == 1 || (c.rect >= 0 && sameCell(c, x - 1, y) && sameCell(c, x + 1, y) &&
                               sameCell(c, x, y - 1) && sameCell(c, x, y + 1))) {
                    grey = c.grey;
                    continue;
                }
                unsigned sum = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        V2 ideal;
                        RayHit hit;
                        // Pixel centres lie at whole coordinates, so a pixel spans half a unit to
                        // each side. With n = 2 the samples sit at -0.25 and +0.25. Rays that hit
                        // nothing add zero and so count as black.
                        if (cam.tryPixel2ideal(V2(x - 0.5 + (i + 0.5) * step, y - 0.5 + (j + 0.5) * step), ideal) &&
                            caster.intersect(R * Vec3(ideal[0], ideal[1], 1.0), hit))
                            sum += scene.shade(hit);
                    }
                // Adding half the divisor rounds to nearest: for n = 2 and a sum of 511, (511 + 2)
                // / 4 gives 128.
                grey = uint8_t((sum + unsigned(n * n) / 2) / unsigned(n * n));
            }
        }
    });
    out.image.setCamId(mRig[uint32_t(camera)].getCamId());
    return true;
}

// Fills the result in stages and returns at the first one that fails. The depth is therefore set
// even when the point does not project, while visible is decided only for points inside the image.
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
    // The bounds are shifted by half a pixel because whole coordinates are pixel centres.
    p.inImage = px[0] >= -0.5 && px[0] < w - 0.5 && px[1] >= -0.5 && px[1] < h - 0.5;
    if (!p.inImage) return p;
    RayHit hit;
    // Scaled to camera z = 1, so that the hit distance is a depth and can be compared with xc[2].
    const Vec3 dir = wc.rotation().matrix() * (xc * (1.0 / xc[2]));
    // The small relative and absolute margin keeps the surface on which the point itself lies from
    // hiding it through rounding.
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
            // Clamped before the cast, since converting an out-of-range double to uint8_t is
            // undefined.
            v = uint8_t(n < 0.0 ? 0.0 : (n > 255.0 ? 255.0 : n));
        }
}

void expose(CV::Image8& image, double gain) {
    // One product per grey level, not per pixel.
    uint8_t table[256];
    // A gain of 1.5 turns 101 into 152 and saturates 200 at 255. Negative gains act as zero and
    // give black.
    for (int g = 0; g < 256; ++g) table[g] = uint8_t(std::min(255.0, std::floor(g * std::max(0.0, gain) + 0.5)));
    const int stride = image.bufferSize()(0);
    for (int y = 0; y < image.height(); ++y) {
        uint8_t* row = image.pixels() + size_t(y) * stride;
        for (int x = 0; x < image.width(); ++x) row[x] = table[row[x]];
    }
}

// Shifting by four bits divides by 16: 255 becomes 15, and levels below 16 become 0.
void darken(CV::Image8& image) {
    const int stride = image.bufferSize()(0);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.pixels()[size_t(y) * stride + x] >>= 4;
}

void blacken(CV::Image8& image) {
    const int stride = image.bufferSize()(0);
    for (int y = 0; y < image.height(); ++y)
        std::fill_n(image.pixels() + size_t(y) * stride, image.width(), uint8_t(0));
}

// Crops the top left corner to half the width and height without scaling, so 640x480 becomes
// 320x240. Camera ID and timestamp are kept, which leaves the size as the mismatch with the
// camera.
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
