// What both trackers' bridges to the SLAM mapper share.
#include "VIO/MapperBridgeSupport.h"

#include "SLAM/ConfigFromXML.h"
#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapManager.h"

#include "AR/Common/WorkerPool.h"

#include "tracker_6dof.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace VIO {
namespace MapperBridgeSupport {

namespace {
// An incoming pyramid has to match both constants for setupMapperPyramid() to clone it; any other
// shape is rebuilt from its level 0.
constexpr int MAPPER_PYRAMID_LEVELS = 4;
constexpr float MAPPER_PYRAMID_SCALE = 0.5f;
} // namespace

// Drops the last five characters without checking that they are an extension, then appends the new
// ending: "run.json" becomes "runMapper.json". A name shorter than five characters is kept whole,
// so "log" becomes "logMapper.json".
std::string mapperJSONLogName(const std::string& configuredName) {
    const std::string stem =
        configuredName.size() >= 5 ? configuredName.substr(0, configuredName.size() - 5) : configuredName;
    return stem + "Mapper.json";
}

// Fails only on a configuration parse error, and then leaves fileName and file as they were. On
// entry, file must be null or an open stream, because a non-null one is closed here; that lets the
// function be called again to switch logs.
bool openMapperJSONLog(const AR::Common::ConfigNode& config, const char* parseError, std::string& fileName,
                       FILE*& file) {
    std::string name;
    if (config.ifExistsGetDescendentAttribute("SFConfig.Logging.JSONfilename", name, "JSON log file") ==
        AR::Common::ParseResult::ParseError) {
        AR_LOG_ERROR("%s", parseError);
        return false;
    }
    fileName = mapperJSONLogName(name);
    if (file)
        std::fclose(file);
    // Mode "w" truncates, so reopening under the same name discards the earlier records. The
    // result overwrites the pointer closed above, which therefore does not stay dangling even when
    // the open fails.
    file = std::fopen(fileName.c_str(), "w");
    if (!file)
        AR_LOG_ERROR("Open VIOMapping json log file: [%s] failed", fileName.c_str());
    // A failed open still returns true with file null. writeMappingKPIRecords() does nothing for a
    // null stream, so the run goes on without this log.
    return true;
}

// False means that the time ran out, not that the command failed. Nothing here cancels it, so the
// caller must not assume that it will not run.
bool waitForMapCommand(SLAM::Mapper::MapCommandSyncWait& wait, const char* caller) {
    if (wait.waitAtMost(MAP_COMMAND_TIMEOUT_MS))
        return true;
    AR_LOG_ERROR("%s: the map command did not run within %u ms", caller, unsigned(MAP_COMMAND_TIMEOUT_MS));
    return false;
}

// Fills the caller's buffer up to its capacity: with maxPoints 1000 and 1500 map points, the first
// 1000 are copied and numPoints is 1000. The revision is set even when no point is copied, and a
// null buffer counts as capacity zero.
void copyPointCloud(const SLAM::PointCloudData& data, PointCloud& cloud) {
    cloud.revision = int32_t(data.mapRevision);
    const uint32_t count = cloud.points ? std::min<uint32_t>(cloud.maxPoints, uint32_t(data.points.size())) : 0u;
    cloud.numPoints = count;
    if (count == 0)
        return;
    // Shared ticket counter: fetch_add hands each index to one worker, so no two threads write the
    // same output slot. Relaxed order is enough because the counter publishes no other data. A
    // worker that draws a ticket at or past count stops.
    std::atomic<uint32_t> next{0};
    auto copy = [&](int) {
        for (;;) {
            const uint32_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            const SLAM::PointCloudData::Point& p = data.points[i];
            tracker_6dof_mappoint& out = cloud.points[i];
            out.translation[0] = p.x;
            out.translation[1] = p.y;
            out.translation[2] = p.z;
            out.id = int32_t(p.uniqueId);
        }
    };
    // The lambda captures locals by reference, so it must not run on after this function returns.
    // Without a pool, one call on this thread copies everything, since the loop runs until the
    // tickets are used up.
    AR::Common::ScopedObject<AR::Common::SharedWorkerPool> pool = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
    if (pool)
        pool->realDispatch(copy, AR::Common::WORKERPOOL_MULTI_THREADED, 4);
    else
        copy(0);
}

// Returns false and leaves velocity untouched when there is nothing to use. A missing rig and a
// disabled correction are ordinary cases and stay silent, while a bad camera index and an empty
// velocity list are reported. The first entry of the list is the one used.
bool rollingShutterVelocity(const AR::CV::FullStereoCameraCalibration<float>* rig, uint32_t c,
                            SLAM::CameraVelocityF& velocity) {
    if (!rig)
        return false;
    if (c >= rig->size()) {
        AR_REPORT("index<current_size");
        return false;
    }
    const AR::CV::RollingShutterCorrector<float>& rs = (*rig)[c].getRSCorrector();
    if (!rs.rsCorrectionEnable)
        return false;
    if (rs.velocities().empty()) {
        AR_REPORT("index<current_size");
        return false;
    }
    velocity = rs.velocities()[0];
    return true;
}

// Gives the mapper a pyramid of the fixed shape for this frame. Four levels at scale 0.5 are
// cloned, a single level is built up silently, and three levels are rebuilt from level 0 with a
// warning. Timestamp mismatches are reported but do not stop the work; an input stamp that was
// never set is accepted.
void setupMapperPyramid(const SLAM::ImagePyramid& pyramidIn, ARTimestamp frameTimestamp, SLAM::ImagePyramid& pyramid) {
    AR_ASSERT(pyramidIn.numLevels() > 0);
    if (!(pyramidIn.getDataTimestamp() == AR::Common::UNINIT_TIMESTAMP ||
          pyramidIn.getDataTimestamp() == frameTimestamp))
        AR_REPORT("pyramidIn.getDataTimestamp() == AR::Common::UNINIT_TIMESTAMP || pyramidIn.getDataTimestamp() == "
                  "frameTimestamp.data()");
    // Level 0 is read below, so an empty input has to leave here, with the output pyramid
    // unchanged.
    if (pyramidIn.numLevels() == 0)
        return; // nothing to build from
    // Exact float comparison works here because 0.5 has an exact binary form.
    if (pyramidIn.numLevels() == MAPPER_PYRAMID_LEVELS && pyramidIn.scale == MAPPER_PYRAMID_SCALE) {
        pyramid.clone(pyramidIn);
    } else {
        if (pyramidIn.numLevels() > 1)
            AR_LOG_WARNING("Re-creating image pyramid because input has %zu levels, scale %f, but SLAM requires %zu, "
                           "scale %f",
                           size_t(pyramidIn.numLevels()), double(pyramidIn.scale), size_t(MAPPER_PYRAMID_LEVELS),
                           double(MAPPER_PYRAMID_SCALE));
        pyramid.setup(MAPPER_PYRAMID_LEVELS, MAPPER_PYRAMID_SCALE, true, pyramidIn.level(0).getCamId());
        pyramid.setImage(pyramidIn.level(0));
    }
    AR_ASSERT(pyramid.getDataTimestamp() == frameTimestamp);
    if (pyramid.numLevels() > 0 && pyramid.level(0).getDataTimestamp() != frameTimestamp)
        AR_REPORT("pyramid.level(0).getDataTimestamp() == frameTimestamp.data()");
    if (pyramid.numLevels() != MAPPER_PYRAMID_LEVELS)
        AR_REPORT("pyramid.numLevels() == maxLevels");
}

// Writes one JSON object per line. The number of lines is the longest of the three event lists,
// but at least one: 2 sync, 3 async and 1 map-copy events give 3 lines, with line i asking for
// event i of each list and repeating the counters. A timestamp of -1 or a null stream writes
// nothing and leaves headerWritten as it was.
void writeMappingKPIRecords(FILE* f, SLAM::KPI& kpi, bool& headerWritten, int64_t timestamp,
                            const JSONLogOptions& options) {
    if (timestamp == -1 || !f)
        return;
    // Both calls come before any of the vectors in kpi is read, so the line count and the values
    // written below come from the same state.
    kpi.fillSLAMKPIBuffers();
    kpi.updateStatVectors();
    const uint32_t events = std::max(
        {uint32_t(kpi.outSyncEvents.size()), uint32_t(kpi.outAsyncEvents.size()), uint32_t(kpi.outMapCopyEvents.size())});
    const uint32_t lines = std::max(events, 1u);
    const bool quality = options.quality;

    // The caller owns this flag and openMapperJSONLog() does not touch it, so a newly opened log
    // gets its name header only if the caller clears the flag. The quality option gates names and
    // values alike, which keeps the two in step.
    if (!headerWritten) {
        headerWritten = true;
        kpi.serializell(f, "{", "t", timestamp);
        kpi.serializeStringVector(f, ",", "TimingKPIsVIOMappingnames", kpi.timingNames);
        kpi.serializeStringVector(f, ",", "CountingKPIsVIOMappingnames", kpi.countingNames);
        if (quality)
            kpi.serializeStringVector(f, ",", "QualityKPIsVIOMappingnames", kpi.qualityNames);
        kpi.serializeStringVector(f, ",", "TimingKPIMapCopyEventsnames", kpi.mapCopyEventTimingNames);
        kpi.serializeStringVector(f, ",", "TimingKPISyncEventsnames", kpi.syncEventTimingNames);
        kpi.serializeStringVector(f, ",", "CountingKPISyncEventsnames", kpi.syncEventCountingNames);
        kpi.serializeStringVector(f, ",", "TimingKPIAsyncEventsnames", kpi.asyncEventTimingNames);
        kpi.serializeStringVector(f, ",", "CountingKPIAsyncEventsnames", kpi.asyncEventCountingNames);
        kpi.serializeString(f, "}\n");
        kpi.serializeFlush(f);
    }

    // Leaves the JSON object open: whoever calls it appends further fields and writes the closing
    // brace.
    auto writeCounters = [&]() {
        kpi.serializell(f, "{", "t", timestamp);
        kpi.serializeFloatVector(f, ",", "TimingKPIsVIOMapping", kpi.timingValues);
        kpi.serializeIntVector(f, ",", "CountingKPIsVIOMapping", kpi.countingValues);
        if (quality)
            kpi.serializeFloatVector(f, ",", "QualityKPIsVIOMapping", kpi.qualityValues);
    };
    for (uint32_t i = 0; i < lines; ++i) {
        writeCounters();
        kpi.serializeTimingMapCopyEvents(f, ",", "TimingKPIMapCopyEvents", i);
        kpi.serializeTimingSyncEvents(f, ",", "TimingKPISyncEvents", i);
        kpi.serializeCountingSyncEvents(f, ",", "CountingKPISyncEvents", i);
        kpi.serializeTimingAsyncEvents(f, ",", "TimingKPIAsyncEvents", i);
        kpi.serializeCountingAsyncEvents(f, ",", "CountingKPIAsyncEvents", i);
        if (options.sliceKeyframeIds)
            kpi.serializeIntVector(f, ",", "SliceKfIds", *options.sliceKeyframeIds);
        // Camera calibration goes into the first line of a call only, as it is the same for all
        // events of that call.
        if (i == 0 && options.cameras) {
            kpi.serializeString(f, ", \"Cameras\" : [");
            for (uint32_t c = 0; c < options.cameras->size(); ++c) {
                const AR::CV::FullCamera<float>& camera = (*options.cameras)[c];
                const CamModel::CameraModel<float>& model = camera.getIntrinsics().getCamModel();
                const std::string name = "{\"name\" : \"" + camera.getNameStr() + "\"";
                kpi.serializeString(f, c == 0 ? "" : ",");
                kpi.serializeString(f, name.c_str());
                AR::Common::Vector<float> pair;
                pair.push_back(model.mFocalLength[0]);
                pair.push_back(model.mFocalLength[1]);
                kpi.serializeFloatVector(f, ",", "focal", pair);
                pair[0] = model.mPrincipalPoint[0];
                pair[1] = model.mPrincipalPoint[1];
                kpi.serializeFloatVector(f, ",", "principal", pair);
                kpi.serializeV3(f, ",", "translation", camera.getCamReferenceToLocal().translation());
                // The reference-to-camera rotation as a rotation vector (radians).
                AR::Math::Vec3F axis;
                float angle = 0.f;
                AR::Math::matrix2AxisAngle(camera.getCamReferenceToLocal().rotation().matrix(), axis, angle);
                // The vector's length is the angle, so a quarter turn about z is written as (0, 0,
                // 1.571).
                kpi.serializeV3(f, ",", "rotation", axis * angle);
                kpi.serializeString(f, "}");
            }
            kpi.serializeString(f, "]");
        }
        kpi.serializeString(f, "}\n");

        // The index can run past the sync events because the line count follows the longest list,
        // and a name may be null, so both are tested before strcmp().
        const bool localBA = i < kpi.outSyncEvents.size() && kpi.outSyncEvents[i].name &&
                             std::strcmp(kpi.outSyncEvents[i].name, "BundleAdjusterSyncTask_Local") == 0;
        if (!localBA)
            continue;
        // A local bundle adjustment adds a second object after its event line, with the same
        // counters and the anchor poses. Without a source map the array is written empty.
        writeCounters();
        kpi.serializeString(f, ", \"Anchors\" : [");
        const SLAM::SourceMap::AnchorVector anchors =
            options.sourceMap ? options.sourceMap->getAnchorsCopy() : SLAM::SourceMap::AnchorVector();
        // A flag rather than the loop index decides about the comma: null anchors are skipped, and
        // a skipped first one would otherwise leave a leading comma.
        bool firstAnchor = true;
        for (const SLAM::SourceAnchor::Ptr& anchor : anchors) {
            if (!anchor)
                continue;
            if (!firstAnchor)
                kpi.serializeString(f, ",");
            firstAnchor = false;
            const std::string uuid = "{\"id\" : \"" + anchor->getId().str() + "\"";
            kpi.serializeString(f, uuid.c_str());
            // The inverse of the world pose is what gets logged; a reader must invert Rsa and Tsa
            // again to recover the pose.
            const AR::Math::SE3<float> inverse = anchor->getWorldPose().inverse();
            kpi.serializeV3(f, ",", "Tsa", inverse.translation());
            kpi.serializeM3x3(f, ",", "Rsa", inverse.rotation().matrix());
            kpi.serializeString(f, "}");
        }
        kpi.serializeString(f, "]}\n");
    }
    kpi.serializeFlush(f);
}

// A non-null result is checked out for this client and goes back through returnMapCopy() with the
// same client number.
const SLAM::Map* checkOutMap(SLAM::Mapper::MapManager* manager, bool hasSourceMap, const SLAM::MapId& mapId,
                             uint32_t client) {
    if (!manager || !hasSourceMap)
        return nullptr;
    size_t size = 0;
    return manager->getLatestMap(mapId, client, size, AR::Common::TimeStamp());
}

// Nulls the caller's pointer after handing the map back, so a second call does nothing and the map
// is not returned twice. With a null map the removal list and the timing stay as they are;
// otherwise the list is cleared even if withLists is false and its content was not passed on.
void returnMapCopy(SLAM::Mapper::MapManager* manager, uint32_t client, const SLAM::Map*& map, const SLAM::Pose* pose,
                   bool withLists, AR::Common::Vector<uint32_t>& removalList,
                   SLAM::MapPoint::SightingVector& sightings, AR::Common::Timing& timing, SLAM::KPI& kpi) {
    if (!map)
        return;
    timing.beginSection(true);
    if (manager) {
        if (withLists) {
            const SLAM::Pose inverse = pose ? pose->inverse() : SLAM::Pose();
            manager->returnMap(client, map, &removalList, &sightings, pose ? &inverse : nullptr, true);
        } else {
            manager->returnMap(client, map, nullptr, nullptr, nullptr, false);
        }
    }
    map = nullptr;
    kpi.tPostTrackReturnMap = timing.getDurationMilliseconds(true);
    removalList.clear();
}

// Decides whether the caller adds a keyframe. With the test off, addKeyframe passes through. With
// it on, addKeyframe is ignored: for keyframeSteps 10 and maxKeyframes 200, nine calls return
// false and the tenth returns true and restarts the count, as long as the map holds fewer than 200
// keyframes.
bool largeMapCreationStep(SLAM::Mapper::MapManager* manager, const SLAM::MapId& mapId,
                          const SLAM::Config_Mapper::Config_LargeMapCreationTest& test, bool addKeyframe,
                          uint32_t& frameCounter, int32_t& numKeyframesInSourceMap, const char* owner) {
    if (!manager || !manager->isSourceMapInitialized(mapId, 1u)) {
        numKeyframesInSourceMap = 0;
        return addKeyframe;
    }
    SLAM::MapSize size;
    manager->getSourceMapSize(mapId, size);
    numKeyframesInSourceMap = int32_t(size.numKeyframes);
    if (!test.enabled)
        return addKeyframe;
    ++frameCounter;
    AR_LOG_WARNING("%s::postTrack() - LargeMapCreationTest is enabled", owner);
    if (int64_t(frameCounter) != int64_t(test.keyframeSteps))
        return false;
    if (int64_t(size.numKeyframes) < int64_t(test.maxKeyframes)) {
        AR_LOG_WARNING("%s::postTrack() - adding keyframe (%d/%d)", owner, int(size.numKeyframes),
                       int(test.maxKeyframes));
        frameCounter = 0;
        return true;
    }
    // The counter is not restarted here, so it moves past keyframeSteps and the calls that follow
    // return false at the comparison above.
    AR_LOG_WARNING("%s::postTrack() - map has maximum number of keyframes set for LargeMapCreationTest. Not adding "
                   "more...",
                   owner);
    return false;
}

bool readSLAMConfiguration(const AR::Common::ConfigNode& node, SLAM::Config_Vesk& config, const char* parseError) {
    SLAM::ConfigFromXML fromXML;
    fromXML.setExternalConfigNode(&node);
    if (!fromXML.set(config)) {
        AR_LOG_ERROR("%s", parseError);
        return false;
    }
    return true;
}

} // namespace MapperBridgeSupport
} // namespace VIO
