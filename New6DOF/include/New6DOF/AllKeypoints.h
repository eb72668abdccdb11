// The keypoints of one camera image (New6DOF::AllKeypoints) and of all
// cameras of a frame (AllKeypointsAllFrames): the corners the detector gave
// the filter, the filter's result, and the relocaliser observations that
// belong to them. Moved, never copied (a copy is empty and reported).
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <memory>
#include <vector>

namespace NewRelocator {
class NewRelocatorParams;
class Observation;
} // namespace NewRelocator

namespace New6DOF {

using ObservationUPtr = std::unique_ptr<NewRelocator::Observation>;
using Points2 = AR::Common::Vector<AR::Math::Vec2F>;

struct AllKeypoints {
    AllKeypoints();
    AllKeypoints(AllKeypoints&&) noexcept;
    AllKeypoints& operator=(AllKeypoints&&) noexcept;
    // Only for containers: the copy is empty and reported.
    AllKeypoints(const AllKeypoints&);
    AllKeypoints& operator=(const AllKeypoints&);
    ~AllKeypoints();

    Points2 rawPoints;            // every corner the filter recorded, detector order
    Points2 filteredPoints;       // left empty by the detectors
    Points2 maskedFilteredPoints; // the filter's result, handed to description
    std::vector<ObservationUPtr> nrDetections;
};

using AllKeypointsAllFrames = AR::Common::FlatMap<AR::CV::CamImageId, AllKeypoints>;

} // namespace New6DOF
