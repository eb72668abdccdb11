// The filter tracker's parameter record: every tunable with its built-in
// default, filled from the "SFConfig" keys of the configuration text. Plain
// data: the owner reads it once (init) on its initialising thread and hands
// it read-only to the parts it builds. Keys giving a standard deviation
// (std..., std0...) are stored squared, in fields named var.../var0....
#pragma once

#include "VIO/CalibrationResult.h"

#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {
// Only references to the type appear in this header, so the incomplete declaration is enough here;
// a source file that calls into a ConfigNode needs its full definition.
class ConfigNode;
}
} // namespace AR

namespace VIO {

// File-name patterns reach printf-style calls: only the one conversion the
// caller passes (or none) is acceptable, plain flags, width and precision of
// at most three digits each, no length modifier, no '*', never %n.
enum class PatternConversion { None, Integer, Text };
// The test protects the later formatting call: a conversion that doesn't match the argument, or
// one with no argument behind it, is undefined behaviour in printf. "frame%.5d.png" fits Integer,
// "_heat%s.png" fits Text and "vio.json" fits None. A name with no conversion also passes for
// Integer or Text, and then gives the same file name on every call.
bool isFilenamePattern(const std::string& text, PatternConversion want);

// Local time as "YYYYMMDDhhmmss".
std::string getTimeString();

// A new record holds usable defaults through its member initialisers, so the order is construct,
// init, then hand out. There is no lock, so writing after the parts have started is a data race.
// Some parts hold their group by value, as SLAMRelocator does with RelocatorConfig, and a later
// edit of this record doesn't reach such a copy. Fields marked "no key" can be changed by code
// only.
class SensorFusionParameters {
public:
    using Vec3f = AR::Math::Vector<float, 3>;
    using Vec3i = AR::Math::Vector<int32_t, 3>;

    static constexpr int MAX_FEATURES_TO_TRACK = 400;
    // The default Features.maxInState already sits on this limit, so raising that default alone
    // would go beyond it.
    static constexpr int MAX_INSTATE_FEAT = 20;
    static constexpr int MAX_SLIDING_WINDOW_LENGTH = 8;
    // The three-element settings KeypointDetector.fastThreshold and Tracker.nccSearchRadius have
    // the same length, as do the defaults of numTrackingLevels and numDetectionLevels. Raising the
    // limit means looking at those vectors too, since a fourth level would have no element in
    // them.
    static constexpr int MAX_TRACKING_LEVELS = 3;
    // The finest level is not counted, so storage for a full pyramid needs 8 + 1 = 9 levels.
    static constexpr int MAX_PYRAMID_LEVELS = 8;  // below the finest level
    static constexpr int MAX_SLICE_FEATURES = 150;

    // Reads every "SFConfig" key below the configuration root, derives and
    // checks; false on a missing "SFConfig", a value that does not parse, a
    // refused key or a failed validity check. Sets the process-wide log level.
    bool init(const AR::Common::ConfigNode& root);
    // Re-applies the validity corrections and the log level to a read record.
    bool override(const AR::Common::ConfigNode& root);
    // Not const, because the check may correct fields as well as refuse the record. It judges
    // values already stored, so it belongs after the keys have been read, and again after a later
    // edit of the record.
    bool checkConfigValidity(const AR::Common::ConfigNode& root);
    // Squares a configured standard deviation into the variance; false only
    // when the key does not parse.
    static bool loadStandardDeviationToVariance(const AR::Common::ConfigNode& root, const char* key, float& variance);
    // The type of the last argument picks this overload, which squares per axis: deviations of
    // 0.003 on the three axes become 9e-6 each. As with the scalar form, a missing key is not a
    // failure. The argument must be a field that means a variance, since nothing marks the stored
    // number as squared.
    static bool loadStandardDeviationToVariance(const AR::Common::ConfigNode& root, const char* key, Vec3f& variance);
    // Const and without a result, so it can only report: it neither changes the record nor makes
    // the initialisation fail.
    void flagNondeterminism() const;

    struct FeatureParams {
        // The next two defaults follow from this one by setDefaultParametersDependentOnMaxInState:
        // 20 gives 20 and 15, while 18 would give 18 and 13, as 13.5 is truncated. Changing this
        // value alone leaves the other two at their old values, and calling the method after
        // setting them by hand overwrites them.
        int32_t maxInState = 20;
        int32_t maxInStateMeasure = 20;
        int32_t minInState = 15;
        int32_t maxOutState = 100;
        int32_t initDistrScheme = 2;
        uint32_t randSeed = 100;
        float selectionThreshold = 0.0f;
        float maxAge = 0.5f;
        int32_t maxAnchorMeasForPruning = 30;
        bool bootstrapFeatureFlag = false;  // no key
        // Zero is a real value here, not "unset": a logarithm of 0 means a depth of 1. Negative
        // values are valid too and mean depths below 1.
        float logDepthBootstrap = 0.0f;
        float maxAgeBootstrap = 0.1f;
        bool removePoorlyDistributedInStateFeatures = false;
        bool noRemIfOutOfView = false;
        float numMeasPerFramesSince = 10.0f;
        int32_t maxNumConsecFramesMeasured = 50;
        int32_t stateFeatureSelectionMethod = 0;
        int32_t oovFeatureRemovalMethod = 0;
        int32_t newOOSFeatureSelectionMethod = 3;
        bool consecutiveFramesVIOKFs = true;

        // maxInStateMeasure := maxInState, minInState := 3/4 of it (truncated).
        void setDefaultParametersDependentOnMaxInState();
    };
    FeatureParams Features;

    struct {
        float minCoverageToBootstrap = 0.2f;
        int32_t minStereoMatchedFeaturesToBootstrap = 15;
    } BootstrapFilterParams;

    struct {
        struct {
            bool exportTrackedFeats = false;
            bool plotOnlytrackedFeats = false;
            bool plotOnlyInliers = false;
        } debugInfo;
    } MapPointFeatures;

    struct {
        int32_t lrpHrpLatencyInMs = 0;
        // A whole percentage from 0 to 100, unlike the fractions used elsewhere in the record,
        // such as minFracMapFeatTrack at 0.15. As an integer it can't express less than one
        // percent.
        int32_t lrpHrpPacketDropPct = 0;
        int32_t trackerMapperLatencyInMs = 0;
        int32_t trackerMapperPacketDropPct = 0;
    } SplitSim;

    // The type's name differs from the member's because a member called exactly like its type
    // would hide the type inside the class.
    struct PoseQuality_ {
        int32_t minNumISFeatTrack = 3;
        int32_t minNumMapFeatTrack = 1;
        float minFracMapFeatTrack = 0.15f;
        int32_t threshMapFeatTried = 30;
        // False does not rule out a score that recovers at once: after a start confirmed by the
        // images, SensorFusionCore::resetPoseScoreAtOnce sets the scores the same way whatever
        // this says.
        bool instantRecovery = false;
        // Together with the next field this bounds the image mean. Pixels are eight-bit, so the
        // mean lies between 0 and 255; a nearly black frame with a mean of 5 and a washed-out one
        // with 240 both fall outside 10 to 225. The lower bound has to stay below the upper one,
        // or no image fits.
        int32_t minImageMeanTrackError = 10;
        int32_t maxImageMeanTrackError = 225;
        uint32_t minFeaturesTrackError = 10;
        float thresholdForGoodTracking = 0.3f;
        bool zeroInitialScore = false;  // no key
    };
    PoseQuality_ PoseQuality;

    struct {
        bool useGravityUpdate = true;
        // Magnitude only; the direction is kept apart in StateInit.outputGravityDirection. An
        // error here acts like a constant acceleration until the filter corrects it: 0.02 too much
        // or too little integrates to 0.5 * 0.02 * 1 * 1 = 0.01 m in the first second.
        float gravityNorm = 9.79f;
        bool useZeroVelocityUpdate = false;
        bool stopUpdatesWhenStationary = true;
        float accThresh = 0.1f;
        float gyrThresh = 0.006f;
        bool stopUpdatesWhenStationaryFromIMU = true;
        // A variance, so 1e-8 corresponds to a deviation of 1e-4. It has to stay below the loose
        // threshold of 5e-7, here by a factor of 50, for "exactly stationary" to be the stricter
        // of the two judgements.
        float exactStationarityGyrVarThresh = 1e-8f;
        float looseStationarityGyrVarThresh = 5e-7f;  // no key
        float IMUWindowDuration = 0.03f;
        float threshChangeRange = 16.0f;
        float relativeThreshChange = 0.01f;
        float measPixelChangeThresh = 0.6f;
        float measPixelChangeThreshExactlyStationary = 0.4f;
        float propFeatForStationary = 0.8f;
        float minNumFeatForStationaryDetect = 3.0f;
        float sigmaThresholdForSystematicMotion = 3.3f;
        float dropStationaryThresh = 0.5f;
        bool useZeroPositionUpdate = true;
        float maxSpeedForNearZeroVelocity = 0.03f;
        float stationaryDurationBeforeStoppingUpdates = 0.13f;
    } Pseudomeasurements;

    // A named type, unlike many groups here, so that the relocaliser adapter can keep this group
    // without the rest of the record.
    struct RelocatorConfig {
        bool enabled = true;
        // True does not keep every request off the frame's thread: after an answer that came too
        // late, SensorFusionCore runs the next request there (mRelocateOnFrameThread).
        bool asynchronousMode = true;
        bool useSBI = false;
        bool useKMeans = true;
        int32_t minNumofInliers = 30;
        int32_t numFramesAccTrackScore = 5;
        int32_t maxDelayToReceiveReloSlice = 3;
        float trackabilityScoreThresh = 0.5f;
        float minInlierRatio = 0.25f;
        // Counted in calls to the adapter, not in time, starting with the call that made the
        // request. With 0 a finished result is never held back; a larger value makes the answer's
        // delay depend less on how fast the worker was.
        uint32_t minWaitDelayBeforeRelocatorReturns = 0;
        uint32_t maxWaitDelayBeforeRelocatorReturns = 3;
        bool debugOutput = false;
        int32_t minReloCDFrame = 30;
        int32_t minReloFrameGap = 60;
        float minReloDistance = 1.0f;
        float minReloRotation = 0.6283185f;
        // Already a variance: 0.0001 is a deviation of 0.01. The field of the same name in
        // SimplifiedTracker.poseUpdate is 1e-7, a thousand times smaller, so the two must not be
        // exchanged.
        float noiseDiagVar = 0.0001f;
        float minNCCScoreRelocate = 125.0f;
        float minNCCScoreNewSBI = 110.0f;
    };
    RelocatorConfig Relocator;

    struct {
        float maxRobustWeight = 30.0f;
        float depthParamThreshold = 2.0f;
        float robustThreshold = 6.0f;
        float innovationNoiseScale = 3.0f;
    } robust;

    struct {
        bool useMedianDepth = true;
        int32_t minNumMeasForTriangulation = 3;
    } EKF1D;

    struct {
        bool enabled = false;
        int32_t interval = 1;
        bool frustum = false;
        bool trajectory = false;
        bool debugString = false;
        bool pointCloud = false;
        bool features = false;
        bool trackingInfo = false;
        bool trackingLabels = false;
        bool saveToFile = false;
        bool saveBinary = false;
        std::string path = "/data/misc/yom/";
    } Visualize;

    struct {
        // The level is applied to the whole process, so when two trackers are initialised in one
        // process, the later one decides how much both of them log.
        int32_t level = 3;
        bool logFeatureInfo = false;
        bool logToJSON = false;
        bool logDelta = false;
        bool logTsb = false;
        bool logRsb = false;
        bool logVelocity = false;
        bool logVcov = false;
        bool logTsc = false;
        bool logRsc = false;
        bool logNfeat = false;
        bool logAccelBias = false;
        bool logGyroBias = false;
        bool logGravity = false;
        bool logZUPT = false;
        bool logTbc = false;
        bool logTimingKPI = false;
        bool logCountingKPI = false;
        bool logNumResets = false;
        bool logPoseQualityInfo = false;
        bool logNumIMU = false;
        bool logReloPoses = false;
        bool logReloState = false;
        bool logStateVariance = false;
        bool logTrackFailStatus = false;
        bool logMapFeatsTracked = false;
        bool logExtraBiases = false;
        bool logSpeed = false;
        bool logDisplacement = false;
        bool logRodriguesRotations = false;
        bool logTimeAsSeconds = false;
        bool validateOnline = false;
        int32_t frameTimeLoggingInterval = 500;
        int32_t logSensorsKPI = 100;
        int32_t imuLoggingInterval = 1000;
        bool outputCameraPoseFromHRP = false;
        bool logHRPJump = false;
        bool logAnchors = false;
        // Subject to the file-name pattern rule; a refused pattern switches the JSON writer off in
        // SensorFusionCore.
        std::string JSONfilename = "vio.json";
    } Logging;

    struct {
        float minTranslation = 0.04f;
        float minRotation = 1.0f;
    } Keyframeselection;

    struct {
        bool enabled = true;
        bool partial = false;
        int32_t delayLineSize = 4;
        int32_t maxUpdatesWithFullState = 0;
        bool useMaxBatchUpdates = true;
        int32_t maxBatchUpdates = 8;
        bool useEKF1DStdDev = false;
        float EKF1DStdDevFactor = 1.0f;
        bool keepOutStateFeatTillMap = false;
    } Delaylineupdate;

    struct {
        float maxDepth = 100.0f;
        float maxDepthStd = 200.0f;
        // The reciprocal of a depth: 0.2 starts the estimate at 1 / 0.2 = 5, and a larger value
        // starts it nearer. It has to be positive, since 0 would put the point at infinity.
        float initInvDepth = 0.2f;
        int32_t numGNs = 10;
        bool initializeFrom1DEKF = true;
        bool useAllMeasurements = true;
        bool useStereo = true;
        bool useStereoSlidingWindowUpdate = true;
        uint32_t monoSlidingWindowUpdateCameraIndex = 0;
    } GN;

    struct {
        int32_t maxPointsPerCell = 8;
        int32_t harrisThreshold = 500;
        int32_t numDetectionLevels = 3;
        Vec3i fastThreshold = Vec3i(80, 60, 11);
        struct {
            bool enabled = false;
            bool boostSparseCells = false;
        } dynamic;
        bool maskFullCells = true;
        // In the sense of SensorFusionKeypointDetector::detectAgainst2DPoints: above 0 drops
        // corners, -1 only rescores them, and 0 does neither. The score is 128 minus the best
        // match of the patch in the ring around it, so a corner whose best ring match is 100
        // scores 28: a minimum of 20 keeps it and 30 drops it. Higher values therefore demand more
        // distinctive corners.
        int32_t minTrackabilityScore = 0;
        int32_t frequencyOption = 2;
        bool useRobustFastHarris = false;
        bool maskMapFeatures = false;
        bool useStaticMask = false;
        // Names a PGM file at a quarter of the image's resolution. A missing or unreadable file
        // changes nothing in the detector, so a mistyped path shows up only as corners found where
        // the mask should have excluded them.
        std::string staticMaskFileName = "";
    } KeypointDetector;

    struct {
        int32_t minNCCVal = 90;
        float minNCCDifference = 5.0f;
        int32_t minContrast = 5;
        bool thresholdNCCAtTopLevels = true;
        int32_t numTrackingLevels = 3;
        Vec3i nccSearchRadius = Vec3i(3, 3, 5);
        int32_t undistortionQuality = 2;
        bool succeedAllLevels = true;
        bool allowIncompleteObservations = true;
        float distortionThreshold = 0.1f;
        bool assumePatchNormalToMidpoint = true;
        bool usePeakOnBorder = true;
        bool useConcurrency = true;
        bool patchBased = true;
    } Tracker;

    struct {
        IMUCalibration imuCalib;  // in the calibration's field order
        float windowInitIMUAverage = 0.033f;
        int32_t minNumInitFeat = 10;
        bool singleUpdatePerIMUMeasurement = true;
        // A unit vector along negative x. A replacement should have length 1 as well, because the
        // strength of gravity comes from Pseudomeasurements.gravityNorm.
        Vec3f outputGravityDirection = Vec3f(-1.0f, 0.0f, 0.0f);
    } StateInit;

    struct {
        // The configured deviation and this stored value differ by a square: 1.5e-6 in the text
        // gives 2.25e-12 here. Copying a default from this group into a deviation key would square
        // it a second time. The zeros further down add no uncertainty during propagation, which
        // treats those quantities as constant.
        float varWBias = 2.25e-12f;
        float varABias = 1e-6f;
        float varGamma = 0.0001f;
        float varDelta = 0.0f;
        float varFeatPos = 0.0f;
        float varAugTsb = 0.0f;
        float varAugOmsb = 0.0f;
        float varKg = 0.0f;
        float varKa = 0.0f;
        float varNg = 0.0f;  // no key
        float varNa = 0.0f;  // no key
        float varOmbg = 0.0f;
        float varOmbc = 0.0f;
        float varTbc = 0.0f;
        Vec3f varAccelNoise = Vec3f(0.0008f, 0.0008f, 0.0008f);
        Vec3f varGyroNoise = Vec3f(1e-5f, 1e-5f, 1e-5f);
        // SensorFusionCore::imuPairInRange refuses a pair beyond these ranges, so a gyro reading
        // of 40 also costs the filter the accelerometer half of that pair. Refusals are reported
        // once per run, so a range set too small for the sensor loses many samples with a single
        // message.
        float gyroMeasurementRange = 34.0f;
        float accelMeasurementRange = 60.0f;
    } Processnoise;

    struct {
        float varPixelNoise = 1.5f;
        float varZeroVelocityNoise = 1e-8f;
        float varZeroVelocity1Dnoise = 0.0001f;
        float varGravityNoise = 10.0f;
        float varZeroPositionNoise = 6.25e-8f;
        // A standard deviation, unlike its neighbours: 12 corresponds to a variance of 144. Square
        // it before combining it with varPixelNoise or any other variance.
        float stdCamNoise = 12.0f;
    } Measurementnoise;

    struct {
        Vec3f var0wbias = Vec3f(9e-6f, 9e-6f, 9e-6f);
        float var0OmSB = 1.0f;
        Vec3f var0abias = Vec3f(0.01f, 0.01f, 0.01f);
        float var0Tsb = 0.0625f;
        float var0Vsb = 1.0f;
        float var0Gamma = 1.0f;
        float var0Delta = 9e-6f;
        float var0DepthFeat = 4.0f;
        Vec3f var0Kg = Vec3f(9e-6f, 9e-6f, 9e-6f);
        Vec3f var0Ka = Vec3f(0.0001f, 0.0001f, 0.0001f);
        // With no initial variance and no process noise, a Kalman filter's gain for this state is
        // zero and measurements can't move it. That agrees with Autocal.estimateNg being false.
        // Turning the estimate on also needs a variance above zero here, because varNg has no key
        // and stays 0. The same holds for the next field with estimateNa and varNa.
        Vec3f var0Ng = Vec3f(0.0f, 0.0f, 0.0f);
        Vec3f var0Na = Vec3f(0.0f, 0.0f, 0.0f);
        Vec3f var0Ombg = Vec3f(0.0f, 0.0f, 0.0f);
        // The square of 0.0174533, which is one degree in radians.
        Vec3f var0Ombc = Vec3f(0.0003046174f, 0.0003046174f, 0.0003046174f);
        Vec3f var0Tbc = Vec3f(2.5e-5f, 2.5e-5f, 2.5e-5f);
    } Initialuncertainty;

    struct AutoCalParams {
        bool estimateGravity = true;
        bool estimateDelta = true;
        bool estimateKa = true;
        bool estimateKg = true;
        bool estimateNa = false;
        bool estimateNg = false;
        bool estimateOmbc = false;
        bool estimateTbc = false;
        bool estimateOmbg = false;

        // Overwrites the individual choices, so a caller that wants all but one has to call this
        // first and set the exception afterwards. The defaults are mixed, four on and five off,
        // and neither argument restores them.
        void setAll(bool value);
    };
    AutoCalParams Autocal;

    struct ResetConfig {
        bool enabled = true;
        bool quasiStatCheck = true;
        // Compared as a deviation, not a variance, as its name says: a measured variance of 0.01
        // corresponds to exactly this 0.1.
        float quasiStatGyrStdThreshold = 0.1f;
        float quasiStatAccStdThreshold = 0.2f;
        bool imageMotionCheck = false;
        bool resetWithPoseOnly = false;
        bool overexposureCheck = true;
        int32_t overexposureThreshold = 135;
        int32_t numFramesZeroMeas = 20;
        int32_t numFramesZeroMapMeasForReset = 120;
        // Counted in frames, so its length in time follows the camera rate: 300 frames are 10 s at
        // 30 frames a second but 5 s at 60. maxInRecoveryTimeMs below is in milliseconds and does
        // not change with the rate.
        int32_t numFramesZeroMapMeasForRelocator = 300;
        int32_t numFramesZeroMapMeasForNewComponent = 300;
        int32_t numKeyframesNoGN = 50;
        int32_t numFramesZeroMeasIMUrange = 15;
        int32_t maxKeyframesForSmallMap = 4;
        int32_t numFramesDepthUncReset = 6;
        float depthUncThreshFactor = 1.1f;
        float depthUncThreshErrStd = 1.0f;
        bool useZero1DvelUpdate = false;
        int32_t numFrames1DvelUpdate = 2;
        int32_t maxInRecoveryTimeMs = 10000;
        float minPoseQualityToSaveNavState = 0.9f;
        float maxSpeedToSaveNavState = 0.1f;
    };
    ResetConfig Reset;

    struct StereoConfig {
        bool useStereoVIO = true;
        bool useStereoTrack = true;
        bool useStereoUpdate = false;
        bool useDepthPrior = true;
        bool use2ndPassRefinement = false;
        bool useStereoOutstateUpdate = false;
        bool useStereoOutstateTrack = true;
        bool debugLogging = false;
        bool enableStereoTrackOutlierRejection = true;
        float maxStereoFeatureTrackError = 2.5f;
        int32_t minScoreForAcceptSAD = 105;
        int32_t minScoreDiffForAccept = 6;
        int32_t lowerSigmaNumber = 3;
        int32_t upperSigmaNumber = 3;
        float localizationErrAndCalibrationErr_Pix = 2.0f;
        float minDepth = 0.3f;
        float infinityDepth = 1000.0f;
        float relDepthDifferenceFor2ndPassRefinement = 0.1f;
        int32_t patchSize = 16;
        // A number in a one-byte type, which C++ streams print and read as a character; convert it
        // to int before logging it that way.
        uint8_t matchingMeasure = 1;
        float useMonoWhenFewStereoThresh = 0.75f;
        bool correctStereoMeasurementCovariance = false;
        float minDepthStd = 0.01f;
        struct StereoCalibFailDetectConfig {
            int32_t numFailuresRequired = 4;
            // Apart from the "bad" threshold of 0.4 on purpose of the scale: a proportion of 0.6
            // counts as neither good nor bad. The good threshold has to stay above the bad one, or
            // one proportion could be both.
            float propMatchesWhenGoodThresh = 0.75f;
            int32_t numExtraMatchesWhenGood = 2;
            float propMatchesWhenBadThresh = 0.4f;
            int32_t numFewerMatchesWhenBad = 10;
            // In degrees, while the standard trigonometric functions take and return radians: 40
            // degrees are about 0.698.
            float nearbyAngleDegrees = 40.0f;
            float nearbyDistMoved = 0.4f;
            float similarityThreshold = 0.8f;
            float margin = 0.2f;
            float poseScoreThreshold = 0.9f;
            float smoothingFactor = 0.1f;
        } StereoCalibFailDetect;
    };
    StereoConfig StereoCfg;

    struct {
        bool doSkipOnTime = false;
        int32_t numCovPropToSkip = 0;
        float minCovPropDT = 0.0f;
        bool useUpdatedProp = true;
    } Propagation;

    struct {
        bool enableCorrection = true;
        float maxJumpRelToSpeed = 0.3f;
        float maxJumpDueToCamPose = 5e-5f;
        float minSpeedForCorrectionReduction = 0.07f;
        float speedCorrectionRate = 0.25f;
        float runningAverageRate = 0.05f;
        float factorToPreventCorrectionGrowth = 0.00015f;
        float maxCorrectionLength = 0.08f;
        float velocityBias = 0.25f;
        float speedCorrectionLength = 0.00025f;
    } HRP;

    struct {
        bool useInitMode = false;
        int32_t initFrames = 0;
        bool inInitMode = false;  // no key
    } VIOMode;

    struct {
        bool correctInnovationCovariance = true;
        bool correctStateCovariance = true;
        float regularizationFactor = 0.0001f;
        float stateRegularizationLimit = 0.001f;
        int32_t maxConsecutiveRegularizations = 1;
        int32_t covarianceUpate = 0;
        // A speed is never negative, so with 0 no speed lies below the threshold.
        float dampUpdateBelowSpeed = 0.0f;
        float covDampingFactor = 20.0f;
        float maxDelta = 0.0075f;
    } EKF;

    struct {
        bool enabled = false;
        int32_t maxFeaturesToTrack = 30;
        float farPlane = 10.0f;
        float fixedPixelErrorVar = 400.0f;
        bool enableStereoUpdates = false;
        bool flagMappedFeatures = false;
        bool maskTrackedMapFeaturesOnly = false;
        int32_t maxMapFeatures = 1000;
        struct {
            bool enabled = true;
            bool enableBacksideCulling = true;
            int32_t minNumTrialForTrackScore = 60;
            float minFeatureTrackScore = 0.1f;
            bool enableDistanceCulling = true;
            float maxDistance = 10.0f;
        } Management;
        bool writeDebugImages = false;
        std::string debugImageFilenameFormat = "";
    } MappingCfg;

    // Shares many field names with MappingCfg but not the defaults: this group is enabled and
    // allows 4000 map features, the other is disabled and allows 1000. Code that reads the wrong
    // group still compiles.
    struct {
        bool enabled = true;
        bool enableLargeMapCreationTest = false;
        int32_t maxFeaturesToTrack = 30;
        float fixedPixelErrorVar = 400.0f;
        int32_t maxMapFeatures = 4000;
        bool enableStereoUpdates = false;
        uint32_t framesDelayBeforeMapperChecks = 0;
        float minKeyframeDistance = 0.1f;
        float minKeyframeAngle = 0.05f;
        // One bit per level: 4 is binary 100, so only bit 2 is set. Bits are combined by adding 1,
        // 2 and 4, and 7 would select all three.
        int32_t levelBinaryMask = 4;  // no key
        bool synchronousPostTrack = false;
        struct {
            bool enabled = true;
            float maxDistance = 10.0f;
        } Management;
        struct {
            bool resetVelocityOnEachFrame = false;
            // At this size neighbouring float values are 128 apart, so convert to a wider type
            // before doing exact arithmetic with integer time stamps.
            float maxIntegratedTime = 2e9f;
        } inertial;
    } SliceMappingCfg;

    struct {
        bool enable = false;
        bool enableNccTrack = true;
        bool enableNccTrackIS = true;
        bool enableNccTrackOS = true;
        bool enableNccStereo = true;
        bool enableHCD = true;
        struct {
            int32_t octaves = 3;
            float ratio = 0.5f;
            bool bAsyncEnable = true;
        } ScalerParams;
        struct {
            int32_t StartLevel = 2;
            int32_t ThresholdL0 = 85;
            int32_t ThresholdL1 = 85;
            int32_t ThresholdL2 = 85;
        } NccParams;
        struct {
            int32_t StartLevel = 2;
            int32_t ThresholdL0 = 11;
            int32_t ThresholdL1 = 11;
            int32_t ThresholdL2 = 0;
            bool bAsyncEnable = true;
        } HcdParams;
        struct {
            int32_t StereoMatchingThreshold = 95;
            int32_t MaximaScoresDeltaThreshold = 4;
        } StereoParams;
    } TarqConfig;

    struct {
        int32_t maxSliceFeaturesToTrack = 200;
        uint32_t minFeats = 15;
        int32_t minNewFeaturesForKfCreation = 5;
        // A variance: 20 is a deviation of about 4.5 pixels, against 20 pixels for the 400 of the
        // two mapping groups. Under inverse-variance weighting the same residual counts 400 / 20 =
        // 20 times as much here.
        float fixedPixelErrorVar = 20.0f;
        bool maskMapFeatures = true;
        uint32_t framesDelayBeforeMapperChecks = 2;
        float maxPixErrForInliers = 8.0f;
        float minKeyframeDistance = 0.02f;
        float minKeyframeAngle = 0.1f;
        float thresholdonTimeToTriggerNewMapComp = 0.264f;
        float thresholdonRecentHistoryToCheckFailure = 0.528f;
        // Tukey's weight falls to zero at its threshold, so with an upper bound of 12 a residual
        // of 15 pixels has no influence at all. The lower bound keeps the threshold from shrinking
        // so far that ordinary residuals of a good fit are thrown away.
        float minPixelThresholdForTukey = 4.0f;
        float maxPixelThresholdForTukey = 12.0f;
        float inlierRatioThresh = 0.25f;
        int32_t numInlierThresh = 25;
        uint32_t minNewFeaturesForFirstKfinMapComp = 10;
        uint32_t minNewFeaturesForFirstKf = 15;
        uint32_t maxImageFeatures = 30;
        bool applyLensDistortionCorrectionInIRLS = true;
        bool enableHarrisCornerCheckOnTrackedFeats = true;
        int32_t harrisCornerCheckThreshold = 20;
        // Per-axis variance of the constant-gravity measurement; no configuration key sets it.
        float gravityUpdateNoiseVar = 0.01f;
        bool useGridMask = false;  // no key
        struct {
            float noiseDiagVar = 1e-7f;
            bool logPosetoJSON = false;
        } poseUpdate;
    } SimplifiedTracker;

    struct {
        bool saveFeatureOverlayImages = false;
        // The precision pads the number with zeros, so frame 42 becomes frame00042.png and the
        // files sort in frame order.
        std::string featureOverlayFilename = "/data/misc/yom/frame%.5d.png";
        bool saveFeatureHeatMaps = false;
        // Takes text where the overlay name takes a number, so the two patterns can't be swapped.
        // A refused pattern turns the heat maps off; one without a conversion is accepted but
        // gives every map the same file name.
        std::string featureHeatMapFilename = "/data/misc/yom/_heat%s.png";
        bool isSimulatedDataset = false;
        bool saveMeasurements = false;
        std::string measurementsFilename = "measurements2D.npy";
    } DebugConfig;

    struct {
        float velocityThr = 0.4f;
        float angVelocityThr = 1.5f;
        float rotationStep = 0.001f;
        float staticThr = 0.2f;
        float minGravityVarThreshForOneShotUpdate = 0.002f;
    } GravityFilter;

    struct {
        bool enabled = false;
        bool logPredError = false;
        double timetoSkip = 15.0;
    } DLPosePrediction;
};

} // namespace VIO
