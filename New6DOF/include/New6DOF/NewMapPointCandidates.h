// The frame's proposed new map points, in the order they were added (stereo
// candidates first, then mono ones), and the descriptors already spoken for
// (those of every candidate and those marked unusable), so that no descriptor
// is offered twice in a frame. Touched by the candidate job, then by the
// core's map management on the tracking thread; no lock.
#pragma once

#include "New6DOF/Descriptor.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Hash.h"
#include "AR/Common/SmallVector.h"

#include <limits>
#include <vector>

namespace New6DOF {

struct DescriptorAddressHash {
    uint32_t operator()(const DescriptorPtr& d) const { return AR::Common::hash<void*>()(d.get()); }
};

struct NewMapPointCandidate {
    float score = std::numeric_limits<float>::infinity(); // lower is better
    AR::Common::SmallVector<DescriptorPtr, 2> descriptors;
    V3 position{0.0f, 0.0f, 0.0f}; // camera-reference frame of the current frame

    // The set descriptor with the largest sqrtInfo determinant (the earlier on ties).
    DescriptorPtr bestMapFeatDescriptor() const;
};

class NewMapPointCandidates {
public:
    // A descriptor already selected is reported; the candidate is added anyway.
    void addCandidate(const NewMapPointCandidate& candidate);
    void addAmbigFeat(const DescriptorPtr& descriptor) { selectedDescriptors.insert(descriptor); }
    bool alreadySelected(const DescriptorPtr& descriptor) const {
        return selectedDescriptors.find(descriptor) != selectedDescriptors.end();
    }
    void clear() {
        candidates.clear();
        selectedDescriptors.clear();
    }

    std::vector<NewMapPointCandidate> candidates;
    AR::Common::FlatSet<DescriptorPtr, DescriptorAddressHash> selectedDescriptors;
};

} // namespace New6DOF
