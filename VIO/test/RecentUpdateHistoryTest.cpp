// The sliding window of update outcomes: totals, the unsuccessful-update
// total and the eviction of the oldest entries beyond the window.
#include "Tracker3_5/RecentUpdateHistory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr long long kMs = 1000000;
using H = VIO::RecentUpdateHistory;
constexpr H::HistoryState F = H::UPDATE_FAILED;
constexpr H::HistoryState S = H::UPDATE_SUCCEEDED;
// A pending update counts towards the total but not towards the failed time, just as a success
// does.
constexpr H::HistoryState P = H::UPDATE_PENDING;

struct Step {
    VIO::RecentUpdateHistory::HistoryState state;
    long long durationNs;
};

// One row of the table: the updates to feed in, then what the history must report after the last
// of them. The window is in seconds, while the durations and both totals are in nanoseconds.
struct HistoryCase {
    const char* name;
    std::vector<Step> steps;
    float window;
    long long total;
    long long failed;
    size_t size;
};

// Entries leave from the oldest end until the remaining total fits the window. In "evicts several"
// the last step brings the total to 700 ms against 500 ms; dropping two 100 ms failures leaves 100
// + 400 ms, which fits, so only the 400 ms failure still counts. The newest entry has no
// exemption: 600 ms alone exceeds the window, so it goes too.
TEST(RecentUpdateHistory, TotalsAndEvictionFollowTheWindow) {
    const HistoryCase cases[] = {
        {"empty", {}, 0.5f, 0, 0, 0},
        {"only successes", {{P, 100 * kMs}, {S, 100 * kMs}}, 0.5f, 200 * kMs, 0, 2},
        {"failures totalled apart", {{F, 100 * kMs}, {P, 100 * kMs}, {F, 50 * kMs}}, 0.5f, 250 * kMs, 150 * kMs, 3},
        // Exactly at the window stays; one millisecond more evicts the oldest.
        {"at the window", {{F, 250 * kMs}, {P, 250 * kMs}}, 0.5f, 500 * kMs, 250 * kMs, 2},
        {"beyond evicts oldest failure", {{F, 250 * kMs}, {P, 251 * kMs}}, 0.5f, 251 * kMs, 0, 1},
        // The window's float precision: 528 ms fit a 0.528 s window.
        {"at a window not exact in float", {{F, 264 * kMs}, {P, 264 * kMs}}, 0.528f, 528 * kMs, 264 * kMs, 2},
        {"evicts several", {{F, 100 * kMs}, {F, 100 * kMs}, {P, 100 * kMs}, {F, 400 * kMs}}, 0.5f, 500 * kMs,
         400 * kMs, 2},
        {"a success evicted keeps later failures", {{P, 300 * kMs}, {F, 200 * kMs}, {F, 200 * kMs}}, 0.5f,
         400 * kMs, 400 * kMs, 2},
        {"one entry longer than the window leaves nothing", {{F, 100 * kMs}, {F, 600 * kMs}}, 0.5f, 0, 0, 0},
    };
    for (const HistoryCase& c : cases) {
        VIO::RecentUpdateHistory h;
        for (const Step& s : c.steps)
            h.update(s.state, s.durationNs, c.window);
        EXPECT_EQ(h.totalNs(), c.total) << c.name;
        EXPECT_EQ(h.failedNs(), c.failed) << c.name;
        EXPECT_EQ(h.size(), c.size) << c.name;
    }
}

// The window of one second would keep the 100 ms failure, so the zeros can come only from reset().
// The pending update afterwards shows that no failed time carries over.
TEST(RecentUpdateHistory, ResetEmptiesEntriesAndTotals) {
    VIO::RecentUpdateHistory h;
    h.update(F, 100 * kMs, 1.0f);
    h.reset();
    EXPECT_EQ(h.size(), 0u);
    EXPECT_EQ(h.totalNs(), 0);
    EXPECT_EQ(h.failedNs(), 0);
    h.update(P, 100 * kMs, 1.0f);
    EXPECT_EQ(h.failedNs(), 0);
}

} // namespace
