/*
 * Refines the poses of a map's keyframes together, using ICP alignments between their depth
 * images. The task gathers the keyframes that have depth, hands their poses, features and depth
 * images to the SFMD solver kept for that map, and copies the optimised poses back. Each map has
 * one record, created on first use and kept between runs, so pair alignments already made are not
 * repeated. Other threads can interrupt the solvers through an exit flag that each of them
 * carries.
 */
#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"

#include "SLAM/Config.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

using AR::Common::Logger;

bool atInfo() { return Logger::getInstance().getLevel() > Logger::DEBUG; }

} // namespace

ICPBundleAdjusterSyncTask::ICPBundleAdjusterSyncTask(Config_Vesk& config_) : config(config_) {}

// The records hold plain SFMD pointers and copies of a record share them, so the solvers are freed
// here, once per table entry.
ICPBundleAdjusterSyncTask::~ICPBundleAdjusterSyncTask() {
    for (auto& entry : mapData) delete entry.second.sfmd;
}

bool ICPBundleAdjusterSyncTask::isEnabled() const {
    return config.SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.enabled;
}

void ICPBundleAdjusterSyncTask::execute(SourceMap* map) {
    if (!isEnabled() || !map) return;
    bundleAdjustICPKeyframes(map);
}

// These may come from another thread while the mapper's thread adds a map's
// record: the walk holds the table's lock.
void ICPBundleAdjusterSyncTask::resetExitFlagSubtasks() {
    mapDataMutex.lock();
    for (auto& entry : mapData) entry.second.sfmd->exitFlag = false;
    mapDataMutex.unlock();
}

// Asks every map's solver to stop. The flag is polled between pair alignments and once more before
// the solve; when a run ends at one of those points the flag stays up until resetExitFlagSubtasks
// lowers it.
void ICPBundleAdjusterSyncTask::leaveSubtasks() {
    mapDataMutex.lock();
    for (auto& entry : mapData) entry.second.sfmd->exitFlag = true;
    mapDataMutex.unlock();
}

ICPBundleAdjusterSyncTask::ICPBundleAdjusterData& ICPBundleAdjusterSyncTask::getICPBundleAdjusterData(
    const MapId& mapId) {
    mapDataMutex.lock();
    if (mapData.find(mapId.id) == mapData.end()) {
        ICPBundleAdjusterData record;
        // The three limits reach the LM solver as errorL2Threshold (1e-10), deltaErrorThreshold
        // (1e-10) and deltaInfThreshold (1e-8).
        record.sfmd = new SFMD(config, 1e-10, 1e-10, 1e-8);
        record.sfmd->maxIterations = config.SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.unkeyedInt;
        mapData.insert({mapId.id, record});
    }
    ICPBundleAdjusterData& record = mapData[mapId.id];
    mapDataMutex.unlock();
    return record;
}

bool ICPBundleAdjusterSyncTask::bundleAdjustICPKeyframes(SourceMap* map) {
    const MapId& id = map->getMapInfo().id;
    ICPBundleAdjusterData& data = getICPBundleAdjusterData(id);
    data.stats = ICPBundlerStats();
    data.totalTiming.beginSection(true);
    data.stepTiming.beginSection(true);
    data.keyframes.resize(0);

    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes()) {
        if (!keyframe) continue;
        // Without a depth image the pair step has nothing to align against: left out.
        if (!keyframe->getDepthImage()) {
            AR_REPORT("kf->getDepthImage()");
            continue;
        }
        // The position in this list ties the run together: entry i becomes sfmd.cameras[i] and
        // sfmd.constraintInfos[i], and the copy-back loop relies on the same index.
        data.keyframes.push_back(keyframe);
    }
    SFMD& sfmd = *data.sfmd;
    // The same name again with a new run-time number is another map: its pairs are new.
    if (id.instance != data.mapId.instance) sfmd.precomputedObs.clear();
    // Stored after the comparison, which needs the previous run's value, and before the early
    // return, so a run with too few keyframes still notes which map it saw.
    data.mapId = id;

    if (data.keyframes.size() < 2) {
        if (atInfo()) AR_LOG_INFO("Not performing bundle adjustment - there are less than 2 keyframes");
        return false;
    }
    sfmd.clear(data.keyframes.size());
    sfmd.camera = map->getCamera(0);
    for (const SourceKeyframe::Ptr& keyframe : data.keyframes) {
        sfmd.addCamera(keyframe->getPose(), keyframe->getId());
        sfmd.addConstraintInfo(keyframe->getICPFeatures(), keyframe->getDepthImage(), keyframe->getId());
    }
    data.stats.setupTime = data.stepTiming.getDuration(true);
    if (atInfo()) AR_LOG_INFO("ICPBundleAdjuster::bundleAdjustICPKeyframes() - start optimize");
    const SFMDResult<SFMD::PREC> result = sfmd.optimizeBothKeyframes(data.stats);
    if (atInfo()) AR_LOG_INFO("ICPBundleAdjuster::bundleAdjustICPKeyframes() - end optimize");
    // Restarts the step clock so that copyBackTime leaves out the optimisation itself.
    data.stepTiming.beginSection(true);

    if (result.updates != 0) {
        if (atInfo()) AR_LOG_INFO("ICPBundleAdjuster::bundleAdjustICPKeyframes() - copy back camera poses");
        for (uint32_t i = 0; i < data.keyframes.size(); ++i) {
            SourceKeyframe& keyframe = *data.keyframes[i];
            const Pose optimised(sfmd.cameras[i].pose);
            if (atInfo())
                AR_LOG_INFO("ICPBundleAdjuster::bundleAdjustICPKeyframes() - kf %zu : %.2f %.2f %.2f --> %.2f %.2f %.2f",
                            size_t(i), double(keyframe.getPose().translation()[0]),
                            double(keyframe.getPose().translation()[1]), double(keyframe.getPose().translation()[2]),
                            double(optimised.translation()[0]), double(optimised.translation()[1]),
                            double(optimised.translation()[2]));
            keyframe.pose = optimised;
            // The inverse is stored next to the pose, so the two have to change together; the
            // revision is raised once for each keyframe that gets a new pose.
            keyframe.inversePose = optimised.inverse();
            ++keyframe.revision;
        }
    }
    data.stats.copyBackTime = data.stepTiming.getDuration(true);

    // Or-ed in: assigning the value would clear the primary bit.
    for (const SourceKeyframe::Ptr& keyframe : data.keyframes) keyframe->flags |= 4u;
    map->updateAnchors();
    map->incMapRev("ICPBundleAdjusterSyncTask", true);
    data.stats.totalTime = data.totalTiming.getDuration(true);
    return true;
}

} // namespace Mapper
} // namespace SLAM
