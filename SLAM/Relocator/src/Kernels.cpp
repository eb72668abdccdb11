/*
 * Measures how far 36-byte signed descriptors lie from each other and turns pairs within a
 * threshold into correspondences. A query meets up to four database features at a time, by one of
 * three routes: the library kernels, an unsigned-byte variant that needs a precomputed correction,
 * or a split form that sums 32 bytes first and the last four later. Each route works from the
 * descriptors and their inverse norms. Functions taking a count write at that index and advance
 * it, so the caller owns the array and sets the starting count.
 */
#include "Relocator/Kernels.h"

#include "AR/CV/Descriptor/DescriptorChar.h"

#include "rapvis_dist36.h"

#include <cmath>

namespace Relocator {

namespace {

// The range is half open, so 0 to 32 plus 32 to 36 covers a descriptor exactly once. A product is
// at most 16384 in magnitude, so 36 of them fit easily in 32 bits.
inline int32_t dotRange(const int8_t* a, const int8_t* b, int from, int to) {
    int32_t sum = 0;
    for (int k = from; k < to; ++k)
        sum += int32_t(a[k]) * int32_t(b[k]);
    return sum;
}

// The threshold is inclusive, and a NaN distance is rejected. Nothing here checks the capacity of
// the output array, so callers need room for one more entry per candidate tested. The orientation
// difference is candidate minus query in signed arithmetic and may be negative.
template <class QUERY, class OUT>
inline void accept(const FeatureDB* candidate, const QUERY* query, float d, float threshold, OUT* out, int& count) {
    if (d <= threshold) {
        out[count] = OUT(candidate, query,
                         FeatureCorrInfo{d, int32_t(candidate->orientation) - int32_t(query->orientation), 0});
        ++count;
    }
}

// Four members: the library's four-wide kernel; fewer: one at a time.
void groupDistances(const int8_t* query, float queryInvNorm, const FeatureGroup& group, float d[4]) {
    // The distance array has four slots, so a group may hold at most four members. With fewer, the
    // remaining slots stay unset, and callers must read only as many as the group has.
    const uint32_t n = group.size();
    if (n == 4) {
        const int8_t* c[4] = {group[0]->descriptor, group[1]->descriptor, group[2]->descriptor, group[3]->descriptor};
        const float inv[4] = {group[0]->invNorm, group[1]->invNorm, group[2]->invNorm, group[3]->invNorm};
        rvsSumOfSquaredDiffs36x4s8(query, queryInvNorm, c, inv, d);
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        int32_t dot = 0;
        rvsDotProduct36x1s8(query, group[i]->descriptor, &dot);
        d[i] = AR::CV::normalisedDistance(dot, queryInvNorm, group[i]->invNorm);
    }
}

} // namespace

// Gives the bias that the unsigned-byte kernel subtracts. It depends on the query alone, so one
// value serves every group compared with that query.
int32_t descriptorCorrection(const int8_t* descriptor) {
    int32_t sum = 0;
    for (int k = 0; k < 36; ++k)
        sum += descriptor[k];
    return 128 * sum;
}

// Flipping the top bit of a signed byte adds 128 to it and makes it unsigned, so the accumulated
// sum is too large by 128 times the sum of the query bytes. The bias must therefore come from
// descriptorCorrection on this same query. For one element with query 2 and candidate -3, the
// flipped byte is 125, the product 250 and the bias 256, which leaves -6, the true product.
void SumOfSquaredDiffs36x4s8Q_unsign_asm(const int8_t* query, int32_t bias, const FeatureDB* const candidates[4],
                                         const float candidateInvNorms[4], float distances[4], float queryInvNorm) {
    for (int i = 0; i < 4; ++i) {
        const int8_t* c = candidates[i]->descriptor;
        int32_t acc = 0;
        // Bytes 0..31 eight at a time, then 32..35, as the vector unit would.
        for (int block = 0; block < 32; block += 8)
            for (int k = block; k < block + 8; ++k)
                acc += int32_t(query[k]) * int32_t(uint8_t(uint8_t(c[k]) ^ 0x80u));
        for (int k = 32; k < 36; ++k)
            acc += int32_t(query[k]) * int32_t(uint8_t(uint8_t(c[k]) ^ 0x80u));
        // Taking the magnitude keeps a negative result from passing every non-negative threshold.
        distances[i] = std::fabs(AR::CV::normalisedDistance(acc - bias, queryInvNorm, candidateInvNorms[i]));
    }
}

// First stage of the split form: the sums lack bytes 32 to 35 and are not usable as distances
// until checkFeatureUsing32DotProductInKPE adds them.
void partialDotProducts32x4(const int8_t* query, const FeatureDB* const candidates[4], int32_t partials[4]) {
    for (int i = 0; i < 4; ++i)
        partials[i] = dotRange(query, candidates[i]->descriptor, 0, 32);
}

void checkFeature(const FeatureCam* query, const FeatureGroup& group, float threshold, FeatureCorrespondence* out,
                  int& count) {
    float d[4];
    groupDistances(query->descriptor, query->invNorm, group, d);
    for (uint32_t i = 0; i < group.size(); ++i)
        accept(group[i], query, d[i], threshold, out, count);
}

void checkFeature(const FeatureCam* query, const FeatureGroup& group, float threshold, FeatureCorrespondence* out,
                  int& count, int32_t correction) {
    // The kernel below always reads four candidates, so a group of any other size is left without
    // matches.
    if (!AR_CHECK(group.size() == 4))
        return;
    const FeatureDB* c[4] = {group[0], group[1], group[2], group[3]};
    const float inv[4] = {group[0]->invNorm, group[1]->invNorm, group[2]->invNorm, group[3]->invNorm};
    float d[4];
    SumOfSquaredDiffs36x4s8Q_unsign_asm(query->descriptor, correction, c, inv, d, query->invNorm);
    for (int i = 0; i < 4; ++i)
        accept(group[i], query, d[i], threshold, out, count);
}

// Second stage: the partials must belong to this query and to these candidates in the same order,
// since only the last four products are added before the distance is formed.
void checkFeatureUsing32DotProductInKPE(const FeatureCam* query, const FeatureDB* const candidates[4],
                                        const int32_t* partials, float threshold, FeatureCorrespondence* out,
                                        int& count) {
    for (int i = 0; i < 4; ++i) {
        const int32_t dot = partials[i] + dotRange(query->descriptor, candidates[i]->descriptor, 32, 36);
        const float d = std::fabs(AR::CV::normalisedDistance(dot, query->invNorm, candidates[i]->invNorm));
        accept(candidates[i], query, d, threshold, out, count);
    }
}

// Interleaves the two stages: it starts the next four candidates and finishes the waiting four.
// The partials written here become the waiting ones of a later call, which must use the same
// query.
void checkFeature_kpe_asm(const FeatureCam* query, const FeatureDB* const waiting[4], const int32_t* waitingPartials,
                          float threshold, const FeatureDB* const next[4], int32_t* nextPartials,
                          FeatureCorrespondence* out, int& count) {
    // Read the waiting partials before the next ones are written: the caller
    // may hand one slot for both.
    const int32_t partials[4] = {waitingPartials[0], waitingPartials[1], waitingPartials[2], waitingPartials[3]};
    partialDotProducts32x4(query->descriptor, next, nextPartials);
    checkFeatureUsing32DotProductInKPE(query, waiting, partials, threshold, out, count);
}

// Matches database features with each other. Results are appended to a vector that grows as
// needed, so no count is passed, and earlier entries are kept.
void checkFeature(const FeatureDB* query, const FeatureGroup& group, float threshold,
                  DBFeatureCorrespondenceVector& out) {
    float d[4];
    groupDistances(query->descriptor, query->invNorm, group, d);
    for (uint32_t i = 0; i < group.size(); ++i)
        if (d[i] <= threshold)
            out.push_back(DBFeatureCorrespondence(
                group[i], query,
                FeatureCorrInfo{d[i], int32_t(group[i]->orientation) - int32_t(query->orientation), 0}));
}

} // namespace Relocator
