// Settings of the online camera calibration: which intrinsics the camera
// constraint managers free (IntrinsicParamSet), how one optimisation round runs
// (OneOptimizationConfig) and the engine's whole configuration. Plain values;
// the engine copies its configuration at construction and names it
// OnlineCalibration::Config.
#pragma once

#include "AR/Common/SmallVector.h"

#include <cstdint>

namespace AR {
namespace CV {
namespace CameraCalibration {

// Read by every camera constraint manager through the address it keeps, so
// one instance must outlive all managers and every copy of their intrinsics.
struct IntrinsicParamSet {
    // Leading distortion coefficients freed; clamped to the model's count, so
    // a large value frees all and 0 or less frees none.
    int32_t numDistortionParams = 0;
    bool focalLength = false; // one parameter moves fx and fy alike
    bool principalPoint = false;
    bool tangential = false; // only managers of cameras with tangential distortion have p1, p2
};

struct OnlineCalibrationConfig {
    struct OneOptimizationConfig {
        bool optimizeIntrinsics = true;
        // Only extrinsics with a non-zero translation move.
        bool optimizeExtrinsics = true;
        // Iteration limit and update limit of the round's solver.
        uint32_t maxIterations = 20;
        bool useIntrinsicsPrior = false;
        bool useExtrinsicsPrior = false;
        // Pixels; threshold of the fixed Tukey weight on every reprojection.
        float tukeyThreshold = 3.0f;
    };

    static constexpr uint32_t MAX_ROUNDS = 4;

    // Run in order; one to four entries.
    AR::Common::SmallVector<OneOptimizationConfig, MAX_ROUNDS> optimizationRounds;
    // Extrinsics with a non-zero translation keep its length (the baseline).
    bool fixedLengthExtrinsics = false;
    IntrinsicParamSet intrinsicParamSet;
    // "calibration" directory with one XML file per run, statistics on stdout.
    bool writeDebugOutput = false;
    // Keyframe poses of the optimisation set below which a rig checked on it
    // must gain a larger share of the median (OnlineCalibration::improves);
    // 0: none.
    uint32_t settledNumPoses = 0;
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
