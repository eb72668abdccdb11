// What the reprojection residual does with a point too close to or behind the camera.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"
#include "AR/Math/ad.h"

namespace AR {
namespace CV {
namespace CameraCalibration {

// Smallest camera-frame depth at which the calibration projects a point (strictly greater).
// Not the camera class's own limit of 0.01.
constexpr float MIN_PROJECTION_DEPTH = 0.02f;

// (p, p) with p = (MIN_DEPTH - z) * 100000 in place of the pixel: its gradient pushes the
// depth back up. Logged only while derivatives are computed, so cost evaluations stay quiet.
template <class T>
Math::Vector<T, 2> pointBehindCamPenalty(const Math::Vector<T, 3>& local) {
    if constexpr (Math::IsAD<T>::value) {
        Common::Logger& logger = Common::Logger::getInstance();
        if (logger.getLevel() > Common::Logger::ERROR)
            logger.logEx2(Common::Logger::WARNING, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                          "Derivative computation at point with depth %f < MIN_DEPTH. Applying penalty function to "
                          "keep depth>0",
                          double(local[2].v));
    }
    const T p = (T(MIN_PROJECTION_DEPTH) - local[2]) * Math::ScalarOfT<T>(100000);
    return Math::Vector<T, 2>(p, p);
}

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
