// Relocator::CenterPointVoting: one voting volume per target, columns x rows
// x scale slices over an image, whose cells collect weighted votes with the
// ids of their contributors (a contributor counts once per cell). Line
// segments are rasterised column by column. Built per frame; no lock.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace Relocator {

template <class IDENTIFIER>
class CenterPointVoting {
public:
    struct VotingCell {
        float score = 0.0f;
        AR::Common::Vector<int> contributors;
    };

    struct VotingMatrix {
        AR::Common::Vector<AR::Common::Vector<AR::Common::Vector<VotingCell>>> mVotes;
        IDENTIFIER identifier;

        int rows() const { return int(mVotes.size()); }
        int cols() const { return mVotes.size() ? int(mVotes[0].size()) : 0; }
        int slices() const { return mVotes.size() && mVotes[0].size() ? int(mVotes[0][0].size()) : 0; }

        // Cells that exist keep their content; new ones are empty.
        void resize(int r, int c, int s) {
            mVotes.resize(uint32_t(std::max(r, 0)));
            for (auto& row : mVotes) {
                row.resize(uint32_t(std::max(c, 0)));
                for (auto& column : row)
                    column.resize(uint32_t(std::max(s, 0)));
            }
        }
        void inc(int nI, int nJ, int nK, int id, float weight) {
            if (!AR_CHECK((nI>=0)&&(nI<int(mVotes.size()))))
                return;
            if (!AR_CHECK((nJ>=0)&&(nJ<int(mVotes[nI].size()))))
                return;
            if (!AR_CHECK((nK>=0)&&(nK<int(mVotes[nI][nJ].size()))))
                return;
            if (weight <= 0.0f)
                return;
            VotingCell& cell = mVotes[uint32_t(nI)][uint32_t(nJ)][uint32_t(nK)];
            for (int c : cell.contributors)
                if (c == id)
                    return;
            cell.contributors.push_back(id);
            cell.score += weight;
        }
        float getScore(int nI, int nJ, int nK) const {
            if (!AR_CHECK((nI>=0)&&(nI<int(rows()))) || !AR_CHECK((nJ>=0)&&(nJ<int(cols()))) ||
                !AR_CHECK((nK>=0)&&(nK<int(slices()))))
                return 0.0f;
            return mVotes[uint32_t(nI)][uint32_t(nJ)][uint32_t(nK)].score;
        }
    };

    CenterPointVoting(size_t nbTarget, int imgWidth_, int imgHeight_, int splitAlongWidth_, int splitAlongHeight_,
                      int splitAlongDepth_)
        : splitAlongWidth(splitAlongWidth_), splitAlongHeight(splitAlongHeight_), splitAlongDepth(splitAlongDepth_),
          imgWidth(imgWidth_), imgHeight(imgHeight_) {
        AR_ASSERT(nbTarget > 0);
        AR_ASSERT(imgWidth > 0);
        AR_ASSERT(imgHeight > 0);
        AR_ASSERT(splitAlongWidth > 0);
        AR_ASSERT(splitAlongHeight > 0);
        AR_ASSERT(splitAlongDepth > 0);
        mTargetVotes.resize(uint32_t(nbTarget));
        for (VotingMatrix& m : mTargetVotes)
            m.resize(splitAlongHeight, splitAlongWidth, splitAlongDepth);
    }

    // A float to an integer toward zero; -1 for a value that is not a number.
    static int toInt(float v) { return std::isnan(v) ? -1 : int(v); }
    // The cell of an image position: (row, column).
    int column(float x) const { return imgWidth > 0 ? (splitAlongWidth * toInt(x)) / imgWidth : -1; }
    int row(float y) const { return imgHeight > 0 ? (splitAlongHeight * toInt(y)) / imgHeight : -1; }

    // One vote per column the segment crosses (the column of the larger end excluded).
    void incLineSegment(const int nTarget, const int row0, const int col0, const int row1, const int col1,
                        const int slice, const int& id, float weight) {
        if (!AR_CHECK((nTarget >= 0) && (nTarget < (int)mTargetVotes.size())))
            return;
        const float slope = float(col1 - col0) / float(row1 - row0);
        for (int x = std::max(std::min(col0, col1), 0); x < std::min(splitAlongWidth, std::max(col0, col1)); ++x)
            inc(nTarget, toInt((slope * float(row0) - float(col0) + float(x)) / slope), x, slice, id, weight);
    }

    void inc(int nTarget, int r, int c, int slice, const int& id, float weight) {
        if (!AR_CHECK((nTarget >= 0) && (nTarget < (int)mTargetVotes.size())))
            return;
        if (r >= 0 && slice >= 0 && r < splitAlongHeight && c < splitAlongWidth && slice < splitAlongDepth)
            mTargetVotes[uint32_t(nTarget)].inc(r, c, slice, id, weight);
    }

    // Per volume its identifier and highest score, best first; at most nMax
    // (when above 0), none below minScore.
    AR::Common::Vector<std::pair<IDENTIFIER, float>> findMaxsWithScore(int nMax, float minScore) const {
        AR::Common::Vector<std::pair<IDENTIFIER, float>> out;
        for (const VotingMatrix& m : mTargetVotes) {
            std::pair<IDENTIFIER, float> best(m.identifier, 0.0f);
            for (const auto& r : m.mVotes)
                for (const auto& c : r)
                    for (const VotingCell& cell : c)
                        if (cell.score > best.second)
                            best.second = cell.score;
            out.push_back(best);
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (nMax > 0 && out.size() > uint32_t(nMax))
            out.resize(uint32_t(nMax));
        while (out.size() && out[out.size() - 1].second < minScore)
            out.pop_back();
        return out;
    }

    // The first cell of the highest score (row, column, slice order); 0 and
    // nothing written when no cell is above 0.
    float findMaxForTarget(int nTarget, int& r, int& c, int& slice) const {
        AR_ASSERT(mTargetVotes.size() > size_t(nTarget));
        AR_ASSERT(nTarget >= 0);
        if (nTarget < 0 || size_t(nTarget) >= mTargetVotes.size())
            return 0.0f;
        const VotingMatrix& m = mTargetVotes[uint32_t(nTarget)];
        float best = 0.0f;
        for (int i = 0; i < m.rows(); ++i)
            for (int j = 0; j < m.cols(); ++j)
                for (int k = 0; k < m.slices(); ++k)
                    if (m.mVotes[uint32_t(i)][uint32_t(j)][uint32_t(k)].score > best) {
                        best = m.mVotes[uint32_t(i)][uint32_t(j)][uint32_t(k)].score;
                        r = i;
                        c = j;
                        slice = k;
                    }
        return best;
    }

    int splitAlongWidth, splitAlongHeight, splitAlongDepth;
    int imgWidth, imgHeight;
    AR::Common::Vector<VotingMatrix> mTargetVotes;
};

} // namespace Relocator
