// VIO::RecentUpdateHistory: the outcomes of the recent filter updates over a
// sliding time window, with the time spent in unsuccessful updates (state 0)
// totalled apart. The Tracker 3.5 back-end reads that total to decide when
// tracking has failed for long enough to start a new map component.
//
// Frame thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace VIO {

class RecentUpdateHistory {
public:
    // 0 marks an update that did not succeed; only that value is totalled apart.
    using HistoryState = int32_t;

    // Appends an entry of the given duration (ns), then drops the oldest
    // entries while the total exceeds the window (seconds).
    void update(HistoryState state, long long durationNs, float windowSeconds);
    void clear();

    int64_t totalNs() const { return mTotalNs; }
    int64_t failedNs() const { return mFailedNs; }
    size_t size() const { return mEntries.size(); }

private:
    std::deque<std::pair<int64_t, HistoryState>> mEntries;  // oldest first
    int64_t mTotalNs = 0;
    int64_t mFailedNs = 0;
};

} // namespace VIO
