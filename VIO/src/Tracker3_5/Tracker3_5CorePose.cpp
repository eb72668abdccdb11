// Pose computations of the Tracker 3.5 back-end on map points: the
// realignment after a loop closure (three-point pose, then IRLS), the
// acceptance test of a frame's IRLS pose, the reported output pose and the
// three-point-pose input export.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

namespace VIO {
namespace {

// 1 / f̄ of camera 0: its effective focal lengths (with the distortion at
// the image centre) averaged.
float pixelToNormalisedOf(const FullStereoCameraCalibration& cameras) {
    // Without a camera the scale is 0, which makes the pixel tolerance in getDeltaPose 0 as well,
    // so no point can pass its strict comparison.
    if (!AR_CHECK(cameras.size() > 0))
        return 0.0f;
    return 1.0f / cameras[0].getIntrinsics().getCorrectedFocalLength();
}

} // namespace

// Finds how far the map change moved the previous frame: its pose is solved again from the same
// observations with the points' new positions, then compared with the old pose. Needs mTPPPoints
// and mLastCameraPose to describe that previous frame. Returns nothing if either the three-point
// pose or the IRLS refinement fails.
std::optional<SE3Pose> Tracker3_5Core::getDeltaPose() {
    // The features already carry the positions of the new map.
    std::unordered_map<int32_t, V3> newPositions;
    for (const MapPointFeature& f : mMapPointFeatureManager.mMapFeatures) newPositions.emplace(f.mId, f.pos3D());
    // emplace keeps the first entry for an id, so a map feature takes precedence over an image
    // feature with the same id.
    for (const MapPointFeature& f : mMapPointFeatureManager.mImageFeatures) newPositions.emplace(f.mId, f.pos3D());

    mDeltaPosePoints.clear();
    const float p = pixelToNormalisedOf(mCameras);
    // Five pixels in normalised units: a focal length of 500 gives p = 0.002 and tau = 0.01.
    const float tau = 5.0f * p;
    for (const IDnPos& r : mTPPPoints) {
        const auto it = newPositions.find(r.id);
        if (it == newPositions.end())
            continue;
        if (!AR_CHECK(r.camIdx >= 0 && uint32_t(r.camIdx) < mCameras.size()))
            continue;
        // The old position is projected with the old pose, so valid tells whether the point fitted
        // before the map changed. Testing the new position here would reject the very points that
        // moved.
        const SE3Pose T = mCameras[uint32_t(r.camIdx)].getCamReferenceToLocal() * mLastCameraPose;
        const V3 x = T * r.pos3D;
        const float dx = x(0) / x(2) - r.pos2D(0), dy = x(1) / x(2) - r.pos2D(1);
        IDnPos moved = r;
        moved.pos3D = it->second;
        // A NaN distance compares false: not valid.
        moved.valid = std::sqrt(dx * dx + dy * dy) < tau;
        // Points that failed the test are kept with valid = false; GetInitialPoseUsingTPP skips
        // them by that flag.
        mDeltaPosePoints.push_back(moved);
    }

    InitialPoseeTPPInput input;
    input.pixelToNormalised = p;
    // Position in cameraPoses equals the camera index, which is how camIdx is looked up later.
    for (uint32_t c = 0; c < mCameras.size(); ++c) input.cameraPoses.push_back(mCameras[c].getCamReferenceToLocal());

    AR_LOG_DEBUG("Tracker3_5:: getDeltaPose:: calling GetInitialPoseUsingTPP");
    const std::optional<SE3Pose> T_cs = GetInitialPoseUsingTPP(input, false);
    if (!T_cs) {
        AR_LOG_DEBUG("Tracker3_5:: getDeltaPose:: three point pose failed to calculate prev frame pose using new "
                     "point locations");
        return std::nullopt;
    }

    mIRLSPoseRefiner.computeCorrespondences(mDeltaPosePoints, mCameras.size());
    const State::NavigationStates& n = mStateManager.getState().getNavStates();
    const SE3Pose T_cb = orthonormalPose(n.Ombc, n.Tbc).inverse();
    PoseRefinerInput refinerInput;
    // Inverting T_cs and appending T_cb turns the camera pose into a body pose, the same form as
    // T_old below, so the two can be compared.
    refinerInput.initialPose = T_cs->inverse() * T_cb;
    refinerInput.B = T_cb;
    SE3Pose T_new;
    if (!mIRLSPoseRefiner.computeIRLSPose(refinerInput, T_new, false, mFrameTime.mFrameIdx)) {
        AR_LOG_DEBUG("Tracker3_5:: getDeltaPose :: VIO realignment was not successful due to computeIRLS failure");
        return std::nullopt;
    }
    AR_LOG_DEBUG("Tracker3_5:: getDeltaPose:: Successfully calculated pose of previous frame with common points' new "
                 "location");
    const SE3Pose T_old = mLastCameraPose.inverse() * T_cb;
    // Left-multiplying the old body pose by this delta yields the new one. With no rotation, a
    // body moved from x = 1.0 to x = 1.2 gives a shift of 0.2.
    return T_new * T_old.inverse();
}

// Takes its points from mDeltaPosePoints, which the caller must fill first; input supplies only
// the pixel scale and the camera poses. Leaves the correspondences in mCorrespondences.
std::optional<SE3Pose> Tracker3_5Core::GetInitialPoseUsingTPP(const InitialPoseeTPPInput& input,
                                                              const bool exportInput) {
    mCorrespondences.clear();
    std::unordered_set<int32_t> previousIds;
    for (const IDnPos& r : mDeltaPosePoints) {
        if (!r.valid)
            continue;
        if (!AR_CHECK(r.camIdx >= 0 && size_t(r.camIdx) < input.cameraPoses.size()))
            continue;
        CorrespondenceMetadata meta;
        meta.pointId = r.id;
        meta.camId = r.id;
        meta.cameraId = r.camIdx;
        // A pointer into the caller's input, not a copy: input.cameraPoses must stay alive and
        // unresized for as long as these correspondences are used.
        meta.relPose = &input.cameraPoses[size_t(r.camIdx)];
        mCorrespondences.push_back(TPPCorrespondence(r.pos3D, r.pos2D, meta));
        // Counts distinct points, so one seen by two cameras counts once. The inliers are counted
        // the same way below, which keeps the ratio meaningful.
        previousIds.insert(r.id);
    }
    const size_t prevInliers = previousIds.size();
    // Groups the correspondences by camera while keeping their order within each camera. The
    // export below writes this same order.
    std::stable_sort(mCorrespondences.begin(), mCorrespondences.end(),
                     [](const TPPCorrespondence& a, const TPPCorrespondence& b) {
                         return a.meta().cameraId < b.meta().cameraId;
                     });
    if (exportInput)
        exportConstraintsForTPP(input.pixelToNormalised);

    TPPSolver& s = mThreePointPose;
    // Eight pixels, looser than the five used to mark points valid: with a scale of 0.002 this is
    // 0.016.
    s.inlierThreshold = 8.0f * input.pixelToNormalised;
    s.confidence = 0.99f;
    s.initialOutlierRatio = 0.9f;
    s.minIterations = 2;
    s.maxIterations = 60;
    s.minInliers = 10;
    s.refineAfterTriplets = 2;
    s.stereo = true;
    s.shuffle = false;
    AR::Math::SE3<float> pose;
    // Fewer than minInliers + 3 = 13 correspondences are refused (and logged) by the solver.
    if (!s.ransacGuided(mCorrespondences.data(), mCorrespondences.size(), 100, pose, 4096, 20))
        return std::nullopt;

    AR::Common::FlatSet<int32_t> inlierIds;
    for (unsigned int idx : s.bestInliers) inlierIds.insert(mCorrespondences[idx].meta().pointId);
    const size_t inliers = inlierIds.size();
    AR_LOG_DEBUG("inliers from RANSAC %zu previous frame inliers %zu", inliers, prevInliers);
    // Either more than 40 distinct inliers or at least half of the previous ones suffice. Of 30
    // previous points, 15 pass; of 200, 41 pass on count alone although half would be 100.
    if (inliers > 40 || double(inliers) >= 0.5 * double(prevInliers))
        return pose;
    return std::nullopt;
}

// Matches the selected map features and the image features, refines the pose, then derives its
// covariance; the first failing step ends the call. output.pose may already have been passed to
// the refiner when false is returned, so callers must heed the result.
bool Tracker3_5Core::computeIRLSPose(const PoseRefinerInput& input, const ImgPyramids& pyramids,
                                     PoseRefinerOutput& output) {
    // Zeroed before the early returns so that a failed call does not keep an older count.
    output.numCorrespondences = 0;
    if (!mIRLSPoseRefiner.computeCorrespondences(mMapPointFeatureManager.mSelectedMapFeatures,
                                                 mMapPointFeatureManager.mImageFeatures,
                                                 int(pyramids.numImgPyramids()), pyramids.getTimestamp())) {
        AR_LOG_DEBUG("Not sufficient corres for IRLS");
        return false;
    }
    if (!mIRLSPoseRefiner.computeIRLSPose(input, output.pose, false, mFrameTime.mFrameIdx))
        return false;
    if (!mIRLSPoseRefiner.computePoseMeasurementCov(input, output))
        return false;
    // Avoids dividing by zero; with no correspondences inlierRatio keeps the value it came in
    // with. 30 inliers of 40 give 0.75.
    if (output.numCorrespondences > 0)
        output.inlierRatio = float(output.numInliers) / float(output.numCorrespondences);
    return true;
}

// Pools both sides before dividing instead of averaging two ratios: 30 of 50 and 10 of 50 give
// 0.4. Nothing attempted gives 0, which cannot exceed the stereo threshold in isTrackingWell.
float Tracker3_5Core::mapTrackingRatio() const {
    const KPI::Stats& st = mKPI.mStats;
    const int attempted = st.numMapTriedTrackL + st.numMapTriedTrackR;
    return attempted > 0 ? float(st.numMapTrackedL + st.numMapTrackedR) / float(attempted) : 0.0f;
}

bool Tracker3_5Core::isTrackingWell(const bool poseValid, PoseRefinerOutput& output, const ImgPyramids& pyramids) {
    const float trackingRatio = mapTrackingRatio();
    const auto& simplified = mParameters.SimplifiedTracker;
    // Either measure is enough: the count accepts equality, the ratio must be strictly greater.
    const bool enoughInliers =
        output.numInliers >= simplified.numInlierThresh || output.inlierRatio > simplified.inlierRatioThresh;
    // A missing mapper is treated like a mono one and uses the configured fraction.
    const float ratioThreshold =
        mMapperInterface && mMapperInterface->isMapperStereo() ? 0.15f : mParameters.PoseQuality.minFracMapFeatTrack;
    const bool accepted = enoughInliers && poseValid && trackingRatio > ratioThreshold;
    const long long t = (long long)pyramids.getTimestamp();
    if (accepted) {
        AR_LOG_INFO("%lld : pose estimation %d inlier ratio %f total inlier %d tracking ratio %f", t, int(poseValid),
                    double(output.inlierRatio), output.numInliers, double(trackingRatio));
        return true;
    }
    AR_LOG_DEBUG("%lld : Skipped pose update - pose estimation %d inlier ratio %f total inlier %d tracking ratio %f", t,
                 int(poseValid), double(output.inlierRatio), output.numInliers, double(trackingRatio));
    return false;
}

// Appends the filter's current body-to-camera transform to the given body pose, so the result
// follows the extrinsics as the filter estimates them.
AR::Math::SE3<float> Tracker3_5Core::getPose_oc(const AR::Math::SE3<float>& T_ob) const {
    const State::NavigationStates& n = mStateManager.getState().getNavStates();
    n.validate();
    return T_ob * orthonormalPose(n.Ombc, n.Tbc);
}

// Picks the reported pose from the high-rate propagation, the gravity-aligned filter state or the
// inverted camera-from-world pose, in that order. Before the filter is initialised the earlier
// results stay untouched.
void Tracker3_5Core::selectOutputPose() {
    if (tracker3P5State == Tracker3P5StateType::FILTER_UNINIT)
        return;
    HRpose hrp;
    // If the high-rate pose is absent or getPose fails, control falls through to the frame-based
    // pose. On success the timestamp comes from that pose, not from the frame.
    if (mParameters.Logging.outputCameraPoseFromHRP && mPropHighRatePose && mPropHighRatePose->getPose(hrp)) {
        mResults.cameraPose = getPose_oc(orthonormalPose(hrp.Rsb.matrix(), hrp.Tsb));
        mResults.outputTimestamp =
            ARTimestamp(AR::Common::TimeStamp::fromSeconds(hrp.timeStamp).getAsNanoSeconds());
        return;
    }
    if (mParameters.Autocal.estimateGravity) {
        const M3x3 A = mGravityFilter.getAlignment().matrix();
        const State::NavigationStates& n = mStateManager.getState().getNavStates();
        const SE3Pose T_sb = orthonormalPose(n.Rsb, n.Tsb);
        const SE3Pose aligned(SO3Pose(M3x3(A * T_sb.rotation().matrix()), AR::Math::detail::NoEnforce()),
                              V3(A * T_sb.translation()));
        mResults.cameraPose = getPose_oc(aligned);
        const M3x3 R = mResults.irlsCameraPose.rotation().matrix();
        // The world is turned by A, so the camera rotation takes the inverse turn on its right: R
        // * A.T() applied to A * x is R * x again, and the translation needs no change. This
        // updates the member in place, so a second call on the same IRLS pose would apply the turn
        // twice.
        mResults.irlsCameraPose = SE3Pose(SO3Pose(M3x3(R * A.T()), AR::Math::detail::NoEnforce()),
                                          mResults.irlsCameraPose.translation());
    } else {
        mResults.cameraPose = mResults.cameraFromWorldPose.inverse();
    }
    mResults.outputTimestamp = mFrameTime.mFrameTime;
}

// Writes the camera and correspondence counts, the pixel scale, three rows of rotation and
// translation per camera, then one line per correspondence. Each call replaces the previous file.
void Tracker3_5Core::exportConstraintsForTPP(float pixelToNormalised) {
    // Relative to the working directory on purpose: an offline analysis aid.
    std::ofstream out("TPPInput.txt", std::ios::out | std::ios::trunc);
    // Failure to open the file is silent and does not affect the pose computation.
    if (!out)
        return;
    out << mCameras.size() << ' ' << mCorrespondences.size() << '\n';
    out << pixelToNormalised << '\n';
    for (uint32_t c = 0; c < mCameras.size(); ++c) {
        const SE3Pose& T = mCameras[c].getCamReferenceToLocal();
        const M3x3 R = T.rotation().matrix();
        const V3 t = T.translation();
        for (int row = 0; row < 3; ++row)
            out << R(row, 0) << ' ' << R(row, 1) << ' ' << R(row, 2) << ' ' << t(row) << '\n';
    }
    // The columns are point id, 3D position, 2D observation and camera index; the last refers to
    // the camera blocks above by position.
    for (const TPPCorrespondence& c : mCorrespondences)
        out << c.meta().pointId << ' ' << c.obj()(0) << ' ' << c.obj()(1) << ' ' << c.obj()(2) << ' ' << c.img()(0)
            << ' ' << c.img()(1) << ' ' << c.meta().cameraId << '\n';
}

} // namespace VIO
