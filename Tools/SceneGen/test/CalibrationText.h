// Shared by the tests of the calibration readers and of the replay: rigid
// transforms compared entry by entry, and written as Kalibr writes them.
#pragma once

#include "AR/Math/SE3.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace AR {
namespace SceneGen {
namespace Testing {

// The largest difference of any rotation or translation entry.
inline double maxDiff(const Math::SE3<double>& a, const Math::SE3<double>& b) {
    double m = 0;
    for (int i = 0; i < 3; ++i) {
        m = std::max(m, std::fabs(a.translation()[i] - b.translation()[i]));
        for (int j = 0; j < 3; ++j)
            m = std::max(m, std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
    }
    return m;
}

// The four rows of a 4 x 4 matrix as block items of flow sequences, every
// digit kept, as under Kalibr's "T_cam_imu:".
inline std::string kalibrRows(const Math::SE3<double>& t) {
    std::string m;
    for (int i = 0; i < 3; ++i) {
        char row[160];
        std::snprintf(row, sizeof row, "  - [%.17g, %.17g, %.17g, %.17g]\n", t.rotation().matrix()(i, 0),
                      t.rotation().matrix()(i, 1), t.rotation().matrix()(i, 2), t.translation()[i]);
        m += row;
    }
    return m + "  - [0.0, 0.0, 0.0, 1.0]\n";
}

} // namespace Testing
} // namespace SceneGen
} // namespace AR
