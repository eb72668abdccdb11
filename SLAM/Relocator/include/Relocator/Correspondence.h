// Matches between database features and query features (camera features of
// a frame, or database features of a keyframe in a loop test).
#pragma once

#include "Relocator/FeatureExtractor.h"

#include "AR/CV/Correspondence.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace Relocator {

struct FeatureCorrInfo {
    float distance = 0.0f;             // 0 identical, 4 opposite; smaller is better
    int32_t orientationDifference = 0; // database orientation minus query orientation (steps)
    uint32_t numMatches = 0;           // candidates of this query within the threshold; 0 where not set
};

using FeatureCorrespondence = AR::CV::Correspondence<const FeatureDB*, const FeatureCam*, FeatureCorrInfo>;
using FeatureCorrespondenceVector = AR::Common::Vector<FeatureCorrespondence, AR::Common::VectorGrowDoubling<16>>;
using DBFeatureCorrespondence = AR::CV::Correspondence<const FeatureDB*, const FeatureDB*, FeatureCorrInfo>;
using DBFeatureCorrespondenceVector =
    AR::Common::Vector<DBFeatureCorrespondence, AR::Common::VectorGrowDoubling<16>>;

} // namespace Relocator
