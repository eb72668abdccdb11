// Ray casting of a scene into the rig's cameras through the cameras' own
// models: each pixel is the mean of supersample x supersample rays spread
// evenly over its area (pixel (x, y) covers [x - 0.5, x + 0.5] x [y - 0.5,
// y + 0.5]); the depth is the camera z of the ray through its centre. A pixel
// whose centre and four neighbours' centres all fall in one texture cell lies
// inside that cell and takes its grey without supersampling. Rows are shared
// among up to four threads; a renderer may be used by one thread at a time.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"

#include <cstdint>
#include <vector>

namespace AR {
namespace SceneGen {

struct CameraFrame {
    CV::Image8 image;
    // Metres along the camera's optical axis; 0 where no surface is hit or
    // the model has no ray.
    CV::Image<float> depth;
};

struct ProjectedPoint {
    Math::Vector<double, 2> pixel;
    double depth = 0.0; // camera z
    bool inImage = false; // in front and inside the image area
    bool visible = false; // in the image and not hidden by a nearer surface
};

class Renderer {
public:
    // False (ERROR line) for a rig of other than two initialised cameras or a
    // supersample outside 1..16.
    bool init(const Rig& rig, const RigConfig& config, int supersample);

    // Camera `camera` (0 or 1) with the body at worldFromBody (T_WB).
    bool render(const Scene& scene, const Math::SE3<double>& worldFromBody, int camera, CameraFrame& out) const;
    // A rolling shutter: row y seen with the body at worldFromBodyPerRow[y]
    // (one pose per image row, else false with an ERROR line).
    bool render(const Scene& scene, const std::vector<Math::SE3<double>>& worldFromBodyPerRow, int camera,
                CameraFrame& out) const;

    // Where a world point falls in camera `camera`, from the camera model.
    ProjectedPoint project(const Scene& scene, const Math::SE3<double>& worldFromBody, int camera,
                           const Vec3& pointInWorld) const;

    // T_W_Ci for a body pose.
    Math::SE3<double> worldFromCamera(const Math::SE3<double>& worldFromBody, int camera) const;

    const Rig& rig() const { return mRig; }

private:
    bool renderRows(const Scene& scene, const std::vector<Math::SE3<double>>& bodies, int camera,
                    CameraFrame& out) const;

    // What the ray through a pixel's centre hit.
    struct CentreHit {
        int rect = -1;
        int64_t i = 0, j = 0;
        uint8_t grey = 0;
    };

    Rig mRig{CV::CalibrationInfo()};
    // Ideal coordinates of every pixel centre, per camera (NaN: no ray).
    std::vector<float> mCentreRays[2];
    // The last render's hits, kept so that their room is reused frame after frame.
    mutable std::vector<CentreHit> mCentres;
    int mThreads = 1;
    Math::SE3<double> mBodyToCamera[2];
    int mSupersample = 1;
    bool mReady = false;
};

// Every grey times gain (not negative), rounded to the nearest and clipped at
// 255: an exposure longer or shorter than the rendered one.
void expose(CV::Image8& image, double gain);

// Image faults and noise for the sequence variants. Noise is white Gaussian
// of sigma grey levels, rounded and clamped; dark divides every grey by 16;
// blacken sets every grey to 0; the wrong size keeps the top-left
// (width / 2) x (height / 2).
void addImageNoise(CV::Image8& image, double sigma, uint32_t seed);
void darken(CV::Image8& image);
void blacken(CV::Image8& image);
CV::Image8 wrongSize(const CV::Image8& image);

} // namespace SceneGen
} // namespace AR
