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

} // namespace Fitting
} // namespace CV
} // namespace AR
