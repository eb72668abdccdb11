// AR::CV::HarrisCorner: an integer Harris-type corner detector streamed over
// vertical strips of at most 128 columns (from x = 1, no overlap) with the row
// kernels of HarrisCornerHelper: gradient products of five rows, 1 4 6 4 1
// smoothing down and across, the response (twice the smaller eigenvalue, or
// det - trace^2 / 16), and a strict 5 x 5 maximum at or above `threshold`.
// Each strip loses four columns on either side, so the eight columns around a
// strip seam never give a corner; rows 5 .. h - 6 are candidates. Corners come
// strip by strip, row by row, left to right, as (x, y, response).
// The working buffers are fixed members; only the corner list grows. One
// thread at a time.
#pragma once

#include "AR/CV/HarrisCornerHelper.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace CV {

class HarrisCorner {
public:
    using Corner = Math::Vector<int, 3>;
    static constexpr int STRIP = HarrisCornerHelper::PLANE;

    // Fills corners; none for images of width 2 or less or below 11 rows.
    void update(const Image8& image, bool minEigen);
    // The corners of response row y of one strip (columns x0 + 4 .. x0 + n - 5).
    void supressNonMax(const int32_t (*ring)[STRIP], int oldest, int x0, int y, int n);

    short gradientRing[5][3 * STRIP];
    int32_t smoothed[3 * STRIP];
    int32_t responseRing[5][STRIP];
    int32_t threshold = 100;
    Common::Vector<Corner> corners;
};

} // namespace CV
} // namespace AR
