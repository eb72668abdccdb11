#pragma once

#include "AR/Math/Vector.h"

namespace AR {
namespace CV {
namespace Geometry {

// A straight line feature of a view: the image segment between two end points, in pixels of
// the full-resolution level. A plain record; whoever detects lines fills it.
template <typename T>
struct LineGeometry {
    AR::Math::Vector<T, 2> start;
    AR::Math::Vector<T, 2> end;
};

} // namespace Geometry
} // namespace CV
} // namespace AR
