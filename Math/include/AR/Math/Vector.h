// Small dense vectors: one template for fixed-size owned vectors, strided views into
// other storage and heap-backed run-time sized vectors.
//
// Vector<T, N, Layout, Owner>:
//   N       element count, or -1 when known only at run time.
//   Layout  Linear (adjacent elements) or VectorSlice<S> (elements S apart).
//   Owner   VectorOwner (fixed N: exactly N inline elements; N = -1: count + heap array),
//           VectorReference (a view; fixed N: a single pointer),
//           VectorBufferedOwner (N = -1: count, heap array, capacity; never shrinks).
//
// Results of operators are always owners. Every sum runs from a zero of the result type
// in increasing index order, so results are reproducible bit for bit. Nothing is checked
// at run time beyond what the types say: sizes of run-time operands are the caller's job.
// Not thread-safe; values are copied freely.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

namespace AR {
namespace Math {

struct Linear {};
template <int S>
struct VectorSlice {};
struct VectorOwner {};
struct VectorReference {};
struct VectorBufferedOwner {};

template <class Type, int N, class Layout = Linear, class Owner = VectorOwner>
class Vector;

// Sizes of results: a fixed size wins over a run-time one (-1).
constexpr int ResultSize(int a, int b) { return a != -1 ? a : b; }
constexpr int ResultRows(int rowsA, int rowsB) { return ResultSize(rowsA, rowsB); }
constexpr int ResultCols(int colsA, int colsB) { return ResultSize(colsA, colsB); }

// The plain floating-point type under a scalar (float for float and for ad<float, N>).
template <class T>
struct ScalarOf {
    using type = T;
};
template <class T>
using ScalarOfT = typename ScalarOf<std::remove_const_t<T>>::type;

// Converts to a vector of zeros of any size.
struct ZeroVectorT {};
constexpr ZeroVectorT ZeroVector{};

namespace detail {

// f(0), f(1), ..., f(N-1) as straight-line code: fixed-size loops stay loop-free and their
// temporaries stay in registers.
#if defined(__GNUC__)
#define AR_MATH_FLATTEN __attribute__((always_inline, flatten))
#else
#define AR_MATH_FLATTEN
#endif
template <class F, int... I>
inline AR_MATH_FLATTEN void unrolled(F&& f, std::integer_sequence<int, I...>) {
    (f(std::integral_constant<int, I>()), ...);
}
template <int N, class F>
inline AR_MATH_FLATTEN void staticFor(F&& f) {
    unrolled(f, std::make_integer_sequence<int, N>());
}
// f(i) for every index of v: unrolled for small fixed sizes, a loop otherwise.
template <class V, class F>
inline void forEachIndex(const V& v, F&& f) {
    constexpr int N = std::decay_t<V>::Size;
    if constexpr (N > 0 && N <= 64)
        staticFor<N>(f);
    else
        for (uint32_t i = 0; i < v.size(); ++i) f(i);
}

// A size or stride: empty when known at compile time, a 32-bit field otherwise.
template <int Tag, int N>
struct Dim {
    static constexpr uint32_t get() { return uint32_t(N); }
    void set(uint32_t) {}
};
template <int Tag>
struct Dim<Tag, -1> {
    uint32_t mDim = 0;
    uint32_t get() const { return mDim; }
    void set(uint32_t v) { mDim = v; }
};

template <class L>
struct VectorStride;
template <>
struct VectorStride<Linear> {
    static constexpr int value = 1;
};
template <int S>
struct VectorStride<VectorSlice<S>> {
    static constexpr int value = S;
};

template <class Type, int N, class Layout, class Owner>
struct VectorStorage;

template <class Type, int N>
struct VectorStorage<Type, N, Linear, VectorOwner> {
    static_assert(N > 0, "a fixed-size vector has at least one element");
    Type mData[N];
    VectorStorage() : mData() {}
    static constexpr uint32_t size() { return N; }
    static constexpr int stride() { return 1; }
    Type* data() { return mData; }
    const Type* data() const { return mData; }
};

template <class Type>
struct VectorStorage<Type, -1, Linear, VectorOwner> {
    uint32_t mSize = 0;
    Type* mData = nullptr;
    VectorStorage() = default;
    explicit VectorStorage(uint32_t n) { resize(n); }
    VectorStorage(const VectorStorage& o) {
        resize(o.mSize);
        for (uint32_t i = 0; i < mSize; ++i) mData[i] = o.mData[i];
    }
    VectorStorage(VectorStorage&& o) noexcept : mSize(o.mSize), mData(o.mData) {
        o.mSize = 0;
        o.mData = nullptr;
    }
    ~VectorStorage() { delete[] mData; }
    uint32_t size() const { return mSize; }
    static constexpr int stride() { return 1; }
    Type* data() { return mData; }
    const Type* data() const { return mData; }
    // Contents are not kept when the size changes.
    void resize(uint32_t n) {
        if (n == mSize) return;
        // Emptied first: a throwing allocation must not leave a freed array behind.
        delete[] mData;
        mData = nullptr;
        mSize = 0;
        mData = n ? new Type[n]() : nullptr;
        mSize = n;
    }
    void swapStorage(VectorStorage& o) noexcept {
        std::swap(mSize, o.mSize);
        std::swap(mData, o.mData);
    }
};

template <class Type>
struct VectorStorage<Type, -1, Linear, VectorBufferedOwner> {
    uint32_t mSize = 0;
    Type* mData = nullptr;
    uint32_t mCapacity = 0;
    VectorStorage() = default;
    explicit VectorStorage(uint32_t n) { resize(n); }
    VectorStorage(const VectorStorage& o) {
        resize(o.mSize);
        for (uint32_t i = 0; i < mSize; ++i) mData[i] = o.mData[i];
    }
    VectorStorage(VectorStorage&& o) noexcept : mSize(o.mSize), mData(o.mData), mCapacity(o.mCapacity) {
        o.mSize = 0;
        o.mData = nullptr;
        o.mCapacity = 0;
    }
    ~VectorStorage() { delete[] mData; }
    uint32_t size() const { return mSize; }
    uint32_t capacity() const { return mCapacity; }
    static constexpr int stride() { return 1; }
    Type* data() { return mData; }
    const Type* data() const { return mData; }
    // Keeps the array while it is large enough, so a reused vector stops allocating.
    void resize(uint32_t n) {
        if (n > mCapacity) {
            // Emptied first: a throwing allocation must not leave a freed array behind.
            delete[] mData;
            mData = nullptr;
            mSize = mCapacity = 0;
            mData = new Type[n]();
            mCapacity = n;
        }
        mSize = n;
    }
    void swapStorage(VectorStorage& o) noexcept {
        std::swap(mSize, o.mSize);
        std::swap(mData, o.mData);
        std::swap(mCapacity, o.mCapacity);
    }
};

template <class Type, int N, class Layout>
struct VectorStorage<Type, N, Layout, VectorReference> : Dim<0, N> {
    Type* mData;
    explicit VectorStorage(Type* p, uint32_t n = uint32_t(N)) : mData(p) { Dim<0, N>::set(n); }
    uint32_t size() const { return Dim<0, N>::get(); }
    static constexpr int stride() { return VectorStride<Layout>::value; }
    Type* data() const { return mData; }
};

} // namespace detail

// True for Vector and Matrix types (and their generators); everything else is a scalar
// to the operators.
template <class X>
struct IsMathObjectImpl : std::false_type {};
template <class Type, int N, class L, class O>
struct IsMathObjectImpl<Vector<Type, N, L, O>> : std::true_type {};
template <>
struct IsMathObjectImpl<ZeroVectorT> : std::true_type {};
template <class X>
struct IsMathObject : IsMathObjectImpl<std::decay_t<X>> {};

template <class X>
constexpr bool isScalarV = !IsMathObject<X>::value;

template <class Type, int N, class Layout, class Owner>
class Vector : public detail::VectorStorage<Type, N, Layout, Owner> {
    using Base = detail::VectorStorage<Type, N, Layout, Owner>;

public:
    using value_type = std::remove_const_t<Type>;
    using element_type = Type;
    static constexpr int Size = N;
    static constexpr bool isOwner = !std::is_same<Owner, VectorReference>::value;

    using Base::Base;
    using Base::data;
    using Base::size;
    using Base::stride;

    Vector() = default;
    Vector(const Vector& o) = default;
    Vector(Vector&& o) = default;

    // Elements in order: Vector<float, 3> v(1, 2.5f, -3).
    template <class... A,
              std::enable_if_t<(N > 0) && sizeof...(A) == size_t(N > 0 ? N : 0) && isOwner &&
                                   (isScalarV<A> && ...) && (!std::is_pointer<std::decay_t<A>>::value && ...),
                               int> = 0>
    Vector(A... a) {
        value_type tmp[] = {static_cast<value_type>(a)...};
        for (int i = 0; i < N; ++i) (*this)[i] = tmp[i];
    }

    Vector(ZeroVectorT) {}

    // Element-wise conversion from any layout, owner or element type of the same size.
    template <class T2, int N2, class L2, class O2,
              std::enable_if_t<isOwner && (N == -1 || N2 == -1 || N == N2), int> = 0>
    Vector(const Vector<T2, N2, L2, O2>& o) {
        resizeIfOwner(o.size());
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = static_cast<value_type>(o[i]); });
    }

    Vector& operator=(const Vector& o) { return assign(o); }
    Vector& operator=(Vector&& o) {
        if constexpr (isOwner && N == -1) {
            this->swapStorage(o);
            return *this;
        } else {
            return assign(o);
        }
    }
    template <class T2, int N2, class L2, class O2>
    Vector& operator=(const Vector<T2, N2, L2, O2>& o) {
        return assign(o);
    }
    Vector& operator=(ZeroVectorT) {
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = value_type(0); });
        return *this;
    }

    Type& operator[](size_t i) { return data()[i * stride()]; }
    const Type& operator[](size_t i) const { return data()[i * stride()]; }
    Type& operator()(size_t i) { return data()[i * stride()]; }
    const Type& operator()(size_t i) const { return data()[i * stride()]; }

    template <class U>
    Vector<U, N> cast() const {
        return Vector<U, N>(*this);
    }

    template <class T2, int N2, class L2, class O2>
    Vector& operator+=(const Vector<T2, N2, L2, O2>& o) {
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = (*this)[i] + o[i]; });
        return *this;
    }
    template <class T2, int N2, class L2, class O2>
    Vector& operator-=(const Vector<T2, N2, L2, O2>& o) {
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = (*this)[i] - o[i]; });
        return *this;
    }
    template <class S, std::enable_if_t<isScalarV<S>, int> = 0>
    Vector& operator*=(const S& s) {
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = (*this)[i] * s; });
        return *this;
    }
    template <class S, std::enable_if_t<isScalarV<S>, int> = 0>
    Vector& operator/=(const S& s) {
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = (*this)[i] / s; });
        return *this;
    }

    // The element range [first, last] in memory, used to detect aliasing.
    const void* firstAddress() const { return data(); }
    const void* lastAddress() const {
        return size() ? static_cast<const void*>(data() + (size() - 1) * stride() + 1)
                      : static_cast<const void*>(data());
    }

private:
    void resizeIfOwner(uint32_t n) {
        if constexpr (isOwner && N == -1) this->resize(n);
        (void)n;
    }

    template <class V>
    Vector& assign(const V& o) {
        if (static_cast<const void*>(&o) == static_cast<const void*>(this)) return *this;
        // Two distinct owners never share storage; only views can overlap.
        const bool overlap = !(isOwner && V::isOwner) && size() && o.size() && o.firstAddress() < lastAddress() &&
                             firstAddress() < o.lastAddress();
        if (overlap && !(static_cast<const void*>(o.data()) == static_cast<const void*>(data()) &&
                         int(o.stride()) == int(stride()))) {
            // A view of our own storage: copy through a temporary so no element is read
            // after it was overwritten.
            Vector<value_type, -1> tmp(o);
            resizeIfOwner(tmp.size());
            for (uint32_t i = 0; i < size(); ++i) (*this)[i] = tmp[i];
            return *this;
        }
        resizeIfOwner(o.size());
        detail::forEachIndex(*this, [&](auto i) { (*this)[i] = static_cast<value_type>(o[i]); });
        return *this;
    }
};

// A view of n contiguous elements at p (raw arrays inside records).
template <int N, class Type>
Vector<Type, N, Linear, VectorReference> asVector(Type* p) {
    return Vector<Type, N, Linear, VectorReference>(p);
}

template <class A, class B>
using SumType = std::decay_t<decltype(std::declval<std::remove_const_t<A>>() + std::declval<std::remove_const_t<B>>())>;
template <class A, class B>
using ProductType =
    std::decay_t<decltype(std::declval<std::remove_const_t<A>>() * std::declval<std::remove_const_t<B>>())>;
template <class A, class B>
using QuotientType =
    std::decay_t<decltype(std::declval<std::remove_const_t<A>>() / std::declval<std::remove_const_t<B>>())>;

namespace detail {
template <class R, class V>
void sizeLike(R& r, const V& v) {
    if constexpr (R::Size == -1) r.resize(v.size());
    (void)r;
    (void)v;
}
} // namespace detail

template <class TA, int NA, class LA, class OA, class TB, int NB, class LB, class OB>
Vector<SumType<TA, TB>, ResultSize(NA, NB)> operator+(const Vector<TA, NA, LA, OA>& a,
                                                      const Vector<TB, NB, LB, OB>& b) {
    Vector<SumType<TA, TB>, ResultSize(NA, NB)> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = a[i] + b[i]; });
    return r;
}

template <class TA, int NA, class LA, class OA, class TB, int NB, class LB, class OB>
Vector<SumType<TA, TB>, ResultSize(NA, NB)> operator-(const Vector<TA, NA, LA, OA>& a,
                                                      const Vector<TB, NB, LB, OB>& b) {
    Vector<SumType<TA, TB>, ResultSize(NA, NB)> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = a[i] - b[i]; });
    return r;
}

template <class TA, int NA, class LA, class OA>
Vector<std::remove_const_t<TA>, NA> operator-(const Vector<TA, NA, LA, OA>& a) {
    Vector<std::remove_const_t<TA>, NA> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = -a[i]; });
    return r;
}

template <class TA, int NA, class LA, class OA, class S, std::enable_if_t<isScalarV<S>, int> = 0>
Vector<ProductType<TA, S>, NA> operator*(const Vector<TA, NA, LA, OA>& a, const S& s) {
    Vector<ProductType<TA, S>, NA> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = a[i] * s; });
    return r;
}

template <class TA, int NA, class LA, class OA, class S, std::enable_if_t<isScalarV<S>, int> = 0>
Vector<ProductType<S, TA>, NA> operator*(const S& s, const Vector<TA, NA, LA, OA>& a) {
    Vector<ProductType<S, TA>, NA> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = s * a[i]; });
    return r;
}

template <class TA, int NA, class LA, class OA, class S, std::enable_if_t<isScalarV<S>, int> = 0>
Vector<QuotientType<TA, S>, NA> operator/(const Vector<TA, NA, LA, OA>& a, const S& s) {
    Vector<QuotientType<TA, S>, NA> r;
    detail::sizeLike(r, a);
    detail::forEachIndex(r, [&](auto i) { r[i] = a[i] / s; });
    return r;
}

// Exact element comparison after converting b's elements to a's type; false at the first
// difference (and for different sizes).
template <class TA, int NA, class LA, class OA, class TB, int NB, class LB, class OB>
bool operator==(const Vector<TA, NA, LA, OA>& a, const Vector<TB, NB, LB, OB>& b) {
    if (a.size() != b.size()) return false;
    using T = std::remove_const_t<TA>;
    for (uint32_t i = 0; i < a.size(); ++i)
        if (!(a[i] == static_cast<T>(b[i]))) return false;
    return true;
}
template <class TA, int NA, class LA, class OA, class TB, int NB, class LB, class OB>
bool operator!=(const Vector<TA, NA, LA, OA>& a, const Vector<TB, NB, LB, OB>& b) {
    return !(a == b);
}

template <class X>
X sq(const X& x) {
    return x * x;
}

template <class TA, int NA, class LA, class OA, class TB, int NB, class LB, class OB>
ProductType<TA, TB> dot(const Vector<TA, NA, LA, OA>& a, const Vector<TB, NB, LB, OB>& b) {
    ProductType<TA, TB> s(0);
    detail::forEachIndex(a, [&](auto i) { s = s + a[i] * b[i]; });
    return s;
}

template <class TA, class LA, class OA, class TB, class LB, class OB>
Vector<ProductType<TA, TB>, 3> cross(const Vector<TA, 3, LA, OA>& a, const Vector<TB, 3, LB, OB>& b) {
    return Vector<ProductType<TA, TB>, 3>(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                          a[0] * b[1] - a[1] * b[0]);
}

template <class TA, int NA, class LA, class OA>
std::remove_const_t<TA> sqrLength(const Vector<TA, NA, LA, OA>& v) {
    return dot(v, v);
}
template <class TA, int NA, class LA, class OA>
std::remove_const_t<TA> squaredNorm(const Vector<TA, NA, LA, OA>& v) {
    return dot(v, v);
}
template <class TA, int NA, class LA, class OA>
std::remove_const_t<TA> sumSquared(const Vector<TA, NA, LA, OA>& v) {
    return dot(v, v);
}
template <class TA, int NA, class LA, class OA>
std::remove_const_t<TA> length(const Vector<TA, NA, LA, OA>& v) {
    using std::sqrt;
    return sqrt(dot(v, v));
}
template <class TA, int NA, class LA, class OA>
std::remove_const_t<TA> norm(const Vector<TA, NA, LA, OA>& v) {
    return length(v);
}

// Scales by one reciprocal; a zero vector becomes NaN (no test, by design of the callers).
template <class TA, int NA, class LA, class OA>
void normalize(Vector<TA, NA, LA, OA>& v) {
    using std::sqrt;
    using T = std::remove_const_t<TA>;
    const T inv = T(1) / sqrt(dot(v, v));
    detail::forEachIndex(v, [&](auto i) { v[i] = v[i] * inv; });
}
template <class TA, int NA, class LA, class OA>
void normalize(Vector<TA, NA, LA, OA>&& v) {
    normalize(v);
}
template <class TA, int NA, class LA, class OA>
Vector<std::remove_const_t<TA>, NA> unit(const Vector<TA, NA, LA, OA>& v) {
    Vector<std::remove_const_t<TA>, NA> r(v);
    normalize(r);
    return r;
}

// Homogeneous projection: the first N-1 elements divided by the last.
template <class TA, int NA, class LA, class OA, std::enable_if_t<(NA > 1), int> = 0>
Vector<std::remove_const_t<TA>, NA - 1> project(const Vector<TA, NA, LA, OA>& v) {
    Vector<std::remove_const_t<TA>, NA - 1> r;
    for (int i = 0; i < NA - 1; ++i) r[i] = v[i] / v[NA - 1];
    return r;
}

// Ties keep the lowest index.
template <class TA, int NA, class LA, class OA>
size_t maxAbsValueIdx(const Vector<TA, NA, LA, OA>& v) {
    using std::fabs;
    size_t best = 0;
    for (uint32_t i = 1; i < v.size(); ++i)
        if (fabs(v[i]) > fabs(v[best])) best = i;
    return best;
}

template <class TA, int NA, class LA, class OA>
bool isZero(const Vector<TA, NA, LA, OA>& v) {
    for (uint32_t i = 0; i < v.size(); ++i)
        if (!(v[i] == std::remove_const_t<TA>(0))) return false;
    return true;
}

// "(1.000000,2.500000,-3.000000)": std::to_string of each element, bare commas.
template <class TA, int NA, class LA, class OA>
std::string to_string(const Vector<TA, NA, LA, OA>& v) {
    using std::to_string;
    std::string s = "(";
    for (uint32_t i = 0; i < v.size(); ++i) {
        if (i) s += ",";
        s += to_string(v[i]);
    }
    s += ")";
    return s;
}

using Vec2I = Vector<int, 2>;
using Vec3I = Vector<int, 3>;
using Vec4I = Vector<int, 4>;
using Vec2S = Vector<short, 2>;
using Vec2F = Vector<float, 2>;
using Vec3F = Vector<float, 3>;
using Vec4F = Vector<float, 4>;
using Vec6F = Vector<float, 6>;
using Vec8F = Vector<float, 8>;
using Vec2D = Vector<double, 2>;
using Vec3D = Vector<double, 3>;
using Vec4D = Vector<double, 4>;
using Vec6D = Vector<double, 6>;
using Vec8D = Vector<double, 8>;

} // namespace Math
} // namespace AR
