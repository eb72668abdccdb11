/*
 * Sorts direction vectors into 142 bins spread over the sphere in eleven rings and tells, for each
 * direction, how many directions fell into its bin. incrementHistogram finds the bin through
 * getNearestBinIndex, which picks a ring from z, gathers up to four candidate bins there and in
 * the neighbouring ring, and lets the dot product decide. The bin goes into mObservationBins while
 * its counter in mCounts rises. retrieveScores reads both, so scores come back in the order of
 * adding, and later directions also raise the scores of earlier ones.
 */
#include "SLAM/Mapper/AngularHistogram.h"

#include "AR/Common/Logger.h"

#include <array>
#include <cmath>

namespace SLAM {
namespace Mapper {

namespace {

struct Ring {
    float theta;    // degrees
    int first;      // first bin
    int count;      // bins
    float step;     // degrees between azimuths (rings 2 and 8: 25, then 30 to 355)
};
// Each first is the sum of the counts before it: ring 3 starts at 1 + 6 + 14 + 0 for the pole,
// that is bin 21. The total of 142 has to agree with NUM_BINS and with the literal 141 of the
// lower pole.
constexpr Ring kRings[11] = {{0, 0, 1, 360},     {18, 1, 6, 60},     {36, 7, 14, 25},  {54, 21, 18, 20},
                             {72, 39, 20, 18},  {90, 59, 24, 15},   {108, 83, 20, 18}, {126, 103, 18, 20},
                             {144, 121, 14, 25}, {162, 135, 6, 60}, {180, 141, 1, 360}};

// Azimuth of bin k of a ring (degrees).
float azimuthOf(const Ring& ring, int k) {
    // These rings are unevenly spaced, so step cannot be used: k = 12 gives 325 degrees and k = 13
    // gives 355. getSet12NN relies on the same layout.
    if (ring.count == 14)
        return k < 13 ? 25.f * float(k + 1) : 355.f;
    return ring.step * float(k);
}

std::array<AR::Math::Vec3F, AngularHistogram::NUM_BINS> makeDirections() {
    std::array<AR::Math::Vec3F, AngularHistogram::NUM_BINS> table;
    const double toRad = M_PI / 180.0;
    for (const Ring& ring : kRings)
        for (int k = 0; k < ring.count; ++k) {
            const double t = ring.theta * toRad, p = azimuthOf(ring, k) * toRad;
            table[size_t(ring.first + k)] =
                AR::Math::Vec3F(float(std::sin(t) * std::cos(p)), float(std::sin(t) * std::sin(p)), float(std::cos(t)));
        }
    // The poles exactly.
    table[0] = AR::Math::Vec3F(0.f, 0.f, 1.f);
    table[141] = AR::Math::Vec3F(0.f, 0.f, -1.f);
    return table;
}

// Ring bounds (cos of 27, 45, 63, 81 ... 171 degrees) and the cosines of the
// rings' own polar angles, rings 1 to 9.
constexpr float kRingBound[9] = {0.8910065f,   0.70710677f, 0.4539905f,   0.15643446f, -0.15643446f,
                                 -0.4539905f, -0.70710677f, -0.8910065f, -0.98768836f};
constexpr float kRingCos[9] = {0.9510565f, 0.809017f, 0.58778524f, 0.309017f, 0.f,
                               -0.309017f, -0.58778524f, -0.809017f, -0.9510565f};

} // namespace

const AR::Math::Vec3F& AngularHistogram::binDirection(int bin) {
    // Built once, on the first call. The index is not checked here, so callers must pass 0 to
    // NUM_BINS - 1.
    static const std::array<AR::Math::Vec3F, NUM_BINS> table = makeDirections();
    return table[size_t(bin)];
}

void AngularHistogram::clear() {
    for (int32_t& c : mCounts) c = 0;
    mObservationBins.clear();
}

void AngularHistogram::buildHistogram(const AR::Common::Vector<AR::Math::Vec3F>& directions) {
    clear();
    incrementHistogram(directions);
}

void AngularHistogram::incrementHistogram(const AR::Common::Vector<AR::Math::Vec3F>& directions) {
    for (const AR::Math::Vec3F& d : directions) {
        const int bin = getNearestBinIndex(d);
        ++mCounts[bin];
        mObservationBins.push_back(bin);
    }
}

void AngularHistogram::getSet12NN(int ring, float azimuth, int& first, int& second) {
    if (ring < 1 || ring > 9) {
        AR_REPORT("false");
        first = second = -1;
        return;
    }
    const Ring& r = kRings[ring];
    if (r.count == 14) {
        // Bins at 25, 50, ..., 325, then 355 degrees.
        if (azimuth < 25.f || azimuth >= 355.f) {
            first = r.first;       // 25
            second = r.first + 13; // 355
        } else if (azimuth < 325.f) {
            // An azimuth of 60 gives j = 2 and the bins at 50 and 75 degrees, k = 1 and k = 2.
            const int j = int(std::floor(azimuth / 25.f));
            first = r.first + j - 1;
            second = r.first + j;
        } else {
            first = r.first + 12; // 325
            second = r.first + 13;
        }
        return;
    }
    // An azimuth of 360 or more (rounding), below 0 or not a number starts the
    // ring; tested before the conversion, which such values would leave undefined.
    const float q = std::floor(azimuth / r.step);
    const int j = q >= 0.f && q < float(r.count) ? int(q) : 0;
    first = r.first + j;
    // The modulo closes the circle: 310 degrees in a ring of step 60 gives j = 5, so the bins at
    // 300 and 0 degrees.
    second = r.first + (j + 1) % r.count;
}

int AngularHistogram::getNearestVecBin(const AR::Math::Vec3F& direction, const Vec4I& candidates) {
    float best = -5.f;
    int chosen = -1;
    for (int i = 0; i < 4; ++i) {
        const int bin = candidates[i];
        // A candidate of -1 stands for no bin, as when the neighbour is a pole with its single
        // bin.
        if (bin < 0 || bin >= NUM_BINS)
            continue;
        const float d = AR::Math::dot(direction, binDirection(bin));
        if (d > best) {
            best = d;
            chosen = i;
        }
    }
    // The limit is the cosine of 15 degrees. The negated test also catches the case where no
    // candidate was taken because the dot products were not numbers.
    if (!(best > 0.965925826289068f))
        AR_REPORT("maxd > 0.965925826289068f");
    return chosen >= 0 ? candidates[chosen] : 0;
}

// Expects a unit vector. With a polar angle of 40 degrees, z is 0.766: the first bound below it is
// 0.707, so ring 2 (36 degrees), and since z is under that ring's cosine of 0.809 the neighbour is
// ring 3 (54 degrees).
int AngularHistogram::getNearestBinIndex(const AR::Math::Vec3F& d) {
    const float z = d[2];
    if (z > 0.98768836f)
        return 0;
    int ring = 0;
    for (int r = 0; r < 9; ++r)
        if (z > kRingBound[r]) {
            ring = r + 1;
            break;
        }
    // No bound was exceeded, so z lies within 9 degrees of the lower pole or is not a number;
    // either way the last bin is taken.
    if (ring == 0)
        return NUM_BINS - 1;
    const int neighbour = z > kRingCos[ring - 1] ? ring - 1 : ring + 1;
    // The polar caps have returned already, so s stays well above zero and the divisions below
    // hold.
    const float s = std::sqrt(1.f - z * z);
    const float cx = d[0] / s, cy = d[1] / s;
    float phi;
    if (cx > 0.999999f)
        phi = 0.f;
    else if (cx < -0.999999f)
        phi = 180.f;
    else {
        // acos covers only 0 to 180 degrees; the sign of cy selects the other half, so cx = 0 with
        // cy = -1 becomes 270.
        phi = std::acos(cx) * 57.29578f;
        if (cy < 0.f && phi != 0.f && phi != 180.f)
            phi = 360.f - phi;
    }
    Vec4I candidates;
    getSet12NN(ring, phi, candidates[0], candidates[1]);
    if (neighbour == 0) {
        candidates[2] = 0;
        candidates[3] = -1;
    } else if (neighbour == 10) {
        candidates[2] = NUM_BINS - 1;
        candidates[3] = -1;
    } else {
        getSet12NN(neighbour, phi, candidates[2], candidates[3]);
    }
    return getNearestVecBin(d, candidates);
}

void AngularHistogram::retrieveScores(AR::Common::Vector<float>& scores) const {
    // With nothing counted the output is left as it was, so a caller that reuses the vector must
    // clear it first.
    if (mObservationBins.empty())
        return;
    scores.resize(mObservationBins.size());
    for (uint32_t i = 0; i < mObservationBins.size(); ++i) scores[i] = float(mCounts[mObservationBins[i]]);
}

} // namespace Mapper
} // namespace SLAM
