/*
 * Keeps the feature set of the known maps and does three things with it: applies the mapper's
 * update packages, finds camera poses for images, and runs loop tests. Packages are collected in
 * mPendingPackage, swapped into mWorkingPackage and applied message type by message type. relocate
 * extracts features, matches them in parallel jobs, splits the matches per target and solves one
 * pose for each. Where several mutexes are held together, the order is mObservationMutex, then the
 * feature set's mutex, then mUpdateMutex; taking them in another order can deadlock.
 */
#include "Relocator/Relocator.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Logger.h"

#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace Relocator {

namespace {

// Holds the mutex for the lifetime of a scope, so the early returns below release it too. It
// cannot be copied, since a copy would unlock a second time.
struct Locked {
    explicit Locked(AR::Common::Mutex& m) : mutex(m) { mutex.lock(); }
    ~Locked() { mutex.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    AR::Common::Mutex& mutex;
};

constexpr uint32_t JOBS = 4;
constexpr float MATCH_THRESHOLD = 0.1f;
constexpr uint32_t JOB_RESULTS = 4096;

// Every camera feature is matched by one job, which keeps its matches
// together and in order: a stable sort by feature (all of one array) restores
// the order one job alone would give.
void inFeatureOrder(FeatureCorrespondenceVector& matches) {
    // If one job appended the matches of features 3 and 7 and another those of 1 and 5, the list
    // ends up as 1, 3, 5, 7, with the matches of one feature still in their own order.
    std::stable_sort(matches.begin(), matches.end(),
                     [](const FeatureCorrespondence& a, const FeatureCorrespondence& b) { return a.img() < b.img(); });
}

} // namespace

// Shared by pointer between the jobs of one matchFeatures call and stored on that call's stack.
// The jobs draw indices from nextFeature and read the tree, the feature set and the features
// without a lock; the two correspondence lists and checkedCount are written under mutex.
struct Relocator::MatchFeaturesCallbackData {
    worker_synctoken_t* syncToken;
    AR::Common::Mutex* mutex;
    std::atomic<uint32_t>* nextFeature;
    const UnivKMeansTree* tree;
    const FeatureSet* featureSet;
    SearchParams searchParams;
    const FeatureCamVector* features;
    float matchThreshold;
    FeatureCorrespondenceVector* correspondences;
    FeatureCorrespondenceVector* votingCorrespondences;
    size_t* checkedCount;
};

Relocator::Relocator() : mLoopDetector(std::make_unique<LoopDetector>()) {
    reserveAtLeast(mCameraFeatures, 2048);
    reserveAtLeast(mCorrespondences, 4096);
    reserveAtLeast(mDuplicateScratch, 2048);
    mNewObsKeyframes.resize(NEW_OBSERVATION_SLOTS);
}

Relocator::Relocator(const Config_Vesk& config) : Relocator() { init(config); }

Relocator::~Relocator() {
    // Whatever update, relocalisation or loop test still runs finishes first.
    if (mFeatureSet) {
        // The mutex belongs to the feature set, so it has to be released again before the set is
        // destroyed.
        mFeatureSet->getMutex().lock();
        mFeatureSet->getMutex().unlock();
        mFeatureSet.reset();
    }
}

// Builds the new feature set aside and swaps it in, so a repeated call drops the old set together
// with its maps. mConfig is assigned first because the set is constructed from it. The result is
// that of loading the tree.
bool Relocator::init(const Config_Vesk& config) {
    mConfig = config.Relocator;
    std::unique_ptr<FeatureSet> set = std::make_unique<FeatureSet>(mConfig);
    mFeatureSet.swap(set);
    set.reset();
    return mFeatureSet->loadTree();
}

// Publishes the new camera only once it is fully initialised. If the intrinsics are refused, the
// old camera is dropped as well, so relocate reports a missing camera instead of working with
// outdated intrinsics.
void Relocator::setCamera(const IntrinsicCameraCalibrationWQT& intrinsics) {
    auto camera = std::make_shared<AR::CV::Camera<float>>();
    if (!camera->init(CamModel::CameraModel<float>(intrinsics))) {
        AR_LOG_ERROR("Relocator::setCamera() : the intrinsics give no camera model");
        mCamera.reset();
        return;
    }
    mCamera = camera;
}

// ---------------------------------------------------------------- maps

void Relocator::createMap(const std::string& mapName) {
    // Replaces a target that already has this identifier, then links the name to the new target
    // and activates it. The lock covers only the lookup, because removeMap, createMap,
    // linkMapIdTotarget and activateMap each take the same mutex themselves.
    if (!mFeatureSet) {
        AR_LOG_ERROR("Relocator::createMap() : mFeatureSet is null");
        return;
    }
    const TargetIdentifier id = TargetIdentifier::createdByName();
    bool exists;
    {
        Locked lock(mFeatureSet->getMutex());
        exists = mFeatureSet->getTarget(id) != nullptr;
    }
    if (exists)
        removeMap(id);
    createMap(id, mapName);
    linkMapIdTotarget(id, mapName);
    activateMap(id);
}

bool Relocator::createMap(const TargetIdentifier& identifier, const std::string& name) {
    if (!mFeatureSet)
        return false;
    Locked lock(mFeatureSet->getMutex());
    if (mFeatureSet->getTarget(identifier) || !mFeatureSet->addTarget(identifier, name.c_str())) {
        AR_LOG_ERROR("Relocator::createMap() : can't create a new map with ID [%d,%d] - already exists",
                     int(identifier.upper()), int(identifier.lower()));
        return false;
    }
    return true;
}

bool Relocator::removeMap(const TargetIdentifier& identifier) { return dropMap(identifier, true); }

bool Relocator::resetMap(const TargetIdentifier& identifier) { return dropMap(identifier, false); }

// Shared body of removeMap and resetMap. Pending messages are dropped, since they were meant for
// the old content. Clearing mCheckedMapName makes keepForTheLoopTest refuse packages until update
// has looked the target up again; update rejects empty map names, so an empty checked name matches
// no package.
bool Relocator::dropMap(const TargetIdentifier& identifier, bool remove) {
    if (!mFeatureSet)
        return false;
    Locked lock(mFeatureSet->getMutex());
    Locked update(mUpdateMutex);
    mPendingPackage.clear();
    mCheckedMapName.clear();
    if (mFeatureSet->isTargetActive(identifier))
        mFeatureSet->deactivateTarget(identifier);
    return remove ? mFeatureSet->removeTarget(identifier) : mFeatureSet->resetTarget(identifier);
}

void Relocator::linkMapIdTotarget(const TargetIdentifier& identifier, const std::string& mapName) {
    if (!mFeatureSet)
        return;
    Locked lock(mFeatureSet->getMutex());
    mFeatureSet->linkMapIdTotarget(identifier, mapName);
    Locked update(mUpdateMutex);
    // The name may now lead to a different target, so the earlier check of it no longer holds.
    mCheckedMapName.clear();
}

void Relocator::unlinkMapIdTotarget(const TargetIdentifier& identifier, const std::string& mapName) {
    if (!mFeatureSet)
        return;
    Locked lock(mFeatureSet->getMutex());
    mFeatureSet->unlinkMapIdTotarget(identifier, mapName);
    Locked update(mUpdateMutex);
    mCheckedMapName.clear();
}

bool Relocator::activateMap(const TargetIdentifier& identifier) {
    if (!mFeatureSet)
        return false;
    Locked lock(mFeatureSet->getMutex());
    return mFeatureSet->activateTarget(identifier);
}

bool Relocator::deactivateMap(const TargetIdentifier& identifier) {
    if (!mFeatureSet)
        return false;
    Locked lock(mFeatureSet->getMutex());
    return mFeatureSet->deactivateTarget(identifier);
}

bool Relocator::isMapActive(const TargetIdentifier& identifier) {
    if (!mFeatureSet)
        return false;
    Locked lock(mFeatureSet->getMutex());
    return mFeatureSet->isTargetActive(identifier);
}

// The result points into the target's own name and is valid only as long as that target exists. An
// unknown identifier gives the fixed fallback text.
const char* Relocator::getTargetName(const TargetIdentifier& identifier) {
    if (!mFeatureSet)
        return "SLAMMap";
    Locked lock(mFeatureSet->getMutex());
    const Target* target = mFeatureSet->getTarget(identifier);
    return target ? target->name.c_str() : "SLAMMap";
}

uint32_t Relocator::getMaxSourcePointIdForTarget(const TargetIdentifier& identifier) const {
    const Target* target = mFeatureSet ? static_cast<const FeatureSet&>(*mFeatureSet).getTarget(identifier) : nullptr;
    return target ? target->mSourcePoints.getMaxId() : 0;
}

void Relocator::getActiveTargetsID(AR::Common::Vector<TargetIdentifier>& out) const {
    out.clear();
    if (!mFeatureSet)
        return;
    reserveAtLeast(out, mFeatureSet->getTargets().size());
    for (const Target::Ptr& target : mFeatureSet->getTargets())
        if (target->isActive())
            out.push_back(target->getIdentifier());
}

// Refills an existing target from the keyframes of a map, under the feature-set mutex from start
// to end. An active target is deactivated while its features are replaced and activated again
// afterwards; an inactive one stays inactive. The centre is then taken from the centroid of the
// map's inlier points.
bool Relocator::rebuildFeatureSet(const TargetIdentifier& identifier, const SLAM::SourceMap* map) {
    if (!mFeatureSet) {
        AR_REPORT("mFeatureSet != NULL");
        AR_LOG_ERROR("Relocator::rebuildFeatureSet() : mFeatureSet is null");
        return false;
    }
    Locked lock(mFeatureSet->getMutex());
    if (!map) {
        AR_LOG_ERROR("Relocator::rebuildFeatureSet() : can't rebuild the FeatureSet without a map");
        return false;
    }
    Target* target = mFeatureSet->getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("Relocator::rebuildFeatureSet() : can't rebuild the FeatureSet, the targte does not exist");
        return false;
    }
    mTiming.beginSection(true);
    const bool wasActive = target->isActive();
    if (wasActive) {
        AR_LOG_WARNING("Relocator::rebuildFeatureSet() : target [%d,%d] was active - deactivating",
                       int(identifier.upper()), int(identifier.lower()));
        mFeatureSet->deactivateTarget(identifier);
    }
    if (target->getNumFeatures() > 0)
        target->removeAllFeatures();
    const auto& keyframes = map->getKeyframeSet().getKeyframes();
    for (const auto& keyframe : keyframes) {
        AR_LOG_INFO("Relocator::rebuildFeatureSet(): Processing keyframe slot %d of %zu",
                    int(keyframe->getId().getSlot().get()) + 1, size_t(map->getKeyframeSet().size()));
        mFeatureSet->addFromKeyframe(identifier, *keyframe, map->getMapPointSet().getMapPoints(),
                                     mConfig.Features.extractLevel2Features);
    }
    if (wasActive)
        mFeatureSet->activateTarget(identifier);
    AR_LOG_INFO("Relocator::rebuildQSD4FeaturesFromMap(): finished in %.1f ms",
                double(mTiming.getDurationMilliseconds(true)));
    target->mCenter = map->getMapPointSet().getStats().getMapPointInliersCentroid();
    return true;
}

// ---------------------------------------------------------------- updates

void Relocator::append(UpdatePackage& to, const UpdatePackage& from) {
    // Joins the message lists in order of arrival, so later messages for the same keyframe or
    // point are applied after earlier ones. Map name and id are not touched: the caller must have
    // made sure that both packages belong to the same map.
    to.pointsNew.append(from.pointsNew.begin(), from.pointsNew.end());
    to.pointsUpdated.append(from.pointsUpdated.begin(), from.pointsUpdated.end());
    to.pointsOutlier.append(from.pointsOutlier.begin(), from.pointsOutlier.end());
    to.pointsRemoved.append(from.pointsRemoved.begin(), from.pointsRemoved.end());
    to.observationsNew.append(from.observationsNew.begin(), from.observationsNew.end());
    to.observationsUpdated.append(from.observationsUpdated.begin(), from.observationsUpdated.end());
    to.keyframesNew.append(from.keyframesNew.begin(), from.keyframesNew.end());
    to.keyframesUpdated.append(from.keyframesUpdated.begin(), from.keyframesUpdated.end());
    to.keyframesRemoved.append(from.keyframesRemoved.begin(), from.keyframesRemoved.end());
}

// Stores a package without the feature-set mutex while a loop test holds it, so the mapper need
// not wait for the test. The caller must hold mUpdateMutex. A false result means that nothing was
// stored and the package has to take the normal way; true means that testKeyframe will apply it
// when it is done.
bool Relocator::keepForTheLoopTest(const UpdatePackage& package) {
    if (!mLoopTestRunning)
        return false;
    // What the checks under the feature set would conclude, without them.
    if (mPendingPackage.mapName.empty()) {
        // With nothing pending, only the map name and id that update last found to agree with a
        // target are accepted. Any other package needs a lookup in the feature set.
        if (package.mapName != mCheckedMapName || package.mapId != mCheckedMapId)
            return false;
        mPendingPackage.mapName = package.mapName;
        mPendingPackage.mapId = package.mapId;
    } else if (mPendingPackage.mapName != package.mapName || mPendingPackage.mapId != package.mapId) {
        return false;
    }
    append(mPendingPackage, package);
    mPackageWaits = true;
    return true;
}

// Queues a package and applies it at once, unless a running loop test lets it be stored for later.
// A package without a map name is ignored. The first block takes mUpdateMutex alone, so the
// attempt to store does not wait for the feature set.
void Relocator::update(const UpdatePackage& package) {
    if (package.mapName.empty())
        return;
    if (!mFeatureSet) {
        AR_REPORT("mFeatureSet != NULL");
        AR_LOG_ERROR("Relocator::update() : mFeatureSet is null");
        return;
    }
    {
        Locked pending(mUpdateMutex);
        if (keepForTheLoopTest(package))
            return;
    }
    {
        Locked lock(mFeatureSet->getMutex());
        Locked pending(mUpdateMutex);
        if (mPendingPackage.mapName.empty()) {
            mPendingPackage.mapName = package.mapName;
            mPendingPackage.mapId = package.mapId;
            Target* target = mFeatureSet->getTarget(package.mapName);
            if (!target) {
                AR_LOG_ERROR("Relocator::update() : Target could not be found");
                // Nothing is pending for a map the relocaliser does not hold.
                mPendingPackage.clear();
                return;
            }
            // A target takes the first map id it is sent; a later, different id
            // names another map and empties the target when the package applies.
            if (target->mMapId == Target::NO_MAP_ID)
                target->mMapId = package.mapId;
            // Only a matching id is remembered as checked. A package with another id must come
            // through here again, because applying it empties the target.
            if (target->mMapId == package.mapId) {
                mCheckedMapName = package.mapName;
                mCheckedMapId = package.mapId;
            }
        } else if (mPendingPackage.mapName != package.mapName) {
            AR_LOG_ERROR(
                "Relocator::update(): Got data for a new map, but multi-map support is currently not properly implemented");
            mPendingPackage.clear();
            mPendingPackage.mapName = package.mapName;
            mPendingPackage.mapId = package.mapId;
        }
        if (mPendingPackage.mapId != package.mapId) {
            mPendingPackage.clear();
            mPendingPackage.mapId = package.mapId;
        }
        append(mPendingPackage, package);
    }
    // Called after both locks are released: the overload below starts with mObservationMutex,
    // which comes first in the locking order.
    update();
}

// Applies what is pending in three stages. Under the feature-set mutex it applies keyframes and
// points and sorts the new observations into slots; without it, it computes their features; under
// it again, it adds those features and the inlier changes. mObservationMutex is held throughout,
// so two updates cannot mix their slots or prepared features.
void Relocator::update() {
    // The slots, the prepared features and their extractor are this update's
    // until it ends; taken before the feature-set mutex, as always.
    Locked observing(mObservationMutex);
    mUpdateTiming.beginSection(true);
    // Emptied before the swap, because whatever it holds becomes the new pending package. The swap
    // itself keeps mUpdateMutex only for a moment.
    mWorkingPackage.clear();
    {
        Locked pending(mUpdateMutex);
        std::swap(mWorkingPackage, mPendingPackage);
    }
    const float swapMs = mUpdateTiming.getDurationMilliseconds(true);
    mUpdateTiming.beginSection(true);
    float processMs = 0.0f;
    if (!mWorkingPackage.hasNoMessages()) {
        if (!mFeatureSet) {
            AR_REPORT("mFeatureSet != NULL");
            AR_LOG_ERROR("Relocator::update() : mFeatureSet is null");
            return;
        }
        AR::Common::Vector<MsgObsNew> later;
        bool reported = false;
        size_t numSlots = 0;
        {
            Locked lock(mFeatureSet->getMutex());
            Target* target = mFeatureSet->getTarget(mWorkingPackage.mapName);
            if (!target) {
                AR_LOG_ERROR("Relocator::update() : Target could not be found");
                return;
            }
            AR_LOG_INFO("Relocator::update() : Number of features in unversal kMeans datastructure %zu",
                        size_t(target->getNumFeatures()));
            if (mWorkingPackage.mapId != target->mMapId) {
                {
                    Locked pending(mUpdateMutex);
                    mPendingPackage.clear();
                }
                // The package belongs to another map than the target's content. The target is
                // emptied before the messages are applied, takes the new id and is active
                // afterwards, whatever it was before.
                const TargetIdentifier id = target->getIdentifier();
                if (target->isActive())
                    mFeatureSet->deactivateTarget(id);
                mFeatureSet->resetTarget(id);
                target->mMapId = mWorkingPackage.mapId;
                mFeatureSet->activateTarget(id);
            }
            // New keyframes come first, so an update or a removal in the same package finds them;
            // removals come last, so a keyframe both added and removed is gone at the end. The
            // outlier marks follow the positions for the same reason.
            processNewKeyframes(*target, mWorkingPackage.keyframesNew);
            processUpdatedKeyframes(*target, mWorkingPackage.keyframesUpdated);
            processRemovedKeyframes(*target, mWorkingPackage.keyframesRemoved);
            processPoints(*target, mWorkingPackage.pointsNew);
            processPoints(*target, mWorkingPackage.pointsUpdated);
            processOutlierPoints(*target, mWorkingPackage.pointsOutlier);
            // After the removed keyframes, which took their features along.
            processRemovedPoints(*target, mWorkingPackage.pointsRemoved);
            // A target fed by the mapper's updates is never rebuilt from the
            // map: its centre (what centre-point voting votes for) follows
            // the inlier points it is sent, as a rebuild would set it.
            if (mWorkingPackage.pointsNew.size() || mWorkingPackage.pointsUpdated.size() ||
                mWorkingPackage.pointsOutlier.size() || mWorkingPackage.pointsRemoved.size())
                target->mSourcePoints.inlierCentroid(target->mCenter);
            // The first round's keyframes and their image stacks, for the description below.
            fillObservationSlots(mWorkingPackage.observationsNew, later, reported);
            // Slots are filled from the front without gaps, so the first empty one ends the count.
            // Keyframes beyond the available slots are waiting in later.
            while (numSlots < mNewObsKeyframes.size() && mNewObsKeyframes[numSlots].observations.size() != 0)
                ++numSlots;
            if (mPreparedObservations.size() < numSlots)
                mPreparedObservations.resize(numSlots);
            for (size_t i = 0; i < numSlots; ++i) {
                // Takes hold of the image stack while the mutex is held, because the keyframe may
                // be removed during the description. If the keyframe is unknown, the handle stays
                // empty.
                const Keyframe* keyframe = target->getKeyframe(mNewObsKeyframes[i].keyframeId);
                mPreparedObservations[i].images = keyframe ? keyframe->images : CameraImage();
            }
        }
        // Describing the new observations is most of an update's work and
        // reads only the keyframes' image stacks: the trackers may take the
        // feature set meanwhile. What they see is the target before the new
        // observations' features, as if this package had come in two.
        for (size_t i = 0; i < numSlots; ++i) {
            const NewObsKeyframe& slot = mNewObsKeyframes[i];
            FeatureSet::prepareForKeyframe(MsgObsNewArrayView(slot.observations.data(), slot.observations.size()),
                                           mConfig.Features.extractLevel2Features, mObservationExtractor,
                                           mObservationImage, mPreparedObservations[i]);
        }
        Locked lock(mFeatureSet->getMutex());
        // Looked up again, since the target may have been removed while the mutex was free and the
        // earlier pointer would then dangle.
        Target* target = mFeatureSet->getTarget(mWorkingPackage.mapName);
        if (target)
            serveObservationSlots(*target, &mPreparedObservations);
        // The stacks go back under the mutex, where the keyframes hold them.
        for (size_t i = 0; i < numSlots; ++i)
            mPreparedObservations[i].images = CameraImage();
        if (!target) {
            // Dropped meanwhile, as it could have been right after this update.
            AR_LOG_DEBUG("Relocator::update() : the target went while its new observations were described");
            mWorkingPackage.clear();
            return;
        }
        // More than 512 keyframes: the other rounds as before, under the mutex.
        if (later.size() != 0)
            processNewObservations(*target, later);
        // Comes after the new observations, so an inlier change finds a feature added by the same
        // package.
        processUpdatedObservations(*target, mWorkingPackage.observationsUpdated);
        const UpdatePackage& w = mWorkingPackage;
        AR_LOG_DEBUG("Relocator::update(): Keyframes: %zu added, %zu updated, %zu removed | Points: %zu added, %zu "
                     "updated, %zu removed | Observations: %zu added, %zu removed",
                     size_t(w.keyframesNew.size()), size_t(w.keyframesUpdated.size()),
                     size_t(w.keyframesRemoved.size()), size_t(w.pointsNew.size()), size_t(w.pointsUpdated.size()),
                     size_t(w.pointsOutlier.size()), size_t(w.observationsNew.size()),
                     size_t(w.observationsUpdated.size()));
        mWorkingPackage.clear();
        processMs = mUpdateTiming.getDurationMilliseconds(true);
    }
    if (swapMs >= 0.01f || processMs >= 0.01f)
        AR_LOG_INFO("Relocator::update(): Finished with %.2fms swapping and %.2fms processing", double(swapMs),
                    double(processMs));
}

// Adds keyframes in time order; the stable sort keeps the sender's order for equal times. An id
// that already exists is skipped, not overwritten. The images come from the message or else from
// the cache filled by insertKeyframeImage, and a keyframe without either is not added.
void Relocator::processNewKeyframes(Target& target, AR::Common::Vector<MsgKeyframeNew>& messages) {
    std::stable_sort(messages.begin(), messages.end(),
                     [](const MsgKeyframeNew& a, const MsgKeyframeNew& b) { return a.timeStamp < b.timeStamp; });
    for (const MsgKeyframeNew& m : messages) {
        if (target.getKeyframe(m.keyframeId)) {
            AR_LOG_WARNING("Relocator::processNewKeyframes() : keyframe %d already exists for target '%s'",
                           int(m.keyframeId), target.name.c_str());
            continue;
        }
        CameraImage images = m.images;
        if (!images) {
            Image8Ptr cached = mKeyframeImages.getKeyframeImage(m.uuid);
            if (cached)
                images = AR::CV::ImageStackT::createWithOwnership(*cached, 4);
            if (!images) {
                AR_LOG_WARNING("Relocator::processNewKeyframes() : couldn't get the image of keyframe %d for target '%s'",
                               int(m.keyframeId), target.name.c_str());
                continue;
            }
        }
        if (target.addKeyframe(m.keyframeId, m.pose, m.camera, images, m.velocity, m.extra, m.cameraId))
            target.getKeyframe(m.keyframeId)->revision = m.revision;
    }
}

void Relocator::processUpdatedKeyframes(Target& target, const AR::Common::Vector<MsgKeyframeUpdate>& messages) {
    for (const MsgKeyframeUpdate& m : messages) {
        Keyframe* keyframe = target.getKeyframe(m.keyframeId);
        if (!keyframe)
            continue;
        keyframe->pose = m.pose;
        keyframe->revision = m.revision;
        // A message without images, or with the same stack, leaves the present one in place.
        if (m.images && m.images != keyframe->images)
            keyframe->images = m.images;
    }
}

void Relocator::processRemovedKeyframes(Target& target, const AR::Common::Vector<MsgKeyframeRemove>& messages) {
    for (const MsgKeyframeRemove& m : messages)
        mFeatureSet->releaseKeyframe(&target, m.keyframeId);
}

void Relocator::processPoints(Target& target, const AR::Common::Vector<MsgPointNew>& messages) {
    for (const MsgPointNew& m : messages)
        target.mSourcePoints.setPos(m.pointId, m.position);
}

void Relocator::processOutlierPoints(Target& target, const AR::Common::Vector<MsgPointOutlier>& messages) {
    for (const MsgPointOutlier& m : messages)
        target.mSourcePoints.setOutlier(m.pointId);
}

void Relocator::processRemovedPoints(Target& target, const AR::Common::Vector<MsgPointRemove>& messages) {
    // A point's position stays while features of the target observe it: they
    // are matched until their keyframes go.
    for (const MsgPointRemove& m : messages)
        target.mSourcePoints.forget(m.pointId);
}

// Serves observations of any number of keyframes with a fixed number of slots. With 512 slots,
// 1100 keyframes take three rounds of 512, 512 and 76. Each round serves at least one keyframe, so
// the loop ends. The result counts keyframes, not observations.
uint32_t Relocator::processNewObservations(Target& target, const AR::Common::Vector<MsgObsNew>& messages) {
    uint32_t served = 0;
    // Rounds of at most 512 keyframes: what does not find a slot waits for the next round.
    AR::Common::Vector<MsgObsNew> round(messages), later;
    bool reported = false;
    while (round.size()) {
        fillObservationSlots(round, later, reported);
        served += serveObservationSlots(target, nullptr);
        round.swap(later);
    }
    return served;
}

// Groups messages by keyframe. Id 0xFFFF marks a free slot, and used slots lie at the front
// without gaps, so clearing stops at the first free one. Messages for keyframes 5, 9, 5 give slot
// 0 two observations and slot 1 one. Once the slots are full, messages of further keyframes go to
// later, which is cleared here and so must not be the same vector as round.
void Relocator::fillObservationSlots(const AR::Common::Vector<MsgObsNew>& round, AR::Common::Vector<MsgObsNew>& later,
                                     bool& reported) {
    for (NewObsKeyframe& slot : mNewObsKeyframes) {
        if (slot.keyframeId == 0xFFFF)
            break;
        slot.observations.clear();
        slot.keyframeId = 0xFFFF;
    }
    later.clear();
    for (const MsgObsNew& m : round) {
        uint32_t slot = 0;
        while (slot < mNewObsKeyframes.size() && mNewObsKeyframes[slot].keyframeId != m.keyframeId &&
               mNewObsKeyframes[slot].keyframeId != 0xFFFF)
            ++slot;
        if (slot >= mNewObsKeyframes.size()) {
            if (!reported)
                AR_REPORT("slot<newObsKeyframes.size()");
            reported = true;
            later.push_back(m);
            continue;
        }
        mNewObsKeyframes[slot].keyframeId = m.keyframeId;
        mNewObsKeyframes[slot].observations.push_back(m);
    }
}

// Adds the grouped observations to their keyframes; the caller holds the feature-set mutex. With
// prepared, entry i must belong to slot i, and its features were computed beforehand. Without it,
// addToKeyframe gets only the observations, as happens for the later rounds.
uint32_t Relocator::serveObservationSlots(Target& target,
                                          const std::vector<FeatureSet::PreparedFeatures>* prepared) {
    uint32_t served = 0;
    for (uint32_t i = 0; i < mNewObsKeyframes.size(); ++i) {
        const NewObsKeyframe& slot = mNewObsKeyframes[i];
        if (slot.observations.size() == 0)
            break;
        const MsgObsNewArrayView view(slot.observations.data(), slot.observations.size());
        const bool extractLevel2 = mConfig.Features.extractLevel2Features;
        if (prepared && i < prepared->size())
            mFeatureSet->addToKeyframe(&target, slot.keyframeId, view, extractLevel2, (*prepared)[i]);
        else
            mFeatureSet->addToKeyframe(&target, slot.keyframeId, view, extractLevel2);
        ++served;
    }
    return served;
}

void Relocator::processUpdatedObservations(Target& target, const AR::Common::Vector<MsgObsUpdate>& messages) {
    for (const MsgObsUpdate& m : messages)
        if (Keyframe* keyframe = target.getKeyframe(m.keyframeId))
            keyframe->setFeatureInlier(m.pointId, m.inlier != 0);
}

// Must come before the update that adds the keyframe if that message carries no images:
// processNewKeyframes looks the image up by this UUID only once.
void Relocator::insertKeyframeImage(const AR::CV::Image8& image, const AR::Common::UUID& keyframeUUID) {
    mKeyframeImages.insertImage(image, keyframeUUID);
}

// Runs the loop test under the feature-set mutex and then applies the packages that update stored
// in the meantime. That last call happens with no lock held, because update begins with
// mObservationMutex.
void Relocator::testKeyframe(const std::string& mapName, const LoopDetectorTestKeyframeInput& input, Report& report) {
    if (!mFeatureSet) {
        AR_LOG_ERROR("Relocator::testKeyframe() : mFeatureSet is null");
        return;
    }
    {
        Locked lock(mFeatureSet->getMutex());
        {
            // Set only once the feature set is locked, so the flag means that a package would
            // really have to wait.
            Locked pending(mUpdateMutex);
            mLoopTestRunning = true;
        }
        mLoopDetector->testKeyframe(mapName, input, *mFeatureSet, mRSCorrector, report);
    }
    bool waits;
    {
        // Both flags change under one lock. A package that arrives earlier has set mPackageWaits
        // and is applied below; one that arrives later sees no running test and goes the normal
        // way. With two separate locks, a package could slip in between and stay pending.
        Locked pending(mUpdateMutex);
        mLoopTestRunning = false;
        waits = mPackageWaits;
        mPackageWaits = false;
    }
    // What the mapper sent meanwhile.
    if (waits)
        update();
}

// ---------------------------------------------------------------- relocalisation

bool Relocator::relocate(const ImagePyramid& pyramid) {
    // Tries to find the camera pose for one image. The feature-set mutex is held to the end,
    // because matches point at features stored in the targets. The results of the previous call
    // are cleared before the first check that can fail under the lock, so a failure does not leave
    // an old pose behind.
    if (!mFeatureSet) {
        AR_LOG_ERROR("Relocator::relocate() : mFeatureSet is null");
        return false;
    }
    Locked lock(mFeatureSet->getMutex());
    mRelocatedPoses.clear();
    mInlierIds.clear();
    mInlierPositions.clear();
    mLastTargetName.clear();
    mLastTargetMapId = 0xFFFF;
    if (!(mCamera && mCamera->isInitialized())) {
        AR_REPORT("mCamera && mCamera->isInitialized()");
        AR_LOG_ERROR("Relocator::relocate() : no camera has been set");
        return false;
    }
    const auto& f = mConfig.Features;
    if (f.dumpCorrespondenceData &&
        (f.useCenterPointVoting || f.filterDuplicates || f.filterByOrientation || mConfig.PoseEstimator.ransacFilterById)) {
        AR_LOG_ERROR("Relocator::relocate() - tried to generate pruning data with incompatible options");
        return false;
    }
    // The matches point at elements of mCameraFeatures, so it is refilled only here and must stay
    // unchanged until getPose has finished.
    mCameraFeatures.clear();
    mFeatureSet->getFeaturesCam(pyramid, mCamera, f.extractLevel2Features, mCameraFeatures);
    if (!matchFeatures(*mFeatureSet)) {
        AR_LOG_ERROR("matchFeatures failed");
        return false;
    }
    if (!RelocatorHelper::splitCorrespondencesPerTarget(*mFeatureSet, mCorrespondences, mCorrespondencesPerTarget)) {
        AR_LOG_ERROR("splitCorrespondencesPerTarget failed");
        return false;
    }
    // The key is read unchecked: a count beyond int saturates, a bar no target reaches.
    const int minCount = int(std::min<int64_t>(int64_t(mConfig.PoseEstimator.minInliers) + 3, INT32_MAX));
    if (f.useCenterPointVoting) {
        if (!RelocatorHelper::analyseAndVoteForCenter(*mFeatureSet, mCorrespondencesPerTarget, mVotingCorrespondences,
                                                      pyramid, mConfig, minCount)) {
            AR_LOG_DEBUG("Relocator::relocate(): Failed to vote for center");
            return false;
        }
    } else if (f.filterDuplicates) {
        if (!RelocatorHelper::filterDuplicatesAllTargets(mCorrespondencesPerTarget, mDuplicateScratch)) {
            AR_LOG_ERROR("filterDuplicatesAllTargets failed");
            return false;
        }
        // A target with fewer matches could not reach a pose in getPose, so it is removed before
        // the solver runs.
        if (minCount > 0)
            RelocatorHelper::removeTargetsWithTooLittleCorrespondences(mCorrespondencesPerTarget, minCount);
    }
    if (getPose(mCamera)) {
        AR_LOG_DEBUG("Relocator::relocate(): Relocated on frame ts:%lld", (long long)pyramid.getDataTimestamp());
        return true;
    }
    AR_LOG_INFO("Relocator::relocate(): getPose() failed");
    return false;
}

// Body of one matching job. It draws feature indices until none are left, collects matches in its
// own vectors and appends them to the shared lists once at the end, so the jobs compete for the
// mutex once each and not for every feature.
void Relocator::matchFeaturesCallback(void* argument) {
    MatchFeaturesCallbackData& data = *static_cast<MatchFeaturesCallbackData*>(argument);
    FeatureCorrespondenceVector results, second, perCall, scratch;
    reserveAtLeast(results, JOB_RESULTS);
    UnivKMeansTree::BlockVector blocks;
    UnivKMeansTree::CountVector counts;
    size_t checked = 0;
    const uint32_t n = data.features->size();
    const UnivKMeansTree& tree = *data.tree;
    // The counter starts at 0xFFFFFFFF, so the first increment wraps to 0. Every index goes to
    // exactly one job. With 3 features the jobs share 0, 1 and 2, and each stops at its first
    // value of 3 or more.
    for (uint32_t i = ++*data.nextFeature; i < n; i = ++*data.nextFeature) {
        blocks.clear();
        counts.clear();
        const FeatureCam& feature = (*data.features)[i];
        if (!tree.empty()) {
            if (data.searchParams.mode == 1 && tree.hasEmbeddedChildData())
                tree.findRatioFast(tree.root(), feature, blocks, counts, data.searchParams);
            else
                tree.findGeneric(tree.root(), feature, blocks, counts, data.searchParams);
        }
        perCall.clear();
        checked += data.featureSet->match(&feature, blocks, counts, data.matchThreshold, scratch, results, &perCall);
        // Every feature's set-aside matches are kept for the voting, not
        // only those of the last feature with seven or more.
        second.append(perCall.begin(), perCall.end());
    }
    data.mutex->lock();
    *data.checkedCount += checked;
    data.correspondences->append(results.begin(), results.end());
    data.votingCorrespondences->append(second.begin(), second.end());
    data.mutex->unlock();
    // Has to be the last access to data: once all jobs have reported, matchFeatures may return,
    // and the data, the mutex and the token on its stack are gone.
    worker_pool_synctoken_jobdone(data.syncToken);
}

// Fills mCorrespondences and mVotingCorrespondences from mCameraFeatures and tells whether enough
// matches were found for a pose. With useQSD4Features off, nothing is matched and both lists stay
// empty.
bool Relocator::matchFeatures(FeatureSet& featureSet) {
    mCorrespondences.clear();
    mVotingCorrespondences.clear();
    size_t checked = 0;
    if (mConfig.Features.useQSD4Features) {
        worker_synctoken_t token;
        worker_pool_synctoken_init(&token, JOBS);
        AR::Common::Mutex mutex;
        std::atomic<uint32_t> next(0xFFFFFFFFu);
        MatchFeaturesCallbackData data;
        data.syncToken = &token;
        data.mutex = &mutex;
        data.nextFeature = &next;
        data.tree = &featureSet.getTree();
        data.featureSet = &featureSet;
        data.searchParams = cameraSearchParams();
        data.features = &mCameraFeatures;
        data.matchThreshold = MATCH_THRESHOLD;
        data.correspondences = &mCorrespondences;
        data.votingCorrespondences = &mVotingCorrespondences;
        data.checkedCount = &checked;
        // The token expects exactly JOBS completions. A job that the pool refuses is therefore run
        // here and not skipped, otherwise the wait below would not end.
        for (uint32_t j = 0; j < JOBS; ++j)
            if (worker_pool_submit(nullptr, worker_pool_job_t{&Relocator::matchFeaturesCallback, &data}) != 0)
                matchFeaturesCallback(&data); // the pool refused: this thread does that job's share
        // Besides making the lists complete for sorting, the wait keeps the local variables alive
        // that the jobs use.
        worker_pool_synctoken_wait(&token);
        // The jobs append in whatever order they finish; put the matches back
        // in camera-feature order (one job's run over all features), so the
        // pose a frame gets from a map does not depend on the scheduling.
        inFeatureOrder(mCorrespondences);
        inFeatureOrder(mVotingCorrespondences);
        AR_LOG_INFO("We checked a total of %zu features", checked);
        AR_LOG_INFO("AFTER: %zu elements in feature correspondance", size_t(mCorrespondences.size()));
    }
    return mCorrespondences.size() >= MIN_CORRESPONDENCES;
}

// Pairs a map point's position with the camera coordinates of the matched feature. Returns false,
// with pose untouched, when the target has no position for the point.
bool Relocator::convertCorrespondence(const FeatureCorrespondence& match, PoseCorrespondence& pose,
                                      const Target& target) {
    const FeatureDB& db = *match.obj();
    const SourcePointStorage::PointData* found = target.mSourcePoints.find(db.mapPointId);
    if (!found)
        return false;
    const SourcePointStorage::PointData& point = *found;
    pose.obj() = point.position;
    const FeatureCam& cam = *match.img();
    pose.img() = V2(cam.camX, cam.camY);
    CorrespondenceMetadata& meta = pose.meta();
    // A smaller distance gives a larger strength: 0 gives 1050, and 0.1 gives 1050 - 51 = 999, as
    // 51.2 is cut to 51.
    meta.strength = uint32_t(1050 - int32_t(512.0f * match.meta().distance));
    meta.pointId = db.mapPointId;
    meta.camId = cam.index;
    meta.cameraId = 0;
    meta.fourth = 0;
    meta.hasNormal = false;
    if (const Keyframe* keyframe = target.getKeyframe(db.id.keyframeId)) {
        // Points from the map point to the keyframe that observed it. With the keyframe at the
        // origin and the point at (0, 0, 4), d is (0, 0, -4) and the normal (0, 0, -1). If both
        // coincide there is no direction, and hasNormal stays false.
        const V3 d = keyframe->pose.translation() - point.position;
        const float length = AR::Math::length(d);
        if (length > 0.0f) {
            meta.normal[0] = d[0] / length;
            meta.normal[1] = d[1] / length;
            meta.normal[2] = d[2] / length;
            meta.hasNormal = true;
        }
    }
    return true;
}

// Returns true only the first time a keypoint is seen since mKeypointSeen was last reset, so
// callers can count distinct keypoints. The table grows for an id beyond its end; the addition is
// done in size_t so that it cannot wrap at 32 bits.
bool Relocator::markKeypoint(uint32_t camId) {
    if (camId >= mKeypointSeen.size())
        mKeypointSeen.resize(size_t(camId) + 1, 0);
    if (mKeypointSeen[camId])
        return false;
    mKeypointSeen[camId] = 1;
    return true;
}

// Solves a pose for each target that has matches, and succeeds if at least one solve does. A
// failed target is passed over and the next one is tried, so several poses can result. The last
// target name and map id describe the target tried last, whether or not it gave a pose.
bool Relocator::getPose(const CameraPtr& camera) {
    if (!camera)
        return false;
    const auto fl = camera->getOriginalFocalLength();
    const float f = (fl[0] + fl[1]) / 2.0f;
    const auto& pe = mConfig.PoseEstimator;
    const bool dumping = mConfig.Features.dumpCorrespondenceData;
    // Five pixels in normalised coordinates, using the mean of both focal lengths: 498 and 502
    // give f = 500 and a threshold of 0.01.
    mPoseSolver.inlierThreshold = 5.0f / f;
    mPoseSolver.confidence = 0.98f;
    mPoseSolver.initialOutlierRatio = pe.outlierRate;
    mPoseSolver.minIterations = pe.minIterations;
    mPoseSolver.maxIterations = pe.maxIterations;
    mPoseSolver.minInliers = pe.minInliers;
    mPoseSolver.stereo = false;
    // Read from a fresh solver, because mPoseSolver's own value is overwritten for each target
    // below and would no longer be the default.
    static const uint32_t defaultTestSet = PoseSolver().preCheckCount;
    mInlierRatio = 0.0f;
    if (dumping) {
        mPruning.flags.clear();
        if (pe.minIterations <= 9999)
            AR_LOG_WARNING("Relocator::getPose() - tried to generate pruning data with less than 10K ransac "
                           "iterations. This might be suboptimal");
    }
    for (auto& entry : mCorrespondencesPerTarget) {
        const Target* target = mFeatureSet->getTarget(entry.first);
        if (!target)
            continue;
        mLastTargetName = target->name;
        mLastTargetMapId = target->mMapId;
        const FeatureCorrespondenceVector& matches = entry.second;
        if (dumping)
            mPruning.flags.assign(matches.size(), int8_t(0));
        mPoseCorrespondences.clear();
        // Distinct keypoints, whatever the matches' order: the duplicate
        // filter leaves them by distance, not one keypoint's together.
        mKeypointSeen.assign(mCameraFeatures.size(), 0);
        uint32_t keypoints = 0;
        for (const FeatureCorrespondence& m : matches) {
            PoseCorrespondence c;
            const float nan = std::nanf("");
            c.obj() = V3(nan, nan, nan);
            c.img() = V2(nan, nan);
            if (!convertCorrespondence(m, c, *target)) {
                // A point without a position can never be an inlier; kept, it
                // would only raise the solver's bad-number reports.
                AR_REPORT("success == true");
                continue;
            }
            if (markKeypoint(c.meta().camId))
                ++keypoints;
            mPoseCorrespondences.push_back(c);
        }
        // Counts the converted matches, which can be fewer than matches holds. The solver's inlier
        // indices refer to mPoseCorrespondences, not to matches.
        const uint32_t N = mPoseCorrespondences.size();
        mPoseSolver.preCheckCount = (pe.testSetIsFullSet || dumping) ? N : defaultTestSet;
        mPoseSolver.maxCamId = std::max<uint32_t>(mCameraFeatures.size(), 1);
        mPoseSolver.uniqueCorrespondences = pe.ransacFilterById;
        mPoseSolver.maxPointId = target->mSourcePoints.getMaxId();
        AR::Math::SE3<float> pose;
        // N below minInliers + 3 is refused with its DEBUG line; hypotheses come
        // from the strongest min(N, max(N / 8, 60)).
        if (!mPoseSolver.ransacGuided(mPoseCorrespondences.data(), N, guidedCount(N), pose, 4096, 20))
            continue;
        mRelocatedPoses.insert(std::make_pair(entry.first, pose));
        // One inlier per keypoint.
        mKeypointSeen.assign(mCameraFeatures.size(), 0);
        // One keypoint may match several map points and so appear in several inliers; the first
        // one in the solver's order is kept. The table was reset just before, as it still held the
        // marks from counting keypoints.
        for (uint32_t i : mPoseSolver.bestInliers) {
            const PoseCorrespondence& c = mPoseCorrespondences[i];
            if (!markKeypoint(c.meta().camId))
                continue;
            mInlierIds.push_back(c.meta().pointId);
            mInlierPositions.push_back(c.obj());
        }
        AR_LOG_INFO("Relocator::getPose(): RANSAC succeeded - %zu inliers, %zu unique inliers out of %zu unique "
                    "keypoints with reprojErr of %.2f pix",
                    size_t(mPoseSolver.bestInliers.size()), size_t(mInlierIds.size()), size_t(keypoints),
                    double(mPoseSolver.refiner.error * f));
        mInlierRatio = keypoints ? float(mInlierIds.size()) / float(keypoints) : 0.0f;
        AR_LOG_INFO("Inlier ratio %f, Unique Inlier ratio %f",
                    double(N ? float(mPoseSolver.bestInliers.size()) / float(N) : 0.0f), double(mInlierRatio));
    }
    return !mRelocatedPoses.empty();
}

} // namespace Relocator
