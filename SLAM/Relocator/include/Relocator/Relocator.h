// Relocator::Relocator: the relocaliser, one object behind its three
// interfaces. As IFeatureDatabase it keeps a feature database of the
// mapper's maps in step with the update packages the mapper sends; as
// IRelocator it finds the pose of a camera frame in every active map (oriented
// features, vocabulary-tree matching on four jobs, per-map splitting, voting
// or duplicate filtering, a three-point-pose RANSAC per map); as
// ILoopDetector it answers the loop closer through its loop detector.
//
// Reference counted (one counter for the three interfaces, a virtual base);
// shared by the relocaliser adapter, the mapper's update task and its loop
// closer. Threads: the feature set's mutex serialises every use of the maps,
// features and tree (relocalisation, updates, loop tests, map operations);
// the update mutex guards only the pending package; when both are held the
// feature set's is taken first. The result getters belong to the thread that
// called relocate, between calls.
#pragma once

#include "Relocator/Config.h"
#include "Relocator/Correspondence.h"
#include "Relocator/FeatureSet.h"
#include "Relocator/IFeatureDatabase.h"
#include "Relocator/ILoopDetector.h"
#include "Relocator/IRelocator.h"
#include "Relocator/KeyframeImageManager.h"
#include "Relocator/LoopDetector.h"
#include "Relocator/RelocatorHelper.h"

#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "AR/CV/Correspondence.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/CV/ThreePointPose.h"
#include "AR/Common/Map.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SLAM {
class SourceMap;
} // namespace SLAM

namespace Relocator {

class Relocator : public ILoopDetector, public IFeatureDatabase, public IRelocator {
public:
    using Ptr = AR::Common::SmartPtr<Relocator>;
    using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;
    using V3 = AR::Math::Vector<float, 3>;
    using V2 = AR::Math::Vector<float, 2>;

    static constexpr uint32_t NEW_OBSERVATION_SLOTS = 512;
    static constexpr uint32_t MIN_CORRESPONDENCES = 25;

    struct NewObsKeyframe {
        AR::Common::Vector<MsgObsNew> observations;
        uint16_t keyframeId = 0xFFFF; // 65535: a free slot
    };

    // What the pose solver reads of a pose correspondence, with the
    // relocaliser's own four words (point id, keypoint index, 0, 0).
    struct CorrespondenceMetadata {
        uint32_t strength = 0; // 1050 - trunc(512 x descriptor distance)
        float normal[3] = {0, 0, 0}; // unit direction from the point to its keyframe's camera
        bool hasNormal = false;
        uint32_t pointId = 0xFFFFFFFFu;
        uint32_t camId = 0xFFFFFFFFu; // the camera feature's keypoint index
        uint32_t cameraId = 0xFFFFFFFFu;
        uint32_t fourth = 0;
        const AR::Math::SE3<float>* relPose = nullptr;
    };
    using PoseCorrespondence = AR::CV::Correspondence<V3, V2, CorrespondenceMetadata>;
    using PoseSolver = AR::CV::ThreePointPose<float, float, PoseCorrespondence>;
    using TargetCorrespondencesMap = RelocatorHelper::TargetCorrespondencesMap;

    struct Temporaries {
        AR::Common::Vector<int8_t> flags;
    };

    Relocator();
    // The default construction, then init with the configuration (its result is not reported).
    explicit Relocator(const Config_Vesk& config);
    ~Relocator() override;
    Relocator(const Relocator&) = delete;
    Relocator& operator=(const Relocator&) = delete;

    // Copies the relocaliser section, makes a new feature set from it and
    // loads the embedded vocabulary; true when the vocabulary loaded.
    bool init(const Config_Vesk& config);
    // The camera model of the frames to relocalise.
    void setCamera(const IntrinsicCameraCalibrationWQT& intrinsics);
    const CameraPtr& getCamera() const { return mCamera; }

    // IRelocator.
    bool relocate(const ImagePyramid& pyramid) override;
    const RelocatedPoses& getRelocatedPoses() const override { return mRelocatedPoses; }
    const SourcePointIdVector& getPoseEstimationInliers() const override { return mInlierIds; }
    const SourcePointPos3DVector& getPoseEstimationInlierPos3Ds() const override { return mInlierPositions; }
    float getInlierRatio() const override { return mInlierRatio; }

    // IFeatureDatabase.
    // Applies the package at once, or, while a loop test runs, when it ends.
    void update(const UpdatePackage& package) override;
    void createMap(const std::string& mapName) override;
    void insertKeyframeImage(const AR::CV::Image8& image, const AR::Common::UUID& keyframeUUID) override;

    // ILoopDetector.
    void testKeyframe(const std::string& mapName, const LoopDetectorTestKeyframeInput& input, Report& report) override;
    void setDbgNumpyDump(bool enabled) override { mLoopDetector->dbgNumpyDump = enabled; }
    bool getDbgNumpyDump() const override { return mLoopDetector->dbgNumpyDump; }

    // Applies the pending package.
    void update();

    // Maps: one target each.
    bool createMap(const TargetIdentifier& identifier, const std::string& name);
    bool removeMap(const TargetIdentifier& identifier);
    bool resetMap(const TargetIdentifier& identifier);
    void linkMapIdTotarget(const TargetIdentifier& identifier, const std::string& mapName);
    void unlinkMapIdTotarget(const TargetIdentifier& identifier, const std::string& mapName);
    bool activateMap(const TargetIdentifier& identifier);
    bool deactivateMap(const TargetIdentifier& identifier);
    bool isMapActive(const TargetIdentifier& identifier);
    const char* getTargetName(const TargetIdentifier& identifier);
    // No lock: not while an update, a relocalisation or a map operation runs.
    uint32_t getMaxSourcePointIdForTarget(const TargetIdentifier& identifier) const;
    void getActiveTargetsID(AR::Common::Vector<TargetIdentifier>& out) const;
    // The target's features again from a whole source map.
    bool rebuildFeatureSet(const TargetIdentifier& identifier, const SLAM::SourceMap* map);

    // The feature set (null before init); its mutex guards every use.
    FeatureSet* getFeatureSet() const { return mFeatureSet.get(); }
    const Config_Vesk::Config_Relocator& getConfig() const { return mConfig; }

    // The stages of relocate, for the tests of their parts (the caller holds
    // the feature set's mutex).
    bool matchFeatures(FeatureSet& featureSet);
    bool getPose(const CameraPtr& camera);
    // True the first time camId is marked since mKeypointSeen was emptied.
    bool markKeypoint(uint32_t camId);
    // The strongest correspondences a map of N draws its hypotheses from: min(N, max(N / 8, 60)).
    static size_t guidedCount(size_t N) { return std::min(N, std::max<size_t>(N / 8, 60)); }
    bool convertCorrespondence(const FeatureCorrespondence& match, PoseCorrespondence& pose, const Target& target);
    const FeatureCamVector& getCameraFeatures() const { return mCameraFeatures; }
    FeatureCamVector& cameraFeatures() { return mCameraFeatures; }
    const FeatureCorrespondenceVector& getCorrespondences() const { return mCorrespondences; }
    const FeatureCorrespondenceVector& getVotingCorrespondences() const { return mVotingCorrespondences; }
    TargetCorrespondencesMap& correspondencesPerTarget() { return mCorrespondencesPerTarget; }
    PoseSolver& poseSolver() { return mPoseSolver; }
    const std::string& getLastTargetName() const { return mLastTargetName; }

private:
    struct MatchFeaturesCallbackData;
    static void matchFeaturesCallback(void* data);

    // Under both mutexes: drops the pending package, deactivates the target and removes or empties it.
    bool dropMap(const TargetIdentifier& identifier, bool remove);

    void processNewKeyframes(Target& target, AR::Common::Vector<MsgKeyframeNew>& messages);
    void processUpdatedKeyframes(Target& target, const AR::Common::Vector<MsgKeyframeUpdate>& messages);
    void processRemovedKeyframes(Target& target, const AR::Common::Vector<MsgKeyframeRemove>& messages);
    void processPoints(Target& target, const AR::Common::Vector<MsgPointNew>& messages);
    void processOutlierPoints(Target& target, const AR::Common::Vector<MsgPointOutlier>& messages);
    void processRemovedPoints(Target& target, const AR::Common::Vector<MsgPointRemove>& messages);
    uint32_t processNewObservations(Target& target, const AR::Common::Vector<MsgObsNew>& messages);
    // processNewObservations in parts: one round's messages into the slots
    // (those that find none into later), and the round's slots served, with
    // their features prepared beforehand when prepared is given.
    void fillObservationSlots(const AR::Common::Vector<MsgObsNew>& round, AR::Common::Vector<MsgObsNew>& later,
                              bool& reported);
    uint32_t serveObservationSlots(Target& target, const std::vector<FeatureSet::PreparedFeatures>* prepared);
    void processUpdatedObservations(Target& target, const AR::Common::Vector<MsgObsUpdate>& messages);
    static void append(UpdatePackage& to, const UpdatePackage& from);
    // Under mUpdateMutex: a package that waits for the running loop test;
    // false when it must be applied now (no test, or a map not checked yet).
    bool keepForTheLoopTest(const UpdatePackage& package);

    Config_Vesk::Config_Relocator mConfig;
    FeatureCamVector mCameraFeatures;
    FeatureCorrespondenceVector mCorrespondences;
    FeatureCorrespondenceVector mVotingCorrespondences;
    FeatureCorrespondenceVector mDuplicateScratch;
    AR::Common::Vector<PoseCorrespondence> mPoseCorrespondences;
    // Per camera feature: already counted among a target's keypoints or inliers.
    std::vector<uint8_t> mKeypointSeen;
    PoseSolver mPoseSolver;
    RelocatedPoses mRelocatedPoses;
    AR::Common::Vector<NewObsKeyframe> mNewObsKeyframes;
    // The features of the slots' new observations, described while the
    // feature set is free for the trackers; with their own extractor and
    // image, kept to the update that holds mObservationMutex.
    std::vector<FeatureSet::PreparedFeatures> mPreparedObservations;
    FeatureExtractor mObservationExtractor;
    AR::CV::Image8 mObservationImage;
    AR::Common::Mutex mObservationMutex;
    std::unique_ptr<LoopDetector> mLoopDetector;
    std::unique_ptr<FeatureSet> mFeatureSet;
    CameraPtr mCamera;
    AR::CV::RollingShutterCorrector<float> mRSCorrector;
    std::string mLastTargetName;
    uint16_t mLastTargetMapId = 0xFFFF;
    SourcePointIdVector mInlierIds;
    SourcePointPos3DVector mInlierPositions;
    TargetCorrespondencesMap mCorrespondencesPerTarget;
    KeyframeImageManager mKeyframeImages;
    AR::Common::Mutex mUpdateMutex;
    UpdatePackage mWorkingPackage;
    UpdatePackage mPendingPackage;
    // Under mUpdateMutex. A loop test holds the feature set for as long as its
    // matching takes (seconds on a repetitive texture): a package of a map
    // already checked (its target holds the package's map id) then waits in
    // the pending one and the test's end applies it, so that the mapper's
    // thread, which sends the packages, does not wait for the test.
    bool mLoopTestRunning = false;
    bool mPackageWaits = false;
    std::string mCheckedMapName;
    uint16_t mCheckedMapId = 0xFFFF;
    AR::Common::Timing mTiming;
    // update()'s own clock, read and set only under mObservationMutex: the
    // mapper's thread and the loop test's end both run update().
    AR::Common::Timing mUpdateTiming;
    float mInlierRatio = 0.0f;
    Temporaries mPruning;
};

} // namespace Relocator
