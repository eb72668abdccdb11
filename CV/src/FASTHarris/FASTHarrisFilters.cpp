// Selection filters of the detector: grid, per-cell maximum, strongest,
// central ellipse and duplicate removal.
#include "AR/CV/FASTHarris.h"

#include <algorithm>

namespace AR {
namespace CV {
namespace {

// Both outputs are overwritten and end with n entries, so index i in one belongs to index i in the
// other. Scores are cast to unsigned, so a negative one would turn into a huge value.
void copyOut(const FASTHarris::Keypoint* k, uint32_t n, FASTHarris::KeypointCoordVector& outCoords,
             FASTHarris::ScoreVector& outScores) {
    outCoords.resize(n);
    outScores.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        outCoords[i] = Math::Vec2F(float(k[i].pos(0)), float(k[i].pos(1)));
        outScores[i] = unsigned(k[i].score);
    }
}

} // namespace

// A configured value of -1 asks for a limit chosen from the image height: 800 rows or more give
// 35, 600 to 799 give 28, fewer give 20. The result replaces the -1, so later calls return early
// and keep the first choice.
void FASTHarris::checkMaxPointsPerCell(const Math::Vec2I& size) {
    if (mConfig.maxPointsPerCell != -1)
        return;
    mConfig.maxPointsPerCell = size(1) > 799 ? 35 : (size(1) > 599 ? 28 : 20);
}

// The points are loaded into mFilter and the result stays there; nothing is returned. gridTime is
// set, not added to.
void FASTHarris::filterAgainstGrid(const KeypointVector& keypoints, const Math::Vec2I& size, STATS& stats) {
    mStepTimer.beginSection(true);
    if (mFilter.imageSize == size)
        mFilter.clear();
    else
        mFilter.setSize(size);
    for (uint32_t i = 0; i < keypoints.size(); ++i) {
        AR_ASSERT(keypoints[i].score >= 0);
        mFilter.addNewPoint(Math::Vec2F(float(keypoints[i].pos(0)), float(keypoints[i].pos(1))),
                            unsigned(keypoints[i].score));
    }
    mFilter.filter(mConfig.maxPointsPerCell, -1);
    stats.gridTime = mStepTimer.getDuration(true);
}

void FASTHarris::filterAgainstMaxWithGrid(const KeypointCoordVector& coords, const ScoreVector& scores,
                                          const Math::Vec2I& size, int maxPoints, KeypointCoordVector& outCoords,
                                          ScoreVector& outScores) {
    // With nothing to cut, the input is copied unchanged, fractions included. Points that go
    // through the cells below come out with whole-pixel coordinates.
    if (maxPoints >= int(coords.size())) {
        outCoords = coords;
        outScores = scores;
        return;
    }
    if (scores.size() != coords.size())
        return;
    const float sx = float(NUM_CELLS_X) / float(size(0)), sy = float(NUM_CELLS_Y) / float(size(1));
    for (auto& list : mCellLists)
        list.clear();
    for (uint32_t i = 0; i < coords.size(); ++i) {
        // These are positions in cell units. The int cast truncates towards zero, so a value
        // between -1 and 0 still lands in cell 0, which is why the lower bound of the test is -1.
        const float fx = coords[i](0) * sx, fy = coords[i](1) * sy;
        // A point outside the image has no cell: it is dropped.
        const bool inGrid = fx > -1.f && fx < float(NUM_CELLS_X) && fy > -1.f && fy < float(NUM_CELLS_Y);
        const Math::Vec2S cell(short(inGrid ? int(fx) : NUM_CELLS_X), short(inGrid ? int(fy) : NUM_CELLS_Y));
        // Only a point inside the grid has coordinates that fit an int.
        const Math::Vec2I pos = inGrid ? Math::Vec2I(int(coords[i](0)), int(coords[i](1))) : Math::Vec2I(0, 0);
        const Keypoint k(pos, int(scores[i]), cell);
        if (!AR_CHECK(k.cell(0) < NUM_CELLS_X && k.cell(1) < NUM_CELLS_Y))
            continue;
        mCellLists[k.cell(1) * NUM_CELLS_X + k.cell(0)].push_back(k);
    }
    outCoords.clear();
    outScores.clear();

    // Water filling: the smallest cells keep everything, the rest share what is left.
    int sizes[NUM_CELLS_X * NUM_CELLS_Y];
    for (int c = 0; c < NUM_CELLS_X * NUM_CELLS_Y; ++c)
        sizes[c] = int(mCellLists[c].size());
    std::sort(sizes, sizes + NUM_CELLS_X * NUM_CELLS_Y);
    // Example with maxPoints 10 and four cells holding 1, 2, 6 and 9 points: the shares are 10/4 =
    // 2, then 9/3 = 3, then 7/2 = 3. The cell of 6 exceeds its share, so quota becomes 3 and 1 + 2
    // + 3 + 3 = 9 points pass. Rounding down keeps the total within maxPoints. If no cell exceeds
    // its share, quota stays at 65535.
    int quota = 65535, passed = 0;
    for (int k = 0; k < NUM_CELLS_X * NUM_CELLS_Y; ++k) {
        const int q = (maxPoints - passed) / (NUM_CELLS_X * NUM_CELLS_Y - k);
        if (sizes[k] > q) {
            quota = q;
            break;
        }
        passed += sizes[k];
    }
    if (quota <= 0 && maxPoints > 0) {
        // Fewer points allowed than occupied cells: a zero quota would give
        // nothing, so the strongest points are kept instead.
        mSortTmp.clear();
        for (const auto& list : mCellLists)
            mSortTmp.append(list.begin(), list.end());
        // A default Keypoint serves as the comparison object for the sort.
        std::sort(mSortTmp.begin(), mSortTmp.end(), Keypoint());
        copyOut(mSortTmp.data(), std::min<uint32_t>(mSortTmp.size(), uint32_t(maxPoints)), outCoords, outScores);
        return;
    }
    for (auto& list : mCellLists) {
        // Only cells above the quota are sorted and cut; the others keep their input order. The
        // output is therefore grouped by cell and not ordered by score overall.
        if (int(list.size()) > quota) {
            std::sort(list.begin(), list.end(), Keypoint());
            list.resize(uint32_t(std::max(quota, 0)));
        }
        for (const Keypoint& k : list) {
            outCoords.push_back(Math::Vec2F(float(k.pos(0)), float(k.pos(1))));
            outScores.push_back(unsigned(k.score));
        }
    }
}

// The sort runs on a copy because the input is const. At or below the limit the points keep their
// input order; a negative limit is raised to 0 and empties the outputs.
void FASTHarris::filterAgainstMax(const KeypointVector& keypoints, int maxPoints, KeypointCoordVector& outCoords,
                                  ScoreVector& outScores) {
    if (int(keypoints.size()) > maxPoints) {
        mSortTmp = keypoints;
        std::sort(mSortTmp.begin(), mSortTmp.end(), Keypoint());
        copyOut(mSortTmp.data(), uint32_t(std::max(maxPoints, 0)), outCoords, outScores);
        return;
    }
    copyOut(keypoints.data(), keypoints.size(), outCoords, outScores);
}

// Keeps points strictly inside an ellipse around the image centre with half axes of 0.4 of the
// width and height. For a width of 640, ax is 2/512, so on the middle row dx reaches 1 at 256
// pixels from column 320, and columns 65 to 575 pass. out is cleared first, so it must not be the
// input list.
void FASTHarris::filterPeripheral(const KeypointVector& keypoints, KeypointVector& out, const Math::Vec2I& size) {
    out.clear();
    if (out.capacity() < keypoints.size())
        out.adjustBlock(keypoints.size());
    const float w = float(size(0)), h = float(size(1));
    const float ax = 2.f / (0.8f * w), ay = 2.f / (0.8f * h);
    for (const Keypoint& k : keypoints) {
        const float dx = (float(k.pos(0)) - 0.5f * w) * ax;
        const float dy = (float(k.pos(1)) - 0.5f * h) * ay;
        if (dx * dx + dy * dy < 1.f)
            out.push_back(k);
    }
}

// Appends the candidates that lie at least 5 pixels from every point of the range. An offset of
// (4, 2) gives 20 and is dropped, while (3, 4) gives 25 and is kept. Candidates are not compared
// with each other, and out must not be the candidate list, because it grows during the loop.
void FASTHarris::removeDuplicates(const Keypoint* first, const Keypoint* last, const KeypointVector& candidates,
                                  KeypointVector& out) {
    if (first == last) {
        out.append(candidates.begin(), candidates.end());
        return;
    }
    // The range may live in out, whose storage moves as it grows.
    mDupRange.assign(first, last);
    for (const Keypoint& c : candidates) {
        bool keep = true;
        for (const Keypoint& k : mDupRange) {
            const int dx = c.pos(0) - k.pos(0), dy = c.pos(1) - k.pos(1);
            if (dx * dx + dy * dy < 25) {
                keep = false;
                break;
            }
        }
        if (keep)
            out.push_back(c);
    }
}

} // namespace CV
} // namespace AR
