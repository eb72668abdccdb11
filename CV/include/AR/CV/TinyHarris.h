// The strongest Harris (or smaller-eigenvalue) response among the central
// 5x5 pixels of an 11x11 patch, in integer arithmetic with the 1 4 6 4 1
// window. Used to confirm and re-centre detected corners; one thread at a
// time, no allocation.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace AR {
namespace CV {

class TinyHarris {
public:
    // Copies the 11x11 pixels starting at topLeft; a window leaving the image
    // is refused with a log line and the patch is left as it was.
    bool extractPatch(const Image8& image, const Math::Vec2I& topLeft);
    void calcGradients();
    void weightGradients();
    // pos = (column, row) in the 5x5 block, 0..4. False when no response
    // exceeds -1; the outputs are then untouched. Equal responses: the first
    // in row order wins.
    bool findMax(bool minEigen, Math::Vec2I& pos, int& score);
    // The whole chain; pos is the image position topLeft + (3 + column, 3 + row).
    bool getMax(const Image8& image, const Math::Vec2I& topLeft, bool minEigen, Math::Vec2I& pos, int& score);

    uint8_t patch[11 * 11];
    int32_t gxx[9][9], gxy[9][9], gyy[9][9];
    int32_t colXX[5][9], colYY[5][9], colXY[5][9];
    int32_t sumXX[5][5], sumYY[5][5], sumXY[5][5];
};

} // namespace CV
} // namespace AR
