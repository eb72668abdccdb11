/*
 * Feeds sequences of mean brightness to the exposure detector one frame at a time and checks its
 * answer after each. The answer depends on a sliding window of the last five means, so a fresh or
 * reset detector reports false until five have arrived.
 */
#include "Tracker3_5/ExposureConvergence.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using VIO::ExposureConvergence;

// Mean sequences and whether the exposure counts as converged after each:
// still converging while the last five means all move one way by more than
// two levels.
TEST(ExposureConvergence, ConvergingWhileTheLastFiveMeansMoveOneWay) {
    // Repeats do not break a one-way run: 234, 233, 233, 232, 231 falls by 3 and still counts as
    // converging, while 180 to 182 moves by only 2 and does not. After the jump to 150, the last
    // 180 leaves the window with the fifth 150, and only then is the result true again.
    const struct {
        const char* name;
        std::vector<int> means;
        std::vector<bool> converged;
    } table[] = {
        {"a steady bright scene, from the fifth frame", {180, 180, 181, 179, 180, 181},
         {false, false, false, false, true, true}},
        {"moving in a bright room: a few levels either way", {181, 183, 179, 178, 183, 177, 177},
         {false, false, false, false, true, true, true}},
        {"an exposure falling", {240, 230, 220, 210, 200, 190, 180}, {false, false, false, false, false, false, false}},
        {"falling slowly, with repeats", {234, 233, 233, 232, 231, 230}, {false, false, false, false, false, false}},
        {"rising", {100, 104, 104, 108, 112}, {false, false, false, false, false}},
        {"one way by exactly two levels", {180, 181, 181, 182, 182}, {false, false, false, false, true}},
        {"falling, then turning back", {200, 190, 181, 170, 172}, {false, false, false, false, true}},
        {"falling, then holding: converged once a frame turns back", {200, 190, 181, 180, 180, 180, 181},
         {false, false, false, false, false, false, true}},
        {"a jump after a steady scene", {180, 180, 180, 180, 180, 150, 150, 150, 150, 150},
         {false, false, false, false, true, false, false, false, false, true}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.means.size(), c.converged.size());
        ExposureConvergence e;
        EXPECT_FALSE(e.converged());
        for (size_t i = 0; i < c.means.size(); ++i) {
            e.add(c.means[i]);
            EXPECT_EQ(e.converged(), c.converged[i]) << "after mean " << i;
        }
    }
}

TEST(ExposureConvergence, AResetForgetsTheFramesBefore) {
    ExposureConvergence e;
    for (int i = 0; i < 5; ++i) e.add(200);
    ASSERT_TRUE(e.converged());
    e.reset();
    EXPECT_FALSE(e.converged());
    // Four frames must not be enough: if reset() kept any older mean, the window would already be
    // full here.
    for (int i = 0; i < 4; ++i) e.add(200);
    EXPECT_FALSE(e.converged());
    e.add(200);
    EXPECT_TRUE(e.converged());
}

} // namespace
