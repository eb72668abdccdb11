/*
 * Creates candidates for new map points from features that are still unassigned. Stereo comes
 * first: for each pair of cameras, a feature is matched along its epipolar line in the other image
 * and triangulated. If that leaves too few points, single features are added at a random depth.
 * Both paths collect into one NewMapPointCandidates, whose set of selected descriptors keeps a
 * feature from being used twice. The mono step relies on this order, as its quota and its skipping
 * of used features depend on what stereo has already added.
 */
#include "New6DOF/InitNewFeatures.h"

#include "New6DOF/DebugDraw.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace New6DOF {

namespace {

constexpr float kMinDepth = 0.01f; // the matcher's own limit, not Stereo.minDepth

// Has to be tested before idealOf, which divides by the depth. A depth of exactly kMinDepth
// passes.
bool inFront(const V3& p) { return !(kMinDepth > p(2)); }
V2 idealOf(const V3& p) { return V2(p(0) / p(2), p(1) / p(2)); }
bool isZero(const AR::Math::Matrix22F& m) {
    return m(0, 0) == 0.0f && m(0, 1) == 0.0f && m(1, 0) == 0.0f && m(1, 1) == 0.0f;
}
bool infoOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO; }

// Reads from right to left: camera 1's local frame to the shared reference frame, then into camera
// 2's local frame.
OptimizablePose camera1ToCamera2(const AR::CV::FullCamera<float>& c1, const AR::CV::FullCamera<float>& c2) {
    return c2.getCamReferenceToLocal() * c1.getLocalToCamReference();
}

} // namespace

LineSegment::LineSegment(const V2& s, const V2& e) : start(s), end(e) { AR_ASSERT(start != end); }

// The parameter t runs from 0 at end to 1 at start, and the clamp turns the distance to a line
// into the distance to the segment. With start (0, 0), end (4, 0) and p (6, 0), t is -8 / 16 =
// -0.5, clamped to 0, and the distance is 2.
float LineSegment::distance(const V2& p) const {
    const V2 d = start - end;
    const float len2 = AR::Math::dot(d, d);
    float t = len2 > 0.0f ? AR::Math::dot(V2(p - end), d) / len2 : 0.0f;
    t = std::max(0.0f, std::min(1.0f, t));
    return AR::Math::norm(V2(p - (end + d * t)));
}

// The status value is the index, so the names must stay in the order of the enum.
const char* StereoMatchNewFeatures::statisticName(StereoMatchStatus s) {
    static const char* const names[NUM_STATUSES] = {
        "NewStereo-OutsideOverlap", "NewStereo-NoFeatures", "NewStereo-NoStrongMatches",
        "NewStereo-TopAlreadyAssigned", "NewStereo-TrigFailed", "NewStereo-Ambiguous", "NewStereo-Success"};
    return s >= 0 && s < NUM_STATUSES ? names[s] : "";
}

// Converts the pixel tolerance around the epipolar line into ideal coordinates, where the matching
// distances are measured. It moves 0.01 away from the segment's midpoint, projects both points and
// compares: if that step covers 5 pixels and the tolerance is 2, the result is 2 * 0.01 / 5 =
// 0.004. The scale is local to the midpoint. A failed projection gives -1, which
// stereoMatchOneFeature turns into TRIG_FAILED.
SFType StereoMatchNewFeatures::calculateIdealEpipolarError(const Segment& segment,
                                                           const AR::CV::FullCamera<float>& camera) const {
    const V2 m = (segment[0] + segment[1]) * 0.5f;
    const V2 d = segment[1] - segment[0];
    // Along d with its second component negated, as the matcher always did.
    const V2 o = m + V2(d(0), -d(1)) * (0.01f / AR::Math::norm(d));
    V2 pm, po;
    if (!camera.getIntrinsics().tryIdeal2pixel(m, pm)) {
        AR_LOG_ERROR("Ideal to pixel failed when it succeeded earlier. Should be very rare");
        return -1.0f;
    }
    if (!camera.getIntrinsics().tryIdeal2pixel(o, po)) {
        AR_LOG_ERROR("Ideal to pixel failed near epipolar line. Should be very rare");
        return -1.0f;
    }
    return params.Stereo.distanceToEpipolarLinePixels * 0.01f / AR::Math::norm(V2(pm - po));
}

// Finds where the viewing ray of a feature in camera 1 appears in camera 2, by projecting the ray
// at depths 0.25 and 1000. If only one of these is usable, a depth in between (0.5 or 2) gives the
// direction of the line. On false, idealEpipolarError is untouched and segment may be partly
// filled, so neither should be used.
bool StereoMatchNewFeatures::setupEpipolarLine(const OptimizablePose& c1ToC2, const AR::CV::FullCamera<float>& camera2,
                                               const DescriptorPtr& pointDesc1, Segment& segment,
                                               SFType& idealEpipolarError) const {
    const PointWithSqrtInfo& loc = pointDesc1->getLocation();
    if (loc.pix == VIO::UNINIT_2D_POINT || isZero(loc.sqrtInfo))
        AR::Common::logError("pointDesc1->getLocation().isInit()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (loc.cam == VIO::UNINIT_2D_POINT)
        AR_LOG_ERROR("Uninitialized feature in setupEpipolarLine. May occur very rarely by chance.");
    segment.resize(2);
    segment[0] = segment[1] = VIO::UNINIT_2D_POINT;
    // Ideal coordinates times the depth give the 3D point in camera 1. The output is written only
    // when the point lies in front of camera 2 and projects to a pixel.
    const auto endAt = [&](float depth, V2& out) {
        const V3 p = c1ToC2 * V3(loc.cam(0) * depth, loc.cam(1) * depth, depth);
        V2 pix;
        if (!inFront(p) || !camera2.getIntrinsics().tryIdeal2pixel(idealOf(p), pix))
            return false;
        out = idealOf(p);
        return true;
    };
    const bool nearOk = endAt(0.25f, segment[0]);
    const bool farOk = endAt(1000.0f, segment[1]);
    if (nearOk && farOk) {
        idealEpipolarError = calculateIdealEpipolarError(segment, camera2);
        return true;
    }
    if (!nearOk && !farOk)
        return false;
    const int valid = nearOk ? 0 : 1, missing = 1 - valid;
    V2 third;
    if (!endAt(nearOk ? 0.5f : 2.0f, third))
        return false;
    // With the valid end at (0.1, 0) and third at (0.3, 0), the tolerance is taken from this piece
    // of length 0.2, and the final segment ends at (0.5, 0).
    segment[missing] = third;
    idealEpipolarError = calculateIdealEpipolarError(segment, camera2);
    // The band is measured on the short piece; the segment runs on through
    // the reflection of the valid end.
    segment[missing] = third * 2.0f - segment[valid];
    return true;
}

// Looks for the partner of one feature in the second image and triangulates the pair. The tests
// run in order: epipolar distance, descriptor score, ambiguity, geometry, and finally whether the
// partner is already taken. Scores are costs, so lower is better. The first failed test decides
// the returned status, which stereoMatch counts, and a candidate is added only on SUCCESS.
StereoMatchNewFeatures::StereoMatchStatus StereoMatchNewFeatures::stereoMatchOneFeature(
    const DescriptorPtr& desc1, const AR::CV::FullCamera<float>& camera1, ExtractedFeatOneFrame& features2,
    const AR::CV::FullCamera<float>& camera2, NewMapPointCandidates& candidates, const DebugImagePtr& debug) const {
    const OptimizablePose c1ToC2 = camera1ToCamera2(camera1, camera2);
    Segment segment;
    SFType idealEpipolarError = -1.0f;
    if (!setupEpipolarLine(c1ToC2, camera2, desc1, segment, idealEpipolarError)) {
        circleFeature(debug, *desc1, 6, AR::CV::Pixel24{{255, 255, 255}});
        return OUTSIDE_OVERLAP;
    }
    // Catches the -1 that reports a failed projection, and also a zero tolerance.
    if (0.0f >= idealEpipolarError)
        return TRIG_FAILED;
    const LineSegment line(segment[0], segment[1]);
    AR::Common::SmallVector<std::pair<DescriptorPtr, float>, 2> matchCandidates;
    int numClose = 0;
    for (const DescriptorPtr& d2 : features2.descriptors) {
        if (d2->getAssignmentStatus() != AssignmentStatus::UNASSIGNED)
            continue;
        if (line.distance(d2->getLocation().cam) > idealEpipolarError)
            continue;
        const float score = matchDescriptors(*desc1, *d2, calibration, params);
        ++numClose;
        // Only the two lowest scores are kept, as the ambiguity test needs no more. With scores 5,
        // 3, 4 arriving in turn, the list becomes {5}, {3, 5}, {3, 4}. A tie with the second entry
        // does not replace it.
        if (matchCandidates.size() == 2 && !(score < matchCandidates[1].second))
            continue;
        if (matchCandidates.size() == 2)
            matchCandidates.resize(1);
        matchCandidates.push_back({d2, score});
        // Stable, so of two equal scores the feature seen first stays in front.
        std::stable_sort(matchCandidates.begin(), matchCandidates.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    }
    if (infoOn())
        AR_LOG_INFO("minMatchStrength=%f matchCandidates.size()=%zu numClose=%d",
                    double(matchCandidates.empty() ? std::numeric_limits<float>::infinity()
                                                   : matchCandidates[0].second),
                    size_t(matchCandidates.size()), numClose);
    if (matchCandidates.empty())
        return NO_FEATURES;
    AR_ASSERT(matchCandidates.size() <=1 || matchCandidates[0].second <= matchCandidates[1].second);
    const float best = matchCandidates[0].second;
    if (best > matchThreshold)
        return NO_STRONG_MATCHES;
    // The runner-up must be worse by a relative margin. With a margin of 0.1 and a best score of
    // 10, a second score of 10.5 is ambiguous because 11 > 10.5, while 12 is accepted. A lone
    // match skips this test.
    if (matchCandidates.size() == 2 &&
        best * (1.0f + params.Descriptor.relativeMatchStrengthForAmbiguous) > matchCandidates[1].second)
        return AMBIGUOUS;
    const DescriptorPtr& d2best = matchCandidates[0].first;

    // Mid-point triangulation in the first camera's frame.
    const V3 u(desc1->getLocation().cam(0), desc1->getLocation().cam(1), 1.0f);
    // The transpose is the inverse rotation. It brings camera 2's ray into camera 1's frame, where
    // the camera 2 centre lies at -s.
    const AR::Math::Matrix33F Rt = c1ToC2.rotation().matrix().T();
    const V3 w = Rt * V3(d2best->getLocation().cam(0), d2best->getLocation().cam(1), 1.0f);
    const V3 s = Rt * c1ToC2.translation();
    const V3 n = AR::Math::cross(u, w);
    const float nn = AR::Math::dot(n, n);
    // Parallel rays have a zero cross product and no unique closest point; going on would divide
    // by zero.
    if (nn == 0.0f)
        return TRIG_FAILED;
    // l1 and l2 are the depths along each ray at which the two rays come closest, and P is the
    // midpoint between those points. For u = (0, 0, 1), w = (-0.5, 0, 1) and s = (-1, 0, 0), both
    // depths are 2 and P is (0, 0, 2).
    const float l1 = AR::Math::dot(AR::Math::cross(w, s), n) / nn;
    const float l2 = AR::Math::dot(AR::Math::cross(u, s), n) / nn;
    const V3 P = (u * l1 + w * l2 - s) * 0.5f;
    // Rejects points behind camera 1 or almost at its centre, and keeps the division in idealOf
    // below valid.
    if (P(2) < kMinDepth)
        return TRIG_FAILED;
    V2 pixel;
    if (!camera1.getIntrinsics().tryIdeal2pixel(idealOf(P), pixel)) {
        candidates.addAmbigFeat(desc1);
        return TRIG_FAILED;
    }
    const float RE = AR::Math::norm(V2(pixel - desc1->getLocation().pix));
    if (infoOn())
        AR_LOG_INFO("New stereo feature RE %fpx", double(RE));
    // A large reprojection error is reported but does not reject the match.
    if (RE > params.FeatureMeasurement.epipolarErrorThreshPixels)
        AR_LOG_ERROR("New stereo feature RE %fpx exceeds threshold of %fpx", double(RE),
                     double(params.FeatureMeasurement.epipolarErrorThreshPixels));
    // An earlier feature of this pass may have taken the same partner. Its assignment status does
    // not show that, so the selected set is asked. The first feature keeps the partner, and this
    // one is recorded as ambiguous. addCandidate asserts that its descriptors are new, so this
    // check must come before it.
    if (candidates.alreadySelected(d2best)) {
        candidates.addAmbigFeat(desc1);
        return TOP_ALREADY_ASSIGNED;
    }
    NewMapPointCandidate c;
    c.score = best;
    c.descriptors.push_back(desc1);
    c.descriptors.push_back(d2best);
    // P is in camera 1's frame, whereas candidates store positions in the shared reference frame.
    c.position = camera1.getLocalToCamReference() * P;
    candidates.addCandidate(c);
    circleFeature(debug, *desc1, 5, AR::CV::Pixel24{{0, 0, 255}});
    circleFeature(debug, *d2best, 5, AR::CV::Pixel24{{0, 0, 255}});
    return SUCCESS;
}

// Runs the matcher for every free feature of the first camera and records how each attempt ended.
// The return value tells whether stereo seems to work at all, not whether candidates were added.
bool StereoMatchNewFeatures::stereoMatch(ExtractedFeatOneFrame& features1, const AR::CV::FullCamera<float>& camera1,
                                         ExtractedFeatOneFrame& features2, const AR::CV::FullCamera<float>& camera2,
                                         NewMapPointCandidates& candidates, TrackerCoreDebugInfo& debugInfo,
                                         TrackerCoreStatistics& stats) const {
    Timer timer(stats.timingStats, "StereoMatchNewFeat");
    LogAssignments assignments;
    for (const DescriptorPtr& d : features1.descriptors) assignments.add(d->getAssignmentStatus());
    int counts[NUM_STATUSES] = {};
    const size_t before = candidates.candidates.size();
    for (const DescriptorPtr& d : features1.descriptors) {
        // The selected set is checked as well, since a feature may already belong to a candidate
        // from an earlier camera pair.
        if (d->getAssignmentStatus() != AssignmentStatus::UNASSIGNED || candidates.alreadySelected(d))
            continue;
        ++counts[stereoMatchOneFeature(d, camera1, features2, camera2, candidates, debugInfo.stereoImages)];
    }
    assignments.print("Status before stereoMatch");
    if (infoOn())
        AR_LOG_INFO("Candidate map points before %zu after %zu", before, candidates.candidates.size());
    stats.performanceStats.addStat("NewStereo-Added", float(candidates.candidates.size() - before));
    for (StereoMatchStatus s : {SUCCESS, OUTSIDE_OVERLAP, NO_FEATURES, NO_STRONG_MATCHES, TOP_ALREADY_ASSIGNED,
                                TRIG_FAILED, AMBIGUOUS})
        stats.performanceStats.addStat(statisticName(s), float(counts[s]));
    // Successes are weighed against features that found no partner or only weak ones; the other
    // outcomes don't count. For n = 20, 3 successes are needed, for n = 9 it is 2, and for n below
    // 4 none, so too little evidence counts as working.
    const int n = counts[NO_FEATURES] + counts[NO_STRONG_MATCHES];
    const int required = n > 15 ? 3 : n / 4;
    const bool working = counts[SUCCESS] >= required;
    stats.performanceStats.addStat("NewStereo-StereoIsWorking", working ? 1.0f : 0.0f);
    return working;
}

std::unique_ptr<InitFeatures> InitFeatures::makeFeatureInitializer(const New6DOFParams& params,
                                                                   const Cameras& calibration) {
    return std::make_unique<SimpleInitFeatures>(params, calibration);
}

// The fixed seed makes the random mono depths repeat from run to run for the same input.
SimpleInitFeatures::SimpleInitFeatures(const New6DOFParams& p, const Cameras& c)
    : params(p), calibration(c), stereoMatcher(p.stereoMatchThreshold(), p, c), randomEngine(5489u) {}

// Tries camera pairs until tracked points plus candidates reach the target. With a target of 100
// and 80 tracked, pairs are started while there are fewer than 20 candidates. The quota is checked
// between pairs, so the last pair can overshoot it.
void SimpleInitFeatures::stereoMatchUnassignedFeat(int tracked, ExtractedFeat& extractedFeat,
                                                   NewMapPointCandidates& candidates, TrackerCoreDebugInfo& debugInfo,
                                                   TrackerCoreStatistics& stats) {
    if (!candidates.candidates.empty())
        AR_REPORT("candidateMapPoints.candidates.size()==0");
    const int target = params.Map.targetAssignedFeatures;
    for (uint32_t i = 0; i < calibration.size(); ++i)
        for (uint32_t j = 0; j < calibration.size(); ++j) {
            const auto &ci = calibration[i], &cj = calibration[j];
            // Comparing hashes visits a pair in one direction only and also rules out a camera
            // paired with itself.
            if (!(cj.getCamId().getHash() > ci.getCamId().getHash()))
                continue;
            if (!(int(candidates.candidates.size()) < target - tracked))
                continue;
            stereoMatcher.stereoMatch(extractedFeat.featuresAllFrames[ci.getCamId()], ci,
                                      extractedFeat.featuresAllFrames[cj.getCamId()], cj, candidates, debugInfo,
                                      stats);
        }
}

// Tops up the map when fewer features are tracked than wanted. With enough tracked it returns at
// once, without adding candidates or statistics. The mono step has its own target, counted over
// tracked points and stereo candidates together.
void SimpleInitFeatures::makeNewFeatureCandidates(int tracked, ExtractedFeat& extractedFeat,
                                                  NewMapPointCandidates& candidates, TrackerCoreDebugInfo& debugInfo,
                                                  TrackerCoreStatistics& stats) {
    const int target = params.Map.targetAssignedFeatures, monoTarget = params.Map.targetAssignedFeaturesMono;
    if (target <= tracked)
        return;
    markAssignedFeatures(extractedFeat, debugInfo);
    stereoMatchUnassignedFeat(tracked, extractedFeat, candidates, debugInfo, stats);
    const int stereoCount = int(candidates.candidates.size());
    if (monoTarget - (stereoCount + tracked) > 0) {
        for (uint32_t c = 0; c < calibration.size(); ++c) {
            const auto& camera = calibration[c];
            // The required information grows with the square of focal length over localization
            // error: a ratio of 500 gives 0.65 * 250000 = 162500.
            const float ratio = camera.getIntrinsics().getCorrectedFocalLength() /
                                params.FeatureMeasurement.localizationErrorStd;
            const float threshold = 0.65f * ratio * ratio;
            for (const DescriptorPtr& d : extractedFeat.featuresAllFrames[camera.getCamId()].descriptors)
                initMonoFeature(d, camera, threshold, false, candidates, debugInfo, stats);
        }
        // Mono features are added without a limit and the surplus is cut from the end. With a mono
        // target of 50, 30 tracked, 15 stereo and 12 mono candidates, 27 are cut to 20. Stereo
        // candidates come first in the list, and this branch runs only if they fit the limit, so
        // the cut removes mono ones alone.
        const int limit = monoTarget - tracked;
        if (int(candidates.candidates.size()) > limit)
            candidates.candidates.resize(size_t(std::max(limit, 0)));
    }
    const int monoCount = int(candidates.candidates.size()) - stereoCount;
    AR_LOG_DEBUG("Found %d stereo matches, and %d mono. %d tracked already", stereoCount, monoCount, tracked);
    stats.performanceStats.addStat("NewStereoFeat", float(stereoCount));
    stats.performanceStats.addStat("NewMonoFeat", float(monoCount));
}

// Turns a single feature into a candidate by guessing its depth, since one view gives only a
// direction. Features whose position is too uncertain, measured by the determinant of their
// square-root information, are dropped before a random number is drawn.
void SimpleInitFeatures::initMonoFeature(const DescriptorPtr& desc, const AR::CV::FullCamera<float>& camera,
                                         SFType threshold, bool skipSeenByOthers, NewMapPointCandidates& candidates,
                                         TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& /*stats*/) const {
    if (desc->getAssignmentStatus() != AssignmentStatus::UNASSIGNED || candidates.alreadySelected(desc))
        return;
    const float information = desc->getLocation().sqrtInfoDeterminant();
    if (threshold > information) {
        circleFeature(debugInfo.stereoImages, *desc, 5, AR::CV::Pixel24{{0, 128, 0}});
        return;
    }
    const uint32_t u = randomEngine();
    // Maps the 32-bit random number onto depths from 0.5 to 2; for example, 2147483648 gives 0.5 +
    // 1.5 * 0.5 = 1.25.
    const float depth = 0.5f + 1.5f * float(u) / 4294967296.0f;
    const V2& ideal = desc->getLocation().cam;
    const V3 X(ideal(0) * depth, ideal(1) * depth, depth);
    // Drops the feature if, at the guessed depth, another camera would have it inside its image.
    // The answer therefore depends on the depth just drawn.
    if (skipSeenByOthers)
        for (uint32_t k = 0; k < calibration.size(); ++k) {
            const auto& other = calibration[k];
            if (other.getCamId() == camera.getCamId())
                continue;
            const V3 q = other.getCamReferenceToLocal() * (camera.getLocalToCamReference() * X);
            V2 pix;
            const V2 size = other.getIntrinsics().getSize();
            if (q(2) >= 0.01f && other.getIntrinsics().tryIdeal2pixel(idealOf(q), pix) && pix(0) >= 0 &&
                pix(0) < size(0) && pix(1) >= 0 && pix(1) < size(1)) {
                circleFeature(debugInfo.stereoImages, *desc, 5, AR::CV::Pixel24{{128, 0, 0}});
                return;
            }
        }
    if (infoOn())
        AR_LOG_INFO("Point %f %f information %f thresh %f", double(desc->getLocation().pix(0)),
                    double(desc->getLocation().pix(1)), double(information), double(threshold));
    NewMapPointCandidate c;
    // Negated so that a lower score is better, as with the stereo matching cost.
    c.score = -information;
    c.descriptors.push_back(desc);
    c.position = camera.getLocalToCamReference() * X;
    candidates.addCandidate(c);
}

} // namespace New6DOF

namespace New6DOF {

// Picks the descriptor with the largest information determinant, the most precisely located one.
// Null entries are passed over, a tie keeps the earlier one, and the result is null if there is
// nothing to choose from.
DescriptorPtr NewMapPointCandidate::bestMapFeatDescriptor() const {
    if (descriptors.empty())
        return nullptr;
    DescriptorPtr best = descriptors[0];
    for (uint32_t i = 1; i < descriptors.size(); ++i)
        if (descriptors[i] && (!best || descriptors[i]->getLocation().sqrtInfoDeterminant() >
                                            best->getLocation().sqrtInfoDeterminant()))
            best = descriptors[i];
    return best;
}

// Marks each descriptor as selected along with storing the candidate. Callers must have ruled out
// selected descriptors beforehand, as the assertion accepts none.
void NewMapPointCandidates::addCandidate(const NewMapPointCandidate& candidate) {
    for (const DescriptorPtr& desc : candidate.descriptors) {
        AR_ASSERT(!alreadySelected(desc));
        selectedDescriptors.insert(desc);
    }
    candidates.push_back(candidate);
}

} // namespace New6DOF
