// Relocator::Target: the relocaliser's copy of one map: its keyframes, each
// with its database features, and a store of map-point positions that counts
// the features of each point. Inactive, a
// target's features live only in its keyframes; active, every feature is also
// filed in a leaf of the vocabulary tree, which is how queries find it.
// Activation and deactivation are whole-target operations; keyframes can be
// removed one at a time while the target is active.
//
// Relocator::Keyframe: one keyframe of a target, owned by it.
//
// No lock: the feature set's owner serialises every call under the feature
// set's mutex; only the reference count is thread-safe.
#pragma once

#include "Relocator/FeatureExtractor.h"
#include "Relocator/Identifiers.h"
#include "Relocator/VocabularyTree.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/RefCounter.h"

#include <cstdint>
#include <string>

namespace Relocator {

using CameraImage = AR::Common::SmartPtr<AR::CV::ImageStackT>;
using CameraVelocityF = AR::CV::CameraVelocity<float>;

class Keyframe {
public:
    Keyframe() = default;
    Keyframe(const Keyframe&) = delete;
    Keyframe& operator=(const Keyframe&) = delete;

    // Sets the inlier flag of every feature that observes the map point; a
    // point the keyframe does not see changes nothing.
    void setFeatureInlier(unsigned int mapPointId, bool inlier);
    size_t getNumFeatures() const { return features.size(); }

    FeatureDBVector features;
    MapPtIdIndicesMap mapPointIndices;
    SourceKeyframeId keyframeId = INVALID_KEYFRAME_ID;
    Pose pose; // camera to map
    CameraImage images;
    CameraPtr camera;
    CameraVelocityF velocity{};
    uint32_t revision = 0;
    // Passed through from the map's keyframe message.
    uint32_t mapComponent = 0;
    uint32_t cameraId = 0;
};

class Target : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<Target>;
    using KeyframeMap = AR::Common::FlatMap<uint16_t, Keyframe*>;
    // The map id of a target that has not been sent one.
    static constexpr uint16_t NO_MAP_ID = 0xFFFF;

    // Inactive and empty; the container's unique id is the low byte of uniqueId.
    Target(const TargetIdentifier& identifier, const char* name, unsigned int uniqueId);
    ~Target() override;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Files every feature in the tree (a feature that was filed before goes
    // straight back to its old leaf). False, with an ERROR line, when active.
    bool activate(UnivKMeansTree& tree, const SearchParams& params);
    // Takes every feature out of the tree; each keeps its leaf index. False,
    // with an ERROR line, when not active.
    bool deactivate(UnivKMeansTree& tree);

    size_t getNumFeatures() const;
    // Takes ownership of a keyframe built by the caller; false (the caller
    // keeps it) when the id is present.
    bool addKeyframe(SourceKeyframeId id, Keyframe* keyframe);
    // A keyframe without features from these values; false when the id is present.
    bool addKeyframe(SourceKeyframeId id, const Pose& pose, const CameraPtr& camera, const CameraImage& images,
                     const CameraVelocityF& velocity, uint32_t mapComponent, uint32_t cameraId);
    // Removes one keyframe of an active target with its tree entries; the
    // number of features it had (0 when nothing was removed).
    size_t removeKeyframe(SourceKeyframeId id, UnivKMeansTree& tree);
    // Deletes every keyframe; the tree is not touched.
    void removeAllFeatures();
    // The keyframe's features from index from on are the point storage's.
    void countNewFeatures(const Keyframe& keyframe, uint32_t from);
    // Every feature's cached leaf index forgotten and the target inactive:
    // after the tree was replaced the old indices name other leaves. Returns
    // whether the target was active.
    bool forgetLeafIndices();

    Keyframe* getKeyframe(SourceKeyframeId id);
    const Keyframe* getKeyframe(SourceKeyframeId id) const;
    size_t getNumKeyframes() const { return mKeyframes.size(); }
    const KeyframeMap& getKeyframes() const { return mKeyframes; }

    TargetContainerId& getId() { return mOwnId; }
    const TargetContainerId& getId() const { return mOwnId; }
    const TargetIdentifier& getIdentifier() const { return mIdentifier; }
    bool isActive() const { return mActive; }

    std::string name;
    SourceTargetId mSourceTargetId;
    uint16_t mMapId = NO_MAP_ID;
    SourcePointStorage mSourcePoints;
    // The map's inlier centroid in map coordinates, set by the rebuild.
    AR::Math::Vector<float, 3> mCenter;

private:
    // The keyframe goes, and its features with it from the point storage.
    void deleteKeyframe(Keyframe* keyframe);

    bool mActive = false;
    TargetContainerId mOwnId;
    TargetIdentifier mIdentifier;
    KeyframeMap mKeyframes;
};

} // namespace Relocator
