/*
 * Checks the double to int32 conversion on a table of values inside the range, beyond both limits,
 * infinite and NaN.
 */
#include "pellix/Saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Saturate, CutsTowardZeroWithinRangeAndClampsOutside) {
    const double inf = std::numeric_limits<double>::infinity();
    // 2147483646.5 lies just below the upper limit, so it is cut and not clamped.
    const struct {
        double in;
        int32_t out;
    } cases[] = {
        {2.9, 2},          {-2.9, -2},       {0.0, 0},          {2147483646.5, 2147483646}, {3e9, 2147483647},
        {-3e9, INT32_MIN}, {inf, INT32_MAX}, {-inf, INT32_MIN}, {std::nan(""), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pellix::saturateToInt32(c.in), c.out) << c.in;
}

} // namespace
