// SLAM::Mapper::AngularHistogram: viewing directions of a map point's
// observations counted over 142 fixed directions on eleven rings of constant
// polar angle (18 degrees apart; 1, 6, 14, 18, 20, 24, 20, 18, 14, 6, 1 bins).
// The keyframe remover scores an observation by how many others share its bin.
// The nearest bin is found among four candidates: the two bins of the
// direction's ring that enclose its azimuth and the two of the neighbouring ring.
//
// One thread (the mapper's command thread); no locks.
#pragma once

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {
namespace Mapper {

class AngularHistogram {
public:
    static constexpr int NUM_BINS = 142;
    using Vec4I = AR::Math::Vector<int32_t, 4>;

    // The unit direction of each bin, in bin order.
    static const AR::Math::Vec3F& binDirection(int bin);

    void clear();
    void buildHistogram(const AR::Common::Vector<AR::Math::Vec3F>& directions);
    void incrementHistogram(const AR::Common::Vector<AR::Math::Vec3F>& directions);
    // Unit directions only.
    static int getNearestBinIndex(const AR::Math::Vec3F& direction);
    // The bins of ring (1 .. 9) at or below the azimuth (degrees) and after it.
    static void getSet12NN(int ring, float azimuth, int& first, int& second);
    // The candidate whose direction is nearest (earlier wins ties); candidates
    // outside 0 .. 141 are skipped.
    static int getNearestVecBin(const AR::Math::Vec3F& direction, const Vec4I& candidates);
    // Per counted observation: how many share its bin. Unchanged when empty.
    void retrieveScores(AR::Common::Vector<float>& scores) const;

    int32_t mCounts[NUM_BINS] = {};
    AR::Common::Vector<int32_t> mObservationBins;
};

} // namespace Mapper
} // namespace SLAM
