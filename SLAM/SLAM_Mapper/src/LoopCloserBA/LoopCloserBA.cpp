/*
 * Refines keyframe poses and map points around a loop by bundle adjustment, in three steps that
 * must run in order. executeReadOut copies poses and positions out of the map into tables and
 * builds the constraints over the table entries, executeProcessing solves on those copies alone,
 * and executeWriteBack puts the results back into the map. The record in baInput, which
 * estimatePriority fetches from the loop closer, starts a round and is cleared by write-back.
 * Since the map can change between the steps, write-back looks keyframes and points up again by
 * unique id instead of keeping pointers.
 */
#include "SLAM/Mapper/LoopCloserBA.h"

#include "SLAM/MapGraph.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

KeyframeId kfById(int uid) { return KeyframeId(KeyframeId::UniqueId(uint16_t(uid))); }
MapPointId mpById(int uid) { return MapPointId(MapPointId::UniqueId(uint32_t(uid))); }

// The primary of a secondary keyframe from the map's table; null when the
// keyframe has no entry or its primary is gone.
SourceKeyframe* tablePrimary(SourceMap* map, const SourceKeyframe& k) {
    const auto entry = map->getPrimaryOfTable().find(k.getId().getUniqueId());
    if (entry == map->getPrimaryOfTable().end()) return nullptr;
    return map->getKeyframeSet().getKeyframe(entry->second);
}

} // namespace

// The task needs both the loop closer and its scheduleAsyncBA switch. The solver's limits are read
// from the synchronous bundle adjuster's section, so a change there alters this solve too.
LoopCloserBA::LoopCloserBA(Config_Vesk& config) {
    const auto& lc = config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser;
    enabled = lc.enabled && lc.scheduleAsyncBA;
    doFullBA = lc.doFullBA;
    const auto& p = config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask;
    mSolver.initialRegularization = p.initRegularization;
    mSolver.innerLoops = p.innerLoops;
    mSolver.maxIterations = p.maxNumIterations;
    mSolver.deltaInfThreshold = p.maxDeltaThreshold;
    mSolver.relErrorThreshold = p.relErrorThreshold;
    mSolver.timeOut = p.timeOut;
    mSolver.deltaErrorThreshold = p.deltaErrorThreshold;
    // No robust-weight update: the Tukey weight keeps its infinite threshold.
    mSolver.estimateWeightsOnTrial = false;
    mSolver.estimateWeights = false;
    mSolver.verbose = false;
    // Defined values until the first solve; a round that executeProcessing skips leaves the
    // previous result standing.
    lastResult.relError = 1.f;
    lastResult.deltaError = 1000.f;
}

LoopCloserBA::~LoopCloserBA() = default;

const char* LoopCloserBA::getTaskName() const { return "loopCloserBA"; }

bool LoopCloserBA::isEnabled() const { return enabled; }

float LoopCloserBA::estimatePriority(const MapSummary&) {
    if (!loopCloser) return 0.f;
    // Fetched into a local first, so that a call that yields nothing leaves a record already held
    // untouched, while a new one replaces it.
    AsyncBAInput taken;
    if (loopCloser->getAsyncBAInput(taken)) baInput = taken;
    // A record outranked in the pass that took it waits for the next one.
    return baInput.valid ? 1.0f : 0.f;
}

void LoopCloserBA::executeReadOut(SourceMap* map) {
    // Without a record there is nothing to solve: processing and write-back are skipped.
    if (!baInput.valid) return;
    mSystem.clear();
    keyframePoses.clear();
    mapPointPositions.clear();
    activeKeyframes.clear();
    constrainedKeyframes.clear();
    copiedMapPoints.resize(0);
    copiedMapPoints.resize(map->getMapPointSet().getNumSlots());
    copiedKeyframes.resize(0);
    copiedKeyframes.resize(map->getKeyframeSet().getNumSlots());
    keyframePoses.reserve(map->getNumKeyframes());
    mapPointPositions.reserve(map->getNumMapPoints());
    SourceKeyframeSet& keyframes = map->getKeyframeSet();

    // A full adjustment needs both a real loop closure and doFullBA; otherwise only the
    // neighbourhoods of the record's two keyframes may move.
    if (baInput.isLoopClosure && doFullBA) {
        for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes()) activeKeyframes.insert(k->getId().getUniqueId().get());
    } else {
        MapGraph::NeighborsList refList, otherList;
        map->getMapGraph().getConnectivityMap(baInput.referenceKeyframe.getUniqueId().get(), 15, 10, 0.1f, refList);
        map->getMapGraph().getConnectivityMap(baInput.otherKeyframe.getUniqueId().get(), 15, 10, 0.1f, otherList);
        // A keyframe that is not of the primary camera brings its primary along: the solver only
        // moves primary poses, and write-back derives the other cameras' poses from them.
        auto addActive = [&](int uid) {
            activeKeyframes.insert(uid);
            const SourceKeyframe* k = keyframes.getKeyframe(kfById(uid));
            if (k && k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) return;
            const auto entry = map->getPrimaryOfTable().find(KeyframeId::UniqueId(uint16_t(uid)));
            if (entry != map->getPrimaryOfTable().end()) activeKeyframes.insert(entry->second.getUniqueId().get());
        };
        for (const auto& e : refList) addActive(e.first);
        for (const auto& e : otherList)
            if (!activeKeyframes.count(e.first)) addActive(e.first);
    }

    // The points to refine are those that an active keyframe observes as an inlier. The slot bit
    // keeps a point seen by several keyframes from being handled more than once.
    for (int uid : activeKeyframes) {
        const SourceKeyframe* k = keyframes.getKeyframe(kfById(uid));
        if (!k) continue;
        for (const SourceKeyframe::Observation& o : k->getObservations()) {
            if (!o.inlier) continue;
            const SourceMapPoint* p = map->getMapPointSet().getMapPoint(o.mapPointId);
            const uint32_t slot = p ? p->getId().getSlot().get() : o.mapPointId.getSlot().get();
            if (slot < copiedMapPoints.size()) {
                if (copiedMapPoints.isBitSet(slot)) continue;
                copiedMapPoints.setBit(slot);
            }
            if (p) mapPointPositions.insert({int(p->getId().getUniqueId().get()), p->getPosition()});
        }
    }

    measurements.clear();
    // Copies a pose once per keyframe, however many points lead to it.
    auto copyPose = [&](SourceKeyframe& k) {
        const uint32_t slot = k.getId().getSlot().get();
        if (slot < copiedKeyframes.size() && copiedKeyframes.isBitSet(slot)) return;
        if (slot < copiedKeyframes.size()) copiedKeyframes.setBit(slot);
        keyframePoses.insert({int(k.getId().getUniqueId().get()), k.getPose()});
    };
    // Goes from the points back to all their inlier observations, including those of keyframes
    // outside the active set. Those poses are copied as well and held constant further down, which
    // ties the moving part to the rest of the map.
    for (const auto& entry : mapPointPositions) {
        const SourceMapPoint* p = map->getMapPointSet().getMapPoint(mpById(entry.first));
        // An invalid point yields no measurement, so no constraint touches it and its table entry
        // keeps the copied position.
        if (!p || !p->getIsValid()) continue;
        for (const SourceMapPoint::Observation* o : p->getObservations()) {
            if (!o->isInlier()) continue;
            SourceKeyframe* k = keyframes.getKeyframe(o->getKeyframeId());
            if (!k) continue; // an observation of a missing keyframe gives nothing to constrain
            copyPose(*k);
            if (!k->isFlagSet(KEYFRAME_PRIMARY_CAMERA))
                if (SourceKeyframe* primary = tablePrimary(map, *k)) copyPose(*primary);
            Measurements m;
            m.keyframeUniqueId = k->getId().getUniqueId().get();
            m.mapPointUniqueId = entry.first;
            m.pixel = o->location;
            measurements.push_back(m);
        }
    }

    projectionCosts.clear();
    projectionCosts.resize(measurements.size());
    for (auto& c : projectionCosts) c = MapOptimizer::DerivedCosts::ProjectionToInvSqrtCovImage<float>();
    // Sized before the loop and not grown in it, because the constraints keep pointers to the
    // elements.
    referencePoses.clear();
    referencePoses.resize(measurements.size());
    // With the identity as weight, the pixel error enters unscaled and each measurement counts
    // alike.
    const AR::Math::Matrix<float, 2, 2> identity(1.f, 0.f, 0.f, 1.f);
    for (size_t i = 0; i < measurements.size(); ++i) {
        const Measurements& m = measurements[i];
        SourceKeyframe* k = keyframes.getKeyframe(kfById(int(m.keyframeUniqueId)));
        if (!k || !k->getCamera()) continue;
        // The keyframe whose pose the constraint moves: k itself for the primary camera, otherwise
        // its primary, with the rig transform leading from there to k's camera.
        SourceKeyframe* poseKf = k;
        bool ok = false;
        if (k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) {
            ok = projectionCosts[i].setConstraint(m.pixel, identity, k->getIntrinsicCamera(), nullptr);
        } else {
            const SourceKeyframe* primary = map->getKeyframeForPrimaryCamera(*k);
            if (!primary) {
                AR_REPORT("primaryKeyframePtr");
                AR_REPORT("principalCameraKF != nullptr");
                continue;
            }
            poseKf = keyframes.getKeyframe(primary->getId());
            // The record points at its rig transform: the task keeps a copy, so
            // that the solve outside the map's lock needs nothing of the map.
            referencePoses[i] = k->getCamera()->getCamReferenceToLocal();
            ok = projectionCosts[i].setConstraint(m.pixel, identity, k->getIntrinsicCamera(), &referencePoses[i]);
        }
        if (!ok || !poseKf) continue;
        const auto pose = keyframePoses.find(int(poseKf->getId().getUniqueId().get()));
        const auto point = mapPointPositions.find(int(m.mapPointUniqueId));
        // The primary found here comes from another look-up than the one that filled the table, so
        // its pose may be absent; such a measurement is dropped.
        if (pose == keyframePoses.end() || point == mapPointPositions.end()) continue;
        // The solver works on the table entries themselves, which is how write-back finds the
        // results there. Both tables are complete by now and must not change until the solve is
        // over.
        mSystem.add<2>(projectionCosts[i], pose->second, point->second, &mTukeyWeight);
        constrainedKeyframes.insert(int(poseKf->getId().getUniqueId().get()));
    }
    // Reprojection errors stay the same when all poses and points move together, so something has
    // to be held. Keyframe 0 and the keyframes outside the active set are constant: with 0, 4 and
    // 5 active and a point also seen by 9, only 4 and 5 move. The look-up cannot miss, as an id
    // enters this set only after its pose was found.
    for (int uid : constrainedKeyframes) {
        const SourceKeyframe* k = keyframes.getKeyframe(kfById(uid));
        if (!k || !k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) continue;
        if (!activeKeyframes.count(uid) || uid == 0) mSystem.setConstant(keyframePoses.find(uid)->second);
    }
    mWorkMapId = map->getMapInfo().id;
    size_t constraints = 0;
    for (const auto& entry : mSystem.constraintSets) constraints += entry.second->constraintNumbers.size();
    mAsyncEvent.loopCloserBA_numVariables = int32_t(mSystem.numVariables());
    mAsyncEvent.loopCloserBA_numConstraints = int32_t(constraints);
}

// Takes no map, as everything it needs was copied by executeReadOut. With no variables or no
// constraints the tables simply keep the copied values.
void LoopCloserBA::executeProcessing() {
    size_t constraints = 0;
    for (const auto& entry : mSystem.constraintSets) constraints += entry.second->constraintNumbers.size();
    if (mSystem.numVariables() == 0 || constraints == 0) return;
    lastResult = mSolver.solve(mSystem);
    mLastResult = lastResult;
    mAsyncEvent.loopCloserBA_numIterations = int32_t(lastResult.inversions);
    mAsyncEvent.loopCloserBA_convergenceReason = lastResult.describe();
}

// Only active keyframes are written; the poses copied as fixed support are left alone. Keyframes
// and points that have left the map since the read-out are skipped.
void LoopCloserBA::executeWriteBack(SourceMap* map) {
    changedKeyframes.clear();
    changedMapPoints.clear();
    SourceKeyframeSet& keyframes = map->getKeyframeSet();
    for (const auto& entry : keyframePoses) {
        SourceKeyframe* k = keyframes.getKeyframe(kfById(entry.first));
        if (!k || !k->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || !activeKeyframes.count(entry.first)) continue;
        ++k->revision;
        k->setPose(entry.second);
        changedKeyframes.push_back(k->getId());
    }
    // A second pass, because these poses are built from the primaries' and must see them already
    // updated. Their own table entries are not used, since no constraint refers to them.
    for (const auto& entry : keyframePoses) {
        SourceKeyframe* k = keyframes.getKeyframe(kfById(entry.first));
        if (!k || k->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || !activeKeyframes.count(entry.first)) continue;
        const SourceKeyframe* primary = tablePrimary(map, *k);
        if (!primary) continue;
        if (!map->isPrimaryCamera(primary->getId())) AR_REPORT("sourceMap->isPrimaryCamera(primaryKf->getId())");
        ++k->revision;
        // World to primary camera, then primary camera to this one, gives world to this camera.
        k->setPose(k->getCamera()->getCamReferenceToLocal() * primary->getPose());
        changedKeyframes.push_back(k->getId());
    }
    changedMapPoints.adjustBlock(uint32_t(mapPointPositions.size()));
    for (const auto& entry : mapPointPositions) {
        SourceMapPoint* p = map->getMapPointSet().getMapPoint(mpById(entry.first));
        if (!p) continue;
        ++p->positionRevision;
        p->position = entry.second;
        changedMapPoints.push_back(p->getId());
    }
    // Comes after the last pose and position is written, and the listener after that, so neither
    // meets a half-updated map.
    map->updateAnchors();
    if (mSliceListener) mSliceListener->listen(changedKeyframes, changedMapPoints);
    // Drops the finished record, so the priority falls back to 0 until the loop closer hands out
    // another.
    baInput = AsyncBAInput();
}

} // namespace Mapper
} // namespace SLAM
