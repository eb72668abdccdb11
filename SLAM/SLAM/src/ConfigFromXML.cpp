/*
 * Fills a configuration from an XML tree. read parses a file into a tree it owns, or
 * setExternalConfigNode lends one; set then passes a single KeyReader through the section
 * functions, which share its prefix and failure flag. A field whose key is absent mostly keeps the
 * caller's value, so defaults belong in the configuration before set runs. Derived values, caps
 * and overriding keys come after the keys they depend on, so the order of the reads matters. The
 * first failure turns the remaining reads into no-ops and set answers false, with earlier fields
 * already changed.
 */
#include "SLAM/ConfigFromXML.h"

#include "SLAM/Config.h"

#include "ConfigWords.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <cmath>
#include <cstddef>
#include <memory>
#include <string>

namespace SLAM {

namespace {

using AR::Common::ConfigNode;
using AR::Common::Logger;
using AR::Common::ParseResult;
using ConfigWords::Word;

// In these tables the number beside a word is cast straight into the field's enumeration by
// KeyReader::word, so it has to stay equal to the enumerator it stands for; nothing checks this at
// compile time.
constexpr Word kKeypointModes[] = {{"SCENE", 1}, {"OBJECT", 2}};
// Number 3 can also be reached without its word: readMapPointFinder assigns NEW_METHOD_RADIAL_DIST
// itself when accurate warping is on.
constexpr Word kPatchWarpingMethods[] = {{"OLD_METHOD", 0},
                                         {"NEW_METHOD", 1},
                                         {"NEW_METHOD_CENTRAL_DIFFERENCE", 2},
                                         {"NEW_METHOD_RADIAL_DIST", 3},
                                         {"ESM_METHOD", 4}};
// No word carries 0 or 1, so a file cannot select those values; a field that already holds one
// keeps it when the key is absent or its word is unknown.
constexpr Word kMapInitializerTrackers[] = {
    {"External", 2}, {"InitTracker", 3}, {"DepthMap", 4}, {"DepthMapWithTarget", 5}, {"Stereo", 6}};
// Shared by the ESMType keys of RelocatorSBI, ImageAlignmentTracker and AnytimeTracker, so a new
// word here becomes valid for all three.
constexpr Word kESMTypes[] = {{"SE2", 0}, {"Sim2", 1}};
// Matched with letter case counted, as is kReferenceMethods; the other tables are read with case
// ignored.
constexpr Word kWeightFunctions[] = {{"NONE", 0}, {"TUKEY", 1}, {"TUKEY_SINGLE", 2}, {"HUBER_SINGLE", 3}};
constexpr Word kReferenceMethods[] = {{"NORMAL", 1}, {"GRID", 0}};
constexpr Word kPointsModes[] = {{"regular", 0}, {"tracking", 1}};
// Kept apart from kPointsModes because it takes one word more, which Points.mode must not accept.
constexpr Word kICPPointsModes[] = {{"regular", 0}, {"tracking", 1}, {"normals", 2}};

// The process-wide logger level for one scope, put back however the scope ends.
class LogLevelScope {
public:
    // The member initialiser runs before the body, so mSaved holds the level from before the
    // change. The logger is shared by the process, so other threads log at the new level too while
    // the scope lasts.
    explicit LogLevelScope(Logger::LEVEL level) : mSaved(Logger::getInstance().getLevel()) {
        Logger::getInstance().setLevel(level);
    }
    // Runs on each way out of the enclosing block, so set needs no clean-up before its early
    // return.
    ~LogLevelScope() { Logger::getInstance().setLevel(mSaved); }
    // A copy would restore the level a second time, possibly over a level chosen after the first
    // restore.
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;

private:
    Logger::LEVEL mSaved;
};

// Whether letter case may differ between the text and a table word: with Ignored, "scene" matches
// "SCENE"; with Exact it does not.
enum class Case { Ignored, Exact };
// What a word missing from the table does: Keep leaves the field and reads on without a message
// here, Fail sets the same flag as a parse error and so ends the whole read.
enum class OtherWord { Keep, Fail };

// Keys below one prefix. After the first failure it reads and changes nothing,
// so everything after the failing key keeps its value.
class KeyReader {
public:
    // Stores a reference, not a copy, so the node has to outlive the reader. set meets this by
    // keeping both within one call.
    explicit KeyReader(const ConfigNode& node) : mNode(node) {}

    // Keys need no test of their own, but code that computes a field from others must ask this
    // first, or it would change values after a failure.
    bool ok() const { return !mFailed; }
    // Replaces the earlier prefix instead of extending it, and stays in force until the next call,
    // even across functions. It is joined to the name as it stands, so it must end in a dot:
    // "Vesk.SLAM." and "enabled" give "Vesk.SLAM.enabled".
    void prefix(const char* prefix) { mPrefix = prefix; }

    // True when the key is present and its value now in field.
    template <typename T>
    bool operator()(const char* name, T& field, const char* help = nullptr) {
        // Makes a failure final: later calls neither look at the node nor touch the field, which
        // lets the section functions run on without checks.
        if (mFailed)
            return false;
        // There are three outcomes: Exists answers true, ParseError sets the flag and answers
        // false, and any other result answers false with the reader still working. A caller that
        // must tell an absent key from a broken one therefore needs ok() as well.
        const ParseResult r = mNode.ifExistsGetDescendentAttribute(mPrefix + name, field, help);
        if (r == ParseResult::ParseError)
            mFailed = true;
        return r == ParseResult::Exists;
    }

    // An enumeration given as a word. With a default word the word (the key's
    // or the default) is always compared; without one only a present key's.
    template <typename E, size_t N>
    void word(const char* name, E& field, const Word (&words)[N], const char* defaultWord, Case letterCase,
              OtherWord other, const char* help = nullptr) {
        // Needed in addition to the test in operator(), because with a default word the comparison
        // below would otherwise go ahead without a read and overwrite the field.
        if (mFailed)
            return;
        // The text starts as the default word or, without one, as the word for the field's present
        // value; a key that exists replaces it.
        std::string text = defaultWord ? defaultWord : ConfigWords::wordOf(static_cast<uint32_t>(field), words);
        const bool present = (*this)(name, text, help);
        // Without a default word, an absent key ends here, so the field keeps its value even if no
        // table word stands for it. With one, an absent key goes on and resets the field: a mode
        // preset to OBJECT becomes SCENE when its key is missing.
        if (mFailed || (!defaultWord && !present))
            return;
        // Goes into the field just when match succeeds, so an unknown word can never store this
        // zero as if it were a choice.
        uint32_t value = 0;
        if (ConfigWords::match(text.c_str(), words, letterCase == Case::Ignored, value))
            field = static_cast<E>(value);
        else if (other == OtherWord::Fail)
            mFailed = true;
    }

private:
    // Borrowed from the caller of the constructor; the reader never frees or changes it.
    const ConfigNode& mNode;
    std::string mPrefix;
    // Never cleared once set, so a reader serves one pass over the tree and a new pass needs a new
    // reader.
    bool mFailed = false;
};

// The angle constant the trackers were tuned with (not the float nearest to pi).
float cosOfDegrees(float degrees) { return std::cos(degrees * 3.1415925f / 180.f); }

// Names may contain dots themselves, so small subsections are read here under the one prefix,
// without switching it for each.
void readGeneral(KeyReader& rd, Config_SLAM& s) {
    rd.prefix("Vesk.SLAM.");
    rd("enabled", s.enabled);
    rd("useThreadManager", s.useThreadManager);
    rd("networkLayerEnabled", s.networkLayerEnabled);
    rd("isVIOMapping", s.isVIOMapping);
    rd("connectivityThresh", s.connectivityThresh);
    rd("relativeDistThresh", s.relativeDistThresh);
    rd("relativeAngleThresh", s.relativeAngleThresh);
    rd("minMapPointCandidateToStartMap", s.minMapPointCandidateToStartMap);
    rd("Debug.MapDumpFolderPath.path", s.Debug.MapDumpFolderPath.path);
    rd("Debug.writeReferenceMap", s.Debug.writeReferenceMap);
    rd("RandomNumberGenerator.seed", s.RandomNumberGenerator.seed);
    rd("newMapPointSelectionMode.mode", s.newMapPointSelectionMode.mode);
    rd("ObservationCacheCfg.numObsCacheBlocks", s.ObservationCacheCfg.numObsCacheBlocks);
    rd("PopulateSliceFeaturesThresh.translation", s.PopulateSliceFeaturesThresh.translation);
    rd("PopulateSliceFeaturesThresh.rotation", s.PopulateSliceFeaturesThresh.rotation);
    rd("KPILogger.enabled", s.KPILogger.enabled);
    rd("KPILogger.extended", s.KPILogger.extended);
    std::string target;
    // The presence test matters: an absent key keeps the target bits the caller had, while a
    // present one starts again from 0 and adds a bit for each name found. "file,console" sets both
    // bits; "none" leaves 0.
    if (rd("KPILogger.target", target)) {
        // Any text naming a target selects it; one naming neither selects none.
        s.KPILogger.target = 0;
        if (AR::Common::StringTool::searchStringInString(target.c_str(), "file"))
            s.KPILogger.target |= KPI_TARGET_FILE;
        if (AR::Common::StringTool::searchStringInString(target.c_str(), "console"))
            s.KPILogger.target |= KPI_TARGET_CONSOLE;
    }
    rd("DataSender.ip", s.DataSender.ip);
}

// The keys below "Dynamic." land in flat fields of k, so key names and field names do not mirror
// each other here.
void readKeypointDetector(KeyReader& rd, Config_SLAM::Config_KeypointDetector& k) {
    rd.prefix("Vesk.SLAM.KeypointDetector.");
    // Having a default word, this key decides the mode even when it is missing: the field becomes
    // SCENE whatever the caller had put there. A word outside the table keeps the caller's value.
    rd.word("mode", k.mode, kKeypointModes, "SCENE", Case::Ignored, OtherWord::Keep,
            "Keypoint extraction mode: <SCENE> or OBJECT");
    rd("numLevels", k.numLevels);
    // One key feeds the thresholds of levels 0, 1 and 2; there is no key for a single level. If it
    // is absent, the three keep their separate values.
    if (rd("fastThreshold", k.fastThresholdLevel0,
           "Fixed value for FAST corner detection - ony used if dynamic.enabled is false!")) {
        // Copied from level 0 after the read, so a file value of 20 ends up as 20 in all three
        // levels.
        k.fastThresholdLevel2 = k.fastThresholdLevel0;
        k.fastThresholdLevel1 = k.fastThresholdLevel0;
    }
    rd("harrisThreshold", k.harrisThreshold);
    rd("maxPointsPerCell", k.maxPointsPerCell);
    rd("maxPoints", k.maxPoints);
    rd("Dynamic.enabled", k.dynamicEnabled);
    rd("Dynamic.lowSigma", k.lowSigma);
    rd("Dynamic.lowBarrier", k.lowBarrier);
    rd("Dynamic.medSigma", k.medSigma);
    rd("Dynamic.medBarrier", k.medBarrier);
    rd("Dynamic.highSigma", k.highSigma);
    rd("Dynamic.highBarrier", k.highBarrier);
    rd("Dynamic.boostSparseCells", k.boostSparseCells);
    rd("useRobustFastHarris", k.useRobustFastHarris);
    rd("skipPointFiltering", k.skipPointFiltering);
}

// Two keys compete for the warping method here, a flag and a word, and the flag has the last say.
void readMapPointFinder(KeyReader& rd, Config_SLAM::Config_MapPointFinder& f) {
    rd.prefix("Vesk.SLAM.MapPointFinder.");
    rd("useAccuratePatchWarping", f.useAccuratePatchWarping);
    rd("minContrast", f.minContrast);
    rd("limitNccBrightness", f.limitNccBrightness);
    rd("limitNccContrast", f.limitNccContrast);
    // An absent key selects NEW_METHOD, replacing any method the caller had preset.
    rd.word("patchWarpingMethod", f.patchWarpingMethod, kPatchWarpingMethods, "NEW_METHOD", Case::Ignored,
            OtherWord::Keep, "Patch warping method used in finding map points");
    // Has to follow the word, whose default would otherwise undo it. With the flag on, even an
    // explicit "ESM_METHOD" ends as NEW_METHOD_RADIAL_DIST. The test looks at the field and not at
    // the key's presence, so a flag preset by the caller counts too.
    if (rd.ok() && f.useAccuratePatchWarping)
        f.patchWarpingMethod = Config_SLAM::Config_MapPointFinder::NEW_METHOD_RADIAL_DIST;
    // The ESM settings are read whichever method was chosen above, so a file can hold them ready
    // without selecting that method.
    rd("ESMMethod.numModelParameters", f.ESMMethod.numModelParameters);
    // The key is looked up with exactly this spelling; changing the string would make existing
    // files lose the setting without any error.
    rd("ESMMethod.typeApperance", f.ESMMethod.typeApperance);
    rd("ESMMethod.patchSize", f.ESMMethod.patchSize);
    rd("ESMMethod.maxIterations", f.ESMMethod.maxIterations);
    rd("ESMMethod.maxRMSE", f.ESMMethod.maxRMSE);
}

// Two small sections read under the common prefix, with the section name as part of each key.
void readMapPointCacheAndCopier(KeyReader& rd, Config_SLAM& s) {
    rd.prefix("Vesk.SLAM.");
    rd("MapPointCache.percentageDropRandom", s.MapPointCache.percentageDropRandom);
    rd("MapPointCache.percentageDropByScore", s.MapPointCache.percentageDropByScore);
    rd("MapCopier.maxKeyframes", s.MapCopier.maxKeyframes);
    rd("MapCopier.minObservationsRatio", s.MapCopier.minObservationsRatio);
    rd("MapCopier.minSharedObservations", s.MapCopier.minSharedObservations);
    rd("MapCopier.includeSecondLevelNeighbors", s.MapCopier.includeSecondLevelNeighbors);
}

// The three cosine fields must hold degrees on entry, because an absent key converts whatever is
// in the field. 60 becomes about 0.5; passing the same configuration through again without
// resetting it would turn 0.5 into about 0.99996.
void readInitializationTracker(KeyReader& rd, Config_SLAM::Config_Tracker& t) {
    auto& it = t.InitializationTracker;
    rd.prefix("Vesk.SLAM.Tracker.InitializationTracker.");
    // The keys are angles in degrees; the fields become cosines, present or not.
    rd("cosMinAngleForRobustPoint", it.cosMinAngleForRobustPoint);
    // After a failed read the field is left in degrees, in keeping with the rule that nothing
    // changes from the failing key on.
    if (rd.ok())
        it.cosMinAngleForRobustPoint = cosOfDegrees(it.cosMinAngleForRobustPoint);
    rd("cosMinAngleForTriangulation", it.cosMinAngleForTriangulation);
    // The same conversion as above; a larger angle in the file gives a smaller cosine, so
    // comparisons against this field run the opposite way to comparisons of angles.
    if (rd.ok())
        it.cosMinAngleForTriangulation = cosOfDegrees(it.cosMinAngleForTriangulation);
    rd("cosMinAngleForEssentialMatrixPose", it.cosMinAngleForEssentialMatrixPose);
    // The cosine of 90 degrees minus the angle is its sine: 30 in the file gives cos(60), about
    // 0.5. This field therefore grows with the angle, unlike the two before it.
    if (rd.ok())
        it.cosMinAngleForEssentialMatrixPose = cosOfDegrees(90.f - it.cosMinAngleForEssentialMatrixPose);
    rd("updateThreshold", it.updateThreshold);
    rd("minInitialPoints", it.minInitialPoints);
    rd("maxPointsPerCell", it.maxPointsPerCell);
    rd("maxLostPointRatio", it.maxLostPointRatio);
    rd("continuousModeEnabled", it.continuousModeEnabled);
    rd("motionThreshold", it.motionThreshold);
    rd("esmEnabled", it.esmEnabled);
    rd("motionModelEnabled", it.motionModelEnabled);
    rd("searchTwice", it.searchTwice);
    rd("stopSearchTwiceRatio", it.stopSearchTwiceRatio);
    rd("enabledTukey", it.enabledTukey);
    rd("fixedMaxTukeyErr", it.fixedMaxTukeyErr);

    // ImagePoint belongs to the tracker itself, so the prefix steps up one level for this key
    // before going down to the verifier.
    rd.prefix("Vesk.SLAM.Tracker.");
    rd("ImagePoint.nccScoreMinimum", t.ImagePoint.nccScoreMinimum);

    // The verifier's own limits come first; its last key, minAngleDeg, reaches back into the
    // enclosing tracker's fields.
    auto& v = it.Verifier;
    rd.prefix("Vesk.SLAM.Tracker.InitializationTracker.Verifier.");
    rd("confidence", v.confidence);
    rd("outlierRate", v.outlierRate);
    rd("minIterations", v.minIterations);
    rd("maxIterations", v.maxIterations);
    rd("checkForRepeatedCorrespondences", v.checkForRepeatedCorrespondences);
    rd("homographyEnabled", v.homographyEnabled);
    rd("essentialmatrixEnabled", v.essentialmatrixEnabled);
    rd("maxErrPix", v.maxErrPix);
    // Read after the cosine keys, so it wins over the first two.
    float minAngleDeg = 8.f;
    // The starting value of 8 is never applied by itself: with the key absent the block is skipped
    // and the cosines computed above stand.
    if (rd("minAngleDeg", minAngleDeg,
           "The minimum angle in degrees of points between two cameras to be considered for pose estimation")) {
        // The factor is pi / 180. For 8 degrees a is about 0.1396, the robust-point cosine about
        // 0.9903, and the triangulation cosine, taken at 0.666 of the angle or 5.33 degrees, about
        // 0.9957. The essential-matrix field is not touched.
        const float a = minAngleDeg * 0.017453292f;
        it.cosMinAngleForRobustPoint = std::cos(a);
        it.cosMinAngleForTriangulation = std::cos(0.666f * a);
    }
}

// Reads the map tracker's parts and then its own keys. t is passed instead of t.MapTracker because
// the MapPoint scores lie beside it, not inside it.
void readMapTracker(KeyReader& rd, Config_SLAM::Config_Tracker& t) {
    auto& mt = t.MapTracker;
    auto& icp = mt.ICPKeyframeTracker;
    rd.prefix("Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.");
    rd("enabled", icp.enabled);
    rd("nrUsedKeyframes", icp.nrUsedKeyframes);
    rd("maxScale", icp.maxScale);
    rd("maxVisualPoints", icp.maxVisualPoints);
    rd("poseRefinementWeight", icp.poseRefinementWeight);
    rd("standaloneEnabled", icp.standaloneEnabled);
    rd("standaloneMaxRMSE", icp.standaloneMaxRMSE);
    rd("minInitFrameCoverage", icp.minInitFrameCoverage);
    rd("minFrameCoverage", icp.minFrameCoverage);
    rd("minRatioOfInliers", icp.minRatioOfInliers);
    rd("maxConditionNumber", icp.maxConditionNumber);
    rd("numKeyframesForConditionNum", icp.numKeyframesForConditionNum);
    rd("useDenseVerification", icp.useDenseVerification);
    rd("sensorNoiseRange", icp.sensorNoiseRange);
    rd("maxDepthMapMisalignment", icp.maxDepthMapMisalignment);
    rd("maxMotionDistancePerFrame", icp.maxMotionDistancePerFrame);
    rd("useRapvis", icp.useRapvis);
    // This sum has no key of its own and is recomputed from the two fields whether or not their
    // keys were present, so a value preset by the caller does not survive. 0.02 and 0.03 give
    // 0.05.
    if (rd.ok())
        icp.sensorNoisePlusMisalignment = icp.sensorNoiseRange + icp.maxDepthMapMisalignment;
    // There is no default word, so the <TUKEY> of the help text is not applied here: an absent key
    // keeps the field. As case counts, "tukey" is an unknown word and keeps it too.
    rd.word("weightFunction", icp.weightFunction, kWeightFunctions, nullptr, Case::Exact, OtherWord::Keep,
            "which weight function to use <TUKEY> (NONE, TUKEY = Tukey per constraint, TUKEY_SINGLE = one Tukey for "
            "all, HUBER_SINGLE = one Huber for all)");
    // Caps the count at the number of keyframes in use, which must be read beforehand: with
    // nrUsedKeyframes 3, a count of 5 becomes 3 and a count of 2 stays.
    if (rd.ok() && icp.numKeyframesForConditionNum > icp.nrUsedKeyframes)
        icp.numKeyframesForConditionNum = icp.nrUsedKeyframes;

    auto& fusion = mt.ICPFusionTracker;
    rd.prefix("Vesk.SLAM.Tracker.MapTracker.ICPFusionTracker.");
    rd("enabled", fusion.enabled);
    rd("standaloneEnabled", fusion.standaloneEnabled);
    rd("optimized", fusion.optimized);
    rd("pixelStep", fusion.pixelStep);

    // The two score keys are named below Tracker, not below MapTracker, hence the short detour to
    // a higher prefix.
    rd.prefix("Vesk.SLAM.Tracker.");
    rd("MapPoint.nccScoreMinimum", t.MapPoint.nccScoreMinimum);
    rd("MapPoint.nccScoreGood", t.MapPoint.nccScoreGood);

    auto& mp = mt.MapPointTracker;
    rd.prefix("Vesk.SLAM.Tracker.MapTracker.MapPointTracker.");
    rd("enabled", mp.enabled);
    rd("useNccWeights", mp.useNccWeights);
    rd("useScreenPosWeights", mp.useScreenPosWeights);
    rd("fastMultipleHypotheses", mp.fastMultipleHypotheses);
    rd("earlyGiveUp", mp.earlyGiveUp);
    rd("frameRateAdaption", mp.frameRateAdaption);
    rd("adaptNCCThresholds", mp.adaptNCCThresholds);
    rd("depthMapAccuracyMinAbs", mp.depthMapAccuracyMinAbs);
    rd("depthMapAccuracyRelative", mp.depthMapAccuracyRelative);
    rd("firstLevelRadius", mp.firstLevelRadius);
    rd("firstLevelMaxMatches", mp.firstLevelMaxMatches);
    rd("firstLevelMaxTestsRatio", mp.firstLevelMaxTestsRatio);
    rd("anyLevelRadius", mp.anyLevelRadius);
    rd("anyLevelMaxMatches", mp.anyLevelMaxMatches);
    rd("anyLevelMaxTestsRatio", mp.anyLevelMaxTestsRatio);
    rd("refinementRadius", mp.refinementRadius);
    rd("refinementMaxMatches", mp.refinementMaxMatches);
    rd("refinementMaxTestsRatio", mp.refinementMaxTestsRatio);
    rd("pushSearchRadius", mp.pushSearchRadius);
    rd("nccVarianceThreshold", mp.nccVarianceThreshold);
    rd("adaptSearchRadius", mp.adaptSearchRadius);
    rd("minTrackingNum", mp.minTrackingNum);
    rd("minGoodTrackedPointNum", mp.minGoodTrackedPointNum);
    rd("minTrackedPointsWithImgPtsTracking", mp.minTrackedPointsWithImgPtsTracking);
    rd("useMultiCorrespondencesSearch", mp.useMultiCorrespondencesSearch);
    rd("maxMultiCorrespondencesPerPoint", mp.maxMultiCorrespondencesPerPoint);
    // A larger request is lowered to 3 without a message; 0 to 3 pass unchanged. The cap also
    // applies to a value the caller preset, since it does not ask whether the key was present.
    if (rd.ok() && mp.maxMultiCorrespondencesPerPoint > 3u)
        mp.maxMultiCorrespondencesPerPoint = 3u;
    rd("enableMultiThreadedRefinement", mp.enableMultiThreadedRefinement);
    rd("numWorkerThreads", mp.numWorkerThreads);
    // These keys spell out their subsection, so the prefix of the map-point tracker can stay in
    // force.
    auto& tpv = mp.TrackedPointsVerifier;
    rd("TrackedPointsVerifier.enabled", tpv.enabled);
    rd("TrackedPointsVerifier.maxIterations", tpv.maxIterations);
    rd("TrackedPointsVerifier.maxChecks", tpv.maxChecks);
    rd("TrackedPointsVerifier.maxErr", tpv.maxErr);
    rd("TrackedPointsVerifier.maxErrRelaxed", tpv.maxErrRelaxed);
    rd("TrackedPointsVerifier.minPts", tpv.minPts);
    rd("TrackedPointsVerifier.maxRefineErr", tpv.maxRefineErr);
    rd("TrackedPointsVerifier.maxRefineErrRelaxed", tpv.maxRefineErrRelaxed);
    rd("TrackedPointsVerifier.minRefinePts", tpv.minRefinePts);
    rd("TrackedPointsVerifier.maxPasses", tpv.maxPasses);

    auto& ip = mt.ImagePointTracker;
    rd.prefix("Vesk.SLAM.Tracker.MapTracker.ImagePointTracker.");
    rd("legacyMatchingMode", ip.legacyMatchingMode);
    rd("minScoreDist", ip.minScoreDist);
    rd("generateDebugStr", ip.generateDebugStr);
    rd("PoseTracking.enabled", ip.PoseTracking.enabled);
    rd("PoseTracking.maxPixCov", ip.PoseTracking.maxPixCov);
    rd("PoseTracking.maxMatches", ip.PoseTracking.maxMatches);

    // Back to the parent prefix, which the bare keys below depend on.
    rd.prefix("Vesk.SLAM.Tracker.MapTracker.");
    rd("MapPointWithDepthTracker.enabled", mt.MapPointWithDepthTracker.enabled);
    rd("MapPointWithDepthTracker.poseRefinementWeight", mt.MapPointWithDepthTracker.poseRefinementWeight);
    // Many sections use the bare name "enabled", and the prefix alone tells them apart. A line
    // moved under another prefix would still compile but fill this field from a different switch.
    rd("enabled", mt.enabled);
    rd("numScales", mt.numScales);
    rd("useWeightedErrorReport", mt.useWeightedErrorReport);
    rd("useOldQualityMetric", mt.useOldQualityMetric);
    rd("useDistributionErrorQualityMetric", mt.useDistributionErrorQualityMetric);
    rd("PoseRefiner.annealingIterations", mt.PoseRefiner.annealingIterations);
    rd("PoseRefiner.annealingSigmaPix", mt.PoseRefiner.annealingSigmaPix);
}

// Reads more than the tracker: Renderables.enabled and the MapGraph threshold are picked up here
// as well. The functions it calls leave their own prefix behind, so a new prefix is set after each
// of them.
void readTracker(KeyReader& rd, Config_SLAM& s) {
    auto& t = s.Tracker;
    auto& p1d = t.Point1DInformationFilter;
    rd.prefix("Vesk.SLAM.Tracker.Point1DInformationFilter.");
    // The answers of these four reads are kept because the progress limits further down depend on
    // which keys the file gave, something the field values cannot show.
    const bool robustVariance = rd(
        "maxInvDepthVarianceRobustnessCheck", p1d.maxInvDepthVarianceRobustnessCheck,
        "Image point inverse depth estimate variance must be less than this to be classified as robust <0.0035>");
    rd("maxInvDepthVarianceRobustnessInterimCheck", p1d.maxInvDepthVarianceRobustnessInterimCheck);
    // If this key is absent but maxInvDepthVarianceRobustnessCheck is given, the field becomes 75
    // times that value: 0.0035 gives 0.2625. If neither is given, the caller's value stays.
    const bool progressVariance = rd("maxProgressVarianceCheck", p1d.maxProgressVarianceCheck,
                                     "Image point inverse depth estimate variance must be less than this to be "
                                     "classified as having made progress <75*maxInverseDepthRobustnessCheck>");
    const bool robustCount =
        rd("minNumMeasurementsRobustnessCheck", p1d.minNumMeasurementsRobustnessCheck,
           "Number of measurements of image point must be greater than this to be classified as robust <6>");
    // Derived in the same manner when absent, from the robustness count less two.
    const bool progressCount =
        rd("minNumMeasurementsProgressCheck", p1d.minNumMeasurementsProgressCheck,
           "Number of measurements of image point must be greater than this to be classified as having made "
           "progress <minNumMeasurementsRobustnessCheck-2>");
    rd("minNumMeasurementsForPositionUpdate", p1d.minNumMeasurementsForPositionUpdate);
    rd("randomizeNoise", p1d.randomizeNoise);

    // Runs before the derived limits are set, so a failure in this section also leaves those
    // limits as they were.
    readInitializationTracker(rd, t);

    rd.prefix("Vesk.SLAM.");
    rd("Tracker.enabled", t.enabled);
    rd("Tracker.forceOutputExternalPose", t.forceOutputExternalPose);
    rd("Tracker.relocateFromExternalTracker", t.relocateFromExternalTracker);
    rd("Tracker.relocateOnApproximateTracking", t.relocateOnApproximateTracking);
    rd("Tracker.generateTrackingMask", t.generateTrackingMask);
    rd("Tracker.logPostedPoses", t.logPostedPoses);
    rd("Renderables.enabled", s.Renderables.enabled);

    // A robustness limit given alone also sets the progress limit.
    if (rd.ok() && robustVariance && !progressVariance)
        p1d.maxProgressVarianceCheck = 75.f * p1d.maxInvDepthVarianceRobustnessCheck;
    // The floor of 1 guards the unsigned subtraction, which would give 0 for a count of 2 and wrap
    // to a huge number below that. A count of 6 gives 4, 3 gives 1, and 2, 1 or 0 give 1 as well.
    if (rd.ok() && robustCount && !progressCount)
        p1d.minNumMeasurementsProgressCheck =
            p1d.minNumMeasurementsRobustnessCheck > 2u ? p1d.minNumMeasurementsRobustnessCheck - 2u : 1u;

    auto& mi = t.MapInitializer;
    rd.prefix("Vesk.SLAM.Tracker.MapInitializer.");
    // Without a default word an absent key leaves the caller's choice, including a value that has
    // no word in the table. An unknown word does the same.
    rd.word("tracker", mi.tracker, kMapInitializerTrackers, nullptr, Case::Ignored, OtherWord::Keep,
            "Type of tracker to use for map initialization: <External>, InitTracker, DepthMap or DepthMapWithTarget");
    rd("framesToSkip", mi.framesToSkip);
    rd("addInitialTargetCorrespondencesToMap", mi.addInitialTargetCorrespondencesToMap);
    rd("makeInitialTargetCorrespondencesConstant", mi.makeInitialTargetCorrespondencesConstant);
    rd("enforceAccelerometerInDepthmapInit", mi.enforceAccelerometerInDepthmapInit);
    rd("requestAdditionalCorrespondences", mi.requestAdditionalCorrespondences);
    rd("acceptAnyInitialPose", mi.acceptAnyInitialPose);
    rd("estimateWorldCoordinateFrame", mi.estimateWorldCoordinateFrame);

    auto& sbi = t.RelocatorSBI;
    rd.prefix("Vesk.SLAM.Tracker.RelocatorSBI.");
    rd("enabled", sbi.enabled);
    // An unknown motion model keeps the present one and does not end the read.
    rd.word("ESMType", sbi.ESMType, kESMTypes, nullptr, Case::Ignored, OtherWord::Keep,
            "Motion model used in ESM, can be SE2 or Sim2.");
    rd("maxError", sbi.maxError);

    readMapTracker(rd, t);

    // Needed because readMapTracker left the prefix at its own section. The wide prefix lets keys
    // of three different subsections be read without switching again.
    rd.prefix("Vesk.SLAM.");
    rd("Tracker.Point1DInformationFilter.computeWorld3DCovariance", p1d.computeWorld3DCovariance);
    rd("Tracker.MapTracker.TrackingMaskPath.path", t.MapTracker.TrackingMaskPath.path);
    rd("MapGraph.essentialGraphThreshold", s.MapGraph.essentialGraphThreshold);

    auto& ia = t.ImageAlignmentTracker;
    rd.prefix("Vesk.SLAM.Tracker.ImageAlignmentTracker.");
    rd("enabled", ia.enabled);
    rd("useTrackingStats", ia.useTrackingStats);
    rd("createPrior", ia.createPrior);
    rd("maxFrames", ia.maxFrames);
    rd("maxError", ia.maxError);
    rd("imageSize", ia.imageSize);
    rd("minOverlap", ia.minOverlap);
    // Reads the same words as the relocator's ESMType but into a field of its own; setting one
    // does not affect the other.
    rd.word("ESMType", ia.ESMType, kESMTypes, nullptr, Case::Ignored, OtherWord::Keep,
            "Alignment method: SE2 or Sim2");
    rd("tightenMaxError", ia.tightenMaxError);
    rd("maxReprojErrorToStore", ia.maxReprojErrorToStore);
    rd("minNumTrackedPointsToStore", ia.minNumTrackedPointsToStore);
    rd("minNumConsecutivesTrackedFrameToStore", ia.minNumConsecutivesTrackedFrameToStore);

    auto& at = t.AnytimeTracker;
    rd.prefix("Vesk.SLAM.Tracker.AnytimeTracker.");
    rd("enabled", at.enabled);
    rd("framesToSkip", at.framesToSkip);
    // The third independent ESMType; a file that wants one model throughout has to name it in all
    // three sections.
    rd.word("ESMType", at.ESMType, kESMTypes, nullptr, Case::Ignored, OtherWord::Keep,
            "Alignment method: SE2 or Sim2");
    rd("maxErr", at.maxErr);
    rd("minOverlap", at.minOverlap);
    rd("minOverlapToSwap", at.minOverlapToSwap);
    rd("minErrToSwap", at.minErrToSwap);
    rd("minConfForFixedRef", at.minConfForFixedRef);
    rd("minIntensityVarToTrack", at.minIntensityVarToTrack);

    auto& ks = t.KeyframeSelector;
    rd.prefix("Vesk.SLAM.Tracker.KeyframeSelector.");
    rd("newMode", ks.newMode);
    rd("minDistance", ks.minDistance);
    rd("minDistanceAngle", ks.minDistanceAngle);
    rd("minAngleAngle", ks.minAngleAngle);
    rd("minDistanceCoverage", ks.minDistanceCoverage);
    rd("minDistanceDepthCoverage", ks.minDistanceDepthCoverage);
    rd("minDepthCoverage", ks.minDepthCoverage);
    rd("framesDelayForCriteriaTrigger", ks.framesDelayForCriteriaTrigger);
    rd("addingKeyframesEnabled", ks.addingKeyframesEnabled);
    rd("enableTimeMode", ks.enableTimeMode);
    rd("timeMode", ks.timeMode);
    rd("timeModeFixedRate", ks.timeModeFixedRate);
    rd("checkImageForKeypoints", ks.checkImageForKeypoints);
    rd("maxKeyframesEverAdded", ks.maxKeyframesEverAdded);
    // Spelled with a small k in both key and field, unlike maxKeyframesActive in the coupler
    // section, so a line copied between the two sections needs its name adjusted.
    rd("maxkeyframesActive", ks.maxkeyframesActive);
    rd("numObsForLowFeatureScenario", ks.numObsForLowFeatureScenario);
    rd("numObsForHighFeatureScenario", ks.numObsForHighFeatureScenario);
    rd("minKeyframeDistanceForLowFeatureScenario", ks.minKeyframeDistanceForLowFeatureScenario);
    rd("minKeyframeAngleForLowFeatureScenario", ks.minKeyframeAngleForLowFeatureScenario);
    rd("minKeyframeDistanceForHighFeatureScenario", ks.minKeyframeDistanceForHighFeatureScenario);
    rd("minKeyframeAngleForHighFeatureScenario", ks.minKeyframeAngleForHighFeatureScenario);
    rd("maxAsyncStreamOffset", ks.maxAsyncStreamOffset);
    rd("useImagePointsLikeMapPoints", ks.useImagePointsLikeMapPoints);
    // Uses the table that parseKeyframeDistanceCheckMode uses, so both accept the same words. The
    // outcome for an unknown word differs: here the field silently keeps its value, there a
    // warning is logged and false returned.
    rd.word("keyframeDistanceMode", ks.keyframeDistanceMode, ConfigWords::kKeyframeDistanceModes, nullptr,
            Case::Ignored, OtherWord::Keep, "Keyframe distance checking mode, can be: All, LastOnly or OnlineOnly");

    rd.prefix("Vesk.SLAM.Tracker.Vorel.");
    rd("enabled", t.Vorel.enabled);
    rd("binaryLoggerEnabled", t.Vorel.binaryLoggerEnabled);
}

// Fills the settings of the tasks under AsynchronousMapperTaskManager. Because prefix() does not
// nest, the full path is written out for each task that has a block of its own.
void readAsynchronousTasks(KeyReader& rd, Config_Mapper::Config_AsynchronousMapperTaskManager& a) {
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.");
    rd("sleepMilliseconds", a.sleepMilliseconds);
    rd("copyMapAfterMilliseconds", a.copyMapAfterMilliseconds);
    // Read under the manager's prefix, like the other tasks with just one or two keys, which
    // follow at the end of the function.
    rd("PatchNormalEstimator.enabled", a.PatchNormalEstimator.enabled);

    auto& of = a.MapPointObservationFinder;
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.");
    rd("enabled", of.enabled);
    rd("inlierObservationRadius", of.inlierObservationRadius);
    rd("minUrgency", of.minUrgency);
    rd("covarianceSearchEnabled", of.covarianceSearchEnabled);
    rd("nonmatchingMapPointThreshold", of.nonmatchingMapPointThreshold);
    rd("maxKeyframes", of.maxKeyframes);
    rd("minSharedObservations", of.minSharedObservations);
    rd("minObservationsRatio", of.minObservationsRatio);
    rd("epipolarConstraintEnabled", of.epipolarConstraintEnabled);

    auto& od = a.OutlierDetector;
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.");
    rd("enabled", od.enabled);
    rd("observationInlierRadius", od.observationInlierRadius);
    rd("maxPointsToTestPerRun", od.maxPointsToTestPerRun);
    rd("maxMsPerRun", od.maxMsPerRun);
    rd("mapPointSkipKeyframes", od.mapPointSkipKeyframes);
    rd("maxTimeBasedRun", od.maxTimeBasedRun);

    // The densifier has low, medium and high sigma and barrier values of its own; they are
    // separate from the keypoint detector's Dynamic keys and do not fall back to them.
    auto& d = a.MapPointsDensifier;
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.");
    rd("FastHarris.lowSigma", d.FastHarris.lowSigma);
    rd("FastHarris.lowBarrier", d.FastHarris.lowBarrier);
    rd("FastHarris.medSigma", d.FastHarris.medSigma);
    rd("FastHarris.medBarrier", d.FastHarris.medBarrier);
    rd("FastHarris.highSigma", d.FastHarris.highSigma);
    rd("FastHarris.highBarrier", d.FastHarris.highBarrier);
    rd("PointEval.nccThreshold", d.PointEval.nccThreshold);
    rd("PointEval.scoreThreshold", d.PointEval.scoreThreshold);
    rd("KeyframeEval.distanceWeight", d.KeyframeEval.distanceWeight);
    rd("KeyframeEval.overlapWeight", d.KeyframeEval.overlapWeight);
    rd("KeyframeEval.scaleWeight", d.KeyframeEval.scaleWeight);
    rd("enabled", d.enabled);
    rd("maxKeyframes", d.maxKeyframes);
    rd("minSharedObservations", d.minSharedObservations);
    rd("minObservationsRatio", d.minObservationsRatio);
    rd("minNumObservations", d.minNumObservations);
    rd("minFactDepth", d.minFactDepth);

    auto& mm = a.MapMeshMaker;
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.MapMeshMaker.");
    rd("enabled", mm.enabled);
    rd("HeightfieldMapMeshMaker.enabled", mm.HeightfieldMapMeshMaker.enabled);
    rd("HeightfieldMapMeshMaker.size", mm.HeightfieldMapMeshMaker.size);
    rd("HeightfieldMapMeshMaker.fitPlane", mm.HeightfieldMapMeshMaker.fitPlane);
    rd("HeightfieldMapMeshMaker.use3DFilter", mm.HeightfieldMapMeshMaker.use3DFilter);
    rd("HeightfieldMapMeshMaker.textureMesh", mm.HeightfieldMapMeshMaker.textureMesh);

    auto& lc = a.LoopCloser;
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.");
    rd("enabled", lc.enabled);
    rd("fixRefKeyframe", lc.fixRefKeyframe);
    rd("numAdditionalLinks", lc.numAdditionalLinks);
    rd("exportMap", lc.exportMap);
    rd("doFullBA", lc.doFullBA);
    rd("debugChecksEnabled", lc.debugChecksEnabled);

    // Returns to the manager's prefix, since the loop closer's is still in force at this point.
    rd.prefix("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.");
    rd("MapSaver.enabled", a.MapSaver.enabled);
    rd("MapLoader.enabled", a.MapLoader.enabled);
    rd("OnlineCalibration.enabled", a.OnlineCalibration.enabled);
    rd("OnlineCalibration.targetNumKeyframes", a.OnlineCalibration.targetNumKeyframes);
}

// Fills the settings of the tasks under SynchronousTasks, with the same return to a parent prefix
// for tasks that have a single key.
void readSynchronousTasks(KeyReader& rd, Config_Mapper::Config_SynchronousTasks& st) {
    auto& ba = st.BundleAdjusterSyncTask;
    rd.prefix("Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.");
    rd("innerLoops", ba.innerLoops);
    rd("initRegularization", ba.initRegularization);
    rd("maxDeltaThreshold", ba.maxDeltaThreshold);
    rd("deltaErrorThreshold", ba.deltaErrorThreshold);
    rd("relErrorThreshold", ba.relErrorThreshold);
    rd("errorBound", ba.errorBound);
    // Zero means no time limit. Any other value, NaN included, is treated by flagNondeterminism as
    // a reason for results to differ between runs.
    rd("timeOut", ba.timeOut);
    rd("maxNumIterations", ba.maxNumIterations);
    rd("discardSemiConstantMapPoints", ba.discardSemiConstantMapPoints);
    rd("semiConstantNumObs", ba.semiConstantNumObs);
    rd("semiConstantRatio", ba.semiConstantRatio);
    rd("multithreading", ba.multithreading);
    // The Local, Inertial and DWO groups hold separate limits, even where the key names repeat:
    // minSharedObservations exists in Local and again in DWO.
    rd("Local.enabled", ba.Local.enabled);
    rd("Local.minSharedObservations", ba.Local.minSharedObservations);
    rd("Local.minObservationsRatio", ba.Local.minObservationsRatio);
    rd("Local.maxKeyframes", ba.Local.maxKeyframes);
    rd("Local.maxMovableKeyframes", ba.Local.maxMovableKeyframes);
    rd("Local.useOnlyInSliceObservation", ba.Local.useOnlyInSliceObservation);
    rd("Local.useStereoObservations", ba.Local.useStereoObservations);
    rd("Local.sliceSelectionMethod", ba.Local.sliceSelectionMethod);
    rd("Inertial.enabled", ba.Inertial.enabled);
    rd("Inertial.resetVelocityOnEachFrame", ba.Inertial.resetVelocityOnEachFrame);
    rd("Inertial.gyroAlpha", ba.Inertial.gyroAlpha);
    rd("Inertial.accelAlpha", ba.Inertial.accelAlpha);
    rd("Inertial.VsbAlpha", ba.Inertial.VsbAlpha);
    rd("Inertial.addedScaleDrift", ba.Inertial.addedScaleDrift);
    rd("Inertial.useTukeyLoss", ba.Inertial.useTukeyLoss);
    rd("Inertial.trimInertialConstraints", ba.Inertial.trimInertialConstraints);
    rd("Inertial.translationWeight", ba.Inertial.translationWeight);
    rd("Inertial.rotationWeight", ba.Inertial.rotationWeight);
    rd("DWO.enabled", ba.DWO.enabled);
    rd("DWO.minSharedObservations", ba.DWO.minSharedObservations);
    rd("DWO.minObservationsRatio", ba.DWO.minObservationsRatio);
    rd("DWO.maxNumInnerKeyframes", ba.DWO.maxNumInnerKeyframes);
    rd("DWO.maxNumOuterKeyframes", ba.DWO.maxNumOuterKeyframes);
    // The total has no key; it is the sum of the inner and outer limits, whether these came from
    // the file or from the caller: 10 and 40 give 50. A change to either limit elsewhere has to
    // update the total as well.
    if (rd.ok())
        ba.DWO.maxNumKeyframes = ba.DWO.maxNumInnerKeyframes + ba.DWO.maxNumOuterKeyframes;

    // The old adjuster has its own section and its own limits; none of them is taken from the
    // section above.
    auto& old = st.BundleAdjusterOldSyncTask;
    rd.prefix("Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterOldSyncTask.");
    rd("enabled", old.enabled);
    rd("minSharedObservations", old.minSharedObservations);
    rd("minObservationsRatio", old.minObservationsRatio);
    rd("maxKeyframes", old.maxKeyframes);

    rd.prefix("Vesk.SLAM.Mapper.SynchronousTasks.");
    rd("ICPBundleAdjusterSyncTask.enabled", st.ICPBundleAdjusterSyncTask.enabled);

    auto& kr = st.KeyframeRemoverSyncTask;
    rd.prefix("Vesk.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.");
    // Not final: when the large-map test is on, set switches this task off after all keys are
    // read.
    rd("enabled", kr.enabled);
    rd("maxKeyframes", kr.maxKeyframes);
    rd("enableApproxAssessment", kr.enableApproxAssessment);
    rd("minimumMapSize", kr.minimumMapSize);
    rd("numLatestKeyframesExcluded", kr.numLatestKeyframesExcluded);
    rd("maxObsForImportantMapPt", kr.maxObsForImportantMapPt);
    rd("maxObsForCriticalMapPt", kr.maxObsForCriticalMapPt);
    rd("maxImportantMapPts", kr.maxImportantMapPts);
    rd("maxCriticalMapPts", kr.maxCriticalMapPts);
    rd("maxObsScaleBin", kr.maxObsScaleBin);
    rd("maxObsAngularBin", kr.maxObsAngularBin);
    rd("maxRebuildHistogram", kr.maxRebuildHistogram);
    rd("maxFractionHighImpObs", kr.maxFractionHighImpObs);
    rd("minFractionLowImpObs", kr.minFractionLowImpObs);
    rd("estimateBlur", kr.estimateBlur);
    rd("maxKeyframesInSlice", kr.maxKeyframesInSlice);
    rd("minSharedObservations", kr.minSharedObservations);
    rd("minObservationsRatio", kr.minObservationsRatio);
    rd("ScaleHistogram.coverageScaleFactor", kr.ScaleHistogram.coverageScaleFactor);
    rd("ScaleHistogram.binFactor", kr.ScaleHistogram.binFactor);

    rd.prefix("Vesk.SLAM.Mapper.SynchronousTasks.");
    rd("RelocatorSyncTask.enabled", st.RelocatorSyncTask.enabled);
}

// Reads the mapper's own keys, then hands its two task groups to their functions, then returns for
// the remaining small sections. The large-map test keys are left to set, which reads them last.
void readMapper(KeyReader& rd, Config_Mapper& m) {
    rd.prefix("Vesk.SLAM.Mapper.");
    rd("enabled", m.enabled);
    // The file's value can still be overridden: the large-map test forces this to true once
    // reading is done.
    rd("synchronousMode", m.synchronousMode);
    rd("attachMapThreadToJniEnv", m.attachMapThreadToJniEnv);
    rd("dspLogLevel", m.dspLogLevel);
    rd("Stereo.enabled", m.Stereo.enabled);
    rd("Stereo.epipolarTestMinDepth", m.Stereo.epipolarTestMinDepth);
    rd("Stereo.epipolarTestInfinityDepth", m.Stereo.epipolarTestInfinityDepth);
    rd("Stereo.epipolarPixDistanceThreshold", m.Stereo.epipolarPixDistanceThreshold);

    auto& kc = m.KeyframeCreator;
    rd.prefix("Vesk.SLAM.Mapper.KeyframeCreator.");
    rd("occlusionHandlingEnabled", kc.occlusionHandlingEnabled);
    rd("storeDepth", kc.storeDepth);
    rd("storeColor", kc.storeColor);
    rd("copyImagesInMapper", kc.copyImagesInMapper);
    rd("serializeCalls", kc.serializeCalls);
    rd("addTargetCorrespondencesToMap", kc.addTargetCorrespondencesToMap);
    rd("epipolarConstraintEnabled", kc.epipolarConstraintEnabled);

    auto& mm = m.MapManager;
    rd.prefix("Vesk.SLAM.Mapper.MapManager.");
    rd("GroundTruth.poses", mm.GroundTruth.poses);
    rd("GroundTruth.depth", mm.GroundTruth.depth);
    rd("GroundTruth.normals", mm.GroundTruth.normals);
    rd("mapCopyingEnabled", mm.mapCopyingEnabled);
    rd("useCopyAroundMaster", mm.useCopyAroundMaster);
    rd("useCopyAroundPose", mm.useCopyAroundPose);
    rd("maxVotingTimeBeforeWarning", mm.maxVotingTimeBeforeWarning);
    rd("shouldIncreaseKeyframeGroupAfterLoadingMap", mm.shouldIncreaseKeyframeGroupAfterLoadingMap);
    rd("minMasterKeyframeImprovementForCopy", mm.minMasterKeyframeImprovementForCopy);
    rd("mutexLoggingThreshold", mm.mutexLoggingThreshold);
    rd("mutexWarningThreshold", mm.mutexWarningThreshold);
    rd("useMapPointRemovalList", mm.useMapPointRemovalList);
    rd("maxMapPointSightings", mm.maxMapPointSightings);

    auto& x3d = m.X3DRevisionsExport;
    rd.prefix("Vesk.SLAM.Mapper.X3DRevisionsExport.");
    rd("enabled", x3d.enabled);
    rd("ExportPath.path", x3d.ExportPath.path);
    rd("billboards", x3d.billboards);
    rd("keyframes", x3d.keyframes);
    rd("keyframePaths", x3d.keyframePaths);
    rd("mapPoints", x3d.mapPoints);
    rd("icp", x3d.icp);
    rd("connectivityGraph", x3d.connectivityGraph);
    rd("origin", x3d.origin);

    rd.prefix("Vesk.SLAM.Mapper.PointsFromDepth.");
    rd("depthMapCamRelAngle", m.PointsFromDepth.depthMapCamRelAngle);
    rd("depthMinDistance", m.PointsFromDepth.depthMinDistance);
    rd("depthMaxDistance", m.PointsFromDepth.depthMaxDistance);

    auto& icp = m.ICPFeatureExtractor;
    rd.prefix("Vesk.SLAM.Mapper.ICPFeatureExtractor.");
    // The strictest word in the file: an absent key selects NORMAL, but any word other than an
    // exact "NORMAL" or "GRID" fails the read. Even "normal" makes set answer false and leaves the
    // sections after this one, such as the renderables and the coupler, at their previous values.
    rd.word("referenceMethod", icp.referenceMethod, kReferenceMethods, "NORMAL", Case::Exact, OtherWord::Fail,
            "reference data creation method (NORMAL, GRID) <NORMAL>");
    rd("sampleGrid", icp.sampleGrid);
    rd("maxPoints", icp.maxPoints);
    rd("bilateralFilterWidth", icp.bilateralFilterWidth);
    rd("samplingStep", icp.samplingStep);

    // Both calls move the prefix, and a failure inside them needs no test here because the reader
    // then ignores what follows.
    readAsynchronousTasks(rd, m.AsynchronousMapperTaskManager);
    readSynchronousTasks(rd, m.SynchronousTasks);

    // Restores the mapper's prefix after the two task groups; without it these keys would be
    // looked up below SynchronousTasks.
    rd.prefix("Vesk.SLAM.Mapper.");
    rd("ProcessNoise.varAccelNoise", m.ProcessNoise.varAccelNoise);
    rd("ProcessNoise.varGyroNoise", m.ProcessNoise.varGyroNoise);
    rd("Visualization.mapPoints", m.Visualization.mapPoints);
    rd("Visualization.keyframes", m.Visualization.keyframes);
    rd("Visualization.observations", m.Visualization.observations);
    rd("Visualization.anchors", m.Visualization.anchors);
    rd("Visualization.normals", m.Visualization.normals);
}

// Everything but "Vesk.SLAM.Renderables.enabled", which the tracker's keys include.
void readRenderables(KeyReader& rd, Config_SLAM::Config_Renderables& r) {
    // Starts with the 2D map, whose keys carry their subsection in the name; the larger 3D map
    // gets a prefix of its own below.
    rd.prefix("Vesk.SLAM.Renderables.");
    rd("Map2d.enabled", r.Map2d.enabled);
    rd("Map2d.ImagePoints.enabled", r.Map2d.ImagePoints.enabled);
    rd("Map2d.ImagePoints.size", r.Map2d.ImagePoints.size);
    rd("Map2d.ImagePoints.visualizeVariance", r.Map2d.ImagePoints.visualizeVariance);
    rd("Map2d.ImagePoints.drawDroppedPoint", r.Map2d.ImagePoints.drawDroppedPoint);

    auto& m3 = r.Map3d;
    rd.prefix("Vesk.SLAM.Renderables.Map3d.");
    rd("enabled", m3.enabled);
    rd("unknownsEnabled", m3.unknownsEnabled);
    rd("Points.enabled", m3.Points.enabled);
    rd("Points.size", m3.Points.size);
    // Letter case is ignored, so "Tracking" selects 1, and an absent key keeps the field. A word
    // outside the table ends the whole read, coupler and large-map keys included.
    rd.word("Points.mode", m3.Points.mode, kPointsModes, nullptr, Case::Ignored, OtherWord::Fail,
            "Map point mode, can be either 'regular' or 'tracking'");
    rd("Points.showOutliers", m3.Points.showOutliers);
    rd("Normals.enabled", m3.Normals.enabled);
    rd("Normals.size", m3.Normals.size);
    rd("Keyframes.enabled", m3.Keyframes.enabled);
    rd("Keyframes.size", m3.Keyframes.size);
    rd("FilterResults.enabled", m3.FilterResults.enabled);
    rd("ICPPoints.enabled", m3.ICPPoints.enabled);
    rd("ICPPoints.renderAllPoints", m3.ICPPoints.renderAllPoints);
    rd("ICPPoints.size", m3.ICPPoints.size);
    // More lenient than Points.mode: it also takes "normals", and an unknown word keeps the field
    // without stopping the read.
    rd.word("ICPPoints.mode", m3.ICPPoints.mode, kICPPointsModes, nullptr, Case::Ignored, OtherWord::Keep,
            "ICP point mode, can be either 'regular' or 'tracking'");

    // The prefix goes back up, since the text and terrain settings are siblings of Map3d.
    rd.prefix("Vesk.SLAM.Renderables.");
    rd("OnscreenText.enabled", r.OnscreenText.enabled);
    rd("OnscreenText.fontSize", r.OnscreenText.fontSize);
    rd("Terrain.enabled", r.Terrain.enabled);
    rd("Terrain.color", r.Terrain.color);
}

// Several keys share their names with the tracker's KeyframeSelector, such as minDistance and
// minAngleAngle, but they are independent: setting one section leaves the other alone.
void readCoupler(KeyReader& rd, Config_SLAM::Config_Coupler& c) {
    rd.prefix("Vesk.SLAM.Coupler.");
    rd("enabled", c.enabled);
    rd("minCorrespondencesToInitialize", c.minCorrespondencesToInitialize);
    rd("minDistance", c.minDistance);
    rd("minDistanceAngle", c.minDistanceAngle);
    rd("minAngleAngle", c.minAngleAngle);
    rd("framesDelayForCriteriaTrigger", c.framesDelayForCriteriaTrigger);
    rd("maxKeyframesEverAdded", c.maxKeyframesEverAdded);
    rd("maxKeyframesActive", c.maxKeyframesActive);
    rd("numKeyframesForHighKeyframeScenario", c.numKeyframesForHighKeyframeScenario);
    rd("minDistanceForHighKeyframeScenario", c.minDistanceForHighKeyframeScenario);
    rd("minDistanceAngleForHighKeyframeScenario", c.minDistanceAngleForHighKeyframeScenario);
    rd("minAngleAngleForHighKeyframeScenario", c.minAngleAngleForHighKeyframeScenario);
}

// The large-map test builds a map deterministically and keeps every keyframe.
void applyLargeMapCreationTest(Config_Mapper& m) {
    // A reference to the switch itself, so the message below prints its old value and the
    // assignment at the end changes the configuration.
    auto& keyframeRemover = m.SynchronousTasks.KeyframeRemoverSyncTask.enabled;
    AR_LOG_WARNING("!!! LargeMapCreationTest is enabled");
    AR_LOG_WARNING("- make sure SFConfig.SliceMapping.enableLargeMapCreationTest is enabled");
    AR_LOG_WARNING("- following options are overridden");
    AR_LOG_WARNING("    Vesk.SLAM.Mapper.synchronousMode                                  %d -> %d",
                   static_cast<int>(m.synchronousMode), 1);
    AR_LOG_WARNING("    Vesk.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enabled %d -> %d",
                   static_cast<int>(keyframeRemover), 0);
    // Comes after the messages, which would otherwise print the new values on both sides of the
    // arrow.
    m.synchronousMode = true;
    keyframeRemover = false;
}

} // namespace

// Defined here, where ConfigNode is a complete type, as destroying a unique_ptr to it requires.
ConfigFromXML::~ConfigFromXML() = default;

// The node is borrowed: the caller keeps ownership and must keep it alive for as long as set may
// be called. It takes precedence over a tree loaded earlier by read, which stays in memory until
// the next read. Passing null leaves set with nothing to read, and it answers false.
void ConfigFromXML::setExternalConfigNode(const AR::Common::ConfigNode* node) { mConfigNode = node; }

// Replaces the tree used by set with the one in the file. If parsing fails, an earlier owned tree
// is already gone, so set has no source left; a node lent through setExternalConfigNode stays
// selected in that case. On success the file's tree takes the place of the lent one.
bool ConfigFromXML::read(const AR::Common::Path& path) {
    // The tree set would read goes with the node it was read into.
    if (mConfigNode == mOwnedConfigNode.get())
        mConfigNode = nullptr;
    // Comes after the comparison above, which needs the old address to tell an owned tree from a
    // lent one.
    mOwnedConfigNode.reset();
    // An empty path is logged but does not return; the parse attempt below decides the result.
    if (path.empty())
        AR::Common::logError("path.get().c_str()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // Parsed into a local first, so a tree that failed half-way never reaches the members and is
    // freed on return.
    auto node = std::make_unique<ConfigNode>();
    if (!node->setFromXMLFile(path.c_str())) {
        AR_LOG_ERROR("Failure reading SLAM configuration %s", path.c_str());
        return false;
    }
    mOwnedConfigNode = std::move(node);
    // Taken from the member because the move has emptied node. The tree itself stays at the same
    // address.
    mConfigNode = mOwnedConfigNode.get();
    return true;
}

// Applies the selected tree to config and may be called repeatedly for the same tree. It does not
// roll back: on false, config holds a mix of new and old values, so a caller that needs all or
// nothing should pass a copy.
bool ConfigFromXML::set(Config_Vesk& config) {
    const ConfigNode* node = mConfigNode;
    AR_ASSERT(node);
    // Still needed beside the assertion, for builds in which AR_ASSERT lets execution continue;
    // the reader below binds a reference to the node.
    if (!node)
        return false;
    // Needs its name: an unnamed temporary would be destroyed at the end of this statement and put
    // the old level back before any key is read.
    const LogLevelScope infoLevel(Logger::INFO);

    Config_SLAM& s = config.SLAM;
    // One reader for all sections, so a failure in one also stops those after it. Created per
    // call, so an earlier failed attempt leaves no trace.
    KeyReader rd(*node);
    readGeneral(rd, s);
    readKeypointDetector(rd, s.KeypointDetector);
    readMapPointFinder(rd, s.MapPointFinder);
    readMapPointCacheAndCopier(rd, s);
    readTracker(rd, s);
    readMapper(rd, s.Mapper);
    // The switch for renderables as a whole has been read by readTracker by now; this call fills
    // in the rest.
    readRenderables(rd, s.Renderables);
    readCoupler(rd, s.Coupler);
    rd.prefix("Vesk.SLAM.Mapper.LargeMapCreationTest.");
    rd("enabled", s.Mapper.LargeMapCreationTest.enabled);
    rd("maxKeyframes", s.Mapper.LargeMapCreationTest.maxKeyframes);
    rd("keyframeSteps", s.Mapper.LargeMapCreationTest.keyframeSteps);
    // A single test is enough for all the sections above, because the flag stays set. It also
    // keeps the overrides below from being applied to a half-read configuration.
    if (!rd.ok())
        return false;

    // Applied once all keys are in, so that neither the synchronousMode key nor the keyframe
    // remover's can undo the override.
    if (s.Mapper.LargeMapCreationTest.enabled)
        applyLargeMapCreationTest(s.Mapper);
    // Works on the final values: with the large-map test on, synchronousMode is true by now and no
    // longer counts as a cause.
    flagNondeterminism(config);
    return true;
}

// Tests four independent settings, so more than one can apply to the same configuration. It
// changes nothing and has no effect on the result of set; a new setting that makes runs differ
// should get its test here.
void ConfigFromXML::flagNondeterminism(const Config_Vesk& config) const {
    const Config_Mapper& m = config.SLAM.Mapper;
    const auto& ba = m.SynchronousTasks.BundleAdjusterSyncTask;
    if (!m.synchronousMode)
        AR_LOG_DEBUG("NONDETERMINISM expected because !Vesk.SLAM.Mapper.synchronousMode");
    if (m.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun)
        AR_LOG_DEBUG("NONDETERMINISM expected because "
                     "Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun");
    if (!(ba.timeOut == 0.f)) // a NaN time-out counts as one
        AR_LOG_DEBUG("NONDETERMINISM expected because Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut "
                     "!= 0 (0 means no timeout)");
    if (ba.multithreading)
        AR_LOG_DEBUG("NONDETERMINISM expected because "
                     "Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading");
}

} // namespace SLAM
