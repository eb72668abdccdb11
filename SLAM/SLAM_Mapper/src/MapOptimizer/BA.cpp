/*
 * Turns a slice of the map into a least-squares problem over keyframe poses and map point
 * positions. prepare sorts the slice's keyframes into movable and fixed, gathers the inlier
 * observations, adds one reprojection constraint for each usable one, and then marks the poses and
 * points that must not move. Inertial constraints between a keyframe and its predecessor can
 * follow. The id sets filled in one step decide what later steps hold constant, so the steps
 * cannot be reordered freely. The pose and position blocks are members of the map's own keyframes
 * and points, whose revision counters go up as they are used.
 */
#include "SLAM/Mapper/MapOptimizer/BA.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

namespace {

// Reverses int(id.getUniqueId().get()), the form in which the id sets store keyframes. The cast
// keeps 16 bits, so only values taken from a unique id survive the round trip; 65536 would come
// back as 0.
KeyframeId byUniqueId(int uid) { return KeyframeId(KeyframeId::UniqueId(static_cast<unsigned short>(uid))); }

bool isPrimary(const SourceKeyframe& keyframe) { return keyframe.isFlagSet(KEYFRAME_PRIMARY_CAMERA); }

bool contains(const AR::Common::FlatSet<int>& set, int value) { return set.find(value) != set.end(); }

float norm3(float a, float b, float c) { return std::sqrt(a * a + b * b + c * c); }

} // namespace

BA::BA() = default;
BA::~BA() = default;

// Returns false, with no constraints added, when the slice has fewer than two keyframes. A
// non-null exportFileName also turns on the bookkeeping of indices and constant poses that the
// export needs.
bool BA::prepare(SourceMapSlice& slice, const KeyframeId& reference, bool log, const char* prefix,
                 const char* exportFileName) {
    mPrepareTiming.beginSection(true);
    // The system goes first because it may still refer to cost records of the previous run, which
    // are resized further down.
    mSystem.clear();
    mSemiConstantMapPoints.clear();
    mActiveMeasurements.resize(0);
    if (mDiscardSemiConstantMapPoints)
        Utils::selectSemiConstantMapPoints(&slice, mSemiConstantNumObs, mSemiConstantRatio, mSemiConstantMapPoints);

    const KeyframeIdVector& keyframeIds = slice.getKeyframeIds();
    if (keyframeIds.size() < 2) {
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO)
            AR_LOG_INFO("MapOptimizer::BA::prepare: Not enough neighbors (%zu)", size_t(keyframeIds.size()));
        // The selection above has already run, so its point pointers are dropped here as well as
        // at the normal exit.
        mSemiConstantMapPoints.clear();
        mPrepareTiming.endSection();
        return false;
    }
    // The slice only views the map; the problem changes the map's own members.
    SourceMap& map = *const_cast<SourceMap*>(slice.getMap());
    SourceKeyframeSet& keyframes = map.getKeyframeSet();
    SourceMapPointSet& points = map.getMapPointSet();
    const bool exporting = exportFileName != nullptr;

    addedPoses.clear();
    addedPoints.clear();
    mConstantKeyframes.clear();
    mNumCostFunctions = 0;
    mNumInertialCandidates = 0;
    mNumInertialConstraints = 0;
    // Room for 5 x mMaxKeyframes ids, but never more keyframes than the map holds:
    // the setting only sizes the sets, and a huge one would ask for more than exists.
    const size_t room = 5 * std::min<size_t>(mMaxKeyframes, map.getNumKeyframes());
    for (IdSet* set : {&mMovable, &mFixed, &mUsedFixed, &mConstrainedPoses, &mConstrainedPoints}) {
        set->clear();
        set->reserve(room);
    }

    // The first primaries in slice order move; every other keyframe id is fixed.
    for (const KeyframeId& id : keyframeIds) {
        const SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        // With a limit of 2 and a slice of primary A, secondary B, primary C and primary D, A and
        // C move while B and D are fixed. An id without a keyframe also lands in mFixed; the later
        // steps look the keyframe up again and skip it.
        if (keyframe && mMovable.size() < mMaxMovableKeyframes && isPrimary(*keyframe))
            mMovable.insert(int(id.getUniqueId().get()));
        else
            mFixed.insert(int(id.getUniqueId().get()));
    }

    // The observations.
    const int referenceUid = int(reference.getUniqueId().get());
    // Set only by an observation that passes every filter below; without one the reference pose is
    // not held at the end.
    bool referenceObserved = false;
    for (const MapPointId& pointId : slice.getMapPointIds()) {
        SourceMapPoint* point = points.getMapPoint(pointId);
        if (!point || !point->getIsValid()) continue;
        const bool heldConstant =
            mSemiConstantMapPoints.find(point) != mSemiConstantMapPoints.end() || point->holdConstant;
        uint32_t kept = 0;
        for (SourceMapPoint::Observation* observation : point->getObservations()) {
            if (!observation || !observation->isInlier()) continue;
            SourceKeyframe* keyframe = keyframes.getKeyframe(observation->getKeyframeId());
            // An inlier observation by a keyframe the map no longer holds: nothing to constrain.
            if (!AR_CHECK(keyframe != nullptr)) continue;
            const int uid = int(keyframe->getId().getUniqueId().get());
            const bool inMovable = contains(mMovable, uid);
            const bool inSlice = inMovable || contains(mFixed, uid);
            // With the setting off, keyframes outside the slice still contribute. They are not in
            // mMovable, so they enter mUsedFixed and act as fixed anchors for the points they see.
            if (mUseOnlyInSliceObservation && !inSlice) continue;
            // An observation of a semi-constant point helps only if its keyframe can move;
            // otherwise it would tie together two things that both stay put. Since mMovable holds
            // only primaries, a secondary's observation is dropped here too, even when its primary
            // moves.
            if (heldConstant && !(inMovable && !keyframe->isConstant())) continue;
            mActiveMeasurements.push_back(ActiveMeasurement{observation, point, keyframe, false});
            // Counts accepted observations. The constraint loop below can still skip some of them,
            // so this is an upper bound on the reprojection constraints added.
            ++mNumCostFunctions;
            ++kept;
            if (!inMovable) {
                mUsedFixed.insert(uid);
                // A secondary's observation constrains its primary: hold that one too when it may not move.
                const SourceKeyframe* primary = map.getKeyframeForPrimaryCamera(*keyframe);
                if (primary && primary != keyframe) {
                    const int primaryUid = int(primary->getId().getUniqueId().get());
                    if (!contains(mMovable, primaryUid)) mUsedFixed.insert(primaryUid);
                }
            }
            if (uid == referenceUid) referenceObserved = true;
        }
        // Written even when nothing was kept, so a valid point whose observations were all
        // filtered out gets 0 and not a count from an earlier run.
        point->numBundleAdjustedObservations = kept;
    }

    // The reprojection constraints; the records stay in place while the problem refers to them.
    mProjectionCosts.resize(mActiveMeasurements.size());
    // An identity covariance gives every observation the same weight; differences come only from
    // the Tukey weight passed to the system.
    const AR::Math::Matrix<float, 2, 2> pixelCov(1.f, 0.f, 0.f, 1.f);
    for (uint32_t i = 0; i < mActiveMeasurements.size(); ++i) {
        const ActiveMeasurement& m = mActiveMeasurements[i];
        SourceKeyframe* keyframe = m.keyframe;
        const SourceKeyframe* found = map.getKeyframeForPrimaryCamera(*keyframe);
        if (!found) {
            AR_REPORT("primaryKeyframePtr");
            continue;
        }
        SourceKeyframe* primary = const_cast<SourceKeyframe*>(found);
        const bool isOwnPrimary = primary == keyframe;
        if (!mUseStereoObservations && !isOwnPrimary) continue;
        DerivedCosts::ProjectionToInvSqrtCovImage<float>& cost = mProjectionCosts[i];
        cost = DerivedCosts::ProjectionToInvSqrtCovImage<float>();
        if (exporting) {
            // The size before insertion is the index, so new keyframes are numbered 0, 1, 2 in the
            // order their measurements come up. The key is the observing keyframe, not its
            // primary, so a secondary gets an entry of its own.
            addedPoses.insert({static_cast<void*>(keyframe), int(addedPoses.size())});
            addedPoints.insert({static_cast<void*>(m.mapPoint), int(addedPoints.size())});
        }
        if (!AR_CHECK(keyframe->getCamera() != nullptr)) continue;
        // The optimised pose is the primary's. For a secondary camera the fixed rig transform is
        // passed along to get from the primary's frame to the observing camera; a primary needs
        // none.
        const Pose* referencePose = isOwnPrimary ? nullptr : &keyframe->getCamera()->getCamReferenceToLocal();
        if (!cost.setConstraint(m.observation->location, pixelCov, keyframe->getCamera()->getIntrinsics(),
                                referencePose))
            continue;
        ++primary->revision;
        ++m.mapPoint->positionRevision;
        mSystem.add<2>(cost, primary->pose, m.mapPoint->position, &mTukeyWeight);
        // Records the primary's id, since that is the pose block the system now knows. The steps
        // below consult these two sets so that they hold only blocks that have a constraint.
        mConstrainedPoses.insert(int(primary->getId().getUniqueId().get()));
        mConstrainedPoints.insert(int(m.mapPoint->getId().getUniqueId().get()));
    }

    // Fixed keyframes that received a constraint.
    mNumConstantKeyframes = 0;
    for (const int uid : mUsedFixed) {
        SourceKeyframe* keyframe = keyframes.getKeyframe(byUniqueId(uid));
        // mUsedFixed also lists secondaries, but mConstrainedPoses holds only primaries. If
        // secondary 7 has the fixed primary 3, both are in mUsedFixed and only 3 is set constant
        // and counted.
        if (!keyframe || !contains(mConstrainedPoses, uid)) continue;
        ++keyframe->revision;
        mSystem.setConstant(keyframe->pose);
        ++mNumConstantKeyframes;
        if (exporting) mConstantKeyframes.insert(static_cast<void*>(keyframe));
    }

    // Semi-constant points constrain the movable poses without moving.
    for (SourceMapPoint* point : mSemiConstantMapPoints) {
        if (!contains(mConstrainedPoints, int(point->getId().getUniqueId().get()))) continue;
        for (const SourceMapPoint::Observation* observation : point->getObservations()) {
            if (!observation || !observation->isInlier()) continue;
            const SourceKeyframe* keyframe = keyframes.getKeyframe(observation->getKeyframeId());
            if (!keyframe || !isPrimary(*keyframe) || !contains(mMovable, int(keyframe->getId().getUniqueId().get())))
                continue;
            ++point->positionRevision;
            mSystem.setConstant(point->position);
            // One movable primary that sees the point is enough, and the point needs to be held
            // only once.
            break;
        }
    }

    // The reference keyframe (unique id 0 for the local bundle adjustment).
    if (referenceObserved && reference.isUniqueIdValid()) {
        if (SourceKeyframe* keyframe = keyframes.getKeyframe(KeyframeId(reference.getUniqueId()))) {
            ++keyframe->revision;
            mSystem.setConstant(keyframe->pose);
            if (exporting) mConstantKeyframes.insert(static_cast<void*>(keyframe));
        }
    }

    mNumSliceKeyframes = keyframeIds.size();
    mNumSliceMapPoints = slice.getMapPointIds().size();
    mNumSemiConstantMapPoints = uint32_t(mSemiConstantMapPoints.size());
    mPrepareTiming.endSection();

    // Scale drift: translations only; the write-back renews the inverses.
    if (mAddedScaleDrift > 0.f) {
        // Scales every slice keyframe, fixed ones included, but no map points: with a drift of
        // 0.01 a translation of (1, 2, 0) becomes (1.01, 2.02, 0). It runs before the inertial
        // step, so the trimming there sees the scaled poses.
        for (const KeyframeId& id : keyframeIds) {
            SourceKeyframe* keyframe = keyframes.getKeyframe(id);
            if (!keyframe) continue;
            keyframe->pose.translation() = keyframe->pose.translation() * (1.f + mAddedScaleDrift);
            ++keyframe->revision;
        }
    }

    if (mUseInertial) addInertialConstraints(slice);

    if (log) {
        mLogText.clear();
        mLogText.appendFormated("%sSlice [%d MapPoints (%d constant), %d Keyframes (%d constant)] SourceMap [%d "
                                "MapPoints, %d Keyframes] CostFunctions [%d]",
                                prefix ? prefix : "", int(mNumSliceMapPoints), int(mNumSemiConstantMapPoints),
                                int(mNumSliceKeyframes), int(mNumConstantKeyframes), int(map.getNumMapPoints()),
                                int(map.getNumKeyframes()), int(mNumCostFunctions));
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO)
            AR_LOG_INFO("%s", mLogText.getBuffer());
    }
    // Must stay ahead of the clear below, because the export reads mSemiConstantMapPoints to flag
    // constant points.
    if (exporting) exportInputToFile(exportFileName, true, slice);
    mSemiConstantMapPoints.clear();
    return true;
}

// Links a primary keyframe to the one its preintegrator started from, and adds a nine-value
// residual between the two poses. Called from prepare after the reprojection constraints, whose
// mMovable set it uses.
void BA::addInertialConstraints(const SourceMapSlice& slice) {
    SourceMap& map = *const_cast<SourceMap*>(slice.getMap());
    SourceKeyframeSet& keyframes = map.getKeyframeSet();
    const KeyframeIdVector& keyframeIds = slice.getKeyframeIds();
    // Sized once before the loop, so that slots already handed to the system do not move while
    // later ones are filled.
    mInertialCosts.resize(keyframeIds.size());
    for (uint32_t i = 0; i < keyframeIds.size(); ++i) {
        SourceKeyframe* keyframe = keyframes.getKeyframe(keyframeIds[i]);
        if (!keyframe || !isPrimary(*keyframe)) continue;
        IMUPreintegrator* P = keyframe->getIMUPreintegrator().get();
        if (!P || !P->mIsValid) continue;
        P->finalizeIntegration();
        // Finalisation marks a preintegrator whose covariance gives no usable weight invalid.
        if (!P->mIsValid) continue;
        const KeyframeId prevKfId = P->mKeyframeId;
        if (!prevKfId.isUniqueIdValid()) continue;
        bool inSlice = false;
        for (const KeyframeId& id : keyframeIds) inSlice |= id.getUniqueId() == prevKfId.getUniqueId();
        // Both ends must be in the slice: with keyframes 4, 5 and 9, where 9 follows 7, keyframe 9
        // gets no inertial constraint.
        if (!inSlice) continue;
        SourceKeyframe* prevKf = keyframes.getKeyframe(prevKfId);
        if (!prevKf) continue;
        // Counted before the time limit and the trimming, so the gap to mNumInertialConstraints is
        // the number those two tests rejected.
        ++mNumInertialCandidates;

        const Pose body = P->getBodyPoseTransform();
        ADCosts::Inertial& cost = mInertialCosts[i];
        cost.mBodyPoseInverse = body.inverse();
        // The cost keeps a pointer, so the matrix has to stay alive and unchanged for as long as
        // the system uses this cost.
        cost.mSquaredPrecision = &P->getSquaredPrecisionMatrix();
        const double integratedTime = P->mLastSensorTimeStamp - P->mFirstSensorTimeStamp;
        AR_ASSERT(integratedTime >= 0);
        if (integratedTime > double(mMaxIntegratedTime)) continue;
        if (mTrimInertialConstraints) {
            ++prevKf->revision;
            ++keyframe->revision;
            AR::Math::Vector<float, 9> r;
            // Evaluates the residual at the current poses, before any optimisation. One norm above
            // its limit drops the constraint, while a norm equal to the limit passes; r[3] to r[5]
            // are not tested.
            cost(r, prevKf->pose, keyframe->pose);
            const AR::Math::Vector<float, 6> bodyLog = Pose::ln(body);
            if (norm3(r[6], r[7], r[8]) > mTrimMaxLastResidualNorm ||
                norm3(r[0], r[1], r[2]) > mTrimMaxFirstResidualNorm ||
                AR::Math::length(body.translation()) > mTrimMaxBodyTranslation ||
                norm3(bodyLog[3], bodyLog[4], bodyLog[5]) > mTrimMaxBodyRotation)
                continue;
        }
        AR_ASSERT(prevKfId.getUniqueId() == prevKf->getId().getUniqueId());
        ++prevKf->revision;
        ++keyframe->revision;
        if (mUseTukeyLoss)
            mSystem.addAD<9>(cost, prevKf->pose, keyframe->pose, &mTukeyWeight);
        else
            mSystem.addAD<9>(cost, prevKf->pose, keyframe->pose);
        ++mNumInertialConstraints;
        // Only the movable poses move: a fixed keyframe that no reprojection
        // constraint holds would float on its inertial term alone.
        for (SourceKeyframe* end : {prevKf, keyframe})
            if (!contains(mMovable, int(end->getId().getUniqueId().get()))) mSystem.setConstant(end->pose);
    }
}

// Holds one more pose after prepare has built the problem; a call before prepare has no lasting
// effect, as prepare clears the system. The keyframe must not be null.
void BA::makeKeyframeConstant(SourceKeyframe* keyframe) {
    ++keyframe->revision;
    mSystem.setConstant(keyframe->pose);
}

// Adds the ids of the first maxInner primary keyframes to out, without clearing what is there.
// With maxInner 2 and primary 1, secondary 2, primary 3 and primary 4, it inserts 1 and 3.
void setInnerKeyframeSet(const AR::Common::Vector<KeyframeId>& ids, unsigned maxInner, const SourceMapSlice& slice,
                         AR::Common::FlatSet<int>& out) {
    const SourceMap* map = slice.getMap();
    if (!map) return;
    unsigned taken = 0;
    for (const KeyframeId& id : ids) {
        const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(id);
        if (!keyframe || taken >= maxInner || !isPrimary(*keyframe)) continue;
        out.insert(int(id.getUniqueId().get()));
        ++taken;
    }
}

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
