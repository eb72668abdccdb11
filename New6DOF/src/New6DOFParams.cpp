/*
 * Fills the tuning parameters from a configuration tree, checks them and answers a few questions
 * derived from them. init picks mode-dependent defaults from NCC.enabled, then reads the remaining
 * keys over them through KeyReader, whose first failure sticks until init tests for it and returns
 * false. On the way it recreates the debug directory, and at the end it can scale a few values by
 * seeded random factors. isInit is set only once all of that has succeeded. The threshold methods
 * pick the value that fits the enabled descriptor and matcher, so they depend on what init has
 * read.
 */
#include "New6DOF/New6DOFParams.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "Common/VIO/Debugging.h"

#include <cmath>
#include <random>

namespace New6DOF {

namespace {

using AR::Common::ConfigNode;
using AR::Common::Logger;
using AR::Common::ParseResult;

// Reads keys in order and stops for good at the first malformed or
// out-of-range value; every later call does nothing.
class KeyReader {
public:
    explicit KeyReader(const ConfigNode& node) : mNode(node) {}

    bool ok() const { return mOk; }

    // An absent key is not an error: only ParseError clears the flag, so a key left out of the
    // configuration leaves the default in force.
    template <typename T>
    void read(const char* key, T& field) {
        if (mOk && mNode.ifExistsGetDescendentAttribute(key, field, nullptr) == ParseResult::ParseError)
            mOk = false;
    }
    // An enumeration: read as a 32-bit int, its low byte kept.
    void readEnum(const char* key, uint8_t& field) {
        // Starting from the current value lets an absent key write back what was there. There is
        // no range check: 260 is stored as 4 and -1 as 255.
        int value = field;
        read(key, value);
        if (mOk)
            field = static_cast<uint8_t>(value & 0xFF);
    }
    // Checked whether or not the key was present; bounds inclusive, in the
    // field's own precision.
    void read(const char* key, int& field, int64_t lo, int64_t hi, const char* rangeText) {
        // Two arguments select the template above; between the checked overloads the field's type
        // decides, as an int field cannot bind to a float reference. The field is written before
        // the check, so a rejected value stays in it.
        read(key, field);
        if (mOk && !(lo <= field && field <= hi))
            outOfRange(key, double(field), rangeText);
    }
    void read(const char* key, float& field, float lo, float hi, const char* rangeText) {
        read(key, field);
        // Written as a negated conjunction so that NaN, for which both comparisons are false, is
        // rejected too.
        if (mOk && !(lo <= field && field <= hi))
            outOfRange(key, double(field), rangeText);
    }

private:
    void outOfRange(const char* key, double value, const char* rangeText) {
        AR_LOG_ERROR("Parameter %s=%f out of range %s.", key, value, rangeText);
        mOk = false;
    }

    // Held by reference: the node must outlive the reader, which is why init keeps its empty
    // substitute node as a local of its own.
    const ConfigNode& mNode;
    bool mOk = true;
};

// The debug directory is the configuration's and is used as given; the
// recursive removal itself refuses the root and the working directory.
void renewDebugDirectory(const std::string& dir) {
    if (dir.empty())
        return;
    // A refused removal (logged there) leaves the directory as it is.
    if (!VIO::remove_directory(dir) && VIO::isProtectedDirectory(dir))
        return;
    // Also reached when an unprotected directory could not be removed. A failed creation is
    // logged, and init carries on.
    const bool result = AR::Common::FileSystem::createDirectory(AR::Common::Path(dir), false);
    if (!result)
        AR::Common::logError("result", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

bool debugOn() { return Logger::getInstance().getLevel() > Logger::WARNING; }

} // namespace

// An empty path stays empty, since a slash added to it would name the root directory: "out"
// becomes "out/", while "out/" is unchanged.
void addSlash(std::string& path) {
    if (!path.empty() && path.back() != '/')
        path += '/';
}

New6DOFParams::New6DOFParams() : imuParamSet(true, true) {}

// Must not be called again after a success. On a false return isInit stays unset, but the fields
// read so far keep their new values, so a further attempt would not start from the defaults.
bool New6DOFParams::init(const ConfigNode& config) {
    AR_ASSERT(!isInit);
    const ConfigNode empty;
    // A configuration without this section is accepted: the empty node then supplies no keys, so
    // the defaults stand, yet they still pass through the range checks.
    const ConfigNode* found = config.getChild("New6dof");
    const ConfigNode& node = found ? *found : empty;
    if (debugOn()) {
        AR_LOG_DEBUG("configNode %s has %zu children", config.getName().c_str(), config.getNumChildren());
        AR_LOG_DEBUG("new6dofNode %s has %zu children", node.getName().c_str(), node.getNumChildren());
    }

    KeyReader r(node);
    // Read ahead of everything else because it decides which defaults apply. Those must be in
    // place before the other reads, or they would overwrite configured values.
    r.read("NCC.enabled", NCC.enabled);
    if (!r.ok())
        return false;
    if (NCC.enabled) {
        Map.maxKeyframes = 1500;
        // Unlike maxKeyframes, this value has no key among the reads below, so init leaves it at
        // 15 in NCC mode.
        Map.targetAssignedFeaturesMono = 15;
    } else {
        if (debugOn())
            AR_LOG_DEBUG("Changing some config defaults for descriptor mode");
        // All the defaults in this branch have keys that are read later, so a configuration can
        // still override them; a harrisThreshold of 80 there replaces the 50.
        KeypointDetector.InterestPointFilter.maskShift = 1;
        Map.maxKeyframes = 1500;
        Descriptor.orientationWeighting = 2.0f;
        IMU.maxDuration = 5.0f;
        KeypointDetector.changeRate = 0.2f;
        KeypointDetector.harrisThreshold = 50;
        KeypointDetector.kpDetector = 4;
    }

    r.read("FeatureMeasurement.localizationErrorStd", FeatureMeasurement.localizationErrorStd, 0.1f, 10.0f, "0.1...10");
    r.read("FeatureMeasurement.epipolarErrorThreshPixels", FeatureMeasurement.epipolarErrorThreshPixels, 0.1f, 10.0f,
           "0.1...10");

    r.read("IMU.useIMUPredictions", IMU.useIMUPredictions);
    r.read("IMU.weightR", IMU.weightR);
    r.read("IMU.weightV", IMU.weightV);
    r.read("IMU.weightT", IMU.weightT);
    r.read("IMU.gravityDirection_s", IMU.gravityDirection_s);
    r.read("IMU.weightAll", IMU.weightAll);
    // A positive magnitude: 9.81 passes, while 9.6 or -9.81 makes init fail.
    r.read("IMU.gravity", IMU.gravity, 9.7f, 9.9f, "9.7...9.9");
    r.read("IMU.maxDuration", IMU.maxDuration, 0.02f, 100000.0f, "0.02...100000");

    r.read("LoopCloser.enabled", LoopCloser.enabled);
    r.read("LoopCloser.minKeypoints", LoopCloser.minKeypoints);
    r.read("LoopCloser.minTrackablePoints", LoopCloser.minTrackablePoints);

    r.read("Map.minMatchesBeforeNewKF", Map.minMatchesBeforeNewKF, 2, 250, "2...250");
    r.read("Map.minNumLinks", Map.minNumLinks, 2, 50, "2...50");
    r.read("Map.onlyKeepLocalMap", Map.onlyKeepLocalMap);
    // Unlike the keys read through readEnum, this selector is an int and is range-checked, so 7
    // fails init instead of being stored.
    r.read("Map.KFSelectionStrategy", Map.KFSelectionStrategy, 0, 6, "0...6");
    r.read("Map.maxCachedImageSizeMB", Map.maxCachedImageSizeMB, 10, 10000, "10...10000");
    r.read("Map.maxViewSinceLastTracked", Map.maxViewSinceLastTracked, 0, 10000, "0...10000");
    r.read("Map.targetAssignedFeatures", Map.targetAssignedFeatures, 5, 500, "5...500");
    r.read("Map.maxKeyframes", Map.maxKeyframes, 2, 5000, "2...5000");
    r.read("Map.fractionOverlap", Map.fractionOverlap, 0.05f, 0.8f, "0.05...0.8");
    r.read("Map.minAngleBetweenOverlappingKfDegrees", Map.minAngleBetweenOverlappingKfDegrees, 1.0f, 360.0f,
           "1...360");
    r.read("Map.minTrackedFeatToKeep", Map.minTrackedFeatToKeep, 2, 250, "2...250");
    r.read("Map.targetObsPerFeat", Map.targetObsPerFeat, 2, 250, "2...250");
    r.read("Map.minActiveWindowLength", Map.minActiveWindowLength, 2, 10, "2...10");
    r.read("Map.activeWindowDuration", Map.activeWindowDuration, 0.01f, 1.0f, "0.01...1");
    r.read("Map.minComponentSize", Map.minComponentSize, 1, 1000, "1...1000");

    r.read("Reanchoring.enabled", Reanchoring.enabled);
    r.read("Reanchoring.targetDepth", Reanchoring.targetDepth, 0.1f, 100.0f, ".1f...100");
    r.read("Reanchoring.cameraPenalty", Reanchoring.cameraPenalty, 0.0f, 100.0f, "0...100");
    r.read("Reanchoring.improvementFraction", Reanchoring.improvementFraction, 0.0f, 1.0f, "0...1");

    auto& bmo = BackgroundMapOptimizer;
    r.read("BackgroundMapOptimizer.enabled", bmo.enabled);
    r.read("BackgroundMapOptimizer.deterministic", bmo.deterministic);
    r.read("BackgroundMapOptimizer.robustIMUConstraint", bmo.robustIMUConstraint);
    r.read("BackgroundMapOptimizer.slidingWindowLength", bmo.slidingWindowLength, 2, 10000, "2...10000");
    r.read("BackgroundMapOptimizer.maxMapPointsInOptimization", bmo.maxMapPointsInOptimization, 2, 10000000,
           "2...10000000");
    r.read("BackgroundMapOptimizer.maxIters", bmo.maxIters, 1, 1000, "1...1000");
    r.readEnum("BackgroundMapOptimizer.robustMode", bmo.robustMode);
    r.read("BackgroundMapOptimizer.useIMULocalConstraints", bmo.useIMULocalConstraints);
    r.read("BackgroundMapOptimizer.deterministicOptimizerKFPerFrame", bmo.deterministicOptimizerKFPerFrame);
    r.read("BackgroundMapOptimizer.useADConstraints", bmo.useADConstraints);
    r.read("BackgroundMapOptimizer.maxTotalConstraints", bmo.maxTotalConstraints, 10, 10000000, "10...10000000");

    r.readEnum("HRP.algorithm", HRP.algorithm);
    r.read("HRP.logUpdates", HRP.logUpdates);
    r.read("HRP.Ki_v", HRP.Ki_v);
    r.read("HRP.Kp_v", HRP.Kp_v);
    r.read("HRP.Kd_v", HRP.Kd_v);
    r.read("HRP.Ki_a", HRP.Ki_a);
    r.read("HRP.Kp_a", HRP.Kp_a);
    r.read("HRP.Kd_a", HRP.Kd_a);
    r.read("HRP.Ki_w", HRP.Ki_w);
    r.read("HRP.Kp_w", HRP.Kp_w);
    r.read("HRP.Kd_w", HRP.Kd_w);
    r.read("HRP.minSpeedForCorrectionReduction", HRP.minSpeedForCorrectionReduction);
    r.read("HRP.speedCorrectionRate", HRP.speedCorrectionRate);
    r.read("HRP.threeDoFAccelDamping", HRP.threeDoFAccelDamping, 0.0f, 10.0f, "0...10");
    r.read("HRP.threeDoFDamping", HRP.threeDoFDamping, 0.0f, 10.0f, "0...10");

    r.read("Reset.enabled", Reset.enabled);
    r.read("Reset.minTimeToReset", Reset.minTimeToReset, 0.0f, 10.0f, "0...10");
    r.read("Reset.minDistanceToReset", Reset.minDistanceToReset, 0.0f, 1.0f, "0...1");
    r.read("Reset.numMapFeatForOptimizerSuccess", Reset.numMapFeatForOptimizerSuccess, 1, 20, "1...20");
    r.read("Reset.pqIn3dof", Reset.pqIn3dof);

    auto& kd = KeypointDetector;
    r.read("KeypointDetector.harrisThreshold", kd.harrisThreshold, 10, 10000, "10...10000");
    r.read("KeypointDetector.tarqHarrisThreshold", kd.tarqHarrisThreshold, 1, 100000, "1...100000");
    r.read("KeypointDetector.tarqRobustness", kd.tarqRobustness, 1, 255, "1...255");
    r.read("KeypointDetector.changeRate", kd.changeRate, 0.0f, 0.5f, "0...0.5");
    r.read("KeypointDetector.minThreshold", kd.minThreshold, 0.001f, 1.0f, "0.001...1");
    r.read("KeypointDetector.adaptiveKeypointDetect", kd.adaptiveKeypointDetect);
    // Replaces the descriptor-mode default of 4 when present; the value 2 makes isUsingIlmo return
    // true.
    r.readEnum("KeypointDetector.kpDetector", kd.kpDetector);
    r.read("KeypointDetector.fractionToReturn", kd.fractionToReturn, 0.01f, 1.0f, "0.01...1");
    r.read("KeypointDetector.preseveNRKeypoints", kd.preseveNRKeypoints);
    r.read("KeypointDetector.filterNRDetections", kd.filterNRDetections);
    r.read("KeypointDetector.adaptiveTarget", kd.adaptiveTarget, 5, 1000, "5...1000");
    r.read("KeypointDetector.InterestPointFilter.maskShift", kd.InterestPointFilter.maskShift, 1, 4, "1...4");
    r.read("KeypointDetector.InterestPointFilter.maxPointsPerCell", kd.InterestPointFilter.maxPointsPerCell, 1, 64,
           "1...64");

    auto& ne = NormalEstimation;
    r.read("NormalEstimation.enabled", ne.enabled);
    r.read("NormalEstimation.average", ne.average);
    r.read("NormalEstimation.numNewObs", ne.numNewObs, 1, 100, "1...100");
    // PatchNormalEstimator::isInFront accepts a normal only if its dot product with each view
    // direction exceeds this. For unit vectors the upper bound of 0.9 means an angle below about
    // 26 degrees.
    r.read("NormalEstimation.cosAngle", ne.cosAngle, -1.0f, 0.9f, "-1...0.9");
    r.read("NormalEstimation.numKeyframesToSearch", ne.numKeyframesToSearch, 1, 100, "1...100");
    r.read("NormalEstimation.numNormalsToSearch", ne.numNormalsToSearch, 2, 1000, "2...1000");

    r.read("Stereo.minDepth", Stereo.minDepth, 0.001f, 0.5f, "0.001...0.5");
    r.read("Stereo.distanceToEpipolarLinePixels", Stereo.distanceToEpipolarLinePixels, 0.5f, 5.0f, "0.5...5");

    auto& d = Descriptor;
    r.read("Descriptor.maxMatchStrength_QSD4", d.maxMatchStrength_QSD4, 10000.0f, 1000000.0f, "10000...1000000");
    r.read("Descriptor.maxMatchStrength_NewRelocator", d.maxMatchStrength_NewRelocator, 0.1f, 100.0f, "0.1...100");
    r.read("Descriptor.relativeMatchStrengthForAmbiguous", d.relativeMatchStrengthForAmbiguous, 0.0f, 1.0f, "0...1");
    r.read("Descriptor.searchRadiusPixels", d.searchRadiusPixels, -1.0f, 50.0f, "-1...50");
    // Both bounds are 0, so any other configured mode makes init fail.
    r.read("Descriptor.updateMode", d.updateMode, 0, 0, "0...0");
    r.read("Descriptor.useOrientation", d.useOrientation);
    r.read("Descriptor.orientationWeighting", d.orientationWeighting, 0.0f, 1000.0f, "0...1000");
    r.read("Descriptor.minOrientationErr", d.minOrientationErr, 0.0f, 1.0f, "0...1");
    r.read("Descriptor.useNewRelocatorDescriptor", d.useNewRelocatorDescriptor);
    r.read("Descriptor.orientationEstThreshold", d.orientationEstThreshold, 1, 100000, "1...100000");

    r.read("NCC.levels", NCC.levels, 1, MAX_LEVELS, "1...MAX_LEVELS");
    // stereoMatchThreshold subtracts this from 127, so the range accepted here maps to thresholds
    // from 117 down to 1.
    r.read("NCC.minMatchStrength", NCC.minMatchStrength, 10.0f, 126.0f, "10...126");
    r.read("NCC.matchDiffForAmbiguous", NCC.matchDiffForAmbiguous, 1.0f, 100.0f, "1...100");
    r.read("NCC.support2x2tiles", NCC.support2x2tiles);
    r.read("NCC.adaptive", NCC.adaptive);
    r.read("NCC.adaptiveThresh", NCC.adaptiveThresh, 0.1f, 2.0f, "0.1...2.0");
    r.read("NCC.useIlmo", NCC.useIlmo);
    r.read("NCC.maxTarqRobustness", NCC.maxTarqRobustness, 0, 5, "0...5");
    r.read("NCC.useNCCforStereoMatching", NCC.useNCCforStereoMatching);

    auto& log = Logging;
    r.read("Logging.debugOutput", log.debugOutput);
    // Any failure so far must return before the next step, which deletes files on disk: a
    // configuration rejected by now leaves the old debug directory alone, one rejected further
    // down does not.
    if (!r.ok())
        return false;
    renewDebugDirectory(log.debugOutput);
    r.read("Logging.logJson", log.logJson);
    r.read("Logging.logStereoMatchingImages", log.logStereoMatchingImages);
    r.read("Logging.logResidualImages", log.logResidualImages);
    r.read("Logging.logTrackHistoryImages", log.logTrackHistoryImages);
    r.read("Logging.logTrackingImages", log.logTrackingImages);
    r.read("Logging.logKeypointDetectionImages", log.logKeypointDetectionImages);
    r.read("Logging.logMapFrequency", log.logMapFrequency, -1, 10000, "-1...10000");
    r.read("Logging.logMapBeforeAfter", log.logMapBeforeAfter);
    r.read("Logging.statsOutputDir", log.statsOutputDir);
    if (!r.ok())
        return false;
    addSlash(log.statsOutputDir);
    r.read("Logging.logPerFrame", log.logPerFrame);
    // This key is addressed from the configuration root rather than from the New6dof section,
    // hence a second reader with its own flag.
    KeyReader root(config);
    // A failure in the first reader skips this read too. The test below does not see it; the one
    // after the last read does, because r does nothing in between.
    if (r.ok())
        root.read("SFConfig.Logging.JSONfilename", log.jsonOutputPath);
    if (!root.ok())
        return false;

    auto& sw = SWOptimization;
    r.read("SWOptimization.SWKeyframeSelectionMode", sw.SWKeyframeSelectionMode, 0, 1, "0...1");
    r.read("SWOptimization.robustIMUConstraint", sw.robustIMUConstraint);
    r.read("SWOptimization.slidingWindowLength", sw.slidingWindowLength, 1, 1000, "1...1000");
    r.read("SWOptimization.maxMapPointsInOptimization", sw.maxMapPointsInOptimization, 0, 1000000000, "0...1000000000");
    r.read("SWOptimization.reprojectionErrorThresholdSigma", sw.reprojectionErrorThresholdSigma, 0.0f, 1000.0f,
           "0...1000");
    r.read("SWOptimization.maxIters", sw.maxIters, 1, 100, "1...100");
    r.readEnum("SWOptimization.robustMode", sw.robustMode);
    r.readEnum("SWOptimization.robustModeForLatest", sw.robustModeForLatest);
    r.read("SWOptimization.useIMULocalConstraints", sw.useIMULocalConstraints);
    r.read("SWOptimization.maxPropOutliersToRemove", sw.maxPropOutliersToRemove, 0.0f, 1.0f, "0...1");
    r.read("SWOptimization.repeatWhenOutliersRemoved", sw.repeatWhenOutliersRemoved);
    r.read("SWOptimization.useADConstraints", sw.useADConstraints);
    r.read("SWOptimization.thresholdForIMU", sw.thresholdForIMU);
    r.read("SWOptimization.thresholdForResiduals", sw.thresholdForResiduals);
    r.read("SWOptimization.velocityWeight", sw.velocityWeight);
    // An infinite weight would pass the optimiser's "above 0" test and swamp its system.
    if (!std::isfinite(sw.velocityWeight)) {
        // NaN lands here too. Unlike the range checks this does not fail init, and the resulting 0
        // makes the VelocityConstraint constructor report its weight.
        AR_LOG_WARNING("SWOptimization.velocityWeight=%f is not finite: 0 is used", double(sw.velocityWeight));
        sw.velocityWeight = 0.0f;
    }
    r.read("SWOptimization.maxTotalConstraints", sw.maxTotalConstraints, 10, 1000000, "10...1000000");

    r.read("multithreaded", multithreaded);
    if (!r.ok())
        return false;

    uint32_t seed = 0;
    // Read directly instead of through KeyReader, because the next step has to tell a present key
    // from an absent one.
    const ParseResult seedRead = config.ifExistsGetDescendentAttribute("SFConfig.Features.randSeed", seed, nullptr);
    if (seedRead == ParseResult::ParseError)
        return false;
    // With no seed, or with a seed of 100, the parameters stay exactly as configured.
    if (seedRead == ParseResult::Exists && seed != 100) {
        if (debugOn())
            AR_LOG_DEBUG("Using SFConfig randseed to fuzz parameters");
        // The same seed and standard library give the same factors. Each factor is the next draw,
        // so reordering or inserting a line below changes the values that a given seed yields.
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> factor(0.9f, 1.1f);
        // The cast drops the fraction: 50 times 0.95 is 47.5 and becomes 47.
        const auto scaleInt = [&](int& v) { v = static_cast<int>(static_cast<float>(v) * factor(engine)); };
        scaleInt(KeypointDetector.harrisThreshold);
        scaleInt(KeypointDetector.adaptiveTarget);
        NCC.minMatchStrength *= factor(engine);
        NCC.matchDiffForAmbiguous *= factor(engine);
        FeatureMeasurement.localizationErrorStd *= factor(engine);
        SWOptimization.thresholdForResiduals *= factor(engine);
        SWOptimization.reprojectionErrorThresholdSigma *= factor(engine);
    }
    isInit = true;
    return true;
}

// The two limits live on different scales, 10000 to 1000000 against 0.1 to 100, so the one
// returned must belong to the descriptor in use.
float New6DOFParams::vectorMatchThreshold() const {
    return Descriptor.useNewRelocatorDescriptor ? Descriptor.maxMatchStrength_NewRelocator
                                                : Descriptor.maxMatchStrength_QSD4;
}

// Without NCC the vector threshold applies. With it, the result is either a fixed descriptor
// threshold or, if NCC also does the stereo matching, one derived from the minimum match strength.
float New6DOFParams::stereoMatchThreshold() const {
    if (!NCC.enabled)
        return vectorMatchThreshold();
    if (!NCC.useNCCforStereoMatching)
        return NCC.stereoDescriptorThreshold;
    // The stricter the required strength, the smaller the result: 100 gives 27 and 120 gives 7.
    return 127.0f - NCC.minMatchStrength;
}

bool New6DOFParams::isUsingIlmo() const {
    // Both settings below can come from the configuration, so an answer given before init could
    // change later.
    AR_ASSERT(isInit);
    return KeypointDetector.kpDetector == 2 || NCC.useIlmo;
}

} // namespace New6DOF
