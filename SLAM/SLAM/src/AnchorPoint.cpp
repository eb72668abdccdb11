/*
 * Copies an anchor's identity, revision, world pose and component, and reduces its reference
 * keyframe to a yes-or-no flag.
 */
#include "SLAM/AnchorPoint.h"

#include "SLAM/SourceAnchor.h"

namespace SLAM {

AnchorPoint::AnchorPoint(const SourceAnchor& anchor)
    : uuid(anchor.getId()), revision(anchor.getRevision()), pose(anchor.getWorldPose()),
      component(anchor.getComponentId()), hasReferenceKeyframe(bool(anchor.getReferenceKeyframe())) {}

} // namespace SLAM
