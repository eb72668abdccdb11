// VIO::MapFeatureManager: the map features of the map-less mapper. It turns
// in-state features that leave the filter into map features, keeps the
// collection below "SFConfig.Mapping.maxMapFeatures" by score, distance and
// viewing side, predicts where each lies in a camera image, picks the ones to
// track (spread over the image of the first pyramid's camera) and sets up
// the per-camera filter measurement of the tracked ones.
//
// Owned by VIO::FeatureMapper; runs on the tracker's thread, only the
// prediction borrows the shared worker pool (one job per feature, each
// writing its own feature). No lock.
//
// Poses: the tracking pose maps world points into the rig's reference frame;
// the device pose is its inverse (its translation is the device position).
// Selected pointers point into the collection and stay valid until the next
// selection, removal, addition or reset.
#pragma once

#include "VIO/FeatureMeasurement.h"
#include "VIO/InStateFeature.h"
#include "VIO/KPI.h"
#include "VIO/MapFeature.h"
#include "VIO/OutStateFeatureManager.h"
#include "VIO/StateManager.h"

#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <memory>
#include <utility>
#include <vector>

namespace VIO {

class SensorFusionParameters;

class MapFeatureManager {
public:
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using CandidatePair = std::pair<float, MapFeature*>;

    MapFeatureManager() = default;
    // Logs every map feature with its trial and tracked counts.
    ~MapFeatureManager();
    MapFeatureManager(const MapFeatureManager&) = delete;
    MapFeatureManager& operator=(const MapFeatureManager&) = delete;

    // The parameters, rig and state manager must outlive the manager; a
    // missing one is reported.
    void init(const SensorFusionParameters* params, const Rig& cameras, StateManager* stateManager);
    // Drops every map feature.
    void reset();

    // Makes room (removeBadFeatures), then appends one map feature per given feature.
    void addFeatures(const InStateFeatureVector& features, KPI::Stats& stats);
    // Drops badly scored features, then the lowest scored ones until numToAdd
    // more fit under the capacity. Only with management on.
    void removeBadFeatures(int numToAdd, KPI::Stats& stats);
    // Scores, then distance and back-side culling, as configured.
    void manageMap(const SE3Pose& devicePose, KPI::Stats& stats);
    void updateMapFeatureScores();
    void removeDistantFeatures(const SE3Pose& devicePose, KPI::Stats& stats);
    void removeBackfacingFeatures(const SE3Pose& devicePose, KPI::Stats& stats);

    // Counts one trial for every listed feature of this collection (others
    // are reported and skipped). The selection calls it on what it returns.
    void checkSelectedForTracking(const FeatureBasePtrVector& selected, const FrameId& frameId);
    // At most maxNum features in view of the first pyramid's camera; the
    // out-of-state features are not used.
    const FeatureBasePtrVector& selectFeaturesToTrack(const InStateFeatureVector& inState,
                                                      const OutStateFeatureVector& outState, int maxNum,
                                                      const ImgPyramids& pyramids);

    // Predicts every map feature in the image of frameId's camera.
    void predictFeatureLocations(const SE3Pose& trackingPose, const FrameId& frameId, KPI::Stats& stats);
    void noMeasReset(int camIdx);

    // Map features (all, not only the selected) tracked in that image, and
    // in any image of the pyramids.
    int countTracked(const FrameId& frameId) const;
    int countTracked(const ImgPyramids& pyramids) const;

    // The measurement of the selected features tracked in camera camIdx.
    FeatureMeasurement& setupMeasurementForCamera(int camIdx, const V3& gyro);

    AR::Common::Vector<MapFeature>& getMapFeatures() { return mMapFeatures; }
    const AR::Common::Vector<MapFeature>& getMapFeatures() const { return mMapFeatures; }
    const FeatureBasePtrVector& getSelectedFeatures() const { return mSelectedFeatures; }
    // What the last spread selection left over, with its keys.
    const AR::Common::Vector<CandidatePair>& getCandidatePairs() const { return mCandidatePairs; }

private:
    bool managementEnabled() const;
    // Keeps the features for which remove is false, in order; the number removed.
    template <class Remove>
    int removeIf(Remove remove);
    bool isOwnFeature(const FeatureBase* feature) const;
    void spreadSelection(const InStateFeatureVector& inState, int camIdx, int maxNum);

    AR::Common::Timing mTiming;
    const SensorFusionParameters* mParams = nullptr;
    StateManager* mStateManager = nullptr;
    const Rig* mCameras = nullptr;
    AR::Common::Vector<MapFeature> mMapFeatures;
    FeatureBasePtrVector mSelectedFeatures;
    AR::Common::Vector<CandidatePair> mCandidatePairs;
    AR::Common::Vector<float> mScores;
    // Spread-selection score of every candidate pair, same order.
    AR::Common::Vector<float> mSpreadScores;
    std::vector<std::unique_ptr<FeatureMeasurement>> mMeasurements;
    // Answer to a camera index without a measurement.
    FeatureMeasurement mNoMeasurement;
};

} // namespace VIO
