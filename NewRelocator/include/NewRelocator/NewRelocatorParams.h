// NewRelocator::NewRelocatorParams: every tunable of the relocaliser library,
// in fixed groups, with built-in defaults; init overwrites them from the
// configuration node "NewRelocator" below the root it is given. Also the name
// helpers (NewRelocator::Helpers) that turn configuration and data-set names
// into the library's enumerations.
//
// Filled once by its owner (the map-tracker back-end, the New6DOF tracker)
// before any stage is built; afterwards only read, so it may be shared between
// threads without a lock. Stages copy the group they need when built. No value
// is range-checked here: the stage that uses a value refuses what it cannot use.
#pragma once

#include "New6DOF/PresetSettings.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace NewRelocator {

enum ExtractorType : uint8_t {
    EXTRACTOR_NONE = 0,
    EXTRACTOR_QSD4 = 2,
    EXTRACTOR_SIFT = 3,
    EXTRACTOR_SURF = 4,
    EXTRACTOR_DLNET = 5,
    EXTRACTOR_DOGQSD4 = 7,
    EXTRACTOR_HCDSIFT = 8,
    EXTRACTOR_DOHFREAK = 9,
    EXTRACTOR_BQMDOHFREAK = 10,
    EXTRACTOR_PFHQSD4 = 11,
    EXTRACTOR_VLSIFT = 12,
    EXTRACTOR_HCDPATCH = 13,
    EXTRACTOR_QSD4UR = 14,
};

enum ClassifierType : uint8_t { CLASSIFIER_UNKNOWN = 0, CLASSIFIER_HKMEANS = 1, CLASSIFIER_CVFLANN = 2 };
enum RetrieverType : uint8_t { RETRIEVER_UNKNOWN = 0, RETRIEVER_SIMPLE = 1, RETRIEVER_VOCTREE = 2 };
enum PoseEstimatorType : uint8_t {
    POSEESTIMATOR_UNKNOWN = 0,
    POSEESTIMATOR_AGAINSTMAP = 1,
    POSEESTIMATOR_AGAINST1KF = 2,
    POSEESTIMATOR_AGAINSTNKF = 3,
};

enum class DescriptorType : uint8_t;

class NewRelocatorParams {
public:
    using PresetSettings = NewRelocatorPresetSettings;

    struct HKMeansConfig {
        int initMethod = 2;
        std::string initFile = "./test_vectors/hk_trained_qsd4.bin";
        int unused = 1;
        uint32_t maxCorrespondencesPerFeature = 200;
        uint32_t clusterSize = 10;
        int maxLevel = 5;
        int randomKeyframes = 10;              // initRandom: keyframes
        int randomObservationsPerKeyframe = 50; // initRandom: observations per keyframe
    };

    // Feature count, pyramid levels, Harris threshold and the three FAST
    // thresholds; the first threshold is the one of the level-2 key.
    struct FastHarrisDetectorConfig {
        int nfeatures = 2000;
        int numLevels = 3;
        int harrisThreshold = 2000;
        int fastThreshold0 = 17;
        int fastThreshold1 = 60;
        int fastThreshold2 = 80;
    };
    // The same six values for the 36-byte extractors; only the count has a key.
    using QSD4ExtractorConfig = FastHarrisDetectorConfig;

    struct RelativePoseEstimatorConfig {
        bool enableNumericKPI = true;
        std::string nKPIFilnameBase = "relposeest";
        std::string logFilePostfix;
        std::string debugImageFilnameBase = "frame";
        bool writeDebugImage = false;
        bool enableGridStat = true; // no key
        int debugImageInterval = 1;
        int failureDebugImageInternal = 90;
        int nKPITargets = 5; // no key: the per-target column groups of the KPI
    };

    struct QZWDetNetHardNetExtractorConfig {
        int nfeatures = 0;
        float thResponse = 4.0f;
        std::string rootFolder = "./test_vectors/QZWDetNetHardNet";
    };

    struct KPIConfig {
        bool enableTimingKPI = true;
        bool enableNumericKPI = false;
        bool enableTrace = true;
        std::string numericKPIFilenameBase;
    };

    NewRelocatorParams();
    NewRelocatorParams(const NewRelocatorParams&) = default;
    NewRelocatorParams& operator=(const NewRelocatorParams&) = default;
    ~NewRelocatorParams() = default;

    // Reads the keys of config's child "NewRelocator". False at the first value
    // that does not parse: keys before it keep their new values, it and every
    // later key keep theirs, and isInit stays false.
    bool init(const AR::Common::ConfigNode& config);

    PresetSettings presets;

    std::string logFilePostfix;

    KPIConfig singleFrameRelocator;
    KPIConfig featureCloudRelocator; // no keys

    struct MapTrackerConfig {
        bool enabled = false;
        bool useKeyframe = true;
        uint32_t subsampleFrames = 30;
        std::string loadMap;
        ExtractorType extractor = EXTRACTOR_NONE;
    } mapTracker;

    HKMeansConfig hkmeans;

    uint32_t cvFlannMaxCorrespondencesPerFeature = 100;

    struct VocTreeRetrieverConfig {
        float cutThreshold = 0.5f;
        uint32_t maxNumToRetrieve = 5;
        int minMatches = 10;
        int L = 1;
    } vocTreeRetriever;

    struct SimpleRetrieverConfig {
        bool useNormalizedScore = true;
        float cutThreshold = 0.5f;
        uint32_t maxNumToRetrieve = 5;
    } simpleRetriever;

    struct SiftExtractorConfig {
        int nfeatures = 2000;
        int nOctaveLayers = 3;
        double contrastThreshold = 0.03;
        double edgeThreshold = 10.0;
        double sigma = 1.6;
    } siftExtractor;

    struct KeylessExtractorConfig {
        int nfeatures = 2000;
        int a = -1;
        int b = 3;
        int c = -1;
        double d = 0.0;
        double e = 10.0;
    } keylessExtractor;

    struct SurfExtractorConfig {
        int nfeatures = 2000;
        double hessianThreshold = 15.0;
        int nOctaveLayers = 3;
        int nOctaves = 3;
        bool extended = false;
        bool upright = false;
    } surfExtractor;

    FastHarrisDetectorConfig fastHarrisDetector;
    QSD4ExtractorConfig qsd4Extractor;

    struct MapBuilderConfig {
        bool enableTimingKPI = false;
        bool enableTrace = true;
        bool enableNumericKPI = true;
        bool storeKeyframeImage = true;
        bool writeDebugImage = false;
        int numMinObservationsFor3D = 2;
        std::string nKPIallFilnameBase = "mapbuilder_all";
        std::string nKPImatchedFilnameBase = "mapbuilder_matched";
    } mapBuilder;

    RelativePoseEstimatorConfig relativePoseEstimator;
    QZWDetNetHardNetExtractorConfig qzwDetNetHardNetExtractor;

    struct FreakAndHardwareConfig {
        int freakNfeatures = 0;
        bool flag0 = true;
        bool flag1 = true;
        float f0 = 22.0f;
        int i0 = 3;
        uint32_t words[5] = {0, 0, 0, 0, 0};
        int i1 = 2;
        int i2 = 1;
        float blobKappa = 0.0f;
        float f1 = 12.1f;
        int patchNfeatures = 2000;
        float f2 = 1.0f;
        int i3 = 0;
    } freakAndHardware;

    bool isInit = false;
};

// Name to enumeration, ignoring case; the first match in table order, 0 for a
// name that matches none. Nothing is logged.
class Helpers {
public:
    static ExtractorType determineExtractorType(const std::string& name);
    static DescriptorType determineDescriptorType(ExtractorType type);
    static DescriptorType determineDescriptorType(const std::string& name);
    static ClassifierType determineClassifierType(const std::string& name);
    static RetrieverType determineRetrieverType(const std::string& name);
    static PoseEstimatorType determinePoseEstimatorType(const std::string& name);
};

} // namespace NewRelocator
