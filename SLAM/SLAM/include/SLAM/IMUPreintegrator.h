// SLAM::IMUPreintegrator: the preintegration of the IMU samples between two
// keyframes. Here only what the source map's keyframes hold of it: the
// reference count and the number of integrated sample pairs.
#pragma once

#include "AR/Common/RefCounter.h"

#include <cstdint>

namespace SLAM {

class IMUPreintegrator : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<IMUPreintegrator>;

    uint32_t mNumIntegrated = 0; // sample pairs integrated so far
};

} // namespace SLAM
