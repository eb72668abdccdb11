// The distance tests of descriptor matching: groups of up to four database
// features against one query, each accepted match written at out[count].
// All forms give d = 2 - 2 * iq * ic * (q . c) with the shared formula; the
// four-wide kernels (the signed-by-unsigned one and the two-stage pipeline of
// the vector path) store |d|, the one-at-a-time forms d itself. They differ
// only where rounding makes d slightly negative.
//
// The vector path on this host runs these portable forms: same results,
// same order.
#pragma once

#include "Relocator/Correspondence.h"

#include "AR/Common/SmallVector.h"

#include <cstdint>

namespace Relocator {

using FeatureGroup = AR::Common::SmallVector<const FeatureDB*, 4>;

// 128 times the sum of the query's 36 bytes: the bias of the unsigned kernel.
int32_t descriptorCorrection(const int8_t* descriptor);

// Four distances |2 - 2 iq ic (acc - bias)| with acc = sum q[k] * (c[k] + 128),
// the candidate bytes shifted into unsigned range.
void SumOfSquaredDiffs36x4s8Q_unsign_asm(const int8_t* query, int32_t bias, const FeatureDB* const candidates[4],
                                         const float candidateInvNorms[4], float distances[4], float queryInvNorm);

// Partial dot products over bytes 0 to 31 of the query with four candidates.
void partialDotProducts32x4(const int8_t* query, const FeatureDB* const candidates[4], int32_t partials[4]);

// One to four members, one at a time (four: the library's four-wide kernel).
void checkFeature(const FeatureCam* query, const FeatureGroup& group, float threshold, FeatureCorrespondence* out,
                  int& count);
// Exactly four members through the unsigned kernel with its bias.
void checkFeature(const FeatureCam* query, const FeatureGroup& group, float threshold, FeatureCorrespondence* out,
                  int& count, int32_t correction);
// Completes four dot products from their bytes 0..31 parts; |d|.
void checkFeatureUsing32DotProductInKPE(const FeatureCam* query, const FeatureDB* const candidates[4],
                                        const int32_t* partials, float threshold, FeatureCorrespondence* out,
                                        int& count);
// The pipeline step: finishes the waiting group (as the function above) and
// computes the next group's partial products into nextPartials.
void checkFeature_kpe_asm(const FeatureCam* query, const FeatureDB* const waiting[4], const int32_t* waitingPartials,
                          float threshold, const FeatureDB* const next[4], int32_t* nextPartials,
                          FeatureCorrespondence* out, int& count);

// Database-feature queries (loop tests): accepted matches appended to out.
void checkFeature(const FeatureDB* query, const FeatureGroup& group, float threshold,
                  DBFeatureCorrespondenceVector& out);

} // namespace Relocator
