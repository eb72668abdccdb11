/*
 * Picks at most one 3D point from a list of candidates and refines it. Each candidate is scored
 * from its image matches, the scores are reduced to local maxima along the list, and a best entry
 * is kept only if no rival comes close. That entry carries an index back into the candidate list,
 * so the list must stay unchanged until extractPoint has read it; an index of -1 means no winner.
 * The chosen candidate then loses its poor matches and is triangulated again from all remaining
 * rays before it is appended to the output.
 */
#include "SLAM/Mapper/MapPointsDensifierHelper.h"
#include "SLAM/Mapper/MapPointsDensifier.h"

#include "AR/CV/MidPoint.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

using Helper = MapPointsDensifierHelper;

void MapPointsDensifier::calculateFinalScores(const Helper::PointDataVector& candidates, float nccThreshold,
                                              float scoreThreshold, int minNumObservations,
                                              Helper::ScoreIndexMapVector& scores) {
    scores.clear();
    // Scores between 80 and 100 percent of the threshold count as weak, neither for nor against.
    // With a threshold of 80, the scores 90, 85, 70 and 50 give two good, one weak and one bad,
    // with a sum of 175.
    const float badBelow = 0.8f * nccThreshold;
    for (uint32_t i = 0; i < candidates.size(); ++i) {
        const Helper::PointData& c = candidates[i];
        if (c.observations.size() < 2)
            continue;
        float sum = 0.f;
        uint32_t good = 0, bad = 0, weak = 0;
        // Observation 0 is the reference keypoint itself and has no match score, so counting
        // starts at 1.
        for (uint32_t j = 1; j < c.observations.size(); ++j) {
            const float s = c.observations[j].score;
            if (s >= nccThreshold) {
                sum += s;
                ++good;
            } else if (s < badBelow) {
                ++bad;
            } else {
                ++weak; // not a number lands here too
            }
        }
        // The reference counts as one observation, hence the minus 1, done in signed 64 bits so
        // that a minimum of 0 does not wrap. The last test asks for a mean good score above
        // scoreThreshold without dividing.
        if (int64_t(good) >= int64_t(minNumObservations) - 1 && good > bad && sum > float(good) * scoreThreshold) {
            Helper::ScoreIndexMap entry;
            entry.score = sum;
            entry.index = int32_t(i);
            entry.numGoodObservations = good;
            entry.numBadObservations = bad;
            entry.numWeakObservations = weak;
            scores.push_back(entry);
        }
    }
}

// Walks uphill to a peak, then downhill to the next valley, until the list ends. For 1, 3, 3, 3,
// 2, 5 it climbs to index 3 with two equal steps, records the middle index 2, descends to index 4
// and then records index 5.
void Helper::calculateLocalMaxima(const ScoreIndexMapVector& scores, ScoreIndexMapVector& maxima) const {
    maxima.clear();
    const uint32_t n = scores.size();
    if (n == 0) {
        AR_REPORT("scores.size() > 0");
        return;
    }
    if (n == 1) {
        maxima.push_back(scores[0]);
        return;
    }
    // Two equal scores leave maxima empty, which fillScoreMap turns into "no winner".
    if (n == 2) {
        if (scores[0].score > scores[1].score)
            maxima.push_back(scores[0]);
        else if (scores[1].score > scores[0].score)
            maxima.push_back(scores[1]);
        return;
    }
    uint32_t i = 0;
    while (true) {
        uint32_t eq = 0;
        while (i + 1 < n && scores[i + 1].score >= scores[i].score) {
            // A strict rise resets the count, so only the flat stretch at the very top is
            // measured.
            eq = scores[i + 1].score == scores[i].score ? eq + 1 : 0;
            ++i;
        }
        const uint32_t peak = i - eq / 2;
        uint32_t m;
        if (i + 1 < n) {
            // The climb stopped at i + 1, so the descent is checked from i + 2. Equal steps count
            // as descent, which carries the walk over a flat valley floor.
            m = i + 2;
            while (m < n && scores[m - 1].score >= scores[m].score) ++m;
        } else {
            m = i + 1;
        }
        ScoreIndexMap entry = scores[peak];
        entry.numPlateauSteps = eq;
        maxima.push_back(entry);
        i = m - 1;
        if (!(i < n - 1))
            break;
    }
}

// Reorders the caller's maxima by falling score. A runner-up at 90 percent or more of the top
// makes the choice ambiguous: 100 against 85 passes, 100 against 92 is refused.
void Helper::fillScoreMap(ScoreIndexMapVector& maxima, ScoreIndexMap& best) const {
    if (maxima.empty()) {
        best.score = 0.f;
        best.index = -1;
        return;
    }
    std::sort(maxima.begin(), maxima.end(),
              [](const ScoreIndexMap& a, const ScoreIndexMap& b) { return a.score > b.score; });
    if (maxima.size() >= 2) {
        const float ratio = maxima[1].score / maxima[0].score;
        // The negated test also refuses a ratio that is not a number, as 0 / 0 gives.
        if (!(0.9f > ratio)) {
            best.score = 0.f;
            best.index = -1;
            return;
        }
    }
    best = maxima[0];
}

// The correction is multiplied on the right, so it acts in the camera's own frame before the
// camera-to-world pose. The keyframe pointer must not be null; refine3DPoint checks it first.
AR::Math::SE3<float> Helper::observationPose(const Observation& observation) {
    const KeyframeInfo& k = *observation.keyframe;
    if (!k.camera || !k.camera->getRSCorrector().rsCorrectionEnable)
        return k.pose;
    const AR::Math::SE3<float> motion =
        k.camera->getRSCorrector().getRSTransform(observation.pixel[1], false, k.cameraVelocity);
    return k.pose * motion;
}

bool Helper::refine3DPoint(PointData& point) const {
    const uint32_t n = point.observations.size();
    if (n == 0)
        return false;
    // verifyCandidatesWithNCC adds nothing beyond 32 observations, and these arrays rely on that
    // limit.
    AR::Math::Vec3F origins[32], directions[32];
    float weights[32];
    const AR::Math::Vec3F p = point.position;
    for (uint32_t i = 0; i < n; ++i) {
        const Observation& o = point.observations[i];
        if (!o.keyframe || !o.keyframe->camera)
            return false;
        const AR::Math::SE3<float> pose = observationPose(o);
        origins[i] = pose.translation();
        AR::Math::Vec3F ray;
        if (!o.keyframe->camera->getIntrinsics().tryUnprojectFromPix(o.pixel, ray, 1.f))
            return false;
        directions[i] = pose.rotation().matrix() * ray;
        // Only the x and y offsets from the old position count: a camera 3 and 4 units away gets
        // the weight 1 / 5 = 0.2.
        const float dx = origins[i][0] - p[0], dy = origins[i][1] - p[1];
        weights[i] = 1.f / std::sqrt(dx * dx + dy * dy);
    }
    AR::Math::Vec3F x;
    if (!AR::CV::MidPoint::manyPoints<float>(origins, directions, weights, n, x, false))
        return false;
    // A camera centre above the point gives an infinite weight: no point.
    if (!std::isfinite(x[0]) || !std::isfinite(x[1]) || !std::isfinite(x[2]))
        return false;
    // The third rotation column is the viewing axis in the world, so a positive product means the
    // new point lies in front of that camera. The position is stored only after each camera has
    // passed.
    for (uint32_t i = 0; i < n; ++i) {
        const AR::Math::SE3<float> pose = observationPose(point.observations[i]);
        const auto& r = pose.rotation().matrix();
        const AR::Math::Vec3F axis(r(0, 2), r(1, 2), r(2, 2));
        if (!(AR::Math::dot(x - pose.translation(), axis) > 0.f))
            return false;
    }
    point.position = x;
    return true;
}

bool Helper::extractPoint(const PointDataVector& candidates, const ScoreIndexMap& best, float nccThreshold,
                          PointDataVector& output) const {
    if (best.index < 0 || uint32_t(best.index) >= candidates.size())
        return false;
    const PointData& c = candidates[uint32_t(best.index)];
    if (c.observations.size() == 0)
        return false;
    // One good match with a wide enough angle is sufficient; poor matches may not supply the
    // parallax.
    float largest = 0.f;
    for (uint32_t j = 1; j < c.observations.size(); ++j)
        if (c.observations[j].score >= nccThreshold && c.observations[j].angle > largest)
            largest = c.observations[j].angle;
    const float minParallax = mConfig.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.unkeyedFloat1;
    if (!(largest > minParallax))
        return false;
    PointData point;
    point.position = c.position;
    point.observations.push_back(c.observations[0]);
    for (uint32_t j = 1; j < c.observations.size(); ++j)
        if (c.observations[j].score >= nccThreshold)
            point.observations.push_back(c.observations[j]);
    // The reference plus two good matches is the minimum.
    if (point.observations.size() < 3) {
        AR_LOG_ERROR("MapPointsDensifierHelper::extractPoint(): Point has less than 3 observations");
        return false;
    }
    if (!refine3DPoint(point))
        return false;
    output.push_back(point);
    return true;
}

} // namespace Mapper
} // namespace SLAM
