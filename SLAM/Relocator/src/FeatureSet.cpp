/*
 * Keeps the relocaliser's targets, the vocabulary tree their features are filed in, and the
 * matching of a query against leaf contents. New features are described into a keyframe and then
 * go through fileNewFeatures(), which gives them identifiers and, for an active target, a leaf.
 * The tree's leaves hold identifiers, so match() resolves each through getFeature() back to a
 * target, a keyframe and an index. That makes one rule central: a feature must be out of the tree
 * before its keyframe or target goes or its index changes. mNumFeatures is adjusted along with
 * these steps.
 */
#include "Relocator/FeatureSet.h"

#include "Relocator/Kernels.h"
#include "Relocator/UniversalKMeansData.h"

#include "SLAM/SourceKeyframe.h"

#include "AR/CV/Image/ImageOps.h"
#include "AR/Common/Logger.h"

#include "nubo.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Relocator {

namespace {

// Indexed by pass; passOfScale() is the way back, so the two have to change together.
constexpr float PASS_SCALES[4] = {1.0f, 0.66666698f, 0.5f, 0.25f};

bool aligned128(const void* p) { return (reinterpret_cast<size_t>(p) & 127) == 0; }

template <class VECTOR>
void sortByDistance(VECTOR& v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.meta().distance < b.meta().distance; });
}

// The four passes over a keyframe's stack for new-observation messages: level
// 0, its 3:2 reduction into workImage, level 1, and level 2 where asked and
// present. Indices go straight into a keyframe's map or into a record for later.
template <class INDICES>
bool describeMessagePasses(const AR::CV::ImageStackT& images, IFeatureDatabase::MsgObsNewArrayView observations,
                           bool extractLevel2, FeatureExtractor& extractor, AR::CV::Image8& workImage,
                           INDICES& indices, FeatureDBVector& features) {
    // A failed reduction costs pass 1 alone: the other passes still run, and the result is false.
    bool ok = AR::CV::ImageOps::downSampleThreeToTwo(images.level(0), workImage);
    for (int pass = 0; pass < 4; ++pass) {
        const AR::CV::Image8* image = nullptr;
        if (pass == 0)
            image = &images.level(0);
        else if (pass == 1)
            image = ok ? &workImage : nullptr;
        else if (pass == 2)
            image = &images.level(1);
        else if (extractLevel2 && images.numLevels() >= 3)
            image = &images.level(2);
        if (!image)
            continue;
        // The call stands before && ok, so an earlier failure does not keep a later pass from
        // running.
        ok = extractor.getFeaturesDB(*image, observations, PASS_SCALES[pass], pass, indices, features) && ok;
    }
    return ok;
}

} // namespace

FeatureSet::FeatureSet(const Config_Vesk::Config_Relocator& config)
    : mTree(std::make_unique<UnivKMeansTree>()), mDetectorConfig(config.KeypointDetector) {
    // These values file the database features; cameraSearchParams() differs from them only in its
    // ratio of 0.15.
    mSearchParams.mode = 1;
    mSearchParams.maxDistance = 0.3f;
    mSearchParams.stdDevWeight = 0.0f;
    mSearchParams.maxLeaves = 20;
    mSearchParams.ratio = 0.2f;
    mDetector = std::make_unique<AR::CV::FASTHarris>(mDetectorConfig);
}

// The tree is emptied first, because removeAllFeatures() deletes keyframes without touching it. A
// target someone else still refers to then lives on without keyframes.
FeatureSet::~FeatureSet() {
    mTree->clear();
    mTree.reset();
    for (Target::Ptr& target : mTargets)
        target->removeAllFeatures();
    mDetector.reset();
}

bool FeatureSet::loadTree() {
    return loadTree(AR::CV::UniversalKMeansData::universalKmeans4096, AR::CV::UniversalKMeansData::universalKmeans4096Size);
}

// Replaces the whole vocabulary and files the features of active targets anew. It calls the
// target's own activate(), not activateTarget(), so mNumFeatures does not count those features
// twice.
bool FeatureSet::loadTree(const uint8_t* data, uint32_t size) {
    if (!prepareVocabularyTree(*mTree, data, size)) {
        AR_LOG_ERROR("Failed to load internal UniversalKMeansTree");
        return false;
    }
    // Leaf indices of the old tree name other leaves of the new one.
    for (Target::Ptr& target : mTargets)
        if (target->forgetLeafIndices())
            target->activate(*mTree, mSearchParams);
    return true;
}

// Makes an inactive, empty target. Null means that the identifier is in use, no unique id was free
// or the container refused it. The caller does not own the returned pointer and must not use it
// after removeTarget().
Target* FeatureSet::addTarget(const TargetIdentifier& identifier, const char* name) {
    if (getTarget(identifier)) {
        AR_REPORT("false");
        return nullptr;
    }
    Target::Ptr target;
    mCreationMutex.lock();
    // The container needs a unique id no live target uses; the creation
    // count's low byte would repeat (and reach the invalid 255) over many
    // map resets, so the next free one from there is taken.
    uint32_t uniqueId = mCreationCounter & 0xFFu;
    bool found = false;
    // Tries each low byte once and passes over 255. A count of 300 starts at 300 & 255 = 44; if 44
    // belongs to a live target, 45 is next. With 0 to 254 all taken, found stays false.
    for (int attempt = 0; attempt < 256 && !found; ++attempt, uniqueId = (uniqueId + 1) & 0xFFu) {
        if (uniqueId == 0xFFu)
            continue;
        found = true;
        for (const Target::Ptr& t : mTargets)
            if (t->getId().getUniqueId().get() == uniqueId)
                found = false;
        if (found)
            break;
    }
    if (found)
        target = Target::Ptr(new Target(identifier, name, uniqueId));
    ++mCreationCounter;
    mCreationMutex.unlock();
    if (!target || !mTargets.insert(target)) {
        AR_LOG_ERROR("FeatureSet::addTarget() : Failed to insert target");
        AR_REPORT("false");
        return nullptr;
    }
    return target.get();
}

// Only an inactive target may go: its identifiers would otherwise stay in the leaves and lead to
// nothing.
bool FeatureSet::removeTarget(const TargetIdentifier& identifier) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::removeTarget() : Target not found");
        return false;
    }
    if (target->isActive()) {
        AR_LOG_ERROR("FeatureSet::removeTarget() : Target is active - cannot remove");
        return false;
    }
    // A copy, since the target that holds the id can be destroyed by the removal.
    const TargetContainerId id = target->getId();
    return mTargets.remove(id);
}

// The features are counted only after activate() has succeeded, so a repeated call on an active
// target does not add them again.
bool FeatureSet::activateTarget(const TargetIdentifier& identifier) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::activateTarget() : Target not found");
        return false;
    }
    if (!target->activate(*mTree, mSearchParams))
        return false;
    mNumFeatures += uint32_t(target->getNumFeatures());
    return true;
}

bool FeatureSet::deactivateTarget(const TargetIdentifier& identifier) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::deactivateTarget() : Target not found");
        return false;
    }
    if (!target->deactivate(*mTree))
        return false;
    mNumFeatures -= std::min<uint32_t>(mNumFeatures, uint32_t(target->getNumFeatures()));
    return true;
}

bool FeatureSet::isTargetActive(const TargetIdentifier& identifier) const {
    const Target* target = getTarget(identifier);
    return target && target->isActive();
}

unsigned FeatureSet::getNumActiveTargets() const {
    unsigned n = 0;
    for (const Target::Ptr& target : mTargets)
        n += target->isActive() ? 1 : 0;
    return n;
}

// Empties a target for a new map but keeps the target itself, its identifier and its link. It has
// to be inactive, because removeAllFeatures() leaves the tree alone.
bool FeatureSet::resetTarget(const TargetIdentifier& identifier) {
    Target* target = getTarget(identifier);
    if (!target || target->isActive())
        return false;
    target->removeAllFeatures();
    // The map's points went with it; the next map's ids start again.
    target->mSourcePoints.clear();
    return true;
}

Target* FeatureSet::getTarget(const TargetIdentifier& identifier) {
    for (Target::Ptr& target : mTargets)
        if (target->getIdentifier() == identifier)
            return target.get();
    return nullptr;
}

const Target* FeatureSet::getTarget(const TargetIdentifier& identifier) const {
    return const_cast<FeatureSet*>(this)->getTarget(identifier);
}

Target* FeatureSet::getTarget(const std::string& mapName) {
    for (Target::Ptr& target : mTargets)
        if (target->mSourceTargetId == mapName)
            return target.get();
    return nullptr;
}

const Target* FeatureSet::getTarget(const std::string& mapName) const {
    return const_cast<FeatureSet*>(this)->getTarget(mapName);
}

Target* FeatureSet::getTarget(const TargetContainerId& id) const {
    return mTargets[id].get();
}

// Replaces any earlier link. Names should be unique among the targets, since getTarget(mapName)
// returns the first match.
void FeatureSet::linkMapIdTotarget(const TargetIdentifier& identifier, const SourceTargetId& mapName) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::linkMapIdTotarget() : error target [%d,%d] does not exist", int(identifier.upper()),
                     int(identifier.lower()));
        AR_REPORT("false");
        return;
    }
    target->mSourceTargetId = mapName;
}

// The name must match the present link, so a late unlink for an old map leaves a newer link in
// place.
void FeatureSet::unlinkMapIdTotarget(const TargetIdentifier& identifier, const SourceTargetId& mapName) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::unlinkMapIdTotarget() : error target [%d,%d] does not exist",
                     int(identifier.upper()), int(identifier.lower()));
        AR_REPORT("false");
        return;
    }
    if (target->mSourceTargetId != mapName) {
        AR_LOG_ERROR("FeatureSet::unlinkMapIdTotarget() : invalid map id");
        return;
    }
    target->mSourceTargetId.clear();
}

bool FeatureSet::getFeaturesCam(const ImagePyramid& pyramid, const CameraPtr& camera, bool extractLevel2,
                                FeatureCamVector& features) {
    return mExtractor.getFeaturesCam(pyramid, camera, *mDetector, extractLevel2, true, features);
}

// Recovers the pass from a feature's scale. 1 and 0.5 are exact in binary and can be compared
// directly; two thirds is not and gets a tolerance. Any other scale, 0.25 among them, counts as
// pass 3.
int FeatureSet::passOfScale(float scale) {
    if (scale == 1.0f)
        return 0;
    if (std::fabs(scale - 0.666667f) < 1e-4f)
        return 1;
    if (scale == 0.5f)
        return 2;
    return 3;
}

// Gives the features from index from on their identifiers and, in an active target, their leaves;
// in an inactive one the leaves wait for activation. mapPointIndices must already hold their
// entries, because dropping a refused feature corrects them. With dropRefused false a refused
// feature stays, with INVALID_INDEX as its leaf.
void FeatureSet::fileNewFeatures(Target& target, Keyframe& keyframe, uint32_t from, bool dropRefused) {
    uint32_t i = from;
    while (i < keyframe.features.size()) {
        FeatureDB& feature = keyframe.features[i];
        feature.id.keyframeId = keyframe.keyframeId;
        feature.id.featureIndex = uint16_t(i);
        feature.id.targetId = target.getId();
        feature.inlier = 1;
        if (target.isActive()) {
            float distance = 0.0f;
            // An index the identifier cannot hold is refused like a full leaf.
            feature.leafIndex = i <= FeatureIdentifier::MAX_FEATURE_INDEX
                                    ? mTree->store(feature, feature.id, &distance, mSearchParams)
                                    : UnivKMeansTree::INVALID_INDEX;
            if (feature.leafIndex == UnivKMeansTree::INVALID_INDEX && dropRefused) {
                // The keyframe must not keep a feature no query can find:
                // take it out and move the last feature into its place.
                const int pass = passOfScale(feature.scale);
                // Has to come before the move: feature refers to slot i, which holds another
                // feature afterwards.
                keyframe.mapPointIndices[feature.mapPointId][pass] = 0xFFFFFFFFu;
                const uint32_t last = keyframe.features.size() - 1;
                if (i != last) {
                    // The last feature has not been filed yet, so no leaf holds its old index.
                    // With 13 features and slot 10 refused, feature 12 moves to slot 10 and 12
                    // features remain.
                    keyframe.features[i] = keyframe.features[last];
                    FeatureDB& moved = keyframe.features[i];
                    keyframe.mapPointIndices[moved.mapPointId][passOfScale(moved.scale)] = i;
                }
                keyframe.features.pop_back();
                // i stays, so the moved feature is filed next under its new index.
                continue;
            }
        }
        ++i;
    }
    // Comes last, so dropped features do not enter the point storage's counts.
    target.countNewFeatures(keyframe, from);
}

// Describes the observations of a mapper keyframe into the target, making the keyframe if it is
// new. Pose, camera and the other values are refreshed even when the call then returns false
// because the image is empty or the keyframe already has features.
bool FeatureSet::addFromKeyframe(const TargetIdentifier& identifier, const SLAM::SourceKeyframe& source,
                                 const FeatureExtractor::MapPointSet& points, bool extractLevel2) {
    const AR::CV::ImageStackT::Ptr& images = source.getCameraImage();
    Target* target = getTarget(identifier);
    if (!images || images->numLevels() < 2 || !target)
        return false;
    const SourceKeyframeId keyframeId = source.getId().getUniqueId().get();
    Keyframe* keyframe = target->getKeyframe(keyframeId);
    if (!keyframe) {
        keyframe = new Keyframe();
        // addKeyframe() takes the keyframe over only when it returns true; otherwise it is still
        // ours to delete.
        if (!target->addKeyframe(keyframeId, keyframe)) {
            delete keyframe;
            return false;
        }
    }
    // The mapper keeps world-to-camera poses; the relocaliser camera-to-map.
    keyframe->pose = source.getInversePose();
    keyframe->keyframeId = keyframeId;
    keyframe->camera = source.getCamera() ? CameraPtr(source.getCamera(), &source.getIntrinsicCamera()) : CameraPtr();
    keyframe->velocity = source.velocity;
    keyframe->mapComponent = source.getMapComponent();
    keyframe->cameraId = source.getCameraIndex();
    if (source.isCamerImageEmpty())
        return false;
    if (keyframe->features.size() != 0) {
        AR_LOG_WARNING("FeatureSet::addFromKeyframe(): This function must only be called on empty keyframes!");
        return false;
    }
    // A starting capacity, not a limit: four passes over 100 observations can give 400 features,
    // and 300 are reserved.
    reserveAtLeast(keyframe->features, 3 * source.getObservations().size());
    const SLAM::SourceKeyframe::ObservationVector& observations = source.getObservations();
    bool ok = true;
    for (int pass = 0; pass < 4; ++pass) {
        const AR::CV::Image8* image = nullptr;
        if (pass == 0) {
            image = &images->level(0);
        } else if (pass == 1) {
            if (!AR::CV::ImageOps::downSampleThreeToTwo(images->level(0), mWorkImage)) {
                ok = false;
                continue;
            }
            image = &mWorkImage;
        } else if (pass == 2) {
            image = &images->level(1);
        } else {
            // Level 2 only where the keyframe has one.
            if (!extractLevel2 || images->numLevels() < 3)
                continue;
            image = &images->level(2);
        }
        ok = mExtractor.getFeaturesDB(*image, observations, points, source.getId(), PASS_SCALES[pass], pass,
                                      keyframe->mapPointIndices, keyframe->features, target->mSourcePoints) &&
             ok;
    }
    fileNewFeatures(*target, *keyframe, 0, false);
    mNumFeatures += keyframe->features.size();
    return ok;
}

// Appends features described from the images the keyframe itself holds; without at least two
// levels it returns false and changes nothing.
bool FeatureSet::addToKeyframe(Target* target, SourceKeyframeId keyframeId,
                               IFeatureDatabase::MsgObsNewArrayView observations, bool extractLevel2) {
    if (!target)
        return false;
    Keyframe* keyframe = target->getKeyframe(keyframeId);
    if (!keyframe || !keyframe->images || keyframe->images->numLevels() < 2)
        return false;
    const AR::CV::ImageStackT& images = *keyframe->images;
    if (images.level(0).width() == 0 || images.level(0).height() == 0)
        return false;
    // Splits the list: features below first were filed by earlier calls and are not touched, those
    // from first on are new.
    const uint32_t first = keyframe->features.size();
    reserveAtLeast(keyframe->features, first + 3 * observations.size());
    const bool ok = describeMessagePasses(images, observations, extractLevel2, mExtractor, mWorkImage,
                                          keyframe->mapPointIndices, keyframe->features);
    fileNewFeatures(*target, *keyframe, first, true);
    mNumFeatures += keyframe->features.size() - first;
    return ok;
}

// Does the describing part of addToKeyframe() ahead of time and touches no member of the set, so
// it can run beside the set's other calls if extractor and workImage are the caller's own.
// prepared.images must be set before; unusable images leave described false and ok true.
void FeatureSet::prepareForKeyframe(IFeatureDatabase::MsgObsNewArrayView observations, bool extractLevel2,
                                    FeatureExtractor& extractor, AR::CV::Image8& workImage,
                                    PreparedFeatures& prepared) {
    const AR::CV::ImageStackT* images = prepared.images.get();
    prepared.features.clear();
    prepared.indices.clear();
    prepared.ok = true;
    prepared.described = false;
    if (!images || images->numLevels() < 2 || images->level(0).width() == 0 || images->level(0).height() == 0)
        return;
    reserveAtLeast(prepared.features, 3 * observations.size());
    reserveAtLeast(prepared.indices, 3 * observations.size());
    prepared.ok = describeMessagePasses(*images, observations, extractLevel2, extractor, workImage, prepared.indices,
                                        prepared.features);
    prepared.described = true;
}

// Takes over features described earlier. They are used only if they came from the very image stack
// the keyframe holds now; otherwise everything is described afresh from the observations.
bool FeatureSet::addToKeyframe(Target* target, SourceKeyframeId keyframeId,
                               IFeatureDatabase::MsgObsNewArrayView observations, bool extractLevel2,
                               const PreparedFeatures& prepared) {
    if (!target)
        return false;
    Keyframe* keyframe = target->getKeyframe(keyframeId);
    if (!keyframe || !keyframe->images || keyframe->images->numLevels() < 2)
        return false;
    if (!prepared.described || prepared.images.get() != keyframe->images.get())
        return addToKeyframe(target, keyframeId, observations, extractLevel2);
    const uint32_t first = keyframe->features.size();
    reserveAtLeast(keyframe->features, first + 3 * observations.size());
    for (const FeatureDB& feature : prepared.features)
        keyframe->features.push_back(feature);
    // Prepared indices count from 0, so they are shifted: with first at 40, record index 2 becomes
    // 42. A later record for the same point and pass replaces the earlier one, as in direct
    // description.
    for (const IndexRecord& record : prepared.indices)
        keyframe->mapPointIndices[record.mapPointId][record.pass] = first + record.index;
    fileNewFeatures(*target, *keyframe, first, true);
    mNumFeatures += keyframe->features.size() - first;
    return prepared.ok;
}

bool FeatureSet::releaseKeyframe(Target* target, SourceKeyframeId keyframeId) {
    if (!mTree || !target)
        return false;
    const size_t n = target->removeKeyframe(keyframeId, *mTree);
    mNumFeatures -= std::min<uint32_t>(mNumFeatures, uint32_t(n));
    return true;
}

bool FeatureSet::releaseKeyframe(const TargetIdentifier& identifier, SourceKeyframeId keyframeId) {
    Target* target = getTarget(identifier);
    if (!target) {
        AR_LOG_ERROR("FeatureSet::releaseKeyframe() : target is null");
        AR_REPORT("false");
        return false;
    }
    return releaseKeyframe(target, keyframeId);
}

// Follows an identifier to its feature. The pointer leads into the keyframe's list and is good
// only until that list changes or the keyframe goes; null means that a link of the chain is
// missing.
const FeatureDB* FeatureSet::getFeature(const FeatureIdentifier& id) const {
    // Only the slot the identifier carries is used: the unique-id lookup
    // would write the container's cache, and several matching jobs read here
    // at once. Identifiers filed in the tree always carry their slot.
    const Target* target = nullptr;
    if (id.targetId.isSlotAndUniqueIdValid() && uint32_t(id.targetId.getSlot().get()) < mTargets.getNumSlots())
        target = mTargets[id.targetId].get();
    const Keyframe* keyframe = target ? target->getKeyframe(id.keyframeId) : nullptr;
    if (!keyframe) {
        AR_REPORT("id.targetId.isSlotAndUniqueIdValid() && keyframe != NULL");
        return nullptr;
    }
    if (!AR_CHECK(id.featureIndex < keyframe->features.size()))
        return nullptr;
    return &keyframe->features[id.featureIndex];
}

// Compares one camera feature with the identifiers in the blocks and appends up to
// MAX_MATCHES_PER_QUERY matches to results. blocks and counts run in parallel: blocks[i] holds
// counts[i] identifiers. Returns the number of identifiers taken up, whether or not they resolved
// or matched.
size_t FeatureSet::match(const FeatureCam* feature, const BlockVector& blocks, const CountVector& counts,
                         float threshold, FeatureCorrespondenceVector& scratch, FeatureCorrespondenceVector& results,
                         FeatureCorrespondenceVector* second) const {
    // The checks write through a raw pointer, so scratch gets its full size at the start and is
    // cut to the matches found at the end.
    scratch.resize(MATCH_SCRATCH_SIZE);
    if (scratch.size() != MATCH_SCRATCH_SIZE || !feature)
        return 0;
    FeatureCorrespondence* out = scratch.data();
    int count = 0;
    size_t examined = 0;
    FeatureGroup group;
    if (!aligned128(feature)) {
        AR_REPORT("0 == (reinterpret_cast<size_t>(feature) & 127)");
        AR_REPORT("0 == (reinterpret_cast<size_t>(feature->descriptor.get()) & 127)");
    }
    bool vectorPath = false;
    // The vector path is taken only while the lock is held with the value 1. A lock won with
    // another value is given back at once, so from here on vectorPath also says whether an unlock
    // is due.
    if (nubo_kpe_try_lock(1) == 0) {
        vectorPath = nubo_kpe_get_lock_val() == 1;
        if (!vectorPath)
            nubo_kpe_unlock();
    }
    const uint32_t numBlocks = std::min(blocks.size(), counts.size());
    auto resolve = [&](const FeatureIdentifier& id) -> const FeatureDB* {
        const FeatureDB* f = getFeature(id);
        if (f && !aligned128(f)) {
            AR_REPORT("0 == (reinterpret_cast<size_t>(feat) & 127)");
            AR_REPORT("0 == (reinterpret_cast<size_t>(feat->descriptor.get()) & 127)");
        }
        return f;
    };
    // Assumes the worst, that all n new candidates and all gathered but unchecked ones match, and
    // stops before the scratch could run over.
    auto overflows = [&](uint32_t n, uint32_t waiting) {
        if (uint64_t(count) + n + waiting <= MATCH_SCRATCH_SIZE)
            return false;
        AR_LOG_WARNING("%d+%zu=%zu exceeding allocated size %zu for tmp buffer", count, size_t(n),
                       size_t(count) + size_t(n), size_t(MATCH_SCRATCH_SIZE));
        return true;
    };
    if (!vectorPath) {
        const int32_t correction = descriptorCorrection(feature->descriptor);
        for (uint32_t i = 0; i < numBlocks; ++i) {
            const uint32_t n = counts[i];
            // Added before the overflow test, so the block that ends the loop is counted too.
            examined += n;
            if (overflows(n, group.size()))
                break;
            for (uint32_t j = 0; j < n; ++j) {
                const FeatureDB* f = resolve(blocks[i][j]);
                if (!f)
                    continue;
                group.push_back(f);
                // Groups run across block ends; one that is not full waits for the next block or
                // for the check after the loops.
                if (group.size() == 4) {
                    checkFeature(feature, group, threshold, out, count, correction);
                    group.clear();
                }
            }
        }
    } else {
        // Three groups of four in flight: a completed group's partial
        // products are computed while the group two before it is finished.
        const FeatureDB* ring[3][4];
        int32_t partials[3][4];
        const FeatureDB* current[4];
        uint32_t inCurrent = 0, gathered = 0;
        for (uint32_t i = 0; i < numBlocks; ++i) {
            const uint32_t n = counts[i];
            examined += n;
            // At most two full groups are still unchecked, plus the group being filled: 5 gathered
            // and 3 in current make 4 * 2 + 3 = 11.
            const uint32_t waiting = 4 * std::min<uint32_t>(gathered, 2) + inCurrent;
            if (overflows(n, waiting))
                break;
            for (uint32_t j = 0; j < n; ++j) {
                const FeatureDB* f = resolve(blocks[i][j]);
                if (!f)
                    continue;
                current[inCurrent++] = f;
                if (inCurrent < 4)
                    continue;
                // With gathered at 5 the new group goes to slot 2, and w = (5 - 2) % 3 = 0
                // finishes group 3, while group 4 waits in slot 1.
                const uint32_t slot = gathered % 3;
                std::memcpy(ring[slot], current, sizeof(current));
                if (gathered < 2) {
                    partialDotProducts32x4(feature->descriptor, ring[slot], partials[slot]);
                } else {
                    const uint32_t w = (gathered - 2) % 3;
                    checkFeature_kpe_asm(feature, ring[w], partials[w], threshold, ring[slot], partials[slot], out,
                                         count);
                }
                ++gathered;
                inCurrent = 0;
            }
        }
        // Finishes the groups still in flight. After 6 groups these are 4 and 5, in slots 1 and 2;
        // after a single one it is group 0.
        for (uint32_t g = gathered >= 2 ? gathered - 2 : 0; g < gathered; ++g)
            checkFeatureUsing32DotProductInKPE(feature, ring[g % 3], partials[g % 3], threshold, out, count);
        // Released only after the last vector kernel; the up to three features left over go to the
        // plain check below.
        nubo_kpe_unlock();
        for (uint32_t k = 0; k < inCurrent; ++k)
            group.push_back(current[k]);
    }
    checkFeature(feature, group, threshold, out, count);
    scratch.resize(uint32_t(count));
    const uint32_t n = uint32_t(count);
    if (n == 0)
        return examined;
    // Sorted only when something has to be cut; otherwise the matches keep the order in which they
    // were found, and second is left as it came in.
    if (n > MAX_MATCHES_PER_QUERY) {
        sortByDistance(scratch);
        if (second) {
            second->clear();
            reserveAtLeast(*second, n - MAX_MATCHES_PER_QUERY);
            for (uint32_t k = MAX_MATCHES_PER_QUERY; k < n; ++k)
                second->push_back(scratch[k]);
        }
    }
    const uint32_t kept = std::min(n, MAX_MATCHES_PER_QUERY);
    for (uint32_t k = 0; k < kept; ++k) {
        FeatureCorrespondence c = scratch[k];
        // The number before the cut, so a kept match still tells how many there were.
        c.meta().numMatches = n;
        results.push_back(c);
    }
    return examined;
}

// The same for a database feature, without the vector path and without a fixed scratch size, so no
// block is left out. Features marked as outliers are passed over, yet they count in the returned
// total.
uint32_t FeatureSet::match(const FeatureDB* query, const BlockVector& blocks, const CountVector& counts,
                           float threshold, DBFeatureCorrespondenceVector& scratch,
                           DBFeatureCorrespondenceVector& results, DBFeatureCorrespondenceVector* rejected) const {
    scratch.clear();
    uint32_t total = 0;
    if (!query)
        return 0;
    FeatureGroup group;
    const uint32_t numBlocks = std::min(blocks.size(), counts.size());
    for (uint32_t i = 0; i < numBlocks; ++i) {
        for (uint32_t j = 0; j < counts[i]; ++j) {
            const FeatureDB* f = getFeature(blocks[i][j]);
            if (!f || !f->inlier)
                continue;
            group.push_back(f);
            if (group.size() == 4) {
                checkFeature(query, group, threshold, scratch);
                group.clear();
            }
        }
        total += counts[i];
    }
    checkFeature(query, group, threshold, scratch);
    const uint32_t n = scratch.size();
    if (n == 0)
        return total;
    if (n > MAX_MATCHES_PER_QUERY) {
        sortByDistance(scratch);
        if (rejected) {
            rejected->clear();
            for (uint32_t k = MAX_MATCHES_PER_QUERY; k < n; ++k)
                rejected->push_back(scratch[k]);
        }
        scratch.resize(MAX_MATCHES_PER_QUERY);
    }
    for (DBFeatureCorrespondence c : scratch) {
        c.meta().numMatches = n;
        results.push_back(c);
    }
    return total;
}

} // namespace Relocator
