// VIO::Stereo: the stereo matcher. For points of the left image it searches
// the right image along the epipolar segment between the projections of a
// depth range, with a template warped to the right view, and turns an accepted
// maximum of the match-strength profile into a right-camera measurement and a
// depth estimate.
//
// One matcher belongs to one owner and runs one matching call at a time; a
// call spreads its matches over the four workers of a borrowed pool, each
// worker with its own workspace. The outcome counters are the only shared
// writes (relaxed atomic adds).
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/Vector.h"
#include "IlmoInterface.h"
#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"
#include "VIO/InStateFeature.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StereoCalibFailDetection.h"

#include "AR/Common/SmallVector.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace VIO {

using PixelCoordVector = AR::Common::Vector<AR::Math::Vec2I>;
using InvDepthVector = AR::Common::Vector<float>;
using MatchStrengthVector = AR::Common::Vector<float>;
using V2F = V2;
// Per camera (at most 2) the ascending positions of its valid measurements (at most 8).
using ValidMeasurementIndexVector = AR::Common::SmallVector<AR::Common::SmallVector<int, 8>, 2>;

// One out-of-state feature as ranked for the sliding-window update.
struct FeatWeightsOS {
    bool tracked = false;
    int index = -1;
    int numConstraints = -1;  // positions 0 .. numConstraints are used
    int beginMeasIndex = -1;  // stored measurement of position 0
    int lastMeasIdx = 0;      // window index of position numConstraints
    float score = -1.0f;
    V3 taucNf;                // (alpha, beta, rho)
    AR::Math::Matrix<float, 2, 2> lastMeasCov;
    float depthStd = -1.0f;
    float depth = -1.0f;
    float score1DEKF = 0.0f;
    float priorInvDepth = 0.0f;
    ValidMeasurementIndexVector validMeasurementIndex;

    // "index=<i> depth=<d> depthStd=<s>  TaucNf=<v>"
    std::string to_string() const;
};

// Grows the capacity to at least n without touching the elements.
template <class VEC>
void reserveAtLeast(VEC& v, uint32_t n) {
    if (n > v.capacity())
        v.adjustBlock(n);
}

// A point of one image: ideal location, level-0 pixel and the image's frame.
struct ImagePoint {
    V2 cam;
    V2 pix;
    FrameId frameId;
};

class Stereo {
public:
    using FullCamera = AR::CV::FullCamera<float>;
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using IntrinsicCamera = AR::CV::Camera<float>;
    using StereoConfig = SensorFusionParameters::StereoConfig;
    using Mat22 = AR::Math::Matrix<float, 2, 2>;

    // Metres along the source camera's optical axis.
    class DepthRange {
    public:
        DepthRange() = default;
        explicit DepthRange(const StereoConfig& config);
        // From the feature's depth estimate for frameId (with the prior on). An
        // estimate not valid for that frame is reported and gives the fixed range.
        DepthRange(const StereoConfig& config, const FeatureBase& feature, const FrameId& frameId);
        // A predicted depth of -1 takes the middle of the range.
        DepthRange(SFType minDepth, SFType maxDepth, SFType depthPredicted);

        // Each getter reports its broken invariant and returns the value.
        SFType getMinDepth() const;
        SFType getMaxDepth() const;
        SFType getPredictedDepth() const;

    private:
        SFType minDepth = 0.3f;
        SFType maxDepth = 1000.0f;
        SFType depthPredicted = 1.0f;
    };

    class StereoFeatureMatch {
    public:
        StereoFeatureMatch() = default;
        StereoFeatureMatch(FeatureBase* feature, const StereoConfig& config, const FrameId& frameId);
        StereoFeatureMatch(int sourceCameraIdx, const V2& pixel, int keypointScore, const DepthRange& range,
                           const std::string& debugLogDir);

        bool foundMatch() const { return mFoundMatch; }
        // Refuses (reported, match left unset) a second result or an invalid depth.
        void setMatchFound(const PointWithCov& right, const DepthEst& depth);
        void clearSolution();
        const DepthEst& getDepthEst() const;
        const PointWithCov& getKeypointCovRight() const;
        int getKeypointScore() const;

        int mSourceCameraIdx = -1;
        FeatureBase* mFeature = nullptr;
        V2 mKeypoint;
        DepthRange mDepthRange;
        bool mFoundMatch = false;
        PointWithCov mKeypointCovRight;
        DepthEst mDepthEst;
        std::string mDebugLogDir;
        int mKeypointScore = 0;
    };
    using StereoFeatureMatchVector = AR::Common::Vector<StereoFeatureMatch>;

    struct ThreadWorkspace {
        PixelCoordVector epipolarLinePixels;
        MatchStrengthVector matchStrengths;
        InvDepthVector invDepths;
    };
    static constexpr int NUM_WORKSPACES = 4;

    struct StereoDebugStats {
        StereoDebugStats() = default;
        StereoDebugStats(const StereoDebugStats&) = delete;
        StereoDebugStats& operator=(const StereoDebugStats&) = delete;
        // Logs the summary when anything was tested.
        ~StereoDebugStats();

        std::atomic<int32_t> numPointsTested{0};
        std::atomic<int32_t> numSitesTotal{0};
        std::atomic<int32_t> numMatched{0};
        std::atomic<int32_t> numFailBecauseAmbiguous{0};
        std::atomic<int32_t> numFailBecauseTooWeak{0};
        std::atomic<int32_t> numFailBecauseInterpFailed{0};
        std::atomic<int32_t> numFailBecauseFlatMax{0};
        std::atomic<int32_t> numFailBecauseCannotDistort{0};
        std::atomic<int32_t> numFailBecauseCannotTriangulate{0};
        std::atomic<int32_t> numFailBecausePatchExtractFailed{0};
        std::atomic<int32_t> numEpipolarLineSitesProjected{0};
        std::atomic<int32_t> numSitesRedundent{0};
        std::atomic<int32_t> numSitesOutsideIm{0};
    };

    // The search segment in ideal right-camera coordinates.
    struct EpipolarLine {
        EpipolarLine(const V2& rightCamMin, const V2& rightCamMax, const V2& rightCamInf, const SFType& minDepth,
                     const SFType& maxDepth, const SFType& infDepth);

        V2 direction() const;
        // (a, b, c) with (a, b) of unit length through min and max.
        V3 getLine() const;

        V2 rightCamMin;
        V2 rightCamMax;
        V2 rightCamInf;
        SFType rightCamMinDepth;
        SFType rightCamMaxDepth;
        SFType rightCamInfDepth;
    };

    struct StereoMaxPos {
        V2 cam;
        V2 pix;
        FrameId frameId;
        Mat22 cov;
        V2 camMinusDelta;

        PointWithCov pointWithCov() const;
    };

    Stereo() = default;
    Stereo(const Stereo&) = delete;
    Stereo& operator=(const Stereo&) = delete;

    void init(const SensorFusionParameters* params);

    // Matches every feature tracked in the left frame and in view in the right one.
    size_t stereoMatchInstateFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right,
                                      const Rig& rig, InStateFeatureVector& features);
    size_t stereoMatchMapFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right, const Rig& rig,
                                  const FeatureBasePtrVector& features);
    // Whether the feature's current left and right measurements agree: the
    // right pixel lies within maxError pixels of the reprojection of the point
    // both triangulate to. A feature that fails (also when the error cannot be
    // computed) has both tracks marked untracked and outlier.
    static bool checkStereoCorrespondenceInlier(FeatureBase& feature, const Rig& rig, float maxError,
                                                const FrameId& leftFrameId, const FrameId& rightFrameId);
    // Searches every match whose source is the left image's camera; returns
    // their number. pose: rig reference in the world, or null.
    size_t matchStereoKeypointsNew(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right, const Rig& rig,
                                   const SE3Pose* pose, StereoFeatureMatchVector& matches);
    // Found matches first; failed ones follow only when too few were found.
    void resortFeatures(int maxNumFeat, int currentNumFeat, StereoFeatureMatchVector& matches);

    void printMatchInfo(const char* label, const StereoFeatureMatchVector& matches) const;
    void printInitMatchInfo(const StereoFeatureMatchVector& matches) const;

    // The search of one match (worker side).
    void findRightPointInDepthRange_refinePatch(const Rig& rig, const ImgPyramid8UWithIdx& left,
                                                const ImgPyramid8UWithIdx& right, const SE3Pose* pose,
                                                StereoFeatureMatch& match, ThreadWorkspace& ws) const;
    bool findRightPointInDepthRange_2ndPassRefinement(const ImagePoint& point, const Rig& rig,
                                                      const ImgPyramid8UWithIdx& left,
                                                      const ImgPyramid8UWithIdx& right, StereoFeatureMatch& match,
                                                      ThreadWorkspace& ws) const;
    bool findRightPointInDepthRangeNew(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                       const ImgPyramid8UWithIdx& right, StereoFeatureMatch& match,
                                       ThreadWorkspace& ws) const;
    void findRightPointOnEpipolarLine(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                      const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                      StereoFeatureMatch& match, ThreadWorkspace& ws) const;
    template <class PATCH>
    void findRightPointOnEpipolarLine_int(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                          const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                          StereoFeatureMatch& match, ThreadWorkspace& ws) const;
    template <class PATCH>
    void findRightPointOnEpipolarLine_logged(const PATCH& patch, const ImagePoint& point, const Rig& rig,
                                             const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                             StereoFeatureMatch& match, AR::CV::Image<AR::CV::Pixel24>& image,
                                             ThreadWorkspace& ws) const;

    // Epipolar line and its pixel chain.
    bool computeIdealEpipolarLine(const ImagePoint& point, const FullCamera& leftCam, const FullCamera& rightCam,
                                  const DepthRange& range, EpipolarLine& line) const;
    bool reprojectLeftToRight(const V3& ray, const FullCamera& leftCam, const FullCamera& rightCam, SFType depth,
                              V2& rightIdeal, SFType* rightDepth) const;
    void setupEpipolarLine(const EpipolarLine& line, const FullCamera& rightCam, V2 leftIdeal, SE3Pose leftFromRight,
                           PixelCoordVector& pixels, InvDepthVector& invDepths) const;
    SFType computeIdealToPixelAtPoint(const EpipolarLine& line, const IntrinsicCamera& camera) const;
    SFType calculateRightCamDepthForEpipolarLinePt(const V2& leftIdeal, const V2& rightIdeal,
                                                   const SE3Pose& leftFromRight) const;

    // Template and response.
    template <class PATCH>
    bool getPatch(const ImgPyramid8UWithIdx& left, const FullCamera& leftCam, const V2& leftPixel,
                  const FullCamera& rightCam, float depth, PATCH& patch) const;
    template <class PATCH>
    SFType getSADResponse(const PATCH& patch, const AR::Math::Vec2I& pixel, const AR::CV::Image8& image) const;

    // Profile, maximum and reconstruction.
    template <class PATCH>
    void computeMatchStrengths(const PATCH& patch, const AR::CV::Image8& image, ThreadWorkspace& ws) const;
    bool findMatchStrengthMaximum(const MatchStrengthVector& profile, const StereoFeatureMatch& match, SFType& max,
                                  int& idx, int& plateau) const;
    V2 interpolateMaxLocation(int idx, int plateau, const PixelCoordVector& pixels, const InvDepthVector& invDepths,
                              const MatchStrengthVector& profile, SFType& depth, bool rollingShutter) const;
    bool reconstructStereoMax(SFType depth, const V2& pixel, const EpipolarLine& line, const FullCamera& rightCam,
                              const FrameId& frameId, StereoMaxPos& maxPos) const;
    bool interpolateStereoMax(int idx, int plateau, const PixelCoordVector& pixels, const InvDepthVector& invDepths,
                              const MatchStrengthVector& profile, const EpipolarLine& line,
                              const FullCamera& rightCam, const FrameId& frameId, StereoMaxPos& maxPos) const;
    bool checkTriangulateAndStorePointNew(const Rig& rig, int leftCameraIdx, const V2& leftIdeal,
                                          const StereoMaxPos& maxPos, DepthEst& out) const;
    bool makeFeatMeasCov(const V2& pixel, const IntrinsicCamera& camera, const V2& lineDirPix, Mat22& covIdeal) const;

    // The profile as bars with the acceptance markers beside it.
    void drawResponses(AR::CV::Image<AR::CV::Pixel24>& image, const MatchStrengthVector& profile, float best,
                       bool flag) const;
    // Both level-0 images side by side (or stacked) at twice the size, with
    // the match numbers, the right positions, lines and depths.
    void writeStereoMatchImageNew(const std::string& fileName, const ImgPyramid8UWithIdx& left,
                                  const ImgPyramid8UWithIdx& right, const StereoFeatureMatchVector& matches,
                                  bool stacked) const;

    const StereoDebugStats& debugStats() const { return mDebugStats; }

    StereoCalibFailDetection mCalibFailDetection;
    const SensorFusionParameters* mParams = nullptr;
    const StereoConfig* mStereoConfig = nullptr;
    StereoFeatureMatchVector mFeaturesToMatch;
    StereoFeatureMatchVector featuresToMatch_sorted;
    mutable ThreadWorkspace mThreadWorkspaces[NUM_WORKSPACES];
    mutable StereoDebugStats mDebugStats;
    Ilmo::IlmoInterface* mIlmoInterface = nullptr;

private:
    template <class GET>
    size_t matchTrackedFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right, const Rig& rig,
                                uint32_t count, GET&& feature, const char* label);
    bool projectOnRight(const FullCamera& rightCam, const V2& ideal, SFType depth, V2& pixel) const;
};

// Fills single-sample dips between two valid neighbours with their mean.
void remove1pxDips(MatchStrengthVector& profile);
// Three-tap mean where both neighbours are valid.
void filterMatchStrengths(MatchStrengthVector& profile);

// The right pixel of a left pixel at a depth along the left camera's axis.
bool unprojectAndReproject(const V2& leftPixel, const Stereo::FullCamera& leftCam, const Stereo::FullCamera& rightCam,
                           float depth, V2& rightPixel);

// Every tenth call, one line of "StereoMatchStrength.csv" for profiles with
// more than four positive samples.
void logResponsesForFindingThresholds(const MatchStrengthVector& profile);

void drawEpipolarLinePixels(AR::CV::Image<AR::CV::Pixel24>& image, const Stereo::EpipolarLine& line,
                            const PixelCoordVector& pixels, const AR::CV::Camera<float>& camera);
// A colour copy of level 0 with the point circled, written as PNG.
void saveFeatureInImage(const ImgPyramid8UWithIdx& pyramid, const V2F& point, const std::string& fileName);

} // namespace VIO
