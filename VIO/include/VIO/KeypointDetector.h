// VIO::KeypointDetector: finds new corner keypoints in one camera's pyramid
// (the sensor-fusion detector, or the robust incremental one when configured)
// and orders candidates for new features: at random, by score, or spread over
// a 4 x 3 grid with the best of each cell first and the cells in random order.
// The random engine is seeded from the configuration, so equal call sequences
// give equal selections. One owner, one thread.
#pragma once

#include "AR/CV/FASTHarris.h"
#include "AR/CV/RobustFASTHarris.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/Random.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/InStateFeature.h"
#include "VIO/KPI.h"
#include "VIO/OutStateFeatureManager.h"
#include "VIO/SensorFusionKeypointDetector.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/Stereo.h"

#include <cstdint>
#include <utility>

namespace VIO {

using IntVector = AR::Common::Vector<int>;

class KeypointDetector {
public:
    struct Keypoint {
        Keypoint() = default;
        Keypoint(const AR::Math::Vec2F& p, int32_t s) : position(p), score(s) { AR_ASSERT(score >= 0); }
        AR::Math::Vec2F position;
        int32_t score = 0;
    };
    using KeypointVec = AR::Common::Vector<Keypoint>;

    static constexpr int NUM_BINS_X = 4;
    static constexpr int NUM_BINS_Y = 3;
    static constexpr int MAX_POINTS_PER_BIN = 64;
    static constexpr int MAXBINARYMASKSIZE = 300;
    using Bin = AR::Common::SmallVector<std::pair<uint32_t, int32_t>, MAX_POINTS_PER_BIN>;

    KeypointDetector();
    ~KeypointDetector();
    KeypointDetector(const KeypointDetector&) = delete;
    KeypointDetector& operator=(const KeypointDetector&) = delete;

    void init(const SensorFusionParameters* parameters);
    void setIlmoInterface(Ilmo::IlmoInterface* ilmo);
    void setStaticMask();

    // Full detection without masking; results stay in the detector.
    void bootStrap(const ImgPyramid8UWithIdx& pyramid);
    void recomputeScores(const ImgPyramid8UWithIdx& pyramid, Vec2FVector& coords, UIntVector& scores);
    bool verifyTrackedPointAsCorner(const ImgPyramid8UWithIdx& pyramid, const AR::Math::Vec2I& position,
                                    int threshold);

    // Candidate indices by "SFConfig.Features.initDistrScheme".
    void selectKeypoints(const SensorFusionParameters* parameters, const UIntVector& scores, const Vec2FVector& coords,
                         IntVector& selected, const ImgPyramid8UWithIdx& pyramid);
    // The same selection appended to out as keypoints.
    void selectSortedKeypoints(const SensorFusionParameters* parameters, const UIntVector& scores,
                               const Vec2FVector& coords, KeypointVec& out, const ImgPyramid8UWithIdx& pyramid);

    // Median depth of up to 20 in-state features in front of the camera of
    // frameId (pose: world into that camera); 1.0 with fewer than two.
    float computeDepthPrior(const SensorFusionParameters* parameters, const InStateFeatureVector& inStateFeatures,
                            const SE3Pose& pose, const FrameId& frameId) const;
    // New out-of-state features from the candidates, in list order, until the
    // budget is full; ids step by two. pose: rig reference in the world.
    void spawnNewFeatureTracksNew(const SensorFusionParameters* parameters,
                                  const AR::CV::FullStereoCameraCalibration<float>& cameras, float initDepth,
                                  const Stereo::StereoFeatureMatchVector& featuresToMatch,
                                  OutStateFeatureVector& outStateFeatures, OutStateFeaturePool& pool,
                                  int& uniqueFeatureId, const ImgPyramids& pyramids, const SE3Pose& pose,
                                  KPI::Stats& stats);
    // One candidate per keypoint, all with the configured fixed depth range.
    void setupFeaturesToMatch(int sourceCameraIdx, const KeypointVec& keypoints,
                              const SensorFusionParameters* parameters,
                              Stereo::StereoFeatureMatchVector& featuresToMatch);
    // Keyframe path: detect away from the tracked features, match in stereo,
    // order and spawn out-of-state features.
    void detectKeypointsAndSpawnNewOutStateFeatures(const SensorFusionParameters* parameters,
                                                    const AR::CV::FullStereoCameraCalibration<float>& cameras,
                                                    const TaskPerCameraVector& tasks, Stereo& stereo,
                                                    const SE3Pose& pose, InStateFeatureVector& inStateFeatures,
                                                    const FeatureBasePtrVector& mapFeatures,
                                                    OutStateFeatureVector& outStateFeatures, OutStateFeaturePool& pool,
                                                    int& uniqueFeatureId, const ImgPyramids& pyramids,
                                                    KPI::Stats& stats);
    // Map-point candidates of both cameras, left ones with their stereo
    // results, in mFeaturesToMatch.
    void detectKeypointsAndFindStereoMatches(const SensorFusionParameters* parameters,
                                             const AR::CV::FullStereoCameraCalibration<float>& cameras, Stereo& stereo,
                                             const AR::Common::SmallVector<Vec2FVector, 2>& pointsToAvoid,
                                             const ImgPyramids& pyramids, KPI::Stats& stats);

    // Forgets the slice-mapping mask of the last keyframe (tracker reset).
    void reset();

    SensorFusionKeypointDetector& detector() { return *mKeypointDetection.detector; }
    const AR::CV::FASTHarris::CONFIG& detectorConfig() const { return mKeypointDetection.config; }
    int detectionBorder() const { return mDetectionBorder; }
    bool usesRobustDetector() const { return mUseRobustDetector; }
    AR::CV::RobustFASTHarris* robustDetector() { return mRobustDetector; }

private:
    // Detection in one pyramid against mMaskPoints, selected into mKeypoints.
    void detectAndSelect(const SensorFusionParameters* parameters, const ImgPyramid8UWithIdx& pyramid,
                         const AR::CV::FullCamera<float>& camera, int maxRobustPoints);
    void buildSliceMappingMask(const SensorFusionParameters* parameters, const FeatureBasePtrVector& mapFeatures,
                               int camIdx, const FrameId& frameId, const AR::CV::FullCamera<float>& camera);
    void filterMappedFeatures(const SensorFusionParameters* parameters, const FeatureBasePtrVector& mapFeatures,
                              InStateFeatureVector& inStateFeatures, int camIdx, const FrameId& frameId,
                              const AR::CV::FullCamera<float>& camera);
    void selectGrid(const SensorFusionParameters* parameters, const UIntVector& scores, const Vec2FVector& coords,
                    IntVector& selected, const AR::Math::Vec2I& imageSize);

    AR::CV::RobustFASTHarris* mRobustDetector = nullptr;
    AR::CV::RobustFASTHarris::DefaultConfig mRobustConfig;
    struct {
        AR::Common::SmartPtr<SensorFusionKeypointDetector> detector;
        AR::CV::FASTHarris::STATS stats{};
        AR::CV::FASTHarris::CONFIG config;
    } mKeypointDetection;

public:
    Vec2FVector mMatchedRightPoints;
    Bin keypointBins[NUM_BINS_X][NUM_BINS_Y];
    Vec2FVector mMaskPoints;
    AR::Common::Vector<AR::Math::Vec2I> mBinList;
    IntVector mBinVisitOrder;
    IntVector mSelectedIndices;
    Stereo::StereoFeatureMatchVector mFeaturesToMatch;
    Stereo::StereoFeatureMatchVector mFeaturesToMatchCam1;
    KeypointVec mKeypoints;
    uint8_t mMapFeatureMask[MAXBINARYMASKSIZE * MAXBINARYMASKSIZE] = {};
    AR::Common::RandEngine32 mRandEngine{1};
    bool mUseRobustDetector = false;
    int32_t mDetectionBorder = 4;
    AR::Common::Timing mTotalTiming;
    AR::Common::Timing mStereoTiming;
    Ilmo::IlmoInterface* mIlmoInterface = nullptr;
};

} // namespace VIO
