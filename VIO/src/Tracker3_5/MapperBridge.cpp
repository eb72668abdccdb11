// VIO::MapperBridge: construction, configuration, the mapper, its map and the
// relocaliser, teardown.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "Common/VIO/Debugging.h"

#include "Relocator/ConfigDefault.h"
#include "Relocator/ConfigFromXML.h"

#include "SLAM/ConfigDefault.h"
#include "SLAM/Logger.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/Mapper/MapperKPILogger.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/Logger.h"

namespace VIO {

namespace {

// Builds the tracker's mapping back end and takes it down again. init() layers the configuration
// (defaults, XML, SFConfig values, then settings forced in code), constructs the mapper from the
// result, connects the relocaliser to it as feature database and loop detector, creates a map with
// its cameras, and opens the optional JSON log. The order matters: the mapper is built from the
// finished configuration, and the map comes from the mapper's manager. The mapper pointer and map
// id are exchanged under mMapperRefMutex, and the getters return copies of them. deinitMapper()
// undoes the wiring for both reset() and the destructor.
constexpr int KEYFRAME_REMOVER_MAX_KEYFRAMES = 400;
constexpr float MAP_COPY_MIN_OBSERVATIONS_RATIO = 0.1f;
constexpr int MAP_COPY_MAX_KEYFRAMES_STEREO = 64;
constexpr int MAP_COPY_MAX_KEYFRAMES_MONO = 32;

bool hasNamedCameras(const AR::CV::FullStereoCameraCalibration<float>& cameras) {
    return cameras.size() > 0 && cameras.isInitialized();
}

} // namespace

MapperBridge::MapperBridge(const AR::CV::FullStereoCameraCalibration<float>& calibration)
    : mMapClientId(SLAM::Mapper::INVALID_MAP_CLIENT_ID), mCalibration(calibration),
      mRelocator(new Relocator::Relocator()) {}

// Works after reset() and on a bridge that was never initialised, because deinitMapper() also
// accepts empty pointers.
MapperBridge::~MapperBridge() {
    if (mJSONFile) {
        std::fclose(mJSONFile);
        mJSONFile = nullptr;
    }
    // The mapper's threads may still call into the relocaliser: the mapper goes first.
    deinitMapper();
}

// Returns false as soon as a configuration value does not parse, the map cannot be set up or the
// log step fails. What was built up to then stays in place until deinitMapper() runs. A
// relocaliser vocabulary that does not load costs only a warning.
bool MapperBridge::init(uint32_t numLevels, size_t minNewMapPoints, const AR::Common::ConfigNode& config) {
    if (!hasNamedCameras(mCalibration))
        AR_REPORT("cameras.isInitialized() && cameras.size()>0");
    mNumLevels = numLevels;
    mMinNewMapPoints = minNewMapPoints;
    if (!readConfiguration(config))
        return false;

    SLAM::Config_SLAM& slam = mConfigVesk.SLAM;
    SLAM::Config_Mapper& mapper = slam.Mapper;
    const char* caller = "MapperBridge::init()";
    using MapperBridgeSupport::readOverride;
    // Runs after readConfiguration(), so a value given under SFConfig replaces what the SLAM
    // configuration put in the same field. The || chain stops at the first failure and leaves the
    // later fields unread.
    if (!readOverride(config, "SFConfig.Relocator.enabled", mapper.SynchronousTasks.RelocatorSyncTask.enabled,
                      "relocaliser feed of the mapper", caller) ||
        !readOverride(config, "SFConfig.SliceMapping.inertial.maxIntegratedTime",
                      mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5,
                      "longest IMU preintegration time, s", caller) ||
        !readOverride(config, "SFConfig.ProcessNoise.varAccelNoise", mapper.ProcessNoise.varAccelNoise,
                      "accelerometer noise variance", caller) ||
        !readOverride(config, "SFConfig.ProcessNoise.varGyroNoise", mapper.ProcessNoise.varGyroNoise,
                      "gyroscope noise variance", caller))
        return false;

    // What this tracker's mapping relies on, whatever the XML says.
    slam.isVIOMapping = true;
    slam.isTracker3_5 = true;
    mapper.MapManager.useCopyAroundPose = false;
    // The densifier is set to the opposite of stereo because createMap() refuses a stereo setup
    // with several cameras that has it on.
    mapper.AsynchronousMapperTaskManager.MapPointsDensifier.enabled = !mapper.Stereo.enabled;
    // Loop closing is on unless the XML switches it off by name: the one way to
    // measure what it gains on a recording.
    if (!config.existsDescendentAttribute("Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled"))
        mapper.AsynchronousMapperTaskManager.LoopCloser.enabled = true;
    // Assigned after the XML was read, so the XML cannot change these two values. Stereo may copy
    // 64 keyframes, mono 32.
    slam.MapCopier.minObservationsRatio = MAP_COPY_MIN_OBSERVATIONS_RATIO;
    slam.MapCopier.maxKeyframes = mapper.Stereo.enabled ? MAP_COPY_MAX_KEYFRAMES_STEREO : MAP_COPY_MAX_KEYFRAMES_MONO;

    // Has to follow the changes to mConfigVesk above, since the mapper is constructed from it.
    initMapper();

    if (!mRelocator->init(mRelocatorConfig))
        AR_LOG_WARNING("MapperBridge::init(): the relocaliser's vocabulary did not load");
    // Camera 0 supplies the intrinsics; with an empty calibration the relocaliser is given none.
    if (mCalibration.size() > 0) {
        const AR::CV::FullCamera<float>& first = mCalibration[0u];
        mRelocator->setCamera(first.getIntrinsics().toIDL());
    }
    if (mMapper)
        mMapper->setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase>(mRelocator.get()));

    if (!createMap())
        return false;

    if (mCalibration.size() > 0)
        mCameraBoundaries = AR::CV::computeCamCoordApproxBoundaries(mCalibration[0u].getIntrinsics());
    AR_LOG_DEBUG("MapperBridge::computeCamCoordBoundaries: left = %f, top = %f, right = %f, bottom = %f",
                 double(mCameraBoundaries.minX), double(mCameraBoundaries.minY), double(mCameraBoundaries.maxX),
                 double(mCameraBoundaries.maxY));

    bool logToJSON = false;
    // Only ParseError ends init() here. Any other outcome continues with the value in logToJSON,
    // which starts as false.
    if (config.ifExistsGetDescendentAttribute("SFConfig.Logging.logToJSON", logToJSON, "mapper bridge JSON log") ==
        AR::Common::ParseResult::ParseError) {
        AR_LOG_ERROR("MapperBridge::init(): SFConfig.Logging.logToJSON does not parse");
        return false;
    }
    mLogToJSON = logToJSON;
    if (!logToJSON)
        return true;
    if (!MapperBridgeSupport::openMapperJSONLog(
            config, "MapperBridge::init(): SFConfig.Logging.JSONfilename does not parse", mJSONFileName, mJSONFile))
        return false;
    mJSONHeaderWritten = false;
    // The log's records are the per-frame statistics: record them while it is open.
    mRecordKPI = mJSONFile != nullptr;
    return true;
}

// Fills two configurations in layers, where a later step overwrites an earlier one. The SLAM part
// comes first because the relocaliser takes its stereo flag from the parsed result.
bool MapperBridge::readConfiguration(const AR::Common::ConfigNode& node) {
    SLAM::ConfigDefault defaults;
    defaults.set(mConfigVesk);
    // The Tracker 3.5 map keeps more keyframes than the default (the XML may still change it).
    mConfigVesk.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframes = KEYFRAME_REMOVER_MAX_KEYFRAMES;
    if (!MapperBridgeSupport::readSLAMConfiguration(
            node, mConfigVesk, "MapperBridge::readConfiguration(): the SLAM configuration does not parse"))
        return false;
    Relocator::ConfigDefault relocatorDefaults;
    Relocator::Config_Vesk relocator;
    relocatorDefaults.set(relocator);
    mRelocatorConfig = relocator;
    // Sits between the defaults and the XML: set earlier, the assignment of the defaults would
    // wipe it; set later, it would override the XML.
    mRelocatorConfig.Relocator.mapperStereo = mConfigVesk.SLAM.Mapper.Stereo.enabled;
    Relocator::ConfigFromXML relocatorFromXML;
    relocatorFromXML.setExternalConfigNode(&node);
    if (!relocatorFromXML.set(mRelocatorConfig)) {
        AR_LOG_ERROR("MapperBridge::readConfiguration(): the relocaliser configuration does not parse");
        return false;
    }
    mSLAMWriter.init(node);
    return true;
}

bool MapperBridge::initMapper() {
    mMapperKPILogger =
        AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger>(new SLAM::Mapper::MapperKPILogger(mConfigVesk));
    // The mapper receives raw pointers to the KPI logger and to mKPI, so both have to outlive it.
    // For that reason deinitMapper() shuts the logger down after it has dropped the mapper.
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper(
        new SLAM::Mapper::Mapper(mMapperKPILogger.get(), mConfigVesk, &mKPI));
    {
        // The lock covers just the publication of the pointer; initialisation below uses the local
        // reference, without holding the mutex.
        std::lock_guard<std::mutex> lock(mMapperRefMutex);
        mMapper = mapper;
    }
    if (!mapper->init())
        AR_LOG_ERROR("MapperBridge::initMapper(): the mapper did not initialise");
    SLAM::Mapper::MapManager* manager = mapper->getMapManager();
    mMapClientId = manager ? manager->registerMapClient("Tracker") : SLAM::Mapper::INVALID_MAP_CLIENT_ID;
    return mMapClientId != SLAM::Mapper::INVALID_MAP_CLIENT_ID;
}

bool MapperBridge::createMap() {
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    SLAM::SourceMap* sourceMap = manager ? manager->createSourceMap(nullptr) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mMapperRefMutex);
        // Pointer and id change in one locked section, so a reader that holds the mutex sees a
        // matching pair.
        mSourceMap = sourceMap;
        mMapId = sourceMap ? sourceMap->getMapInfo().id : SLAM::MapId();
    }
    if (mMapper && mMapId.isValid())
        mMapper->getMapCommandTools()->activateMap(mMapId, nullptr);
    if (mMapper)
        mMapper->setLoopDetector(AR::Common::SmartPtr<Relocator::ILoopDetector>(mRelocator.get()));

    const bool densifier = mConfigVesk.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.enabled;
    // init() has already made the densifier the opposite of stereo, so this catches a
    // configuration in which the two have come to agree again.
    if (mConfigVesk.SLAM.Mapper.Stereo.enabled && mCalibration.size() > 1 && densifier) {
        AR_LOG_ERROR("One or more of the following tasks is not supported for stereo: MapPointsDensifier (enabled = %d)",
                     int(densifier));
        AR_REPORT("false");
        return false;
    }
    initMapCameras();
    if (mMapper)
        mMapper->setLogger(mLogger);
    mRelocator->createMap(mMapId.id.str());
    mVIOMappingTemporaries.lastMapRevision = 0;
    mVIOMappingTemporaries.mapRevisionSeen = false;
    mVIOMappingTemporaries.lastCalibrationRevision = 0;
    mVIOMappingTemporaries.lastSlicePose = SE3Pose();
    return true;
}

// Gives the mapper its own calibration object, converted camera by camera and cut to the number of
// cameras it uses. A mono mapper with two calibrated cameras gets n = min(1, 2) = 1; with an empty
// calibration n = min(1, 0) = 0, which keeps the loop from reading a camera that does not exist.
void MapperBridge::initMapCameras() {
    if (!(numCameras() > 0 && hasNamedCameras(mCalibration)))
        AR_REPORT("numCameras()>0 && cameras.isInitialized()");
    const size_t n = std::min(numCameras(), size_t(mCalibration.size()));
    auto cameras = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(mCalibration.getInfo());
    cameras->setDeviceUID(mCalibration.getDeviceUID());
    cameras->setupEmptyCalibrationWithDefaultIds(n);
    for (size_t i = 0; i < n; ++i)
        if (!toFloatCamera(mCalibration[uint32_t(i)], (*cameras)[uint32_t(i)]))
            AR_LOG_ERROR("MapperBridge::initMapCameras(): camera %zu does not convert", i);
    if (mMapper)
        mMapper->setCameras(mMapId, cameras);
}

// A mono mapper counts as one camera even when the calibration is empty, so callers still have to
// compare the result with the real size.
size_t MapperBridge::numCameras() const {
    return mConfigVesk.SLAM.Mapper.Stereo.enabled ? size_t(mCalibration.size()) : size_t(1);
}

bool MapperBridge::isMapperStereo() const {
    return mConfigVesk.SLAM.Mapper.Stereo.enabled;
}

bool MapperBridge::isMapperIdle() const {
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    return mapper && mapper->isMapCommandExecuterWaiting();
}

SLAM::MapId MapperBridge::getMapId() const {
    std::lock_guard<std::mutex> lock(mMapperRefMutex);
    return mMapId;
}

// The returned copy holds a reference of its own, so the mapper stays alive for the caller while
// deinitMapper() clears the member on another thread.
AR::Common::SmartPtr<SLAM::Mapper::Mapper> MapperBridge::mapperRef() const {
    std::lock_guard<std::mutex> lock(mMapperRefMutex);
    return mMapper;
}

void MapperBridge::deinitMapper() {
    // Taken out under both locks: the post-track path and the service calls test mMapper.
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    {
        // mMapMutex is taken before mMapperRefMutex. Code that needs both has to keep this order,
        // or two threads could block each other.
        std::lock_guard<std::mutex> mapLock(mMapMutex);
        std::lock_guard<std::mutex> refLock(mMapperRefMutex);
        // The local lives outside this block, so the reference is dropped, and the mapper's
        // threads end, with both locks released.
        mapper = mMapper;
        mMapper = AR::Common::SmartPtr<SLAM::Mapper::Mapper>();
        mSourceMap = nullptr;
        mMapId = SLAM::MapId();
    }
    // The last reference ends the mapper's threads before the relocaliser goes.
    mapper = AR::Common::SmartPtr<SLAM::Mapper::Mapper>();
    mRelocator = AR::Common::SmartPtr<Relocator::Relocator>();
    if (mMapperKPILogger)
        mMapperKPILogger->shutDown();
    mMapperKPILogger = AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger>();
}

// Drops the mapper, map and relocaliser but leaves the JSON file open; the destructor closes it.
void MapperBridge::reset() {
    AR_LOG_INFO("MapperBridge::reset()");
    deinitMapper();
}

} // namespace VIO
