// SLAM::OrientationHistogram: counts the directions from which a map point was
// seen in 20 bins around the unit sphere (the vertices of a dodecahedron) and
// keeps the mean direction of the occupied bins. A rotation of the map remaps
// the bins instead of rebuilding them. A plain value, copied with its point.
#pragma once

#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class OrientationHistogram {
public:
    static constexpr uint32_t NUM_BINS = 20;
    // The bin of a direction that falls in none (not a number, say).
    static constexpr uint32_t INVALID_BIN = 65535;

    OrientationHistogram() { clear(); }

    void clear();

    // The bin whose direction is nearest among the four candidates of the
    // direction's octant; INVALID_BIN when none beats -1.
    static uint32_t getBinIndex(const AR::Math::Vec3F& direction);

    // Counts the direction; true when its bin was empty before. A direction
    // that falls in no bin counts nowhere and answers false.
    bool add(const AR::Math::Vec3F& direction);
    // As add, and the mean is recomputed (weighted) when a bin becomes occupied.
    bool addAndUpdateAverage(const AR::Math::Vec3F& direction);
    // The normalised sum of the occupied bins' directions, times their counts
    // when weighted; (0, 0, 0) when the sum vanishes. Always true.
    bool updateAverage(bool weighted);

    // For every bin, the bin its rotated direction falls in.
    static void calculateTranspositions(const AR::Math::SO3<float>& rotation, int transpositions[NUM_BINS]);
    // Bin i's count moves to bin transpositions[i] (a later source wins a
    // shared target; a target outside the bins is skipped); the mean is rotated.
    void transform(const AR::Math::SO3<float>& rotation, const int transpositions[NUM_BINS]);

    // The table direction of a bin; (0, 0, 0) past the bins.
    static AR::Math::Vec3F getNormal(uint32_t bin);

    const int32_t* getBinCounts() const { return binCounts; }
    int32_t getTotalCount() const;
    int32_t getMaxBinCount() const;
    const AR::Math::Vec3F& getMeanDirection() const { return meanDirection; }

private:
    int32_t binCounts[NUM_BINS];
    AR::Math::Vec3F meanDirection;
};

} // namespace SLAM
