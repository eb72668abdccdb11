/*
 * Checks how a parameter record is filled from XML and how names are turned into the enum values
 * that select algorithms. init starts from the values already in the record, looks for a
 * NewRelocator element below the root and overwrites just the fields whose keys are present. A
 * value that cannot be parsed ends the reading at once, keeps what was read before and leaves
 * isInit false. The Helpers tests cover the second stage, in which extractor, classifier,
 * retriever and pose estimator names are matched without regard to case and unknown names give a
 * neutral value.
 */
#include "NewRelocator/NewRelocatorParams.h"

#include "NewRelocator/Descriptor.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace {

using namespace NewRelocator;
using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;

// Parses a text into a node of its own. A bad text is recorded as a failure together with the XML,
// but the node is still returned. A caller may write *parse(...) as an argument, because the
// temporary lives until the full call expression ends.
std::unique_ptr<ConfigNode> parse(const std::string& xml) {
    auto node = std::make_unique<ConfigNode>();
    EXPECT_TRUE(node->setFromXMLString(xml.c_str())) << xml;
    return node;
}

// A configuration without the NewRelocator element is accepted: init returns true, sets isInit and
// leaves the defaults in place. This list therefore pins the defaults, and a change to one of them
// has to be made here too.
TEST(NewRelocatorParams, EmptyConfigurationKeepsEveryDefault) {
    // Messages are captured down to DEBUG so that the note about the empty node is not filtered
    // out.
    LogCapture log(AR::Common::Logger::DEBUG);
    ConfigNode config;
    ASSERT_TRUE(config.setFromXMLString("<Root/>"));
    NewRelocatorParams p;
    EXPECT_TRUE(p.init(config));
    EXPECT_TRUE(p.isInit);
    EXPECT_TRUE(log.contains("NewRelocatorParams::init with empty config node"));

    EXPECT_EQ(p.presets.settings.size(), 3u);
    EXPECT_EQ(p.logFilePostfix, "");
    EXPECT_TRUE(p.singleFrameRelocator.enableTimingKPI);
    EXPECT_FALSE(p.singleFrameRelocator.enableNumericKPI);
    EXPECT_TRUE(p.singleFrameRelocator.enableTrace);
    EXPECT_EQ(p.singleFrameRelocator.numericKPIFilenameBase, "./SingleFrameRelocator_nKPI");
    EXPECT_TRUE(p.featureCloudRelocator.enableTimingKPI);
    EXPECT_FALSE(p.featureCloudRelocator.enableNumericKPI);
    EXPECT_TRUE(p.featureCloudRelocator.enableTrace);
    EXPECT_EQ(p.featureCloudRelocator.numericKPIFilenameBase, "./FeatureCloudRelocator_nKPI");
    EXPECT_FALSE(p.mapTracker.enabled);
    EXPECT_TRUE(p.mapTracker.useKeyframe);
    EXPECT_EQ(p.mapTracker.subsampleFrames, 30u);
    EXPECT_EQ(p.mapTracker.loadMap, "");
    EXPECT_EQ(p.mapTracker.extractor, EXTRACTOR_NONE);
    EXPECT_EQ(p.hkmeans.initMethod, 2);
    EXPECT_EQ(p.hkmeans.initFile, "./test_vectors/hk_trained_qsd4.bin");
    EXPECT_EQ(p.hkmeans.unused, 1);
    EXPECT_EQ(p.hkmeans.maxCorrespondencesPerFeature, 200u);
    EXPECT_EQ(p.hkmeans.clusterSize, 10u);
    EXPECT_EQ(p.hkmeans.maxLevel, 5);
    EXPECT_EQ(p.hkmeans.randomKeyframes, 10);
    EXPECT_EQ(p.hkmeans.randomObservationsPerKeyframe, 50);
    EXPECT_EQ(p.cvFlannMaxCorrespondencesPerFeature, 100u);
    EXPECT_EQ(p.vocTreeRetriever.cutThreshold, 0.5f);
    EXPECT_EQ(p.vocTreeRetriever.maxNumToRetrieve, 5u);
    EXPECT_EQ(p.vocTreeRetriever.minMatches, 10);
    EXPECT_EQ(p.vocTreeRetriever.L, 1);
    EXPECT_TRUE(p.simpleRetriever.useNormalizedScore);
    EXPECT_EQ(p.simpleRetriever.cutThreshold, 0.5f);
    EXPECT_EQ(p.simpleRetriever.maxNumToRetrieve, 5u);
    EXPECT_EQ(p.siftExtractor.nfeatures, 2000);
    EXPECT_EQ(p.siftExtractor.nOctaveLayers, 3);
    // These literals are doubles on purpose: 0.03 and 1.6 have no exact binary form, so a field
    // narrowed to float would no longer compare equal.
    EXPECT_EQ(p.siftExtractor.contrastThreshold, 0.03);
    EXPECT_EQ(p.siftExtractor.edgeThreshold, 10.0);
    EXPECT_EQ(p.siftExtractor.sigma, 1.6);
    EXPECT_EQ(p.keylessExtractor.nfeatures, 2000);
    EXPECT_EQ(p.keylessExtractor.a, -1);
    EXPECT_EQ(p.keylessExtractor.b, 3);
    EXPECT_EQ(p.keylessExtractor.c, -1);
    EXPECT_EQ(p.keylessExtractor.d, 0.0);
    EXPECT_EQ(p.keylessExtractor.e, 10.0);
    EXPECT_EQ(p.surfExtractor.nfeatures, 2000);
    EXPECT_EQ(p.surfExtractor.hessianThreshold, 15.0);
    EXPECT_EQ(p.surfExtractor.nOctaveLayers, 3);
    EXPECT_EQ(p.surfExtractor.nOctaves, 3);
    EXPECT_FALSE(p.surfExtractor.extended);
    EXPECT_FALSE(p.surfExtractor.upright);
    // The generic lambda accepts both extractor types, which are unrelated but share the same six
    // field names, so one array can check them together.
    const auto six = [](const auto& c) {
        return std::array<int, 6>{c.nfeatures,      c.numLevels,      c.harrisThreshold,
                                  c.fastThreshold0, c.fastThreshold1, c.fastThreshold2};
    };
    // The order is that of the lambda: feature count, levels, Harris threshold, then the three
    // FAST thresholds 17, 60 and 80.
    const std::array<int, 6> detectorDefaults{2000, 3, 2000, 17, 60, 80};
    EXPECT_EQ(six(p.fastHarrisDetector), detectorDefaults);
    EXPECT_EQ(six(p.qsd4Extractor), detectorDefaults);
    EXPECT_FALSE(p.mapBuilder.enableTimingKPI);
    EXPECT_TRUE(p.mapBuilder.enableTrace);
    EXPECT_TRUE(p.mapBuilder.enableNumericKPI);
    EXPECT_TRUE(p.mapBuilder.storeKeyframeImage);
    EXPECT_FALSE(p.mapBuilder.writeDebugImage);
    EXPECT_EQ(p.mapBuilder.numMinObservationsFor3D, 2);
    EXPECT_EQ(p.mapBuilder.nKPIallFilnameBase, "mapbuilder_all");
    EXPECT_EQ(p.mapBuilder.nKPImatchedFilnameBase, "mapbuilder_matched");
    EXPECT_TRUE(p.relativePoseEstimator.enableNumericKPI);
    EXPECT_EQ(p.relativePoseEstimator.nKPIFilnameBase, "relposeest");
    EXPECT_EQ(p.relativePoseEstimator.logFilePostfix, "");
    EXPECT_EQ(p.relativePoseEstimator.debugImageFilnameBase, "frame");
    EXPECT_FALSE(p.relativePoseEstimator.writeDebugImage);
    EXPECT_TRUE(p.relativePoseEstimator.enableGridStat);
    EXPECT_EQ(p.relativePoseEstimator.debugImageInterval, 1);
    EXPECT_EQ(p.relativePoseEstimator.failureDebugImageInternal, 90);
    EXPECT_EQ(p.relativePoseEstimator.nKPITargets, 5);
    EXPECT_EQ(p.qzwDetNetHardNetExtractor.nfeatures, 0);
    EXPECT_EQ(p.qzwDetNetHardNetExtractor.thResponse, 4.0f);
    EXPECT_EQ(p.qzwDetNetHardNetExtractor.rootFolder, "./test_vectors/QZWDetNetHardNet");
    EXPECT_EQ(p.freakAndHardware.freakNfeatures, 0);
    EXPECT_EQ(p.freakAndHardware.f0, 22.0f);
    EXPECT_EQ(p.freakAndHardware.blobKappa, 0.0f);
    // The literal is a float to match the field; 12.1 as a double would differ from the stored
    // value.
    EXPECT_EQ(p.freakAndHardware.f1, 12.1f);
    EXPECT_EQ(p.freakAndHardware.patchNfeatures, 2000);
}

// Attribute values go into their fields as they are written, and groups or attributes that are
// absent keep their defaults. The expected values differ from the defaults wherever a key is
// given, so a key that is not read shows up as a failure.
TEST(NewRelocatorParams, KeysAreReadVerbatimIntoTheirFields) {
    const auto configNode = parse(
        "<Root><NewRelocator>"
        "<Log logFilePostfix=\"_run\"/>"
        "<SingleFrameRelocator enableTimingKPI=\"False\" enableTrace=\"False\" numericKPIFilenameBase=\"b\"/>"
        "<MapTracker enabled=\"True\" loadMap=\"m.bin\" subsampleFrames=\"7\"/>"
        "<HKMeans initMethod=\"0\" initFile=\"v.bin\" clusterSize=\"4\" maxLevel=\"2\"/>"
        "<SimpleRetriever useNormalizedScore=\"False\" cutThreshold=\"0.25\" maxNumToRetrieve=\"9\"/>"
        "<FastHarrisDetector nfeatures=\"500\" fastThresholdLevel0=\"90\" fastThresholdLevel2=\"11\"/>"
        "<RelativePoseEstimator failureDebugImageInternal=\"33\" logFilePostfix=\"_rpe\"/>"
        "<QSD4Extractor nfeatures=\"77\"/>"
        "<Ilmo4BqmBlobDetector kappa=\"1.5\"/>"
        "</NewRelocator></Root>");
    NewRelocatorParams p;
    // The remaining checks make no sense after a failed read, so this one ends the test.
    ASSERT_TRUE(p.init(*configNode));
    EXPECT_EQ(p.logFilePostfix, "_run");
    EXPECT_FALSE(p.singleFrameRelocator.enableTimingKPI);
    EXPECT_FALSE(p.singleFrameRelocator.enableTrace);
    EXPECT_EQ(p.singleFrameRelocator.numericKPIFilenameBase, "b");
    // The feature-cloud group has no keys.
    EXPECT_TRUE(p.featureCloudRelocator.enableTimingKPI);
    EXPECT_TRUE(p.mapTracker.enabled);
    EXPECT_EQ(p.mapTracker.loadMap, "m.bin");
    EXPECT_EQ(p.mapTracker.subsampleFrames, 7u);
    EXPECT_EQ(p.hkmeans.initMethod, 0);
    EXPECT_EQ(p.hkmeans.initFile, "v.bin");
    EXPECT_EQ(p.hkmeans.clusterSize, 4u);
    EXPECT_EQ(p.hkmeans.maxLevel, 2);
    EXPECT_FALSE(p.simpleRetriever.useNormalizedScore);
    EXPECT_EQ(p.simpleRetriever.cutThreshold, 0.25f);
    EXPECT_EQ(p.simpleRetriever.maxNumToRetrieve, 9u);
    EXPECT_EQ(p.fastHarrisDetector.nfeatures, 500);
    // The level-2 key fills the first threshold, the level-0 key the third.
    EXPECT_EQ(p.fastHarrisDetector.fastThreshold0, 11);
    // The level-1 key is absent, so the middle threshold keeps 60 between the two values that were
    // read.
    EXPECT_EQ(p.fastHarrisDetector.fastThreshold1, 60);
    EXPECT_EQ(p.fastHarrisDetector.fastThreshold2, 90);
    EXPECT_EQ(p.relativePoseEstimator.failureDebugImageInternal, 33);
    // This postfix is separate from the one in the Log group: both are set here, to different
    // texts, and neither overwrites the other.
    EXPECT_EQ(p.relativePoseEstimator.logFilePostfix, "_rpe");
    EXPECT_EQ(p.qsd4Extractor.nfeatures, 77);
    // Only the feature count of the 36-byte extractor has a key.
    EXPECT_EQ(p.qsd4Extractor.numLevels, 3);
    EXPECT_EQ(p.qsd4Extractor.fastThreshold2, 80);
    // The key sits in an element of its own name, yet its value lands in the freakAndHardware
    // group.
    EXPECT_EQ(p.freakAndHardware.blobKappa, 1.5f);
}

// The extractor is given as a number and cut to one byte without a range check: 258 is 256 + 2 and
// becomes 2, while -1 becomes 255. init reports success in these cases, so code that uses the
// field must cope with values outside the named ones.
TEST(NewRelocatorParams, ExtractorNumberKeepsItsLowEightBits) {
    const struct {
        const char* text;
        ExtractorType expected;
    } cases[] = {{"258", EXTRACTOR_QSD4}, {"14", EXTRACTOR_QSD4UR}, {"-1", ExtractorType(255)}, {"0", EXTRACTOR_NONE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NewRelocatorParams p;
        // The root element is called R here and Root elsewhere; its name plays no part in finding
        // the NewRelocator element.
        EXPECT_TRUE(p.init(*parse(std::string("<R><NewRelocator><MapTracker extractor=\"") + c.text +
                                   "\"/></NewRelocator></R>")));
        EXPECT_EQ(p.mapTracker.extractor, c.expected);
    }
}

// Reading is not rolled back on an error. The keys before the bad one, 12 and 1, are already
// stored; clusterSize keeps its default 10, and the later maxLevel and nfeatures keep 5 and 2000
// although the XML gives 3 and 5.
TEST(NewRelocatorParams, ParseErrorStopsAtTheKeyAndLeavesLaterKeys) {
    const auto configNode =
        parse("<Root><NewRelocator><MapTracker subsampleFrames=\"12\"/>"
                "<HKMeans initMethod=\"1\" clusterSize=\"ten\" maxLevel=\"3\"/>"
                "<QSD4Extractor nfeatures=\"5\"/></NewRelocator></Root>");
    NewRelocatorParams p;
    EXPECT_FALSE(p.init(*configNode));
    // isInit tells a complete record from one that was read in part, since the fields alone do not
    // show it.
    EXPECT_FALSE(p.isInit);
    EXPECT_EQ(p.mapTracker.subsampleFrames, 12u);
    EXPECT_EQ(p.hkmeans.initMethod, 1);
    EXPECT_EQ(p.hkmeans.clusterSize, 10u);
    EXPECT_EQ(p.hkmeans.maxLevel, 5);
    EXPECT_EQ(p.qsd4Extractor.nfeatures, 2000);
}

TEST(NewRelocatorParams, ParseErrorAtTheExtractorLeavesTheField) {
    NewRelocatorParams p;
    // The field starts at a value other than its default, so that being left alone can be told
    // from being reset to EXTRACTOR_NONE.
    p.mapTracker.extractor = EXTRACTOR_QSD4UR;
    EXPECT_FALSE(p.init(*parse("<R><NewRelocator><MapTracker extractor=\"x\"/></NewRelocator></R>")));
    EXPECT_EQ(p.mapTracker.extractor, EXTRACTOR_QSD4UR);
}

// A second init is reported but still carried out on top of the first. maxLevel keeps 3 from the
// first text and does not return to the default 5, so a caller who wants clean defaults needs a
// new record.
TEST(NewRelocatorParams, SecondInitReportsAndReadsAgain) {
    LogCapture log(AR::Common::Logger::ERROR);
    NewRelocatorParams p;
    ASSERT_TRUE(p.init(*parse("<R><NewRelocator><HKMeans maxLevel=\"3\"/></NewRelocator></R>")));
    EXPECT_EQ(log.count("!isInit"), 0u);
    ASSERT_TRUE(p.init(*parse("<R><NewRelocator><HKMeans clusterSize=\"6\"/></NewRelocator></R>")));
    // Counting before and after the second call proves that the report comes from that call and
    // not from the first one.
    EXPECT_EQ(log.count("!isInit"), 1u);
    EXPECT_EQ(p.hkmeans.maxLevel, 3);
    EXPECT_EQ(p.hkmeans.clusterSize, 6u);
}

// Assignment must carry the texts, the isInit flag and the preset table, because a copy is used
// without calling init again.
TEST(NewRelocatorParams, CopyCarriesEveryFieldAndThePresetTable) {
    NewRelocatorParams a;
    ASSERT_TRUE(a.init(*parse("<R><NewRelocator><HKMeans initFile=\"x\"/></NewRelocator></R>")));
    NewRelocatorParams b;
    b = a;
    EXPECT_EQ(b.hkmeans.initFile, "x");
    EXPECT_TRUE(b.isInit);
    ASSERT_EQ(b.presets.settings.size(), a.presets.settings.size());
    // Presets name their extractor as text; such a name still has to go through Helpers to become
    // an enum value.
    EXPECT_EQ(b.presets.settings.at("CLOUD_CVSURF").extractor, "SURF");
}

// The whole name must match, with case ignored: "QSD" is just the start of a valid name and gives
// EXTRACTOR_NONE, and so do the empty text and CVFLANN, which is a classifier name.
TEST(Helpers, ExtractorNamesIgnoreCase) {
    LogCapture log(AR::Common::Logger::VERBOSE);
    const struct {
        const char* name;
        ExtractorType type;
    } cases[] = {{"QSD4", EXTRACTOR_QSD4},       {"qsd4ur", EXTRACTOR_QSD4UR},     {"Sift", EXTRACTOR_SIFT},
                 {"SURF", EXTRACTOR_SURF},       {"dlnet", EXTRACTOR_DLNET},       {"DOGQSD4", EXTRACTOR_DOGQSD4},
                 {"HCDSIFT", EXTRACTOR_HCDSIFT}, {"DOHFREAK", EXTRACTOR_DOHFREAK}, {"BQMDOHFREAK", EXTRACTOR_BQMDOHFREAK},
                 {"PFHQSD4", EXTRACTOR_PFHQSD4}, {"VLSIFT", EXTRACTOR_VLSIFT},     {"HCDPATCH", EXTRACTOR_HCDPATCH},
                 {"CVFLANN", EXTRACTOR_NONE},    {"", EXTRACTOR_NONE},             {"QSD", EXTRACTOR_NONE}};
    for (const auto& c : cases)
        EXPECT_EQ(Helpers::determineExtractorType(c.name), c.type) << c.name;
    // An unknown name is not logged even at the most detailed level, so the caller has to test for
    // EXTRACTOR_NONE.
    EXPECT_TRUE(log.lines().empty());
}

// Several extractors share one descriptor type, so the mapping cannot be reversed: extractor
// values 2, 7, 11 and 14 all give 2.
TEST(Helpers, DescriptorTypeOfEveryExtractorType) {
    // The position is the number of the extractor type and the entry is the number of its
    // descriptor type. Renumbering either enum or inserting a value in the middle breaks this
    // table.
    const int expected[] = {0, 0, 2, 3, 4, 5, 0, 2, 3, 6, 6, 2, 7, 8, 2, 0, 0};
    for (int t = 0; t < int(sizeof(expected) / sizeof(expected[0])); ++t)
        EXPECT_EQ(int(Helpers::determineDescriptorType(ExtractorType(t))), expected[t]) << t;
    // 255 is the value that "-1" in the configuration leads to; it must fall through to 0 and not
    // index past a table.
    EXPECT_EQ(int(Helpers::determineDescriptorType(ExtractorType(255))), 0);
    // The overload for names gives the descriptor type directly from the extractor's name, with
    // case ignored here as well.
    EXPECT_EQ(Helpers::determineDescriptorType("PFHQSD4"), DescriptorType::QSD4);
    EXPECT_EQ(Helpers::determineDescriptorType("hcdpatch"), DescriptorType::PATCH);
}

// The name sets are separate: SIMPLE is a retriever but unknown as a classifier, and HKMEANS is
// the reverse. A name passed to the wrong function gives the UNKNOWN value of that kind.
TEST(Helpers, ClassifierRetrieverAndPoseEstimatorNames) {
    EXPECT_EQ(Helpers::determineClassifierType("hkmeans"), CLASSIFIER_HKMEANS);
    EXPECT_EQ(Helpers::determineClassifierType("CVFLANN"), CLASSIFIER_CVFLANN);
    EXPECT_EQ(Helpers::determineClassifierType("SIMPLE"), CLASSIFIER_UNKNOWN);
    EXPECT_EQ(Helpers::determineRetrieverType("Simple"), RETRIEVER_SIMPLE);
    EXPECT_EQ(Helpers::determineRetrieverType("VOCTREE"), RETRIEVER_VOCTREE);
    EXPECT_EQ(Helpers::determineRetrieverType("HKMEANS"), RETRIEVER_UNKNOWN);
    EXPECT_EQ(Helpers::determinePoseEstimatorType("againstmap"), POSEESTIMATOR_AGAINSTMAP);
    EXPECT_EQ(Helpers::determinePoseEstimatorType("AGAINST1KF"), POSEESTIMATOR_AGAINST1KF);
    EXPECT_EQ(Helpers::determinePoseEstimatorType("AGAINSTNKF"), POSEESTIMATOR_AGAINSTNKF);
    // A shared beginning is not enough for a match, so AGAINST alone picks none of the three
    // estimators.
    EXPECT_EQ(Helpers::determinePoseEstimatorType("AGAINST"), POSEESTIMATOR_UNKNOWN);
}

} // namespace
