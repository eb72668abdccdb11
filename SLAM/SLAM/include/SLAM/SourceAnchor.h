// SLAM::SourceAnchor: a pose the user placed in the world, kept attached to
// the map: bound to a reference keyframe of its map component, it stores its
// pose relative to that keyframe's camera, so that when optimisation or a
// merge moves the keyframe the anchor moves with it.
//
// With the reference keyframe's pose (world to camera) and inversePose:
//   relativePose = pose * worldPose,  worldPose = inversePose * relativePose.
//
// Threads: no lock of its own. The source map calls update and reanchor under
// its anchor lock while the mapper holds the map exclusively; the reference
// count is thread-safe, and copies (getAnchorsCopy) are private to the caller.
#pragma once

#include "SLAM/SourceKeyframe.h"
#include "SLAM/Types.h"

#include "AR/Common/LockedUUIDGenerator.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/UUID.h"

#include <cstdint>
#include <utility>

namespace SLAM {

class SourceMap;

class SourceAnchor : public AR::Common::RefCounterThreadSafe {
public:
    using IdType = AR::Common::UUID;
    using Ptr = AR::Common::SmartPtr<SourceAnchor>;
    using ConstPtr = AR::Common::SmartPtr<const SourceAnchor>;

    // The id of no anchor: the nil UUID.
    static const IdType InvalidId;

    // An unbound anchor at the map's current revision and newest component.
    SourceAnchor(const Pose& worldPose, const IdType& id, const SourceMap& map);
    // A new object (its own count) with the same values and reference keyframe.
    SourceAnchor(const SourceAnchor& other);
    SourceAnchor& operator=(const SourceAnchor&) = delete;

    static IdType createUniqueId();
    // Bound to the keyframe with the given relative pose (map loading); a null
    // keyframe gives an unbound anchor, with an ERROR line.
    static Ptr create(const IdType& id, SourceKeyframe::ConstPtr keyframe, const Pose& relativePose);

    void updateRevision(const SourceMap& map);
    // Follows the reference keyframe; an unbound anchor logs and keeps its values.
    void update(const SourceMap& map);
    // Another keyframe with the same relative pose (a loaded keyframe found in
    // the map); update then recomputes the world pose.
    void rebind(SourceKeyframe::ConstPtr keyframe) { referenceKeyframe = std::move(keyframe); }
    // Binds the anchor to the keyframe nearest to it among those that see the
    // map point nearest to it, in its own component. Without force a bound
    // anchor whose keyframe is still in the map stays as it is. True when the
    // anchor is bound afterwards; false also for a map without keyframes or
    // map points (a binding then stays).
    bool reanchor(const SourceMap& map, bool force);

    const IdType& getId() const { return id; }
    const Pose& getWorldPose() const { return worldPose; }
    uint32_t getRevision() const { return revision; }
    const SourceKeyframe::ConstPtr& getReferenceKeyframe() const { return referenceKeyframe; }
    const Pose& getRelativePose() const { return relativePose; }
    uint32_t getReferenceRevision() const { return referenceRevision; }
    uint32_t getComponentId() const { return componentId; }

private:
    SourceAnchor(const IdType& id, SourceKeyframe::ConstPtr keyframe, const Pose& relativePose);

    static AR::Common::LockedUUIDGenerator& uuidGenerator();

    IdType id;
    Pose worldPose;
    uint32_t revision = 0;
    SourceKeyframe::ConstPtr referenceKeyframe;
    Pose relativePose;
    uint32_t referenceRevision = 0;
    uint32_t componentId = 0;
};

} // namespace SLAM
