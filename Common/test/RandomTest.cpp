/*
 * Checks the random number engine, the bounded draw built on it and the shuffle that takes an
 * engine. The real engine is compared with a known sequence and with copies of itself. Where an
 * exact draw matters, a scripted engine feeds chosen raw outputs through the same interface.
 */
#include "AR/Common/Random.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using AR::Common::RandDistributionUniform;
using AR::Common::RandEngine32;
using AR::Common::Testing::LogCapture;

// Truth: the published MT19937 reference outputs for seed 5489.
TEST(RandEngine32, FollowsTheReferenceSequence) {
    RandEngine32 engine(5489);
    const uint32_t expected[] = {3499211612u, 581869302u, 3890346734u, 3586334585u, 545404204u};
    for (uint32_t e : expected)
        EXPECT_EQ(engine(), e);
    // The 10000th output of the reference sequence.
    RandEngine32 far(5489);
    uint32_t v = 0;
    for (int i = 0; i < 10000; ++i)
        v = far();
    EXPECT_EQ(v, 4123659995u);
    EXPECT_EQ(engine.maxValue(), 4294967295u);
}

TEST(RandEngine32, SeedingRestartsTheSequence) {
    RandEngine32 a(42), b(42);
    std::vector<uint32_t> first;
    // MT19937 keeps 624 words of state, so 700 draws run past one refill of that state.
    for (int i = 0; i < 700; ++i) {
        first.push_back(a());
        EXPECT_EQ(first.back(), b());
    }
    a.seed(42);
    for (int i = 0; i < 700; ++i)
        EXPECT_EQ(a(), first[size_t(i)]);
}

TEST(RandEngine32, ClockSeedLogsAndReturnsItsSeed) {
    LogCapture log(AR::Common::Logger::DEBUG);
    RandEngine32 engine;
    EXPECT_EQ(log.count("Seeding random number generator with time, NONDETERMINISTIC results expected"), 1u);
    // Asking for the seed must not consume an output: the next draw has to equal the first draw of
    // a fresh engine given that seed.
    const uint32_t used = engine.seed();
    const uint32_t next = engine();
    RandEngine32 replay(used);
    EXPECT_EQ(replay(), next);
}

// Replays outputs in a circle. The list must be filled before the first draw, because the index is
// taken modulo its size.
struct Scripted : AR::Common::RandEngine {
    std::vector<uint32_t> outputs;
    size_t at = 0;
    void seed(uint32_t) override {}
    uint32_t seed() override { return 0; }
    uint32_t operator()() override { return outputs[at++ % outputs.size()]; }
    uint32_t maxValue() const override { return 0xFFFFFFFFu; }
};

TEST(RandDistributionUniform, ScalesOutputsBelowTheBound) {
    Scripted engine;
    // A raw output v becomes v * 10 / 2^32, rounded down: the largest gives 9 and never 10, and
    // 2147483648, half the range, gives 5.
    engine.outputs = {4294967295u, 0u, 2147483648u};
    RandDistributionUniform<int> draw(engine, 10);
    EXPECT_EQ(draw(), 9);
    EXPECT_EQ(draw(), 0);
    EXPECT_EQ(draw(), 5);
}

TEST(RandomShuffle, SmallRanges) {
    Scripted engine;
    engine.outputs = {0u};
    std::vector<int> one = {7};
    AR::Common::random_shuffle(one.begin(), one.end(), engine);
    EXPECT_EQ(one, std::vector<int>{7});
    std::vector<int> two = {1, 2};
    AR::Common::random_shuffle(two.begin(), two.end(), engine); // first draw below 2 is 0
    EXPECT_EQ(two, (std::vector<int>{1, 2}));
    engine.outputs = {4294967295u};
    AR::Common::random_shuffle(two.begin(), two.end(), engine); // first draw is 1
    EXPECT_EQ(two, (std::vector<int>{2, 1}));
    std::vector<int> none;
    AR::Common::random_shuffle(none.begin(), none.end(), engine);
    RandEngine32 real(1);
    std::vector<int> many = {0, 1, 2, 3, 4, 5, 6, 7};
    AR::Common::random_shuffle(many.begin(), many.end(), real);
    // The shuffled order is not asserted, only that no element was lost or doubled.
    std::vector<int> sorted = many;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

} // namespace
