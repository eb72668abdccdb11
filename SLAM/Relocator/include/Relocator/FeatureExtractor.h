// Relocator::FeatureExtractor: oriented keypoint features with 36-byte signed
// descriptors, from a pyramid (its own FAST/Harris detection, then every
// keypoint described on each level) or at keypoints the caller gives.
//
// Per level the level image is smoothed into a pooled working image, and the
// keypoints are described by four jobs of the vision worker pool that take
// keypoint indices from one shared counter; the features come out in keypoint
// order whatever the jobs' timing. Working images and the rotation table are
// kept between calls: one extractor serves one caller at a time.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/FindOrientation.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Relocator {

// One described keypoint (128 bytes).
struct alignas(128) FeatureCam {
    int8_t descriptor[36];
    float invNorm;       // 1 / sqrt(squared length of the descriptor)
    float x, y;          // the keypoint as given: level-0 pixels
    float camX, camY;    // normalised camera coordinates; 0 without a camera
    int16_t orientation; // step 0 .. 1023 (0 when orientation is off)
    uint32_t index;      // the keypoint's place in the caller's list
    uint32_t level;      // the pyramid level described on
    float scale;         // that level's scale: 1, 0.5 or 0.25
};
static_assert(sizeof(FeatureCam) == 128, "one feature is 128 bytes");

class FeatureExtractor {
public:
    using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;
    using CameraPtr = std::shared_ptr<AR::CV::Camera<float>>;
    using KeypointCoordVector = AR::CV::FASTHarris::KeypointCoordVector;
    using FeatureCamVector =
        AR::Common::Vector<FeatureCam, AR::Common::VectorGrowDoubling<16>, AR::Common::VectorAllocAligned<128>>;

    // The rotation table's key: the side of the source patch.
    static constexpr int ROTATION_KEY = 25;

    FeatureExtractor();
    FeatureExtractor(const FeatureExtractor&) = delete;
    FeatureExtractor& operator=(const FeatureExtractor&) = delete;

    // Detects once on the pyramid, sorts the keypoints by row then column and
    // describes all of them on level 2 (when extractLevel2), then 1, then 0,
    // appending. False, appending nothing, for a pyramid of fewer than 2 levels.
    bool getFeaturesCam(const ImagePyramid& pyramid, const CameraPtr& camera, AR::CV::FASTHarris& detector,
                        bool extractLevel2, bool oriented, FeatureCamVector& features);
    // Every keypoint (level-0 pixels) described on one image of the given
    // scale; level is recorded in the features.
    bool getFeaturesCam(const AR::CV::Image8& image, const CameraPtr& camera, const KeypointCoordVector& keypoints,
                        float scale, uint32_t level, bool oriented, FeatureCamVector& features);
    // Keypoints of level 1 on pyramid level 1, then those of level 0 on level
    // 0, oriented; others give nothing. Always true.
    bool getFeaturesCamFromKeypoints(const ImagePyramid& pyramid, const CameraPtr& camera,
                                     const KeypointCoordVector& keypoints, const std::vector<int>& levels,
                                     FeatureCamVector& features);

    // The pool image of exactly that size (made on first request; never shrinks).
    AR::CV::Image8& getImageFromPool(const AR::Math::Vec2I& size);
    const AR::CV::OrientedFeatureExtractor::RotationLUT& getRotationLut(int key);

private:
    struct LevelJob;
    // The keypoints at the positions order names, on one image.
    void describeLevel(const AR::CV::Image8& image, const CameraPtr& camera, const KeypointCoordVector& keypoints,
                       const std::vector<uint32_t>& order, float scale, uint32_t level, bool oriented,
                       FeatureCamVector& features);
    static void runJob(void* job);
    // One keypoint on the smoothed level; false when it yields no feature.
    static bool describeKeypoint(const LevelJob& job, uint32_t index, FeatureCam& out);

    std::vector<std::unique_ptr<AR::CV::Image8>> mImagePool;
    std::map<int, std::unique_ptr<AR::CV::OrientedFeatureExtractor::RotationLUT>> mRotationLuts;
    // Per-keypoint slots of the level being described, reused between calls.
    std::vector<FeatureCam> mSlots;
    std::vector<uint8_t> mValid;
};

} // namespace Relocator
