/*
 * Dot products of 36-byte descriptors, and from them squared distances between the descriptors
 * scaled to unit length.
 */
#include "rapvis_cv.h"
#include "rapvis_dist36.h"

namespace {

inline int32_t dot36(const int8_t* a, const int8_t* b) {
    int32_t sum = 0;
    for (int k = 0; k < 36; ++k)
        sum += int32_t(a[k]) * int32_t(b[k]);
    return sum;
}

} // namespace

int32_t rvsDotProduct36x1s8(const int8_t* a, const int8_t* b, int32_t* dot) {
    if (!a || !b || !dot)
        return RVS_ERR_ARGS;
    *dot = dot36(a, b);
    return 0;
}

int32_t rvsSumOfSquaredDiffs36x4s8(const int8_t* query, float queryInvLength, const int8_t* const candidates[4],
                                   const float candidateInvLengths[4], float distances[4]) {
    if (!query || !candidates || !candidateInvLengths || !distances)
        return RVS_ERR_ARGS;
    // All four pointers are checked before the first write, so a failed call leaves distances
    // untouched.
    for (int i = 0; i < 4; ++i)
        if (!candidates[i])
            return RVS_ERR_ARGS;
    // For unit vectors |a - b|^2 = 2 - 2ab: 0 for the same direction, 4 for opposite ones.
    for (int i = 0; i < 4; ++i)
        distances[i] = 2.0f - 2.0f * queryInvLength * candidateInvLengths[i] * float(dot36(query, candidates[i]));
    return 0;
}
