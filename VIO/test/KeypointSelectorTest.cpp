#include "VIO/KeypointSelector.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Selector = VIO::KeypointSelector<int, 8, 8, 20>;
using Pix = AR::Math::Vector<float, 2>;

// 640 x 480: bins of 80 x 60 pixels.
Pix inBin(int col, int row, float dx = 10.0f, float dy = 10.0f) { return Pix(80.0f * col + dx, 60.0f * row + dy); }

std::vector<int> selected(Selector& s, uint32_t n) {
    AR::Common::Vector<int> out;
    out.push_back(-99);
    s.select(n, out);
    return std::vector<int>(out.begin(), out.end());
}

// One first-ranked candidate per bin before any second one.
TEST(KeypointSelector, FirstRanksOfEveryBinComeFirst) {
    Selector s;
    s.setup(640.0f, 480.0f);
    for (int b = 0; b < 64; ++b) s.addSample(b, inBin(b % 8, b / 8), false);
    s.addSample(100, inBin(3, 3, 40.0f, 40.0f), false);  // second candidate of bin 27
    const struct {
        uint32_t n;
        size_t count;
        bool hasSecond;
    } table[] = {{0, 0, false}, {10, 10, false}, {64, 64, false}, {65, 65, true}, {200, 65, true}};
    for (const auto& t : table) {
        const std::vector<int> out = selected(s, t.n);
        ASSERT_EQ(out.size(), t.count) << t.n;
        bool second = false;
        for (int id : out) second = second || id == 100;
        EXPECT_EQ(second, t.hasSecond) << t.n;
        if (t.count > 0 && t.count <= 64) {
            for (int id : out) EXPECT_LT(id, 64);
        }
    }
    Selector empty;
    empty.setup(640.0f, 480.0f);
    EXPECT_TRUE(selected(empty, 5).empty());
}

// Tracked features (count only) occupy their bin: candidates there rank
// behind them, and a full bin takes no more.
TEST(KeypointSelector, CountOnlySamplesRankAndFillBins) {
    const struct {
        int countOnly;   // tracked features already in bin 0
        int candidates;  // then candidates in bin 0
        uint32_t kept;   // candidates bin 0 holds
        int firstRank;   // rank of its first candidate
    } table[] = {{0, 25, 20, 0}, {5, 10, 10, 5}, {19, 3, 1, 19}, {20, 3, 0, -1}, {30, 1, 0, -1}};
    for (const auto& t : table) {
        Selector s;
        s.setup(640.0f, 480.0f);
        for (int k = 0; k < t.countOnly; ++k) s.addSample(-1, inBin(0, 0), true);
        for (int k = 0; k < t.candidates; ++k) s.addSample(1000 + k, inBin(0, 0, 1.0f + k, 2.0f), false);
        EXPECT_EQ(s.numSamples(), t.kept);
        EXPECT_EQ(s.binCount(0), t.countOnly + int(t.kept));
        if (t.kept == 0) continue;
        // Lower-ranked candidates of other bins come first.
        for (int r = 0; r < t.firstRank; ++r) s.addSample(r, inBin(1 + r % 7, 1 + r / 7), false);
        const std::vector<int> out = selected(s, uint32_t(t.firstRank) + 1);
        ASSERT_EQ(out.size(), size_t(t.firstRank) + 1);
        EXPECT_EQ(out.back(), 1000) << t.countOnly;
    }
}

// The rectangle is [0, width) x [0, height); coordinates are truncated, and
// anything that is not a number inside it is ignored.
TEST(KeypointSelector, SamplesOutsideTheImageAreIgnored) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        Pix p;
        int bin;  // -1: ignored
    } table[] = {{Pix(0.0f, 0.0f), 0},        {Pix(-0.5f, 10.0f), 0},    {Pix(639.9f, 479.9f), 63},
                 {Pix(640.0f, 10.0f), -1},     {Pix(10.0f, 480.0f), -1},  {Pix(-1.0f, 10.0f), -1},
                 {Pix(nan, 10.0f), -1},        {Pix(10.0f, nan), -1},     {Pix(1e30f, 10.0f), -1},
                 {Pix(-inf, 10.0f), -1},       {Pix(80.0f, 60.0f), 9},    {Pix(79.99f, 59.99f), 0}};
    for (const auto& t : table) {
        Selector s;
        s.setup(640.0f, 480.0f);
        LogCapture log(AR::Common::Logger::VERBOSE);
        s.addSample(7, t.p, false);
        EXPECT_EQ(s.numSamples(), t.bin < 0 ? 0u : 1u) << t.p[0] << "," << t.p[1];
        if (t.bin >= 0)
            EXPECT_EQ(s.binCount(t.bin), 1);
        else
            EXPECT_EQ(log.count("Bin::getKey()- XY"), 1u);
    }
}

TEST(KeypointSelector, BinIndexOutsideTheGridIsRefused) {
    Selector s;
    const struct {
        int c, r, index;
    } table[] = {{0, 0, 0}, {7, 0, 7}, {0, 1, 8}, {7, 7, 63}, {8, 0, -1}, {0, 8, -1}, {-1, 0, -1}, {0, -1, -1}};
    for (const auto& t : table) {
        LogCapture log;
        EXPECT_EQ(s.getSubBinIndex(t.c, t.r), t.index);
        EXPECT_EQ(log.count("r >= 0 && c >= 0 && r < DIV_X && c < DIV_Y"), t.index < 0 ? 1u : 0u);
    }
}

} // namespace
