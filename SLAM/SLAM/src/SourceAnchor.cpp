/*
 * Keeps a world pose attached to a map by expressing it relative to a reference keyframe. When the
 * keyframe moves, update() derives the world pose anew from the keyframe pose and the stored
 * relative pose. reanchor() chooses the reference: it looks for the nearest map point seen from
 * the anchor's component, then for the nearest keyframe that sees it. An anchor made from a world
 * pose has no reference at first, so reanchor() must succeed before update() can work.
 */
#include "SLAM/SourceAnchor.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

namespace SLAM {

const SourceAnchor::IdType SourceAnchor::InvalidId = AR::Common::UUID();

namespace {
// Squared distances order the same way as real ones, so the root can be spared.
float squaredDistance(const AR::Math::Vec3F& a, const AR::Math::Vec3F& b) {
    const AR::Math::Vec3F d = a - b;
    return AR::Math::dot(d, d);
}
} // namespace

AR::Common::LockedUUIDGenerator& SourceAnchor::uuidGenerator() {
    // Created on first use; the language makes this initialisation happen once even when several
    // threads arrive together.
    static AR::Common::LockedUUIDGenerator generator;
    return generator;
}

SourceAnchor::SourceAnchor(const Pose& worldPose_, const IdType& id_, const SourceMap& map)
    : id(id_), worldPose(worldPose_), revision(map.getMapRevision()), componentId(map.getConnCompLatestId()) {}

// The reference counter base is built afresh, so the copy starts its own count instead of taking
// over the holders of the other anchor.
SourceAnchor::SourceAnchor(const SourceAnchor& other)
    : AR::Common::RefCounterThreadSafe(), id(other.id), worldPose(other.worldPose), revision(other.revision),
      referenceKeyframe(other.referenceKeyframe), relativePose(other.relativePose),
      referenceRevision(other.referenceRevision), componentId(other.componentId) {
    if (!referenceKeyframe) {
        referenceRevision = 0;
        AR_LOG_DEBUG("SourceAnchor copy created without reference keyframe");
    }
}

// The world pose is not computed here; update() derives it from the two stored values.
SourceAnchor::SourceAnchor(const IdType& id_, SourceKeyframe::ConstPtr keyframe, const Pose& relativePose_)
    : id(id_), referenceKeyframe(keyframe), relativePose(relativePose_) {
    if (!keyframe) {
        AR_LOG_ERROR("SourceAnchor::SourceAnchor: null pKf pointer");
        return;
    }
    componentId = keyframe->getMapComponent();
}

SourceAnchor::IdType SourceAnchor::createUniqueId() { return uuidGenerator()(); }

SourceAnchor::Ptr SourceAnchor::create(const IdType& id, SourceKeyframe::ConstPtr keyframe, const Pose& relativePose) {
    return Ptr(new SourceAnchor(id, keyframe, relativePose));
}

void SourceAnchor::updateRevision(const SourceMap& map) { revision = map.getMapRevision(); }

void SourceAnchor::update(const SourceMap& map) {
    if (!referenceKeyframe) {
        AR_LOG_ERROR("SourceAnchor::update failed.  Anchor [%s] has no reference keyframe.", id.str().c_str());
        return;
    }
    componentId = referenceKeyframe->getMapComponent();
    // The anchor's revision moves only when the keyframe's has changed, while component and world
    // pose are refreshed on every successful call.
    if (referenceRevision != referenceKeyframe->revision) {
        revision = map.getMapRevision();
        referenceRevision = referenceKeyframe->revision;
    }
    worldPose = referenceKeyframe->getInversePose() * relativePose;
}

bool SourceAnchor::reanchor(const SourceMap& map, bool force) {
    const SourceKeyframeSet& keyframes = map.getKeyframeSet();
    if (keyframes.size() == 0 || map.getNumMapPoints() == 0)
        return false;
    // Without force, a reference that is still in the map is kept and its relative pose stays
    // valid.
    if (!force && referenceKeyframe && keyframes.getKeyframe(referenceKeyframe->getId()))
        return true;
    // From here on, a false result leaves the anchor without a reference keyframe, and update()
    // will refuse to run until a later call succeeds.
    referenceKeyframe.reset();

    // A keyframe of this component that sees the point.
    const auto inComponent = [&](const KeyframeId& kfId) -> const SourceKeyframe* {
        const SourceKeyframe* k = keyframes.getKeyframe(kfId);
        return k && k->getMapComponent() == componentId ? k : nullptr;
    };
    const AR::Math::Vec3F anchorPosition = worldPose.translation();
    const SourceMapPoint* nearest = nullptr;
    float nearestDistance = 0.f;
    for (const SourceMapPoint::Ptr& point : map.getMapPointSet().getMapPoints()) {
        bool candidate = false;
        for (const SourceMapPoint::Observation* obs : point->getObservations())
            if (inComponent(obs->getKeyframeId())) {
                // One observing keyframe in the component is enough to make the point a candidate.
                candidate = true;
                break;
            }
        if (!candidate)
            continue;
        const float d = squaredDistance(point->getPosition(), anchorPosition);
        // The strict comparison keeps the first of several equally near points.
        if (!nearest || d < nearestDistance) {
            nearest = point.get();
            nearestDistance = d;
        }
    }
    if (!nearest)
        return false;
    AR_ASSERT(nearest->getObservations().size());

    const SourceKeyframe* best = nullptr;
    float bestDistance = 0.f;
    for (const SourceMapPoint::Observation* obs : nearest->getObservations()) {
        const SourceKeyframe* k = inComponent(obs->getKeyframeId());
        if (!k)
            continue;
        // Each keyframe counts once; a later sighting of the same one cannot win.
        const float d = squaredDistance(k->getInversePose().translation(), anchorPosition);
        if (!best || d < bestDistance) {
            best = k;
            bestDistance = d;
        }
    }
    if (!best) {
        AR_REPORT("minKeyframeIter != selKeyframes.end()");
        return false;
    }
    referenceKeyframe = SourceKeyframe::ConstPtr(best);
    // The counterpart of the product in update(): multiplying this by the keyframe's inverse pose
    // gives worldPose again, so changing the reference does not move the anchor.
    relativePose = best->getPose() * worldPose;
    referenceRevision = best->revision;
    if (best->getMapComponent() != componentId) {
        AR_LOG_ERROR("SourceAnchor::reanchor: Reanchored keyframe (compId: %u) belongs to different component "
                     "(anchor compId: %u)",
                     unsigned(best->getMapComponent()), unsigned(componentId));
        AR_REPORT("false");
    }
    return true;
}

} // namespace SLAM
