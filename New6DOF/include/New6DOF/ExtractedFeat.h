// A frame's extracted features: per camera, its descriptors in extraction
// order. Looking a camera up with operator[] inserts an empty entry.
#pragma once

#include "New6DOF/Descriptor.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"

namespace New6DOF {

struct ExtractedFeatOneFrame {
    AR::Common::Vector<DescriptorPtr> descriptors;
};

struct ExtractedFeat {
    AR::Common::FlatMap<AR::CV::CamImageId, ExtractedFeatOneFrame> featuresAllFrames;
};

} // namespace New6DOF
