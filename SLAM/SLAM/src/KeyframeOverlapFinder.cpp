/*
 * Scores how much the keyframes of a map see of each other. For each pair, update projects the
 * depth features of the first keyframe into the camera of the second, counts the hits in a coarse
 * grid (ICPFeatureCoverage) and stores the count under the two ids. The table overlapScores is
 * kept sorted by key, since all lookups are binary searches; new scores wait in pendingScores
 * until mergePending puts them in place. Scores survive from one update to the next until
 * scoresStillHold says the map has changed.
 */
#include "SLAM/KeyframeOverlapFinder.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace SLAM {
namespace KeyframeOverlapFinder_Helpers {

// count() only increments, so the cells have to start at zero.
ICPFeatureCoverage::ICPFeatureCoverage() {
    clear();
}

void ICPFeatureCoverage::clear() {
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            cells(r, c) = 0;
}

// Moves p into the frame of the target camera, projects it and raises the count of the cell it
// falls into. With 0.025 columns per pixel, x = 100 gives 2.5 and so column 2. Points behind the
// camera, without a projection or outside the grid are dropped silently.
void ICPFeatureCoverage::count(const AR::Math::Vec3F& p, const AR::CV::Camera<float>& camera,
                               const AR::Math::SE3<float>& transform, float columnsPerPixel, float rowsPerPixel) {
    const AR::Math::Vec3F q = transform.rotation() * p + transform.translation();
    if (q[2] < 0.f)
        return;
    AR::Math::Vec2F pixel;
    if (!camera.tryProjectToPix(q, pixel))
        return;
    // Truncation toward zero: up to one cell left of or above the image
    // still counts in column or row 0.
    const int column = static_cast<int>(columnsPerPixel * pixel[0]);
    const int row = static_cast<int>(rowsPerPixel * pixel[1]);
    if (column >= 0 && column < COLUMNS && row >= 0 && row < ROWS)
        ++cells(row, column);
}

void ICPFeatureCoverage::add(const AR::Common::Vector<AR::Math::Vec3F>& points, const AR::CV::Camera<float>& camera,
                             const AR::Math::SE3<float>& transform) {
    const AR::Math::Vec2F size = camera.getSize();
    for (const AR::Math::Vec3F& p : points) {
        if (p[0] == 0.f && p[1] == 0.f && p[2] == 0.f) // an empty cell of the feature grid
            continue;
        count(p, camera, transform, float(COLUMNS) / size[0], float(ROWS) / size[1]);
    }
}

// Like add, but for points already matched: those marked as outliers are left out, and no test for
// empty grid cells is made.
void ICPFeatureCoverage::addUsedFeatures(
    const AR::Common::Vector<AR::CV::ICPDepthMapPoseConstraint<float>::ObservedICPPoint>& points,
    const AR::CV::Camera<float>& camera, const AR::Math::SE3<float>& transform) {
    const AR::Math::Vec2F size = camera.getSize();
    for (const auto& p : points)
        if (!p.outlier)
            count(p.point, camera, transform, float(COLUMNS) / size[0], float(ROWS) / size[1]);
}

void ICPFeatureCoverage::add(const ICPFeatureCoverage& other) {
    cells += other.cells;
}

// Measures what other would add to this coverage, so swapping the two changes the result. Points
// in cells that are empty here count fully, points in cells already covered count 0.3. With 4
// points in an empty cell and 10 in a covered one the result is 4 + 3 = 7.
float ICPFeatureCoverage::computeDiff(const ICPFeatureCoverage& other) const {
    float diff = 0.f;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            if (other.cells(r, c) > 0)
                diff += float(other.cells(r, c)) * (cells(r, c) != 0 ? 0.3f : 1.f);
    return diff;
}

// Gives the number of points counted, not the number of cells hit.
int ICPFeatureCoverage::getCoverage() const {
    int sum = 0;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            sum += cells(r, c);
    return sum;
}

int ICPFeatureCoverage::getNumCellsToFill(int threshold) const {
    int count = 0;
    for (int r = 0; r < ROWS; ++r)
        for (int c = 0; c < COLUMNS; ++c)
            count += cells(r, c) < threshold ? 1 : 0;
    return count;
}

} // namespace KeyframeOverlapFinder_Helpers
} // namespace SLAM

namespace SLAM {

namespace {

// Orders by the first id, then by the second, so all pairs with the same first id lie side by
// side. update relies on this for its row search.
bool keyLess(const std::pair<unsigned short, unsigned short>& a, const std::pair<unsigned short, unsigned short>& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
}

} // namespace

KeyframeOverlapFinder::KeyframeOverlapFinder() = default;

void KeyframeOverlapFinder::clear() {
    overlapScores.clear();
}

// Returns the first entry whose key is not below the given one, or the end if there is none. The
// entry at the middle is excluded once it proves too small, hence half + 1: of 5 entries, 2
// remain.
const KeyframeOverlapFinder::Entry* KeyframeOverlapFinder::lowerBound(const Key& key) const {
    const Entry* first = overlapScores.begin();
    uint32_t length = overlapScores.size();
    while (length > 0) {
        const uint32_t half = length / 2;
        const Entry* middle = first + half;
        if (keyLess(middle->first, key)) {
            first = middle + 1;
            length -= half + 1;
        } else {
            length = half;
        }
    }
    return first;
}

const KeyframeOverlapFinder::Entry* KeyframeOverlapFinder::findEntry(const Key& key) const {
    const Entry* entry = lowerBound(key);
    return entry != overlapScores.end() && entry->first == key ? entry : nullptr;
}

// Old scores are kept only for the same map id and instance with an unchanged gbaRev. A current
// rev of 1 always discards them, even if everything else agrees.
bool KeyframeOverlapFinder::scoresStillHold(const MapInfo& current) const {
    return !mapInfo.id.id.str().empty() && mapInfo.id.id == current.id.id && mapInfo.id.instance == current.id.instance &&
           current.rev != 1 && mapInfo.gbaRev == current.gbaRev;
}

// Visits each pair once, including a keyframe with itself: 4 keyframes give 10 pairs. Pairs
// already in the table are not computed again, so the cost of a repeated call lies mainly in the
// lookups.
void KeyframeOverlapFinder::update(const SourceMap& map) {
    overallTiming.beginSection(true);
    if (!scoresStillHold(map.getMapInfo()))
        overlapScores.clear();
    // Stored only after the comparison above, which needs the values of the previous update.
    mapInfo = map.getMapInfo();

    // The step times feed only the INFO line: without it no clock is read per pair.
    const bool timed = AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::INFO;
    float iterationTotal = 0.f, findTotal = 0.f, computeTotal = 0.f, insertTotal = 0.f;
    const auto lap = [timed](AR::Common::Timing& timing, float& total) {
        if (timed)
            total += timing.getDurationMilliseconds(true);
    };
    const auto begin = [timed](AR::Common::Timing& timing) {
        if (timed)
            timing.beginSection(true);
    };
    int pairs = 0;
    KeyframeOverlapFinder_Helpers::ICPFeatureCoverage coverage;
    const auto& keyframes = map.getKeyframeSet().getKeyframes();
    for (auto first = keyframes.begin(); first != keyframes.end(); ++first) {
        const SourceKeyframe::ConstPtr k1 = *first; // held while it is visited
        begin(iterationTiming);
        const unsigned short uid1 = k1->getId().getUniqueId().get();
        // The stored pairs of this first keyframe, where its second keyframes are looked up.
        const Entry* rowBegin = lowerBound(Key(uid1, 0));
        // For id 0xFFFF the next id would wrap to 0 as an unsigned short and put the end of the
        // row before its start. Both row pointers stay valid only because overlapScores is not
        // changed inside the loops.
        const Entry* rowEnd = uid1 == 0xFFFF ? overlapScores.end() : lowerBound(Key(uid1 + 1, 0));
        for (auto second = first; second != keyframes.end(); ++second) {
            const SourceKeyframe& k2 = **second;
            const Key key(uid1, k2.getId().getUniqueId().get());
            ++pairs;

            begin(stepTiming);
            const Entry* found = std::lower_bound(rowBegin, rowEnd, key,
                                                  [](const Entry& e, const Key& k) { return keyLess(e.first, k); });
            const bool known = found != rowEnd && found->first == key;
            lap(stepTiming, findTotal);
            // A keyframe without features has nothing to project yet; its
            // pairs are scored once it has them.
            if (known || !k1->getICPFeatures())
                continue;

            begin(stepTiming);
            coverage.clear();
            // Goes from the first camera to the world with the inverse pose, then into the second
            // camera.
            const Pose firstToSecond = k2.getPose() * k1->getInversePose();
            coverage.add(k1->getICPFeatures()->mFeatureCenters, k2.getIntrinsicCamera(), firstToSecond);
            const int n = coverage.getCoverage();
            lap(stepTiming, computeTotal);

            begin(stepTiming);
            // A low overlap is stored as 0 instead of being skipped, so that the pair counts as
            // known next time.
            pendingScores.push_back(Entry(key, n > MIN_OVERLAP ? n : 0));
            lap(stepTiming, insertTotal);
        }
        lap(iterationTiming, iterationTotal);
    }
    begin(stepTiming);
    mergePending();
    lap(stepTiming, insertTotal);
    if (timed)
        AR_LOG_INFO("KeyframeOverlapFinder::update(),overall,%.2fms,it,%.4fms,%d,find,%.4fms,compute,%.4fms,insert,%.4fms",
                    overallTiming.getDurationMilliseconds(true), iterationTotal, pairs, findTotal, computeTotal,
                    insertTotal);
}

// Merges the new scores into the sorted table in place. With stored keys 1, 4 and new keys 2, 5
// the table grows to four slots, which are filled from the end with 5, 4 and 2; key 1 already lies
// where it belongs.
void KeyframeOverlapFinder::mergePending() {
    const uint32_t stored = overlapScores.size(), added = pendingScores.size();
    if (added == 0)
        return;
    std::sort(pendingScores.begin(), pendingScores.end(),
              [](const Entry& a, const Entry& b) { return keyLess(a.first, b.first); });
    overlapScores.resize(stored + added);
    if (overlapScores.size() != stored + added) { // no room: the table stays as it was
        overlapScores.resize(stored);
        pendingScores.clear();
        return;
    }
    // From the back, so that no stored entry is overwritten before it moved;
    // no new key is stored already (update looked each one up).
    int64_t from = int64_t(stored) - 1, next = int64_t(added) - 1, to = int64_t(stored + added) - 1;
    // Ends when the new entries run out, as the stored ones left over are in position. The indices
    // are signed so that they can reach -1, which from does at once when the table was empty.
    while (next >= 0) {
        if (from >= 0 && keyLess(pendingScores[uint32_t(next)].first, overlapScores[uint32_t(from)].first))
            overlapScores[uint32_t(to--)] = overlapScores[uint32_t(from--)];
        else
            overlapScores[uint32_t(to--)] = pendingScores[uint32_t(next--)];
    }
    pendingScores.clear();
}

// The key order follows the order in which update met the keyframes, not the size of the ids, so
// both orders are tried. A result of 0 means either too little overlap or a pair never scored.
int KeyframeOverlapFinder::getOverlapScore(unsigned short a, unsigned short b) const {
    if (const Entry* entry = findEntry(Key(a, b)))
        return entry->second;
    if (const Entry* entry = findEntry(Key(b, a)))
        return entry->second;
    return 0;
}

} // namespace SLAM
