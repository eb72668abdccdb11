#include "Tracker3_5/RecentUpdateHistory.h"

namespace VIO {

void RecentUpdateHistory::update(HistoryState state, long long durationNs, float windowSeconds) {
    mEntries.emplace_back(int64_t(durationNs), state);
    mTotalNs += durationNs;
    if (state == 0)
        mFailedNs += durationNs;
    // Compared in the window's own precision: 528 ms is not longer than 0.528 s.
    while (!mEntries.empty() && float(double(mTotalNs) * 1e-9) > windowSeconds) {
        const std::pair<int64_t, HistoryState>& oldest = mEntries.front();
        mTotalNs -= oldest.first;
        if (oldest.second == 0)
            mFailedNs -= oldest.first;
        mEntries.pop_front();
    }
}

void RecentUpdateHistory::reset() {
    mEntries.clear();
    mTotalNs = 0;
    mFailedNs = 0;
}

} // namespace VIO
