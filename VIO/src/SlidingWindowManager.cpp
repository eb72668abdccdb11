/*
 * Adds a copy of the current body pose to a window of past poses, drops the oldest one, and
 * measures the motion since the newest. The state vector holds the navigation entries, then six
 * per window pose, then three per feature, so both edits have to change the covariance and the
 * state's lists together. The covariance is edited in place, which fixes the order of the loops.
 */
#include "VIO/SlidingWindowManager.h"

#include "VIO/StateManager.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace VIO {

bool SlidingWindowManager::appendIMUState() {
    State& state = mStateManager.getState();
    const int n = state.getOffsets().navStateSize();
    const int W = state.numSlidingWindowItems();
    const int F3 = 3 * state.numFeatures();
    AR_ASSERT(n >= MIN_STATE_SIZE);
    if (n + 6 * (W + 1) + F3 > MAX_STATE_SIZE) {
        AR_LOG_ERROR("Sliding window full: %d navigation states, %d window poses and %d features leave no room "
                     "for another pose",
                     n, W, F3 / 3);
        return false;
    }
    // N is where the features start and where the new pose goes: with n = 15 and W = 2 it is 27,
    // so the pose takes 27 to 32 and the features move to 33.
    const int N = n + 6 * W;
    mStateManager.addSlidingWindowItem();
    AR_ASSERT(N + 6 >= 0);  // feat0OffsetNew >= 0
    Mnxn& P = mStateManager.getFullErrorCovarMatrix(SymmetryRequired::NO);
    static constexpr int s[6] = {9, 10, 11, 3, 4, 5};
    // Features move six down and right; walking backwards reads each entry before it is overwritten.
    for (int i = F3 - 1; i >= 0; --i)
        for (int j = F3 - 1; j >= 0; --j) P(N + 6 + i, N + 6 + j) = P(N + i, N + j);
    // This reads the pose rows while their feature columns still start at N, so it must run before
    // the next loop shifts them.
    for (int k = 0; k < 6; ++k)
        for (int j = 0; j < F3; ++j) P(N + k, N + 6 + j) = P(s[k], N + j);
    for (int r = 0; r < N; ++r)
        for (int j = F3 - 1; j >= 0; --j) P(r, N + 6 + j) = P(r, N + j);
    // Only the upper triangle is read: for r = 12 and k = 0 the source is P(9, 12).
    for (int r = 0; r < N; ++r)
        for (int k = 0; k < 6; ++k) P(r, N + k) = P(std::min(r, s[k]), std::max(r, s[k]));
    for (int a = 0; a < 6; ++a)
        for (int b = a; b < 6; ++b) P(N + a, N + b) = P(std::min(s[a], s[b]), std::max(s[a], s[b]));
    for (int i = 1; i < MAX_STATE_SIZE; ++i)
        for (int j = 0; j < i; ++j) P(i, j) = P(j, i);
    return true;
}

bool SlidingWindowManager::deleteIMUState() {
    State& state = mStateManager.getState();
    if (state.numSlidingWindowItems() <= 0) {
        AR_LOG_ERROR("Sliding window empty: no pose to remove");
        return false;
    }
    const int n = state.size();
    const int start = state.getOffsets().navStateSize();
    Mnxn& P = state.P();
    // Old index of new index i: unchanged before the removed block, 6 further on after it.
    auto from = [&](int i) { return i < start ? i : i + 6; };
    // Going upward, each target row is filled from a row six further on that has not been
    // overwritten yet.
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
    return true;
}

void SlidingWindowManager::computeDisplacementFromLastKeyframe(SFType& distance, SFType& angle) const {
    const State& state = mStateManager.getState();
    const int W = state.numSlidingWindowItems();
    // With no pose to compare against, distance and angle keep the caller's values.
    if (W == 0) {
        AR_LOG_WARNING("Sliding Window is empty, not able to compute displacement!");
        return;
    }
    const SlidingWindowItem& item = state.getSlidingWindow()[uint32_t(W - 1)];
    const State::NavigationStates& nav = state.getNavStates();
    const M3x3 dR = reorthonormalise(M3x3(item.Rsb.T() * nav.Rsb));
    V3 axis;
    float a = 0.0f;
    AR::Math::matrix2AxisAngle(dR, axis, a);
    distance = AR::Math::length(V3(nav.Tsb - item.Tsb));
    angle = a * SFType(57.29577951308232);
}

} // namespace VIO
