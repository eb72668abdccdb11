/*
 * Holds the keyframes of one map target and files their features in a vocabulary tree shared
 * through the calls. Activation stamps each feature with its identifier and stores it in a leaf;
 * the leaf index remembered in the feature is what later finds it again for removal or quick
 * refiling. The target owns its keyframes as raw pointers and deletes them itself. Deletion also
 * takes their features off the per-point counts in mSourcePoints, so additions and removals must
 * stay balanced.
 */
#include "Relocator/Target.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

namespace Relocator {

// One map point can have up to four features in a keyframe, and all four slots are checked since
// an empty slot need not be the last. An unknown map point is ignored.
void Keyframe::setFeatureInlier(unsigned int mapPointId, bool inlier) {
    const auto it = mapPointIndices.find(mapPointId);
    if (it == mapPointIndices.end())
        return;
    for (int pass = 0; pass < 4; ++pass) {
        const uint32_t index = it->second[pass];
        // Indices are unsigned here: "none" is all ones, like a negative index.
        if (index < features.size())
            features[index].inlier = inlier ? 1 : 0;
    }
}

// Only the low 8 bits of uniqueId are kept, so 258 becomes 2; ids must stay within 0 to 255 to
// remain distinct. A null name becomes an empty string.
Target::Target(const TargetIdentifier& identifier, const char* targetName, unsigned int uniqueId)
    : name(targetName ? targetName : ""),
      mOwnId(IdTypes::T_UniqueId(uint8_t(uniqueId & 0xFFu)), TargetContainerId::INVALID_SLOT),
      mIdentifier(identifier) {}

// Frees the keyframes without access to the tree. Identifiers filed there are not taken out, so
// deactivate first if the tree lives on.
Target::~Target() { removeAllFeatures(); }

// Files the features present at this moment. A second call while active is refused, so it cannot
// be used to file keyframes added since.
bool Target::activate(UnivKMeansTree& tree, const SearchParams& params) {
    if (mActive) {
        AR_LOG_ERROR("Target::activate() : Target is active - cannot activate again");
        return false;
    }
    AR::Common::Timing timing;
    timing.beginSection(true);
    const uint32_t numLeaves = tree.getNumLeaves();
    for (auto& entry : mKeyframes) {
        Keyframe* keyframe = entry.second;
        if (!keyframe)
            continue;
        for (uint32_t i = 0; i < keyframe->features.size(); ++i) {
            FeatureDB& feature = keyframe->features[i];
            // The identifier must be complete before the feature is stored, because removal later
            // looks for this same id in the leaf.
            feature.id.keyframeId = keyframe->keyframeId;
            feature.id.featureIndex = uint16_t(i);
            feature.id.targetId = mOwnId;
            // An index beyond the limit cannot be represented in the identifier, so the feature
            // stays out of the tree and is marked as unfiled.
            if (i > FeatureIdentifier::MAX_FEATURE_INDEX) {
                feature.leafIndex = UnivKMeansTree::INVALID_INDEX;
                continue;
            }
            if (feature.leafIndex != UnivKMeansTree::INVALID_INDEX) {
                // Filed before: straight back into the same leaf.
                if (feature.leafIndex < numLeaves)
                    tree.storeIndex(tree.lNodes[feature.leafIndex], feature.id);
                continue;
            }
            float distance = 0.0f;
            feature.leafIndex = tree.store(feature, feature.id, &distance, params);
        }
    }
    AR_LOG_INFO("Target::activate() : %.1lf ms to activate target", double(timing.getDuration(true)) * 1000.0);
    mActive = true;
    return true;
}

// Takes the identifiers out of the tree but leaves leafIndex set in the features, so the next
// activate can refile them without searching for a leaf.
bool Target::deactivate(UnivKMeansTree& tree) {
    if (!mActive) {
        AR_LOG_ERROR("Target::deactivate() : Target is not active");
        return false;
    }
    AR::Common::Timing timing;
    timing.beginSection(true);
    for (auto& entry : mKeyframes) {
        Keyframe* keyframe = entry.second;
        if (!keyframe) {
            AR_LOG_ERROR("Target::deactivate(): map->iter (*).second is null");
            continue;
        }
        for (const FeatureDB& feature : keyframe->features)
            tree.remove(feature.leafIndex, feature.id);
    }
    AR_LOG_INFO("Target::deactivate() : %.1lf ms to deactivate target",
                double(timing.getDurationMilliseconds(true)));
    mActive = false;
    return true;
}

// Counts stored features whether or not they were filed in the tree.
size_t Target::getNumFeatures() const {
    size_t n = 0;
    for (const auto& entry : mKeyframes) {
        if (!entry.second) {
            AR_LOG_ERROR("Relocator::Target::getNumFeatures(): map iter (*).second is null");
            continue;
        }
        n += entry.second->features.size();
    }
    return n;
}

// Takes ownership only when it returns true; after false the caller still owns the keyframe. Its
// keyframeId must equal id, since activation copies keyframeId into the features and lookups then
// use it as the map key.
bool Target::addKeyframe(SourceKeyframeId id, Keyframe* keyframe) {
    if (mKeyframes.find(id) != mKeyframes.end()) {
        AR_LOG_WARNING("Target::addKeyframe(): Skipped adding keyframe features because they already exists - "
                       "Keyframe uniqueId: %u",
                       unsigned(id));
        return false;
    }
    if (!keyframe)
        return false;
    mKeyframes[id] = keyframe;
    countNewFeatures(*keyframe, 0);
    return true;
}

// Creates a keyframe without features, so there is nothing to count yet. Features appended later
// need countNewFeatures from the first new index, because deletion takes one count off for each
// feature.
bool Target::addKeyframe(SourceKeyframeId id, const Pose& pose, const CameraPtr& camera, const CameraImage& images,
                         const CameraVelocityF& velocity, uint32_t mapComponent, uint32_t cameraId) {
    if (mKeyframes.find(id) != mKeyframes.end()) {
        AR_LOG_WARNING("Target::addKeyframe(): Skipping keyframe %d because it already exists", int(id));
        return false;
    }
    Keyframe* keyframe = new Keyframe();
    keyframe->keyframeId = id;
    keyframe->pose = Pose();
    keyframe->pose = pose;
    keyframe->camera = camera;
    keyframe->images = images;
    keyframe->velocity = velocity;
    keyframe->mapComponent = mapComponent;
    keyframe->cameraId = cameraId;
    mKeyframes[id] = keyframe;
    return true;
}

// Works only on an active target. Returns the number of features deleted, so 0 can mean inactive,
// unknown id or a keyframe without features.
size_t Target::removeKeyframe(SourceKeyframeId id, UnivKMeansTree& tree) {
    if (!mActive)
        return 0;
    auto it = mKeyframes.find(id);
    if (it == mKeyframes.end() || !it->second)
        return 0;
    Keyframe* keyframe = it->second;
    for (const FeatureDB& feature : keyframe->features) {
        // A feature the tree refused was never filed.
        if (feature.leafIndex == UnivKMeansTree::INVALID_INDEX)
            continue;
        FeatureIdentifier made = feature.id;
        const bool found = tree.remove(feature.leafIndex, made);
        AR_ASSERT(found);
    }
    // The size is read before the keyframe is deleted, and the tree entries are removed before
    // that too, since both need the feature list.
    const size_t n = keyframe->features.size();
    deleteKeyframe(keyframe);
    mKeyframes.erase(it);
    return n;
}

// Leaves mActive as it is and does not touch the tree.
void Target::removeAllFeatures() {
    for (auto& entry : mKeyframes)
        deleteKeyframe(entry.second);
    mKeyframes.clear();
}

void Target::countNewFeatures(const Keyframe& keyframe, uint32_t from) {
    for (uint32_t i = from; i < keyframe.features.size(); ++i)
        mSourcePoints.addFeature(keyframe.features[i].mapPointId);
}

void Target::deleteKeyframe(Keyframe* keyframe) {
    if (!keyframe)
        return;
    for (const FeatureDB& feature : keyframe->features)
        mSourcePoints.removeFeature(feature.mapPointId);
    delete keyframe;
}

// Leaf numbers are valid only for the tree that assigned them, so they must be dropped before the
// target is activated on another one. Returns whether the target was active, telling the caller if
// it needs activating again.
bool Target::forgetLeafIndices() {
    for (auto& entry : mKeyframes)
        if (entry.second)
            for (FeatureDB& feature : entry.second->features)
                feature.leafIndex = UnivKMeansTree::INVALID_INDEX;
    const bool wasActive = mActive;
    mActive = false;
    return wasActive;
}

// Null means that the id is unknown or that its entry holds no keyframe.
Keyframe* Target::getKeyframe(SourceKeyframeId id) {
    auto it = mKeyframes.find(id);
    return it == mKeyframes.end() ? nullptr : it->second;
}

const Keyframe* Target::getKeyframe(SourceKeyframeId id) const {
    auto it = mKeyframes.find(id);
    return it == mKeyframes.end() ? nullptr : it->second;
}

} // namespace Relocator
