// The correspondence metadata a three-point pose user declares (the members the
// estimator reads, in their order), shared by the geometry tests and benchmarks.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstdint>

namespace PoseFixtures {

struct Meta {
    uint32_t strength = 0;
    float normal[3] = {0, 0, 0};
    bool hasNormal = false;
    size_t pointId = (size_t)-1;
    size_t camId = (size_t)-1;
    size_t cameraId = 0;
    AR::Math::SE3<float>* relPose = nullptr;
};

using Corr = AR::CV::Correspondence<AR::Math::Vector<float, 3>, AR::Math::Vector<float, 2>, Meta>;

} // namespace PoseFixtures
