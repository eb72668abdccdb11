// The map voter's life with its source map: built, emptied and destroyed with it.
#include "SLAM/MapVoter.h"

namespace SLAM {

MapVoter::MapVoter() : isReading(false), isWriting(false) {}

MapVoter::~MapVoter() = default;

void MapVoter::clear() {
    mLock.lockWrite();
    mMapPtInfos.clear();
    mMapPtInfosBack.clear();
    mKFInfos.clear();
    mKFInfosBack.clear();
    mKeyframeCounts.clear();
    mKeyframeCountsBack.clear();
    mLock.unlockWrite();
}

} // namespace SLAM
