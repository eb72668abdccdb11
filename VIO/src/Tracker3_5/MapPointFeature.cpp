/*
 * Holds one tracked point together with the reference view it was first seen in, and refines its
 * position as measurements arrive. A feature starts either from a fresh measurement or from a map
 * point record; both ways fill the reference observation that later triangulation starts from. For
 * a point of unknown depth, setDepthEstimate sets up an inverse depth filter, which must happen
 * before updateFilter or isFilterConverged is called. updateFilter then feeds the filter until two
 * views are far enough apart to fix the position by triangulation. The per-camera accessors check
 * their index and fall back to an unset value.
 */
#include "Tracker3_5/MapPointFeature.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>

namespace VIO {

namespace {
// Stands for "no pixel". setKfObservation tests for the same pair of values.
const V2 kUnset(-1.0f, -1.0f);

bool loggingAbove(int level) { return int(AR::Common::Logger::getInstance().getLevel()) > level; }

V3 cross(const V3& a, const V3& b) {
    return V3(a(1) * b(2) - a(2) * b(1), a(2) * b(0) - a(0) * b(2), a(0) * b(1) - a(1) * b(0));
}
float dot(const V3& a, const V3& b) { return a(0) * b(0) + a(1) * b(1) + a(2) * b(2); }

// Normalised camera coordinates are a point on the plane z = 1; scaling that point to length 1
// gives the ray through it.
V3 unitRay(const V2& c) {
    const V3 b(c(0), c(1), 1.0f);
    return b * (1.0f / std::sqrt(dot(b, b)));
}
} // namespace

MapPointFeature::MapPointFeature() { clear(); }

// Also drops this feature's reference to the image stack, so a cleared feature does not keep an
// image alive.
void MapPointFeature::resetReferenceView() {
    mObservation.camCoords = kUnset;
    mObservation.pixel = kUnset;
    mObservation.frameId = FrameId();
    mObservation.image.reset();
    mObservation.worldToCamera = SE3Pose();
    mObservation.cameraToWorld = SE3Pose();
}

void MapPointFeature::clear() {
    FeatureBase::clear();
    mNumBundleAdjustedObservations = -1;
    mPatchNormal = V3(0.0f, 0.0f, 0.0f);
    mHasPatchNormal = false;
    mFilterConverged = false;
    mMarkedForRemoval = false;
    mKfObservation = PointWithCov(FrameId());
    mMapPointLink = -1;
    mTriangulationFilter.resetFilter();
    resetReferenceView();
}

// Returns whether the base could cut the reference patches. The reference observation is filled in
// either case.
bool MapPointFeature::init(const PointWithCov& initMeas, const V3& initialPos3D, int id, const ImgPyramids& pyramids,
                           const AR::CV::ImageStackT::ConstPtr& imageStack, const SE3Pose& worldToCamera,
                           const SE3Pose& cameraToWorld, int numBundleAdjustedObservations,
                           const SE3Pose* rsTransform) {
    // The base checks the inputs, sets one track per pyramid (the
    // measurement's one tracked) and cuts the reference patches at the pose
    // of the measured row.
    mMapPointLink = -1;
    const bool cut = FeatureBase::init(initMeas, initialPos3D, id, 0, pyramids, worldToCamera, cameraToWorld,
                                       rsTransform);
    mObservation.camCoords = initMeas.cam;
    mObservation.pixel = initMeas.pix;
    mObservation.frameId = initMeas.frameId;
    mObservation.image = imageStack;
    // With a rolling shutter the row of the measurement has its own pose. The correction is
    // applied on the camera side, and the other direction is derived by inversion so that the two
    // stored poses stay inverse to each other.
    if (rsTransform) {
        mObservation.cameraToWorld = cameraToWorld * *rsTransform;
        mObservation.worldToCamera = mObservation.cameraToWorld.inverse();
    } else {
        mObservation.worldToCamera = worldToCamera;
        mObservation.cameraToWorld = cameraToWorld;
    }
    mNumBundleAdjustedObservations = numBundleAdjustedObservations;
    mMarkedForRemoval = false;
    return cut;
}

// Builds the feature from a map point record and cuts its patch from the record's best view. On
// false the id, position and view are already set, but there is no patch to track from.
bool MapPointFeature::init(int numCameras, const MapPointData& data) {
    AR_ASSERT(AR::Math::isGoodVector(data.pos3D));
    // A negative camera count becomes zero tracks instead of wrapping to a huge unsigned size.
    mCurrentTrack.mTracks.resize(uint32_t(numCameras < 0 ? 0 : numCameras));
    mCurrentTrack.clear();
    mId = int32_t(data.id);
    mMapPointLink = int32_t(data.id);
    mSpatialFrame3Dlocation = data.pos3D;
    mObservation = data.bestObservation;
    mDebugLogDir.clear();
    mNumBundleAdjustedObservations = int32_t(data.numBundleAdjustedObservations);
    mMarkedForRemoval = false;
    mPatchNormal = data.normal;
    mHasPatchNormal = data.hasNormal;
    mKfObservation = PointWithCov(FrameId());
    mInitMeasLocPix = data.bestObservation.pixel;
    mInitMeasLocCam = data.bestObservation.camCoords;
    mSourceCameraIndex = data.bestObservation.frameId.getCamIdx();

    // The patch tracker tracks from patches cut around the view's pixel.
    mObservations.clear();
    const AR::CV::ImageStackT* stack = data.bestObservation.image.get();
    if (!stack || stack->numLevels() == 0)
        return false;
    ImgPyramid8UWithIdx pyramid(mSourceCameraIndex);
    stack->cloneRef(pyramid);
    if (!addObservationAt(pyramid, data.bestObservation.pixel, data.bestObservation.worldToCamera,
                          data.bestObservation.cameraToWorld, false))
        return false;
    // Index 0 is the patch just added, because the list was emptied above.
    mObservations[0].frameId = data.bestObservation.frameId;
    return true;
}

void MapPointFeature::applyNewMeasurement(const PointWithCov& meas, bool tracked, bool clipped, float, const SE3Pose*) {
    applyNewMeasurementInternal(meas, tracked, clipped);
}

// Hands the depth to the base in any case. With setupFilter it also restarts the filter, provided
// the depth is valid and its deviation is positive and finite; otherwise the filter is left as it
// was.
void MapPointFeature::setDepthEstimate(const DepthEst& newDepth, bool setupFilter) {
    if (setupFilter) {
        if (!(newDepth.depthEstValid() && newDepth.depthStd > 0.0f && newDepth.depthStd < INFINITY)) {
            AR_REPORT("depthEstValid() && depthStd > 0 && depthStd < INFINITY");
        } else {
            // The filter works in inverse depth, so the deviation is carried over to first order
            // as std / depth². A depth of 2 with deviation 0.2 becomes 0.5 with deviation 0.05,
            // and the filter receives the variance 0.0025.
            const float invDepth = 1.0f / newDepth.depth;
            const float invDepthSd = newDepth.depthStd / (newDepth.depth * newDepth.depth);
            mTriangulationFilter.resetFilter();
            mTriangulationFilter.setupFilter(mObservation.worldToCamera, mObservation.camCoords, invDepth,
                                             invDepthSd * invDepthSd);
        }
    }
    FeatureBase::setDepthEstimate(newDepth);
}

// Takes one more measurement into the filter and updates the position from it. A rejected
// measurement leaves the position untouched, and after convergence further measurements are
// ignored, so the triangulated position is not overwritten by a filter estimate.
void MapPointFeature::updateFilter(const PointWithCov& meas, const SE3Pose* worldToCamera) {
    if (!AR_CHECK(mTriangulationFilter.isFilterSetup()))
        return;
    if (mFilterConverged)
        return;
    if (!AR_CHECK(worldToCamera))
        return;
    if (!mTriangulationFilter.filterNewMeasurements(meas, *worldToCamera)) {
        if (loggingAbove(3))
            AR_LOG_INFO("Measurement removed from OOS feature %d. This may cause vectors of depths to get out of sync "
                        "with vectors of features (usually it means the depth has gone negative in 1DEKF, and this "
                        "feature will now be removed)",
                        mId);
        return;
    }
    AR_ASSERT(mTriangulationFilter.getLatestInverseDepthValue() > 0);
    const SE3Pose cameraToWorld = worldToCamera->inverse();
    const V3 baseline = cameraToWorld.translation() - mObservation.cameraToWorld.translation();
    // Two views closer than 0.1 give rays too nearly parallel for a stable intersection. Until the
    // baseline is longer and the triangulation succeeds, the filter's own estimate serves as the
    // position.
    if (std::sqrt(dot(baseline, baseline)) > 0.1f && triangulateFromTwoObservations(meas.cam, cameraToWorld)) {
        mFilterConverged = true;
        return;
    }
    mSpatialFrame3Dlocation = mTriangulationFilter.getWorld3Dlocation();
}

// Finds the points where the two viewing rays come closest to each other and takes their midpoint.
// The stored position changes only on success.
bool MapPointFeature::triangulateFromTwoObservations(const V2& camCoords2, const SE3Pose& cameraToWorld2) {
    const V3 o1 = mObservation.cameraToWorld.translation();
    const V3 d1 = mObservation.cameraToWorld.rotation().matrix() * unitRay(mObservation.camCoords);
    const V3 o2 = cameraToWorld2.translation();
    const auto& R2 = cameraToWorld2.rotation().matrix();
    const V3 d2 = R2 * unitRay(camCoords2);
    const V3 c = cross(d1, d2);
    const float cc = dot(c, c);
    // The cross product of parallel rays is zero; they have no single closest point, and the
    // divisions below would fail.
    if (cc == 0.0f)
        return false;
    const V3 o21 = o2 - o1;
    // Distances along the two unit rays. With o1 at the origin looking along (0, 0, 1) and o2 =
    // (1, 0, 0) looking along (-0.447, 0, 0.894), cc is 0.2, s1 is 0.4 / 0.2 = 2 and s2 is about
    // 2.236; both end at (0, 0, 2).
    const float s1 = dot(cross(o21, d2), c) / cc;
    const float s2 = dot(cross(o21, d1), c) / cc;
    const V3 m = ((o1 + d1 * s1) + (o2 + d2 * s2)) * 0.5f;
    // The third column of the camera-to-world rotation is the second camera's optical axis in the
    // world, so the dot product below is the depth of the midpoint in that camera.
    const V3 axis(R2(0, 2), R2(1, 2), R2(2, 2));
    const float z = dot(axis, m - o2);
    if (!(z > 0.5f && z < 10.0f))
        return false;
    mSpatialFrame3Dlocation = m;
    return true;
}

bool MapPointFeature::isFilterConverged() const {
    AR_ASSERT(mTriangulationFilter.isFilterSetup());
    return mFilterConverged;
}

// The first measurement stays: once the pixel is no longer the unset pair, later calls change
// nothing.
void MapPointFeature::setKfObservation(const PointWithCov& meas) {
    if (mKfObservation.pix(0) == -1.0f && mKfObservation.pix(1) == -1.0f)
        mKfObservation = meas;
}

bool MapPointFeature::getTrackStatus(const FrameId& frameId) const {
    const int c = frameId.getCamIdx();
    if (c < 0 || uint32_t(c) >= mCurrentTrack.size()) {
        AR_REPORT("index<current_size");
        return false;
    }
    return mCurrentTrack[c].getTrackStatus(frameId);
}

bool MapPointFeature::inView(int camIdx) const {
    if (camIdx < 0 || uint32_t(camIdx) >= mCurrentTrack.size()) {
        AR_REPORT("index<current_size");
        return false;
    }
    return mCurrentTrack[camIdx].mInView;
}

// Returns a reference, so the fallback has to be an object that outlives the call, here the file's
// constant.
const V2& MapPointFeature::predictedPixel(int camIdx) const {
    if (camIdx < 0 || uint32_t(camIdx) >= mCurrentTrack.size()) {
        AR_REPORT("index<current_size");
        return kUnset;
    }
    return mCurrentTrack[camIdx].mPredictedLocationPix;
}

const PointWithCov& MapPointFeature::measurement(int camIdx) const {
    // Static for the same reason: the caller gets a reference to it.
    static const PointWithCov unset{FrameId()};
    if (camIdx < 0 || uint32_t(camIdx) >= mCurrentTrack.size()) {
        AR_REPORT("index<current_size");
        return unset;
    }
    return mCurrentTrack[camIdx].getCurrentMeasurement();
}

std::string MapPointFeature::to_string() const {
    // The timestamp is divided by 1e9 for printing, so 1500000000 appears as 1.500s.
    return "Feature " + std::to_string(mId) + "\t3D location=" + AR::Math::to_string(mSpatialFrame3Dlocation) +
           "\tObservation" +
           AR::Common::StringTool::format_string(
               "FeatureObservation: Time=%.3fs Cam %d image location (%f,%f)",
               double(mObservation.frameId.getTimestamp()) / 1e9, mObservation.frameId.getCamIdx(),
               double(mObservation.pixel(0)), double(mObservation.pixel(1))) +
           "\n";
}

} // namespace VIO
