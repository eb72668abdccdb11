/*
 * Finds the best Harris corner among the 25 pixels within two columns and two rows of a given
 * position. The 11 x 11 box around the position is copied into a local patch, turned into three
 * planes, smoothed and scored, and the winning index is mapped back to image coordinates. The
 * three outputs are written only when 1 is returned; bad arguments, positions too near the border
 * and a missing corner all give 0. The affine entry does no work and reports that it is not
 * available.
 */
#include "KPE/kpeRvs.h"

#include "KpeSdkLog.h"

#include "dspcache.h"
#include "rapvis.h"

#include <cstring>

namespace {

const char kHarrisName[] = "___kpeRvsLocalHarrisMaxu8";
const char kHarrisSource[] = "rapvisCornerHarrisQ";
constexpr int kPlaneValues = RVS_HARRIS_PLANE_PITCH * RVS_HARRIS_PLANE_ROWS;

} // namespace

extern "C" int kpeRvsLocalHarrisMaxu8(const uint8_t* src, int srcWidth, int srcHeight, int srcStride, int posX,
                                      int posY, int* maxX, int* maxY, int* maxScore) {
    KPE_SDK_LOG_RUNTIME(1, 33, kHarrisSource, 1671,
                        "%s:src=%p, srcWidth=%d, srcHeight=%d, srcStride=%d, posX=%d, posY=%d, maxX=%p, maxY=%p",
                        kHarrisName, static_cast<const void*>(src), srcWidth, srcHeight, srcStride, posX, posY,
                        static_cast<void*>(maxX), static_cast<void*>(maxY));
    KPE_SDK_LOG_RUNTIME(1, 33, kHarrisSource, 1672, "%s:maxScore=%p", kHarrisName, static_cast<void*>(maxScore));

    // Stride 0 means tightly packed rows. It is resolved before the test below, so only a nonzero
    // stride can fail the comparison with the width.
    const int stride = srcStride == 0 ? srcWidth : srcStride;
    if (stride < srcWidth || !src || srcWidth <= 0 || srcHeight <= 0 || !maxX || !maxY || !maxScore) {
        rvs_err_printf("%s:%d invalid arguments", kHarrisName, 1677);
        return 0;
    }
    // The 11 x 11 box must lie inside the image's width, not merely its stride;
    // compared as pos > size - 6 so that a position near INT_MAX cannot wrap past the test.
    if (posX < 5 || posY < 5 || posX > srcWidth - 6 || posY > srcHeight - 6)
        return 0;
    // Top left of the box: position (10, 10) with stride 24 starts at byte 5 * 24 + 5 = 125.
    const uint8_t* box = src + static_cast<long>(posY - 5) * stride + (posX - 5);
    dspcache_box_l2fetch(box, 11, 11, static_cast<unsigned>(stride));

    // Only 11 bytes of each patch row are copied; the rest of the row stays zero rather than
    // undefined.
    uint8_t patch[11 * RVS_HARRIS_PATCH_PITCH] = {};
    for (int r = 0; r < 11; ++r)
        std::memcpy(patch + r * RVS_HARRIS_PATCH_PITCH, box + static_cast<long>(r) * stride, 11);
    alignas(32) int16_t planes[3][kPlaneValues];
    alignas(32) int16_t smoothed[3][kPlaneValues];
    LocalHarris_grad(patch, planes[0], planes[1], planes[2]);
    for (int i = 0; i < 3; ++i)
        FilterGaussian5x5s16Q(planes[i], RVS_HARRIS_PLANE_PITCH, RVS_HARRIS_PLANE_ROWS, smoothed[i],
                              RVS_HARRIS_PLANE_PITCH, RVS_HARRIS_PLANE_PITCH);
    // Skips two rows and two columns, the reach of a 5 x 5 filter from its centre.
    const int origin = 2 * RVS_HARRIS_PLANE_PITCH + 2;
    int index = -1, score = -1;
    // The smoothed planes go in as 0, 2, 1, not in the order in which LocalHarris_grad filled
    // them.
    LocalHarris_cornerscore(smoothed[0] + origin, smoothed[2] + origin, smoothed[1] + origin, &index, &score);
    // A score of -1 means no corner. Otherwise index counts row by row through 5 x 5 candidates: 7
    // is column 2, row 1, which gives (posX, posY - 1).
    if (score == -1)
        return 0;
    *maxScore = score;
    *maxX = index % 5 + posX - 2;
    *maxY = index / 5 + posY - 2;
    return 1;
}

extern "C" int kpeRvsTransformAffineu8(const uint8_t*, int, int, int, const float*, uint8_t*, int, int, int) {
    rvs_err_printf("%s: not available", "kpeRvsTransformAffineu8");
    return 0;
}
