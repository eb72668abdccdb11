// VIO::VIOMapping: construction, configuration, the mapper and its maps,
// reset and destruction.
#include "VIO/VIOMapping.h"

#include "VIO/MapperBridgeSupport.h"

#include "Common/VIO/Debugging.h"

#include "SLAM/ConfigDefault.h"
#include "SLAM/Logger.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/Mapper/MapperKPILogger.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <string>

namespace VIO {

namespace {

using AR::Common::ParseResult;

template <typename T>
bool readOverride(const AR::Common::ConfigNode& node, const char* key, T& field, const char* description) {
    return MapperBridgeSupport::readOverride(node, key, field, description, "VIOMapping::init()");
}

} // namespace

VIOMapping::VIOMappingTemporaries::VIOMappingTemporaries() = default;

VIOMapping::VIOMapping() : mMapClientId(SLAM::Mapper::INVALID_MAP_CLIENT_ID) {}

VIOMapping::~VIOMapping() {
    if (mJSONFile) {
        std::fclose(mJSONFile);
        mJSONFile = nullptr;
    }
}

bool VIOMapping::init(const Attr_Init_In& in, const AR::CV::FullStereoCameraCalibration<float>& cams) {
    AR_ASSERT(cams.size() > 0);
    mInitValue0 = in.value0;
    mInitValue1 = in.value1;
    if (!in.configNode) {
        AR_LOG_ERROR("VIOMapping::init(): no configuration");
        return false;
    }
    const AR::Common::ConfigNode& node = *in.configNode;
    if (!readConfiguration(node))
        return false;

    SLAM::Config_Mapper& mapper = configVesk.SLAM.Mapper;
    if (!readOverride(node, "SFConfig.Relocator.enabled", mapper.SynchronousTasks.RelocatorSyncTask.enabled,
                      "relocaliser feed of the mapper") ||
        !readOverride(node, "SFConfig.SliceMapping.inertial.maxIntegratedTime",
                      mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5,
                      "longest IMU preintegration time, s") ||
        !readOverride(node, "SFConfig.ProcessNoise.varAccelNoise", mapper.ProcessNoise.varAccelNoise,
                      "accelerometer noise variance") ||
        !readOverride(node, "SFConfig.ProcessNoise.varGyroNoise", mapper.ProcessNoise.varGyroNoise,
                      "gyroscope noise variance"))
        return false;
    configVesk.SLAM.isVIOMapping = true;

    const size_t numCameras = mapper.Stereo.enabled ? cams.size() : std::min<size_t>(cams.size(), 1);
    fullCameras = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(cams.getInfo());
    fullCameras->setupEmptyCalibrationWithDefaultIds(numCameras);
    for (size_t i = 0; i < numCameras; ++i) {
        if (!toFloatCamera(cams[uint32_t(i)], (*fullCameras)[uint32_t(i)]))
            AR_LOG_ERROR("VIOMapping::init(): camera %zu does not initialise", i);
    }

    initMapper();
    mTemporaries.observationCache.init(configVesk.SLAM.ObservationCacheCfg.numObsCacheBlocks);
    if (mMapper && mRelocatorFeatureDatabase)
        mMapper->setRelocatorFeatureDatabase(mRelocatorFeatureDatabase);
    createMap();

    bool logToJSON = false;
    if (node.ifExistsGetDescendentAttribute("SFConfig.Logging.logToJSON", logToJSON, "mapping bridge JSON log") ==
        ParseResult::ParseError) {
        AR_LOG_ERROR("VIOMapping::init(): SFConfig.Logging.logToJSON does not parse");
        return false;
    }
    mLogToJSON = logToJSON;
    if (!logToJSON)
        return true;
    if (!MapperBridgeSupport::openMapperJSONLog(
            node, "VIOMapping::init(): SFConfig.Logging.JSONfilename does not parse", mJSONFileName, mJSONFile))
        return false;
    mJSONHeaderWritten = false;
    return true;
}

bool VIOMapping::readConfiguration(const AR::Common::ConfigNode& node) {
    SLAM::ConfigDefault defaults;
    defaults.set(configVesk);
    if (!MapperBridgeSupport::readSLAMConfiguration(
            node, configVesk, "VIOMapping::readConfiguration(): the SLAM configuration does not parse"))
        return false;
    mSLAMWriter.init(node);
    return true;
}

bool VIOMapping::initMapper() {
    mMapperKPILogger = AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger>(
        new SLAM::Mapper::MapperKPILogger(configVesk));
    mMapper = AR::Common::SmartPtr<SLAM::Mapper::Mapper>(
        new SLAM::Mapper::Mapper(mMapperKPILogger.get(), configVesk, &mKPI));
    if (!mMapper->init())
        AR_LOG_ERROR("VIOMapping::initMapper(): the mapper did not initialise");
    SLAM::Mapper::MapManager* manager = mMapper->getMapManager();
    mMapClientId = manager ? manager->registerMapClient("Tracker") : SLAM::Mapper::INVALID_MAP_CLIENT_ID;
    return mMapClientId != SLAM::Mapper::INVALID_MAP_CLIENT_ID;
}

bool VIOMapping::createMap() {
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    mSourceMap = manager ? manager->createSourceMap(nullptr) : nullptr;
    storeMapId();
    const SLAM::MapId id = getMapId();
    if (mMapper && id.isValid())
        mMapper->getMapCommandTools()->activateMap(id, nullptr);
    if (fullCameras && fullCameras->size() > 1)
        AR_ASSERT(!configVesk.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled);
    if (!fullCameras || fullCameras->size() == 0)
        AR_REPORT("fullCameras->size() > 0");
    if (mMapper) {
        mMapper->setCameras(id, fullCameras);
        mMapper->setLogger(mLogger);
    }
    if (mRelocatorFeatureDatabase)
        mRelocatorFeatureDatabase->createMap(id.id.str());
    mSliceMapRevision = 0;
    mSliceValid = false;
    mSlicePose = AR::Math::SE3<float>();
    mTemporaries.observationCache.clear();
    // The statistics are of the points of the map before, whose ids the new
    // map hands out again.
    mMapPointManager.clear();
    return true;
}

bool VIOMapping::startNewMap() {
    AR_LOG_DEBUG("VIOMapping::startNewMap()");
    mIsMappingStarted = false;
    const SLAM::MapId id = getMapId();
    if (mMapper && id.isValid())
        mMapper->getMapCommandTools()->destroyMap(id, nullptr);
    const bool made = createMap();
    mMapPointRemovalList.clear();
    mMapPointSightings.clear();
    return made;
}

void VIOMapping::reset() {
    AR_LOG_INFO("VIOMapping::reset()");
    deinitMapper();
}

void VIOMapping::deinitMapper() {
    // The bridge's calls test mMapper: it goes first, before its last reference.
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mapper = mMapper;
        mMapper = AR::Common::SmartPtr<SLAM::Mapper::Mapper>();
        mSourceMap = nullptr;
        storeMapId();
    }
    mapper = AR::Common::SmartPtr<SLAM::Mapper::Mapper>();
    mRelocatorFeatureDatabase = AR::Common::SmartPtr<Relocator::IFeatureDatabase>();
    if (mMapperKPILogger)
        mMapperKPILogger->shutDown();
    mMapperKPILogger = AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger>();
}

void VIOMapping::setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase>& database) {
    mRelocatorFeatureDatabase = database;
    database = AR::Common::SmartPtr<Relocator::IFeatureDatabase>();
}

void VIOMapping::setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase>&& database) {
    setRelocatorFeatureDatabase(database);
}

bool VIOMapping::isMapperIdle() const {
    return mMapper && mMapper->isMapCommandExecuterWaiting();
}

SLAM::Mapper::Mapper* VIOMapping::getMapper() const {
    return mMapper.get();
}

void VIOMapping::storeMapId() {
    std::lock_guard<std::mutex> lock(mMapIdMutex);
    mLockedMapId = mSourceMap ? mSourceMap->getMapInfo().id : SLAM::MapId();
}

SLAM::MapId VIOMapping::getMapId() const {
    std::lock_guard<std::mutex> lock(mMapIdMutex);
    return mLockedMapId;
}

} // namespace VIO
