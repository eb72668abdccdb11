/*
 * Checks how a Relocator configuration is filled, first with built-in defaults and then with
 * values from an XML tree laid over them. The tests that parse XML start from defaults(), pass a
 * fragment to fromXML() and compare fields afterwards. The setter writes into the caller's struct,
 * so what a field held before the call can decide what it holds after it. The last test covers a
 * setter that has no tree to read from.
 */
#include "Relocator/Config.h"
#include "Relocator/ConfigDefault.h"
#include "Relocator/ConfigFromXML.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;
using Relocator::Config_Vesk;

Config_Vesk defaults() {
    Config_Vesk c;
    // Start from values no default has, so that set must write every field.
    c.Relocator.enabled = false;
    c.Relocator.PoseEstimator.minInliers = 77;
    c.Relocator.Features.correspondenceOutputPath = "elsewhere";
    c.Relocator.KeypointDetector.maxPoints = 1;
    // These two must come back unchanged from the default setter; the first test checks both after
    // the call.
    c.text = "kept";
    c.flag = true;
    // ASSERT_TRUE can't be used in a function that returns a value, so a failed set is reported
    // here and the caller still gets the struct.
    EXPECT_TRUE(Relocator::ConfigDefault().set(c));
    return c;
}

// Returns the result of set() alone. Malformed XML fails the test through the EXPECT above it, so
// a false return means that the tree was parsed but a value in it was not accepted.
bool fromXML(const std::string& xml, Config_Vesk& c) {
    ConfigNode node;
    // The document element is the tree's root; keys start below it.
    EXPECT_TRUE(node.setFromXMLString(("<Root>" + xml + "</Root>").c_str()));
    Relocator::ConfigFromXML setter;
    // The setter is given the address of node. Since node is declared first it is destroyed last,
    // and the pointer stays valid throughout set().
    setter.setExternalConfigNode(&node);
    return setter.set(c);
}

TEST(RelocatorConfig, DefaultsAreThoseOfTheTables) {
    const Config_Vesk c = defaults();
    const auto& r = c.Relocator;
    EXPECT_FALSE(r.synchronousModeEnabled);
    EXPECT_TRUE(r.enabled);
    EXPECT_FALSE(r.mapperStereo);
    EXPECT_EQ(r.delayFrames, 5);
    EXPECT_EQ(r.maxSimultaneousTargets, 1);
    EXPECT_EQ(r.PoseEstimator.outlierRate, 0.75f);
    EXPECT_EQ(r.PoseEstimator.minIterations, 100u);
    EXPECT_EQ(r.PoseEstimator.maxIterations, 1000u);
    EXPECT_EQ(r.PoseEstimator.minInliers, 8u);
    EXPECT_FALSE(r.PoseEstimator.testSetIsFullSet);
    EXPECT_TRUE(r.PoseEstimator.ransacFilterById);
    EXPECT_FALSE(r.Features.extractLevel2Features);
    EXPECT_FALSE(r.Features.filterByOrientation);
    EXPECT_FALSE(r.Features.filterDuplicates);
    EXPECT_TRUE(r.Features.useQSD4Features);
    EXPECT_TRUE(r.Features.testPoseUsingTracker);
    EXPECT_EQ(r.Features.delayFrames, 5);
    EXPECT_EQ(r.Features.maxTargetsDetectedPerFrame, 2);
    EXPECT_FALSE(r.Features.useCenterPointVoting);
    EXPECT_EQ(r.Features.numTargetsToVoteFor, 3);
    EXPECT_FALSE(r.Features.dumpCorrespondenceData);
    EXPECT_EQ(r.Features.correspondenceOutputPath, ".");
    const auto& d = r.KeypointDetector;
    EXPECT_EQ(d.mode, 1);
    EXPECT_EQ(d.numLevels, 2);
    EXPECT_EQ(d.fastThresholdLevel2, 17);
    EXPECT_EQ(d.fastThresholdLevel1, 60);
    EXPECT_EQ(d.fastThresholdLevel0, 80);
    EXPECT_EQ(d.harrisThreshold, 2000);
    EXPECT_EQ(d.maxPointsPerCell, -1);
    EXPECT_EQ(d.maxPoints, 400);
    EXPECT_TRUE(d.dynamicEnabled);
    EXPECT_EQ(d.lowSigma, 5);
    EXPECT_EQ(d.lowBarrier, 15);
    EXPECT_EQ(d.medSigma, 15);
    EXPECT_EQ(d.medBarrier, 25);
    EXPECT_EQ(d.highSigma, 40);
    EXPECT_EQ(d.highBarrier, 35);
    EXPECT_TRUE(d.gradientOnLowerLevel);
    EXPECT_FALSE(d.boostSparseCells);
    // The two trailing fields are nobody's.
    EXPECT_EQ(c.text, "kept");
    EXPECT_TRUE(c.flag);
}

TEST(RelocatorConfig, AnEmptySectionKeepsEveryDefault) {
    Config_Vesk c = defaults();
    // Moved off the default of 1 so that the 1 found afterwards must have been written by the XML
    // step: an absent mode resets the field instead of keeping it.
    c.Relocator.KeypointDetector.mode = 2;
    EXPECT_TRUE(fromXML("<Vesk><Relocator/></Vesk>", c));
    Config_Vesk expected = defaults();
    EXPECT_EQ(c.Relocator.KeypointDetector.mode, 1) << "an absent mode means SCENE";
    EXPECT_EQ(c.Relocator.PoseEstimator.minInliers, expected.Relocator.PoseEstimator.minInliers);
    EXPECT_EQ(c.Relocator.Features.correspondenceOutputPath, ".");
}

TEST(RelocatorConfig, KeysSetTheirFields) {
    Config_Vesk c = defaults();
    // Each key carries a value other than its default, for example delayFrames 9 against 5, so a
    // key that was ignored would show up below.
    EXPECT_TRUE(fromXML("<Vesk><Relocator enabled=\"false\" delayFrames=\"9\">"
                        "<PoseEstimator outlierRate=\"0.5\" minIterations=\"7\" maxIterations=\"70\" minInliers=\"12\" "
                        "testSetIsFullSet=\"true\" ransacFilterById=\"false\"/>"
                        "<Features extractLevel2Features=\"true\" useCenterPointVoting=\"true\" "
                        "numTargetsToVoteFor=\"5\" correspondenceOutputPath=\"/tmp/x\"/>"
                        "<KeypointDetector numLevels=\"3\" harrisThreshold=\"900\" maxPoints=\"123\" "
                        "maxPointsPerCell=\"4\"><Dynamic enabled=\"false\" lowSigma=\"1\" highBarrier=\"2\" "
                        "boostSparseCells=\"true\"/></KeypointDetector>"
                        "</Relocator></Vesk>",
                        c));
    const auto& r = c.Relocator;
    EXPECT_FALSE(r.enabled);
    EXPECT_EQ(r.delayFrames, 9);
    EXPECT_EQ(r.PoseEstimator.outlierRate, 0.5f);
    EXPECT_EQ(r.PoseEstimator.minIterations, 7u);
    EXPECT_EQ(r.PoseEstimator.maxIterations, 70u);
    EXPECT_EQ(r.PoseEstimator.minInliers, 12u);
    EXPECT_TRUE(r.PoseEstimator.testSetIsFullSet);
    EXPECT_FALSE(r.PoseEstimator.ransacFilterById);
    EXPECT_TRUE(r.Features.extractLevel2Features);
    EXPECT_TRUE(r.Features.useCenterPointVoting);
    EXPECT_EQ(r.Features.numTargetsToVoteFor, 5);
    EXPECT_EQ(r.Features.correspondenceOutputPath, "/tmp/x");
    EXPECT_EQ(r.KeypointDetector.numLevels, 3);
    EXPECT_EQ(r.KeypointDetector.harrisThreshold, 900);
    EXPECT_EQ(r.KeypointDetector.maxPoints, 123);
    EXPECT_EQ(r.KeypointDetector.maxPointsPerCell, 4);
    // The keys of the nested Dynamic element land in the flat fields of KeypointDetector. Its
    // enabled key becomes dynamicEnabled and is separate from the enabled key of Relocator itself.
    EXPECT_FALSE(r.KeypointDetector.dynamicEnabled);
    EXPECT_EQ(r.KeypointDetector.lowSigma, 1);
    EXPECT_EQ(r.KeypointDetector.highBarrier, 2);
    EXPECT_TRUE(r.KeypointDetector.boostSparseCells);
}

TEST(RelocatorConfig, FastThresholdSetsAllThreeThresholds) {
    Config_Vesk c = defaults();
    // The three defaults are 80, 60 and 17, so a level that the single key did not reach would not
    // read 30.
    EXPECT_TRUE(fromXML("<Vesk><Relocator><KeypointDetector fastThreshold=\"30\"/></Relocator></Vesk>", c));
    EXPECT_EQ(c.Relocator.KeypointDetector.fastThresholdLevel0, 30);
    EXPECT_EQ(c.Relocator.KeypointDetector.fastThresholdLevel1, 30);
    EXPECT_EQ(c.Relocator.KeypointDetector.fastThresholdLevel2, 30);
}

TEST(RelocatorConfig, ModeIsReadWithoutRegardToCase) {
    struct Case {
        const char* text;
        uint8_t before, after;
    };
    // An unknown word is not an error and keeps the mode already there. It is tried from both 2
    // and 1, because from one start alone a reset to that same value would go unnoticed.
    const Case cases[] = {{"object", 1, 2}, {"OBJECT", 1, 2}, {"Scene", 2, 1}, {"corner", 2, 2}, {"corner", 1, 1}};
    for (const Case& k : cases) {
        Config_Vesk c = defaults();
        c.Relocator.KeypointDetector.mode = k.before;
        EXPECT_TRUE(fromXML(std::string("<Vesk><Relocator><KeypointDetector mode=\"") + k.text +
                                "\"/></Relocator></Vesk>",
                            c));
        EXPECT_EQ(c.Relocator.KeypointDetector.mode, k.after) << k.text;
    }
}

TEST(RelocatorConfig, TheFirstParseErrorStopsWithEarlierFieldsApplied) {
    Config_Vesk c = defaults();
    // "abc" is the one value here that does not parse. Keys read before it keep their new values,
    // since nothing is rolled back: after a false return the struct is a mix of XML and default
    // values.
    EXPECT_FALSE(fromXML("<Vesk><Relocator enabled=\"false\" synchronousModeEnabled=\"true\" delayFrames=\"2\" "
                         "maxSimultaneousTargets=\"4\"><PoseEstimator outlierRate=\"0.6\" minIterations=\"abc\" "
                         "maxIterations=\"5\"/><Features delayFrames=\"3\"/></Relocator></Vesk>",
                         c));
    const auto& r = c.Relocator;
    EXPECT_FALSE(r.enabled);
    EXPECT_TRUE(r.synchronousModeEnabled);
    EXPECT_EQ(r.delayFrames, 2);
    EXPECT_EQ(r.maxSimultaneousTargets, 4);
    // 0.6 has no exact float form, so this equality needs the text to be parsed to the same
    // nearest float as the literal.
    EXPECT_EQ(r.PoseEstimator.outlierRate, 0.6f);
    EXPECT_EQ(r.PoseEstimator.minIterations, 100u);
    EXPECT_EQ(r.PoseEstimator.maxIterations, 1000u) << "after the error nothing is read";
    // The XML asks for 3 here, but Features is read after PoseEstimator, so the default stays.
    EXPECT_EQ(r.Features.delayFrames, 5);
}

TEST(RelocatorConfig, NoNodeIsAnError) {
    // The capture has to exist before the first set(), whose message it is to hold.
    LogCapture log(AR::Common::Logger::ERROR);
    Config_Vesk c = defaults();
    Relocator::ConfigFromXML setter;
    EXPECT_FALSE(setter.set(c));
    EXPECT_TRUE(log.contains("Config node is null"));
    EXPECT_FALSE(setter.read(AR::Common::Path("/nonexistent/relocator.xml")));
    EXPECT_TRUE(log.contains("Failure reading SLAM Relocator configuration file /nonexistent/relocator.xml"));
    EXPECT_FALSE(setter.set(c)) << "a failed read leaves no source";
}

} // namespace
