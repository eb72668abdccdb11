// AR::Math::Rectangle: an axis-aligned rectangle held as its smallest x,
// largest x, smallest y and largest y, in this order, all inclusive.
#pragma once

namespace AR {
namespace Math {

template <typename T>
struct Rectangle {
    T minX{};
    T maxX{};
    T minY{};
    T maxY{};

    Rectangle() = default;
    Rectangle(T minX_, T maxX_, T minY_, T maxY_) : minX(minX_), maxX(maxX_), minY(minY_), maxY(maxY_) {}
};

} // namespace Math
} // namespace AR
