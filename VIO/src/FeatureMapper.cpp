/*
 * Puts the feature mapper interface on top of a MapFeatureManager, which owns the map features and
 * does the prediction, selection and measurement work. In a frame, preTrack predicts feature
 * locations and then manages the map, after which features are selected, measured and counted
 * through the manager. What this layer adds is a cached list of feature pointers, rebuilt on
 * demand when mFeaturesChanged is set, an empty measurement for a map without features, and the
 * export of the map as a point cloud.
 */
#include "VIO/FeatureMapper.h"

#include "AR/Common/Logger.h"

#include "tracker_6dof.h"

#include <algorithm>

namespace VIO {

FeatureMapper::FeatureMapper() = default;

FeatureMapper::~FeatureMapper() = default;

bool FeatureMapper::init(const SensorFusionParameters& params, const StateManager::Rig& rig,
                         StateManager& stateManager, const AR::Common::ConfigNode&) {
    mMapFeatureManager.init(&params, rig, &stateManager);
    // Forces the next getFeatures to rebuild its list, since pointers gathered earlier may refer
    // to features of the previous map.
    mFeaturesChanged = true;
    return true;
}

void FeatureMapper::reset() {
    mMapFeatureManager.reset();
    mFeaturesChanged = true;
}

void FeatureMapper::preTrack(const ImgPyramids& pyramids, const SE3Pose& cameraPose, KPI::Stats& stats) {
    const ARTimestamp timestamp = pyramids.numValidImgPyramids() > 0 ? pyramids.getTimestamp()
                                                                      : AR::Common::UNINIT_TIMESTAMP;
    for (uint32_t c = 0; c < pyramids.numImgPyramids(); ++c) {
        // A camera without an image in this frame has its measurements reset, so that results of
        // the preceding frame are not taken for current ones.
        if (pyramids.isAvailable(int(c)))
            mMapFeatureManager.predictFeatureLocations(cameraPose, FrameId(timestamp, int(c)), stats);
        else
            mMapFeatureManager.noMeasReset(int(c));
    }
    const uint32_t before = mMapFeatureManager.getMapFeatures().size();
    // The manager takes the inverse of the pose that was used for the predictions above.
    mMapFeatureManager.manageMap(cameraPose.inverse(), stats);
    if (mMapFeatureManager.getMapFeatures().size() != before)
        mFeaturesChanged = true;
}

void FeatureMapper::addFeatures(const InStateFeatureVector& removed, KPI::Stats& stats) {
    // Adding features can move the manager's elements in memory, so the cached pointers must not
    // be used again before a rebuild.
    mFeaturesChanged = true;
    mMapFeatureManager.addFeatures(removed, stats);
}

const FeatureBasePtrVector& FeatureMapper::getFeaturesToTrack(const InStateFeatureVector& inState,
                                                              const OutStateFeatureVector& outState, int budget,
                                                              const ImgPyramids& pyramids,
                                                              const TaskPerCameraVector&, KPI::Stats&) {
    return mMapFeatureManager.selectFeaturesToTrack(inState, outState, budget, pyramids);
}

const FeatureBasePtrVector& FeatureMapper::getFeatures() const {
    // The list points straight at the manager's elements and copies nothing. Whatever adds,
    // removes or moves features therefore has to set the flag, or callers receive dangling
    // pointers.
    if (mFeaturesChanged) {
        mFeatures.clear();
        // The manager hands out its features only through const access here;
        // the list is the interface's mutable view of them.
        auto& features = const_cast<MapFeatureManager&>(mMapFeatureManager).getMapFeatures();
        for (MapFeature& f : features)
            mFeatures.push_back(&f);
        mFeaturesChanged = false;
    }
    return mFeatures;
}

const FeatureBasePtrVector& FeatureMapper::getSelectedFeatures() const {
    return mMapFeatureManager.getSelectedFeatures();
}

FeatureMeasurement& FeatureMapper::setupMeasurement(int camIdx, const V3& gyro) {
    // With an empty map the caller still gets a valid object by reference, but one reset to zero
    // features, so it adds no rows to the filter update.
    if (getFeatures().empty()) {
        mNoMeasurement.noMeasReset();
        return mNoMeasurement;
    }
    return mMapFeatureManager.setupMeasurementForCamera(camIdx, gyro);
}

size_t FeatureMapper::relocate(const ImgPyramids&, SE3Pose&) { return 0; }

int FeatureMapper::countTracked(const FrameId& frameId) const { return mMapFeatureManager.countTracked(frameId); }

int FeatureMapper::countTracked(const ImgPyramids& pyramids) const { return mMapFeatureManager.countTracked(pyramids); }

const TrackedMapPointsMap& FeatureMapper::getTrackedMapPointIdsPerImage(const FrameId&) const {
    return mTrackedMapPointIds;
}

AR::Common::UUID FeatureMapper::addAnchor(const SE3Pose&) { return AR::Common::UUID::nilUUID; }

bool FeatureMapper::removeAnchor(const AR::Common::UUID&) { return false; }

std::vector<AnchorPoint> FeatureMapper::getAnchorData() const { return {}; }

bool FeatureMapper::getPointCloud(PointCloud& cloud) {
    // A null buffer is an error only if the caller claims room for points; with maxPoints at 0 the
    // call succeeds and reports 0 points.
    if (cloud.points == nullptr && cloud.maxPoints > 0) {
        AR_LOG_ERROR("FeatureMapper::getPointCloud() - no point buffer for %u points", cloud.maxPoints);
        cloud.numPoints = 0;
        return false;
    }
    const FeatureBasePtrVector& features = getFeatures();
    // The buffer size caps the export: 500 features and room for 200 give the first 200 in list
    // order.
    const uint32_t count = std::min(cloud.maxPoints, features.size());
    cloud.numPoints = count;
    if (count == 0)
        return true;
    // The revision moves only when points are written, so an empty export leaves it as it was.
    ++cloud.revision;
    for (uint32_t i = 0; i < count; ++i) {
        const FeatureBase& f = *features[i];
        AR_ASSERT(f.has3Dlocation());
        const V3& x = f.mSpatialFrame3Dlocation;
        cloud.points[i].translation[0] = x(0);
        cloud.points[i].translation[1] = x(1);
        cloud.points[i].translation[2] = x(2);
        cloud.points[i].id = f.getId();
    }
    return true;
}

} // namespace VIO
