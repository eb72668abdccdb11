/*
 * Keeps the latest kFrames mean values in a ring and reports convergence unless they drift
 * steadily in one direction.
 */
#include "Tracker3_5/ExposureConvergence.h"

#include <algorithm>

namespace VIO {

void ExposureConvergence::add(int mean) {
    mMeans[mNext] = mean;
    mNext = (mNext + 1) % kFrames;
    mCount = std::min(mCount + 1, kFrames);
}

bool ExposureConvergence::converged() const {
    if (mCount < kFrames)
        return false;
    // Oldest first: mNext is the oldest once the ring is full.
    bool rising = true, falling = true;
    for (uint32_t k = 1; k < kFrames; ++k) {
        const int before = mMeans[(mNext + k - 1) % kFrames], now = mMeans[(mNext + k) % kFrames];
        rising = rising && now >= before;
        falling = falling && now <= before;
    }
    const int oldest = mMeans[mNext], newest = mMeans[(mNext + kFrames - 1) % kFrames];
    const int moved = oldest > newest ? oldest - newest : newest - oldest;
    // A monotone run that moved by more than kSpread is still settling; values that go up and down
    // count as converged whatever their size.
    return !((rising || falling) && moved > kSpread);
}

} // namespace VIO
