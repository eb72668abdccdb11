/*
 * Checks that dotted configuration keys laid over ConfigDefault end up in the right fields of
 * SLAM::Config_Vesk. Tests of single keys go through readInto, which applies the defaults, builds
 * a tree and runs ConfigFromXML::set on it; others drive the reader directly to cover files, a
 * missing tree and the nondeterminism report. Expected values come from a table of rows with key,
 * type and default text, and fields are looked up by the same dotted key. LogCapture collects the
 * messages, because overrides and the point where a read stops show up in the log.
 */
#include "SLAM/ConfigFromXML.h"

#include "SLAM/ConfigDefault.h"

#include "ConfigFields.h"
#include "LogCapture.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace SLAM::testing;

using Texts = std::map<std::string, std::string>;

// The first three keys are given in degrees while their fields end up holding cosines, so they are
// left out of the plain text comparison and checked within a tolerance.
const char* const kRobust = "Vesk.SLAM.Tracker.InitializationTracker.cosMinAngleForRobustPoint";
const char* const kTriangulation = "Vesk.SLAM.Tracker.InitializationTracker.cosMinAngleForTriangulation";
const char* const kEssential = "Vesk.SLAM.Tracker.InitializationTracker.cosMinAngleForEssentialMatrixPose";
const char* const kMinAngleDeg = "Vesk.SLAM.Tracker.InitializationTracker.Verifier.minAngleDeg";

// std::cos takes radians. As an example, cosDegrees(90 - 2) is about 0.0349, the value expected
// for kEssential when no key is given.
double cosDegrees(double degrees) { return std::cos(degrees * 3.14159265358979323846 / 180.0); }

class ConfigFromXMLTest : public ::testing::Test {
protected:
    // The logger is one shared instance, so it is reset before each test; a level left behind by
    // one test could otherwise decide what the next one captures.
    void SetUp() override { AR::Common::Testing::resetLogger(); }

    // Defaults, then the reader over a tree of the given keys.
    bool readInto(SLAM::Config_Vesk& config, const Texts& texts) {
        // The reader leaves the field of an absent key as it stands, so the defaults have to be in
        // place first.
        SLAM::ConfigDefault().set(config);
        ConfigNode root;
        fillTree(root, texts);
        SLAM::ConfigFromXML reader;
        // The reader is handed the address of a local tree, so root has to live until set has
        // returned.
        reader.setExternalConfigNode(&root);
        return reader.set(config);
    }

    // Built anew for each test, since googletest constructs a fresh fixture object per test.
    const std::vector<Row> rows = tableRows();
};

// Every key set to a text of its own: each field holds its key's value, so no
// key is read into another key's field, and every key is read.
TEST_F(ConfigFromXMLTest, EveryKeyIsReadIntoItsOwnField) {
    Texts texts = everyKeyTexts();
    // Kept below the clamps so that the values read stay visible.
    texts["Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.numKeyframesForConditionNum"] = "2";
    texts["Vesk.SLAM.Tracker.MapTracker.MapPointTracker.maxMultiCorrespondencesPerPoint"] = "2";
    // This angle takes precedence over the texts of kRobust and kTriangulation, so those two texts
    // do not show up in the fields.
    texts[kMinAngleDeg] = "10";
    SLAM::Config_Vesk config;
    ASSERT_TRUE(readInto(config, texts));

    // at() throws for a key that is not in texts, so a mistyped name fails the test instead of
    // reading as zero.
    auto number = [&](const char* key) { return std::strtod(texts.at(key).c_str(), nullptr); };
    // Values derived from other keys.
    std::map<std::string, Value> derived = {
        {"Vesk.SLAM.KeypointDetector.fastThresholdAlt1",
         parseValue("int32", texts.at("Vesk.SLAM.KeypointDetector.fastThreshold"))},
        {"Vesk.SLAM.KeypointDetector.fastThresholdAlt2",
         parseValue("int32", texts.at("Vesk.SLAM.KeypointDetector.fastThreshold"))},
        {"Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment",
         valueOf(float(number("Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoiseRange")) +
                 float(number("Vesk.SLAM.Tracker.MapTracker.ICPKeyframeTracker.maxDepthMapMisalignment")))},
        {"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumKeyframes",
         valueOf(uint32_t(number("Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumInnerKeyframes") +
                          number("Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumOuterKeyframes")))},
    };
    // The 10 in kMinAngleDeg gives cos(10) for the robust point and cos(6.66) for triangulation,
    // whereas the essential-matrix text is subtracted from 90 before its cosine is taken.
    const std::map<std::string, double> cosines = {
        {kRobust, cosDegrees(10)},
        {kTriangulation, cosDegrees(6.66)},
        {kEssential, cosDegrees(90 - number(kEssential))},
    };
    // The texts of these keys are words, so the integer to expect comes from this map and not from
    // parseValue.
    std::map<std::string, int64_t> words;
    for (const EnumWord& w : nonDefaultWords()) words[w.key] = w.value;

    for (const Row& row : rows) {
        const Value actual = fieldOf(row.key)->get(config);
        // The cosines are rounded on their way into the field, so they are compared within 1e-5
        // and skip the exact comparison below.
        if (cosines.count(row.key)) {
            EXPECT_NEAR(actual.real, cosines.at(row.key), 1e-5) << row.key;
            continue;
        }
        // The expectation is built in layers: the key's text, or the default for a row that is not
        // keyed, then the integer of an enum word, then a derived value, which replaces the whole.
        // The later layer wins.
        Value expected = parseValue(row.type, row.keyed ? texts.at(row.key) : row.value);
        if (words.count(row.key)) expected.integer = words.at(row.key);
        if (derived.count(row.key)) expected = derived.at(row.key);
        EXPECT_TRUE(sameValue(row.key, expected, actual));
    }
}

TEST_F(ConfigFromXMLTest, WithoutKeysOnlyTheDerivedFieldsMove) {
    SLAM::Config_Vesk config;
    // Standing at ERROR shows two things at once: set logs its DEBUG lines regardless of this
    // level, and it puts the level back before returning.
    LogCapture log(Logger::ERROR);
    ASSERT_TRUE(readInto(config, {}));
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::ERROR);

    // The default angles are converted even without keys: 4 degrees gives 0.99756, and the
    // essential-matrix angle of 2 degrees becomes cos(88) = 0.034899.
    const std::map<std::string, double> cosines = {
        {kRobust, 0.99756}, {kTriangulation, 0.99912}, {kEssential, 0.034899}};
    // A row marked "none" has no default text to parse, so its field is held against 0.05
    // directly.
    for (const Row& row : rows) {
        const Value actual = fieldOf(row.key)->get(config);
        if (cosines.count(row.key))
            EXPECT_NEAR(actual.real, cosines.at(row.key), 5e-6) << row.key;
        else if (row.value == "none")
            EXPECT_NEAR(actual.real, 0.05, 1e-7) << row.key;
        else
            EXPECT_TRUE(sameValue(row.key, parseValue(row.type, row.value), actual));
    }
    // Every key was logged at DEBUG although the logger stood at ERROR.
    EXPECT_EQ(log.count("Configuration:  Vesk.SLAM."), 430u + 1u);
    // Listed in the order in which the reader logs them. Each text is searched for inside its
    // line, so whatever the logger puts around it does not matter.
    const char* const report[] = {
        "NONDETERMINISM expected because !Vesk.SLAM.Mapper.synchronousMode",
        "NONDETERMINISM expected because "
        "Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun",
        "NONDETERMINISM expected because Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut != 0 (0 "
        "means no timeout)",
        "NONDETERMINISM expected because Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading",
    };
    std::vector<std::string> reported;
    for (const std::string& line : log.lines())
        if (line.find("NONDETERMINISM") != std::string::npos) reported.push_back(line);
    // Asserted and not just expected, because the loop below indexes four entries.
    ASSERT_EQ(reported.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(reported[i].find(report[i]), std::string::npos) << reported[i];
}

// One case per behaviour of a key or a pair of keys: the keys given, whether
// set succeeds, and fields afterwards ("~" marks a value compared within 1e-6).
struct EdgeCase {
    // Passed to SCOPED_TRACE, so a failure names its case.
    const char* name;
    // Laid over the defaults; an empty map checks what the defaults alone lead to.
    Texts keys;
    // The result set must return. Cases with false list no fields to compare.
    bool ok;
    // Dotted key and expected text. The text is parsed by the type of the key's row, which is why
    // enum fields are written as integers here.
    std::vector<std::pair<std::string, std::string>> expect;
};

const std::vector<EdgeCase>& edgeCases() {
    const std::string tracker = "Vesk.SLAM.Tracker.";
    // A robustness limit supplies the progress limit when the latter has no key of its own. The
    // variance is multiplied by 75 (0.001 gives 0.075, 0.0004 gives 0.03); counts of 2 and 6 give
    // 1 and 4, as two thirds rounded down would. A progress key that is present wins.
    const std::string p1d = tracker + "Point1DInformationFilter.";
    // numKeyframesForConditionNum is capped at nrUsedKeyframes: 5 against 2 gives 2, and 10
    // against the default gives 3. The comparison has to be signed, since 10 against -1 must give
    // -1; as an unsigned number -1 would be the largest value and 10 would stay.
    const std::string icp = tracker + "MapTracker.ICPKeyframeTracker.";
    // Counts above 3 are cut to 3, so 7 and 100 both end as 3, while 0 lies below the cap and
    // passes unchanged.
    const std::string mpt = tracker + "MapTracker.MapPointTracker.";
    // The two mode keys treat an unknown word differently: Points.mode fails the whole read, while
    // ICPPoints.mode keeps its default 0 and the read succeeds.
    const std::string m3d = "Vesk.SLAM.Renderables.Map3d.";
    // A fastThreshold of 30 fills all three thresholds. Without the key they keep separate
    // defaults of 80, 17 and 60, so leaving it out is not the same as setting it to 80.
    const std::string kpd = "Vesk.SLAM.KeypointDetector.";
    // While useAccuratePatchWarping is on, which is the default, the patchWarpingMethod word is
    // overridden and the field ends as 3. ESM_METHOD takes effect, as 4, once that switch is
    // false.
    const std::string mpf = "Vesk.SLAM.MapPointFinder.";
    // Case matters for this key and a mismatch fails the read, unlike the keypoint detector's
    // mode, which accepts "object" and keeps its default for an unknown word.
    const std::string ref = "Vesk.SLAM.Mapper.ICPFeatureExtractor.referenceMethod";
    // maxNumKeyframes is recomputed as inner plus outer: 5 inner keyframes and the default 10
    // outer ones give 15.
    const std::string dwo = "Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.";
    // The target is a set of bits: file contributes 1 and console 2, so "console,file" gives 3. A
    // text naming neither gives 0, and so does "Console", because case counts. An absent key keeps
    // 2.
    const std::string kpi = "Vesk.SLAM.KPILogger.target";
    // Static, so the table is built on the first call and handed out by reference. What a failed
    // read leaves in the fields is checked by MalformedValueStopsTheRead instead.
    static const std::vector<EdgeCase> cases = {
        {"mode word in any case", {{kpd + "mode", "object"}}, true, {{kpd + "mode", "2"}}},
        {"unknown mode word kept", {{kpd + "mode", "OBJECTS"}}, true, {{kpd + "mode", "1"}}},
        {"reference method in lower case fails", {{ref, "normal"}}, false, {}},
        {"reference method GRID", {{ref, "GRID"}}, true, {{ref, "0"}}},
        {"reference method grid fails", {{ref, "grid"}}, false, {}},
        {"weight function needs capitals", {{icp + "weightFunction", "huber_single"}}, true, {{icp + "weightFunction", "1"}}},
        {"weight function TUKEY_SINGLE", {{icp + "weightFunction", "TUKEY_SINGLE"}}, true, {{icp + "weightFunction", "2"}}},
        {"KPI target file", {{kpi, "file"}}, true, {{kpi, "1"}}},
        {"KPI target both", {{kpi, "console,file"}}, true, {{kpi, "3"}}},
        {"KPI target neither", {{kpi, "network"}}, true, {{kpi, "0"}}},
        {"KPI target empty", {{kpi, ""}}, true, {{kpi, "0"}}},
        {"KPI target matched by case", {{kpi, "Console"}}, true, {{kpi, "0"}}},
        {"KPI target absent", {}, true, {{kpi, "2"}}},
        {"verifier angle wins over the cosine keys",
         {{kMinAngleDeg, "10"}, {kRobust, "30"}, {kTriangulation, "20"}},
         true,
         {{kRobust, "~0.98480775"}, {kTriangulation, "~0.99325112"}}},
        {"essential-matrix angle 90", {{kEssential, "90"}}, true, {{kEssential, "~1"}}},
        {"robust variance alone sets progress", {{p1d + "maxInvDepthVarianceRobustnessCheck", "0.001"}}, true,
         {{p1d + "maxProgressVarianceCheck", "~0.075"}}},
        {"robust variance 0.0004 alone", {{p1d + "maxInvDepthVarianceRobustnessCheck", "0.0004"}}, true,
         {{p1d + "maxProgressVarianceCheck", "~0.03"}}},
        {"progress variance given wins",
         {{p1d + "maxInvDepthVarianceRobustnessCheck", "0.0004"}, {p1d + "maxProgressVarianceCheck", "0.01"}},
         true,
         {{p1d + "maxProgressVarianceCheck", "0.01"}}},
        {"robust count 2 gives progress 1", {{p1d + "minNumMeasurementsRobustnessCheck", "2"}}, true,
         {{p1d + "minNumMeasurementsProgressCheck", "1"}}},
        {"robust count 6 gives progress 4", {{p1d + "minNumMeasurementsRobustnessCheck", "6"}}, true,
         {{p1d + "minNumMeasurementsProgressCheck", "4"}}},
        {"progress count given wins",
         {{p1d + "minNumMeasurementsRobustnessCheck", "6"}, {p1d + "minNumMeasurementsProgressCheck", "9"}},
         true,
         {{p1d + "minNumMeasurementsProgressCheck", "9"}}},
        {"condition keyframes below used keyframes stay",
         {{icp + "nrUsedKeyframes", "2"}, {icp + "numKeyframesForConditionNum", "5"}},
         true,
         {{icp + "numKeyframesForConditionNum", "2"}}},
        {"condition keyframes clamp to the default 3", {{icp + "numKeyframesForConditionNum", "10"}}, true,
         {{icp + "numKeyframesForConditionNum", "3"}}},
        {"condition keyframes clamp signed",
         {{icp + "nrUsedKeyframes", "-1"}, {icp + "numKeyframesForConditionNum", "10"}},
         true,
         {{icp + "numKeyframesForConditionNum", "-1"}}},
        {"multi-correspondences 7 clamp", {{mpt + "maxMultiCorrespondencesPerPoint", "7"}}, true,
         {{mpt + "maxMultiCorrespondencesPerPoint", "3"}}},
        {"multi-correspondences 100 clamp", {{mpt + "maxMultiCorrespondencesPerPoint", "100"}}, true,
         {{mpt + "maxMultiCorrespondencesPerPoint", "3"}}},
        {"multi-correspondences 0 stays", {{mpt + "maxMultiCorrespondencesPerPoint", "0"}}, true,
         {{mpt + "maxMultiCorrespondencesPerPoint", "0"}}},
        {"accurate warping forces radial distortion", {{mpf + "patchWarpingMethod", "ESM_METHOD"}}, true,
         {{mpf + "patchWarpingMethod", "3"}}},
        {"warping word used without accurate warping",
         {{mpf + "patchWarpingMethod", "ESM_METHOD"}, {mpf + "useAccuratePatchWarping", "false"}},
         true,
         {{mpf + "patchWarpingMethod", "4"}}},
        {"warping word defaults to NEW_METHOD", {{mpf + "useAccuratePatchWarping", "false"}}, true,
         {{mpf + "patchWarpingMethod", "1"}}},
        {"fast threshold sets all three", {{kpd + "fastThreshold", "30"}}, true,
         {{kpd + "fastThreshold", "30"}, {kpd + "fastThresholdAlt1", "30"}, {kpd + "fastThresholdAlt2", "30"}}},
        {"fast thresholds without the key", {}, true,
         {{kpd + "fastThreshold", "80"}, {kpd + "fastThresholdAlt1", "17"}, {kpd + "fastThresholdAlt2", "60"}}},
        {"points mode in capitals", {{m3d + "Points.mode", "TRACKING"}}, true, {{m3d + "Points.mode", "1"}}},
        {"points mode other word fails", {{m3d + "Points.mode", "normals"}}, false, {}},
        {"ICP points mode other word kept", {{m3d + "ICPPoints.mode", "sparse"}}, true, {{m3d + "ICPPoints.mode", "0"}}},
        {"ICP points mode normals", {{m3d + "ICPPoints.mode", "Normals"}}, true, {{m3d + "ICPPoints.mode", "2"}}},
        {"font size and colour vectors",
         {{"Vesk.SLAM.Renderables.OnscreenText.fontSize", "1.5 2"}, {"Vesk.SLAM.Renderables.Terrain.color", "1 0 0 1"}},
         true,
         {{"Vesk.SLAM.Renderables.OnscreenText.fontSize", "1.5 2"}, {"Vesk.SLAM.Renderables.Terrain.color", "1 0 0 1"}}},
        {"colour needs four numbers", {{"Vesk.SLAM.Renderables.Terrain.color", "1 0 0"}}, false, {}},
        {"accelerometer noise needs three numbers", {{"Vesk.SLAM.Mapper.ProcessNoise.varAccelNoise", "1 2"}}, false, {}},
        {"map initialiser word in lower case", {{tracker + "MapInitializer.tracker", "depthmapwithtarget"}}, true,
         {{tracker + "MapInitializer.tracker", "5"}}},
        {"map initialiser unknown word kept", {{tracker + "MapInitializer.tracker", "Mono"}}, true,
         {{tracker + "MapInitializer.tracker", "2"}}},
        {"keyframe distance GroupOnly", {{tracker + "KeyframeSelector.keyframeDistanceMode", "GroupOnly"}}, true,
         {{tracker + "KeyframeSelector.keyframeDistanceMode", "3"}}},
        {"ESM types default", {}, true,
         {{tracker + "RelocatorSBI.ESMType", "0"},
          {tracker + "ImageAlignmentTracker.ESMType", "1"},
          {tracker + "AnytimeTracker.ESMType", "1"}}},
        {"DWO keyframes sum", {{dwo + "maxNumInnerKeyframes", "5"}}, true, {{dwo + "maxNumKeyframes", "15"}}},
        {"ground-truth text kept", {{"Vesk.SLAM.Mapper.MapManager.GroundTruth.poses", "any text"}}, true,
         {{"Vesk.SLAM.Mapper.MapManager.GroundTruth.poses", "any text"}}},
        {"unsigned key refuses a word", {{"Vesk.SLAM.minMapPointCandidateToStartMap", "many"}}, false, {}},
        {"bool key refuses a number", {{"Vesk.SLAM.Coupler.enabled", "1"}}, false, {}},
    };
    return cases;
}

TEST_F(ConfigFromXMLTest, EdgeCasesOfTheKeys) {
    for (const EdgeCase& c : edgeCases()) {
        SCOPED_TRACE(c.name);
        SLAM::Config_Vesk config;
        // Keeps the messages of cases that are meant to fail out of the test output.
        LogCapture quiet(Logger::OFF);
        EXPECT_EQ(readInto(config, c.keys), c.ok);
        for (const auto& e : c.expect) {
            const Row* row = rowOf(rows, e.first);
            // The row is dereferenced below for its type, so a key that is not in the table has to
            // stop the test here.
            ASSERT_NE(row, nullptr) << e.first;
            const Value actual = fieldOf(e.first)->get(config);
            if (e.second[0] == '~')
                EXPECT_NEAR(actual.real, std::strtod(e.second.c_str() + 1, nullptr), 1e-6) << e.first;
            else
                EXPECT_TRUE(sameValue(e.first, parseValue(row->type, e.second), actual));
        }
    }
}

// A malformed value ends the read where it stands: keys read before it keep
// their values, later keys and derived values are not applied, neither the
// large-map override nor the report runs, and the logger level comes back.
TEST_F(ConfigFromXMLTest, MalformedValueStopsTheRead) {
    // "before" and "after" refer to the order in which the reader visits the keys, not to the
    // order of this map, which sorts them. The last key would start the large-map override if the
    // read got that far.
    const Texts keys = {
        {"Vesk.SLAM.enabled", "false"},                    // before
        {"Vesk.SLAM.connectivityThresh", "7"},             // before
        {"Vesk.SLAM.relativeDistThresh", "near"},          // malformed
        {"Vesk.SLAM.relativeAngleThresh", "0.5"},          // after
        {"Vesk.SLAM.Mapper.enabled", "false"},             // after
        {"Vesk.SLAM.Mapper.LargeMapCreationTest.enabled", "true"},
    };
    SLAM::Config_Vesk config;
    // set logs at DEBUG while it runs, so a line missing from this capture was not produced at
    // all, rather than filtered out by the level.
    LogCapture log(Logger::WARNING);
    EXPECT_FALSE(readInto(config, keys));
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::WARNING);
    EXPECT_EQ(log.count("Configuration: Vesk.SLAM.relativeDistThresh: Error parsing float from near"), 1u);

    const auto& s = config.SLAM;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.connectivityThresh, 7);
    // The malformed text leaves its own field at the default as well.
    EXPECT_EQ(s.relativeDistThresh, 0.01f);
    EXPECT_EQ(s.relativeAngleThresh, 0.1f);
    EXPECT_TRUE(s.Mapper.enabled);
    EXPECT_FALSE(s.Mapper.LargeMapCreationTest.enabled);
    // Still false, although the override would have set it to true.
    EXPECT_FALSE(s.Mapper.synchronousMode);
    EXPECT_EQ(s.Tracker.InitializationTracker.cosMinAngleForRobustPoint, 4.f); // not turned into a cosine
    // The default, not a fresh sum of inner and outer keyframes.
    EXPECT_EQ(s.Mapper.SynchronousTasks.BundleAdjusterSyncTask.DWO.maxNumKeyframes, 13u);
    EXPECT_FALSE(log.contains("LargeMapCreationTest"));
    EXPECT_FALSE(log.contains("NONDETERMINISM"));
    // Nothing after the failing key was even looked at.
    EXPECT_FALSE(log.contains("relativeAngleThresh"));
}

TEST_F(ConfigFromXMLTest, LargeMapTestOverridesTwoSwitches) {
    const char* const sync = "Vesk.SLAM.Mapper.synchronousMode";
    // Whatever is read for synchronousMode, the override turns it on afterwards. The log line
    // gives the old and the new value and is written even when nothing changes, as in 1 -> 1.
    struct Case {
        const char* syncText;
        const char* syncLine;
    } const cases[] = {
        {"false", "    Vesk.SLAM.Mapper.synchronousMode                                  0 -> 1"},
        {"true", "    Vesk.SLAM.Mapper.synchronousMode                                  1 -> 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syncText);
        SLAM::Config_Vesk config;
        LogCapture log(Logger::WARNING);
        ASSERT_TRUE(readInto(config, {{"Vesk.SLAM.Mapper.LargeMapCreationTest.enabled", "true"}, {sync, c.syncText}}));
        EXPECT_TRUE(config.SLAM.Mapper.synchronousMode);
        EXPECT_FALSE(config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enabled);
        const std::vector<std::string> expected = {
            "!!! LargeMapCreationTest is enabled",
            "- make sure SFConfig.SliceMapping.enableLargeMapCreationTest is enabled",
            "- following options are overridden",
            c.syncLine,
            "    Vesk.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.enabled 1 -> 0",
        };
        // The capture also holds lines below WARNING, so the warnings are picked out before they
        // are counted.
        std::vector<std::string> warnings;
        for (const std::string& line : log.lines())
            if (line.find("AR WARNING: ") != std::string::npos) warnings.push_back(line);
        ASSERT_EQ(warnings.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NE(warnings[i].find("AR WARNING: " + expected[i]), std::string::npos) << warnings[i];
        // The report runs after the override, so it sees synchronous mode already on, even where
        // the key said false.
        EXPECT_FALSE(log.contains("!Vesk.SLAM.Mapper.synchronousMode"));
    }
}

TEST_F(ConfigFromXMLTest, NondeterminismReport) {
    const std::string ba = "Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.";
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one edits a
        // freshly constructed config to which ConfigDefault has not been applied.
        void (*change)(SLAM::Config_Vesk&);
        std::vector<std::string> lines; // the key each line names, in order
    } const cases[] = {
        {"defaults", [](SLAM::Config_Vesk&) {},
         {"!Vesk.SLAM.Mapper.synchronousMode", "OutlierDetector.maxTimeBasedRun", "timeOut != 0",
          "BundleAdjusterSyncTask.multithreading"}},
        {"deterministic",
         [](SLAM::Config_Vesk& c) {
             // Each of these four assignments takes one line out of the report, so nothing is left
             // to log.
             c.SLAM.Mapper.synchronousMode = true;
             c.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun = false;
             c.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut = 0.f;
             c.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading = false;
         },
         {}},
        {"NaN time-out",
         [](SLAM::Config_Vesk& c) {
             c.SLAM.Mapper.synchronousMode = true;
             c.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun = false;
             // NaN compares unequal to 0, so it is reported like any other time-out that is not
             // zero.
             c.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut = std::numeric_limits<float>::quiet_NaN();
             c.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading = false;
         },
         {"timeOut != 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SLAM::Config_Vesk config;
        c.change(config);
        {
            // The inner scope ends this capture before the next one starts at another level.
            LogCapture log(Logger::DEBUG);
            SLAM::ConfigFromXML().flagNondeterminism(config);
            ASSERT_EQ(log.lines().size(), c.lines.size());
            for (size_t i = 0; i < c.lines.size(); ++i)
                EXPECT_NE(log.lines()[i].find(c.lines[i]), std::string::npos) << log.lines()[i];
        }
        // Called directly, the report follows the current level and is silent at WARNING, whereas
        // within set it is logged even when the logger stands at ERROR.
        LogCapture below(Logger::WARNING);
        SLAM::ConfigFromXML().flagNondeterminism(config);
        EXPECT_TRUE(below.lines().empty());
    }
}

TEST_F(ConfigFromXMLTest, TimeOutZeroLeavesItsLineOut) {
    SLAM::Config_Vesk config;
    LogCapture log(Logger::ERROR);
    ASSERT_TRUE(readInto(config, {{"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut", "0"}}));
    EXPECT_FALSE(log.contains("timeOut != 0"));
    // Shows that the report did run, so the missing time-out line is not just the result of a
    // silent report.
    EXPECT_TRUE(log.contains("BundleAdjusterSyncTask.multithreading"));
}

TEST_F(ConfigFromXMLTest, WithoutTreeReportsAndFails) {
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(SLAM::ConfigFromXML().set(config));
    EXPECT_EQ(log.count("AR_ASSERT node"), 1u);
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::ERROR);
    // Still the default angle and not its cosine 0.99756, so the conversion did not run without a
    // tree.
    EXPECT_EQ(config.SLAM.Tracker.InitializationTracker.cosMinAngleForRobustPoint, 4.f);
}

TEST_F(ConfigFromXMLTest, ReadsItsOwnFile) {
    const std::string path = ::testing::TempDir() + "slam_config_test.xml";
    {
        // The braces close the stream, which flushes the text to the file before the reader opens
        // it.
        std::ofstream out(path);
        // Elements are the steps of a dotted key and attributes its last part, so the 42 belongs
        // to Vesk.SLAM.connectivityThresh. The root element is not part of the key.
        out << "<root><Vesk><SLAM connectivityThresh=\"42\"><Mapper synchronousMode=\"true\"/></SLAM></Vesk></root>";
    }
    SLAM::ConfigFromXML reader;
    ASSERT_TRUE(reader.read(AR::Common::Path(path)));
    SLAM::Config_Vesk config;
    SLAM::ConfigDefault().set(config);
    {
        LogCapture quiet(Logger::OFF);
        ASSERT_TRUE(reader.set(config));
    }
    EXPECT_EQ(config.SLAM.connectivityThresh, 42);
    EXPECT_TRUE(config.SLAM.Mapper.synchronousMode);

    // A failed read keeps no tree, not even the one read before.
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(reader.read(AR::Common::Path(path + ".missing")));
    EXPECT_EQ(log.count("Failure reading SLAM configuration " + path + ".missing"), 1u);
    EXPECT_FALSE(reader.set(config));
    std::remove(path.c_str());
}

TEST_F(ConfigFromXMLTest, ReadOfAnEmptyPathReportsAndFails) {
    SLAM::ConfigFromXML reader;
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(reader.read(AR::Common::Path()));
    // The assertion logs and lets read carry on, so the ordinary failure message follows and false
    // is returned.
    EXPECT_EQ(log.count("AR_ASSERT path.get().c_str()"), 1u);
    EXPECT_EQ(log.count("Failure reading SLAM configuration"), 1u);
}

TEST_F(ConfigFromXMLTest, ExternalTreeOutlivesAFailedRead) {
    ConfigNode root;
    root.setDescendentAttribute("Vesk.SLAM.connectivityThresh", "5");
    SLAM::ConfigFromXML reader;
    reader.setExternalConfigNode(&root);
    {
        LogCapture quiet(Logger::OFF);
        // A tree handed in from outside stays in place when a read fails, whereas a tree loaded
        // from a file is dropped, as ReadsItsOwnFile checks.
        EXPECT_FALSE(reader.read(AR::Common::Path("/nonexistent/slam.xml")));
    }
    SLAM::Config_Vesk config;
    LogCapture quiet(Logger::OFF);
    ASSERT_TRUE(reader.set(config));
    EXPECT_EQ(config.SLAM.connectivityThresh, 5);
}

} // namespace
