// Scripted stand-ins for the mapping bridge and the relocaliser, for tests of
// the sensor-fusion core. Both record every call by name (in order) with the
// arguments a test may want to check, and answer from fields the test sets.
//
// FakeMapper serves the map features the test puts into `features` (those
// tracked in a camera give that camera's map-feature measurement, set up for
// real against the state and rig passed to init), the anchors in `anchors`
// and the map points in `cloud`. FakeRelocator answers each query from
// `results` in order (the last one repeats), with the scripted time stamp,
// inlier ratio, pose and inliers, and knows the map points in `knownPoints`.
#pragma once

#include "VIO/FeatureMeasurement.h"
#include "VIO/IVIOMapper.h"

#include "AR/Common/UUID.h"

#include "tracker_6dof.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace VIO {
namespace testing {

class FakeMapper : public IVIOMapper {
public:
    // Scripted answers.
    bool initResult = true;
    bool sourceMapInitialized = true;
    FeatureBasePtrVector features;  // all map features; getFeaturesToTrack offers up to budget of them
    std::vector<AnchorPoint> anchors;
    bool anchorsFull = false;  // addAnchor answers the invalid id
    std::vector<tracker_6dof_mappoint> cloud;
    bool pointCloudResult = true;

    // What the calls passed in.
    std::vector<std::string> calls;
    int lastBudget = -1;
    size_t lastInStateCount = 0;
    size_t lastOutStateCount = 0;
    std::vector<int> addedFeatureIds;  // ids of all features handed to addFeatures
    SE3Pose lastPreTrackPose;
    std::vector<int> measurementCameras;
    V3 lastGyro;
    const Results* lastResults = nullptr;  // valid only during the caller's frame
    MapPointIdVector lastInlierIds;
    MapPointPositionVector lastInlierPositions;

    std::array<FeatureMeasurement, 2> measurements;
    TrackedMapPointsMap trackedIds;  // what getTrackedMapPointIdsPerImage answers
    std::atomic<int> imuPairs{0};
    std::atomic<int64_t> lastIMUTimestamp{-1};

    bool init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
              const AR::Common::ConfigNode&) override {
        calls.push_back("init");
        mParams = &params;
        mRig = &rig;
        mStateManager = &stateManager;
        for (FeatureMeasurement& m : measurements) m.multiThreaded = false;
        return initResult;
    }
    void reset() override { calls.push_back("reset"); }
    void resetIMUPreintegrator() override { calls.push_back("resetIMUPreintegrator"); }
    // IMU pairs arrive on the caller's IMU thread: counted, not listed in calls.
    void addIMUMeasurements(const AR::Common::SensorMeasurement<float>&,
                            const AR::Common::SensorMeasurement<float>& accel) override {
        ++imuPairs;
        lastIMUTimestamp = accel.getNanoSeconds();
    }
    size_t relocate(const ImgPyramids&, SE3Pose&) override {
        calls.push_back("relocate");
        return 0;
    }
    const TrackedMapPointsMap& getTrackedMapPointIdsPerImage(const FrameId&) const override { return trackedIds; }

    void preTrack(const ImgPyramids&, const SE3Pose& cameraPose, KPI::Stats&) override {
        calls.push_back("preTrack");
        lastPreTrackPose = cameraPose;
    }
    void addFeatures(const InStateFeatureVector& removed, KPI::Stats&) override {
        calls.push_back("addFeatures");
        for (const InStateFeature& f : removed) addedFeatureIds.push_back(f.getId());
    }
    const FeatureBasePtrVector& getFeaturesToTrack(const InStateFeatureVector& inState,
                                                   const OutStateFeatureVector& outState, int budget,
                                                   const ImgPyramids&, const TaskPerCameraVector&,
                                                   KPI::Stats&) override {
        calls.push_back("getFeaturesToTrack");
        lastBudget = budget;
        lastInStateCount = inState.size();
        lastOutStateCount = outState.size();
        mSelected.clear();
        for (FeatureBase* f : features)
            if (int(mSelected.size()) < budget) mSelected.push_back(f);
        return mSelected;
    }
    const FeatureBasePtrVector& getFeatures() const override { return features; }
    const FeatureBasePtrVector& getSelectedFeatures() const override { return mSelected; }

    FeatureMeasurement& setupMeasurement(int camIdx, const V3& gyro) override {
        calls.push_back("setupMeasurement");
        measurementCameras.push_back(camIdx);
        lastGyro = gyro;
        FeatureMeasurement& m = measurements[size_t(std::min(std::max(camIdx, 0), 1))];
        if (mStateManager == nullptr || mRig == nullptr || camIdx < 0 || uint32_t(camIdx) >= mRig->size())
            m.noMeasReset();
        else
            m.setup(mSelected, mStateManager->getState(), (*mRig)[uint32_t(camIdx)], camIdx, gyro, mParams);
        return m;
    }

    void postTrack(const ImgPyramids&, const Results& results, const InStateFeatureVector& inState,
                   const OutStateFeatureVector& outState, const MapPointIdVector& relocInlierIds,
                   const MapPointPositionVector& relocInlierPositions) override {
        calls.push_back("postTrack");
        lastResults = &results;
        lastInStateCount = inState.size();
        lastOutStateCount = outState.size();
        lastInlierIds = relocInlierIds;
        lastInlierPositions = relocInlierPositions;
    }

    bool isSourceMapInitialized() const override { return sourceMapInitialized; }
    int countTracked(const FrameId& frameId) const override {
        int n = 0;
        for (const FeatureBase* f : mSelected) n += trackedIn(*f, frameId);
        return n;
    }
    int countTracked(const ImgPyramids& pyramids) const override {
        int n = 0;
        for (const FeatureBase* f : mSelected) {
            bool any = false;
            for (uint32_t c = 0; c < pyramids.numImgPyramids(); ++c)
                if (pyramids.isAvailable(int(c))) any = any || trackedIn(*f, pyramids.mImgPyrVector[c]->getFrameId());
            n += any;
        }
        return n;
    }

    AR::Common::UUID addAnchor(const SE3Pose& pose) override {
        calls.push_back("addAnchor");
        if (anchorsFull || !sourceMapInitialized) return AR::Common::UUID::nilUUID;
        AnchorPoint a;
        a.id = mIds();
        a.pose = pose;
        anchors.push_back(a);
        return a.id;
    }
    bool removeAnchor(const AR::Common::UUID& id) override {
        calls.push_back("removeAnchor");
        const auto it = std::find_if(anchors.begin(), anchors.end(), [&](const AnchorPoint& a) { return a.id == id; });
        if (it == anchors.end()) return false;
        anchors.erase(it);
        return true;
    }
    std::vector<AnchorPoint> getAnchorData() const override { return anchors; }
    bool getPointCloud(PointCloud& pc) override {
        calls.push_back("getPointCloud");
        if (!pointCloudResult) return false;
        const uint32_t n = std::min<uint32_t>(pc.maxPoints, uint32_t(cloud.size()));
        for (uint32_t i = 0; i < n && pc.points != nullptr; ++i) pc.points[i] = cloud[i];
        pc.numPoints = pc.points != nullptr ? n : 0;
        if (pc.numPoints > 0) ++pc.revision;
        return true;
    }

private:
    static bool trackedIn(const FeatureBase& f, const FrameId& frameId) {
        const int c = frameId.getCamIdx();
        return c >= 0 && uint32_t(c) < f.mCurrentTrack.size() && f.mCurrentTrack[c].mTrackStatus;
    }

    const SensorFusionParameters* mParams = nullptr;
    const StateManager::Rig* mRig = nullptr;
    StateManager* mStateManager = nullptr;
    FeatureBasePtrVector mSelected;
    AR::Common::UUIDGenerator mIds;
};

class FakeRelocator : public IVIORelocator {
public:
    // Scripted answers; results are used in order and the last one repeats.
    bool initResult = true;
    std::vector<Result> results{FAILED};
    ARTimestamp timestamp = -1;
    float inlierRatio = 0.0f;
    SE3Pose pose;
    MapPointIdVector inlierIds;
    MapPointPositionVector inlierPositions;
    int numKeyframes = 0;
    std::set<uint32_t> knownPoints;

    std::vector<std::string> calls;
    int queries = 0;

    bool init(const SensorFusionParameters&, const StateManager::Rig&, const AR::Common::ConfigNode&) override {
        calls.push_back("init");
        return initResult;
    }
    void reset() override { calls.push_back("reset"); }

    Result relocate(const ImgPyramids&, ARTimestamp& t, float& ratio, SE3Pose& p, MapPointIdVector& ids,
                    MapPointPositionVector& positions) override {
        calls.push_back("relocate");
        return answer(t, ratio, p, ids, positions);
    }
    Result relocateAsync(const ImgPyramids&, ARTimestamp& t, float& ratio, SE3Pose& p, MapPointIdVector& ids,
                         MapPointPositionVector& positions) override {
        calls.push_back("relocateAsync");
        return answer(t, ratio, p, ids, positions);
    }
    int getNumKeyframes() const override { return numKeyframes; }
    void markMapPoints(MapPointFlags& mapPoints) const override {
        for (auto& entry : mapPoints)
            if (knownPoints.count(entry.first)) entry.second = true;
    }

private:
    Result answer(ARTimestamp& t, float& ratio, SE3Pose& p, MapPointIdVector& ids, MapPointPositionVector& positions) {
        const Result r = results.empty() ? FAILED : results[std::min<size_t>(size_t(queries), results.size() - 1)];
        ++queries;
        t = timestamp;
        ratio = inlierRatio;
        if (r == SUCCESS) {
            p = pose;
            ids = inlierIds;
            positions = inlierPositions;
        }
        return r;
    }
};

} // namespace testing
} // namespace VIO
