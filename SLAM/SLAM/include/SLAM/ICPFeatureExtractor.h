// SLAM::ICPFeatureExtractor turns the depth image of a new source keyframe
// into its ICP features: reference points with surface normals (GRID or
// NORMAL selection, "Vesk.SLAM.Mapper.ICPFeatureExtractor.referenceMethod"),
// the mean point of each cell of the 16 x 12 grid over the image, and the
// metric depth map decimated by 4 (up to 320 pixels wide) or 8.
//
// The keyframe creator owns one and lends it to every add-keyframe-with-depth
// command; `extract` runs on the thread that applies map commands. The camera
// scaled to the depth size and the two work images are kept from call to call
// and are not guarded: calls on one extractor must not overlap. The record it
// attaches is never changed afterwards, so consumers may read it from any
// thread.
//
// ICPFeatureExtractorHelper holds the stateless filters and tools.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ICPFeatures.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/RefCounter.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe;

namespace ICPFeatureExtractorHelper {

using DepthImage = AR::CV::Image<float>;

// Edge-preserving smoothing of a float depth map in metres, 0 meaning no
// depth: every tap of the window with depth is weighted by its fixed spatial
// weight times exp(-t^2 / 5000) for t = trunc(|v - c| * 255 / range); a tap
// with t > 255, or without depth, gets none; a pixel without depth stays 0.
// Source and output are of one size. False, the output untouched, for a range
// that is not positive, an image without pixels or outputs of another size.
struct Filter {
    // Every pixel at least 2 from the border; the border is not written.
    static bool bilateral5x5(const DepthImage& src, DepthImage& dst, float range);
    // Above a step of 2: only the sample and its four neighbours at each lattice
    // point 1 + k * step (k >= 1) short of the last two rows and columns, the
    // lattice the reference selections read; taps beyond the image count as no
    // depth. Up to 2: the form above.
    static bool bilateral5x5(const DepthImage& src, DepthImage& dst, float range, int step);
    // The output is cleared first; every pixel at least 4 from the border, or
    // with everySecondPixel only those at even x and y.
    static bool bilateral7x7(const DepthImage& src, DepthImage& dst, float range, bool everySecondPixel);

    // The weight tables, for tests.
    static const float* spatialWeights5x5(); // 25, row by row
    static const float* spatialWeights7x7(); // 49, row by row
    static const float* rangeWeights();      // 256
};

// dst = the top-left pixel of every factor x factor block of src (no
// averaging), sized (width / factor, height / factor) and cleared first. A
// factor below 1 is an ERROR and leaves dst empty.
template <class T>
void subsampleImage(const AR::CV::Image<T>& src, AR::CV::Image<T>& dst, int factor);

// Debug output: the depth map as a PGM, lowest .. 255 over [minDepth, maxDepth]
// (depths beyond it clamped), 0 where the depth is below 0.01 m.
void writeDepthmap(const char* fileName, const DepthImage& depth, float minDepth, float maxDepth, uint8_t lowest);

} // namespace ICPFeatureExtractorHelper

class ICPFeatureExtractor : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<ICPFeatureExtractor>;

    // Keeps a reference to the ICP feature extractor group, read at every call.
    explicit ICPFeatureExtractor(Config_Vesk& config);
    ~ICPFeatureExtractor() override;
    ICPFeatureExtractor(const ICPFeatureExtractor&) = delete;
    ICPFeatureExtractor& operator=(const ICPFeatureExtractor&) = delete;

    // Builds and attaches the keyframe's ICP features; returns the number of
    // reference points, or -1 (ERROR, keyframe untouched) for a null keyframe or
    // camera, a keyframe that already has features or has no usable depth image.
    // The camera may be of any image size; it is rescaled to the depth map's.
    virtual int extract(SourceKeyframe* keyframe, const CameraPtr& camera);

    // Fills record->mFeatureCenters (192 cells, row-major) with the mean of the
    // reference points (moved by pose) that project into each cell of depth's
    // 16 x 12 grid; a point that does not project is reported and left out.
    static void computeFeatureCenters(const ICPFeatureExtractorHelper::DepthImage& depth, const AR::Math::SE3<float>& pose,
                                      const CameraPtr& camera, ICPFeatures* record);
    // Both work images at that size, a large enough buffer reused.
    void allocateImagePixels(const AR::Math::Vec2I& size);

    // The camera scaled to the last depth size; empty before the first extraction.
    const CameraPtr& getCamera() const { return mCamera; }

private:
    const Config_Mapper::Config_ICPFeatureExtractor& mConfig;
    CameraPtr mCamera;
    ICPFeatureExtractorHelper::DepthImage mFilteredDepth;
    ICPFeatureExtractorHelper::DepthImage mMetricDepth;
    // The intrinsics mCamera was made from: a same-size camera with other
    // intrinsics (the online calibration moved them) makes it again.
    AR::CV::Camera<float> mSourceIntrinsics;
};

} // namespace SLAM
