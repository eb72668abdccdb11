/*
 * Thins a map by removing at most one keyframe group per run, choosing the one whose observations
 * add least. execute makes a slice of the map, selects candidate keyframes from it, scores the
 * points they see and then picks a group. Scoring adds new camera centres to a lasting record per
 * map point, whose scale and angular histograms classify each observation as low or high
 * information for its keyframe. keyframeData and removableKeyframes are rebuilt in each run, while
 * mapPointData survives between runs and is pruned when points vanish or the map changes.
 * Selection must come before scoring, since it fills candidatePoints.
 */
#include "SLAM/Mapper/KeyframeRemoverSyncTask.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace SLAM {
namespace Mapper {

namespace {

using Helpers = KeyframeRemoverSyncTaskHelpers::KeyframeData;

const auto& settings(const Config_Vesk& config) {
    return config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask;
}

// An all-ones time stamp marks a keyframe as loaded, which exempts it from the age test.
bool isLoaded(const SourceKeyframe& keyframe) { return keyframe.dataTimeStamp.getAsNanoSeconds() == ~uint64_t(0); }

// Bits for every id below count, cleared.
void resetBits(AR::Common::BitField& bits, uint32_t count) {
    // The field only grows here, so its size may exceed count; users compare ids with size(), not
    // with count.
    if (bits.size() < count)
        bits.resize(count);
    bits.clear();
}

} // namespace

KeyframeRemoverSyncTask::KeyframeRemoverSyncTask(Config_Vesk& configuration)
    : config(configuration), slice(new SourceMapSlice()), sliceMaker(new SourceMapSliceMaker()) {}

// The records are held by raw pointers that this task owns; they are freed here and in
// releaseRecordsOfGonePoints.
KeyframeRemoverSyncTask::~KeyframeRemoverSyncTask() {
    for (auto& entry : mapPointData) delete entry.second;
}

bool KeyframeRemoverSyncTask::isEnabled() const { return settings(config).enabled; }

// Gives the id under which cameras that belong together are kept or removed as one. A keyframe
// without the primary flag answers with its primary's id if the map knows one, otherwise with its
// own.
int KeyframeRemoverSyncTask::groupOf(const SourceKeyframe& keyframe) const {
    const SourceMap* map = sliceMap();
    if (!keyframe.isFlagSet(KEYFRAME_PRIMARY) && map)
        if (const KeyframeId* primary = map->getKeyframeForPrimaryCamera(keyframe.getId()))
            return int(primary->getUniqueId().get());
    return int(keyframe.getId().getUniqueId().get());
}

uint32_t KeyframeRemoverSyncTask::newestKeyframeUniqueId() const {
    const SourceMap* map = sliceMap();
    if (!map)
        return 0;
    // The counter hands out ids in order; keyframes made elsewhere (a loaded
    // map) may carry larger ones.
    const uint32_t counter = map->getKeyframeSet().getUniqueIdCounter();
    // The counter holds the next id, hence the minus one; zero is guarded because the subtraction
    // would wrap round.
    uint32_t newest = counter > 0 ? counter - 1 : 0;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
        newest = std::max(newest, uint32_t(k->getId().getUniqueId().get()));
    return newest;
}

// With 5 keyframes excluded and a newest id of 20, id 15 passes (15 + 5 <= 20) and id 16 does not.
bool KeyframeRemoverSyncTask::isOldEnoughOrLoaded(const SourceKeyframe& keyframe, uint32_t newest) const {
    // In 64 bits: a large exclusion must not wrap round and pass the newest keyframes.
    return uint64_t(keyframe.getId().getUniqueId().get()) + uint64_t(settings(config).numLatestKeyframesExcluded) <=
               uint64_t(newest) ||
           isLoaded(keyframe);
}

// Creates the entry on first use, so a keyframe that received no classified observation still has
// counts of zero and a weight of 1 when it is picked over.
Helpers& KeyframeRemoverSyncTask::dataOf(unsigned short keyframe) {
    auto found = keyframeData.find(keyframe);
    if (found != keyframeData.end())
        return found->second;
    return keyframeData[keyframe]; // {0, 0, 1.0}
}

// Works in two passes because one unsuitable keyframe protects its whole group: the first pass
// gathers keptGroups, and only then can the second tell which keyframes are free. Merging the
// passes could select a keyframe before a later member of its group is found worth keeping.
void KeyframeRemoverSyncTask::selectRemovableKeyframes() {
    const auto& s = settings(config);
    keptGroups.clear();
    removableKeyframes.clear();
    const SourceMap* map = sliceMap();
    if (!map)
        return;
    const SourceKeyframeSet& keyframes = map->getKeyframeSet();
    const SourceMapPointSet& points = map->getMapPointSet();
    const uint32_t newest = newestKeyframeUniqueId();
    for (const KeyframeId& id : slice->getKeyframeIds()) {
        const SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        // The keyframe with id 0 is protected unconditionally, even if the lookup finds no
        // keyframe for it.
        if (id.getUniqueId().get() == 0) {
            if (keyframe)
                keptGroups.insert(groupOf(*keyframe));
            else
                keptGroups.insert(0);
            continue;
        }
        if (!keyframe)
            continue;
        if (!isOldEnoughOrLoaded(*keyframe, newest)) {
            AR_LOG_INFO("KeyframeRemoverSyncTask::testKeyframeNumObservationsScore(): Not marking keyframe %d for "
                        "removal because it isn't old enough",
                        int(id.getUniqueId().get()));
            keptGroups.insert(groupOf(*keyframe));
            continue;
        }
        // A keyframe without observations protects nothing, so it stays removable.
        if (keyframe->getObservations().empty())
            continue;
        uint32_t critical = 0, important = 0;
        for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
            const SourceMapPoint* point = points.getMapPoint(MapPointId(o.mapPointId.getUniqueId()));
            if (!point || !point->getIsValid())
                continue;
            const uint32_t inliers = uint32_t(std::max(0, point->getNumInlierObservations()));
            // Points with few inlier observations depend on each keyframe that sees them. With
            // maxObsForCriticalMapPt = 3 and maxCriticalMapPts = 10, the eleventh point having 3
            // or fewer inliers keeps the group. Points above the critical bound are tested against
            // the important bound, so a point counts in one class at most.
            if (inliers <= s.maxObsForCriticalMapPt) {
                if (++critical > s.maxCriticalMapPts) {
                    keptGroups.insert(groupOf(*keyframe));
                    break;
                }
            } else if (inliers <= s.maxObsForImportantMapPt) {
                if (++important > s.maxImportantMapPts) {
                    keptGroups.insert(groupOf(*keyframe));
                    break;
                }
            }
        }
    }
    // The test comes after the push, so up to limit + 1 keyframes are taken: a slice size of 40
    // gives a limit of 10 and at most 11 candidates.
    const uint32_t limit = s.maxKeyframesInSlice / 4;
    for (const KeyframeId& id : slice->getKeyframeIds()) {
        const SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        if (!keyframe || keptGroups.count(groupOf(*keyframe)) != 0)
            continue;
        removableKeyframes.push_back(keyframe->getId());
        if (removableKeyframes.size() > limit)
            break;
    }
    // Must follow the selection, for the bits are drawn from the final removableKeyframes.
    fillMapPointBitfield();
    AR_LOG_INFO("KeyframeRemoverSyncTask::selectRemovableKeyframes(): Selected %d keyframes to consider",
                int(removableKeyframes.size()));
}

// Applies only the age test and the exception for id 0, without looking at the points seen. It
// appends to removableKeyframes, so the caller has to clear the list first, as execute does.
void KeyframeRemoverSyncTask::selectAllKeyframes() {
    const SourceMap* map = sliceMap();
    if (!map)
        return;
    const uint32_t newest = newestKeyframeUniqueId();
    for (const KeyframeId& id : slice->getKeyframeIds()) {
        const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(id);
        if (id.getUniqueId().get() == 0 || !keyframe || !isOldEnoughOrLoaded(*keyframe, newest))
            continue;
        removableKeyframes.push_back(keyframe->getId());
    }
    fillMapPointBitfield();
}

// Marks the valid map points seen by the current candidates. scorePoints passes over unmarked
// points, which keeps its work in proportion to the candidates rather than to the slice.
void KeyframeRemoverSyncTask::fillMapPointBitfield() {
    const SourceMap* map = sliceMap();
    if (!map)
        return;
    const SourceMapPointSet& points = map->getMapPointSet();
    // Ids come from the set's counter; a point made with an id of its own
    // beyond it grows the bits when it is met.
    resetBits(candidatePoints, points.getUniqueIdCounter() + 2);
    for (const KeyframeId& id : removableKeyframes) {
        const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(id);
        if (!keyframe)
            continue;
        for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
            const SourceMapPoint* point = points.getMapPoint(MapPointId(o.mapPointId.getUniqueId()));
            if (!point || !point->getIsValid())
                continue;
            const uint32_t bit = o.mapPointId.getUniqueId().get();
            if (bit + 2 > candidatePoints.size())
                candidatePoints.resize(bit + 2);
            candidatePoints.setBit(bit);
        }
    }
}

void KeyframeRemoverSyncTask::computeScores() {
    if (const SourceMap* map = sliceMap())
        scorePoints(*map, &slice->getMapPointIds(), "computeScores");
}

// Runs in three passes: take up the marked points and their records, collect the unseen
// observations of the candidate keyframes, then update the histograms and classify. With sliceIds
// null it considers every point of the map. The counts land in keyframeData, which is added to and
// not reset here.
void KeyframeRemoverSyncTask::scorePoints(const SourceMap& map, const MapPointIdVector* sliceIds, const char* label) {
    const auto& s = settings(config);
    const SourceMapPointSet& points = map.getMapPointSet();
    const SourceKeyframeSet& keyframes = map.getKeyframeSet();
    mapPointsToScore.clear();
    scoreTiming.beginSection(true);
    scoreStepTiming.beginSection(true);
    // Sized from candidatePoints, so an id that passes the check against that field also has a bit
    // here.
    resetBits(visitedPoints, candidatePoints.size() + 1);

    int numCreated = 0, numRebuilt = 0, numRemembered = 0, numClassified = 0, numCentres = 0, numUpdated = 0,
        numScored = 0;
    const auto takeUp = [&](const MapPointId& id) {
        const uint32_t uid = id.getUniqueId().get();
        // The visited bit keeps a point listed twice from being scored twice, which would double
        // its counts.
        if (uid >= candidatePoints.size() || uid >= visitedPoints.size() || !candidatePoints.isBitSet(uid) ||
            visitedPoints.isBitSet(uid))
            return;
        visitedPoints.setBit(uid);
        // A reference to the slot in the map, so assigning the new record below also stores it.
        KeyframeRemoverSyncTaskHelpers::MapPointData*& record = mapPointData[uid];
        if (!record) {
            record = new KeyframeRemoverSyncTaskHelpers::MapPointData(config);
            ++numCreated;
        }
        // Each increment may lower the minimum that the scale bins are measured from, while older
        // counts stay where they were. After six increments the record is emptied; its
        // observations then count as new again, and those of the current candidates are entered
        // together in the next pass. maxRebuildHistogram bounds how many records are rebuilt in
        // one call.
        if (record->numIncrements > 5 && uint32_t(numRebuilt) < s.maxRebuildHistogram) {
            record->clear();
            ++numRebuilt;
        }
        if (const SourceMapPoint* point = points.getMapPoint(MapPointId(id.getUniqueId()))) {
            const uint32_t room = uint32_t(std::max(0, point->getNumInlierObservations()));
            if (record->pendingCameraCentres.capacity() < room)
                record->pendingCameraCentres.adjustBlock(room);
        }
        mapPointsToScore.push_back(MapPointId(id.getUniqueId()));
    };
    if (sliceIds) {
        for (const MapPointId& id : *sliceIds) takeUp(id);
    } else {
        for (const SourceMapPoint::Ptr& p : points.getMapPoints()) takeUp(p->getId());
    }
    const float t1 = scoreStepTiming.getDurationMilliseconds(true);
    scoreStepTiming.beginSection(true);

    for (const KeyframeId& kid : removableKeyframes) {
        const SourceKeyframe* keyframe = keyframes.getKeyframe(kid);
        if (!keyframe)
            continue;
        const AR::Math::Vec3F centre = keyframe->getInversePose().translation();
        for (const SourceKeyframe::Observation& o : keyframe->getObservations()) {
            const uint32_t uid = o.mapPointId.getUniqueId().get();
            if (uid >= visitedPoints.size() || !visitedPoints.isBitSet(uid) || !o.inlier)
                continue;
            auto found = mapPointData.find(uid);
            if (found == mapPointData.end() || !found->second)
                continue;
            KeyframeRemoverSyncTaskHelpers::MapPointData& record = *found->second;
            const auto obsId = o.observationId.getUniqueId();
            // Observations entered in an earlier run are already in the histograms; entering them
            // again would inflate their own bins.
            if (!record.isNewObservation(obsId))
                continue;
            // Centre and keyframe id are appended together. The histograms later receive the
            // centres in this order, which makes keyframeIds[k] the keyframe of score k.
            record.pendingCameraCentres.push_back(centre);
            record.rememberObservation(obsId, keyframe->getId().getUniqueId());
            ++numRemembered;
        }
    }
    const float t2 = scoreStepTiming.getDurationMilliseconds(true);

    const float maxAngular = float(s.maxObsAngularBin), maxScale = float(s.maxObsScaleBin);
    for (const MapPointId& id : mapPointsToScore) {
        const SourceMapPoint* point = points.getMapPoint(id);
        auto found = mapPointData.find(id.getUniqueId().get());
        if (!point || found == mapPointData.end() || !found->second)
            continue;
        KeyframeRemoverSyncTaskHelpers::MapPointData& record = *found->second;
        if (!record.pendingCameraCentres.empty()) {
            distances.clear();
            directions.clear();
            for (const AR::Math::Vec3F& c : record.pendingCameraCentres) {
                // Distance and direction are taken from the point to the camera, with the point's
                // present position; observations binned in earlier runs keep the bins they were
                // given then.
                const AR::Math::Vec3F towards = c - point->getPosition();
                const float d = AR::Math::length(towards);
                distances.push_back(d);
                // A camera at the point has no direction; any unit vector keeps the lists in step.
                directions.push_back(d > 0.f ? towards * (1.f / d) : AR::Math::Vec3F(0.f, 0.f, 1.f));
                ++numCentres;
            }
            record.updateHistogram(distances, directions);
            // Emptied once entered, or the next run would enter the same centres again.
            record.pendingCameraCentres.clear();
            record.retrieveScores();
            ++numUpdated;
        } else if (record.scoresStale) {
            // Reached when a record was emptied and gained no observation since; this drops the
            // scores left from before.
            record.retrieveScores();
        }
        ++numScored;
        // The three lists should be equally long; the smallest size keeps the index inside them
        // all if they are not.
        const uint32_t n = std::min(record.keyframeIds.size(),
                                    std::min(record.scaleScores.size(), record.angularScores.size()));
        for (uint32_t k = 0; k < n; ++k) {
            // The record also holds observations from earlier runs, so this may create entries for
            // keyframes that are not candidates now. They do no harm, since pickAndRemoveKeyframe
            // goes through removableKeyframes.
            Helpers& data = dataOf(record.keyframeIds[k].get());
            // An observation is low in information only if both its direction and its distance are
            // well covered. With bounds of 3 and 3, scores of 5 and 2 still count as high.
            if (record.angularScores[k] > maxAngular && record.scaleScores[k] > maxScale)
                data.changeLowInfoObservns(1);
            else
                data.changeHighInfoObservns(1);
            ++numClassified;
        }
    }
    AR_LOG_VERBOSE("KeyframeRemoverSyncTask::%s(): mp,%zu,new mp,%d,hist mp,%d,obs acc,%d,hist rebuild,%d,score "
                   "comp,%d,hist obs,%d,cntHistBuild,%d,Timing,%.2f,%.2f,%.2f",
                   label, size_t(mapPointsToScore.size()), numCreated, numScored, numRemembered, numRebuilt,
                   numClassified, numCentres, numUpdated, double(scoreTiming.getDurationMilliseconds(true)),
                   double(t1), double(t2));
}

// Returns the root mean square of the gradient over pixels whose larger difference exceeds 5,
// divided by 256. Flat areas are left out so that they don't dilute the value. If each counted
// pixel had differences of 64 and 0, the result would be sqrt(4096) / 256 = 0.25; an image with no
// such pixel gives 0.
float KeyframeRemoverSyncTask::estimateSharpness(const AR::CV::Image8& image) {
    const int w = image.width(), h = image.height();
    const unsigned char* pixels = image.pixels();
    if (!pixels || w < 2 || h < 2)
        return 0.f;
    const size_t pitch = size_t(image.bufferSize()(0));
    // The column range stays inside the row also for images taller than wide.
    const int maxX = std::min(w, h) - 2;
    // One pixel can add up to 2 * 255 * 255 = 130050, so 32 bits could overflow after about 33000
    // pixels.
    uint64_t sum = 0, counted = 0;
    // The last row and column are left out because each pixel is compared with its right and lower
    // neighbours.
    for (int y = 0; y <= h - 2; ++y) {
        const unsigned char* row = pixels + size_t(y) * pitch;
        for (int x = 0; x <= maxX; ++x) {
            const int dx = int(row[x]) - int(row[x + 1]);
            const int dy = int(row[x]) - int(row[x + pitch]);
            if (std::max(std::abs(dx), std::abs(dy)) > 5) {
                ++counted;
                sum += uint64_t(dx * dx + dy * dy);
            }
        }
    }
    if (counted == 0)
        return 0.f;
    return std::sqrt(float(sum) / float(counted)) / 256.f;
}

// Averages the scores of the candidates in each group and removes the group with the lowest
// average. With mustRemove no group is excluded; without it, each candidate must first show few
// high and many low observations, and the call may end without a removal.
bool KeyframeRemoverSyncTask::pickAndRemoveKeyframe(bool mustRemove) {
    const auto& s = settings(config);
    kfPairAvgWeights.clear();
    const SourceMap* map = sliceMap();
    if (!map)
        return false;
    for (const KeyframeId& id : removableKeyframes) {
        const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(id);
        if (!keyframe)
            continue;
        const Helpers& d = dataOf(id.getUniqueId().get());
        kfPairAvgWeightData& group = kfPairAvgWeights[groupOf(*keyframe)];
        float score;
        if (mustRemove) {
            // One high observation weighs as much as 1000 low ones. At weight 1, a keyframe with 1
            // high and 50 low scores 1050 and outlasts one with 0 high and 900 low, which scores
            // 900.
            score = float(d.numLowInfoObservns + 1000 * d.numHighInfoObservns) * d.weight;
        } else {
            score = float(d.numHighInfoObservns);
            // The truncated bounds are compared as floating values: a configured
            // fraction can put them beyond the int range (or make them NaN, no bound).
            const float n = float(keyframe->getNumInlierObservations());
            const double highBound = std::trunc(double(s.maxFractionHighImpObs * n));
            const double lowBound = std::trunc(double(s.minFractionLowImpObs * n));
            // With 100 inliers and fractions of 0.25 and 0.5 the bounds are 25 and 50, so 24 high
            // and 51 low pass while 25 high or 50 low exclude. Truncation matters for small
            // counts: 3 inliers give a high bound of 0, which excludes the keyframe whatever its
            // counts.
            if (double(d.numHighInfoObservns) >= highBound || double(d.numLowInfoObservns) <= lowBound) {
                // One failing member rules out the whole group, whether it is met before or after
                // the others.
                group.excluded = true;
                continue;
            }
            if (s.estimateBlur) {
                const auto& stack = keyframe->getCameraImage();
                // A blurred image lowers the score and so makes removal likelier; without an image
                // the score becomes 0.
                score *= stack && stack->numLevels() > 0 ? estimateSharpness(stack->level(0)) : 0.f;
            }
            if (group.excluded)
                continue;
        }
        // Running mean, so groups of different sizes compare fairly: scores 10 and 20 give 10,
        // then (10 * 1 + 20) / 2 = 15.
        group.avgWeight = (group.avgWeight * float(group.numKeyframes) + score) / float(group.numKeyframes + 1);
        ++group.numKeyframes;
    }
    float best = 1e9f;
    int chosen = -1;
    for (const auto& entry : kfPairAvgWeights)
        if (!entry.second.excluded && entry.second.avgWeight < best) {
            best = entry.second.avgWeight;
            chosen = entry.first;
        }
    if (chosen < 0)
        return false;
    AR_LOG_INFO("KeyframeRemoverSyncTask::pickAndRemoveKeyframe: Removing Keyframe with id %d, must remove %d", chosen,
                mustRemove ? 1 : 0);
    return removeKeyframe(KeyframeId::UniqueId(uint16_t(chosen)));
}

// Takes the id of a group as groupOf gives it, and reaches the map through the slice, so the slice
// must still be bound. The result says whether the map removed the group.
bool KeyframeRemoverSyncTask::removeKeyframe(KeyframeId::UniqueId id) {
    if (id == KeyframeId::INVALID_UNIQUEID)
        return false;
    SourceMap* map = const_cast<SourceMap*>(sliceMap()); // the run's own map, handed to execute
    if (!map)
        return false;
    syncEvent.counting.kfRemover_frameUniqueId = int32_t(id.get());
    if (logger)
        logger->logFormatted("Removing keyframe %d", int(id.get()));
    // A group the map could not remove is no removal: nothing changed.
    const uint32_t pointsRemovedBefore = map->getMapPointSet().getStats().numEverRemoved;
    // The removed-points count has to be read before this call, as it is the only sign here that
    // points went too.
    const bool removed = map->removeKeyframeGroup(KeyframeId(id));
    map->updateTrajectoryRecord();
    if (removed)
        AR_LOG_INFO("removeKeyframe: Keframe %d was removed", int(id.get()));
    map->reanchorAnchors();
    if (map->getMapPointSet().getStats().numEverRemoved != pointsRemovedBefore) {
        // Points that only the group saw went with it: a new revision, so that
        // the copies made next are taken for newer than those that hold them,
        // and their records go now.
        map->incMapRev(getName(), false);
        releaseRecordsOfGonePoints(*map);
    }
    return removed;
}

// Appends all keyframes without any age or group test. fillMapPointBitfield looks them up through
// sliceMap(), so the slice must be bound to the same map beforehand.
void KeyframeRemoverSyncTask::selectAllKeyframesFromSourceMap(const SourceMap* map) {
    if (!map)
        return;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) removableKeyframes.push_back(k->getId());
    fillMapPointBitfield();
}

// Scores all marked points of the map and then weights the keyframes by age. Needs candidatePoints
// filled first, as selectAllKeyframesFromSourceMap does.
void KeyframeRemoverSyncTask::computeScoresFromSourceMap(const SourceMap* map) {
    if (!map)
        return;
    scorePoints(*map, nullptr, "computeScoresFromSourceMap");
    double tmin = 0, tmax = 0;
    bool any = false;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        const double t = k->dataTimeStamp.getAsMilliseconds();
        tmin = any ? std::min(tmin, t) : t;
        tmax = any ? std::max(tmax, t) : t;
        any = true;
    }
    AR_LOG_INFO("kfTs max %f, min %f", tmax, tmin);
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        // All keyframes at one time: every one weighs alike.
        const float t = tmax > tmin ? float((k->dataTimeStamp.getAsMilliseconds() - tmin) / (tmax - tmin)) : 0.f;
        Helpers& d = dataOf(k->getId().getUniqueId().get());
        // The oldest gets 0.1, one halfway 0.35 and the newest 1.1. The offset keeps the oldest
        // keyframe's score from vanishing regardless of its observations.
        d.weight = t * t + 0.1f;
        AR_LOG_INFO(" weight %.4f ... %.4f", double(d.weight), double(t));
    }
    for (const auto& entry : keyframeData)
        AR_LOG_INFO("id %d score %.4f, weight %.4f", int(entry.first),
                    double(entry.second.weight *
                           float(entry.second.numLowInfoObservns + 1000 * entry.second.numHighInfoObservns)),
                    double(entry.second.weight));
}

void KeyframeRemoverSyncTask::releaseRecordsOfGonePoints(const SourceMap& map) {
    const MapId& id = map.getMapInfo().id;
    // Records are keyed by point id alone, and another map can use the same ids for other points,
    // so a change of map discards them all.
    if (id.id != recordsMapId.id || id.instance != recordsMapId.instance) {
        for (auto& entry : mapPointData) delete entry.second;
        mapPointData.clear();
        recordsMapId = id;
        return;
    }
    // The ids are gathered first and erased afterwards, so no entry is erased while the records
    // are being walked. The lookup below is not checked, so goneRecords must hold only keys of
    // mapPointData.
    idsOfGonePoints(map.getMapPointSet(), mapPointData, goneRecords);
    for (const unsigned int uid : goneRecords) {
        auto found = mapPointData.find(uid);
        delete found->second;
        mapPointData.erase(found);
    }
}

// Makes one run over the map. Above maxKeyframes a removal is forced; otherwise a group goes only
// if it passes the tests in pickAndRemoveKeyframe. Stale records are released first, so that a
// reused map or vanished point cannot feed old observations into the scores.
void KeyframeRemoverSyncTask::execute(SourceMap* map) {
    if (!map) {
        AR_LOG_ERROR("KeyframeRemoverSyncTask::execute(): no map");
        return;
    }
    const auto& s = settings(config);
    overallTiming.beginSection(true);
    releaseRecordsOfGonePoints(*map);
    keyframeData.clear();
    removableKeyframes.clear();
    lastRunSeconds = 0.f;
    bool removed = false;
    float sliceMs = 0.f, selectMs = 0.f, scoreMs = 0.f, pickMs = 0.f;
    const size_t n = map->getNumKeyframes();
    bool mustRemove = false;
    const auto logSlice = [&] {
        AR_LOG_INFO("KeyframeRemoverSyncTask::execute(): Selected slice with %zu map points and %zu keyframes from "
                    "map with %zu map points and %zu keyframes",
                    size_t(slice->getMapPointIds().size()), size_t(slice->getKeyframeIds().size()),
                    size_t(map->getNumMapPoints()), n);
    };
    if (n > s.maxKeyframes) {
        AR_LOG_INFO("KeyframeRemoverSyncTask::execute(): num keyframes %zu >= max ", n);
        AR_LOG_INFO("KeyframeRemoverSyncTask::execute mustRemove");
        sliceTiming.beginSection(true);
        sliceMaker->makeFromFirstKeyframeNeighbours(map, 0, s.maxKeyframesInSlice, s.minSharedObservations,
                                                    s.minObservationsRatio, false, *slice);
        sliceMs = sliceTiming.getDurationMilliseconds(true);
        logSlice();
        sliceTiming.beginSection(true);
        selectRemovableKeyframes();
        selectMs = sliceTiming.getDurationMilliseconds(true);
        if (!slice->getKeyframeIds().empty() && !removableKeyframes.empty()) {
            syncEvent.counting.kfRemover_numFramesProcessed = int32_t(removableKeyframes.size());
            AR_LOG_INFO("KeyframeRemoverSyncTask::execute(): removableKeyframes %zu ",
                        size_t(removableKeyframes.size()));
            sliceTiming.beginSection(true);
            computeScores();
            scoreMs = sliceTiming.getDurationMilliseconds(true);
            mustRemove = true;
        } else {
            // One beyond the largest 16-bit id, so an unchanged value means that no keyframe other
            // than id 0 exists. This branch runs when selection found no candidate, and takes the
            // lowest id without scoring.
            uint32_t oldest = 0x10000;
            for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
                const uint32_t uid = k->getId().getUniqueId().get();
                if (uid != 0 && uid < oldest)
                    oldest = uid;
            }
            if (oldest < 0x10000) {
                // The slice is bound to this map so that the removal reaches it.
                if (slice->getMap() != map)
                    slice->reset(map);
                AR_LOG_INFO("KeyframeRemoverSyncTask::pickAndRemoveKeyframe: Removing Keyframe with id %d, must "
                            "remove %d",
                            int(oldest), 1);
                removed = removeKeyframe(KeyframeId::UniqueId(uint16_t(oldest)));
            }
        }
    } else {
        sliceTiming.beginSection(true);
        sliceMaker->makeFromLastKeyframeNeighbours(map, 0, s.maxKeyframesInSlice, s.minSharedObservations,
                                                   s.minObservationsRatio, false, *slice);
        sliceMs = sliceTiming.getDurationMilliseconds(true);
        logSlice();
        sliceTiming.beginSection(true);
        // Below minimumMapSize nothing is picked further down, so this selection serves only to
        // enter observations into the point records.
        if (n < s.minimumMapSize)
            selectAllKeyframes();
        else
            selectRemovableKeyframes();
        selectMs = sliceTiming.getDurationMilliseconds(true);
        syncEvent.counting.kfRemover_numFramesProcessed = int32_t(removableKeyframes.size());
        if (!removableKeyframes.empty()) {
            sliceTiming.beginSection(true);
            computeScores();
            scoreMs = sliceTiming.getDurationMilliseconds(true);
        }
    }
    sliceTiming.beginSection(true);
    // The forced removal of the lowest id leaves removableKeyframes empty, so it cannot be
    // followed by a second removal here.
    if (!removableKeyframes.empty() && map->getNumKeyframes() >= s.minimumMapSize && pickAndRemoveKeyframe(mustRemove))
        removed = true;
    // Must precede the reset, while the slice still has its contents.
    if (sliceListener)
        sliceListener->listen(*slice);
    // Unbinds the slice, so that no pointer to the caller's map outlasts the run.
    slice->reset(nullptr);
    pickMs = sliceTiming.getDurationMilliseconds(true);

    if (removed)
        ++map->mapChangeCount;
    lastRunSeconds = overallTiming.getDuration(true);
    AR_LOG_INFO("KeyframeRemoverSyncTask [%.3f] DONE time overall: %.2fms (%.2f + %.2f + %.2f + %.2f) - did "
                "%sremove a keyframe",
                AR::Common::Time::getTime() - AR::Common::Time::getStartupTime(), double(lastRunSeconds * 1000.f),
                double(sliceMs), double(selectMs), double(scoreMs), double(pickMs), removed ? "" : "NOT ");
}

} // namespace Mapper
} // namespace SLAM
