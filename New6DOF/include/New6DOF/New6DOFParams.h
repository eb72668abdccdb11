// New6DOF::New6DOFParams: every tunable of the New6DOF back-end, grouped as
// the configuration keys below "New6dof" name them (the key Map.maxKeyframes
// is the field Map.maxKeyframes). The tracker core owns one record, builds it
// with the defaults and fills it once with init; afterwards it is only read,
// by every thread of the back-end, without locks.
//
// init reads "NCC.enabled" first, adjusts a few defaults for the mode it
// selects, then reads the groups in a fixed order; a range-checked key is
// checked right after its read (present or not) and the first bad or
// malformed value makes init return false. Two keys come from the root:
// "SFConfig.Logging.JSONfilename" and the fuzzing seed "SFConfig.Features.randSeed".
#pragma once

#include "New6DOF/IMUParamSet.h"

#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace New6DOF {

using V3 = AR::Math::Vector<float, 3>;

// The pyramid levels the NCC tracker can use (the range of NCC.levels).
constexpr int MAX_LEVELS = 3;

// Appends "/" to a non-empty path that does not end in one.
void addSlash(std::string& path);

class New6DOFParams {
public:
    struct Config_FeatureMeasurement {
        float localizationErrorStd = 0.85f;
        float epipolarErrorThreshPixels = 2.0f;
    };
    struct Config_InterestPointFilter {
        int maxPointsPerCell = 20;
        int maskShift = 3;
    };
    struct Config_KeypointDetector {
        int harrisThreshold = 100;
        int tarqHarrisThreshold = 300;
        int tarqRobustness = 25;
        bool adaptiveKeypointDetect = true;
        int adaptiveTarget = 250;
        float minThreshold = 0.01f;
        float changeRate = 0.1f;
        float fractionToReturn = 1.0f;
        uint8_t kpDetector = 2;
        bool preseveNRKeypoints = true;
        bool filterNRDetections = true;
        Config_InterestPointFilter InterestPointFilter;
    };
    struct Config_Stereo {
        float minDepth = 0.01f;
        float distanceToEpipolarLinePixels = 2.0f;
    };
    struct Config_Descriptor {
        float maxMatchStrength_QSD4 = 75000.0f;
        float maxMatchStrength_NewRelocator = 6.0f;
        float relativeMatchStrengthForAmbiguous = 0.3f;
        float searchRadiusPixels = -1.0f;
        bool keepAllMatchCandidates = false; // no key
        int updateMode = 0;
        bool useOrientation = true;
        float orientationWeighting = 1.0f;
        float minOrientationErr = 0.2f;
        bool useNewRelocatorDescriptor = true;
        int orientationEstThreshold = 3000;
    };
    struct Config_NCC {
        bool enabled = false;
        bool useNCCforStereoMatching = true;
        int levels = 3;
        float minMatchStrength = 80.0f;
        float stereoDescriptorThreshold = 45.0f; // no key
        float matchDiffForAmbiguous = 3.0f;
        float unusedMatchDiff = 3.0f; // no key, read by nothing
        bool support2x2tiles = true;
        float adaptiveThresh = 0.9f;
        bool adaptive = true;
        int maxTarqRobustness = 0;
        bool useIlmo = true;
    };
    struct Config_NormalEstimation {
        bool enabled = false;
        bool average = false;
        int numNewObs = 3;
        float cosAngle = 0.15f;
        int numKeyframesToSearch = 8;
        int numNormalsToSearch = 1000;
    };
    struct Config_Logging {
        std::string debugOutput = "debugImages";
        std::string statsName = "ncc"; // no key: the core names its statistics with it before init
        bool logTrackingImages = false;
        bool logTrackHistoryImages = false;
        bool logResidualImages = false;
        bool logStereoMatchingImages = false;
        bool logKeypointDetectionImages = false;
        bool logJson = true;
        int logMapFrequency = 0;
        bool logMapBeforeAfter = true;
        std::string statsOutputDir;
        std::string jsonOutputPath = "vio.json";
        bool logPerFrame = false;
    };
    struct Config_IMU {
        bool useIMUPredictions = true;
        float weightR = 20.0f;
        float weightV = 0.35f;
        float weightT = 3.0f;
        float weightAll = 10.4f;
        V3 gravityDirection_s{1.0f, 0.0f, 0.0f};
        float gravity = 9.79f;
        float maxDuration = 5.0f;
    };
    struct Config_LoopCloser {
        bool enabled = false;
        int minKeypoints = 20;
        int minTrackablePoints = 6;
    };
    struct Config_Map {
        int minMatchesBeforeNewKF = 10;
        int minNumLinks = 18;
        int KFSelectionStrategy = 5;
        bool onlyKeepLocalMap = false;
        int maxViewSinceLastTracked = 0;
        int targetAssignedFeatures = 50;
        int targetAssignedFeaturesMono = 30; // no key; 15 in NCC mode
        int maxKeyframes = 500;
        int maxCachedImageSizeMB = 1000;
        float fractionOverlap = 0.5f;
        float minAngleBetweenOverlappingKfDegrees = 25.0f;
        int minTrackedFeatToKeep = 5;
        int targetObsPerFeat = 6;
        int minActiveWindowLength = 2;
        float activeWindowDuration = 0.07f;
        int minComponentSize = 3;
    };
    struct Config_Reanchoring {
        bool enabled = false;
        float targetDepth = 2.0f;
        float cameraPenalty = 0.0f;
        float improvementFraction = 0.8f;
    };
    struct Config_SWOptimization {
        int SWKeyframeSelectionMode = 0;
        bool robustIMUConstraint = true;
        int slidingWindowLength = 6;
        int maxMapPointsInOptimization = 1000000;
        int maxIters = 2;
        uint8_t robustMode = 1;
        uint8_t robustModeForLatest = 1;
        bool useIMULocalConstraints = true;
        float reprojectionErrorThresholdSigma = 5.0f;
        float maxPropOutliersToRemove = 0.2f;
        bool repeatWhenOutliersRemoved = false;
        float thresholdForResiduals = 1.5f;
        float thresholdForIMU = 1.5f;
        float velocityWeight = 0.0f;
        bool useADConstraints = false;
        int maxTotalConstraints = 1000;
    };
    struct Config_BackgroundMapOptimizer {
        bool enabled = false;
        bool deterministic = true;
        bool robustIMUConstraint = true;
        int slidingWindowLength = 100;
        int maxMapPointsInOptimization = 1000000;
        int maxIters = 10;
        uint8_t robustMode = 1;
        bool useIMULocalConstraints = true;
        // Not range-checked: the background task's frame estimate divides by it.
        int deterministicOptimizerKFPerFrame = 15;
        bool useADConstraints = false;
        int maxTotalConstraints = 100000;
    };
    struct Config_HRP {
        uint8_t algorithm = 1; // not range-checked: the high-rate pose factory refuses others
        bool logUpdates = false;
        float Kp_a = 8.6f;
        float Ki_a = 0.51f;
        float Kd_a = 0.89f;
        float Kp_v = 6.191736f;
        float Ki_v = 21.499084f;
        float Kd_v = 0.038416f;
        float Kp_w = 0.196f;
        float Ki_w = 0.188238f;
        float Kd_w = 0.000369f;
        float threeDoFDamping = 2.0f;
        float threeDoFAccelDamping = 4.0f;
        float minSpeedForCorrectionReduction = 0.07f;
        float speedCorrectionRate = 0.05f;
    };
    struct Config_Reset {
        bool enabled = true;
        float minDistanceToReset = 0.1f;
        float minTimeToReset = 0.4f;
        int numMapFeatForOptimizerSuccess = 1;
        bool pqIn3dof = false;
    };

    New6DOFParams();

    // Fills the record from the root of the configuration tree (see the
    // header comment); false at the first parse error or out-of-range value.
    bool init(const AR::Common::ConfigNode& config);

    // The largest descriptor score the stereo matching of new features accepts.
    float stereoMatchThreshold() const;
    // The match limit of the signature descriptors (vectors, the relocaliser's)
    // whatever the tracking mode: the background task gives keyframes these
    // also when NCC tracks, and the loop closer pairs them.
    float vectorMatchThreshold() const;
    // Whether the configuration names the CV processor (kpDetector 2) or the
    // visual-analytics engine (NCC.useIlmo); asserts "isInit".
    bool isUsingIlmo() const;

    Config_FeatureMeasurement FeatureMeasurement;
    Config_KeypointDetector KeypointDetector;
    Config_Stereo Stereo;
    Config_Descriptor Descriptor;
    Config_NCC NCC;
    Config_NormalEstimation NormalEstimation;
    Config_Logging Logging;
    Config_IMU IMU;
    Config_LoopCloser LoopCloser;
    Config_Map Map;
    Config_Reanchoring Reanchoring;
    Config_SWOptimization SWOptimization;
    Config_BackgroundMapOptimizer BackgroundMapOptimizer;
    IMUParamSet imuParamSet;
    Config_HRP HRP;
    Config_Reset Reset;
    bool unusedFlag = true; // no key, read by nothing
    bool multithreaded = true;
    bool isInit = false;
};

} // namespace New6DOF
