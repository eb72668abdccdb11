/*
 * Turns a 17x17 patch into 36 signed bytes, four gradient sums for each of 3x3 cells, scaled to a
 * length of about 127.
 */
#include "rapvis_cv.h"
#include "rapvis_desc.h"

#include <cmath>
#include <cstdlib>

int32_t rvsDescriptor17x17u8To36s8(const uint8_t* patch, int8_t* descriptor, uint32_t* squaredLength) {
    if (!patch || !descriptor || !squaredLength)
        return RVS_ERR_ARGS;
    int32_t v[36] = {};
    for (int y = 1; y <= 15; ++y)
        for (int x = 1; x <= 15; ++x) {
            const int gx = int(patch[y * 17 + x + 1]) - int(patch[y * 17 + x - 1]);
            const int gy = int(patch[(y + 1) * 17 + x]) - int(patch[(y - 1) * 17 + x]);
            // Cells are 5x5 pixels: x = 7, y = 12 gives row 2, column 1, so v + 28.
            int32_t* cell = v + 4 * (3 * ((y - 1) / 5) + (x - 1) / 5);
            cell[0] += gx;
            cell[1] += gy;
            cell[2] += std::abs(gx);
            cell[3] += std::abs(gy);
        }
    double norm = 0.0;
    for (const int32_t value : v)
        norm += double(value) * double(value);
    norm = std::sqrt(norm);
    uint32_t squared = 0;
    for (int i = 0; i < 36; ++i) {
        // No value exceeds the norm, so d stays within -127..127; a flat patch gives all zeros and
        // squared length 0.
        const int d = norm > 0.0 ? int(std::lround(127.0 * double(v[i]) / norm)) : 0;
        descriptor[i] = static_cast<int8_t>(d);
        squared += uint32_t(d * d);
    }
    *squaredLength = squared;
    return 0;
}
