/*
 * Holds the measurement history and depth of a feature that has not moved into the filter state.
 * init() seeds a one-dimensional inverse-depth filter, applyNewMeasurement() feeds it and adopts
 * the location and variance it yields, and prepareForSlidingWindow() appends one trajectory row
 * per camera and raises the flags that make the feature eligible for an update. The Gauss-Newton
 * location is kept apart from the filter's, with the zero vector standing for none.
 */
#include "VIO/OutStateFeature.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>
#include <limits>

namespace VIO {

namespace {
bool loggingAt(int level) { return AR::Common::Logger::getInstance().getLevel() >= level; }
}

// Logs the failed condition and carries on, so code that cannot continue has to return by itself.
#define OSF_REPORT(text) ::AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__) // namespace

OutStateFeature::OutStateFeature() : mSpatial3DlocationfromGN(0.0f, 0.0f, 0.0f) { clear(); }

OutStateFeature::~OutStateFeature() { mTriangulationFilter.resetFilter(); }

// Zero covariance is not the marker for a missing measurement, which has an infinite diagonal.
// Rows at or beyond mNumAnchorMeas are therefore unfilled and must not be read as measurements.
void OutStateFeature::zeroTrajectory() {
    for (MeasRows& rows : mUndistortedMeas)
        for (int k = 0; k < MAX_TRAJECTORY; ++k) rows(uint32_t(k), 0) = rows(uint32_t(k), 1) = 0.0f;
    for (CovRows& covs : mUndistortedMeasCov)
        for (M2& c : covs) c = M2(0.0f, 0.0f, 0.0f, 0.0f);
}

void OutStateFeature::clear() {
    FeatureBase::clear();
    mFilterDepthVar = 100.0f;
    mNumMissedMeas = mNumAnchorMeas = mLastUpdateMeasIdx = 0;
    mMovedToState = mReadyForUpdate = mReadyForPartialUpdate = false;
    mSelectedBy1DEKF = mIsMapDuplicate = false;
    mNumSlidingWindowUpdates = 0;
    zeroTrajectory();
    mTriangulationFilter.resetFilter();
}

// The return value is that of FeatureBase::init() alone. An unusable depth still gives a feature,
// but its triangulation filter stays in the reset state.
bool OutStateFeature::init(const PointWithCov& firstMeas, const V3& initialPosition, const DepthEst& depth,
                           unsigned int score, const ImgPyramids& pyramids, const SE3Pose& T, const SE3Pose& Tinv,
                           int id, const SE3Pose* rollingShutterPose) {
    const bool ok = FeatureBase::init(firstMeas, initialPosition, id, score, pyramids, T, Tinv, rollingShutterPose);
    mMovedToState = mReadyForUpdate = mReadyForPartialUpdate = mUsedInGN = false;
    mNumSlidingWindowUpdates = 0;
    mSpatial3DlocationfromGN = V3(0.0f, 0.0f, 0.0f);
    mNumMissedMeas = mNumAnchorMeas = mLastUpdateMeasIdx = 0;
    mSelectedBy1DEKF = mIsMapDuplicate = false;
    setDepthEstimate(depth);
    zeroTrajectory();
    mTriangulationFilter.resetFilter();
    const float d = depth.getDepth();
    if (!(depth.depthEstValid() && depth.depthStd > 0 && depth.depthStd < INFINITY)) {
        OSF_REPORT("depthEstValid() && depthStd > 0 && depthStd < INFINITY");
        // An infinite or NaN prior would poison every later update: no filter.
        return ok;
    }
    // The filter works on rho = 1/d, whose deviation is to first order the depth deviation over d
    // squared. Depth 2 with deviation 0.5 gives rho 0.5, deviation 0.125 and variance 0.015625.
    const float sd = depth.depthStd / (d * d);
    mTriangulationFilter.setupFilter(T, firstMeas.cam, 1.0f / d, sd * sd);
    return ok;
}

void OutStateFeature::applyNewMeasurement(const PointWithCov& meas, bool tracked, bool setAsCurrent, SFType,
                                          const SE3Pose* curPose_w2c) {
    AR_ASSERT(curPose_w2c);
    applyNewMeasurementInternal(meas, tracked, setAsCurrent);
    if (!tracked) {
        ++mNumMissedMeas;
        return;
    }
    if (!(mCurrentTrack.numCamerasTracked() > 0))
        OSF_REPORT("numCamerasTracked() > 0");
    // Reset before the filter has judged the measurement: a rejected one then leaves the count at
    // 1, whatever it was before.
    mNumMissedMeas = 0;
    // No pose, no geometry: the measurement stays, the depth is not refined.
    if (!curPose_w2c)
        return;
    if (mTriangulationFilter.filterNewMeasurements(meas, *curPose_w2c)) {
        const float rho = mTriangulationFilter.inverseDepthCoordStateVec(2);
        if (!(rho > 0))
            OSF_REPORT("mTriangulationFilter.getLatestInverseDepthValue() > 0");
        const V3 location = rho > 0 ? mTriangulationFilter.getWorld3Dlocation() : V3(0.0f, 0.0f, 0.0f);
        // The way back from inverse depth to depth divides the variance by rho to the fourth: P
        // 0.015625 at rho 0.5 gives 0.25, a depth deviation of 0.5.
        const float depthVar = mTriangulationFilter.P / (rho * rho * rho * rho);
        // A location or variance that is not a number must not replace the good ones:
        // the measurement goes as a rejected one.
        if (rho > 0 && AR::Math::isGoodVector(location) && !std::isnan(depthVar)) {
            set3DLocation(location);
            mFilterDepthVar = depthVar;
            return;
        }
    }
    ++mNumMissedMeas;
    if (FeatureBase::TrackInOneCamera* track = mCurrentTrack.find(meas.frameId.getCamIdx()))
        track->mTrackStatus = false;
    if (loggingAt(4))
        AR_LOG_INFO("Measurement removed from OOS feature %d. This may cause vectors of depths to get out of sync with "
                    "vectors of features (usually it means the depth has gone negative in 1DEKF, and this feature "
                    "will now be removed)",
                    mId);
}

// Row k - 1 is written for all kept cameras in the same call, so equal rows mean the same frame
// across cameras. A feature without observations or patches adds no row.
void OutStateFeature::prepareForSlidingWindow(int minMeasForPartialUpdate, int minMeasForUpdate, int numCameras) {
    if (getNumObservations() == 0 || getObservation().patches.empty())
        return;
    const int k = ++mNumAnchorMeas;
    if (k > MAX_TRAJECTORY) {
        if (loggingAt(2))
            AR_LOG_WARNING("Feature %d tracked for %d frames. No more space for trajectory. Should be very rare.", mId,
                           k);
        // With the trajectory full, no row can be added, so the feature is marked lost in every
        // camera instead of writing past the end.
        for (TrackInOneCamera& t : mCurrentTrack.mTracks) t.mTrackStatus = false;
        mReadyForPartialUpdate = false;
        return;
    }
    const int n = numCameras < 0 ? 0 : numCameras;
    const uint32_t kept = uint32_t(n) > MAX_CAMERAS ? MAX_CAMERAS : uint32_t(n);
    // Reported by the containers; the cameras beyond two are left out.
    mUndistortedMeas.resize(uint32_t(n));
    mUndistortedMeasCov.resize(uint32_t(n));
    const float inf = std::numeric_limits<float>::infinity();
    for (uint32_t c = 0; c < kept && c < mUndistortedMeas.size() && c < mUndistortedMeasCov.size(); ++c) {
        const bool tracked = c < mCurrentTrack.size() && mCurrentTrack[int(c)].mTrackStatus;
        if (tracked) {
            const PointWithCov& m = mCurrentTrack[int(c)].getCurrentMeasurement();
            mUndistortedMeas[c](uint32_t(k - 1), 0) = m.cam(0);
            mUndistortedMeas[c](uint32_t(k - 1), 1) = m.cam(1);
            mUndistortedMeasCov[c][uint32_t(k - 1)] = m.cov;
        } else {
            // This exact pattern marks a frame without a measurement; isUnsetCovariance() in the
            // manager looks for it. The coordinates of the row are left as they were.
            mUndistortedMeasCov[c][uint32_t(k - 1)] = M2(inf, 0.0f, 0.0f, inf);
        }
    }
    if (k > minMeasForPartialUpdate + mLastUpdateMeasIdx)
        mReadyForPartialUpdate = true;
    // Counts from the last update. With minMeasForUpdate 5 and no update yet, the flag rises at
    // the fifth row; after an update that set mLastUpdateMeasIdx to 9, it rises at row 14.
    if (k > minMeasForUpdate + mLastUpdateMeasIdx - 1)
        mReadyForUpdate = true;
}

bool OutStateFeature::hasGN3Dlocation() const {
    AR_ASSERT(AR::Math::isGoodVector(mSpatial3DlocationfromGN));
    const V3& v = mSpatial3DlocationfromGN;
    return !(v(0) == 0.0f && v(1) == 0.0f && v(2) == 0.0f);
}

// A refused value leaves the earlier location in place.
void OutStateFeature::setGN3DLocation(const V3& loc_s) {
    const bool good = AR::Math::isGoodVector(loc_s);
    const bool zero = loc_s(0) == 0.0f && loc_s(1) == 0.0f && loc_s(2) == 0.0f;
    if (!good)
        OSF_REPORT("isGoodVector(loc_s)");
    if (zero)
        OSF_REPORT("loc_s != V3(AR::Math::ZeroVector())");
    // A zero or broken location would read as "none" or poison the ranking.
    if (!good || zero)
        return;
    mSpatial3DlocationfromGN = loc_s;
}

} // namespace VIO
