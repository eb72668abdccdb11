// VIO::MapPointFeature: one 3-D point that the Tracker 3.5 back-end follows
// in both cameras of the rig. Map features come from the mapper's map points
// (init with a MapPointData record); image features are made by the feature
// manager from one-camera keypoints and carry an inverse-depth filter that
// refines their depth until a two-view triangulation fixes the position.
//
// The per-camera tracks and the reference patches are FeatureBase's, so the
// patch tracker follows these features like any other. mObservation is the
// reference view (shared image stack, camera poses, normalised location);
// the filter is anchored at it.
//
// A value: the manager's lists copy it; a copy shares the image stack. No
// lock: one thread at a time per feature.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"
#include "Tracker3_5/MapPointData.h"
#include "VIO/Point1DInformationFilter.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Vector.h"

#include <string>

namespace VIO {

class MapPointFeature : public FeatureBase {
public:
    MapPointFeature();
    MapPointFeature(const MapPointFeature&) = default;
    MapPointFeature& operator=(const MapPointFeature&) = default;

    void clear() override;

    // A feature made by the manager from a measurement of one camera: one
    // track per pyramid, the measurement's camera tracked, the reference view
    // (and its patches) taken from that camera's pyramid. rsTransform, when
    // given, is the rolling-shutter motion of the measurement's row, applied
    // before cameraToWorld. False when no reference patch could be cut (the
    // pixel lies within 4 pixels of the border): such a feature cannot be
    // tracked.
    bool init(const PointWithCov& initMeas, const V3& initialPos3D, int id, const ImgPyramids& pyramids,
              const AR::CV::ImageStackT::ConstPtr& imageStack, const SE3Pose& worldToCamera,
              const SE3Pose& cameraToWorld, int numBundleAdjustedObservations, const SE3Pose* rsTransform);
    // A map feature of a map point with numCameras cleared tracks; the
    // reference patches are cut from the observation's image stack. False
    // when they cannot be (no image, or the pixel too near the border).
    bool init(int numCameras, const MapPointData& data);

    // Only the measurement and the flag are used.
    void applyNewMeasurement(const PointWithCov& meas, bool tracked, bool clipped, float score,
                             const SE3Pose* pose) override;

    // Stores the estimate in the track of its camera; with setupFilter the
    // inverse-depth filter is (re)started from it at the reference view.
    void setDepthEstimate(const DepthEst& newDepth, bool setupFilter);
    // One filter step with a measurement taken at worldToCamera; triangulates
    // once the baseline to the reference view exceeds 0.1 m.
    void updateFilter(const PointWithCov& meas, const SE3Pose* worldToCamera);
    // Midpoint of the reference ray and the ray of (x2, y2) from
    // cameraToWorld2; accepted (written to the 3-D location) when it lies
    // 0.5 to 10 m in front of the second camera.
    bool triangulateFromTwoObservations(const V2& camCoords2, const SE3Pose& cameraToWorld2);
    bool isFilterConverged() const;
    // Keeps the first measurement only.
    void setKfObservation(const PointWithCov& meas);

    // Tracked in frameId's camera for that frame; false without that track.
    bool getTrackStatus(const FrameId& frameId) const;
    bool inView(int camIdx) const;
    const V2& predictedPixel(int camIdx) const;
    // The current measurement of a track that holds one (tracked or outlier).
    const PointWithCov& measurement(int camIdx) const;

    const V3& pos3D() const { return mSpatialFrame3Dlocation; }

    std::string to_string() const;

    MapObservation mObservation;
    int32_t mNumBundleAdjustedObservations = -1;
    V3 mPatchNormal{0.0f, 0.0f, 0.0f};
    bool mHasPatchNormal = false;
    Point1DInformationFilter mTriangulationFilter;
    bool mFilterConverged = false;
    bool mMarkedForRemoval = false;
    PointWithCov mKfObservation;
    // The map point this feature tracks as the map knows it; -1 (all ones)
    // while the map does not hold it yet.
    int32_t mMapPointLink = -1;

private:
    void resetReferenceView();
};

using MapPointFeaturePtrVector = AR::Common::Vector<MapPointFeature*>;
using MapPointFeatureVector = AR::Common::Vector<MapPointFeature>;

} // namespace VIO
