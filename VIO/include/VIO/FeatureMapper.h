// VIO::FeatureMapper: the tracker's mapper without a SLAM map
// ("SFConfig.Mapping.enabled"). It keeps the tracker's own former in-state
// features as map features (VIO::MapFeatureManager) and lets the tracker track
// and measure them. It has no map, no relocalisation and no anchors: those
// operations answer false, nil or empty and change nothing.
//
// Every operation runs on the tracker's thread; only the prediction inside
// preTrack borrows the shared worker pool. No lock.
#pragma once

#include "VIO/IVIOMapper.h"
#include "VIO/MapFeatureManager.h"

namespace VIO {

class FeatureMapper : public IVIOMapper {
public:
    FeatureMapper();
    ~FeatureMapper() override;

    // The configuration node is not used; always true.
    bool init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
              const AR::Common::ConfigNode& config) override;
    void reset() override;
    void resetIMUPreintegrator() override {}
    void addIMUMeasurements(const AR::Common::SensorMeasurement<float>&,
                            const AR::Common::SensorMeasurement<float>&) override {}

    // Predicts the map features in every camera with an image, then manages
    // the collection at the device pose (the inverse of cameraPose).
    void preTrack(const ImgPyramids& pyramids, const SE3Pose& cameraPose, KPI::Stats& stats) override;
    void addFeatures(const InStateFeatureVector& removed, KPI::Stats& stats) override;
    const FeatureBasePtrVector& getFeaturesToTrack(const InStateFeatureVector& inState,
                                                   const OutStateFeatureVector& outState, int budget,
                                                   const ImgPyramids& pyramids, const TaskPerCameraVector& tasks,
                                                   KPI::Stats& stats) override;
    // Pointers to all map features in storage order, rebuilt after any change
    // of the collection.
    const FeatureBasePtrVector& getFeatures() const override;
    const FeatureBasePtrVector& getSelectedFeatures() const override;
    // Without map features an empty measurement.
    FeatureMeasurement& setupMeasurement(int camIdx, const V3& gyro) override;
    void postTrack(const ImgPyramids&, const Results&, const InStateFeatureVector&, const OutStateFeatureVector&,
                   const MapPointIdVector&, const MapPointPositionVector&) override {}

    // No relocalisation: 0 and the pose unchanged.
    size_t relocate(const ImgPyramids& pyramids, SE3Pose& pose) override;
    bool isSourceMapInitialized() const override { return false; }
    int countTracked(const FrameId& frameId) const override;
    int countTracked(const ImgPyramids& pyramids) const override;
    // Always the empty set: map features are no map points.
    const TrackedMapPointsMap& getTrackedMapPointIdsPerImage(const FrameId& frameId) const override;

    AR::Common::UUID addAnchor(const SE3Pose& pose) override;
    bool removeAnchor(const AR::Common::UUID& id) override;
    std::vector<AnchorPoint> getAnchorData() const override;
    // The map features' locations and ids, at most maxPoints of them.
    bool getPointCloud(PointCloud& cloud) override;

    const MapFeatureManager& getMapFeatureManager() const { return mMapFeatureManager; }

private:
    MapFeatureManager mMapFeatureManager;
    mutable FeatureBasePtrVector mFeatures;
    mutable bool mFeaturesChanged = false;
    TrackedMapPointsMap mTrackedMapPointIds;
    FeatureMeasurement mNoMeasurement;
};

} // namespace VIO
