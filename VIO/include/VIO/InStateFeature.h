// An in-state feature: a feature whose parameters are part of the filter
// state, expressed against one pose of the sliding window (its anchor).
#pragma once

#include "AR/Common/Vector.h"

namespace VIO {

class InStateFeature {
public:
    // Index of the anchoring window pose; 0 is the oldest.
    int getAnchorIndex() const { return mAnchorIdx; }
    void setAnchorIndex(int index) { mAnchorIdx = index; }

private:
    int mAnchorIdx = 0;
};

using InStateFeatureVector = AR::Common::Vector<InStateFeature>;

} // namespace VIO
