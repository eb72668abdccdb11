/*
 * Finds the strongest corner response in an 11x11 window of an image. getMax runs the steps in a
 * fixed order, since each reads the member arrays filled by the one before: pixels, 9x9 gradient
 * products, 5x5 weighted sums, then the search. If the window does not fit in the image, or no
 * response reaches 0, it returns false and leaves pos and score as they were.
 */
#include "AR/CV/TinyHarris.h"

#include "AR/CV/HarrisCornerHelper.h"
#include "AR/Common/Logger.h"

#include <cstring>

namespace AR {
namespace CV {

namespace {
using Helper = HarrisCornerHelper;
} // namespace

bool TinyHarris::extractPatch(const Image8& image, const Math::Vec2I& topLeft) {
    const int x = topLeft(0), y = topLeft(1);
    if (!AR_CHECK(image.pixels() != nullptr && x >= 0 && y >= 0 && x + 11 <= image.width() && y + 11 <= image.height()))
        return false;
    for (int r = 0; r < 11; ++r) std::memcpy(patch + 11 * r, image.pixels() + (y + r) * image.stride() + x, 11);
    return true;
}

void TinyHarris::calcGradients() {
    short row[3 * Helper::PLANE];
    for (int v = 0; v < 9; ++v) {
        // Starts one pixel inside the patch, since a gradient needs its four neighbours; 11 pixels
        // thus leave 9.
        Helper::getGradients(patch + 11 * (v + 1) + 1, 11u, row, 9);
        for (int u = 0; u < 9; ++u) {
            gxx[v][u] = row[u];
            gxy[v][u] = row[Helper::PLANE + u];
            gyy[v][u] = row[2 * Helper::PLANE + u];
        }
    }
}

void TinyHarris::weightGradients() {
    // The order here is XX, YY, XY, while the rows built for getCornerRespone go XX, XY, YY.
    const int32_t(*in[3])[9] = {gxx, gyy, gxy};
    int32_t(*col[3])[9] = {colXX, colYY, colXY};
    int32_t(*sum[3])[5] = {sumXX, sumYY, sumXY};
    for (int q = 0; q < 3; ++q) {
        const int32_t(*g)[9] = in[q];
        int32_t(*c)[9] = col[q];
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 9; ++j)
                c[i][j] = g[i][j] + 4 * g[i + 1][j] + 6 * g[i + 2][j] + 4 * g[i + 3][j] + g[i + 4][j];
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 5; ++j)
                sum[q][i][j] = c[i][j] + 4 * c[i][j + 1] + 6 * c[i][j + 2] + 4 * c[i][j + 3] + c[i][j + 4];
    }
}

bool TinyHarris::findMax(bool minEigen, Math::Vec2I& pos, int& score) {
    // Starting at -1 lets a response of 0 win, so a flat window yields cell (0, 0) with score 0.
    // Ties keep the first cell in row order.
    int best = -1, bestRow = 0, bestCol = 0;
    int row[3 * Helper::PLANE];
    int response[5];
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            row[j] = sumXX[i][j] >> 8;
            row[Helper::PLANE + j] = sumXY[i][j] >> 8;
            row[2 * Helper::PLANE + j] = sumYY[i][j] >> 8;
        }
        // Nine inputs give the five responses of a window already weighted.
        Helper::getCornerRespone(row, response, 9, minEigen);
        for (int j = 0; j < 5; ++j)
            if (response[j] > best) {
                best = response[j];
                bestRow = i;
                bestCol = j;
            }
    }
    if (best == -1) return false;
    score = best;
    pos = Math::Vec2I(bestCol, bestRow);
    return true;
}

bool TinyHarris::getMax(const Image8& image, const Math::Vec2I& topLeft, bool minEigen, Math::Vec2I& pos, int& score) {
    if (!extractPatch(image, topLeft)) return false;
    calcGradients();
    weightGradients();
    Math::Vec2I cell;
    if (!findMax(minEigen, cell, score)) return false;
    // The gradient costs one border pixel and the filter two, hence 3: topLeft (10, 20) with cell
    // (2, 2) gives (15, 25), the centre of the window.
    pos = Math::Vec2I(topLeft(0) + 3 + cell(0), topLeft(1) + 3 + cell(1));
    return true;
}

} // namespace CV
} // namespace AR
