// Relocator::FeatureExtractor: oriented keypoint features with 36-byte signed
// descriptors.
//
// Camera features (FeatureCam): from a pyramid (its own FAST/Harris detection,
// then every keypoint described on each level) or at keypoints the caller
// gives. Per level the level image is smoothed into a pooled working image,
// and the keypoints are described by four jobs of the vision worker pool that
// take keypoint indices from one shared counter; the features come out in
// keypoint order whatever the jobs' timing.
//
// Database features (FeatureDB): at the observed positions of map points in a
// keyframe image, on the caller's thread, one pass per image scale; the
// positions stored are level-0 pixels whatever the pass.
//
// Working images and the rotation table are kept between calls: one extractor
// serves one caller at a time.
#pragma once

#include "Relocator/IFeatureDatabase.h"
#include "Relocator/Identifiers.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMapPointSet.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/FASTHarris.h"
#include "AR/CV/Image/FindOrientation.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"
#include "AR/Common/VectorWithUniqueId.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Relocator {

// One described keypoint of a camera frame (128 bytes).
struct alignas(128) FeatureCam {
    int8_t descriptor[36];
    float invNorm;       // 1 / sqrt(squared length of the descriptor)
    float x, y;          // the keypoint as given: level-0 pixels
    float camX, camY;    // normalised camera coordinates; 0 without a camera
    int16_t orientation; // step 0 .. 1023 of 1024 per turn (0 when orientation is off)
    uint32_t index;      // the keypoint's place in the caller's list
    uint32_t level;      // the pyramid level described on
    float scale;         // that level's scale: 1, 0.5 or 0.25
};
static_assert(sizeof(FeatureCam) == 128, "one feature is 128 bytes");

// One described map-point observation of a keyframe (128 bytes).
struct alignas(128) FeatureDB {
    int8_t descriptor[36];
    float invNorm = 0.0f;
    uint16_t x = 0, y = 0;    // level-0 pixels of the observation
    float camX = 0, camY = 0; // normalised camera coordinates (extra features of the loop detector)
    int16_t orientation = 0;
    bool valid = false;
    uint8_t inlier = 0;
    FeatureIdentifier id;            // keyframe id, index, target (set by the feature set)
    uint32_t leafIndex = 0xFFFFFFFFu; // the tree leaf that last took the feature
    uint32_t mapPointId = 0;         // the observed map point
    float scale = 0.0f;              // the pass's scale relative to level 0
};
static_assert(sizeof(FeatureDB) == 128, "one feature is 128 bytes");

// For one map point in one keyframe, the feature index of each extraction
// pass 0 to 3; 0xFFFFFFFF: that pass has none.
struct IndicesArray {
    uint32_t index[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t& operator[](int pass) { return index[pass]; }
    uint32_t operator[](int pass) const { return index[pass]; }
};
using MapPtIdIndicesMap = AR::Common::FlatMap<uint32_t, IndicesArray>;
// One indices-entry write (point, pass, feature index), kept in the order the
// extraction makes them, for features that join their keyframe later.
struct IndexRecord {
    uint32_t mapPointId;
    uint32_t index;
    int pass;
};
using IndexRecordVector = AR::Common::Vector<IndexRecord>;
using FeatureDBVector =
    AR::Common::Vector<FeatureDB, AR::Common::VectorGrowDoubling<16>, AR::Common::VectorAllocAligned<128>>;
using FeatureCamVector =
    AR::Common::Vector<FeatureCam, AR::Common::VectorGrowDoubling<16>, AR::Common::VectorAllocAligned<128>>;

// Map-point positions of one target, by map point id: one record per point
// the target was told of or has features of, not one per id below the
// largest (the map's ids only rise, whatever it holds). A record counts the
// target's features that observe its point; a point that has left the map
// is forgotten once none is left (its keyframes go with their features), and
// so the records follow the map's points. Ids and positions are kept as sent.
class SourcePointStorage {
public:
    enum Flags : uint32_t { POSITION_KNOWN = 1, INLIER = 2, LEFT_MAP = 4 };

    struct PointData {
        AR::Math::Vector<float, 3> position;
        uint32_t flags = INLIER;
        uint32_t features = 0; // the target's features of the point
    };

    // Stores the position and marks it known (a new record starts as an
    // inlier). Always true.
    bool setPos(uint32_t id, const AR::Math::Vector<float, 3>& position);
    // The point is not an inlier of the map; nothing for a point not held.
    void setOutlier(uint32_t id);
    // A feature of the point joined the target, or left it.
    void addFeature(uint32_t id);
    void removeFeature(uint32_t id);
    // The point has left the map: its record goes now or with its last feature.
    void forget(uint32_t id);
    // Every record goes (the map they belong to went); the largest id with them.
    void clear();

    // Records held: the points with a position or a feature.
    uint32_t size() const { return uint32_t(mPoints.size()); }
    // The largest id a position was stored for.
    uint32_t getMaxId() const { return mMaxId; }
    // The record of the id, with or without a position; null when none.
    const PointData* record(uint32_t id) const;
    // The record when its position is known.
    const PointData* find(uint32_t id) const {
        const PointData* p = record(id);
        return p && (p->flags & POSITION_KNOWN) ? p : nullptr;
    }
    // The mean position of the inlier points whose position is known; false
    // (centroid untouched) when there is none.
    bool inlierCentroid(AR::Math::Vector<float, 3>& centroid) const;

private:
    AR::Common::FlatMap<uint32_t, PointData> mPoints;
    uint32_t mMaxId = 0;
};

// The 3x3 binomial smoothing of a patch: the relocaliser's blur of one 25x25
// region (the window must lie inside the image with a one-pixel margin).
using Patch25 = AR::CV::SmallImage<unsigned char, 25, 25>;

class FeatureExtractor {
public:
    using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;
    using CameraPtr = Relocator::CameraPtr;
    using KeypointCoordVector = AR::CV::FASTHarris::KeypointCoordVector;
    using FeatureCamVector = Relocator::FeatureCamVector;
    using MsgObsNewArrayView = IFeatureDatabase::MsgObsNewArrayView;
    using MapPointSet = SLAM::SourceMapPointSet::MapPoints;
    using ObservationVector = SLAM::SourceKeyframe::ObservationVector;

    // The rotation table's key: the side of the source patch.
    static constexpr int ROTATION_KEY = 25;
    static constexpr int ORIENTATION_THRESHOLD = 3000;

    FeatureExtractor();
    FeatureExtractor(const FeatureExtractor&) = delete;
    FeatureExtractor& operator=(const FeatureExtractor&) = delete;

    // Detects once on the pyramid, sorts the keypoints by row then column and
    // describes all of them on level 2 (when extractLevel2 and the pyramid has
    // 3 levels), then 1, then 0, appending. False, appending nothing, for a
    // pyramid of fewer than 2 levels.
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

    // A ready 25x25 blurred patch: orientation, rotated 17x17, descriptor.
    // False when any step fails or the descriptor has no length.
    bool getDescriptor(const Patch25& patch, uint32_t level, const uint16_t position[2], float scale,
                       FeatureDB& feature);

    // Database features of one pass of a keyframe at its observations of map
    // points (pass image of scale s; pass number p), appending; for every
    // feature made, the point's indices entry p and its position in storage.
    // Always true.
    // The keyframe's id finds a point's own record of the sighting when the
    // observation's index into the point's list does not resolve.
    bool getFeaturesDB(const AR::CV::Image8& image, const ObservationVector& observations, const MapPointSet& points,
                       const SLAM::KeyframeId& keyframeId, float scale, int pass, MapPtIdIndicesMap& indices,
                       FeatureDBVector& features, SourcePointStorage& storage);
    // The same at new-observation messages (level-0 positions). Always true.
    bool getFeaturesDB(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale, int pass,
                       MapPtIdIndicesMap& indices, FeatureDBVector& features);
    // The same with the indices writes recorded instead of applied.
    bool getFeaturesDB(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale, int pass,
                       IndexRecordVector& indices, FeatureDBVector& features);

    // The pool image of exactly that size (made on first request; never shrinks).
    AR::CV::Image8& getImageFromPool(const AR::Math::Vec2I& size);
    const AR::CV::OrientedFeatureExtractor::RotationLUT& getRotationLut(int key);

    // Pixel to normalised camera coordinates: the principal point and focal
    // lengths removed, then the radial (and tangential) distortion inverted by
    // fixed-point iteration, at most 10 steps, until a step moves the point by
    // less than 1e-10 squared. False when the spline has no value or the
    // steps do not settle.
    static bool undistort(const AR::CV::Camera<float>& camera, const AR::Math::Vec2F& pixel,
                          AR::Math::Vec2F& normalised);

private:
    struct LevelJob;
    // The keypoints at the positions order names, on one image.
    void describeLevel(const AR::CV::Image8& image, const CameraPtr& camera, const KeypointCoordVector& keypoints,
                       const std::vector<uint32_t>& order, float scale, uint32_t level, bool oriented,
                       FeatureCamVector& features);
    static void runJob(void* job);
    // One keypoint on the smoothed level; false when it yields no feature.
    static bool describeKeypoint(const LevelJob& job, uint32_t index, FeatureCam& out);
    // Orientation, rotated copy and descriptor of a 25x25 region into out.
    static bool describeRegion(const AR::CV::OrientedFeatureExtractor::Region& region,
                               const AR::CV::OrientedFeatureExtractor::RotationLUT& lut, bool oriented,
                               int8_t descriptor[36], float& invNorm, int16_t& orientation);
    // Fills a new feature's fields and its map point's indices entry.
    static void recordFeature(FeatureDB& feature, uint32_t mapPointId, uint16_t x, uint16_t y, float scale, int pass,
                              uint32_t index, MapPtIdIndicesMap& indices);
    static void recordFeature(FeatureDB& feature, uint32_t mapPointId, uint16_t x, uint16_t y, float scale, int pass,
                              uint32_t index, IndexRecordVector& indices);
    // The message pass of getFeaturesDB, for either kind of indices.
    template <class INDICES>
    bool describeMessages(const AR::CV::Image8& image, MsgObsNewArrayView messages, float scale, int pass,
                          INDICES& indices, FeatureDBVector& features);

    std::vector<std::unique_ptr<AR::CV::Image8>> mImagePool;
    std::map<int, std::unique_ptr<AR::CV::OrientedFeatureExtractor::RotationLUT>> mRotationLuts;
    // Per-keypoint slots of the level being described, reused between calls.
    std::vector<FeatureCam> mSlots;
    std::vector<uint8_t> mValid;
};

// Grows a vector's block to hold n elements without changing its contents.
template <class VECTOR>
inline void reserveAtLeast(VECTOR& v, uint32_t n) {
    if (n > v.capacity())
        v.adjustBlock(n);
}

} // namespace Relocator
