// Sub-pixel peak fits.
#pragma once

#include "AR/Common/Logger.h"

namespace AR {
namespace CV {
namespace Fitting {

// Vertex offset of the parabola through (-1, nLeft), (0, nMiddle), (1, nRight):
// (nRight - nLeft) / (4 nMiddle - 2 (nLeft + nRight)), 0 for a flat triple.
// The middle is expected to be an extremum (logged otherwise).
inline float fitParabola(int nLeft, int nMiddle, int nRight) {
    AR_ASSERT((nLeft<=nMiddle && nMiddle>=nRight) || (nLeft>=nMiddle && nMiddle<=nRight));
    const int denominator = 4 * nMiddle - 2 * (nLeft + nRight);
    return denominator == 0 ? 0.f : float(nRight - nLeft) / float(denominator);
}

// The same vertex from float scores, written to offset and limited to half a
// pixel either way (the patch matcher's refinement).
inline void fitParabola(float nLeft, float nMiddle, float nRight, float& offset) {
    AR_ASSERT((nLeft<=nMiddle && nMiddle>=nRight) || (nLeft>=nMiddle && nMiddle<=nRight));
    const float d = 4.0f * nMiddle - 2.0f * (nLeft + nRight);
    if (d == 0.0f) {
        offset = 0.0f;
        return;
    }
    const float o = (nRight - nLeft) / d;
    offset = o < -0.5f ? -0.5f : (o > 0.5f ? 0.5f : o);
}

} // namespace Fitting
} // namespace CV
} // namespace AR
