// VIO::RecentUpdateHistory: the outcomes of the recent filter updates over a
// sliding time window, with the time spent in failed updates totalled apart.
// The frame thread alone uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <utility>

namespace VIO {

class RecentUpdateHistory {
public:
    // 0 marks an update that did not succeed; only that value is totalled apart.
    enum HistoryState : int32_t { UPDATE_FAILED = 0, UPDATE_SUCCEEDED = 1, UPDATE_PENDING = 2 };

    // Appends one outcome of the given duration (ns), then drops the oldest
    // entries while the whole history is longer than the window (s).
    void update(HistoryState state, long long durationNs, float windowSeconds);
    // Drops every entry and zeroes both totals.
    void reset();

    int64_t totalNs() const { return mTotalNs; }
    int64_t failedNs() const { return mFailedNs; }
    size_t size() const { return mEntries.size(); }

private:
    std::deque<std::pair<int64_t, HistoryState>> mEntries;  // oldest first
    int64_t mTotalNs = 0;
    int64_t mFailedNs = 0;
};

} // namespace VIO
