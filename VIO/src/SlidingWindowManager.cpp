#include "VIO/SlidingWindowManager.h"

#include "VIO/StateManager.h"

#include "AR/Common/Logger.h"

namespace VIO {

void SlidingWindowManager::deleteIMUState() {
    State& state = mStateManager.getState();
    if (!AR_CHECK(state.numSlidingWindowItems() > 0)) return;
    const int n = state.size();
    const int start = state.getOffsets().navStateSize();
    Mnxn& P = state.P();
    // Old index of new index i: unchanged before the removed block, 6 further on after it.
    auto from = [&](int i) { return i < start ? i : i + 6; };
    for (int i = 0; i < n - 6; ++i) {
        const int curIdx = i, nextIdx = from(i);
        if (nextIdx == curIdx && i < start) {
            for (int j = start; j < n - 6; ++j) P(i, j) = P(i, j + 6);
            continue;
        }
        AR_ASSERT(curIdx < nextIdx);
        for (int j = 0; j < n - 6; ++j) P(i, j) = P(nextIdx, from(j));
    }
    mStateManager.deleteOldestSlidingWindowItem();
}

} // namespace VIO
