/*
 * Matches the descriptors of a new keyframe to the map features expected to be visible in each
 * camera, then checks the matches across cameras. findCorrespondencesToMapOneCam gathers every
 * plausible pair first and only then decides, accepting a pair when each side is the other's clear
 * best match. Once the cameras are done, findCorrespondencesToMap takes features seen by two
 * cameras at the same time and uses epipolarCheck to drop those whose two observations do not fit
 * one 3D point. Match strengths are distances: smaller is better.
 */
#include "New6DOF/CorrespondenceFinder.h"

#include "New6DOF/MapFeature.h"

#include "AR/CV/Image/Draw.h"
#include "AR/Common/Logger.h"

#include <cmath>
#include <string>

namespace New6DOF {

namespace {

// Guards the log calls so that their arguments, such as the to_string results, are built only when
// INFO output is wanted.
bool infoOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO; }

} // namespace

std::unique_ptr<CorrespondenceFinder> CorrespondenceFinder::makeCorrespondenceFinder(const New6DOFParams& params) {
    return std::make_unique<SimpleCorrespondenceFinder>(params);
}

void SimpleCorrespondenceFinder::findCorrespondencesToMap(Keyframe& keyframe, const Cameras& calibration,
                                                          const VisibleFeatureSetAllCams& visible,
                                                          ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo,
                                                          TrackerCoreStatistics& stats) {
    for (const auto& entry : visible) {
        auto features = extractedFeat.featuresAllFrames.find(entry.first);
        if (features == extractedFeat.featuresAllFrames.end()) {
            AR_REPORT("el != end()"); // the map lookup's own text
            continue;
        }
        if (!entry.second)
            continue;
        FrameDebugInfoPtr debugImage = debugInfo.trackingImages ? &(*debugInfo.trackingImages)[entry.first] : nullptr;
        findCorrespondencesToMapOneCam(calibration, *entry.second, features->second, debugImage, stats);
    }

    int checks = 0, failures = 0;
    for (const auto& e1 : visible)
        for (const auto& e2 : visible) {
            const AR::CV::CamImageId &c1 = e1.first, &c2 = e2.first;
            // Ordering by hash visits each pair of different cameras once and skips a camera
            // paired with itself: hashes 1, 2 and 3 give (1,2), (1,3) and (2,3).
            if (!(c2.getHash() > c1.getHash()) || !e1.second)
                continue;
            for (const VisibleFeaturePtr& vis : e1.second->features) {
                const MapFeaturePtr mapFeat = vis->mapFeat.lock();
                if (!AR_CHECK(mapFeat))
                    continue;
                // Looked up again for every pair, because removeOutlierAssignment for an earlier
                // camera pair may have changed what the trajectory holds for this keyframe.
                ObservationsOneFrame* obsThisFramePerCam = mapFeat->getTrajectory().find(keyframe.getTimeStamp());
                if (!obsThisFramePerCam)
                    continue;
                auto o1 = obsThisFramePerCam->find(c1), o2 = obsThisFramePerCam->find(c2);
                if (o1 == obsThisFramePerCam->end() || o2 == obsThisFramePerCam->end() || !o1->second.meas.isInit() ||
                    !o2->second.meas.isInit())
                    continue;
                ++checks;
                if (epipolarCheck(o1->second, o2->second, calibration[c1], calibration[c2]))
                    continue;
                ++failures;
                if (infoOn())
                    AR_LOG_INFO("Remove obs from map feature %llu", static_cast<unsigned long long>(mapFeat->getId()));
                if (!(obsThisFramePerCam->size() <= 3))
                    AR_REPORT("obsThisFramePerCam.size()<=3");
                // The check cannot tell which of the two observations is wrong, so the removal is
                // asked for the keyframe as a whole and not for one camera.
                mapFeat->removeOutlierAssignment(keyframe);
            }
        }
    if (infoOn())
        AR_LOG_INFO("Epipolar constraint failed %d/%d times", failures, checks);
    // With nothing tested there is no proportion: no sample rather than a NaN one.
    if (checks > 0)
        stats.performanceStats.addStat("PropEpipolarConstrFail", float(failures) / float(checks));
}

void SimpleCorrespondenceFinder::findCorrespondencesToMapOneCam(const Cameras& calibration, VisibleFeatureSet& visible,
                                                                ExtractedFeatOneFrame& features,
                                                                FrameDebugInfoPtr debugImage,
                                                                TrackerCoreStatistics& stats) {
    Timer timer(stats.timingStats, "FindCorrToMap");
    Candidates byFrame, byMap;
    const auto& d = params.Descriptor;
    const float T = d.useNewRelocatorDescriptor ? d.maxMatchStrength_NewRelocator : d.maxMatchStrength_QSD4;
    // Candidates somewhat above T are kept because they can still make a better one ambiguous.
    // With T = 20 and a relative margin of 0.25 the bound is 25: a best match of 20 with a
    // runner-up of 24 is ambiguous, but would look unique if the 24 had been dropped here.
    const float bound = T * (1.0f + d.relativeMatchStrengthForAmbiguous);
    VisibleFeatureVec nearby;
    const AR::CV::Pixel24 green{{0, 128, 0}};
    for (const DescriptorPtr& desc : features.descriptors) {
        nearby.clear();
        const V2& pix = desc->getLocation().pix;
        visible.getNearbyFeat(pix, nearby);
        stats.performanceStats.addStat("NearbyMapFeat", float(nearby.size()));
        for (const VisibleFeaturePtr& vis : nearby) {
            const MapFeaturePtr mapFeat = vis->mapFeat.lock();
            if (!AR_CHECK(mapFeat))
                continue;
            const DescriptorPtr& D = mapFeat->getDescriptorPtr();
            const SFType s = matchDescriptors(*D, *desc, calibration, params);
            // Written as a negated "less than", so a NaN strength is dropped as well, as is the
            // infinite strength of a pair that cannot be compared. With keepAllMatchCandidates
            // set, both stay in.
            if (!(d.keepAllMatchCandidates || s < bound))
                continue;
            // Each pair is stored twice, under the frame descriptor and under the map feature's
            // descriptor, so that the decision below can look up the rivals on either side.
            byFrame.emplace(desc, FeatureMatch{desc, mapFeat, s});
            byMap.emplace(D, FeatureMatch{desc, mapFeat, s});
            if (infoOn())
                AR_LOG_INFO("Feat %s ~ map %s strength %f", desc->to_string().c_str(), D->to_string().c_str(),
                            double(s));
            if (debugImage && debugImage->pixels()) {
                const AR::Math::Vec2I p(int(pix(0)), int(pix(1)));
                AR::CV::Draw::drawLine(*debugImage, p, AR::Math::Vec2I(int(vis->pos(0)), int(vis->pos(1))), green,
                                       true);
                // The circle needs a margin around its centre, so it is left out for points within
                // two pixels of the border.
                if (1 < p(0) && p(0) < debugImage->width() - 2 && 1 < p(1) && p(1) < debugImage->height() - 2)
                    AR::CV::Draw::drawCircle(*debugImage, p, 1, green);
            }
        }
    }

    LogAssignments counts;
    // Deciding has to wait until both lists are complete, since one late candidate can turn a
    // clear match into an ambiguous one. Descriptors that already have a status are left alone,
    // including those marked as rivals in an earlier turn of this loop.
    for (const DescriptorPtr& desc : features.descriptors) {
        if (desc->getAssignmentStatus() != AssignmentStatus::UNASSIGNED)
            continue;
        const auto r1 = isMatchUnambiguous(byFrame, desc, nullptr);
        if (r1.first == AssignmentStatus::ASSIGNED) {
            const MapFeaturePtr F = r1.second.lock();
            // The reverse question: seen from the map feature, is this descriptor also the clear
            // best? Without it, two frame descriptors that both prefer the same feature could both
            // be assigned to it.
            const auto featMatch = isMatchUnambiguous(byMap, F->getDescriptorPtr(), desc);
            if (featMatch.first == AssignmentStatus::ASSIGNED) {
                F->assignDescriptor(desc, calibration);
            } else {
                AR_ASSERT(featMatch.first==AssignmentStatus::AMBIGUOUS);
                // Every frame descriptor collected under F; an observation one
                // of them gave F earlier stays with F.
                auto range = byMap.equal_range(F->getDescriptorPtr());
                for (auto it = range.first; it != range.second; ++it)
                    it->second.descriptor->setAssignmentStatus(AssignmentStatus::AMBIGUOUS);
                desc->setAssignmentStatus(AssignmentStatus::AMBIGUOUS);
            }
        } else {
            desc->setAssignmentStatus(r1.first);
        }
        counts.add(desc->getAssignmentStatus());
    }
    counts.print("Assign");
    stats.performanceStats.addStat("FeatAssignedToMap", float(counts.assigned()));
    stats.performanceStats.addStat("FeatWithAmbigAssigmentToMap", float(counts.ambiguous()));
    stats.performanceStats.addStat("FeatNotAssignedToMap", float(counts.unassigned()));
}

std::pair<AssignmentStatus, MapFeatureWeakPtr>
SimpleCorrespondenceFinder::isMatchUnambiguous(Candidates& list, const DescriptorPtr& key,
                                               const DescriptorPtr& expected) const {
    const auto range = list.equal_range(key);
    if (range.first == range.second)
        return {AssignmentStatus::UNASSIGNED, MapFeatureWeakPtr()};
    auto best = range.first;
    size_t count = 0;
    for (auto it = range.first; it != range.second; ++it, ++count)
        if (it->second.strength < best->second.strength)
            best = it;
    const FeatureMatch* runnerUp = nullptr;
    for (auto it = range.first; it != range.second; ++it)
        if (it != best && (!runnerUp || it->second.strength < runnerUp->strength))
            runnerUp = &it->second;
    if (expected && best->second.descriptor != expected) {
        if (infoOn())
            AR_LOG_INFO("Top match to %s is a different descriptor", best->second.descriptor->to_string().c_str());
        return {AssignmentStatus::AMBIGUOUS, MapFeatureWeakPtr()};
    }
    const float bestStrength = best->second.strength;
    if (bestStrength > params.stereoMatchThreshold())
        return {AssignmentStatus::AMBIGUOUS, MapFeatureWeakPtr()};
    // The runner-up must be worse than the best by more than the relative margin. With a margin of
    // 0.2 and a best of 10, a runner-up of 11 is ambiguous and one of 13 is not. Two strengths of
    // 0 are ambiguous, since 0 > 0 is false. With count above 1 runnerUp is set, so the
    // dereference is valid.
    if (count > 1 &&
        !(runnerUp->strength > bestStrength * (1.0f + params.Descriptor.relativeMatchStrengthForAmbiguous)))
        return {AssignmentStatus::AMBIGUOUS, MapFeatureWeakPtr()};
    if (infoOn()) {
        const MapFeaturePtr f = best->second.mapFeat.lock();
        AR_LOG_INFO("Top match to %s of %zu is %s with strength %f", key->to_string().c_str(), count,
                    f ? f->getDescriptorPtr()->to_string().c_str() : "", double(bestStrength));
    }
    return {AssignmentStatus::ASSIGNED, best->second.mapFeat};
}

// Triangulates the two observations and measures how far the resulting point lands from obs1 in
// camera 1. The error in camera 2 is not measured, so swapping the arguments can change the
// outcome near the threshold.
bool SimpleCorrespondenceFinder::epipolarCheck(const PointObsConstraint& obs1, const PointObsConstraint& obs2,
                                               const AR::CV::FullCamera<float>& cam1,
                                               const AR::CV::FullCamera<float>& cam2) const {
    AR_ASSERT(obs1.meas.isInit());
    AR_ASSERT(obs2.meas.isInit());
    // Maps camera 2 coordinates to camera 1. From here on both rays and the centre c of camera 2
    // are expressed in camera 1, whose own centre is the origin.
    const OptimizablePose T = cam1.getCamReferenceToLocal() * cam2.getCamReferenceToLocal().inverse();
    const V3 r1(obs1.meas.cam(0), obs1.meas.cam(1), 1.0f);
    const V3 r2 = T.rotation().matrix() * V3(obs2.meas.cam(0), obs2.meas.cam(1), 1.0f);
    const V3 c = T.translation();
    const V3 n = AR::Math::cross(r1, r2);
    const float nn = AR::Math::dot(n, n);
    // Parallel rays have no single closest point, so the pair fails rather than dividing by zero.
    if (nn == 0.0f)
        return false;
    // s and t are the distances along r1 and r2 at which the rays come closest, and m is the
    // midpoint between those two points. For c = (1,0,0), r1 = (0,0,1) and r2 = (-0.2,0,1), n is
    // (0,-0.2,0) and nn is 0.04, so s = t = 0.2 / 0.04 = 5 and both rays meet at (0,0,5).
    const float s = AR::Math::dot(AR::Math::cross(c, r2), n) / nn;
    const float t = AR::Math::dot(AR::Math::cross(c, r1), n) / nn;
    const V3 m = (r1 * s + (c + r2 * t)) * 0.5f;
    // Rejects points behind camera 1 or almost in its centre, and keeps the divisions by m(2)
    // below well defined.
    if (m(2) < 0.01f)
        return false;
    V2 pixel;
    if (!cam1.getIntrinsics().tryIdeal2pixel(V2(m(0) / m(2), m(1) / m(2)), pixel))
        return false;
    const float dx = pixel(0) - obs1.meas.pix(0), dy = pixel(1) - obs1.meas.pix(1);
    const float e2 = dx * dx + dy * dy;
    if (infoOn())
        AR_LOG_INFO("Map feature RE %fpx", double(std::sqrt(e2)));
    const float thr = params.FeatureMeasurement.epipolarErrorThreshPixels;
    // A NaN error fails (the comparison "e2 > thr^2" would let it pass).
    return e2 <= thr * thr;
}

} // namespace New6DOF
