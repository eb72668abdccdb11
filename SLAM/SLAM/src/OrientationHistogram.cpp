/*
 * Counts directions in 20 bins around the sphere and keeps a mean direction made from the bins,
 * not from the directions added. Adding a direction finds its bin through an octant table; the
 * mean is refreshed when a bin is first filled or on request. To rotate a histogram,
 * calculateTranspositions() prepares the bin mapping that transform() then applies.
 */
#include "SLAM/OrientationHistogram.h"

#include <cmath>

namespace SLAM {

namespace {

// The bin directions are the corners of a regular dodecahedron at unit length: A*A + C*C and 3*B*B
// are both 1, so dot products compare angles directly.
constexpr float A = 0.356822f, B = 0.57735f, C = 0.934172f;

const float kBinDirections[OrientationHistogram::NUM_BINS][3] = {
    {0, A, C},   {-B, B, B},  {-A, C, 0},  {A, C, 0},    {B, B, B},    {C, 0, A},   {C, 0, -A},
    {B, B, -B},  {0, A, -C},  {0, -A, -C}, {B, -B, -B},  {A, -C, 0},   {-A, -C, 0}, {-B, -B, B},
    {0, -A, C},  {B, -B, B},  {-C, 0, A},  {-C, 0, -A},  {-B, B, -B},  {-B, -B, -B},
};

// Indexed by (x >= 0) * 4 + (y >= 0) * 2 + (z >= 0); NaN counts as 0 or more.
const uint32_t kOctantCandidates[8][4] = {
    {12, 17, 9, 19}, {16, 14, 12, 13}, {2, 8, 17, 18}, {0, 1, 2, 16},
    {11, 6, 9, 10},  {5, 11, 14, 15},  {3, 6, 7, 8},   {0, 3, 4, 5},
};

bool notNegative(float v) { return !(v < 0.f); }

} // namespace

void OrientationHistogram::clear() {
    for (int32_t& c : binCounts)
        c = 0;
    meanDirection = AR::Math::Vec3F(0.f, 0.f, 0.f);
}

// Compares only the four bins listed for the octant. (1, 0, 0) falls in octant 7 with candidates
// 0, 3, 4, 5; their products 0, A, B, C make bin 5 the winner. A NaN component makes each product
// NaN, which never beats `best`, so INVALID_BIN is returned.
uint32_t OrientationHistogram::getBinIndex(const AR::Math::Vec3F& d) {
    const uint32_t octant = (notNegative(d[0]) ? 4u : 0u) + (notNegative(d[1]) ? 2u : 0u) + (notNegative(d[2]) ? 1u : 0u);
    float best = -1.f;
    uint32_t result = INVALID_BIN;
    for (uint32_t candidate : kOctantCandidates[octant]) {
        const float* t = kBinDirections[candidate];
        const float dp = d[0] * t[0] + d[1] * t[1] + d[2] * t[2];
        if (dp > best) {
            result = candidate;
            best = dp;
        }
    }
    return result;
}

// Returns true only if the direction opened an empty bin; one without a valid bin is not counted.
bool OrientationHistogram::add(const AR::Math::Vec3F& direction) {
    const uint32_t bin = getBinIndex(direction);
    if (bin >= NUM_BINS)
        return false;
    const bool wasEmpty = binCounts[bin] == 0;
    ++binCounts[bin];
    return wasEmpty;
}

bool OrientationHistogram::addAndUpdateAverage(const AR::Math::Vec3F& direction) {
    if (!add(direction))
        return false;
    return updateAverage(true);
}

bool OrientationHistogram::updateAverage(bool weighted) {
    float s[3] = {0.f, 0.f, 0.f};
    for (uint32_t i = 0; i < NUM_BINS; ++i) {
        if (binCounts[i] <= 0)
            continue;
        const float w = weighted ? float(binCounts[i]) : 1.f;
        for (int k = 0; k < 3; ++k)
            s[k] += w * kBinDirections[i][k];
    }
    const float n2 = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    // Opposite bins can cancel out: bins 0 and 9 with equal counts sum to zero, which has no
    // direction to normalise.
    if (n2 > 0.f) {
        const float inv = 1.f / std::sqrt(n2);
        meanDirection = AR::Math::Vec3F(s[0] * inv, s[1] * inv, s[2] * inv);
    } else {
        meanDirection = AR::Math::Vec3F(0.f, 0.f, 0.f);
    }
    return true;
}

void OrientationHistogram::calculateTranspositions(const AR::Math::SO3<float>& rotation, int transpositions[NUM_BINS]) {
    for (uint32_t i = 0; i < NUM_BINS; ++i)
        transpositions[i] = int(getBinIndex(rotation * getNormal(i)));
}

void OrientationHistogram::transform(const AR::Math::SO3<float>& rotation, const int transpositions[NUM_BINS]) {
    // Counts are read from a copy: with 0 mapped to 3 and 3 to 5, working in place would carry bin
    // 0's count on into bin 5.
    int32_t old[NUM_BINS];
    for (uint32_t i = 0; i < NUM_BINS; ++i)
        old[i] = binCounts[i];
    for (uint32_t i = 0; i < NUM_BINS; ++i) {
        const int target = transpositions[i];
        if (target >= 0 && target < int(NUM_BINS))
            binCounts[target] = old[i];
    }
    const auto& r = rotation.matrix();
    const AR::Math::Vec3F m = meanDirection;
    for (int i = 0; i < 3; ++i)
        meanDirection[i] = r(i, 0) * m[0] + r(i, 1) * m[1] + r(i, 2) * m[2];
}

AR::Math::Vec3F OrientationHistogram::getNormal(uint32_t bin) {
    if (bin >= NUM_BINS)
        return AR::Math::Vec3F(0.f, 0.f, 0.f);
    return AR::Math::Vec3F(kBinDirections[bin][0], kBinDirections[bin][1], kBinDirections[bin][2]);
}

int32_t OrientationHistogram::getTotalCount() const {
    int32_t n = 0;
    for (int32_t c : binCounts)
        n += c;
    return n;
}

int32_t OrientationHistogram::getMaxBinCount() const {
    int32_t m = 0;
    for (int32_t c : binCounts)
        m = c > m ? c : m;
    return m;
}

} // namespace SLAM
