// The stereo matcher each tracker back-end embeds, and the records that
// travel through stereo matching: a match request with its depth range and
// result, the per-worker search scratch, the outcome counters, and the
// ranking record of an out-of-state feature (FeatWeightsOS).
//
// The parameters are read only; a match, its workspace and its feature are
// written by the one worker that owns the match; the counters take relaxed
// atomic adds from the search's workers.
#pragma once

#include "VIO/SensorFusionParameters.h"
#include "VIO/StereoCalibFailDetection.h"

#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"
#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/VIOTypes.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Ilmo {
class IlmoInterface;
}

namespace VIO {

using PixelCoordVector = AR::Common::Vector<AR::Math::Vec2I>;
using MatchStrengthVector = AR::Common::Vector<float>;
using InvDepthVector = AR::Common::Vector<SFType>;
// Per camera (at most 2) the ascending positions of its valid measurements (at most 8).
using ValidMeasurementIndexVector = AR::Common::SmallVector<AR::Common::SmallVector<int, 8>, 2>;

// One out-of-state feature as ranked for the sliding-window update.
struct FeatWeightsOS {
    bool tracked = false;
    int index = -1;
    int numConstraints = -1;    // positions 0 .. numConstraints are used
    int beginMeasIndex = -1;    // stored measurement of position 0
    int lastMeasIdx = 0;        // window index of position numConstraints
    float score = -1.0f;
    V3 taucNf;                  // (alpha, beta, rho)
    AR::Math::Matrix<float, 2, 2> lastMeasCov;
    float depthStd = -1.0f;
    float depth = -1.0f;
    float score1DEKF = 0.0f;
    float priorInvDepth = 0.0f;
    ValidMeasurementIndexVector validMeasurementIndex;

    // "index=<i> depth=<d> depthStd=<s>  TaucNf=<v>"
    std::string to_string() const;
};

class Stereo {
public:
    using StereoConfig = SensorFusionParameters::StereoConfig;

    // The depths (metres along the source camera's axis) between which a search runs.
    class DepthRange {
    public:
        // The fixed range: minDepth .. infinityDepth, predicted 1.0.
        explicit DepthRange(const StereoConfig& config);
        // Around the feature's depth estimate for the frame (depth prior on),
        // else the fixed range. An estimate that is not valid for the frame
        // is reported and gives the fixed range.
        DepthRange(const StereoConfig& config, const FeatureBase& feature, const FrameId& frameId);
        // A predicted depth of -1 takes the middle.
        DepthRange(SFType minDepth, SFType maxDepth, SFType depthPredicted);

        SFType getMinDepth() const;
        SFType getMaxDepth() const;
        SFType getPredictedDepth() const;

    private:
        SFType minDepth;
        SFType maxDepth;
        SFType depthPredicted;
    };

    // One point to match and, once found, its right-camera result.
    class StereoFeatureMatch {
    public:
        StereoFeatureMatch(FeatureBase* feature, const StereoConfig& config, const FrameId& frameId);
        StereoFeatureMatch(int sourceCameraIdx, const V2& pixel, int keypointScore, const DepthRange& range,
                           const std::string& debugLogDir);

        bool foundMatch() const { return mFoundMatch; }
        void setMatchFound(const PointWithCov& right, const DepthEst& depth);
        void clearSolution();
        const DepthEst& getDepthEst() const;
        const PointWithCov& getKeypointCovRight() const;
        int getKeypointScore() const;

        int mSourceCameraIdx;
        FeatureBase* mFeature;
        V2 mKeypoint;
        DepthRange mDepthRange;
        bool mFoundMatch = false;
        PointWithCov mKeypointCovRight;
        DepthEst mDepthEst;
        std::string mDebugLogDir;
        int mKeypointScore;
    };
    using StereoFeatureMatchVector = AR::Common::Vector<StereoFeatureMatch>;

    // Scratch of one search worker; capacity is kept from search to search.
    struct ThreadWorkspace {
        PixelCoordVector epipolarLinePixels;
        MatchStrengthVector matchStrengths;
        InvDepthVector invDepths;  // only for rolling-shutter right cameras
    };

    struct StereoDebugStats {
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

        static void add(std::atomic<int32_t>& counter, int32_t n = 1) {
            counter.fetch_add(n, std::memory_order_relaxed);
        }
    };

    static constexpr int NUM_WORKSPACES = 4;

    // Binds the parameters, their stereo section and the calibration-failure detector.
    void init(const SensorFusionParameters* params);

    StereoCalibFailDetection mCalibFailDetection;
    const SensorFusionParameters* mParams = nullptr;
    const StereoConfig* mStereoConfig = nullptr;
    StereoFeatureMatchVector mFeaturesToMatch;
    StereoFeatureMatchVector featuresToMatch_sorted;
    ThreadWorkspace mThreadWorkspaces[NUM_WORKSPACES];
    StereoDebugStats mDebugStats;
    Ilmo::IlmoInterface* mIlmoInterface = nullptr;
};

} // namespace VIO
