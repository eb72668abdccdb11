/*
 * Groups feature matches by map target and votes for the image position of the target's centre to
 * decide which targets and matches to keep. A usable match predicts the centre as line segments,
 * one per slice of relative scale, which are cast into a grid volume belonging to its target. The
 * peak cell then serves as a hypothesis: discarded matches that agree with it are added back, and
 * agreeing matches move to the front of their list. A rejected target has its list cleared while
 * its map entry stays, so the pairing of map order and volume index holds during a run.
 */
#include "Relocator/RelocatorHelper.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace Relocator {

namespace {

using V3 = AR::Math::Vector<float, 3>;
using Cell = AR::Math::Vector<int, 3>;
constexpr float PI = 3.14159265358979f;
constexpr float TWO_PI = 2.0f * PI;

// Null when the match has no database feature, or when the feature set does not return a target
// for the id; callers test for both with one check.
const Target* targetOf(const FeatureSet& featureSet, const FeatureCorrespondence& m) {
    return m.obj() ? featureSet.getTarget(m.obj()->id.targetId) : nullptr;
}

// A camera-frame point's pixel through the camera model; false for a depth
// below 0.01 or outside the distortion table.
bool projectPoint(const V3& pc, const AR::CV::Camera<float>& camera, AR::Math::Vec2F& pixel) {
    // Written as a negated comparison so that a NaN depth is rejected too. The output pixel is
    // left untouched on failure.
    if (!(pc[2] >= 0.01f))
        return false;
    AR::CV::Camera<float>::Vec2 p;
    if (!camera.tryIdeal2pixel(AR::CV::Camera<float>::Vec2(pc[0] / pc[2], pc[1] / pc[2]), p))
        return false;
    pixel = AR::Math::Vec2F(p[0], p[1]);
    return true;
}

float meanFocal(const AR::CV::Camera<float>& camera) {
    const auto f = camera.getOriginalFocalLength();
    return (f[0] + f[1]) / 2.0f;
}

// The map point and the keyframe of a match's database feature, or false.
bool pointAndKeyframe(const Target& target, const FeatureCorrespondence& m, V3& point, const Keyframe*& keyframe) {
    // The caller must make sure that m.obj() is not null. On failure the keyframe output may
    // already be set, while the point is written only on success.
    const SourcePointStorage::PointData* p = target.mSourcePoints.find(m.obj()->mapPointId);
    keyframe = target.getKeyframe(m.obj()->id.keyframeId);
    if (!p || !keyframe)
        return false;
    point = p->position;
    return true;
}

} // namespace

// Rebuilds the output from nothing, so lists from an earlier call do not survive. Order within a
// list follows the order of the input. Returns true for empty input as well, leaving the map
// empty.
bool RelocatorHelper::splitCorrespondencesPerTarget(const FeatureSet& featureSet,
                                                     const FeatureCorrespondenceVector& matches,
                                                     TargetCorrespondencesMap& output) {
    TargetCorrespondencesMap().swap(output);
    if (matches.size() == 0)
        return true;
    // With a single target, the first match speaks for the whole vector and the rest are copied
    // without a lookup. If the first match names no target, the loop below sorts them one by one.
    if (featureSet.getTargets().size() == 1) {
        const Target* target = targetOf(featureSet, matches[0]);
        if (target) {
            FeatureCorrespondenceVector& list = output[target->getIdentifier()];
            list.append(matches.begin(), matches.end());
            return true;
        }
    }
    for (const FeatureCorrespondence& m : matches) {
        const Target* target = targetOf(featureSet, m);
        // A feature whose target cannot be named belongs to no list.
        if (!target)
            continue;
        output[target->getIdentifier()].push_back(m);
    }
    return true;
}

// Keeps one match per pair of map point and camera feature, the one with the smallest distance,
// and leaves the result ordered by distance. For pairs (7,3) at 0.2, (7,3) at 0.1 and (7,4) at
// 0.3, the second and third remain. Both features of each match must be non-null. Returns false
// when nothing is left; scratch ends up holding the sorted input.
bool RelocatorHelper::filterDuplicates(FeatureCorrespondenceVector& matches, FeatureCorrespondenceVector& scratch) {
    scratch.clear();
    scratch.swap(matches);
    // Sorting first is what makes the first occurrence of a key the best one. Among equal
    // distances the survivor is unspecified, since std::sort is not stable.
    std::sort(scratch.begin(), scratch.end(), [](const FeatureCorrespondence& a, const FeatureCorrespondence& b) {
        return a.meta().distance < b.meta().distance;
    });
    if (scratch.size() == 0)
        return false;
    std::vector<std::pair<unsigned int, unsigned int>> keys;
    keys.reserve(scratch.size());
    for (const FeatureCorrespondence& m : scratch) {
        const std::pair<unsigned int, unsigned int> key(m.obj()->mapPointId, m.img()->index);
        // The keys stay sorted because each new one is inserted at its lower bound, which is what
        // lets the next search be binary.
        const auto at = std::lower_bound(keys.begin(), keys.end(), key);
        if (at != keys.end() && *at == key)
            continue;
        keys.insert(at, key);
        matches.push_back(m);
    }
    return matches.size() > 0;
}

// The filter call stands on the left of the "or" so that it still runs for later lists once one
// has reported a remaining match.
bool RelocatorHelper::filterDuplicatesAllTargets(TargetCorrespondencesMap& map, FeatureCorrespondenceVector& scratch) {
    bool any = false;
    for (auto& entry : map)
        if (entry.second.size())
            any = filterDuplicates(entry.second, scratch) || any;
    return any;
}

// Clears lists of 1 to minCount - 1 matches. minCount must not be negative: the unsigned
// conversion would turn it into a huge limit and clear everything, which is why the callers here
// test for minCount > 0.
void RelocatorHelper::removeTargetsWithTooLittleCorrespondences(TargetCorrespondencesMap& map, int minCount) {
    for (auto& entry : map) {
        const uint32_t n = entry.second.size();
        if (n > 0 && n < uint32_t(minCount)) {
            AR_LOG_INFO("Removing target DS%i Target%i", int(uint16_t(entry.first.upper())),
                        int(uint16_t(entry.first.lower())));
            entry.second.clear();
        }
    }
}

uint32_t RelocatorHelper::countTotalNbCorrespondences(const TargetCorrespondencesMap& map) {
    uint32_t n = 0;
    for (const auto& entry : map)
        n += entry.second.size();
    return n;
}

// Counts non-empty lists only, so a target that was cleared no longer counts although its entry is
// still in the map.
uint32_t RelocatorHelper::countCandidateTargets(const TargetCorrespondencesMap& map) {
    uint32_t n = 0;
    for (const auto& entry : map)
        n += entry.second.size() ? 1 : 0;
    return n;
}

// Appends to the output without clearing it. The return value only says whether there were
// discarded matches at all; true can come with nothing appended.
bool RelocatorHelper::getDiscardedCorrespondencesForTarget(const FeatureCorrespondenceVector& discarded,
                                                           const TargetIdentifier& identifier,
                                                           const FeatureSet& featureSet,
                                                           FeatureCorrespondenceVector& output) {
    if (discarded.size() == 0)
        return false;
    for (const FeatureCorrespondence& m : discarded) {
        const Target* target = targetOf(featureSet, m);
        if (target && target->getIdentifier() == identifier)
            output.push_back(m);
    }
    return true;
}

// Predicts where the target centre appears in the camera image. The offset from centre to point,
// measured in the keyframe, is turned by the difference in feature orientation, scaled, and
// subtracted from the camera feature. A negative scale appends a segment for every slice; 0 to
// numScales - 1 appends just that one. New segments go behind those already in lines, and a false
// return appends none.
bool RelocatorHelper::getLineSegments(const FeatureCorrespondence& match, const V3& point, const V3& centre,
                                      const Keyframe& keyframe, const CameraPtr& camera, int numScales, int scale,
                                      VotingLineVector& lines) {
    reserveAtLeast(lines, lines.size() + uint32_t(std::max(numScales, 0)));
    if (scale >= numScales) {
        AR_LOG_ERROR("getLineSegment(): scale larger than numScales limit");
        return false;
    }
    const FeatureDB& db = *match.obj();
    const FeatureCam& cam = *match.img();
    if (!db.inlier || !keyframe.camera || !camera)
        return false;
    // The keyframe's pose is camera to map.
    const AR::Math::SE3<float> toCamera = keyframe.pose.inverse();
    AR::Math::Vec2F c, p;
    // Both points go through the keyframe's camera model, so the offset includes lens distortion.
    // A centre behind the keyframe or outside the model's range makes the match unusable here.
    if (!projectPoint(toCamera * centre, *keyframe.camera, c) || !projectPoint(toCamera * point, *keyframe.camera, p))
        return false;
    if (p[0] == c[0] && p[1] == c[1])
        return false;
    const float dx = p[0] - c[0], dy = p[1] - c[1];
    const float L = std::sqrt(dx * dx + dy * dy);
    // A short offset has a poor direction: at 5 pixels, an error of one pixel across it already
    // turns the prediction by about 11 degrees.
    if (L < 5.0f)
        return false;
    // Converts keyframe pixels to camera pixels: the ratio of feature scales gives the relative
    // size, and the ratio of mean focal lengths accounts for different cameras.
    const float s = (db.scale / cam.scale) * (meanFocal(*camera) / meanFocal(*keyframe.camera));
    // Orientations count 1024 steps per turn, so 256 is a quarter turn.
    const float dbAngle = TWO_PI * float(db.orientation) / 1024.0f;
    const float camAngle = TWO_PI * float(cam.orientation) / 1024.0f;
    // Image y points down, so dy is negated here and the sine again below. The quarter turn added
    // next is taken off at the end, leaving offset angle - dbAngle + camAngle. For an offset of
    // (90, 0), dbAngle 0 and camAngle a quarter turn, theta ends at PI / 2 and the direction is
    // (0, -1), which puts the centre below the feature.
    float theta = std::atan2(-dy, dx);
    theta += PI / 2;
    if (theta < 0)
        theta += TWO_PI;
    if (theta > TWO_PI)
        theta -= TWO_PI;
    theta -= dbAngle;
    if (theta < 0)
        theta += TWO_PI;
    theta += camAngle;
    theta -= PI / 2;
    const float ux = std::cos(theta), uy = -std::sin(theta);
    for (int i = 0; i < numScales; ++i) {
        if (scale >= 0 && i != scale)
            continue;
        const float a = float(i) / float(numScales), b = float(i + 1) / float(numScales);
        // The slices divide factors 0.5 to 2 evenly, then each is widened by 10 percent at both
        // ends so that neighbours overlap. With four slices, slice 0 covers 0.5 * 0.9 = 0.45 to
        // 0.875 * 1.1 = 0.9625, and slice 1 starts at 0.7875.
        const float fN = (0.5f + 1.5f * a) * 0.9f, fF = (0.5f + 1.5f * b) * 1.1f;
        VotingLine line;
        line.nearX = cam.x - s * L * fN * ux;
        line.nearY = cam.y - s * L * fN * uy;
        line.farX = cam.x - s * L * fF * ux;
        line.farY = cam.y - s * L * fF * uy;
        line.featureCamIndex = cam.index;
        line.featureId = db.id;
        line.scaleIndex = i;
        lines.push_back(line);
    }
    return true;
}

// Tells whether the match's segment passes within one row and one column of the cell, given as
// row, column and scale slice. It builds the segment with the same camera arguments as the voting
// pass, so a match is tested against the same geometry it would have voted with.
bool RelocatorHelper::doesCorrespondenceFitHypothesis(const Voting& voting, const Cell& cell, const Target& target,
                                                      const FeatureCorrespondence& match) {
    V3 point;
    const Keyframe* keyframe = nullptr;
    if (!match.obj() || !pointAndKeyframe(target, match, point, keyframe))
        return false;
    VotingLineVector lines;
    if (!getLineSegments(match, point, target.mCenter, *keyframe, keyframe->camera, voting.splitAlongDepth, cell[2],
                         lines) ||
        lines.size() != 1)
        return false;
    const int rowF = voting.row(lines[0].farY), colF = voting.column(lines[0].farX);
    const int rowN = voting.row(lines[0].nearY), colN = voting.column(lines[0].nearX);
    // Ends in one row: no slope to walk (and never voted).
    if (rowF == rowN)
        return false;
    // Columns per row. It is 0 when both ends share a column, but then the loop below has no steps
    // and the division by it is not reached.
    const float slope = float(colN - colF) / float(rowN - rowF);
    // Walks the columns from the smaller end up to but excluding the larger one, clipped to the
    // grid. The row is rowF + (x - colF) / slope: from row 2, column 3 to row 6, column 7 the
    // slope is 1, and column 5 gives row 4.
    for (int x = std::max(std::min(colF, colN), 0); x < std::min(voting.splitAlongWidth, std::max(colF, colN)); ++x) {
        const int r = Voting::toInt((slope * float(rowF) - float(colF) + float(x)) / slope);
        if (std::abs(r - cell[0]) <= 1 && std::abs(x - cell[1]) <= 1)
            return true;
    }
    return false;
}

// Keeps the fitting matches in their order. Returns true even if none fit and the list ends up
// empty.
bool RelocatorHelper::pruneCorrespondenceGivenHypothesis(const Voting& voting, FeatureCorrespondenceVector& matches,
                                                         const Cell& cell, const Target& target) {
    FeatureCorrespondenceVector kept;
    for (const FeatureCorrespondence& m : matches)
        if (doesCorrespondenceFitHypothesis(voting, cell, target, m))
            kept.push_back(m);
    matches.swap(kept);
    return true;
}

// Weights a match by its numMatches; a higher count never weighs more. WEIGHT_HUNDRED_OVER_COUNT
// gives 25 for a count of 4 and has a floor of 1, reached at 100. WEIGHT_EXPONENTIAL gives 1 for a
// count of 1 and about 0.37 for 5.
float RelocatorHelper::computeWeightCorrespondences(const FeatureCorrespondence& match,
                                                    METHOD_WEIGHT_CORRESPONDENCE method) {
    const uint32_t v = match.meta().numMatches;
    float w;
    switch (method) {
    case WEIGHT_ONE:
        return 1.0f;
    case WEIGHT_HUNDRED_OVER_COUNT:
        w = std::max(100.0f / float(v), 1.0f);
        break;
    case WEIGHT_ONE_OVER_COUNT:
        w = std::max(1.0f / float(v), 1.0f);
        break;
    case WEIGHT_EXPONENTIAL:
        w = float(std::exp(-0.25 * double(uint32_t(v - 1u))));
        break;
    default:
        AR_LOG_ERROR("Relocator::computeWeightCorrespondences() : invalid method");
        AR_REPORT("false");
        return 0.0f;
    }
    // A count of 0 gives no usable quotient.
    return std::isfinite(w) ? w : 1.0f;
}

// Votes, keeps the best targets, adds agreeing discarded matches, optionally removes duplicates,
// and finally reorders the lists. Returns false, with the map unchanged, if there are no matches
// or no image level; otherwise true, even if every list was cleared. A minCount of 0 or less
// switches the size limits off.
bool RelocatorHelper::analyseAndVoteForCenter(const FeatureSet& featureSet, TargetCorrespondencesMap& map,
                                              const FeatureCorrespondenceVector& discarded,
                                              const ImagePyramid& pyramid, const Config_Vesk::Config_Relocator& config,
                                              int minCount) {
    const uint32_t startTotal = countTotalNbCorrespondences(map), startTargets = countCandidateTargets(map);
    if (map.size() == 0 || startTotal == 0 || startTargets == 0 || pyramid.numLevels() < 1)
        return false;
    if (minCount > 0)
        removeTargetsWithTooLittleCorrespondences(map, minCount);
    const AR::CV::Image8& level0 = pyramid.level(0);
    // One volume per map entry, empty ones included, so that e can index volumes in map order. The
    // grid spans the full-resolution image, the frame in which the camera feature positions are
    // read.
    Voting voting(map.size(), level0.width(), level0.height(), VOTING_COLUMNS, VOTING_ROWS, VOTING_SLICES);
    VotingLineVector lines;
    std::vector<bool> volumeSet(map.size(), false);
    uint32_t e = 0;
    // e advances in the loop header together with the iterator, so the continue statements below
    // cannot shift a target onto another's volume.
    for (auto it = map.begin(); it != map.end(); ++it, ++e) {
        if (it->second.size() == 0)
            continue;
        AR_LOG_INFO("target is %i %i", int(it->first.upper()), int(it->first.lower()));
        const Target* target = featureSet.getTarget(it->first);
        if (!target) {
            AR_LOG_ERROR("Error - target is id %i not found in map of targets", int(it->first.value()));
            continue;
        }
        AR_LOG_INFO("size is %zu ", size_t(it->second.size()));
        voting.mTargetVotes[e].identifier = it->first;
        volumeSet[e] = true;
        for (uint32_t j = 0; j < it->second.size(); ++j) {
            const FeatureCorrespondence& m = it->second[j];
            lines.clear();
            V3 point;
            const Keyframe* keyframe = nullptr;
            if (!pointAndKeyframe(*target, m, point, keyframe))
                continue;
            if (!getLineSegments(m, point, target->mCenter, *keyframe, keyframe->camera, VOTING_SLICES, -1, lines))
                continue;
            for (const VotingLine& line : lines) {
                const int rowF = voting.row(line.farY), colF = voting.column(line.farX);
                const int rowN = voting.row(line.nearY), colN = voting.column(line.nearX);
                // A segment with both ends in one row casts no vote, matching the early exit in
                // doesCorrespondenceFitHypothesis. The match index j identifies the contributor.
                if (rowF != rowN)
                    voting.incLineSegment(int(e), rowF, colF, rowN, colN, line.scaleIndex, int(j), 1.0f);
            }
        }
    }
    const int numTargets = config.Features.numTargetsToVoteFor;
    const auto kept = voting.findMaxsWithScore(numTargets, 0.0f);
    if (minCount > 0)
        removeTargetsWithTooLittleCorrespondences(map, minCount);
    for (const auto& pair : kept)
        AR_LOG_INFO("target %i score %f", int(pair.first.lower()), double(pair.second));
    // Clears every list whose target is not among the voted maxima. A numTargets of 0 or less sets
    // no limit on how many of them count.
    auto keepTopTargets = [&] {
        for (auto& entry : map) {
            bool top = false;
            for (uint32_t k = 0; k < kept.size() && (numTargets <= 0 || k < uint32_t(numTargets)); ++k)
                top = top || kept[k].first == entry.first;
            if (!top)
                entry.second.clear();
        }
    };
    keepTopTargets();
    const uint32_t afterTotal = countTotalNbCorrespondences(map), afterTargets = countCandidateTargets(map);
    AR_LOG_INFO("Relocator::analyseAndVoteForCenter(): Clustering from %zu to %zu correspondences (%zu to %zu "
                "candidate targets)\n",
                size_t(startTotal), size_t(afterTotal), size_t(startTargets), size_t(afterTargets));

    // The peak cell of each remaining entry's target. Volumes that never got
    // an identifier keep the all-ones default, which is also the identifier
    // of the map created by name: only volumes that were set are searched.
    auto peakOf = [&](const FeatureCorrespondenceVector& list, const Target*& target, Cell& cell) {
        target = list.size() ? targetOf(featureSet, list[0]) : nullptr;
        if (!target)
            return 0.0f;
        int volume = -1;
        for (uint32_t v = 0; v < voting.mTargetVotes.size() && volume < 0; ++v)
            if (volumeSet[v] && voting.mTargetVotes[v].identifier == target->getIdentifier())
                volume = int(v);
        if (volume < 0)
            return 0.0f;
        int r = 0, c = 0, k = 0;
        const float peak = voting.findMaxForTarget(volume, r, c, k);
        cell = Cell(r, c, k);
        return peak;
    };
    int totalAdded = 0;
    for (auto& entry : map) {
        if (entry.second.size() == 0)
            continue;
        const Target* target = nullptr;
        Cell cell(0, 0, 0);
        const float peak = peakOf(entry.second, target, cell);
        if (!target)
            continue;
        FeatureCorrespondenceVector collected;
        getDiscardedCorrespondencesForTarget(discarded, target->getIdentifier(), featureSet, collected);
        int added = 0;
        // Without a positive peak there is no hypothesis to test against, so nothing is added
        // back. Added matches cast no votes, so the peak stays the same for the reordering further
        // down.
        if (peak > 0.0f) {
            for (const FeatureCorrespondence& m : collected)
                if (doesCorrespondenceFitHypothesis(voting, cell, *target, m)) {
                    entry.second.push_back(m);
                    ++added;
                }
            AR_LOG_INFO("Dataset %i Target %i Num added %i out of %zu", int(entry.first.upper()),
                        int(entry.first.lower()), added, size_t(collected.size()));
        }
        totalAdded += added;
    }
    AR_LOG_INFO("Num added %i", totalAdded);
    AR_LOG_INFO("Relocator::vote(): Adding discarded correspondences from %zu to %zu correspondences (%zu to %zu "
                "candidate targets)\n",
                size_t(afterTotal), size_t(countTotalNbCorrespondences(map)), size_t(afterTargets),
                size_t(countCandidateTargets(map)));
    // Runs after the additions because a discarded match can repeat a pair already listed. The
    // size limit is applied again since the lists may have shrunk: with a minCount of 11, a list
    // of 12 holding two duplicates drops to 10 and is cleared.
    if (config.Features.filterDuplicates) {
        FeatureCorrespondenceVector scratch;
        for (auto& entry : map)
            if (entry.second.size())
                filterDuplicates(entry.second, scratch);
        if (minCount > 0)
            removeTargetsWithTooLittleCorrespondences(map, minCount);
    }
    for (auto& entry : map) {
        if (entry.second.size() == 0)
            continue;
        const Target* target = nullptr;
        Cell cell(0, 0, 0);
        if (peakOf(entry.second, target, cell) <= 0.0f || !target)
            continue;
        // Moves the matches that fit the peak to the front without dropping the others. Both
        // groups keep their previous order, so after duplicate filtering each is still sorted by
        // distance.
        FeatureCorrespondenceVector fitting, others;
        for (const FeatureCorrespondence& m : entry.second)
            (doesCorrespondenceFitHypothesis(voting, cell, *target, m) ? fitting : others).push_back(m);
        fitting.append(others.begin(), others.end());
        entry.second.swap(fitting);
        AR_LOG_INFO("Dataset %i Target %i has %zu corres", int(entry.first.upper()), int(entry.first.lower()),
                    size_t(entry.second.size()));
    }
    AR_LOG_INFO("Num added %i", 0);
    AR_LOG_INFO("Relocator::vote(): Adding discarded correspondences from %zu to %zu correspondences (%zu to %zu "
                "candidate targets)\n",
                size_t(afterTotal), size_t(countTotalNbCorrespondences(map)), size_t(afterTargets),
                size_t(countCandidateTargets(map)));
    keepTopTargets();
    return true;
}

} // namespace Relocator
