/*
 * Reads the relocator settings from a configuration tree and turns configured names into enum
 * values. init takes one child node, reads its keys in a fixed sequence and stops at the first
 * value that does not parse. The name helpers search small tables without regard to case and fall
 * back to the zero value, so a misspelt name raises no error here.
 */
#include "NewRelocator/NewRelocatorParams.h"

#include "NewRelocator/Descriptor.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

namespace NewRelocator {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;

NewRelocatorParams::NewRelocatorParams() {
    // These names stand unless init reads others from the configuration.
    singleFrameRelocator.numericKPIFilenameBase = "./SingleFrameRelocator_nKPI";
    featureCloudRelocator.numericKPIFilenameBase = "./FeatureCloudRelocator_nKPI";
}

namespace {

// One key into its field; false only for a value that does not parse (the
// configuration reader logs that itself).
class KeyReader {
public:
    explicit KeyReader(const ConfigNode& node) : mNode(node) {}
    template <typename T>
    bool operator()(const char* key, T& field) const {
        // An absent key counts as success, so a configuration may leave keys out.
        return mNode.ifExistsGetDescendentAttribute(key, field, nullptr) != ParseResult::ParseError;
    }

private:
    // Held by reference, so the node must outlive the reader.
    const ConfigNode& mNode;
};

} // namespace

// Runs once with success. After a parse failure isInit stays false, so init may be called again,
// but fields read before the bad key keep their new values.
bool NewRelocatorParams::init(const ConfigNode& config) {
    AR_ASSERT(!isInit);
    // Declared outside the if because child may point to it and the reader uses it down to the end
    // of init.
    const ConfigNode empty;
    // The key paths below are relative to this child. Without it the keys are looked up in an
    // empty node, which is not treated as a failure.
    const ConfigNode* child = config.getChild("NewRelocator");
    if (!child) {
        AR_LOG_DEBUG("NewRelocatorParams::init with empty config node");
        child = &empty;
    }
    const KeyReader key(*child);

    // The extractor is configured as a number and kept in its 8-bit field.
    const auto readExtractor = [&]() {
        // Starts from the current setting, so an absent key writes the same value back.
        int32_t value = mapTracker.extractor;
        if (!key("MapTracker.extractor", value))
            return false;
        // Just the low eight bits are kept: 258 becomes 2 and -1 becomes 255. The result is not
        // compared with the known enumerators, and determineDescriptorType answers BASE for a
        // value it has no case for.
        mapTracker.extractor = static_cast<ExtractorType>(static_cast<uint8_t>(value));
        return true;
    };

    // The chain short-circuits, so keys after the first bad value are not read. The strings are
    // the names a configuration has to use, spelled exactly as here, including Filname in several
    // of them; correcting one would make existing configurations miss it. The FAST thresholds are
    // numbered in opposite directions: fastThresholdLevel0 fills fastThreshold2 and
    // fastThresholdLevel2 fills fastThreshold0. A new setting needs one more key call anywhere in
    // the chain.
    const bool ok =
        key("Log.logFilePostfix", logFilePostfix) &&
        key("SingleFrameRelocator.enableTimingKPI", singleFrameRelocator.enableTimingKPI) &&
        key("SingleFrameRelocator.enableNumericKPI", singleFrameRelocator.enableNumericKPI) &&
        key("SingleFrameRelocator.enableTrace", singleFrameRelocator.enableTrace) &&
        key("SingleFrameRelocator.numericKPIFilenameBase", singleFrameRelocator.numericKPIFilenameBase) &&
        key("MapTracker.enabled", mapTracker.enabled) && key("MapTracker.loadMap", mapTracker.loadMap) &&
        key("MapTracker.useKeyframe", mapTracker.useKeyframe) &&
        key("MapTracker.subsampleFrames", mapTracker.subsampleFrames) && readExtractor() &&
        key("HKMeans.initMethod", hkmeans.initMethod) && key("HKMeans.initFile", hkmeans.initFile) &&
        key("HKMeans.maxCorrespondencesPerFeature", hkmeans.maxCorrespondencesPerFeature) &&
        key("HKMeans.clusterSize", hkmeans.clusterSize) && key("HKMeans.maxLevel", hkmeans.maxLevel) &&
        key("CVFlann.maxCorrespondencesPerFeature", cvFlannMaxCorrespondencesPerFeature) &&
        key("VocTreeRetriever.cutThreshold", vocTreeRetriever.cutThreshold) &&
        key("VocTreeRetriever.maxNumToRetrieve", vocTreeRetriever.maxNumToRetrieve) &&
        key("VocTreeRetriever.minMatches", vocTreeRetriever.minMatches) &&
        key("VocTreeRetriever.L", vocTreeRetriever.L) &&
        key("SimpleRetriever.useNormalizedScore", simpleRetriever.useNormalizedScore) &&
        key("SimpleRetriever.cutThreshold", simpleRetriever.cutThreshold) &&
        key("SimpleRetriever.maxNumToRetrieve", simpleRetriever.maxNumToRetrieve) &&
        key("SiftExtractor.nfeatures", siftExtractor.nfeatures) &&
        key("SiftExtractor.nOctaveLayers", siftExtractor.nOctaveLayers) &&
        key("SiftExtractor.contrastThreshold", siftExtractor.contrastThreshold) &&
        key("SiftExtractor.edgeThreshold", siftExtractor.edgeThreshold) &&
        key("SiftExtractor.sigma", siftExtractor.sigma) && key("SurfExtractor.nfeatures", surfExtractor.nfeatures) &&
        key("SurfExtractor.hessianThreshold", surfExtractor.hessianThreshold) &&
        key("SurfExtractor.nOctaveLayers", surfExtractor.nOctaveLayers) &&
        key("SurfExtractor.nOctaves", surfExtractor.nOctaves) &&
        key("SurfExtractor.extended", surfExtractor.extended) && key("SurfExtractor.upright", surfExtractor.upright) &&
        key("FastHarrisDetector.nfeatures", fastHarrisDetector.nfeatures) &&
        key("FastHarrisDetector.numLevels", fastHarrisDetector.numLevels) &&
        key("FastHarrisDetector.harrisThreshold", fastHarrisDetector.harrisThreshold) &&
        key("FastHarrisDetector.fastThresholdLevel0", fastHarrisDetector.fastThreshold2) &&
        key("FastHarrisDetector.fastThresholdLevel1", fastHarrisDetector.fastThreshold1) &&
        key("FastHarrisDetector.fastThresholdLevel2", fastHarrisDetector.fastThreshold0) &&
        key("MapBuilder.enableTimingKPI", mapBuilder.enableTimingKPI) &&
        key("MapBuilder.enableTrace", mapBuilder.enableTrace) &&
        key("MapBuilder.enableNumericKPI", mapBuilder.enableNumericKPI) &&
        key("MapBuilder.storeKeyframeImage", mapBuilder.storeKeyframeImage) &&
        key("MapBuilder.writeDebugImage", mapBuilder.writeDebugImage) &&
        key("MapBuilder.numMinObservationsFor3D", mapBuilder.numMinObservationsFor3D) &&
        key("MapBuilder.nKPIallFilnameBase", mapBuilder.nKPIallFilnameBase) &&
        key("MapBuilder.nKPImatchedFilnameBase", mapBuilder.nKPImatchedFilnameBase) &&
        key("RelativePoseEstimator.enableNumericKPI", relativePoseEstimator.enableNumericKPI) &&
        key("RelativePoseEstimator.nKPIFilnameBase", relativePoseEstimator.nKPIFilnameBase) &&
        key("RelativePoseEstimator.logFilePostfix", relativePoseEstimator.logFilePostfix) &&
        key("RelativePoseEstimator.debugImageFilnameBase", relativePoseEstimator.debugImageFilnameBase) &&
        key("RelativePoseEstimator.writeDebugImage", relativePoseEstimator.writeDebugImage) &&
        key("RelativePoseEstimator.debugImageInterval", relativePoseEstimator.debugImageInterval) &&
        key("RelativePoseEstimator.failureDebugImageInternal", relativePoseEstimator.failureDebugImageInternal) &&
        key("QZWDetNetHardNetExtractor.nfeatures", qzwDetNetHardNetExtractor.nfeatures) &&
        key("QZWDetNetHardNetExtractor.thResponse", qzwDetNetHardNetExtractor.thResponse) &&
        key("QZWDetNetHardNetExtractor.rootFolder", qzwDetNetHardNetExtractor.rootFolder) &&
        key("FreakDescriber.nfeatures", freakAndHardware.freakNfeatures) &&
        key("Ilmo4BqmPatchDescriptor.nfeatures", freakAndHardware.patchNfeatures) &&
        key("Ilmo4BqmBlobDetector.kappa", freakAndHardware.blobKappa) &&
        key("QSD4Extractor.nfeatures", qsd4Extractor.nfeatures);
    if (!ok)
        return false;
    // Set last, so that it marks a configuration read to its end.
    isInit = true;
    return true;
}

namespace {

// Linear search in which the first match wins. The array is taken by reference so that N follows
// the table, and adding a row needs no other change.
template <typename T, size_t N>
T findName(const std::string& name, const std::pair<const char*, T> (&table)[N]) {
    for (const auto& entry : table)
        if (AR::Common::StringTool::isStringIdenticalIgnoreCase(name, entry.first))
            return entry.second;
    // Reached for an unknown name. There is no log line, so a caller that must notice a
    // misspelling has to test for the zero value.
    return T(0);
}

} // namespace

// Case does not matter: sift and SIFT both give EXTRACTOR_SIFT. Names are compared whole, so QSD4
// does not match QSD4UR.
ExtractorType Helpers::determineExtractorType(const std::string& name) {
    static const std::pair<const char*, ExtractorType> table[] = {
        {"QSD4", EXTRACTOR_QSD4},       {"QSD4UR", EXTRACTOR_QSD4UR},   {"SIFT", EXTRACTOR_SIFT},
        {"SURF", EXTRACTOR_SURF},       {"DLNET", EXTRACTOR_DLNET},     {"DOGQSD4", EXTRACTOR_DOGQSD4},
        {"HCDSIFT", EXTRACTOR_HCDSIFT}, {"DOHFREAK", EXTRACTOR_DOHFREAK}, {"BQMDOHFREAK", EXTRACTOR_BQMDOHFREAK},
        {"PFHQSD4", EXTRACTOR_PFHQSD4}, {"VLSIFT", EXTRACTOR_VLSIFT},   {"HCDPATCH", EXTRACTOR_HCDPATCH},
    };
    return findName(name, table);
}

// Several extractors share one descriptor type, because they differ in how points are found or
// oriented but are described alike as far as this mapping goes.
DescriptorType Helpers::determineDescriptorType(ExtractorType type) {
    switch (type) {
    case EXTRACTOR_NONE:
    case EXTRACTOR_SURF:
    case EXTRACTOR_DLNET:
        // The cast relies on both enums using the same number for these three. Renumbering one
        // enum without the other would silently change the result.
        return static_cast<DescriptorType>(type);
    case EXTRACTOR_QSD4:
    case EXTRACTOR_DOGQSD4:
    case EXTRACTOR_PFHQSD4:
    case EXTRACTOR_QSD4UR:
        return DescriptorType::QSD4;
    case EXTRACTOR_SIFT:
    case EXTRACTOR_HCDSIFT:
        return DescriptorType::SIFT;
    case EXTRACTOR_DOHFREAK:
    case EXTRACTOR_BQMDOHFREAK:
        return DescriptorType::FREAK;
    case EXTRACTOR_VLSIFT:
        return static_cast<DescriptorType>(7);
    case EXTRACTOR_HCDPATCH:
        return DescriptorType::PATCH;
    }
    // Takes values that have no case, such as an unknown number from the configuration. With no
    // default label in the switch, a compiler can warn when a new enumerator is left out.
    return DescriptorType::BASE;
}

// Goes through the extractor: HCDSIFT gives EXTRACTOR_HCDSIFT and then SIFT. An unknown name goes
// through the same switch as extractor value zero.
DescriptorType Helpers::determineDescriptorType(const std::string& name) {
    return determineDescriptorType(determineExtractorType(name));
}

// Uses the same lookup as the extractor names, so hkmeans is accepted as well as HKMEANS.
ClassifierType Helpers::determineClassifierType(const std::string& name) {
    static const std::pair<const char*, ClassifierType> table[] = {{"HKMEANS", CLASSIFIER_HKMEANS},
                                                                   {"CVFLANN", CLASSIFIER_CVFLANN}};
    return findName(name, table);
}

// A further retriever needs a row here as well as its enumerator, or its name yields the zero
// value.
RetrieverType Helpers::determineRetrieverType(const std::string& name) {
    static const std::pair<const char*, RetrieverType> table[] = {{"SIMPLE", RETRIEVER_SIMPLE},
                                                                  {"VOCTREE", RETRIEVER_VOCTREE}};
    return findName(name, table);
}

// The names are matched whole, so AGAINST1KF and AGAINSTNKF stay distinct.
PoseEstimatorType Helpers::determinePoseEstimatorType(const std::string& name) {
    static const std::pair<const char*, PoseEstimatorType> table[] = {{"AGAINSTMAP", POSEESTIMATOR_AGAINSTMAP},
                                                                      {"AGAINST1KF", POSEESTIMATOR_AGAINST1KF},
                                                                      {"AGAINSTNKF", POSEESTIMATOR_AGAINSTNKF}};
    return findName(name, table);
}

} // namespace NewRelocator
