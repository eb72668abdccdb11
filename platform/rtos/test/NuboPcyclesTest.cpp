/*
 * Checks the tick-to-cycle conversion against a frozen timer, which is released at the end.
 */
#include "nubo.h"
#include "nubo_pcycles.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

namespace {

TEST(NuboPcycles, FollowTheSystemTimerAtOneGigahertz) {
    // 5 ticks give 3125 / 12 = 260, rounded down; 2^40 leaves remainder 4.
    struct Case {
        unsigned long long ticks, cycles;
    } cases[] = {{0, 0}, {12, 625}, {19200000ull, 1000000000ull}, {5, 260}, {1ull << 40, (1ull << 40) / 12 * 625 + 4 * 625 / 12}};
    for (const Case& c : cases) {
        nubo_test_set_ticks(c.ticks);
        EXPECT_EQ(nubo_get_core_pcycles(), c.cycles) << c.ticks;
    }
    nubo_test_set_ticks(1000);
    unsigned long long a = nubo_get_core_pcycles();
    nubo_test_advance_ticks(192); // 10 us
    EXPECT_EQ(nubo_get_core_pcycles() - a, 10000u);
    nubo_test_release_ticks();
}

} // namespace
