// VIO::FeatureTracker follows known features from their predicted pixel
// locations into the image pyramids of the current frame, for every camera:
// per level, coarsest first, it predicts the position, warps the feature's
// stored reference patch into an 8x8 template (current-to-keyframe warp from
// the 3-D location and a patch normal), searches for it by NCC in a circle
// around the prediction and judges the candidates. The level-0 match becomes
// the feature's measurement (applyNewMeasurement, once per available camera).
//
// One track call at a time. The per-feature loops run on the shared pool of
// worker pools; with useConcurrency the finer levels are prepared on one job
// while the coarser ones are searched on another.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/FeatureTrackStats.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/State.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/Condition.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

class FeatureTracker {
public:
    static constexpr int MAX_FEATURES_TO_TRACK = 400;
    static constexpr int MAX_CAMERAS = 2;
    static constexpr int MAX_LEVELS = 3;
    using TRACK_RETCODE = FeatureTrackStats::TRACK_RETCODE;
    using Match = AR::CV::PatchMatch8x8::Match;
    using Template = AR::CV::PatchMatch8x8::Patch;

    // Counts of one camera and level.
    struct STATS {
        STATS() { reset(); }
        STATS(const STATS& o) { *this = o; }
        STATS& operator=(const STATS& o);

        void reset();
        STATS& operator+=(const STATS& o);
        std::string to_string() const;
        // 100 num / den as " (x percent) " or " x percent "; empty for den 0.
        static std::string fractionAsPercent(int numerator, int denominator, bool inParentheses);
        void count(TRACK_RETCODE code) { numRetCodes[code].fetch_add(1, std::memory_order_relaxed); }
        int numWith(TRACK_RETCODE code) const { return numRetCodes[code].load(std::memory_order_relaxed); }

        int numInliers = 0;
        int numMatches = 0;
        int numInputFeatures = 0;
        int numTrackingAttempts = 0;
        // Set once the level's templates and centres are written (concurrent pass).
        std::shared_ptr<AR::Common::SynchronizerWithState> prepared =
            std::make_shared<AR::Common::SynchronizerWithState>(false);
        std::atomic<int> numRetCodes[FeatureTrackStats::NUM_RETCODES];
    };

    struct StatsAllLevels : AR::Common::SmallVector<STATS, 8> {
        void reset(int n);
        StatsAllLevels& operator+=(const StatsAllLevels& o);
        std::string to_string(const std::string& name) const;
    };

    // The batch of one camera and level handed to the matcher.
    struct SearchData {
        SearchData();
        ~SearchData();
        SearchData(const SearchData&) = delete;
        SearchData& operator=(const SearchData&) = delete;
        void reset() { nFeatures = 0; }

        AR::Common::ArrayView<Template> templates;
        AR::Common::ArrayView<AR::Math::Vector<int, 2>> centers;
        std::array<const AR::CV::RasterShape*, MAX_FEATURES_TO_TRACK> shapes;
        std::array<int, MAX_FEATURES_TO_TRACK> featureIdx;
        std::array<AR::Common::SmallVector<Match, 8>, MAX_FEATURES_TO_TRACK> results;
        int nFeatures = 0;

    private:
        void* mTemplateBuffer = nullptr;
        void* mCenterBuffer = nullptr;
    };

    FeatureTracker(const AR::CV::FullStereoCameraCalibration<float>& calibration,
                   const SensorFusionParameters& parameters, const std::string& name, Ilmo::IlmoInterface* engine);
    ~FeatureTracker();
    FeatureTracker(const FeatureTracker&) = delete;
    FeatureTracker& operator=(const FeatureTracker&) = delete;

    // Tracks every feature into every available camera; returns the number of
    // measurements made. pose maps world points into the rig reference frame.
    template <class T>
    int track(const AR::Common::ArrayView<T*>& features, const ImgPyramids& pyramids, const SE3Pose& pose,
              SFType deltaFrameTime) {
        AR::Common::SmallVector<FeatureBase*, MAX_FEATURES_TO_TRACK> base;
        if (!(features.size() <= uint32_t(MAX_FEATURES_TO_TRACK)))
            AR::Common::logError("features.size() <= MAX_FEATURES_TO_TRACK", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        const uint32_t n = features.size() < uint32_t(MAX_FEATURES_TO_TRACK) ? features.size()
                                                                               : uint32_t(MAX_FEATURES_TO_TRACK);
        for (uint32_t i = 0; i < n; ++i) base.push_back(features[i]);
        return trackBase(AR::Common::ArrayView<FeatureBase*>(base.data(), base.size()), pyramids, pose,
                         deltaFrameTime);
    }

    // The outcome of the last frame, per camera and input feature.
    const AR::Common::Vector<FeatureTrackStats>& featureStats(int camera) const {
        return mFeatureStats[uint32_t(camera)];
    }
    const StatsAllLevels& frameStats(int camera) const { return mFrameStats[uint32_t(camera)]; }
    const StatsAllLevels& totalStats(int camera) const { return mTotalStats[uint32_t(camera)]; }
    int numLevels() const { return mNumLevels; }
    // How far (level-0 pixels) from its prediction a feature can be found: the
    // search circles of the levels, coarsest first, added up.
    float searchReachPixels() const;
    bool usesConcurrency() const { return mUseConcurrency; }

    // Level search after the coarser level (prepared: asked by the preparing job).
    bool trackOnLowerLevel(int level, const FeatureTrackStats& stats, bool prepared) const;
    // The stored reference level whose area 4^k best fits areaRatio.
    static int findBestScaleLevelSquare(int numLevels, float areaRatio);
    static void scaleUpCameraPixelCoordinate(AR::Math::Vec2F& point, int level);
    static void scaleUpMeasNoiseCov(AR::Math::Matrix<float, 2, 2>& cov, int level);
    // Whether a level-0 prediction leaves room for the level's search window.
    bool insideBorder(const V2& p, int camera, int level) const;
    // The matcher configuration and candidate threshold of every search.
    AR::CV::PatchMatch8x8::CONFIG matcherConfig() const;
    float candidateThreshold() const;

    // Prediction, border test and (once per frame) the warp of one level.
    TRACK_RETCODE computeWarpParameters(const FeatureBase& feature, const SE3Pose& cameraPose, int camera, int level,
                                        FeatureTrackStats& stats) const;
    // Template i and search centre i of the level.
    TRACK_RETCODE warpPatch(const FeatureBase& feature, int camera, int level, int i);
    // The template slot i of the level, as warpPatch last wrote it.
    const Template& levelTemplate(int camera, int level, int i) const {
        return (*mSearchData[uint32_t(camera)])[uint32_t(level)].templates[uint32_t(i)];
    }
    // The judgement of one entry's candidates (best first); stores them, in
    // level-0 pixels, whenever the best is a score.
    TRACK_RETCODE testForSuccess(const AR::Common::SmallVector<Match, 8>& candidates,
                                 FeatureTrackStats::CorrespondencesInfo& corrs, int level) const;

private:
    int trackBase(const AR::Common::ArrayView<FeatureBase*>& features, const ImgPyramids& pyramids,
                  const SE3Pose& pose, SFType deltaFrameTime);
    void setupFeatureStats(int camera, size_t numFeatures);
    void trackLoop(int top, const AR::Common::ArrayView<FeatureBase*>& features, const SE3Pose& pose,
                   const ImgPyramids& pyramids);
    void prepareLevel(int camera, int level, const AR::Common::ArrayView<FeatureBase*>& features,
                      const SE3Pose& cameraPose, bool concurrent);
    void projectAndComputeWarpOnLevel(int camera, int level, const AR::Common::ArrayView<FeatureBase*>& features,
                                      const SE3Pose& cameraPose);
    void warpPatchOnLevel(int camera, int level, const AR::Common::ArrayView<FeatureBase*>& features,
                          bool concurrent);
    void trackFeaturesOnLevel(int camera, int level, const AR::Common::ArrayView<FeatureBase*>& features,
                              const ImgPyramid8UWithIdx& pyramid, bool concurrent);
    void removeFeaturesWherePatchExtractFailed(int camera, const AR::Common::ArrayView<FeatureBase*>& features,
                                               int level, bool concurrent);
    bool searchMatches(int camera, int level, const ImgPyramid8UWithIdx& pyramid, int n);
    void updateFeatureStats(int camera, int level, const AR::Common::ArrayView<FeatureBase*>& features);
    void printTopLevelTrackPredictionStats(const AR::Common::ArrayView<FeatureBase*>& features, int camera,
                                           int level) const;
    int applyMeasToFeatures(SFType deltaFrameTime, const SE3Pose& cameraPose,
                            const AR::Common::ArrayView<FeatureBase*>& features, const ImgPyramid8UWithIdx& pyramid);
    void computeSummaryStats(const FrameId& frameId);
    SE3Pose cameraPose(int camera, const SE3Pose& pose) const;
    // prepared: asked by the concurrent preparing job, which predicts from
    // startPrediction instead of the coarser level.
    TRACK_RETCODE computeWarp(const FeatureBase& feature, const SE3Pose& cameraPose, int camera, int level,
                              FeatureTrackStats& stats, bool prepared, const V2* startPrediction) const;

    const AR::CV::FullStereoCameraCalibration<float>& mCalibration;
    AR::CV::PatchMatch8x8 mPatchMatcher;
    AR::Common::SmallVector<StatsAllLevels, MAX_CAMERAS> mFrameStats;
    AR::Common::SmallVector<StatsAllLevels, MAX_CAMERAS> mTotalStats;
    AR::Common::SmallVector<AR::Common::Vector<FeatureTrackStats>, MAX_CAMERAS> mFeatureStats;
    std::vector<std::unique_ptr<std::array<SearchData, MAX_LEVELS>>> mSearchData;
    int mNumLevels = 3;
    int mNccSearchRadius[MAX_LEVELS] = {3, 3, 5};
    int mMinNCCVal = 90;
    float mMinNCCDifference = 5.0f;
    bool mThresholdNCCAtTopLevels = true;
    bool mUseLibraryWarp = true;
    int mMinContrast = 5;
    float mVarPixelNoise = 1.5f;
    bool mAssumePatchNormalToMidpoint = true;
    float mStdCamNoise = 12.0f;
    bool mSucceedAllLevels = true;
    bool mAllowIncompleteObservations = true;
    bool mUsePeakOnBorder = true;
    bool mUseConcurrency = true;
    bool mPatchBased = true;
    Ilmo::IlmoInterface* mEngine = nullptr;
    std::string mName;
    int mPatchSize = 8;
    int mHalfPatchSize = 4;
    float mInvLevelScale[5] = {1.0f, 0.5f, 0.25f, 0.125f, 0.0625f};
    float mLevelScale[5] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    int mNumCameras = 0;
    std::vector<V2> mStartPredictions[MAX_CAMERAS];
    // Search circles by level, built once.
    std::unique_ptr<AR::CV::RasterShape> mShapes[MAX_LEVELS];
};

} // namespace VIO
