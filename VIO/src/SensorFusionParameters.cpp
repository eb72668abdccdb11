/*
 * Fills the sensor fusion parameters from the SFConfig part of a configuration tree and decides
 * whether the combination can be used. init reads section after section through one SectionReader,
 * whose failure flag stops further reads after a value that does not parse; the order matters
 * where one value supplies the default of another. checkConfigValidity then tests limits and
 * conflicts and also corrects some fields, so it is more than a query; override runs it again on
 * the fields as they stand. Small helpers turn configured standard deviations into variances and
 * vet file-name patterns before they replace a default.
 */
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"
#include "AR/Common/StringTool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace VIO {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

namespace {

const char* const kAdvice =
    "This config has parameters we don't recommend any more. Please update <SFConfig> section to include only Stereo, "
    "Mapping, Warmstart and Logging tags (and device config if needed)";

// Keys of one "SFConfig" section, read by name below the configuration root.
// After the first value that does not parse nothing more is read.
class SectionReader {
public:
    // The reader keeps a reference, so the configuration root must outlive it.
    explicit SectionReader(const ConfigNode& root) : mRoot(root) {}

    // After section("Features") the name "maxInState" stands for "SFConfig.Features.maxInState".
    // Changing the section does not clear an earlier failure.
    void section(const char* name) { mPrefix = std::string("SFConfig.") + name + "."; }
    std::string key(const char* name) const { return mPrefix + name; }
    // Tests presence without parsing the value, and does so even after a failure. Used for keys
    // whose mere appearance calls for a warning or a refusal.
    bool has(const char* name) const { return mRoot.existsDescendentAttribute(key(name)); }
    bool failed() const { return mFailed; }

    // Reads one value and remembers a parse error for the rest of the reader's life. Callers can
    // therefore issue a whole run of reads and look at failed() once at the end of the section.
    template <typename T>
    ParseResult operator()(const char* name, T& field, const char* comment = "") {
        const ParseResult r = lenient(name, field, comment);
        if (r == ParseResult::ParseError) mFailed = true;
        return r;
    }
    // A value that does not parse leaves the field and is not a failure.
    template <typename T>
    ParseResult lenient(const char* name, T& field, const char* comment = "") {
        // Reporting the key as absent after a failure keeps callers that act on Exists from
        // drawing conclusions from a value that was not read.
        if (mFailed) return ParseResult::DoesNotExist;
        return mRoot.ifExistsGetDescendentAttribute(key(name), field, comment);
    }
    // The key holds a standard deviation while the field holds a variance. T may be a float or a
    // Vec3f; the matching overload of loadStandardDeviationToVariance is chosen.
    template <typename T>
    void stdToVar(const char* name, T& variance) {
        if (!mFailed && !SensorFusionParameters::loadStandardDeviationToVariance(mRoot, key(name).c_str(), variance))
            mFailed = true;
    }

private:
    // Keys are full paths starting at SFConfig, so this is the node above the SFConfig element and
    // not the element itself.
    const ConfigNode& mRoot;
    std::string mPrefix;
    bool mFailed = false;
};

using Conversion = PatternConversion;

// Takes a file-name pattern if it has just the wanted conversion. The value is read into a copy,
// so an unsuitable pattern leaves the field alone and loading goes on with the earlier one. A
// parse error still counts as a failure, because the read goes through the strict call of the
// reader.
void readPattern(SectionReader& rd, const char* name, std::string& field, Conversion want) {
    std::string text = field;
    if (rd(name, text) != ParseResult::Exists) return;
    if (isFilenamePattern(text, want)) {
        field = text;
        return;
    }
    // Indexed by the numeric value of PatternConversion, so the texts must stay in the order of
    // that enum.
    static const char* const kWanted[] = {"no conversion", "one integer conversion", "one %s conversion"};
    AR_LOG_ERROR("%s: \"%s\" is not a file-name pattern with %s; keeping \"%s\"", rd.key(name).c_str(), text.c_str(),
                 kWanted[static_cast<int>(want)], field.c_str());
}

// For settings that are no longer accepted: logs the reason and the general advice, and returns
// false so that init can return the call directly.
bool refuse(const char* message) {
    AR_LOG_ERROR("%s", message);
    AR_LOG_ERROR("%s", kAdvice);
    return false;
}

// Clamps to 0..5 before the cast to the logger's enum: -3 becomes 0 and 9 becomes 5. The
// configured number itself stays unchanged in Logging.level.
void applyLogLevel(int32_t level) {
    AR::Common::Logger::getInstance().setLevel(
        static_cast<AR::Common::Logger::LEVEL>(std::min<int32_t>(std::max<int32_t>(level, 0), 5)));
}

void reportUnless(bool holds, const char* text) {
    if (!holds) AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// Logged only: the validity check refuses with its own bounds.
void assertStereoRanges(const SensorFusionParameters::StereoConfig& s) {
    // Some bounds here are tighter than those of checkConfigValidity. An infinityDepth of exactly
    // 2, a relDepthDifferenceFor2ndPassRefinement of 2 or a localizationErrAndCalibrationErr_Pix
    // of 5 is reported here and still accepted there.
    reportUnless(s.infinityDepth > 2,
                 "StereoCfg.infinityDepth > 2 Depths are clamped to at most infinityDepth. The implementation should be "
                 "changed elsewhere if we want to restrict what depths are used");
    reportUnless(static_cast<double>(s.minDepth) > 0.01, "StereoCfg.minDepth > 0.01");
    // The matcher is built for even sizes 8 to 16 only.
    reportUnless(s.patchSize >= 8 && s.patchSize <= 16 && s.patchSize % 2 == 0,
                 "StereoCfg.patchSize >= 8 && StereoCfg.patchSize <= 16 && StereoCfg.patchSize % 2 == 0");
    reportUnless(s.relDepthDifferenceFor2ndPassRefinement >= 0 && s.relDepthDifferenceFor2ndPassRefinement < 2,
                 "StereoCfg.relDepthDifferenceFor2ndPassRefinement >= 0 && "
                 "StereoCfg.relDepthDifferenceFor2ndPassRefinement < 2");
    reportUnless(s.localizationErrAndCalibrationErr_Pix >= 0.5f && s.localizationErrAndCalibrationErr_Pix < 5,
                 "StereoCfg.localizationErrAndCalibrationErr_Pix >= 0.5f && "
                 "StereoCfg.localizationErrAndCalibrationErr_Pix < 5");
    reportUnless(s.useMonoWhenFewStereoThresh >= 0 && s.useMonoWhenFewStereoThresh <= 1,
                 "StereoCfg.useMonoWhenFewStereoThresh >= 0 && StereoCfg.useMonoWhenFewStereoThresh <= 1");
}

// Counterpart of refuse for the validity check: logs the reason without the general advice and
// returns false.
bool reject(const char* message) {
    AR_LOG_ERROR("%s", message);
    return false;
}

} // namespace

// Derives two defaults from maxInState: 20 gives a minInState of 15, and 21 also gives 15 because
// the division rounds down. It overwrites both fields, so it has to run before their own keys are
// read.
void SensorFusionParameters::FeatureParams::setDefaultParametersDependentOnMaxInState() {
    maxInStateMeasure = maxInState;
    // Wide product: a configured count near the int limit must not overflow.
    minInState = static_cast<int32_t>((3 * static_cast<int64_t>(maxInState)) / 4);
}

void SensorFusionParameters::AutoCalParams::setAll(bool value) {
    estimateGravity = estimateDelta = estimateKa = estimateKg = estimateNa = estimateNg = estimateOmbc = estimateTbc =
        estimateOmbg = value;
}

// Loads the parameters and returns whether they can be used. Keys that are absent keep the value
// the field already has. There is no rollback: after a false result the fields read so far keep
// their new values, so the object should not be taken for a set of defaults.
bool SensorFusionParameters::init(const ConfigNode& root) {
    const ConfigNode* sfConfig = root.getChild("SFConfig");
    if (sfConfig == nullptr) {
        AR_LOG_ERROR("SensorFusionParameters::init() - Supplied config has no immediate child <SFConfig> element. Using "
                     "DEFAULT parameters.");
        AR::Common::logError("Empty config passed to VIO", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return false;
    }
    SectionReader rd(root);
    // This key is looked at for its presence alone; its value is not read and loading continues.
    if (root.existsDescendentAttribute("SFConfig.CameraModel.fishEye"))
        AR_LOG_ERROR("CameraModel.fishEye is deprecated. Use Calibration.fish_eye flag instead.");
    rd.section("Features");
    rd("maxInState", Features.maxInState);
    // Runs even if maxInState is not configured, and before the two keys that follow. With
    // maxInState = 40 alone, maxInStateMeasure becomes 40 and minInState 30; an explicit
    // minInState then replaces the 30.
    Features.setDefaultParametersDependentOnMaxInState();
    rd("maxInStateMeasure", Features.maxInStateMeasure);
    rd("minInState", Features.minInState);
    rd("maxOutState", Features.maxOutState);
    rd("initDistrScheme", Features.initDistrScheme);
    rd("randSeed", Features.randSeed);
    rd("selectionThreshold", Features.selectionThreshold);
    rd("maxAge", Features.maxAge);
    rd("maxAnchorMeasForPruning", Features.maxAnchorMeasForPruning);
    rd("logDepthBootstrap", Features.logDepthBootstrap);
    rd("maxAgeBootstrap", Features.maxAgeBootstrap);
    rd("removePoorlyDistributedInStateFeatures", Features.removePoorlyDistributedInStateFeatures);
    rd("noRemIfOutOfView", Features.noRemIfOutOfView);
    rd("numMeasPerFramesSince", Features.numMeasPerFramesSince);
    rd("maxNumConsecFramesMeasured", Features.maxNumConsecFramesMeasured);
    rd("stateFeatureSelectionMethod", Features.stateFeatureSelectionMethod);
    rd("oovFeatureRemovalMethod", Features.oovFeatureRemovalMethod);
    rd("newOOSFeatureSelectionMethod", Features.newOOSFeatureSelectionMethod);
    rd("consecutiveFramesVIOKFs", Features.consecutiveFramesVIOKFs);

    // One test per section is enough, as the reader ignores further reads after the first failure.
    // The same test closes the sections below; without it, code that reacts to values or to has()
    // would still run on a broken configuration.
    if (rd.failed()) return false;
    rd.section("BootstrapFilterParams");
    rd("minCoverageToBootstrap", BootstrapFilterParams.minCoverageToBootstrap);
    rd("minStereoMatchedFeaturesToBootstrap", BootstrapFilterParams.minStereoMatchedFeaturesToBootstrap);

    if (rd.failed()) return false;
    rd.section("MapPointFeatures");
    // A dot in the name leads into a nested element; the full key is
    // SFConfig.MapPointFeatures.debugInfo.exportTrackedFeats.
    rd("debugInfo.exportTrackedFeats", MapPointFeatures.debugInfo.exportTrackedFeats);
    rd("debugInfo.plotOnlytrackedFeats", MapPointFeatures.debugInfo.plotOnlytrackedFeats);
    rd("debugInfo.plotOnlyInliers", MapPointFeatures.debugInfo.plotOnlyInliers);

    if (rd.failed()) return false;
    rd.section("PoseQuality");
    rd("minNumISFeatTrack", PoseQuality.minNumISFeatTrack);
    rd("minNumMapFeatTrack", PoseQuality.minNumMapFeatTrack);
    rd("minFracMapFeatTrack", PoseQuality.minFracMapFeatTrack);
    rd("threshMapFeatTried", PoseQuality.threshMapFeatTried);
    rd("instantRecovery", PoseQuality.instantRecovery);
    rd("minImageMeanTrackError", PoseQuality.minImageMeanTrackError);
    rd("maxImageMeanTrackError", PoseQuality.maxImageMeanTrackError);
    rd("minFeaturesTrackError", PoseQuality.minFeaturesTrackError);
    rd("thresholdForGoodTracking", PoseQuality.thresholdForGoodTracking);

    if (rd.failed()) return false;
    rd.section("Pseudomeasurements");
    rd("useGravityUpdate", Pseudomeasurements.useGravityUpdate);
    rd("gravityNorm", Pseudomeasurements.gravityNorm);
    rd("useZeroVelocityUpdate", Pseudomeasurements.useZeroVelocityUpdate);
    rd("stopUpdatesWhenStationary", Pseudomeasurements.stopUpdatesWhenStationary);
    rd("accThresh", Pseudomeasurements.accThresh, "Default is ok for Xel and Yom");
    rd("gyrThresh", Pseudomeasurements.gyrThresh, "Default is ok for Xel and Yom");
    rd("stopUpdatesWhenStationaryFromIMU", Pseudomeasurements.stopUpdatesWhenStationaryFromIMU);
    rd("exactStationarityGyrVarThresh", Pseudomeasurements.exactStationarityGyrVarThresh);
    rd("IMUWindowDuration", Pseudomeasurements.IMUWindowDuration);
    rd("threshChangeRange", Pseudomeasurements.threshChangeRange);
    rd("relativeThreshChange", Pseudomeasurements.relativeThreshChange);
    rd("measPixelChangeThresh", Pseudomeasurements.measPixelChangeThresh);
    rd("measPixelChangeThreshExactlyStationary", Pseudomeasurements.measPixelChangeThreshExactlyStationary);
    rd("propFeatForStationary", Pseudomeasurements.propFeatForStationary);
    rd("minNumFeatForStationaryDetect", Pseudomeasurements.minNumFeatForStationaryDetect);
    rd("sigmaThresholdForSystematicMotion", Pseudomeasurements.sigmaThresholdForSystematicMotion);
    rd("dropStationaryThresh", Pseudomeasurements.dropStationaryThresh);
    rd("useZeroPositionUpdate", Pseudomeasurements.useZeroPositionUpdate);
    rd("maxSpeedForNearZeroVelocity", Pseudomeasurements.maxSpeedForNearZeroVelocity);
    rd("stationaryDurationBeforeStoppingUpdates", Pseudomeasurements.stationaryDurationBeforeStoppingUpdates);

    if (rd.failed()) return false;
    rd.section("Keyframeselection");
    rd("minTranslation", Keyframeselection.minTranslation);
    rd("minRotation", Keyframeselection.minRotation);

    if (rd.failed()) return false;
    rd.section("EKF1D");
    rd("useMedianDepth", EKF1D.useMedianDepth);
    rd("minNumMeasForTriangulation", EKF1D.minNumMeasForTriangulation);

    if (rd.failed()) return false;
    rd.section("robust");
    rd("maxRobustWeight", robust.maxRobustWeight);
    rd("depthParamThreshold", robust.depthParamThreshold);
    rd("robustThreshold", robust.robustThreshold);
    rd("innovationNoiseScale", robust.innovationNoiseScale);

    if (rd.failed()) return false;
    rd.section("Relocator");
    rd("enabled", Relocator.enabled);
    rd("asynchronousMode", Relocator.asynchronousMode);
    rd("useSBI", Relocator.useSBI);
    rd("useKMeans", Relocator.useKMeans);
    rd("minNumofInliers", Relocator.minNumofInliers);
    rd("numFramesAccTrackScore", Relocator.numFramesAccTrackScore);
    rd("maxDelayToReceiveReloSlice", Relocator.maxDelayToReceiveReloSlice);
    rd("trackabilityScoreThresh", Relocator.trackabilityScoreThresh);
    rd("minInlierRatio", Relocator.minInlierRatio);
    rd("minWaitDelayBeforeRelocatorReturns", Relocator.minWaitDelayBeforeRelocatorReturns);
    rd("maxWaitDelayBeforeRelocatorReturns", Relocator.maxWaitDelayBeforeRelocatorReturns);
    rd("debugOutput", Relocator.debugOutput);
    rd("minReloCDFrame", Relocator.minReloCDFrame);
    rd("minReloFrameGap", Relocator.minReloFrameGap);
    rd("minReloDistance", Relocator.minReloDistance);
    rd("minReloRotation", Relocator.minReloRotation);
    rd("noiseDiagVar", Relocator.noiseDiagVar);
    rd("minNCCScoreRelocate", Relocator.minNCCScoreRelocate);
    rd("minNCCScoreNewSBI", Relocator.minNCCScoreNewSBI);

    if (rd.failed()) return false;
    rd.section("SplitSim");
    rd("lrpHrpLatencyInMs", SplitSim.lrpHrpLatencyInMs);
    rd("lrpHrpPacketDropPct", SplitSim.lrpHrpPacketDropPct);
    rd("trackerMapperLatencyInMs", SplitSim.trackerMapperLatencyInMs);
    rd("trackerMapperPacketDropPct", SplitSim.trackerMapperPacketDropPct);

    if (rd.failed()) return false;
    // The section name is part of the key and need not equal the member: gn fills GN, as Stereo
    // fills StereoCfg and Mapping fills MappingCfg further down.
    rd.section("gn");
    rd("maxDepth", GN.maxDepth);
    rd("maxDepthStd", GN.maxDepthStd);
    rd("initInvDepth", GN.initInvDepth);
    rd("numGNs", GN.numGNs);
    rd("initializeFrom1DEKF", GN.initializeFrom1DEKF);
    rd("useAllMeasurements", GN.useAllMeasurements);
    rd("useStereo", GN.useStereo);
    rd("useStereoSlidingWindowUpdate", GN.useStereoSlidingWindowUpdate);
    rd("monoSlidingWindowUpdateCameraIndex", GN.monoSlidingWindowUpdateCameraIndex);

    if (rd.failed()) return false;
    rd.section("Autocal");
    {
        // A local, because the old switch has no field of its own: true turns on a group of flags
        // and false changes nothing.
        bool enabled = false;
        if (rd("enabled", enabled) == ParseResult::Exists) {
            AR_LOG_WARNING("Autocal.enabled is deprecated. When you run IMU calibration the flag will be removed from your "
                           "config file.");
            if (enabled) {
                AR_LOG_WARNING("Setting estimateOmbc/estimateTbc to true by default.");
                // Set before the single flags are read, so that a configuration with enabled =
                // true and estimateKa = false ends with Ka off and Kg, Ombc and Tbc on.
                Autocal.estimateKa = Autocal.estimateKg = Autocal.estimateOmbc = Autocal.estimateTbc = true;
            }
        }
    }
    rd("estimateGravity", Autocal.estimateGravity);
    rd("estimateDelta", Autocal.estimateDelta);
    rd("estimateKa", Autocal.estimateKa);
    rd("estimateKg", Autocal.estimateKg);
    rd("estimateNa", Autocal.estimateNa);
    rd("estimateNg", Autocal.estimateNg);
    rd("estimateOmbc", Autocal.estimateOmbc);
    rd("estimateTbc", Autocal.estimateTbc);
    rd("estimateOmbg", Autocal.estimateOmbg);

    if (rd.failed()) return false;
    // keepOutStateFeatTillMap belongs to this section too, but its default depends on
    // SliceMapping, so it is read near the end of init.
    rd.section("Delaylineupdate");
    rd("enabled", Delaylineupdate.enabled);
    rd("partial", Delaylineupdate.partial);
    rd("delayLineSize", Delaylineupdate.delayLineSize);
    rd("maxUpdatesWithFullState", Delaylineupdate.maxUpdatesWithFullState);
    rd("useMaxBatchUpdates", Delaylineupdate.useMaxBatchUpdates);
    rd("maxBatchUpdates", Delaylineupdate.maxBatchUpdates);
    rd("useEKF1DStdDev", Delaylineupdate.useEKF1DStdDev);
    rd("EKF1DStdDevFactor", Delaylineupdate.EKF1DStdDevFactor);

    if (rd.failed()) return false;
    rd.section("Visualize");
    rd("enabled", Visualize.enabled);
    rd("interval", Visualize.interval);
    rd("frustum", Visualize.frustum);
    rd("trajectory", Visualize.trajectory);
    rd("debugString", Visualize.debugString);
    rd("pointCloud", Visualize.pointCloud);
    rd("features", Visualize.features);
    rd("trackingInfo", Visualize.trackingInfo);
    rd("trackingLabels", Visualize.trackingLabels);
    rd("saveToFile", Visualize.saveToFile);
    rd("saveBinary", Visualize.saveBinary);
    rd("path", Visualize.path);

    if (rd.failed()) return false;
    // The level key of this section is left until after the validity check, where it is read and
    // applied to the logger.
    rd.section("Logging");
    rd("logFeatureInfo", Logging.logFeatureInfo);
    rd("logToJSON", Logging.logToJSON);
    rd("logDelta", Logging.logDelta);
    rd("logTsb", Logging.logTsb);
    rd("logRsb", Logging.logRsb);
    rd("logVelocity", Logging.logVelocity);
    rd("logVcov", Logging.logVcov);
    rd("logTsc", Logging.logTsc);
    rd("logRsc", Logging.logRsc);
    rd("logNfeat", Logging.logNfeat);
    rd("logAccelBias", Logging.logAccelBias);
    rd("logGyroBias", Logging.logGyroBias);
    rd("logGravity", Logging.logGravity);
    rd("logZUPT", Logging.logZUPT);
    rd("logTbc", Logging.logTbc);
    rd("logTimingKPI", Logging.logTimingKPI);
    rd("logCountingKPI", Logging.logCountingKPI);
    rd("logNumResets", Logging.logNumResets);
    rd("logPoseQualityInfo", Logging.logPoseQualityInfo);
    rd("logNumIMU", Logging.logNumIMU);
    rd("logReloPoses", Logging.logReloPoses);
    rd("logReloState", Logging.logReloState);
    rd("logStateVariance", Logging.logStateVariance);
    rd("logTrackFailStatus", Logging.logTrackFailStatus);
    rd("logMapFeatsTracked", Logging.logMapFeatsTracked);
    rd("logExtraBiases", Logging.logExtraBiases);
    rd("logSpeed", Logging.logSpeed);
    rd("logDisplacement", Logging.logDisplacement);
    rd("logRodriguesRotations", Logging.logRodriguesRotations);
    rd("logTimeAsSeconds", Logging.logTimeAsSeconds);
    // A validateOnline key in the Stereo section is read later into the same field and then takes
    // precedence.
    rd("validateOnline", Logging.validateOnline);
    rd("frameTimeLoggingInterval", Logging.frameTimeLoggingInterval);
    rd("logSensorsKPI", Logging.logSensorsKPI);
    rd("imuLoggingInterval", Logging.imuLoggingInterval);
    rd("outputCameraPoseFromHRP", Logging.outputCameraPoseFromHRP);
    rd("logHRPJump", Logging.logHRPJump);
    rd("logAnchors", Logging.logAnchors);
    // The name may not contain a conversion: "log%d.json" is turned down, while "log%%.json"
    // passes because a doubled percent sign is plain text.
    readPattern(rd, "JSONfilename", Logging.JSONfilename, Conversion::None);

    if (rd.failed()) return false;
    rd.section("Keypointdetector");
    rd("maxPointsPerCell", KeypointDetector.maxPointsPerCell);
    // Read leniently, so a malformed threshold keeps the default and does not stop loading. The
    // refusal needs the key to be present: it concerns a 10 written in the configuration, not one
    // found in the field.
    if (rd.lenient("harrisThreshold", KeypointDetector.harrisThreshold) == ParseResult::Exists &&
        KeypointDetector.harrisThreshold == 10)
        return refuse("We should not use old default 10 for SFConfig.Keypointdetector.harrisThreshold. New default 500");
    rd("numDetectionLevels", KeypointDetector.numDetectionLevels);
    rd("fastThreshold", KeypointDetector.fastThreshold);
    rd("dynamic.enabled", KeypointDetector.dynamic.enabled);
    rd("dynamic.boostSparseCells", KeypointDetector.dynamic.boostSparseCells);
    rd("maskFullCells", KeypointDetector.maskFullCells);
    // Any appearance of the key is refused, even with the value 0, and the field keeps its
    // default.
    if (rd.has("minTrackabilityScore"))
        return refuse("We should use default 0 for SFConfig.Keypointdetector.minTrackabilityScore");
    rd("frequencyOption", KeypointDetector.frequencyOption);
    rd("useRobustFastHarris", KeypointDetector.useRobustFastHarris);
    rd("maskMapFeatures", KeypointDetector.maskMapFeatures);
    rd("useStaticMask", KeypointDetector.useStaticMask);
    rd("staticMaskFileName", KeypointDetector.staticMaskFileName);

    if (rd.failed()) return false;
    rd.section("Tracker");
    // Nothing is read for this key; a configuration that still carries it gets the warning and is
    // otherwise unaffected.
    if (rd.has("useTrackPerLevel"))
        AR_LOG_WARNING("SFConfig.Tracker.useTrackPerLevel is deprecated (always uses new FeatureTracker)");
    rd("minNCCVal", Tracker.minNCCVal);
    rd("minNCCDifference", Tracker.minNCCDifference);
    rd("minContrast", Tracker.minContrast);
    rd("thresholdNCCAtTopLevels", Tracker.thresholdNCCAtTopLevels);
    rd("numTrackingLevels", Tracker.numTrackingLevels);
    rd("nccSearchRadius", Tracker.nccSearchRadius);
    rd("undistortionQuality", Tracker.undistortionQuality);
    rd("succeedAllLevels", Tracker.succeedAllLevels);
    rd("allowIncompleteObservations", Tracker.allowIncompleteObservations);
    rd("distortionThreshold", Tracker.distortionThreshold);
    rd("assumePatchNormalToMidpoint", Tracker.assumePatchNormalToMidpoint);
    rd("usePeakOnBorder", Tracker.usePeakOnBorder);
    rd("useConcurrency", Tracker.useConcurrency);
    rd("patchBased", Tracker.patchBased);

    if (rd.failed()) return false;
    rd.section("Reset");
    rd("enabled", Reset.enabled);
    rd("quasiStatCheck", Reset.quasiStatCheck);
    rd("quasiStatGyrStdThreshold", Reset.quasiStatGyrStdThreshold);
    rd("quasiStatAccStdThreshold", Reset.quasiStatAccStdThreshold);
    rd("imageMotionCheck", Reset.imageMotionCheck);
    rd("resetWithPoseOnly", Reset.resetWithPoseOnly);
    rd("overexposureCheck", Reset.overexposureCheck);
    rd("overexposureThreshold", Reset.overexposureThreshold);
    rd("numFramesZeroMeas", Reset.numFramesZeroMeas);
    rd("numFramesZeroMapMeasForReset", Reset.numFramesZeroMapMeasForReset);
    rd("numFramesZeroMapMeasForRelocator", Reset.numFramesZeroMapMeasForRelocator);
    rd("numFramesZeroMapMeasForNewComponent", Reset.numFramesZeroMapMeasForNewComponent);
    rd("numKeyframesNoGN", Reset.numKeyframesNoGN);
    rd("numFramesZeroMeasIMUrange", Reset.numFramesZeroMeasIMUrange);
    rd("maxKeyframesForSmallMap", Reset.maxKeyframesForSmallMap);
    rd("numFramesDepthUncReset", Reset.numFramesDepthUncReset);
    rd("depthUncThreshFactor", Reset.depthUncThreshFactor);
    rd("depthUncThreshErrStd", Reset.depthUncThreshErrStd);
    rd("useZero1DvelUpdate", Reset.useZero1DvelUpdate);
    rd("numFrames1DvelUpdate", Reset.numFrames1DvelUpdate);
    rd("maxInRecoveryTimeMs", Reset.maxInRecoveryTimeMs);
    rd("minPoseQualityToSaveNavState", Reset.minPoseQualityToSaveNavState);
    rd("maxSpeedToSaveNavState", Reset.maxSpeedToSaveNavState);

    if (rd.failed()) return false;
    rd.section("Processnoise");
    // From here to stdTbc the keys are standard deviations and are squared on the way in: a
    // stdWBias of 0.1 is stored as a varWBias of about 0.01.
    rd.stdToVar("stdWBias", Processnoise.varWBias);
    rd.stdToVar("stdABias", Processnoise.varABias);
    rd.stdToVar("stdGamma", Processnoise.varGamma);
    rd.stdToVar("stdDelta", Processnoise.varDelta);
    rd.stdToVar("stdFeatPos", Processnoise.varFeatPos);
    rd.stdToVar("stdAugTsb", Processnoise.varAugTsb);
    rd.stdToVar("stdAugOmsb", Processnoise.varAugOmsb);
    rd.stdToVar("stdKg", Processnoise.varKg);
    rd.stdToVar("stdKa", Processnoise.varKa);
    rd.stdToVar("stdOmbg", Processnoise.varOmbg);
    rd.stdToVar("stdOmbc", Processnoise.varOmbc);
    rd.stdToVar("stdTbc", Processnoise.varTbc);
    // This value and the next are configured as variances already, so they are read without
    // squaring.
    rd("varAccelNoise", Processnoise.varAccelNoise);
    rd("varGyroNoise", Processnoise.varGyroNoise);
    rd("gyroMeasurementRange", Processnoise.gyroMeasurementRange);
    rd("accelMeasurementRange", Processnoise.accelMeasurementRange);

    if (rd.failed()) return false;
    rd.section("Stateinit");
    rd("wBias", StateInit.imuCalib.wBias);
    rd("aBias", StateInit.imuCalib.aBias);
    rd("kg", StateInit.imuCalib.kg);
    rd("ka", StateInit.imuCalib.ka);
    rd("ng", StateInit.imuCalib.ng);
    rd("na", StateInit.imuCalib.na);
    rd("ombg", StateInit.imuCalib.ombg);
    rd("ombc", StateInit.imuCalib.ombc);
    rd("tbc", StateInit.imuCalib.tbc);
    rd("delta", StateInit.imuCalib.delta);
    rd("windowInitIMUAverage", StateInit.windowInitIMUAverage);
    rd("minNumInitFeat", StateInit.minNumInitFeat);
    rd("singleUpdatePerIMUMeasurement", StateInit.singleUpdatePerIMUMeasurement);
    // The old and the new name fill the same field. The old one is read first, so
    // outputGravityDirection wins when both are present.
    if (rd("gravityDirection_b", StateInit.outputGravityDirection, "Deprecated, use outputGravityDirection") ==
        ParseResult::Exists)
        AR_LOG_WARNING("gravityDirection_b is deprecated. Use outputGravityDirection");
    rd("outputGravityDirection", StateInit.outputGravityDirection);

    if (rd.failed()) return false;
    rd.section("Initialuncertainty");
    // Deviations again, stored as variances. Two of them matter to the validity check: var0Gamma
    // must be above 0 when gravity is estimated, var0OmSB when it is not.
    rd.stdToVar("std0wbias", Initialuncertainty.var0wbias);
    rd.stdToVar("std0OmSB", Initialuncertainty.var0OmSB);
    rd.stdToVar("std0abias", Initialuncertainty.var0abias);
    rd.stdToVar("std0Tsb", Initialuncertainty.var0Tsb);
    rd.stdToVar("std0Vsb", Initialuncertainty.var0Vsb);
    rd.stdToVar("std0Gamma", Initialuncertainty.var0Gamma);
    rd.stdToVar("std0Delta", Initialuncertainty.var0Delta);
    rd.stdToVar("std0DepthFeat", Initialuncertainty.var0DepthFeat);
    rd.stdToVar("std0Kg", Initialuncertainty.var0Kg);
    rd.stdToVar("std0Ka", Initialuncertainty.var0Ka);
    rd.stdToVar("std0Ng", Initialuncertainty.var0Ng);
    rd.stdToVar("std0Na", Initialuncertainty.var0Na);
    rd.stdToVar("std0Ombg", Initialuncertainty.var0Ombg);
    rd.stdToVar("std0Ombc", Initialuncertainty.var0Ombc);
    rd.stdToVar("std0Tbc", Initialuncertainty.var0Tbc);

    if (rd.failed()) return false;
    rd.section("Measurementnoise");
    // The key is noticed but not read, so its value has no effect.
    if (rd.has("varPixelNoise1DEKF"))
        AR_LOG_WARNING("Measurementnoise.varPixelNoise1DEKF is deprecated as the 1D EKF uses the feature measurement "
                       "covariance from the tracker.");
    rd("varPixelNoise", Measurementnoise.varPixelNoise);
    rd("varZeroVelocityNoise", Measurementnoise.varZeroVelocityNoise);
    rd("varZeroVelocity1Dnoise", Measurementnoise.varZeroVelocity1Dnoise);
    rd("varGravityNoise", Measurementnoise.varGravityNoise);
    rd("varZeroPositionNoise", Measurementnoise.varZeroPositionNoise);
    // Stays a standard deviation, unlike the var fields above it, so code that needs a variance
    // has to square it.
    rd("stdCamNoise", Measurementnoise.stdCamNoise);

    if (rd.failed()) return false;
    rd.section("Stereo");
    // Presence is enough to refuse, whatever the values. The two sigma numbers thus cannot come
    // from the configuration, and the validity check sees what their fields already held.
    if (rd.has("useDepthPrior") || rd.has("lowerSigmaNumber") || rd.has("upperSigmaNumber"))
        return refuse("Stereo tag only needs useStereoVIO=true or false");
    // A misplaced key is still honoured: the error is logged, then the value goes to Logging and
    // replaces one read there. A value that does not parse is ignored.
    if (rd.has("validateOnline")) {
        AR_LOG_ERROR("validateOnline should be set with Logging.validateOnline");
        rd.lenient("validateOnline", Logging.validateOnline);
    }
    rd("useStereoVIO", StereoCfg.useStereoVIO);
    rd("useStereoTrack", StereoCfg.useStereoTrack);
    rd("useStereoUpdate", StereoCfg.useStereoUpdate);
    rd("use2ndPassRefinement", StereoCfg.use2ndPassRefinement);
    rd("useStereoOutstateUpdate", StereoCfg.useStereoOutstateUpdate);
    rd("useStereoOutstateTrack", StereoCfg.useStereoOutstateTrack);
    rd("debugLogging", StereoCfg.debugLogging);
    rd("enableStereoTrackOutlierRejection", StereoCfg.enableStereoTrackOutlierRejection);
    rd("maxStereoFeatureTrackError", StereoCfg.maxStereoFeatureTrackError);
    rd("minScoreForAcceptSAD", StereoCfg.minScoreForAcceptSAD);
    rd("minScoreDiffForAccept", StereoCfg.minScoreDiffForAccept);
    rd("localizationErrAndCalibrationErr_Pix", StereoCfg.localizationErrAndCalibrationErr_Pix);
    rd("minDepth", StereoCfg.minDepth);
    rd("infinityDepth", StereoCfg.infinityDepth);
    rd("relDepthDifferenceFor2ndPassRefinement", StereoCfg.relDepthDifferenceFor2ndPassRefinement);
    rd("patchSize", StereoCfg.patchSize);
    {
        // An 8-bit field: a value beyond it would wrap onto another measure.
        int32_t measure = StereoCfg.matchingMeasure;
        // The local starts from the current field and is copied back after the range test, so an
        // absent key changes nothing.
        if (rd("matchingMeasure", measure) == ParseResult::Exists) {
            // Without this test 256 would be stored as 0 and -1 as 255. The return is direct
            // because the reader's failure flag covers parse errors and not ranges.
            if (measure < 0 || measure > 255) {
                AR_LOG_ERROR("%s: %d is out of range [0, 255]", rd.key("matchingMeasure").c_str(), int(measure));
                return false;
            }
            StereoCfg.matchingMeasure = static_cast<uint8_t>(measure);
        }
    }
    rd("useMonoWhenFewStereoThresh", StereoCfg.useMonoWhenFewStereoThresh);
    rd("correctStereoMeasurementCovariance", StereoCfg.correctStereoMeasurementCovariance);
    rd("minDepthStd", StereoCfg.minDepthStd);
    rd("StereoCalibFailDetect.numFailuresRequired", StereoCfg.StereoCalibFailDetect.numFailuresRequired);
    rd("StereoCalibFailDetect.propMatchesWhenGoodThresh", StereoCfg.StereoCalibFailDetect.propMatchesWhenGoodThresh);
    rd("StereoCalibFailDetect.numExtraMatchesWhenGood", StereoCfg.StereoCalibFailDetect.numExtraMatchesWhenGood);
    rd("StereoCalibFailDetect.propMatchesWhenBadThresh", StereoCfg.StereoCalibFailDetect.propMatchesWhenBadThresh);
    rd("StereoCalibFailDetect.numFewerMatchesWhenBad", StereoCfg.StereoCalibFailDetect.numFewerMatchesWhenBad);
    rd("StereoCalibFailDetect.nearbyAngleDegrees", StereoCfg.StereoCalibFailDetect.nearbyAngleDegrees);
    rd("StereoCalibFailDetect.nearbyDistMoved", StereoCfg.StereoCalibFailDetect.nearbyDistMoved);
    rd("StereoCalibFailDetect.similarityThreshold", StereoCfg.StereoCalibFailDetect.similarityThreshold);
    rd("StereoCalibFailDetect.margin", StereoCfg.StereoCalibFailDetect.margin);
    rd("StereoCalibFailDetect.poseScoreThreshold", StereoCfg.StereoCalibFailDetect.poseScoreThreshold);
    rd("StereoCalibFailDetect.smoothingFactor", StereoCfg.StereoCalibFailDetect.smoothingFactor);

    if (rd.failed()) return false;
    // Called once the whole section has been read, so that it sees the final values. It has no
    // influence on the result of init.
    assertStereoRanges(StereoCfg);
    rd.section("Propagation");
    rd("doSkipOnTime", Propagation.doSkipOnTime);
    rd("numCovPropToSkip", Propagation.numCovPropToSkip);
    rd("minCovPropDT", Propagation.minCovPropDT);
    rd("useUpdatedProp", Propagation.useUpdatedProp);

    if (rd.failed()) return false;
    rd.section("VIOMode");
    rd("useInitMode", VIOMode.useInitMode);
    rd("initFrames", VIOMode.initFrames);
    // Turns the running state on but does not turn it off: with useInitMode false, inInitMode
    // keeps the value it had.
    if (VIOMode.useInitMode) VIOMode.inInitMode = true;

    if (rd.failed()) return false;
    rd.section("EKF");
    // An explicit false is refused, while an absent or malformed value is let through. Because the
    // read is lenient it cannot set the failure flag, so no test of failed() is needed before the
    // next section.
    if (rd.lenient("correctInnovationCovariance", EKF.correctInnovationCovariance) == ParseResult::Exists &&
        !EKF.correctInnovationCovariance)
        return refuse("We recommend setting SFConfig.EKF.correctInnovationCovariance");
    rd.section("HRP");
    rd("enableCorrection", HRP.enableCorrection);
    rd("maxJumpRelToSpeed", HRP.maxJumpRelToSpeed);
    rd("maxJumpDueToCamPose", HRP.maxJumpDueToCamPose);
    rd("minSpeedForCorrectionReduction", HRP.minSpeedForCorrectionReduction);
    rd("speedCorrectionRate", HRP.speedCorrectionRate);
    rd("runningAverageRate", HRP.runningAverageRate);
    rd("factorToPreventCorrectionGrowth", HRP.factorToPreventCorrectionGrowth);
    rd("maxCorrectionLength", HRP.maxCorrectionLength);
    rd("velocityBias", HRP.velocityBias);
    rd("speedCorrectionLength", HRP.speedCorrectionLength);

    if (rd.failed()) return false;
    // Second visit to the EKF section, for the keys that are read strictly.
    rd.section("EKF");
    rd("correctStateCovariance", EKF.correctStateCovariance);
    rd("regularizationFactor", EKF.regularizationFactor);
    rd("stateRegularizationLimit", EKF.stateRegularizationLimit);
    rd("maxConsecutiveRegularizations", EKF.maxConsecutiveRegularizations);
    rd("covarianceUpate", EKF.covarianceUpate);
    rd("dampUpdateBelowSpeed", EKF.dampUpdateBelowSpeed);
    rd("covDampingFactor", EKF.covDampingFactor);
    rd("maxDelta", EKF.maxDelta);

    if (rd.failed()) return false;
    rd.section("Mapping");
    rd("enabled", MappingCfg.enabled);
    rd("maxFeaturesToTrack", MappingCfg.maxFeaturesToTrack);
    rd("farPlane", MappingCfg.farPlane);
    // The negated comparison refuses NaN along with values below 5: 4.9 fails and 5 passes. The
    // test applies when the key is present, so a default is not judged here.
    if (rd.lenient("fixedPixelErrorVar", MappingCfg.fixedPixelErrorVar) == ParseResult::Exists &&
        !(MappingCfg.fixedPixelErrorVar >= 5.0f))
        return refuse("MappingCfg.fixedPixelErrorVar is below the range where it will work well");
    rd("enableStereoUpdates", MappingCfg.enableStereoUpdates);
    rd("flagMappedFeatures", MappingCfg.flagMappedFeatures);
    rd("maskTrackedMapFeaturesOnly", MappingCfg.maskTrackedMapFeaturesOnly);
    rd("maxMapFeatures", MappingCfg.maxMapFeatures);
    rd("Management.enabled", MappingCfg.Management.enabled);
    rd("Management.enableBacksideCulling", MappingCfg.Management.enableBacksideCulling);
    rd("Management.minNumTrialForTrackScore", MappingCfg.Management.minNumTrialForTrackScore);
    rd("Management.minFeatureTrackScore", MappingCfg.Management.minFeatureTrackScore);
    rd("Management.enableDistanceCulling", MappingCfg.Management.enableDistanceCulling);
    rd("Management.maxDistance", MappingCfg.Management.maxDistance);
    rd("writeDebugImages", MappingCfg.writeDebugImages);
    // Needs exactly one integer conversion: "img%05d.png" is taken, whereas "img.png" or
    // "img%d_%d.png" leaves the earlier pattern in place.
    readPattern(rd, "debugImageFilenameFormat", MappingCfg.debugImageFilenameFormat, Conversion::Integer);

    if (rd.failed()) return false;
    rd.section("SliceMapping");
    // The value decides more than mapping itself: it sets the default of keepOutStateFeatTillMap
    // below, and the validity check allows the Relocator only together with it.
    rd("enabled", SliceMappingCfg.enabled);
    rd("enableLargeMapCreationTest", SliceMappingCfg.enableLargeMapCreationTest);
    rd("maxFeaturesToTrack", SliceMappingCfg.maxFeaturesToTrack);
    rd("fixedPixelErrorVar", SliceMappingCfg.fixedPixelErrorVar);
    rd("maxMapFeatures", SliceMappingCfg.maxMapFeatures);
    rd("enableStereoUpdates", SliceMappingCfg.enableStereoUpdates);
    rd("framesDelayBeforeMapperChecks", SliceMappingCfg.framesDelayBeforeMapperChecks);
    rd("minKeyframeDistance", SliceMappingCfg.minKeyframeDistance);
    rd("minKeyframeAngle", SliceMappingCfg.minKeyframeAngle);
    rd("Management.enabled", SliceMappingCfg.Management.enabled);
    rd("Management.maxDistance", SliceMappingCfg.Management.maxDistance);
    rd("inertial.resetVelocityOnEachFrame", SliceMappingCfg.inertial.resetVelocityOnEachFrame);
    rd("inertial.maxIntegratedTime", SliceMappingCfg.inertial.maxIntegratedTime);

    if (rd.failed()) return false;
    rd.section("TarqConfig");
    // The value read here does not last: checkConfigValidity sets it to false with a warning.
    rd("enable", TarqConfig.enable);
    rd("enableNccTrack", TarqConfig.enableNccTrack);
    rd("enableNccTrackIS", TarqConfig.enableNccTrackIS);
    rd("enableNccTrackOS", TarqConfig.enableNccTrackOS);
    rd("enableNccStereo", TarqConfig.enableNccStereo);
    rd("enableHCD", TarqConfig.enableHCD);
    rd("ScalerParams.octaves", TarqConfig.ScalerParams.octaves);
    rd("ScalerParams.ratio", TarqConfig.ScalerParams.ratio);
    rd("ScalerParams.bAsyncEnable", TarqConfig.ScalerParams.bAsyncEnable);
    rd("NccParams.StartLevel", TarqConfig.NccParams.StartLevel);
    rd("NccParams.ThresholdL0", TarqConfig.NccParams.ThresholdL0);
    rd("NccParams.ThresholdL1", TarqConfig.NccParams.ThresholdL1);
    rd("NccParams.ThresholdL2", TarqConfig.NccParams.ThresholdL2);
    rd("HcdParams.StartLevel", TarqConfig.HcdParams.StartLevel);
    rd("HcdParams.ThresholdL0", TarqConfig.HcdParams.ThresholdL0);
    rd("HcdParams.ThresholdL1", TarqConfig.HcdParams.ThresholdL1);
    rd("HcdParams.ThresholdL2", TarqConfig.HcdParams.ThresholdL2);
    rd("HcdParams.bAsyncEnable", TarqConfig.HcdParams.bAsyncEnable);
    rd("StereoParams.StereoMatchingThreshold", TarqConfig.StereoParams.StereoMatchingThreshold);
    rd("StereoParams.MaximaScoresDeltaThreshold", TarqConfig.StereoParams.MaximaScoresDeltaThreshold);

    if (rd.failed()) return false;
    rd.section("SliceMapping");
    // A default or even a configured false may still become true in checkConfigValidity, when the
    // mapper is set to its synchronous mode.
    rd("synchronousPostTrack", SliceMappingCfg.synchronousPostTrack);
    if (rd.failed()) return false;
    rd.section("DebugConfig");
    rd("saveFeatureOverlayImages", DebugConfig.saveFeatureOverlayImages);
    readPattern(rd, "featureOverlayFilename", DebugConfig.featureOverlayFilename, Conversion::Integer);
    rd("saveFeatureHeatMaps", DebugConfig.saveFeatureHeatMaps);
    // The one pattern that takes a text conversion: "heat_%s.png" is accepted and "heat_%d.png" is
    // not. Code that formats with it must pass a string.
    readPattern(rd, "featureHeatMapFilename", DebugConfig.featureHeatMapFilename, Conversion::Text);
    rd("isSimulatedDataset", DebugConfig.isSimulatedDataset);
    rd("saveMeasurements", DebugConfig.saveMeasurements);
    readPattern(rd, "measurementsFilename", DebugConfig.measurementsFilename, Conversion::None);

    if (rd.failed()) return false;
    rd.section("SimplifiedTracker");
    rd("maxSliceFeaturesToTrack", SimplifiedTracker.maxSliceFeaturesToTrack);
    rd("minFeats", SimplifiedTracker.minFeats);
    rd("minNewFeaturesForKfCreation", SimplifiedTracker.minNewFeaturesForKfCreation);
    rd("fixedPixelErrorVar", SimplifiedTracker.fixedPixelErrorVar);
    rd("maskMapFeatures", SimplifiedTracker.maskMapFeatures);
    rd("framesDelayBeforeMapperChecks", SimplifiedTracker.framesDelayBeforeMapperChecks);
    rd("maxPixErrForInliers", SimplifiedTracker.maxPixErrForInliers);
    rd("minKeyframeDistance", SimplifiedTracker.minKeyframeDistance);
    rd("minKeyframeAngle", SimplifiedTracker.minKeyframeAngle);
    rd("thresholdonTimeToTriggerNewMapComp", SimplifiedTracker.thresholdonTimeToTriggerNewMapComp);
    rd("thresholdonRecentHistoryToCheckFailure", SimplifiedTracker.thresholdonRecentHistoryToCheckFailure);
    rd("minPixelThresholdForTukey", SimplifiedTracker.minPixelThresholdForTukey);
    rd("maxPixelThresholdForTukey", SimplifiedTracker.maxPixelThresholdForTukey);
    rd("inlierRatioThresh", SimplifiedTracker.inlierRatioThresh);
    rd("numInlierThresh", SimplifiedTracker.numInlierThresh);
    rd("minNewFeaturesForFirstKfinMapComp", SimplifiedTracker.minNewFeaturesForFirstKfinMapComp);
    rd("minNewFeaturesForFirstKf", SimplifiedTracker.minNewFeaturesForFirstKf);
    rd("maxImageFeatures", SimplifiedTracker.maxImageFeatures);
    rd("applyLensDistortionCorrectionInIRLS", SimplifiedTracker.applyLensDistortionCorrectionInIRLS);
    rd("enableHarrisCornerCheckOnTrackedFeats", SimplifiedTracker.enableHarrisCornerCheckOnTrackedFeats);
    rd("harrisCornerCheckThreshold", SimplifiedTracker.harrisCornerCheckThreshold);
    rd("poseUpdate.noiseDiagVar", SimplifiedTracker.poseUpdate.noiseDiagVar);
    rd("poseUpdate.logPosetoJSON", SimplifiedTracker.poseUpdate.logPosetoJSON);

    if (rd.failed()) return false;

    // The element is looked for directly under SFConfig, and its presence alone makes init fail,
    // whatever it contains.
    if (sfConfig->getChild("DspClocksCfg") != nullptr) {
        AR_LOG_ERROR("Configure DspClocksCfg outside SFConfig node");
        return false;
    }
    // Supplies the default before the key is read, so slice mapping turns the option on and an
    // explicit false can still turn it off. With slice mapping off, the field keeps its value.
    if (SliceMappingCfg.enabled) Delaylineupdate.keepOutStateFeatTillMap = true;
    rd.section("Delaylineupdate");
    rd("keepOutStateFeatTillMap", Delaylineupdate.keepOutStateFeatTillMap);
    if (rd.failed()) return false;
    // Stereo in GN is dropped without a message when stereo VIO is off. This comes before the
    // validity check, which would otherwise reject that combination.
    GN.useStereo = GN.useStereo && StereoCfg.useStereoVIO;
    // The verdict is kept and not returned at once, so that the log level and the remaining
    // sections are read even for an invalid configuration.
    const bool valid = checkConfigValidity(root);
    // Placed after the check because that may have disabled the Relocator, and the message should
    // speak of the final state.
    flagNondeterminism();
    rd.section("Logging");
    // Messages logged up to this point were subject to the level that was set before; the
    // configured one takes effect from the next statement on.
    rd("level", Logging.level);
    if (rd.failed()) return false;
    applyLogLevel(Logging.level);

    // This section and DLPosePrediction are read after the check, which does not look at their
    // fields. A value that does not parse still makes init return false.
    rd.section("GravityFilter");
    rd("velocityThr", GravityFilter.velocityThr);
    rd("angVelocityThr", GravityFilter.angVelocityThr);
    rd("rotationStep", GravityFilter.rotationStep);
    rd("staticThr", GravityFilter.staticThr);
    rd("minGravityVarThreshForOneShotUpdate", GravityFilter.minGravityVarThreshForOneShotUpdate);

    if (rd.failed()) return false;
    rd.section("DLPosePrediction");
    rd("enabled", DLPosePrediction.enabled);
    rd("logPredError", DLPosePrediction.logPredError);
    rd("timetoSkip", DLPosePrediction.timetoSkip);

    if (rd.failed()) return false;
    return valid;
}

// Tests limits and conflicting options and stops at the first violation, so one run names one
// problem. It also alters fields: it may disable SliceMapping, the Relocator, TarqConfig and the
// tracker's concurrency, turn on synchronousPostTrack and lower maxSliceFeaturesToTrack. Changes
// made before a rejection remain. The order counts, since later tests rely on fields corrected
// earlier.
bool SensorFusionParameters::checkConfigValidity(const ConfigNode& root) {
    // The number of features compared with MAX_FEATURES_TO_TRACK: the in-state count, or the
    // larger mapping count once mapping is enabled.
    int32_t count = Features.maxInState;
    if (MappingCfg.enabled) {
        // Mapping and slice mapping exclude each other. If the configuration says nothing about
        // slice mapping it yields to mapping; if it explicitly enables both, the choice is not
        // made here and the test below rejects it.
        if (!root.existsDescendentAttribute("SFConfig.SliceMapping.enabled")) {
            AR_LOG_WARNING("Mapping is enabled.  Set SliceMapping to be disabled.");
            SliceMappingCfg.enabled = false;
        }
        // The same courtesy for the Relocator, which needs slice mapping. One that was explicitly
        // enabled stays on and is rejected further down, since slice mapping is off by then.
        if (!root.existsDescendentAttribute("SFConfig.Relocator.enabled")) {
            AR_LOG_WARNING("Mapping is enabled.  Set Relocator to be disabled.");
            Relocator.enabled = false;
        }
        if (SliceMappingCfg.enabled) return reject("MappingCfg.enabled & SliceMappingCfg.enabled should not be both set to true");
        // Equal counts pass; the tracked features must at least cover those in the state.
        if (Features.maxInState > MappingCfg.maxFeaturesToTrack)
            return reject("SFConfig.Mapping.maxFeaturesToTrack should be bigger than Features.maxInState");
        count = MappingCfg.maxFeaturesToTrack;
    }
    if (count > MAX_FEATURES_TO_TRACK) {
        AR_LOG_ERROR("MappingCfg.maxFeaturesToTrack or Features.maxInState should be less than MAX_FEATURES_TO_TRACK=%d "
                     "(increase MAX_FEATURES_TO_TRACK if required)",
                     MAX_FEATURES_TO_TRACK);
        return false;
    }
    // Accepts 1 up to and including maxInState. No count fits that range when maxInState is 0 or
    // negative, so such a value is rejected here as well.
    if (Features.maxInStateMeasure <= 0 || Features.maxInStateMeasure > Features.maxInState) {
        AR_LOG_WARNING("Features.maxInStateMeasure must be in (1, Features.maxInState)");
        return false;
    }
    // The limit itself is allowed here, as it is for the in-state, delay line and tracking level
    // counts below.
    if (Features.maxOutState > MAX_FEATURES_TO_TRACK) {
        AR_LOG_ERROR("Features.maxOutState should be less than MAX_FEATURES_TO_TRACK=%d (increase MAX_FEATURES_TO_TRACK "
                     "if required)",
                     MAX_FEATURES_TO_TRACK);
        return false;
    }
    if (Features.maxInState > MAX_INSTATE_FEAT) {
        AR_LOG_ERROR("Features.maxInState should be less than MAX_INSTATE_FEAT=%d (increase MAX_INSTATE_FEAT if required)",
                     MAX_INSTATE_FEAT);
        return false;
    }
    // The default derived in init, three quarters of maxInState, passes this test; it is there for
    // an explicitly configured minInState.
    if (Features.minInState > Features.maxInState)
        return reject("Features.minInState should be less than Features.maxInState");
    if (Delaylineupdate.delayLineSize > MAX_SLIDING_WINDOW_LENGTH) {
        AR_LOG_ERROR("Delaylineupdate.delayLineSize > MAX_SLIDING_WINDOW_LENGTH=%d (increase MAX_SLIDING_WINDOW_LENGTH if "
                     "required)",
                     MAX_SLIDING_WINDOW_LENGTH);
        return false;
    }
    if (Tracker.numTrackingLevels > MAX_TRACKING_LEVELS) {
        AR_LOG_ERROR("Tracker.numTrackingLevels > MAX_TRACKING_LEVELS=%d", MAX_TRACKING_LEVELS);
        return false;
    }
    // One more than MAX_PYRAMID_LEVELS is allowed, which is the numLevels-1 of the message.
    if (KeypointDetector.numDetectionLevels > MAX_PYRAMID_LEVELS + 1) {
        AR_LOG_ERROR("KeypointDetector.numLevels-1 > ImgPyramid.MAX_LEVELS=%d", MAX_PYRAMID_LEVELS);
        return false;
    }
    // Ranges written so that a NaN is outside them.
    const StereoConfig& s = StereoCfg;
    if (!(s.infinityDepth >= 2))
        return reject("Depths are clamped to at most infinityDepth. The implementation should be changed elsewhere if we "
                      "want to restrict what depths are used");
    // A NaN minDepth slips through the first comparison and is caught by the second. The
    // comparison with 0.01 is made in double, and the float nearest to 0.01 lies just below it, so
    // the smallest accepted value is the next float above.
    if (s.minDepth > s.infinityDepth || !(static_cast<double>(s.minDepth) >= 0.01))
        return reject("Min depth should be positive, e.g. approx 10cm-30cm, and less than infinityDepth");
    // One unsigned comparison covers both ends: 8 gives 0 and 16 gives 8, which pass, while 17
    // gives 9 and 7 wraps round to 4294967295. With the parity test that follows, 8, 10, 12, 14
    // and 16 remain.
    if (static_cast<uint32_t>(s.patchSize) - 8u > 8u) return reject("Stereo patch size out of bounds");
    if (s.patchSize % 2 != 0) return reject("Stereo patch size must be even");
    if (!(s.relDepthDifferenceFor2ndPassRefinement >= 0 && s.relDepthDifferenceFor2ndPassRefinement <= 2))
        return reject("relDepthDifferenceFor2ndPassRefinement out of bounds");
    if (!(s.localizationErrAndCalibrationErr_Pix >= 0.5f && s.localizationErrAndCalibrationErr_Pix <= 5))
        return reject("StereoCfg.localizationErrAndCalibrationErr_Pix outside reasonable range");
    if (!(s.useMonoWhenFewStereoThresh >= 0 && s.useMonoWhenFewStereoThresh <= 1))
        return reject("StereoCfg.useMonoWhenFewStereoThresh outside reasonable range");
    // Each number must lie in 1..6; how the two relate to each other is not tested. init refuses a
    // configuration that names them, so after loading these are the values the fields started
    // with.
    if (s.lowerSigmaNumber < 1 || s.lowerSigmaNumber > 6 || s.upperSigmaNumber < 1 || s.upperSigmaNumber > 6)
        return reject("StereoCfg.lowerSigmaNumber or upperSigmaNumber outside reasonable range. POSSIBLE OUT OF DATE "
                      "CONFIG IN USE.");
    // Corrected and not rejected, so a configuration written for another target can still be used.
    if (TarqConfig.enable) {
        AR_LOG_WARNING("TARQ is enabled on a non-TARQ target.  Set TARQ to be disabled.");
        TarqConfig.enable = false;
    }
    // Depends on the option just cleared, so it is switched off whatever was configured.
    if (Tracker.useConcurrency) {
        AR_LOG_DEBUG("Tracker.useConcurrency has been disabled because TARQ is not enabled.");
        Tracker.useConcurrency = false;
    }
    // These conditions apply just to GN with stereo; without it the same settings are accepted.
    if (GN.useStereo) {
        // Cannot trigger from init, which has already cleared GN.useStereo when stereo VIO is off.
        // It matters for override, where the fields are checked as they stand.
        if (!s.useStereoVIO)
            return reject("StereoCfg.useStereoVIO should be true to use GN.useStereo. Also ensure that the sequence is "
                          "stereo.");
        // At least one of the two is required here, and a later test forbids both, so a valid
        // stereo GN setup has exactly one of them.
        if (!s.useStereoOutstateUpdate && !s.useStereoOutstateTrack)
            return reject("StereoCfg.useStereoOutstateUpdate should be true to use GN.useStereo.");
        if (Features.selectionThreshold != 0)
            return reject("Features.selectionThreshold must be 0 to correctly set the chi-squared threshold for multiple "
                          "cameras.");
        // Indices 0 and 1 are accepted. The index is not examined when the sliding window update
        // uses stereo.
        if (!GN.useStereoSlidingWindowUpdate && GN.monoSlidingWindowUpdateCameraIndex > 1u) {
            AR_LOG_ERROR("GN.monoSlidingWindowUpdateCameraIndex must be an integer between 0 and maximum number of "
                         "cameras - 1 ( = %d).",
                         1);
            return false;
        }
    }
    // Unlike the stereo GN conditions above, this exclusion holds whether or not GN uses stereo,
    // and the next one does the same for the pair without Outstate.
    if (s.useStereoOutstateUpdate && s.useStereoOutstateTrack)
        return reject("StereoCfg.useStereoOutstateUpdate and StereoCfg.useStereoOutstateTrack should not be both true");
    if (s.useStereoUpdate && s.useStereoTrack)
        return reject("StereoCfg.useStereoUpdate and StereoCfg.useStereoTrack should not be both true");
    // Must come after the mapping block, which may have disabled either option.
    if (Relocator.enabled && !SliceMappingCfg.enabled)
        return reject("Relocator.enabled should not be set to true when SliceMappingCfg.enabled is false");
    bool synchronousMapper = false;
    // This key lies outside SFConfig and is optional: if it is absent the local stays false, and a
    // value that does not parse is ignored without making the configuration invalid. The option is
    // turned on even against an explicit false, so that it agrees with the mapper.
    if (root.ifExistsGetDescendentAttribute("Vesk.SLAM.Mapper.synchronousMode", synchronousMapper, "") !=
            ParseResult::ParseError &&
        !SliceMappingCfg.synchronousPostTrack && synchronousMapper) {
        AR_LOG_WARNING("synchronousPostTrack is set to true following synchronous mapper mode");
        SliceMappingCfg.synchronousPostTrack = true;
    }
    // Gravity is either part of the estimated state or it is not, and each case needs its own
    // initial variance above 0. Written as a negated comparison, the tests reject NaN too.
    if (Autocal.estimateGravity) {
        if (!(Initialuncertainty.var0Gamma > 0)) return reject("std0Gamma should be > 0 when estimateGravityInState is on");
    } else {
        if (!(Initialuncertainty.var0OmSB > 0)) return reject("var0OmSB must be > 0 when estimateGravityInState is off");
        // The gravity update and the reset that keeps the pose both need gravity in the state, so
        // they are rejected in this branch.
        if (Pseudomeasurements.useGravityUpdate)
            return reject("useGravityUpdate must be off when estimateGravityInState is off");
        if (Reset.resetWithPoseOnly) return reject("resetWithPoseOnly will not work when estimateGravityInState is off");
    }
    // TarqConfig.enable was cleared above, so the clamp applies on each run that gets this far.
    if (!TarqConfig.enable) {
        // An excessive count is lowered and not rejected; a count below MAX_SLICE_FEATURES is left
        // as it is.
        const int32_t n = std::min<int32_t>(SimplifiedTracker.maxSliceFeaturesToTrack, MAX_SLICE_FEATURES);
        AR_LOG_DEBUG("No Ilmo: Clamp SimplifiedTracker.maxSliceFeaturesToTrack (%d) to %d.",
                     SimplifiedTracker.maxSliceFeaturesToTrack, n);
        SimplifiedTracker.maxSliceFeaturesToTrack = n;
    }
    return true;
}

// Checks the present field values against the given tree and takes one value from it, the log
// level. Other keys under SFConfig are not read into their fields. A tree without SFConfig is no
// error here, whereas init returns false for it.
bool SensorFusionParameters::override(const ConfigNode& root) {
    if (root.getChild("SFConfig") == nullptr) {
        AR_LOG_WARNING("SensorFusionParameters::override() - No configuration file found. Using DEFAULT parameters.");
        return true;
    }
    AR_LOG_INFO("Start overriding configuration parameters.");
    // As in init, the verdict is held back so that the log level is applied even if the check
    // fails.
    const bool valid = checkConfigValidity(root);
    const ParseResult r = root.ifExistsGetDescendentAttribute("SFConfig.Logging.level", Logging.level, "");
    // A malformed level makes the call fail whatever the check said, and the logger keeps its
    // level.
    if (r == ParseResult::ParseError) return false;
    if (r == ParseResult::Exists) applyLogLevel(Logging.level);
    AR_LOG_INFO("Finish overriding configuration parameters.");
    return valid;
}

namespace {
// The configured deviation s (default: the root of the current variance) as s*s.
ParseResult readStdAsVariance(const ConfigNode& root, const char* key, float current, float& variance) {
    // Offers the present deviation as the starting value, so that the field and the key are
    // expressed in the same unit during the read.
    float s = std::sqrt(current);
    const ParseResult r = root.ifExistsGetDescendentAttribute(key, s, "");
    // Stored just when the key was there: taking the root and squaring it again could alter the
    // last digits of an untouched variance. The sign of the deviation is lost, so -0.1 and 0.1
    // give the same result.
    if (r == ParseResult::Exists) variance = s * s;
    return r;
}
} // namespace

// The same variable is passed as input and output, which works because the input is taken by
// value. An absent key counts as success.
bool SensorFusionParameters::loadStandardDeviationToVariance(const ConfigNode& root, const char* key, float& variance) {
    return readStdAsVariance(root, key, variance, variance) != ParseResult::ParseError;
}

// One configured deviation serves all three axes: 0.5 gives (0.25, 0.25, 0.25). An absent key
// leaves the vector alone, even if its components differ; the first component merely supplies the
// starting value.
bool SensorFusionParameters::loadStandardDeviationToVariance(const ConfigNode& root, const char* key, Vec3f& variance) {
    float v = 0.0f;
    const ParseResult r = readStdAsVariance(root, key, variance(0), v);
    if (r == ParseResult::Exists) variance = Vec3f(v, v, v);
    return r != ParseResult::ParseError;
}

// Tells whoever compares two runs why they may differ. It logs at debug level and changes neither
// the parameters nor the verdict.
void SensorFusionParameters::flagNondeterminism() const {
    if (Features.randSeed == 0) AR_LOG_DEBUG("NONDETERMINISM expected because Features.randSeed==0 (=use timer)");
    if (Relocator.enabled && Relocator.asynchronousMode)
        AR_LOG_DEBUG("NONDETERMINISM expected because Relocator.asynchronousMode is true");
}

// Local time as year, month, day, hour, minute and second without separators. The zero padding,
// month 3 being written 03, gives 14 digits for a four-digit year, so sorting the strings as text
// sorts them by time.
std::string getTimeString() {
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    arTimeGetLocalTime(&year, &month, &day, &hour, &minute, &second);
    return AR::Common::StringTool::format_string("%04d%02d%02d%02d%02d%02d", int(year), int(month), int(day), int(hour),
                                                 int(minute), int(second));
}

namespace {
// Moves i past a run of digits and returns its length, which is 0 if there is none. It stops at
// the end of the text, so callers have to test i before using it as an index.
size_t skipDigits(const std::string& text, size_t& i) {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
}
} // namespace

// Reads the text the way printf would and accepts it if its conversions are of the wanted kind and
// number. This matters because a format that asks for another argument than the caller passes
// leads to undefined behaviour. For "img%05d.png" with Integer, the flag 0 and the width 5 are
// skipped, d is accepted and the count ends at 1.
bool isFilenamePattern(const std::string& text, PatternConversion want) {
    int conversions = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') continue;
        // Steps onto the character after the percent sign; a second one makes it literal text that
        // does not count. A percent sign at the very end falls through to the end test below and
        // is turned down.
        if (++i < text.size() && text[i] == '%') continue;
        while (i < text.size() && std::strchr("-+ #0", text[i])) ++i;
        // Width and precision of at most three digits: a file name, not a
        // gigabyte of padding.
        if (skipDigits(text, i) > 3) return false;
        // The precision is optional, and a dot without digits is allowed, as in printf.
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (skipDigits(text, i) > 3) return false;
        }
        // The text ended inside a conversion, as in "img%05".
        if (i >= text.size()) return false;
        const char c = text[i];
        // Anything else at this place is turned down, including a star, which would take a further
        // argument, and a length prefix: "%ld" stops at the l. With None no letter is acceptable.
        const bool ok = (want == PatternConversion::Integer && std::strchr("diuxX", c)) ||
                        (want == PatternConversion::Text && c == 's');
        if (!ok) return false;
        ++conversions;
    }
    // Exactly one conversion is needed for Integer and Text: a second would read an argument that
    // was not passed, and without any, each formatted name would be the same.
    return conversions == (want == PatternConversion::None ? 0 : 1);
}

} // namespace VIO
