#include "SLAM/Mapper/OutlierDetector.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

constexpr const char* TASK_NAME = "OutlierDetector";
// Clock readings of the time budget: after this many tested or skipped points.
constexpr uint32_t TESTED_BETWEEN_CHECKS = 20;
constexpr uint32_t SKIPPED_BETWEEN_CHECKS = 200;
// Origin code of points made from the trackers' 3D-to-2D correspondences.
constexpr uint8_t ORIGIN_MODEL_CORRESPONDENCE = 2;

} // namespace

OutlierDetector::MapData::MapData() {
    lastTested.reserve(4096);
}

OutlierDetector::OutlierDetector(Config_Vesk& config)
    : mParams(&config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector) {}

OutlierDetector::~OutlierDetector() = default;

const char* OutlierDetector::getTaskName() const {
    return TASK_NAME;
}

bool OutlierDetector::isEnabled() const {
    return mParams->enabled;
}

OutlierDetector::MapData& OutlierDetector::getMapData(const MapId& mapId) {
    return recordOfGeneration(mMapData, mapId);
}

int32_t& OutlierDetector::getLastProcessedKf(LastTested& lastTested, uint32_t mapPointUniqueId) {
    return lastTested.insert(std::make_pair(mapPointUniqueId, int32_t(0))).first->second;
}

float OutlierDetector::estimatePriority(const MapSummary& summary) {
    mMapSummary = summary;
    const MapData& data = getMapData(summary.mapId);
    if (summary.numKeyframes <= 4)
        return 0.f;
    if (uint32_t(summary.numMapPoints) == data.numMapPoints && data.nothingTested)
        return 0.f;
    const float priority = 0.5f + 0.05f * float(mStats.waitCount);
    ++mStats.waitCount;
    return priority;
}

void OutlierDetector::execute(const MapId& mapId, ExclusiveSourceMapAccessProvider* provider, KPI* kpi) {
    resetCountingKPI();
    mStats.reset();
    chronoOverall.beginSection(true);
    chrono.beginSection(true);
    if (mParams->observationInlierRadius > 0.f && provider)
        provider->requestExclusiveSourceMapAccess(mapId, this);
    mStats.tOverall = chronoOverall.getDuration(true);
    logStats(TASK_NAME, "DONE");
    if (kpi)
        logTimingKPIs(getTaskName(), kpi);
}

void OutlierDetector::onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker*) {
    if (mShallExitASAP.load()) {
        AR_LOG_INFO("%s::onExclusiveSourceMapAccess(): Leaving early due to shallExitASAP()", getTaskName());
        return;
    }
    if (!sourceMap)
        return;
    mStats.tRWait = chrono.getDuration(true);
    mStats.mapRevBefore = int32_t(sourceMap->getMapRevision());
    mStats.mapRevAfter = mStats.mapRevBefore;
    chrono.beginSection(true);
    const int32_t skipKeyframes = mParams->mapPointSkipKeyframes;
    if (skipKeyframes > int32_t(sourceMap->getNumKeyframes()))
        return;

    const int32_t now = int32_t(sourceMap->getKeyframeSet().getStats().numEverAdded);
    MapData& data = getMapData(sourceMap->getMapInfo().id);
    if (sourceMap->getMapPointSet().pointsRemovedSince(data.removalsSeen)) {
        idsOfGonePoints(sourceMap->getMapPointSet(), data.lastTested, mGoneIds);
        for (const uint32_t id : mGoneIds) data.lastTested.erase(id);
    }
    mRunTimer.beginSection(true);
    uint32_t tested = 0, skipped = 0, testedSinceCheck = 0, skippedSinceCheck = 0;
    uint32_t outlierPoints = 0, outlierObservations = 0;
    const SourceMapPointSet::MapPoints& slots = sourceMap->getMapPointSet().getMapPoints();
    const uint32_t numSlots = slots.getNumSlots();
    // A map's first walk begins at slot 0 and so counts as starting after the
    // last slot: it too ends after one lap, whatever the budget allows.
    const uint32_t start = data.cursor == INVALID_CURSOR && numSlots > 0 ? numSlots - 1 : data.cursor;
    uint32_t cursor = data.cursor;
    while (numSlots > 0) {
        if (mParams->maxTimeBasedRun) {
            if (skippedSinceCheck > SKIPPED_BETWEEN_CHECKS || testedSinceCheck > TESTED_BETWEEN_CHECKS) {
                // A budget that is not a number ends the run: it bounds nothing.
                if (!(mRunTimer.getDurationMilliseconds(true) <= mParams->maxMsPerRun))
                    break;
                testedSinceCheck = 0;
                skippedSinceCheck = 0;
            }
        } else if (testedSinceCheck + skippedSinceCheck > mParams->maxPointsToTestPerRun) {
            break;
        }
        cursor = (cursor == INVALID_CURSOR || cursor + 1 >= numSlots) ? 0 : cursor + 1;

        SourceMapPoint* point = slots.atSlot(cursor).get();
        const bool usable = point && point->getId().isUniqueIdValid() &&
                            sourceMap->getMapPointSet().getMapPoint(point->getId()) == point && point->getIsValid() &&
                            !point->holdConstant;
        bool due = false;
        if (usable) {
            int32_t& last = getLastProcessedKf(data.lastTested, point->getId().getUniqueId().get());
            due = last + skipKeyframes <= now;
            if (due)
                last = now;
        }
        if (due) {
            processMapPoint(*sourceMap, *point, outlierPoints, outlierObservations);
            ++tested;
            ++testedSinceCheck;
            data.skippedInARow = 0;
        } else {
            ++skipped;
            ++skippedSinceCheck;
            ++data.skippedInARow;
        }
        if (cursor == start)
            break;
    }
    data.cursor = cursor;
    // Nothing to test only once a whole lap found nothing due: a run whose
    // budget went on recently tested points may have due points further on.
    data.nothingTested = tested == 0 && data.skippedInARow >= numSlots;
    data.numMapPoints = sourceMap->getNumMapPoints();

    if (outlierObservations > 0)
        sourceMap->incMapRev(TASK_NAME, false);
    mStats.tProcess = chrono.getDuration(true);
    mStats.mapRevAfter = int32_t(sourceMap->getMapRevision());
    mMapSummary.update(sourceMap);
    mAsyncEvent.outlierDetector_numPointsProcessed = int32_t(tested);
    mAsyncEvent.outlierDetector_numOutlierPoints = int32_t(outlierPoints);
    mAsyncEvent.outlierDetector_numOutlierObservations = int32_t(outlierObservations);
    AR_LOG_INFO("OutlierDetector::onExclusiveSourceMapAccess(): Tested %u and skipped %u out of %zu points "
                "(outliers: %u pts, %u obs)",
                tested, skipped, size_t(sourceMap->getNumMapPoints()), outlierPoints, outlierObservations);
}

void OutlierDetector::processMapPoint(SourceMap& sourceMap, SourceMapPoint& point, uint32_t& outlierPoints,
                                      uint32_t& outlierObservations) {
    const SourceMapPoint::ObservationContainer& observations = point.getObservations();
    int32_t base = int32_t(observations.size());
    int32_t count = base;
    const float r2 = mParams->observationInlierRadius * mParams->observationInlierRadius;
    const MapPointId pointId = point.getId();
    SourceKeyframeSet& keyframes = sourceMap.getKeyframeSet();
    for (SourceMapPoint::Observation* observation : observations) {
        const SourceKeyframe* keyframe = keyframes.getKeyframe(observation->getKeyframeId());
        if (!keyframe) {
            if (observation->isInlier())
                AR_REPORT("obs->isInlier() == false");
            --base;
            --count;
            continue;
        }
        const AR::Math::Vec3F inCamera = keyframe->getPose() * point.getPosition();
        AR::Math::Vec2F projected;
        bool projects = false;
        if (keyframe->getCamera()) {
            const AR::CV::Camera<float>& camera = keyframe->getIntrinsicCamera();
            const AR::CV::RollingShutterCorrector<float>& rs = keyframe->getCamera()->getRSCorrector();
            projects = rs.rsCorrectionEnable ? rs.distort(projected, inCamera, camera, keyframe->velocity)
                                             : camera.tryProjectToPix(inCamera, projected);
        }
        if (!projects) {
            sourceMap.makeMapPointOutlier(pointId);
            ++outlierPoints;
            ++outlierObservations;
            return;
        }
        const float dx = projected[0] - observation->location[0];
        const float dy = projected[1] - observation->location[1];
        const float e2 = dx * dx + dy * dy;
        if (e2 > r2 && observation->isInlier()) {
            sourceMap.makeObservationOutlier(pointId, observation->getId(), keyframe->getId());
            ++outlierObservations;
            --count;
        } else if (e2 <= r2 && !observation->isInlier()) {
            sourceMap.makeObservationInlier(pointId, observation->getId(), keyframe->getId());
            ++count;
        }
    }
    const int32_t needed = base > 3 ? 1 + base / 2 : 2;
    if (count < needed && point.originKind != ORIGIN_MODEL_CORRESPONDENCE) {
        sourceMap.makeMapPointOutlier(pointId);
        ++outlierPoints;
    }
}

} // namespace Mapper
} // namespace SLAM
