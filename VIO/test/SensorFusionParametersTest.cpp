/*
 * Checks where SensorFusionParameters gets its values: constructor defaults, attributes read from
 * XML, values derived from other values, and validity checks that make init answer false. Most
 * cases are rows of one table, each read into a fresh object and judged by the returned bool, the
 * captured log and the resulting fields. Separate tests pin down the order inside reading, since a
 * failed check and a failed parse both answer false but leave different fields changed. Reading
 * also sets the level of the shared Logger, so several tests put it back through a guard object.
 */
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using Params = VIO::SensorFusionParameters;

// Reads "<Root>" + body + "</Root>".
bool read(Params& p, const std::string& body) {
    // The body lands directly under the root, so callers write the SFConfig element themselves.
    // Malformed XML is reported as a test failure, but init still runs and its answer is still
    // returned.
    AR::Common::ConfigNode root;
    EXPECT_TRUE(root.setFromXMLString(("<Root>" + body + "</Root>").c_str()));
    return p.init(root);
}

// No configuration is read here. Some of these values change as soon as even an empty section is
// read: maxSliceFeaturesToTrack goes from 200 to 150, useConcurrency from true to false and
// keepOutStateFeatTillMap from false to true.
TEST(SensorFusionParameters, ConstructorDefaults) {
    const Params p;
    EXPECT_EQ(p.Features.maxInState, 20);
    EXPECT_EQ(p.Features.maxInStateMeasure, 20);
    EXPECT_EQ(p.Features.minInState, 15);
    EXPECT_EQ(p.SimplifiedTracker.maxSliceFeaturesToTrack, 200);
    EXPECT_TRUE(p.Tracker.useConcurrency);
    EXPECT_FALSE(p.Delaylineupdate.keepOutStateFeatTillMap);
    EXPECT_EQ(p.KeypointDetector.fastThreshold(2), 11);
    EXPECT_FLOAT_EQ(p.Processnoise.varWBias, 2.25e-12f);
    // The var fields hold squares of the std attributes, so 0.0625 is what a std0Tsb of 0.25 would
    // give.
    EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Tsb, 0.0625f);
    EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Ombc(2), 0.0003046174f);
    EXPECT_FLOAT_EQ(p.Relocator.minReloRotation, 0.6283185f);
    EXPECT_EQ(p.Visualize.path, "/data/misc/yom/");
    EXPECT_EQ(p.DebugConfig.featureOverlayFilename, "/data/misc/yom/frame%.5d.png");
    EXPECT_EQ(p.DLPosePrediction.timetoSkip, 15.0);
    EXPECT_EQ(p.StateInit.imuCalib.tbc(0), 0.0f);
    EXPECT_FLOAT_EQ(p.StateInit.outputGravityDirection(0), -1.0f);
    EXPECT_EQ(p.Logging.level, 3);
}

// maxInStateMeasure copies maxInState, and minInState is three quarters of it, rounded toward
// zero: 20 gives 15, 10 gives 7 (from 7.5), and -1 gives 0. For INT32_MAX the expected value is
// 1610612735, which a plain 32-bit multiplication by 3 before the division would miss by
// overflowing.
TEST(SensorFusionParameters, DerivedInStateCounts) {
    struct Case {
        int maxInState, measure, minIn;
    } cases[] = {{20, 20, 15}, {10, 10, 7}, {1, 1, 0}, {0, 0, 0}, {-1, -1, 0}, {INT32_MAX, INT32_MAX, 1610612735}};
    for (const Case& c : cases) {
        Params::FeatureParams f;
        f.maxInState = c.maxInState;
        // Called on the section alone, so no range check steps in and the negative and the largest
        // value really reach the arithmetic.
        f.setDefaultParametersDependentOnMaxInState();
        EXPECT_EQ(f.maxInStateMeasure, c.measure);
        EXPECT_EQ(f.minInState, c.minIn);
    }
}

TEST(SensorFusionParameters, SetAllAutocal) {
    Params p;
    p.Autocal.setAll(false);
    const Params::AutoCalParams& a = p.Autocal;
    // The braced list copies the flags when the loop starts, so setAll has to run first. A flag
    // added to the section is not covered until it is listed here.
    for (bool f : {a.estimateGravity, a.estimateDelta, a.estimateKa, a.estimateKg, a.estimateNa, a.estimateNg,
                   a.estimateOmbc, a.estimateTbc, a.estimateOmbg})
        EXPECT_FALSE(f);
}

// Saves the Logger level and restores it on scope exit. Because the destructor does the restoring,
// the level also comes back when an ASSERT leaves the test early. Declare it before the first
// setLevel or read, or it will save the changed level.
class LevelGuard {
public:
    LevelGuard() : mLevel(Logger::getInstance().getLevel()) {}
    ~LevelGuard() { Logger::getInstance().setLevel(mLevel); }

private:
    Logger::LEVEL mLevel;
};

TEST(SensorFusionParameters, EmptySectionDerivesAndSetsTheLevel) {
    LevelGuard guard;
    // Starts at a level other than the expected one. Without this, a Logger already at DEBUG would
    // let the last expectation pass even if reading never touched the level.
    Logger::getInstance().setLevel(Logger::ERROR);
    Params p;
    ASSERT_TRUE(read(p, "<SFConfig/>"));
    // These values differ from the constructor's although the section names no attribute, so they
    // show that the adjustments after reading ran.
    EXPECT_FALSE(p.Tracker.useConcurrency);
    EXPECT_EQ(p.SimplifiedTracker.maxSliceFeaturesToTrack, 150);
    EXPECT_TRUE(p.Delaylineupdate.keepOutStateFeatTillMap);
    EXPECT_FALSE(p.TarqConfig.enable);
    EXPECT_TRUE(p.GN.useStereo);
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::DEBUG);
}

// Only an immediate child of the root counts as the section. Without it init answers false and
// skips the later adjustments too, which is why 200, true and false remain here instead of the
// 150, false and true that an empty section gives.
TEST(SensorFusionParameters, MissingSectionKeepsEveryDefault) {
    LogCapture log(Logger::ERROR);
    Params p;
    EXPECT_FALSE(read(p, "<Other/>"));
    EXPECT_TRUE(log.contains("Supplied config has no immediate child <SFConfig> element. Using DEFAULT parameters."));
    EXPECT_TRUE(log.contains("Empty config passed to VIO"));
    EXPECT_EQ(p.SimplifiedTracker.maxSliceFeaturesToTrack, 200);
    EXPECT_TRUE(p.Tracker.useConcurrency);
    EXPECT_FALSE(p.Delaylineupdate.keepOutStateFeatTillMap);
}

// One configuration fragment inside <SFConfig>, what init answers, a text it
// must log and the fields it must have changed.
struct Case {
    const char* name;
    std::string sfConfig;  // inside <SFConfig>
    bool ok;
    // Must not be null, because the loop reads its first character to decide whether there is a
    // text to look for.
    const char* logged;  // "" for none
    // May be nullptr, which makes an empty function that the loop skips. It also runs when init
    // answered false, so a row can state what a refused configuration left behind.
    std::function<void(const Params&)> check;
    // Last and with a default, so that rows without a sibling element can leave it out.
    std::string outside = "";  // beside <SFConfig> in the root
};

// Attributes are inserted as given, so the caller supplies the quotes. Each result is a complete
// self-closing element, which lets rows join several sections with a plus sign.
std::string el(const char* section, const std::string& attrs) {
    return std::string("<") + section + " " + attrs + "/>";
}

// A row expecting false covers either a failed check or a failed parse, while some rows expecting
// true still require a warning in the log. The limits named in the messages are not always strict:
// the default maxInState of 20 reads without failure although the text says it should be less than
// 20, while 24 is refused.
TEST(SensorFusionParameters, ReadingTable) {
    // The nan rows matter because every ordered comparison with NaN is false. A check written as
    // "refuse when below or above" would let NaN through, whereas one that demands a value inside
    // the range refuses it.
    const Case cases[] = {
        {"std squared", el("Initialuncertainty", "std0Tsb=\"0.5\" std0Kg=\"0.1\""), true, "",
         [](const Params& p) {
             // 0.5 squared is 0.25. Squaring drops the sign, so the -0.5 of the next row is
             // accepted and gives the same variance.
             EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Tsb, 0.25f);
             // The single number 0.1 reaches a component of the vector as 0.1 squared, 0.01.
             EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Kg(1), 0.01f);
             // Not named in the fragment, so it must keep its default. Squaring each variance
             // again on reading would change it.
             EXPECT_FLOAT_EQ(p.Processnoise.varWBias, 2.25e-12f);
         }},
        {"negative std", el("Initialuncertainty", "std0Tsb=\"-0.5\""), true, "",
         [](const Params& p) { EXPECT_FLOAT_EQ(p.Initialuncertainty.var0Tsb, 0.25f); }},
        {"maxInState derives", el("Features", "maxInState=\"8\""), true, "",
         [](const Params& p) {
             // The dependants follow the 8 that was read: 8 for the measure and 8 * 3 / 4 = 6 for
             // the minimum. The derivation has to happen before explicit dependants are read, or
             // the 2 in the next row would be overwritten by 6.
             EXPECT_EQ(p.Features.maxInStateMeasure, 8);
             EXPECT_EQ(p.Features.minInState, 6);
         }},
        {"explicit dependant wins", el("Features", "maxInState=\"8\" minInState=\"2\""), true, "",
         [](const Params& p) { EXPECT_EQ(p.Features.minInState, 2); }},
        {"maxInState 24", el("Features", "maxInState=\"24\""), false,
         "Features.maxInState should be less than MAX_INSTATE_FEAT=20", nullptr},
        {"minInState 30", el("Features", "minInState=\"30\""), false,
         "Features.minInState should be less than Features.maxInState", nullptr},
        {"parse error stops", el("Features", "maxOutState=\"many\"") + el("Tracker", "minNCCVal=\"7\""), false, "",
         [](const Params& p) {
             // Text that is no integer leaves the field at its default and ends reading at once.
             EXPECT_EQ(p.Features.maxOutState, 100);
             // Tracker is read after Features, so its 7 never arrives and the default 90 stays.
             EXPECT_EQ(p.Tracker.minNCCVal, 90);
             // Completed reading would have turned this off, so the constructor's true is the sign
             // of the early exit.
             EXPECT_TRUE(p.Tracker.useConcurrency);  // the check never ran
         }},
        {"mapping alone", el("Mapping", "enabled=\"true\""), true, "Mapping is enabled.  Set SliceMapping to be disabled.",
         [](const Params& p) {
             // Mapping and slice mapping exclude each other. With only Mapping requested, the
             // slice mapping that is on by default gives way; requesting both explicitly is
             // refused in the next row.
             EXPECT_FALSE(p.SliceMappingCfg.enabled);
             // The relocator has to go off together with slice mapping, because a relocator
             // enabled without slices fails the check, as a later row shows.
             EXPECT_FALSE(p.Relocator.enabled);
             EXPECT_TRUE(p.Delaylineupdate.keepOutStateFeatTillMap);
         }},
        {"mapping and slice mapping", el("Mapping", "enabled=\"true\"") + el("SliceMapping", "enabled=\"true\""), false,
         "MappingCfg.enabled & SliceMappingCfg.enabled should not be both set to true", nullptr},
        {"no stereo VIO", el("Stereo", "useStereoVIO=\"false\""), true, "",
         [](const Params& p) { EXPECT_FALSE(p.GN.useStereo); }},
        {"minTrackabilityScore 0", el("Keypointdetector", "minTrackabilityScore=\"0\""), false,
         "We should use default 0 for SFConfig.Keypointdetector.minTrackabilityScore", nullptr},
        {"harris 10", el("Keypointdetector", "harrisThreshold=\"10\""), false,
         "We should not use old default 10 for SFConfig.Keypointdetector.harrisThreshold. New default 500", nullptr},
        {"harris unparsable", el("Keypointdetector", "harrisThreshold=\"x\"") + el("Tracker", "minNCCVal=\"70\""), true,
         "", [](const Params& p) {
             // Unlike maxOutState above, unparsable text is tolerated for this attribute: the
             // default 500 stays and init still answers true.
             EXPECT_EQ(p.KeypointDetector.harrisThreshold, 500);
             // Shows that reading went on to the sections after the bad attribute.
             EXPECT_EQ(p.Tracker.minNCCVal, 70);
         }},
        {"depth prior", el("Stereo", "useDepthPrior=\"true\""), false, "Stereo tag only needs useStereoVIO=true or false",
         nullptr},
        {"sigma number", el("Stereo", "upperSigmaNumber=\"3\""), false, "we don't recommend any more", nullptr},
        {"validateOnline moves", el("Stereo", "validateOnline=\"true\""), true,
         "validateOnline should be set with Logging.validateOnline",
         [](const Params& p) { EXPECT_TRUE(p.Logging.validateOnline); }},
        {"innovation covariance off", el("EKF", "correctInnovationCovariance=\"false\""), false,
         "We recommend setting SFConfig.EKF.correctInnovationCovariance", nullptr},
        {"pixel error var", el("Mapping", "fixedPixelErrorVar=\"4\""), false,
         "MappingCfg.fixedPixelErrorVar is below the range where it will work well", nullptr},
        {"fishEye warned", el("CameraModel", "fishEye=\"x\""), true,
         "CameraModel.fishEye is deprecated. Use Calibration.fish_eye flag instead.", nullptr},
        {"Autocal.enabled", el("Autocal", "enabled=\"true\" estimateTbc=\"false\""), true,
         "Setting estimateOmbc/estimateTbc to true by default.",
         [](const Params& p) {
             // Autocal.enabled only supplies a default of true for the two estimate flags.
             // estimateOmbc is not named, so it takes that default.
             EXPECT_TRUE(p.Autocal.estimateOmbc);
             // The explicit false wins, so the default from Autocal.enabled must be set before the
             // individual flags are read.
             EXPECT_FALSE(p.Autocal.estimateTbc);
         }},
        {"gravityDirection_b", el("Stateinit", "gravityDirection_b=\"0 0 1\""), true,
         "gravityDirection_b is deprecated. Use outputGravityDirection",
         [](const Params& p) { EXPECT_FLOAT_EQ(p.StateInit.outputGravityDirection(2), 1.0f); }},
        {"outputGravityDirection wins", el("Stateinit", "gravityDirection_b=\"0 0 1\" outputGravityDirection=\"0 1 0\""),
         true, "", [](const Params& p) { EXPECT_FLOAT_EQ(p.StateInit.outputGravityDirection(1), 1.0f); }},
        {"init mode", el("VIOMode", "useInitMode=\"true\" initFrames=\"5\""), true, "",
         [](const Params& p) { EXPECT_TRUE(p.VIOMode.inInitMode); }},
        {"DspClocksCfg inside", "<DspClocksCfg/>", false, "Configure DspClocksCfg outside SFConfig node", nullptr},
        {"patch 27", el("Stereo", "patchSize=\"27\""), false, "Stereo patch size out of bounds", nullptr},
        {"patch most negative", el("Stereo", "patchSize=\"-2147483648\""), false, "Stereo patch size out of bounds",
         nullptr},
        {"maxInState largest", el("Features", "maxInState=\"2147483647\""), false,
         "MappingCfg.maxFeaturesToTrack or Features.maxInState should be less than MAX_FEATURES_TO_TRACK=400", nullptr},
        {"patch 15", el("Stereo", "patchSize=\"15\""), false, "Stereo patch size must be even", nullptr},
        {"patch 18", el("Stereo", "patchSize=\"18\""), false, "Stereo patch size out of bounds", nullptr},
        {"patch 16", el("Stereo", "patchSize=\"16\""), true, "", nullptr},
        {"relDepth 2", el("Stereo", "relDepthDifferenceFor2ndPassRefinement=\"2\""), true,
         "StereoCfg.relDepthDifferenceFor2ndPassRefinement >= 0", nullptr},
        {"locErr 5", el("Stereo", "localizationErrAndCalibrationErr_Pix=\"5\""), true,
         "StereoCfg.localizationErrAndCalibrationErr_Pix >= 0.5f", nullptr},
        {"matching measure", el("Stereo", "matchingMeasure=\"2\""), true, "",
         [](const Params& p) { EXPECT_EQ(p.StereoCfg.matchingMeasure, 2); }},
        {"matching measure past 8 bits", el("Stereo", "matchingMeasure=\"257\""), false,
         "SFConfig.Stereo.matchingMeasure: 257 is out of range [0, 255]",
         [](const Params& p) { EXPECT_EQ(p.StereoCfg.matchingMeasure, 1); }},
        {"matching measure negative", el("Stereo", "matchingMeasure=\"-1\""), false,
         "SFConfig.Stereo.matchingMeasure: -1 is out of range [0, 255]",
         [](const Params& p) { EXPECT_EQ(p.StereoCfg.matchingMeasure, 1); }},
        {"gravity off", el("Autocal", "estimateGravity=\"false\""), false,
         "useGravityUpdate must be off when estimateGravityInState is off", nullptr},
        {"maxFeaturesToTrack 401", el("Mapping", "enabled=\"true\" maxFeaturesToTrack=\"401\""), false,
         "MappingCfg.maxFeaturesToTrack or Features.maxInState should be less than MAX_FEATURES_TO_TRACK=400", nullptr},
        {"mapping below maxInState", el("Mapping", "enabled=\"true\" maxFeaturesToTrack=\"10\""), false,
         "SFConfig.Mapping.maxFeaturesToTrack should be bigger than Features.maxInState", nullptr},
        {"measure 0", el("Features", "maxInStateMeasure=\"0\""), false,
         "Features.maxInStateMeasure must be in (1, Features.maxInState)", nullptr},
        {"maxOutState 401", el("Features", "maxOutState=\"401\""), false,
         "Features.maxOutState should be less than MAX_FEATURES_TO_TRACK=400", nullptr},
        {"delay line 9", el("Delaylineupdate", "delayLineSize=\"9\""), false,
         "Delaylineupdate.delayLineSize > MAX_SLIDING_WINDOW_LENGTH=8", nullptr},
        {"tracking levels 4", el("Tracker", "numTrackingLevels=\"4\""), false,
         "Tracker.numTrackingLevels > MAX_TRACKING_LEVELS=3", nullptr},
        {"detection levels 10", el("Keypointdetector", "numDetectionLevels=\"10\""), false,
         "KeypointDetector.numLevels-1 > ImgPyramid.MAX_LEVELS=8", nullptr},
        {"infinity depth 1", el("Stereo", "infinityDepth=\"1\" minDepth=\"0.3\""), false,
         "Depths are clamped to at most infinityDepth.", nullptr},
        {"min depth 0.005", el("Stereo", "minDepth=\"0.005\""), false,
         "Min depth should be positive, e.g. approx 10cm-30cm, and less than infinityDepth", nullptr},
        {"relDepth 2.5", el("Stereo", "relDepthDifferenceFor2ndPassRefinement=\"2.5\""), false,
         "relDepthDifferenceFor2ndPassRefinement out of bounds", nullptr},
        {"locErr 0.4", el("Stereo", "localizationErrAndCalibrationErr_Pix=\"0.4\""), false,
         "StereoCfg.localizationErrAndCalibrationErr_Pix outside reasonable range", nullptr},
        {"mono share 1.5", el("Stereo", "useMonoWhenFewStereoThresh=\"1.5\""), false,
         "StereoCfg.useMonoWhenFewStereoThresh outside reasonable range", nullptr},
        // A value that is no number lies in no range.
        {"infinity depth nan", el("Stereo", "infinityDepth=\"nan\""), false,
         "Depths are clamped to at most infinityDepth.", nullptr},
        {"min depth nan", el("Stereo", "minDepth=\"nan\""), false,
         "Min depth should be positive, e.g. approx 10cm-30cm, and less than infinityDepth", nullptr},
        {"relDepth nan", el("Stereo", "relDepthDifferenceFor2ndPassRefinement=\"nan\""), false,
         "relDepthDifferenceFor2ndPassRefinement out of bounds", nullptr},
        {"locErr nan", el("Stereo", "localizationErrAndCalibrationErr_Pix=\"nan\""), false,
         "StereoCfg.localizationErrAndCalibrationErr_Pix outside reasonable range", nullptr},
        {"mono share nan", el("Stereo", "useMonoWhenFewStereoThresh=\"nan\""), false,
         "StereoCfg.useMonoWhenFewStereoThresh outside reasonable range", nullptr},
        {"pixel error var nan", el("Mapping", "fixedPixelErrorVar=\"nan\""), false,
         "MappingCfg.fixedPixelErrorVar is below the range where it will work well", nullptr},
        {"no outstate stereo", el("Stereo", "useStereoOutstateTrack=\"false\""), false,
         "StereoCfg.useStereoOutstateUpdate should be true to use GN.useStereo.", nullptr},
        {"selection threshold", el("Features", "selectionThreshold=\"0.5\""), false,
         "Features.selectionThreshold must be 0 to correctly set the chi-squared threshold", nullptr},
        {"mono camera 2", el("gn", "useStereoSlidingWindowUpdate=\"false\" monoSlidingWindowUpdateCameraIndex=\"2\""),
         false, "GN.monoSlidingWindowUpdateCameraIndex must be an integer between 0 and maximum number of cameras - 1 ( = 1).",
         nullptr},
        {"outstate update and track", el("Stereo", "useStereoOutstateUpdate=\"true\""), false,
         "StereoCfg.useStereoOutstateUpdate and StereoCfg.useStereoOutstateTrack should not be both true", nullptr},
        {"update and track", el("Stereo", "useStereoUpdate=\"true\""), false,
         "StereoCfg.useStereoUpdate and StereoCfg.useStereoTrack should not be both true", nullptr},
        {"relocator without slices", el("SliceMapping", "enabled=\"false\""), false,
         "Relocator.enabled should not be set to true when SliceMappingCfg.enabled is false", nullptr},
        {"std0Gamma 0", el("Initialuncertainty", "std0Gamma=\"0\""), false,
         "std0Gamma should be > 0 when estimateGravityInState is on", nullptr},
        {"no gravity, std0OmSB 0",
         el("Autocal", "estimateGravity=\"false\"") + el("Initialuncertainty", "std0OmSB=\"0\""), false,
         "var0OmSB must be > 0 when estimateGravityInState is off", nullptr},
        {"std0Gamma nan", el("Initialuncertainty", "std0Gamma=\"nan\""), false,
         "std0Gamma should be > 0 when estimateGravityInState is on", nullptr},
        {"no gravity, std0OmSB nan",
         el("Autocal", "estimateGravity=\"false\"") + el("Initialuncertainty", "std0OmSB=\"nan\""), false,
         "var0OmSB must be > 0 when estimateGravityInState is off", nullptr},
        {"no gravity, pose-only reset",
         el("Autocal", "estimateGravity=\"false\"") + el("Pseudomeasurements", "useGravityUpdate=\"false\"") +
             el("Reset", "resetWithPoseOnly=\"true\""),
         false, "resetWithPoseOnly will not work when estimateGravityInState is off", nullptr},
        {"tarq switched off", el("TarqConfig", "enable=\"true\""), true,
         "TARQ is enabled on a non-TARQ target.  Set TARQ to be disabled.",
         [](const Params& p) { EXPECT_FALSE(p.TarqConfig.enable); }},
        {"deprecated warnings", el("Tracker", "useTrackPerLevel=\"1\"") + el("Measurementnoise", "varPixelNoise1DEKF=\"x\""),
         true, "Measurementnoise.varPixelNoise1DEKF is deprecated", nullptr},
        {"synchronous mapper", "", true, "synchronousPostTrack is set to true following synchronous mapper mode",
         [](const Params& p) { EXPECT_TRUE(p.SliceMappingCfg.synchronousPostTrack); },
         "<Vesk><SLAM><Mapper synchronousMode=\"true\"/></SLAM></Vesk>"},
        {"overlay pattern", el("DebugConfig", "featureOverlayFilename=\"/sd/f%06d.png\" featureHeatMapFilename=\"h%s.png\""),
         true, "", [](const Params& p) {
             // An accepted pattern is stored unexpanded. It must hold exactly one integer
             // conversion with a bounded width and precision: 999 passes and a billion does not. A
             // refused pattern is no failure: init answers true, logs the reason and keeps the
             // default.
             EXPECT_EQ(p.DebugConfig.featureOverlayFilename, "/sd/f%06d.png");
             // The heat map name takes a string conversion instead, so %s is right here and %d is
             // refused, the reverse of the overlay name.
             EXPECT_EQ(p.DebugConfig.featureHeatMapFilename, "h%s.png");
         }},
        {"overlay %n refused", el("DebugConfig", "featureOverlayFilename=\"f%d%n.png\""), true,
         "is not a file-name pattern with one integer conversion",
         [](const Params& p) { EXPECT_EQ(p.DebugConfig.featureOverlayFilename, "/data/misc/yom/frame%.5d.png"); }},
        // A width or precision of a billion would build a gigabyte name per frame.
        {"overlay huge width refused", el("DebugConfig", "featureOverlayFilename=\"f%1000000000d.png\""), true,
         "is not a file-name pattern with one integer conversion",
         [](const Params& p) { EXPECT_EQ(p.DebugConfig.featureOverlayFilename, "/data/misc/yom/frame%.5d.png"); }},
        {"heat map huge precision refused", el("DebugConfig", "featureHeatMapFilename=\"h%.2000000000s.png\""), true,
         "is not a file-name pattern with one %s conversion",
         [](const Params& p) { EXPECT_EQ(p.DebugConfig.featureHeatMapFilename, "/data/misc/yom/_heat%s.png"); }},
        {"overlay width 999", el("DebugConfig", "featureOverlayFilename=\"f%-999.999x.png\""), true, "",
         [](const Params& p) { EXPECT_EQ(p.DebugConfig.featureOverlayFilename, "f%-999.999x.png"); }},
        {"heat map %d refused", el("DebugConfig", "featureHeatMapFilename=\"h%d.png\""), true,
         "is not a file-name pattern with one %s conversion",
         [](const Params& p) { EXPECT_EQ(p.DebugConfig.featureHeatMapFilename, "/data/misc/yom/_heat%s.png"); }},
        {"json name with %s refused", el("Logging", "JSONfilename=\"v%s.json\""), true, "with no conversion",
         [](const Params& p) { EXPECT_EQ(p.Logging.JSONfilename, "vio.json"); }},
        {"json name with %%", el("Logging", "JSONfilename=\"v%%.json\""), true, "",
         [](const Params& p) { EXPECT_EQ(p.Logging.JSONfilename, "v%%.json"); }},
        {"debug image two conversions", el("Mapping", "debugImageFilenameFormat=\"%d_%d.jpg\""), true,
         "with one integer conversion", [](const Params& p) { EXPECT_EQ(p.MappingCfg.debugImageFilenameFormat, ""); }},
    };
    // Each row gets its own log capture and its own parameters, so neither a message nor a field
    // can leak from one row into the next.
    for (const Case& c : cases) {
        // Adds the row's name to failure messages, which would otherwise all point at the same
        // lines of the loop.
        SCOPED_TRACE(c.name);
        // Created before init so that it hears the messages of reading. The DEBUG level lets
        // notices and warnings count as well as errors.
        LogCapture log(Logger::DEBUG);
        Params p;
        AR::Common::ConfigNode root;
        // A row with malformed XML ends the whole test here, and the rows after it do not run.
        ASSERT_TRUE(root.setFromXMLString(("<Root><SFConfig>" + c.sfConfig + "</SFConfig>" + c.outside + "</Root>").c_str()));
        // An EXPECT, so a wrong answer still lets the log and the fields be examined for the same
        // row.
        EXPECT_EQ(p.init(root), c.ok);
        // An empty text means there is nothing to look for. It does not demand a silent log.
        if (*c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        // Runs whatever init answered, as the parse-error and matching-measure rows need: they
        // expect false and then look at the fields that stayed unchanged.
        if (c.check) c.check(p);
    }
}

TEST(SensorFusionParameters, LogLevelFromTheSection) {
    LevelGuard guard;
    Params p;
    ASSERT_TRUE(read(p, "<SFConfig>" + el("Logging", "level=\"1\"") + "</SFConfig>"));
    // Level 1 maps to ERROR, while the default 3 gives DEBUG.
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::ERROR);
}

// A failed validity check does not stop reading: the level and the sections
// after the check still apply, and a parse error there still fails.
TEST(SensorFusionParameters, ReadingGoesOnPastAFailedCheck) {
    LevelGuard guard;
    // Starts at DEBUG so that the ERROR expected below can only come from the Logging section.
    Logger::getInstance().setLevel(Logger::DEBUG);
    Params p;
    // 30 exceeds the default maxInState of 20, so the check fails and fixes the answer at false.
    // The three sections that follow are given values other than their defaults to show that they
    // were still read.
    EXPECT_FALSE(read(p, "<SFConfig>" + el("Features", "minInState=\"30\"") + el("Logging", "level=\"1\"") +
                             el("GravityFilter", "velocityThr=\"0.7\"") + el("DLPosePrediction", "timetoSkip=\"2.5\"") +
                             "</SFConfig>"));
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::ERROR);
    EXPECT_FLOAT_EQ(p.GravityFilter.velocityThr, 0.7f);
    EXPECT_EQ(p.DLPosePrediction.timetoSkip, 2.5);

    // A new object, but the Logger still stands at ERROR from the first read. The return to DEBUG
    // therefore proves that the level is applied before GravityFilter fails to parse.
    Params q;
    EXPECT_FALSE(read(q, "<SFConfig>" + el("GravityFilter", "velocityThr=\"fast\"") + "</SFConfig>"));
    EXPECT_EQ(Logger::getInstance().getLevel(), Logger::DEBUG);  // the default level 3 was applied
}

// Covers override both without a section and with one, on the same object, so what the first call
// leaves is the starting point of the second.
TEST(SensorFusionParameters, OverrideRechecks) {
    LogCapture log(Logger::DEBUG);
    Params p;
    AR::Common::ConfigNode none;
    ASSERT_TRUE(none.setFromXMLString("<Root/>"));
    // A missing section is acceptable to override, whereas init answers false for it. The values
    // stay as they were, so useConcurrency is still true below.
    EXPECT_TRUE(p.override(none));
    EXPECT_TRUE(log.contains("No configuration file found. Using DEFAULT parameters."));
    EXPECT_TRUE(p.Tracker.useConcurrency);

    // useStereoVIO cleared after reading: the check now refuses GN.useStereo.
    AR::Common::ConfigNode root;
    ASSERT_TRUE(root.setFromXMLString("<Root><SFConfig/></Root>"));
    // The empty section names no attribute, so reading leaves this false in place while
    // GN.useStereo stays true, and the two conflict. Reading useStereoVIO="false" from the
    // configuration does not conflict, because it clears GN.useStereo as well.
    p.StereoCfg.useStereoVIO = false;
    EXPECT_FALSE(p.override(root));
    EXPECT_TRUE(log.contains("StereoCfg.useStereoVIO should be true to use GN.useStereo."));
    // Turned off although override answered false: the adjustments after reading are not undone by
    // a failed check.
    EXPECT_FALSE(p.Tracker.useConcurrency);
}

TEST(SensorFusionParameters, NondeterminismNotes) {
    LogCapture log(Logger::DEBUG);
    Params p;
    // The seed note depends on this zero. The relocator note needs no setup, because
    // asynchronousMode is already on in a default object.
    p.Features.randSeed = 0;
    p.flagNondeterminism();
    EXPECT_TRUE(log.contains("NONDETERMINISM expected because Features.randSeed==0 (=use timer)"));
    EXPECT_TRUE(log.contains("NONDETERMINISM expected because Relocator.asynchronousMode is true"));
}

TEST(SensorFusionParameters, TimeStringIsFourteenDigits) {
    const std::string t = VIO::getTimeString();
    // The size has to be checked as well, since an empty string would pass the digit test below.
    ASSERT_EQ(t.size(), 14u);
    // The search finds the first character that is not a digit, so npos means there is none. The
    // value itself depends on the clock and is not compared.
    EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos);
}

} // namespace
