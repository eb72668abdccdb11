/*
 * Defines storage for a digit table and a colour ramp that runs from (1, 0, 0) through (0, 1, 0)
 * to (0, 0, 1) as the value goes from 0 to 1.
 */
#include "AR/CV/Image/Draw.h"

namespace AR {
namespace CV {

constexpr const char* Draw::kTinyDigits[5];

namespace Color {

Math::Vec3F jet(float v) {
    if (!(v <= 1.0f))
        v = 1.0f; // above 1, and NaN
    if (v < 0.0f)
        v = 0.0f;
    if (v < 0.25f)
        return Math::Vec3F(1.0f, 4.0f * v, 0.0f);
    // Here 0.375 gives (0.5, 1, 0).
    if (v < 0.5f)
        return Math::Vec3F(1.0f - 4.0f * (v - 0.25f), 1.0f, 0.0f);
    if (v < 0.75f)
        return Math::Vec3F(0.0f, 1.0f, 4.0f * (v - 0.5f));
    return Math::Vec3F(0.0f, 1.0f - 4.0f * (v - 0.75f), 1.0f);
}

} // namespace Color
} // namespace CV
} // namespace AR
