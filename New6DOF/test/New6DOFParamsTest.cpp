/*
 * Checks how the parameters are read from a configuration: ranges, defaults per mode, parse
 * errors, the random seed and the handling of the debug directory. The tests build a configuration
 * from key and text pairs, run init() on a New6DOFParams and compare its fields, isInit and the
 * captured log lines. A failed key ends the reading, so the tests also pin down which fields were
 * set before it. Several tests create and delete real directories by relative path and rely on the
 * shared fixture for that.
 */
#include "New6DOF/New6DOFParams.h"

#include "ConfigFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using New6DOF::New6DOFParams;
using namespace New6DOF::Testing;
namespace fs = std::filesystem;

// The 66 checked keys with their bounds as the configuration writes them and
// the range text of the message. Floats are checked in single precision.
struct Checked {
    // Looked up under the parameter node. The tests set one such key at a time, so the other
    // fields keep their defaults and a failure points to this key.
    const char* key;
    // Selects how the value is written as text and what counts as just outside: the next float, or
    // the next integer.
    bool isFloat;
    double lo, hi;
    // Compared literally. It cannot be built from lo and hi, as entries such as \"1...MAX_LEVELS\"
    // and \".1f...100\" show.
    const char* text;
};
const Checked kChecked[] = {
    {"FeatureMeasurement.localizationErrorStd", true, 0.1, 10, "0.1...10"},
    {"FeatureMeasurement.epipolarErrorThreshPixels", true, 0.1, 10, "0.1...10"},
    {"IMU.gravity", true, 9.7, 9.9, "9.7...9.9"},
    {"IMU.maxDuration", true, 0.02, 100000, "0.02...100000"},
    {"Map.minMatchesBeforeNewKF", false, 2, 250, "2...250"},
    {"Map.minNumLinks", false, 2, 50, "2...50"},
    {"Map.KFSelectionStrategy", false, 0, 6, "0...6"},
    {"Map.maxCachedImageSizeMB", false, 10, 10000, "10...10000"},
    {"Map.maxViewSinceLastTracked", false, 0, 10000, "0...10000"},
    {"Map.targetAssignedFeatures", false, 5, 500, "5...500"},
    {"Map.maxKeyframes", false, 2, 5000, "2...5000"},
    {"Map.fractionOverlap", true, 0.05, 0.8, "0.05...0.8"},
    {"Map.minAngleBetweenOverlappingKfDegrees", true, 1, 360, "1...360"},
    {"Map.minTrackedFeatToKeep", false, 2, 250, "2...250"},
    {"Map.targetObsPerFeat", false, 2, 250, "2...250"},
    {"Map.minActiveWindowLength", false, 2, 10, "2...10"},
    {"Map.activeWindowDuration", true, 0.01, 1, "0.01...1"},
    {"Map.minComponentSize", false, 1, 1000, "1...1000"},
    {"Reanchoring.targetDepth", true, 0.1, 100, ".1f...100"},
    {"Reanchoring.cameraPenalty", true, 0, 100, "0...100"},
    {"Reanchoring.improvementFraction", true, 0, 1, "0...1"},
    {"BackgroundMapOptimizer.slidingWindowLength", false, 2, 10000, "2...10000"},
    {"BackgroundMapOptimizer.maxMapPointsInOptimization", false, 2, 10000000, "2...10000000"},
    {"BackgroundMapOptimizer.maxIters", false, 1, 1000, "1...1000"},
    {"BackgroundMapOptimizer.maxTotalConstraints", false, 10, 10000000, "10...10000000"},
    {"HRP.threeDoFAccelDamping", true, 0, 10, "0...10"},
    {"HRP.threeDoFDamping", true, 0, 10, "0...10"},
    {"Reset.minTimeToReset", true, 0, 10, "0...10"},
    {"Reset.minDistanceToReset", true, 0, 1, "0...1"},
    {"Reset.numMapFeatForOptimizerSuccess", false, 1, 20, "1...20"},
    {"KeypointDetector.harrisThreshold", false, 10, 10000, "10...10000"},
    {"KeypointDetector.tarqHarrisThreshold", false, 1, 100000, "1...100000"},
    {"KeypointDetector.tarqRobustness", false, 1, 255, "1...255"},
    {"KeypointDetector.changeRate", true, 0, 0.5, "0...0.5"},
    {"KeypointDetector.minThreshold", true, 0.001, 1, "0.001...1"},
    {"KeypointDetector.fractionToReturn", true, 0.01, 1, "0.01...1"},
    {"KeypointDetector.adaptiveTarget", false, 5, 1000, "5...1000"},
    {"KeypointDetector.InterestPointFilter.maskShift", false, 1, 4, "1...4"},
    {"KeypointDetector.InterestPointFilter.maxPointsPerCell", false, 1, 64, "1...64"},
    {"NormalEstimation.numNewObs", false, 1, 100, "1...100"},
    {"NormalEstimation.cosAngle", true, -1, 0.9, "-1...0.9"},
    {"NormalEstimation.numKeyframesToSearch", false, 1, 100, "1...100"},
    {"NormalEstimation.numNormalsToSearch", false, 2, 1000, "2...1000"},
    {"Stereo.minDepth", true, 0.001, 0.5, "0.001...0.5"},
    {"Stereo.distanceToEpipolarLinePixels", true, 0.5, 5, "0.5...5"},
    {"Descriptor.maxMatchStrength_QSD4", true, 10000, 1000000, "10000...1000000"},
    {"Descriptor.maxMatchStrength_NewRelocator", true, 0.1, 100, "0.1...100"},
    {"Descriptor.relativeMatchStrengthForAmbiguous", true, 0, 1, "0...1"},
    {"Descriptor.searchRadiusPixels", true, -1, 50, "-1...50"},
    {"Descriptor.updateMode", false, 0, 0, "0...0"},
    {"Descriptor.orientationWeighting", true, 0, 1000, "0...1000"},
    {"Descriptor.minOrientationErr", true, 0, 1, "0...1"},
    {"Descriptor.orientationEstThreshold", false, 1, 100000, "1...100000"},
    {"NCC.levels", false, 1, 3, "1...MAX_LEVELS"},
    {"NCC.minMatchStrength", true, 10, 126, "10...126"},
    {"NCC.matchDiffForAmbiguous", true, 1, 100, "1...100"},
    {"NCC.adaptiveThresh", true, 0.1, 2.0, "0.1...2.0"},
    {"NCC.maxTarqRobustness", false, 0, 5, "0...5"},
    {"Logging.logMapFrequency", false, -1, 10000, "-1...10000"},
    {"SWOptimization.SWKeyframeSelectionMode", false, 0, 1, "0...1"},
    {"SWOptimization.slidingWindowLength", false, 1, 1000, "1...1000"},
    {"SWOptimization.maxMapPointsInOptimization", false, 0, 1000000000, "0...1000000000"},
    {"SWOptimization.reprojectionErrorThresholdSigma", true, 0, 1000, "0...1000"},
    {"SWOptimization.maxIters", false, 1, 100, "1...100"},
    {"SWOptimization.maxPropOutliersToRemove", true, 0, 1, "0...1"},
    {"SWOptimization.maxTotalConstraints", false, 10, 1000000, "10...1000000"},
};

std::string text(double v, bool isFloat) {
    char buf[64];
    if (isFloat)
        std::snprintf(buf, sizeof(buf), "%.9g", v);
    else
        std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v));
    return buf;
}

// Rebuilds the expected message. %f prints six decimals, so a value just outside a bound can look
// like the bound itself: the float below 0.1 appears as 0.100000.
std::string rangeLine(const char* key, double value, const char* range) {
    char buf[256];
    std::snprintf(buf, sizeof(buf), "Parameter %s=%f out of range %s.", key, value, range);
    return buf;
}

// Tests that touch files belong in this fixture. The one plain TEST below works on strings alone.
class ParamsTest : public ScratchDirTest {};

TEST_F(ParamsTest, EveryCheckedKeyPassesItsBoundsAndFailsJustOutside) {
    // Guards the table itself: a row lost or added in an edit fails here, where the loop would
    // simply check fewer or more keys.
    ASSERT_EQ(sizeof(kChecked) / sizeof(kChecked[0]), 66u);
    for (const Checked& c : kChecked) {
        // Bounds written as decimals pass: the comparison is in the field's precision.
        for (double bound : {c.lo, c.hi}) {
            // A fresh object per value, because a second init() on the same one logs an error and
            // would spoil the count of log lines.
            New6DOFParams p;
            LogCapture log(Logger::ERROR);
            // The empty debugOutput keeps init() from creating and emptying the default directory
            // on each of these 132 successful runs.
            EXPECT_TRUE(p.init(*makeConfig({{c.key, text(bound, c.isFloat)}, {"Logging.debugOutput", ""}})))
                << c.key << " " << bound;
            EXPECT_TRUE(p.isInit);
            EXPECT_EQ(log.lines().size(), 0u) << c.key;
        }
        // For Map.maxKeyframes the values are 1 and 5001. For a float bound of 0 the lower
        // neighbour is the smallest negative float, about -1.4e-45, which the message shows as
        // -0.000000.
        const double below = c.isFloat ? double(std::nextafter(float(c.lo), -INFINITY)) : c.lo - 1;
        const double above = c.isFloat ? double(std::nextafter(float(c.hi), INFINITY)) : c.hi + 1;
        for (double outside : {below, above}) {
            New6DOFParams p;
            LogCapture log(Logger::ERROR);
            // Needs no debugOutput entry: init() stops at the failed key, before it gets to the
            // directory.
            EXPECT_FALSE(p.init(*makeConfig({{c.key, text(outside, c.isFloat)}}))) << c.key << " " << outside;
            EXPECT_FALSE(p.isInit);
            // Exactly one line, since reading ends at the first value out of range.
            ASSERT_EQ(log.lines().size(), 1u) << c.key;
            // Searched as a part of the line, so whatever the logger puts around the message does
            // not matter.
            EXPECT_NE(log.lines()[0].find(rangeLine(c.key, outside, c.text)), std::string::npos)
                << log.lines()[0] << " / " << rangeLine(c.key, outside, c.text);
        }
    }
}

TEST_F(ParamsTest, RangeFailureAtLevelZeroIsSilent) {
    New6DOFParams p;
    LogCapture log(Logger::OFF);
    // 5001 is one above the limit. Switching the log off hides the message but must not change the
    // return value.
    EXPECT_FALSE(p.init(*makeConfig({{"Map.maxKeyframes", "5001"}})));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ParamsTest, NoNodeGivesDescriptorModeDefaults) {
    New6DOFParams p;
    ASSERT_TRUE(p.init(*makeConfig({})));
    EXPECT_TRUE(p.isInit);
    EXPECT_EQ(p.Map.maxKeyframes, 1500);
    // This value and those of harrisThreshold, changeRate, maskShift and kpDetector depend on the
    // mode. The next test expects other numbers for all five.
    EXPECT_EQ(p.Map.targetAssignedFeaturesMono, 30);
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 50);
    EXPECT_FLOAT_EQ(p.KeypointDetector.changeRate, 0.2f);
    EXPECT_FLOAT_EQ(p.Descriptor.orientationWeighting, 2.0f);
    EXPECT_FLOAT_EQ(p.IMU.maxDuration, 5.0f);
    EXPECT_EQ(p.KeypointDetector.InterestPointFilter.maskShift, 1);
    EXPECT_EQ(p.KeypointDetector.kpDetector, 4);
    EXPECT_EQ(p.Logging.jsonOutputPath, "vio.json");
    // Two blocks of three values each, one starting at 0 and the other at 3, fill the six
    // dimensions.
    EXPECT_EQ(p.imuParamSet.dimension, 6);
    EXPECT_EQ(p.imuParamSet.abiasOffset, 0);
    EXPECT_EQ(p.imuParamSet.wbiasOffset, 3);
    // With no debugOutput key the default directory is used and created by init() itself.
    EXPECT_TRUE(fs::is_directory("debugImages"));
}

TEST_F(ParamsTest, NccModeAdjustsOnlyItsTwoFields) {
    const New6DOFParams p = initParams({{"NCC.enabled", "true"}});
    // Not affected by the mode: the same 1500 as without NCC.
    EXPECT_EQ(p.Map.maxKeyframes, 1500);
    EXPECT_EQ(p.Map.targetAssignedFeaturesMono, 15);
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 100);
    EXPECT_FLOAT_EQ(p.KeypointDetector.changeRate, 0.1f);
    EXPECT_EQ(p.KeypointDetector.InterestPointFilter.maskShift, 3);
    EXPECT_EQ(p.KeypointDetector.kpDetector, 2);
}

TEST_F(ParamsTest, ExplicitKeysBeatTheAdjustmentAndEnumerationsKeepTheLowByte) {
    const New6DOFParams p = initParams({{"KeypointDetector.harrisThreshold", "120"},
                                        {"HRP.algorithm", "258"},
                                        {"Map.targetAssignedFeaturesMono", "99"},
                                        {"Logging.statsOutputDir", "stats"}});
    // The mode would set 50, but a key present in the configuration wins.
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 120);
    EXPECT_EQ(p.HRP.algorithm, 2);
    EXPECT_EQ(p.Map.targetAssignedFeaturesMono, 30); // no key
    // The output directory gets a trailing slash, so file names can be appended to it directly.
    EXPECT_EQ(p.Logging.statsOutputDir, "stats/");
    // Passes init; the high-rate pose and the background task must refuse these.
    const New6DOFParams q =
        initParams({{"HRP.algorithm", "3"}, {"BackgroundMapOptimizer.deterministicOptimizerKFPerFrame", "0"}});
    EXPECT_EQ(q.HRP.algorithm, 3);
}

TEST_F(ParamsTest, ANonFiniteVelocityWeightIsReadAsZeroWithAWarning) {
    const struct {
        // The value as it stands in the configuration. The three non-finite forms all parse as
        // floats, so they are caught after parsing and not as parse errors.
        const char* text;
        float expected;
        size_t warnings;
    } cases[] = {{"inf", 0.0f, 1}, {"-inf", 0.0f, 1}, {"nan", 0.0f, 1}, {"2.5", 2.5f, 0}, {"0", 0.0f, 0}};
    for (const auto& c : cases) {
        LogCapture log(Logger::WARNING);
        const New6DOFParams p = initParams({{"SWOptimization.velocityWeight", c.text}});
        // A NaN left in the field would fail this comparison too, as it equals nothing.
        EXPECT_EQ(p.SWOptimization.velocityWeight, c.expected) << c.text;
        // Counts only lines that name this key, so an unrelated warning cannot change the outcome.
        size_t warnings = 0;
        for (const std::string& line : log.lines())
            if (line.find("SWOptimization.velocityWeight=") != std::string::npos) ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

TEST_F(ParamsTest, RootKeysAreReadFromTheRoot) {
    New6DOFParams p;
    // The second argument of makeConfig() holds keys that sit at the root of the configuration and
    // not under the parameter node.
    ASSERT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", ""}}, {{"SFConfig.Logging.JSONfilename", "out.json"}})));
    EXPECT_EQ(p.Logging.jsonOutputPath, "out.json");
}

TEST_F(ParamsTest, AFailedKeyStopsTheReadingAndLeavesTheDirectory) {
    fs::create_directory("debugImages");
    // Stands for the output of an earlier run. A failed init() must not delete it.
    std::ofstream("debugImages/old.pgm") << "x";
    New6DOFParams p;
    LogCapture log(Logger::ERROR);
    // NCC.levels is read before the other four keys. They hold valid values that differ from the
    // defaults, so each would show if the reading went on.
    EXPECT_FALSE(p.init(*makeConfig({{"NCC.levels", "4"},
                                     {"NCC.minMatchStrength", "50"},
                                     {"Logging.logJson", "false"},
                                     {"SWOptimization.maxIters", "7"},
                                     {"multithreaded", "false"}})));
    EXPECT_TRUE(log.contains("Parameter NCC.levels=4.000000 out of range 1...MAX_LEVELS."));
    // The rejected value stays in its field. After init() has returned false the object is partly
    // filled, and isInit is the sign not to use it.
    EXPECT_EQ(p.NCC.levels, 4);
    // 80 is the default. The 50 from the configuration was not read any more.
    EXPECT_FLOAT_EQ(p.NCC.minMatchStrength, 80.0f);
    EXPECT_TRUE(p.Logging.logJson);
    EXPECT_EQ(p.SWOptimization.maxIters, 2);
    EXPECT_TRUE(p.multithreaded);
    EXPECT_FALSE(p.isInit);
    EXPECT_TRUE(fs::exists("debugImages/old.pgm"));
}

TEST_F(ParamsTest, ParseErrorsEndInit) {
    // One key each for a direction, a switch, an integer and a float, so that each kind of parser
    // is shown to pass its failure on to init().
    for (const char* key : {"IMU.gravityDirection_s", "NCC.enabled", "Map.maxKeyframes", "IMU.gravity"}) {
        New6DOFParams p;
        LogCapture log(Logger::ERROR);
        EXPECT_FALSE(p.init(*makeConfig({{key, "nonsense"}}))) << key;
        EXPECT_FALSE(p.isInit);
    }
}

TEST_F(ParamsTest, SecondInitIsReportedAndReadsAgain) {
    New6DOFParams p = initParams({});
    LogCapture log(Logger::ERROR);
    // The second call is reported but still carried out: it returns true and the new value
    // replaces the old one.
    EXPECT_TRUE(p.init(*makeConfig({{"Map.maxKeyframes", "700"}, {"Logging.debugOutput", ""}})));
    EXPECT_TRUE(log.contains("!isInit"));
    EXPECT_EQ(p.Map.maxKeyframes, 700);
}

// The seven factors by the definition: one engine output u per factor,
// 0.9 + (1.1 - 0.9) u / 2^32 in single precision.
std::vector<float> factors(uint32_t seed) {
    // Written out with the bare engine because the C++ standard fixes the output of mt19937 but
    // leaves the algorithm of its distributions to the library.
    std::mt19937 engine(seed);
    std::vector<float> f;
    for (int i = 0; i < 7; ++i) {
        // The conversion to float rounds to 24 significant bits. The expected values have to be
        // rounded in the same way, because the test compares floats for equality.
        const float u = float(engine()) / 4294967296.0f;
        f.push_back((1.1f - 0.9f) * u + 0.9f);
    }
    return f;
}

TEST_F(ParamsTest, SeedFuzzesSevenFieldsInOrder) {
    // 4000000000 does not fit into a signed 32-bit integer, so it shows that the seed is read as
    // unsigned.
    for (uint32_t seed : {1u, 42u, 5489u, 4000000000u}) {
        const New6DOFParams p = initParams({});
        New6DOFParams q;
        ASSERT_TRUE(q.init(*makeConfig({{"Logging.debugOutput", ""}}, {{"SFConfig.Features.randSeed", std::to_string(seed)}})));
        // Draws are tied to fields by position. Inserting a fuzzed field or changing the order
        // gives every later field another factor for the same seed.
        const std::vector<float> f = factors(seed);
        for (float x : f) {
            EXPECT_GE(x, 0.9f);
            EXPECT_LT(x, 1.1f);
        }
        // Integer fields are cut towards zero after the multiplication: 50 * 1.05 = 52.5 becomes
        // 52.
        EXPECT_EQ(q.KeypointDetector.harrisThreshold, int(float(p.KeypointDetector.harrisThreshold) * f[0]));
        EXPECT_EQ(q.KeypointDetector.adaptiveTarget, int(float(p.KeypointDetector.adaptiveTarget) * f[1]));
        // Float fields are compared exactly, so product and test must multiply the same two
        // single-precision numbers.
        EXPECT_EQ(q.NCC.minMatchStrength, p.NCC.minMatchStrength * f[2]);
        EXPECT_EQ(q.NCC.matchDiffForAmbiguous, p.NCC.matchDiffForAmbiguous * f[3]);
        EXPECT_EQ(q.FeatureMeasurement.localizationErrorStd, p.FeatureMeasurement.localizationErrorStd * f[4]);
        EXPECT_EQ(q.SWOptimization.thresholdForResiduals, p.SWOptimization.thresholdForResiduals * f[5]);
        EXPECT_EQ(q.SWOptimization.reprojectionErrorThresholdSigma,
                  p.SWOptimization.reprojectionErrorThresholdSigma * f[6]);
    }
}

TEST_F(ParamsTest, SeedHundredAbsentOrUnparseable) {
    const New6DOFParams plain = initParams({});
    New6DOFParams hundred;
    // The seed 100 means no fuzzing, just like a missing seed, so the fields must equal those of
    // the plain configuration.
    ASSERT_TRUE(hundred.init(*makeConfig({{"Logging.debugOutput", ""}}, {{"SFConfig.Features.randSeed", "100"}})));
    EXPECT_EQ(hundred.KeypointDetector.harrisThreshold, plain.KeypointDetector.harrisThreshold);
    EXPECT_EQ(hundred.NCC.minMatchStrength, plain.NCC.minMatchStrength);
    EXPECT_EQ(hundred.SWOptimization.reprojectionErrorThresholdSigma, plain.SWOptimization.reprojectionErrorThresholdSigma);
    New6DOFParams bad;
    LogCapture log(Logger::ERROR);
    // The seed is the last thing read, so a bad one makes init() fail after the other fields have
    // been filled.
    EXPECT_FALSE(bad.init(*makeConfig({{"Logging.debugOutput", ""}, {"multithreaded", "false"}},
                                      {{"SFConfig.Features.randSeed", "seed"}})));
    EXPECT_FALSE(bad.multithreaded); // every other key was read first
    EXPECT_FALSE(bad.isInit);
}

TEST_F(ParamsTest, StereoMatchThresholdByMode) {
    // Without NCC, useNewRelocatorDescriptor decides between 6 and 75000. With NCC on,
    // useNCCforStereoMatching decides between 47 and 45, and neither descriptor value applies.
    EXPECT_FLOAT_EQ(initParams({}).stereoMatchThreshold(), 6.0f);
    EXPECT_FLOAT_EQ(initParams({{"Descriptor.useNewRelocatorDescriptor", "false"}}).stereoMatchThreshold(), 75000.0f);
    EXPECT_FLOAT_EQ(initParams({{"NCC.enabled", "true"}}).stereoMatchThreshold(), 47.0f);
    EXPECT_FLOAT_EQ(initParams({{"NCC.enabled", "true"}, {"NCC.useNCCforStereoMatching", "false"}}).stereoMatchThreshold(),
                    45.0f);
}

TEST_F(ParamsTest, IsUsingIlmo) {
    // Two conditions, either of which is enough: the NCC switch, which is on by default, or
    // keypoint detector 2. With the switch off, the default detector 4 gives false.
    EXPECT_TRUE(initParams({}).isUsingIlmo());
    EXPECT_FALSE(initParams({{"NCC.useIlmo", "false"}}).isUsingIlmo());
    EXPECT_TRUE(initParams({{"NCC.useIlmo", "false"}, {"KeypointDetector.kpDetector", "2"}}).isUsingIlmo());
    New6DOFParams fresh;
    LogCapture log(Logger::ERROR);
    // Asked before init(), the answer has no meaning, so only the report is checked and the return
    // value is ignored.
    fresh.isUsingIlmo();
    EXPECT_TRUE(log.contains("isInit"));
}

TEST(AddSlash, Cases) {
    // The empty string stays empty, since a lone slash would turn \"no directory\" into the root
    // of the file system. A slash already there is not doubled.
    const std::pair<std::string, std::string> cases[] = {{"", ""}, {"a", "a/"}, {"a/", "a/"}, {"x/y", "x/y/"}};
    for (const auto& c : cases) {
        std::string s = c.first;
        New6DOF::addSlash(s);
        EXPECT_EQ(s, c.second);
    }
}

// The debug directory is the configuration's: used as given and emptied
// recursively, never the working directory.
TEST_F(ParamsTest, DebugDirectoryIsEmptiedAndMadeAgain) {
    // A file inside a subdirectory, so that removing only the top level would not be enough to
    // empty it.
    fs::create_directories("dbg/sub");
    std::ofstream("dbg/sub/old.pgm") << "x";
    initParams({});
    New6DOFParams p;
    ASSERT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", "dbg"}})));
    EXPECT_TRUE(fs::is_directory("dbg"));
    EXPECT_TRUE(fs::is_empty("dbg"));
}

TEST_F(ParamsTest, DebugDirectoriesAreUsedAsGivenButNeverTheWorkingDirectory) {
    fs::create_directories("inner");
    std::ofstream("inner/stay") << "x";
    fs::create_directories("keep");
    // The target is given as an absolute path because a relative one would be resolved from the
    // place of the link.
    fs::create_directory_symlink(fs::absolute("keep"), "link");
    const std::string absolute = fs::absolute("abs").string();
    // An absolute path, one that passes through another directory, and one that passes through a
    // link. In each the last component is an ordinary directory that may be emptied.
    for (const std::string& given : {absolute, std::string("inner/../up"), std::string("link/sub")}) {
        fs::create_directories(given + "/deep");
        std::ofstream(given + "/deep/old") << "x";
        New6DOFParams p;
        EXPECT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", given}}))) << given;
        EXPECT_TRUE(fs::is_directory(given)) << given;
        EXPECT_TRUE(fs::is_empty(given)) << given;
    }
    // inner is merely a step on the way to up, so its contents must survive.
    EXPECT_TRUE(fs::exists("inner/stay"));
    // Three spellings of the working directory or its parent. The removal is refused and reported,
    // but init() still succeeds, because the debug directory is not essential.
    for (const std::string& cwd : {std::string("."), std::string("./"), std::string("..")}) {
        New6DOFParams p;
        LogCapture log(Logger::ERROR);
        EXPECT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", cwd}}))) << cwd;
        EXPECT_TRUE(log.contains("remove_directory: refusing to remove")) << cwd;
        EXPECT_TRUE(fs::exists("inner/stay")) << cwd;
    }
    // A link as the directory itself is removed, not followed.
    std::ofstream("keep/file") << "x";
    New6DOFParams p;
    ASSERT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", "link"}})));
    // The files behind the link survive, while the name link becomes a real, separate directory.
    EXPECT_TRUE(fs::exists("keep/file"));
    EXPECT_FALSE(fs::is_symlink("link"));
    EXPECT_TRUE(fs::is_directory("link"));
    // Empty: nothing touched, nothing reported.
    LogCapture log(Logger::ERROR);
    initParams({});
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ParamsTest, FailedCreationIsReportedAndInitGoesOn) {
    New6DOFParams p;
    LogCapture log(Logger::ERROR);
    // Only the last component of the path is created, so missing parents make the creation fail.
    // The parameters themselves are valid, which is why init() still returns true.
    EXPECT_TRUE(p.init(*makeConfig({{"Logging.debugOutput", "missing/parent/dir"}})));
    EXPECT_TRUE(log.contains("result"));
    EXPECT_TRUE(p.isInit);
}

} // namespace
