// Merging the duplicated map points of a closed loop's gap (the pairs of the
// loop report) and the spatial fusion of close map points.
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserHelper.h"

#include "LoopCloserSupport.h"

#include "SLAM/MapVoter.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

using namespace LoopCloserSupport;

namespace {

// Limit in pixels for the distance between an observed pixel and the projection of the partner
// point. The comparison is strict, so 9.9 passes and exactly 10 does not.
constexpr float MAX_GAP_ERROR = 10.0f;

// Three results rather than a bool, because the merges skip a pair without a projection (NONE) but
// count a bad fit as too inaccurate.
enum class Fit { NONE, CONSISTENT, INCONSISTENT };

// Does the pixel in k agree with the point? NONE: no projection.
Fit reprojectionTest(const SourceKeyframe& k, const AR::Math::Vec2F& pixel, const SourceMapPoint& p, float* error) {
    AR::Math::Vec2F predicted;
    // On this return error is left untouched, so a caller must look at the result before it uses
    // the value.
    if (!projectWorldPoint(k, p.getPosition(), predicted)) return Fit::NONE;
    const float e = pixelDistance(pixel, predicted);
    if (error) *error = e;
    return e < MAX_GAP_ERROR ? Fit::CONSISTENT : Fit::INCONSISTENT;
}

// Sorts the caller's vector in place and takes the element at size / 2, which is the upper middle
// one for an even count: 1, 2, 3, 9 gives index 2 and so 3. The vector must not be empty, or the
// index is out of range; both callers test that first.
float median(AR::Common::Vector<float>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An observation of p in k, registered in k when p takes it.
bool addRegistered(SourceMapPoint& p, SourceKeyframe& k, const AR::Math::Vec2F& pixel, const AR::Math::Vec2F& ideal,
                   float scalar) {
    const ObservationId id = p.addObservation(&k, pixel, ideal, scalar);
    // When the point gives back no valid id, the keyframe is left alone, so it gets no entry for
    // an observation that does not exist.
    if (!id.isUniqueIdValid()) return false;
    // The link is kept on both sides: the point holds the observation, and the keyframe holds an
    // entry with the point's id and the observation's id. Adding one without the other would leave
    // the map inconsistent.
    SourceKeyframe::Observation entry;
    entry.mapPointId = p.getId();
    entry.observationId = id;
    entry.inlier = true;
    k.addObservation(entry);
    return true;
}

void logOffset(const SourceMapPoint& ref, const SourceMapPoint& other, const AR::Math::Vec3F& offset, float length) {
    const AR::Math::Vec3F& r = ref.getPosition();
    const AR::Math::Vec3F& o = other.getPosition();
    AR_LOG_INFO("Loop closer:: mergeGapMapPoints :: map point %d offset = %.4f %.4f %.4f offset length = %.4f  refMP "
                "location = %.4f %.4f %.4f other MP location = %.4f %.4f %.4f",
                int(ref.getId().getUniqueId().get()), double(offset[0]), double(offset[1]), double(offset[2]),
                double(length), double(r[0]), double(r[1]), double(r[2]), double(o[0]), double(o[1]), double(o[2]));
}

// Copies the observations by value, so that ids, pixels and keyframe ids stay usable after the
// point has gained or lost observations.
AR::Common::Vector<SourceMapPoint::Observation> copyObservations(const SourceMapPoint& p) {
    AR::Common::Vector<SourceMapPoint::Observation> out;
    for (const SourceMapPoint::Observation* o : p.getObservations()) out.push_back(*o);
    return out;
}

} // namespace

// Works through the inlier pairs of the report and hands the observations of the img point (ref)
// to the obj point (other). If other takes at least one, ref is removed from the map; otherwise
// both points stay. The position of other does not change. The lengths of the offsets between
// merged points give medianGapOffset, which mergeAdditionalMapPoints later uses as its distance
// scale.
void LoopCloser::mergeGapMapPoints(SourceMap& map) {
    AR::Common::Vector<float> offsets;
    offsets.adjustBlock(report.inliers.size());
    size_t merged = 0, added = 0, examined = 0, sameKeyframe = 0, missingKeyframe = 0, tooInaccurate = 0;
    for (const auto& c : report.inliers) {
        SourceMapPoint* ref = map.getMapPointSet().getMapPoint(mapPointId(c.img()));
        SourceMapPoint* other = map.getMapPointSet().getMapPoint(mapPointId(c.obj()));
        // Several pairs may name the same point, so an id can fail to resolve once an earlier pair
        // has removed its point.
        if (!ref || !other || ref->getObservations().size() == 0) continue;
        bool pairMerged = false;
        // Observations are added to other while ref's are walked: walk a copy.
        for (const SourceMapPoint::Observation& o : copyObservations(*ref)) {
            ++examined;
            // Other gets no second observation from a keyframe it is already seen in. The test is
            // repeated for each observation of ref because other grows during this walk.
            bool shared = false;
            for (const SourceMapPoint::Observation* oo : other->getObservations())
                if (oo->getKeyframeId().getUniqueId() == o.getKeyframeId().getUniqueId()) shared = true;
            if (shared) {
                ++sameKeyframe;
                continue;
            }
            SourceKeyframe* k = map.getKeyframeSet().getKeyframe(o.getKeyframeId());
            if (!k) {
                ++missingKeyframe;
                continue;
            }
            float error = 0.f;
            const Fit fit = reprojectionTest(*k, o.location, *other, &error);
            // This case raises examined but none of the other counters, so the figures in the
            // final log line need not add up.
            if (fit == Fit::NONE) continue;
            AR_LOG_INFO("Loop closer:: observation error length in pixels: %.4f, keyframe Id in ref set: %d",
                        double(error), int(k->getId().getUniqueId().get()));
            if (fit == Fit::CONSISTENT) {
                if (addRegistered(*other, *k, o.location, o.undistortedLocation, o.inverseDepth)) {
                    ++added;
                    pairMerged = true;
                }
            } else {
                ++tooInaccurate;
            }
        }
        // One accepted observation is enough to treat the two as the same point. The observations
        // of ref that did not fit disappear together with it.
        if (pairMerged) {
            // The offset has to be measured and logged before the removal below, since ref must
            // not be used after it.
            const AR::Math::Vec3F offset = other->getPosition() - ref->getPosition();
            const float length = AR::Math::length(offset);
            logOffset(*ref, *other, offset, length);
            offsets.push_back(length);
            map.removeMapPoint(ref->getId());
            ++merged;
        }
    }
    // The test keeps median from indexing an empty vector, and it leaves the earlier
    // medianGapOffset in place when nothing was merged.
    if (!offsets.empty()) medianGapOffset = median(offsets);
    AR_LOG_INFO("LoopCloser::mergeGapMapPoints(): Merged %zu points out of %zu. Added %zu observations out of %zu (%zu "
                "same keyframes + %zu missing keyframes + %zu too inaccurate)",
                merged, size_t(report.inliers.size()), added, examined, sameKeyframe, missingKeyframe,
                tooInaccurate);
    // Runs once, after the loop, so that the voter is updated from the map with the removals
    // already done.
    if (map.hasMapVoter()) map.getMapVoter().update(&map);
}

// Variant of mergeGapMapPoints in which the other side survives: ref is kept, takes over the
// position and the inlier observations of other, and other is removed. Before that, ref has to
// prove itself: its inlier observations are tested against the position of other, those that miss
// are taken off, and if none fits ref is removed instead.
void LoopCloser::mergeGapMapPoints3x(SourceMap& map) {
    AR::Common::Vector<float> offsets;
    offsets.adjustBlock(report.inliers.size());
    AR::Common::FlatSet<uint16_t> otherSet, refSet;
    size_t merged = 0, added = 0, examined = 0, sameKeyframe = 0, missingKeyframe = 0, tooInaccurate = 0;
    for (const auto& c : report.inliers) {
        SourceMapPoint* ref = map.getMapPointSet().getMapPoint(mapPointId(c.img()));
        SourceMapPoint* other = map.getMapPointSet().getMapPoint(mapPointId(c.obj()));
        if (!ref || !other) continue;
        // Both ids lead to one point, so there is nothing to merge. What the pair still offers is
        // the pixel at which the point was matched, which becomes a further observation if it fits
        // the point's position.
        if (ref == other) {
            SourceKeyframe* k = map.getKeyframeSet().getKeyframe(keyframeId(c.meta().keyframeId));
            if (!k) {
                ++missingKeyframe;
                continue;
            }
            const AR::Math::Vec2F pixel(c.meta().pixelX, c.meta().pixelY);
            const Fit fit = reprojectionTest(*k, pixel, *ref, nullptr);
            if (fit == Fit::NONE) continue;
            if (fit == Fit::INCONSISTENT) {
                ++tooInaccurate;
                continue;
            }
            AR::Math::Vec2F ideal;
            if (!k->getIntrinsicCamera().tryPixel2ideal(pixel, ideal)) continue;
            // The pair carries a pixel but no inverse depth, so 0 is passed where the other calls
            // hand on o.inverseDepth.
            addRegistered(*ref, *k, pixel, ideal, 0.f);
            ++added;
            continue;
        }
        // The two sets are reused from pair to pair and so must be emptied first. They record the
        // keyframes in which each point was seen before this pair changes anything, outlier
        // observations included.
        otherSet.clear();
        refSet.clear();
        for (const SourceMapPoint::Observation* o : other->getObservations())
            otherSet.insert(o->getKeyframeId().getUniqueId().get());
        for (const SourceMapPoint::Observation* o : ref->getObservations())
            refSet.insert(o->getKeyframeId().getUniqueId().get());
        // A ref without observations cannot be tested and is dropped from the map, whereas
        // mergeGapMapPoints leaves such a point alone.
        if (ref->getObservations().size() == 0) {
            map.removeMapPoint(ref->getId());
            continue;
        }
        bool consistent = false;
        // Inconsistent observations are removed from ref during the walk: walk a copy.
        for (const SourceMapPoint::Observation& o : copyObservations(*ref)) {
            if (!o.isInlier()) continue;
            ++examined;
            // A shared keyframe does not count as agreement. If ref and other are both seen in
            // just keyframes 3 and 5, consistent stays false and ref is removed below, while other
            // remains.
            if (otherSet.count(o.getKeyframeId().getUniqueId().get())) {
                ++sameKeyframe;
                continue;
            }
            SourceKeyframe* k = map.getKeyframeSet().getKeyframe(o.getKeyframeId());
            if (!k) {
                ++missingKeyframe;
                continue;
            }
            const Fit fit = reprojectionTest(*k, o.location, *other, nullptr);
            if (fit == Fit::NONE) continue;
            if (fit == Fit::CONSISTENT) {
                ++added;
                consistent = true;
            } else {
                // Both sides of the link are cut, the point's observation and the keyframe's
                // entry. The copy o still holds the id needed here.
                ref->removeObservation(o.id);
                k->removeObservation(ref->getId());
                ++tooInaccurate;
            }
        }
        // Other is left unchanged on this path, and no offset is recorded, so rejected pairs do
        // not influence the median.
        if (!consistent) {
            map.removeMapPoint(ref->getId());
            continue;
        }
        // Must come before ref takes the position of other, because afterwards the difference
        // would be zero.
        const AR::Math::Vec3F offset = other->getPosition() - ref->getPosition();
        const float length = AR::Math::length(offset);
        logOffset(*ref, *other, offset, length);
        offsets.push_back(length);
        for (const SourceMapPoint::Observation& o : copyObservations(*other)) {
            if (!o.isInlier()) continue;
            SourceKeyframe* k = map.getKeyframeSet().getKeyframe(o.getKeyframeId());
            // Where both points were seen in the same keyframe, the observation of ref wins and
            // that of other is not carried over.
            if (!k || refSet.count(o.getKeyframeId().getUniqueId().get())) continue;
            addRegistered(*ref, *k, o.location, o.undistortedLocation, o.inverseDepth);
        }
        // The position is written directly into the field, so the revision is raised by hand along
        // with it, as fuseMapPoint does too.
        ++ref->positionRevision;
        ref->position = other->getPosition();
        // Comes last, because the position and the observations of other are read above.
        map.removeMapPoint(other->getId());
        ++merged;
    }
    if (!offsets.empty()) medianGapOffset = median(offsets);
    AR_LOG_INFO("LoopCloser::mergeGapMapPoints(): Merged %zu points out of %zu. Added %zu observations out of %zu (%zu "
                "same keyframes + %zu missing keyframes + %zu too inaccurate) median offset %f",
                merged, size_t(report.inliers.size()), added, examined, sameKeyframe, missingKeyframe, tooInaccurate,
                double(medianGapOffset));
    if (map.hasMapVoter()) map.getMapVoter().update(&map);
}

// Fuses points that lie close together anywhere in the map, not just those in the report. The
// valid points are copied into pointSearchList, a tree is built over that list, and the three
// nearest neighbours of each point are tested against limits derived from medianGapOffset. The gap
// merge therefore has to run first if its median is to be used. Distances refer to the copied
// positions, even after a fusion has moved a point.
void LoopCloser::mergeAdditionalMapPoints(SourceMap* map) {
    // The tree holds pointers into pointSearchList, so it goes before the list is cleared.
    pointSearchTree.reset();
    pointSearchList.clear();
    pointSearchList.adjustBlock(map->getNumMapPoints());
    AR::Math::Vec3F lo(1e20f, 1e20f, 1e20f), hi(-1e20f, -1e20f, -1e20f);
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
        if (!p->getIsValid()) continue;
        Point entry;
        entry.position = p->getPosition();
        entry.uniqueId = p->getId().getUniqueId().get();
        pointSearchList.push_back(entry);
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], entry.position[a]);
            hi[a] = std::max(hi[a], entry.position[a]);
        }
    }
    size_t byDistance = 0, byObservation = 0;
    if (!pointSearchList.empty()) {
        AR::Math::Vec3F centre, size;
        for (int a = 0; a < 3; ++a) {
            centre[a] = (lo[a] + hi[a]) * 0.5f;
            // The cells are open at their lower bound, so the box is widened a
            // little to hold the lowest point too; and the tree wants each side
            // larger than the centre's distance from the origin.
            size[a] = std::max(hi[a] - lo[a], 2.f * std::fabs(centre[a])) * 1.001f + 1e-3f;
        }
        pointSearchTree.reset(new PointTree(centre, size, 16384, "LoopCloser"));
        for (const Point& entry : pointSearchList) {
            bool inside = true;
            for (int a = 0; a < 3; ++a)
                inside = inside && entry.position[a] > centre[a] - size[a] * 0.5f &&
                         entry.position[a] <= centre[a] + size[a] * 0.5f;
            // The tree gets the address of the list element, so pointSearchList must not grow or
            // be reordered while the tree is in use.
            if (inside) pointSearchTree->addPoint(&entry);
        }
        // With a median of 0.1, a neighbour at 0.03 is fused at once, one at 0.12 needs support
        // from a shared keyframe, and one at 0.3 is skipped.
        const float m = medianGapOffset, farLimit = 2.f * m, nearLimit = 0.5f * m;
        for (const Point& entry : pointSearchList) {
            // Looked up again by id, because an earlier round may have fused this point into
            // another one; the list entry outlives the map point.
            SourceMapPoint* refMpt = map->getMapPointSet().getMapPoint(mapPointId(entry.uniqueId));
            if (!refMpt) continue;
            // The neighbours are copied: the tree's result list is reused by the next search.
            const auto& found = pointSearchTree->getKNearestNeighboursWithDistanceNR(&entry, 3);
            AR::Common::Vector<PointTree::PointInformation> nearestPoints;
            for (const auto& n : found) nearestPoints.push_back(n);
            for (const auto& n : nearestPoints) {
                if (n.distance > farLimit) continue;
                // The search is expected to leave out the query point. If it does return it, this
                // is reported, and the test of other against refMpt below skips it.
                if (n.point->uniqueId == refMpt->getId().getUniqueId().get())
                    AR_REPORT("nearestPoints[j].pointPtr->uniqueId != refMpt->getId().uniqueId");
                SourceMapPoint* other = map->getMapPointSet().getMapPoint(mapPointId(n.point->uniqueId));
                if (!other || other == refMpt) continue;
                if (n.distance < nearLimit) {
                    LoopCloserHelper::fuseMapPoint(map, refMpt, other);
                    ++byDistance;
                    continue;
                }
                // Between the two limits the distance alone does not decide. One keyframe that
                // sees both points less than 2 pixels apart is enough to fuse them.
                int close = 0;
                for (const SourceMapPoint::Observation* oo : other->getObservations()) {
                    if (!oo) {
                        AR_REPORT("otherObs");
                        continue;
                    }
                    const SourceMapPoint::Observation* ro = refMpt->getObservationForKeyframe(oo->getKeyframeId());
                    if (ro && pixelDistance(ro->location, oo->location) < 2.0f) ++close;
                }
                if (close >= 1) {
                    LoopCloserHelper::fuseMapPoint(map, refMpt, other);
                    ++byObservation;
                }
            }
        }
    }
    AR_LOG_INFO("LoopCloser::mergeAdditionalMapPoints(): Fused %zu points due to small 3D distance and %zu points due "
                "to small observation distance in same keyframe",
                byDistance, byObservation);
}

} // namespace Mapper
} // namespace SLAM
