// AR::CV::SmallImage<T, W, H>: W x H pixels held in the object, row-major with
// nothing between rows (the row stride is W), 16-byte aligned for the vision
// library. No header, no allocation.
#pragma once

#include <cstdint>

namespace AR {
namespace CV {

template <typename T, unsigned W, unsigned H>
struct SmallImage {
    static constexpr unsigned WIDTH = W;
    static constexpr unsigned HEIGHT = H;

    static constexpr int width() { return int(W); }
    static constexpr int height() { return int(H); }
    // Row stride in pixels.
    static constexpr int stride() { return int(W); }
    T* pixels() { return data; }
    const T* pixels() const { return data; }
    T& at(int x, int y) { return data[y * int(W) + x]; }
    const T& at(int x, int y) const { return data[y * int(W) + x]; }

    alignas(16) T data[W * H];
};

} // namespace CV
} // namespace AR
