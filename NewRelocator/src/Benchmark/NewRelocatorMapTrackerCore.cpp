#include "NewRelocator/Benchmark/NewRelocatorMapTrackerCore.h"

#include "NewRelocator/Benchmark/QSD4Extractor.h"
#include "NewRelocator/Benchmark/QZWDetNetHardNetExtractor.h"
#include "NewRelocator/BinaryIO.h"
#include "NewRelocator/Describers.h"
#include "NewRelocator/FastHarrisDetector.h"
#include "NewRelocator/FeatureCloudRelocatorCore.h"
#include "NewRelocator/SimpleRetriever.h"
#include "NewRelocator/SingleFrameRelocatorCore.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "Common/VIO/ImgPyramids.h"

#include <atomic>
#include <exception>
#include <fstream>

namespace NewRelocator {

namespace {

// A text key; an absent key reads as empty.
std::string text(const AR::Common::ConfigNode& config, const char* key) {
    std::string value;
    config.ifExistsGetDescendentAttribute(key, value, nullptr);
    return value;
}

// Frames on which a relocalisation started, over the process (log only).
std::atomic<size_t> relocations{0};

// The vocabulary of the descriptor's kind, or null (ERROR line) when what
// "HKMeans.initFile" gave holds another kind or nothing.
template <typename DESCRIPTOR>
std::unique_ptr<FeatureClassifier> vocabulary(const NewRelocatorParams& params) {
    auto v = std::make_unique<HKmeans<DESCRIPTOR>>(params);
    if (v->getDescriptorType() != DESCRIPTOR::Type) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - vocabulary %s holds descriptors of type %u, not %u",
                     params.hkmeans.initFile.c_str(), unsigned(v->getDescriptorType()), unsigned(DESCRIPTOR::Type));
        return nullptr;
    }
    return v;
}

// Every descriptor the map holds is of the kind: a vocabulary of one kind
// cannot index another.
bool mapHolds(const Map& map, DescriptorType type, const std::string& file) {
    size_t other = 0;
    for (const auto& o : map.getObservations())
        if (o.second && o.second->getDescriptor() && o.second->getDescriptor()->getType() != type)
            ++other;
    for (const auto& f : map.getFeatures())
        if (f.second && f.second->getMeanDescriptor() && f.second->getMeanDescriptor()->getType() != type)
            ++other;
    if (other)
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - map %s holds %zu descriptors of another type than %u",
                     file.c_str(), other, unsigned(type));
    return other == 0;
}

} // namespace

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
NewRelocatorMapTrackerCore::createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                                         const TrackerInterface::CamIdView& camIds) {
    AR_LOG_DEBUG("NewRelocatorMapTrackerCore::createMethod");
    auto tracker = std::make_unique<NewRelocatorMapTrackerCore>();
    if (!tracker->init(config, calibration, camIds, nullptr))
        return nullptr;
    return tracker;
}

std::string NewRelocatorMapTrackerCore::mapFileName(const AR::Common::ConfigNode& config) {
    const std::string loadMap = text(config, "NewRelocator.MapTracker.loadMap");
    AR_LOG_DEBUG("# map filename: %s", loadMap.c_str());
    if (!loadMap.empty())
        return loadMap;
    const std::string data = text(config, "Test.data");
    AR_LOG_DEBUG("# map filename: Test.data %s", data.c_str());
    const std::string dataset = AR::Common::Path(data).getFileName();
    AR_LOG_DEBUG("# map filename: dataset name %s", dataset.c_str());
    const std::string mapPath = text(config, "NewRelocator.MapTracker.mapPath");
    AR_LOG_DEBUG("# map filename: mapPath %s", mapPath.c_str());
    const std::string descriptor = text(config, "NewRelocator.MapTracker.descriptor");
    AR_LOG_DEBUG("# map filename: descriptor %s", descriptor.c_str());
    const std::string name = mapPath + dataset + "_" + descriptor + ".bin";
    AR_LOG_DEBUG("# map filename: %s", name.c_str());
    return name;
}

bool NewRelocatorMapTrackerCore::init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                                      const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks*) {
    AR_LOG_DEBUG("NewRelocatorMapTrackerCore::init");
    // The settings below are replaced step by step: until every step holds,
    // no frame may run on a mix of the old and the new ones.
    initialised = false;
    frameCounter = 0;
    rig = calibration.getCameraCalibration().selectCameras(camIds);
    const std::string descriptor = text(config, "NewRelocator.MapTracker.descriptor");
    const ExtractorType type = Helpers::determineExtractorType(descriptor);
    const std::string file = mapFileName(config);
    if (type == EXTRACTOR_NONE) {
        AR_LOG_ERROR("descriptor type not provided");
        return false;
    }
    if (rig.size() == 0) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - no camera of the calibration selected");
        return false;
    }
    AR_LOG_DEBUG("NewRelocatorMapTrackerCore::init - loading map");
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - loading map failed - file not existing? : %s", file.c_str());
        return false;
    }
    MapUPtr map;
    const size_t read = AR::Common::IO<MapUPtr>::read(in, map);
    if (read == 0 || !in || !map) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - loading map failed - damaged map file: %s", file.c_str());
        return false;
    }
    in.close();
    if (!params.init(config)) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - Load config failed");
        return false;
    }
    if (params.mapTracker.subsampleFrames == 0) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::init - MapTracker.subsampleFrames 0 relocalises no frame");
        return false;
    }
    if (!build(type, descriptor) || !mapHolds(*map, Helpers::determineDescriptorType(type), file))
        return false;
    if (!params.mapTracker.useKeyframe) {
        map = MapUtils::ConvertToFeatureCloudMap(map);
        AR_ASSERT(map->getKeyframes().size() == 0);
    }
    AR_LOG_DEBUG("NewRelocatorMapTrackerCore::init relocator");
    core->init(params, rig);
    const MapUPtr& stored = core->addMap(std::move(map));
    core->storeMap(stored);
    initialised = true;
    return true;
}

bool NewRelocatorMapTrackerCore::build(ExtractorType type, const std::string& descriptor) {
    std::unique_ptr<IRelocatorCore> made;
    if (params.mapTracker.useKeyframe) {
        made = std::make_unique<SingleFrameRelocatorCore>();
        made->poseEstimator = std::make_unique<RelativePoseEstimatorAgainstKeyframe>(params);
    } else {
        made = std::make_unique<FeatureCloudRelocatorCore>();
        made->poseEstimator = std::make_unique<RelativePoseEstimatorAgainstMap>(params);
    }
    made->retriever = std::make_unique<SimpleRetriever>(params.simpleRetriever);
    switch (type) {
    case EXTRACTOR_QSD4:
        made->extractor = std::make_unique<QSD4Extractor>(params.qsd4Extractor);
        made->classifier = vocabulary<QSD4Descriptor>(params);
        break;
    case EXTRACTOR_QSD4UR:
        made->extractor = std::make_unique<QSD4ExtractorUR>(params.qsd4Extractor);
        made->classifier = vocabulary<QSD4Descriptor>(params);
        break;
    case EXTRACTOR_PFHQSD4:
        made->extractor = std::make_unique<FeatureExtractorCoupler<FastHarrisDetector, QSD4Describer>>(params);
        made->classifier = vocabulary<QSD4Descriptor>(params);
        break;
    case EXTRACTOR_HCDPATCH:
        made->extractor = std::make_unique<FeatureExtractorCoupler<FastHarrisDetector, PatchDescriber>>(params);
        made->classifier = vocabulary<PATCHDescriptor>(params);
        break;
    case EXTRACTOR_DLNET:
        made->extractor = std::make_unique<QZWDetNetHardNetExtractor>(params.qzwDetNetHardNetExtractor);
        made->classifier = vocabulary<DLNETDescriptor>(params);
        break;
    case EXTRACTOR_SIFT:
    case EXTRACTOR_SURF:
    case EXTRACTOR_DOGQSD4:
    case EXTRACTOR_HCDSIFT:
    case EXTRACTOR_DOHFREAK:
        AR_LOG_ERROR("OpenCV is required for the extractor %s", descriptor.c_str());
        AR_REPORT("false");
        return false;
    case EXTRACTOR_BQMDOHFREAK:
        AR_LOG_ERROR("Ilmo4 is required for the extractor %s", descriptor.c_str());
        AR_REPORT("false");
        return false;
    case EXTRACTOR_VLSIFT:
        AR_LOG_ERROR("vlfeat is required for the extractor %s", descriptor.c_str());
        AR_REPORT("false");
        return false;
    case EXTRACTOR_NONE:
        return false;
    }
    if (!made->extractor || !made->classifier)
        return false;
    core = std::move(made);
    return true;
}

bool NewRelocatorMapTrackerCore::cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus&) {
    if (!initialised) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::cameraUpdate - not initialized");
        return true;
    }
    const uint32_t n = frameCounter++;
    if (n % params.mapTracker.subsampleFrames != 0)
        return true;
    const VIO::ImgPtrVector list(images, rig.getCamIds());
    if (list.numImages() == 0 || !list.mImages[0]) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::cameraUpdate - no image of the first camera: frame left out");
        return true;
    }
    const size_t count = ++relocations;
    AR_LOG_DEBUG("NewRelocatorMapTrackerCore::cameraUpdate %zu - # images %zu, ts %s", count, list.numImages(),
                 std::to_string(list.getDataTimestamp()).c_str());
    try {
        const bool relocated = core->relocate(*list.mImages[0], nullptr);
        AR_LOG_DEBUG("relocate %d", int(relocated));
    } catch (const std::exception& e) {
        AR_LOG_ERROR("NewRelocatorMapTrackerCore::cameraUpdate - frame left out: %s", e.what());
    }
    return true;
}

} // namespace NewRelocator
