// Small dense matrices, row-major and contiguous when owned, with strided views for
// transposes and blocks of larger matrices.
//
// Matrix<T, R, C, Layout, Owner>:
//   R, C    sizes, or -1 when known only at run time.
//   Layout  RowMajor (element (i, j) at i*C + j) or MatrixSlice<RS, CS> (at i*RS + j*CS;
//           -1 marks a stride held at run time).
//   Owner   MatrixOwner (fixed: the R*C elements inline, nothing else; run-time: sizes and
//           a heap array), MatrixReference (a view: run-time strides and sizes, then the
//           pointer), MatrixBufferedOwner (R = C = -1: a corner of a never-shrinking array).
//
// Results of operators are always RowMajor owners. Products accumulate from a zero of the
// result type with k ascending. Sizes are not checked at run time. Not thread-safe.
#pragma once

#include "AR/Math/Vector.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#ifndef NDEBUG
#include "AR/Common/Logger.h"
#endif

namespace AR {
namespace Math {

// Empty tag types: they select the storage and stride specialisations below and hold no data
// themselves.
struct RowMajor {};
template <int RS, int CS>
struct MatrixSlice {};
struct MatrixOwner {
    template <class T, int R, int C, int RS, int CS>
    struct Storage {
        T mData[R * C];
    };
};
struct MatrixReference {};
struct MatrixBufferedOwner {};

// Converts to an n x n identity matrix.
struct IdentityMatrix {
    // Explicit, so a plain integer does not turn into a matrix by accident. The size matters to
    // run-time owners; a fixed matrix or a view keeps its own size and ignores n.
    explicit IdentityMatrix(uint32_t n) : mSize(n) {}
    uint32_t mSize;
};

template <class Type, int R, int C, class Layout = RowMajor, class Owner = MatrixOwner>
class Matrix;

template <class Type, int R, int C, class L, class O>
struct IsMathObjectImpl<Matrix<Type, R, C, L, O>> : std::true_type {};
template <>
struct IsMathObjectImpl<IdentityMatrix> : std::true_type {};

namespace detail {

// Strides as compile-time constants, used to form the types of transposes, blocks, rows and
// columns. A value of -1 means that the real stride has to be asked of the storage.
template <class Layout, class Owner, int C>
struct LayoutStrides;
template <class Owner, int C>
struct LayoutStrides<RowMajor, Owner, C> {
    static constexpr int row = C;
    static constexpr int col = 1;
};
// The rows of a buffered owner are spaced by the capacity of its array and not by its current
// column count, so the row stride cannot be derived from C.
template <int C>
struct LayoutStrides<RowMajor, MatrixBufferedOwner, C> {
    static constexpr int row = -1;
    static constexpr int col = 1;
};
template <int RS, int CS, class Owner, int C>
struct LayoutStrides<MatrixSlice<RS, CS>, Owner, C> {
    static constexpr int row = RS;
    static constexpr int col = CS;
};

// Fixed is false as soon as one of the two sizes is -1, so a matrix with one run-time size uses
// the heap storage as well. The view specialisations further down accept both values.
template <class Type, int R, int C, class Layout, class Owner, bool Fixed = (R > 0 && C > 0)>
struct MatrixStorage;

template <class Type, int R, int C>
struct MatrixStorage<Type, R, C, RowMajor, MatrixOwner, true> {
    MatrixOwner::Storage<Type, R, C, C, 1> mStorage;
    // The explicit mStorage() value-initialises the array, so a default-constructed matrix of
    // numbers starts at zero instead of holding indeterminate values.
    MatrixStorage() : mStorage() {}
    static constexpr uint32_t rows() { return R; }
    static constexpr uint32_t cols() { return C; }
    static constexpr uint32_t rowStride() { return C; }
    static constexpr uint32_t colStride() { return 1; }
    Type* data() { return mStorage.mData; }
    const Type* data() const { return mStorage.mData; }
};

template <class Type, int R, int C>
struct MatrixStorage<Type, R, C, RowMajor, MatrixOwner, false> : Dim<2, C>, Dim<3, R> {
    // Owned by this object and null while the element count is zero.
    Type* mData = nullptr;
    MatrixStorage() = default;
    MatrixStorage(uint32_t r, uint32_t c) { resize(r, c); }
    // A deep copy. mData is still null here, so resize allocates a fresh array; one flat loop
    // suffices because the row stride equals the column count in both matrices.
    MatrixStorage(const MatrixStorage& o) {
        resize(o.rows(), o.cols());
        for (size_t i = 0; i < size_t(rows()) * cols(); ++i) mData[i] = o.mData[i];
    }
    // Takes over the array and leaves the source with a null pointer, so its destructor frees
    // nothing.
    MatrixStorage(MatrixStorage&& o) noexcept : Dim<2, C>(o), Dim<3, R>(o), mData(o.mData) {
        o.mData = nullptr;
        o.Dim<2, C>::set(0);
        o.Dim<3, R>::set(0);
    }
    ~MatrixStorage() { delete[] mData; }
    uint32_t rows() const { return Dim<3, R>::get(); }
    uint32_t cols() const { return Dim<2, C>::get(); }
    uint32_t rowStride() const { return cols(); }
    static constexpr uint32_t colStride() { return 1; }
    Type* data() { return mData; }
    const Type* data() const { return mData; }
    // Contents are not kept when the element count changes.
    void resize(uint32_t r, uint32_t c) {
        // An equal element count reuses the array and only reinterprets it. Going from 2x6 to 3x4
        // keeps the twelve values in flat order, so the new element (1, 0), at index 4, is the old
        // (0, 4). Any other count gets a new value-initialised array.
        if (mData && size_t(r) * c == size_t(rows()) * cols()) {
            Dim<3, R>::set(r);
            Dim<2, C>::set(c);
            return;
        }
        // Emptied first: a throwing allocation must not leave a freed array behind.
        delete[] mData;
        mData = nullptr;
        Dim<3, R>::set(0);
        Dim<2, C>::set(0);
        // 64-bit count: an impossible size fails to allocate instead of wrapping.
        mData = size_t(r) * c != 0 ? new Type[size_t(r) * c]() : nullptr;
        Dim<3, R>::set(r);
        Dim<2, C>::set(c);
    }
    // The sizes travel with the pointer. Nothing is allocated or freed here: the other matrix ends
    // up owning the former array and releases it later.
    void swapStorage(MatrixStorage& o) noexcept {
        std::swap(static_cast<Dim<2, C>&>(*this), static_cast<Dim<2, C>&>(o));
        std::swap(static_cast<Dim<3, R>&>(*this), static_cast<Dim<3, R>&>(o));
        std::swap(mData, o.mData);
    }
};

// Invariants: mRows <= mCapRows, mCols <= mCapCols and mStride == mCapCols. The elements in use
// are therefore not contiguous when mCols is smaller than the capacity, and walking them needs
// mStride.
template <class Type>
struct MatrixStorage<Type, -1, -1, RowMajor, MatrixBufferedOwner, false> {
    uint32_t mStride = 0;
    uint32_t mCols = 0;
    uint32_t mRows = 0;
    Type* mData = nullptr;
    uint32_t mCapRows = 0;
    uint32_t mCapCols = 0;
    MatrixStorage() = default;
    MatrixStorage(uint32_t r, uint32_t c) { resize(r, c); }
    // The copy is allocated for the size in use and not for the capacity of the source, so the two
    // strides can differ and the elements are copied by row and column. A 2x3 corner of an 8x8
    // array is read with stride 8 and written with stride 3.
    MatrixStorage(const MatrixStorage& o) {
        resize(o.mRows, o.mCols);
        for (uint32_t i = 0; i < mRows; ++i)
            for (uint32_t j = 0; j < mCols; ++j) mData[i * mStride + j] = o.mData[i * o.mStride + j];
    }
    // The capacities move along with the array. The source is reset to 0x0 with zero capacity, so
    // it can be resized again and will then allocate anew.
    MatrixStorage(MatrixStorage&& o) noexcept
        : mStride(o.mStride), mCols(o.mCols), mRows(o.mRows), mData(o.mData), mCapRows(o.mCapRows),
          mCapCols(o.mCapCols) {
        o.mStride = o.mCols = o.mRows = o.mCapRows = o.mCapCols = 0;
        o.mData = nullptr;
    }
    ~MatrixStorage() { delete[] mData; }
    uint32_t rows() const { return mRows; }
    uint32_t cols() const { return mCols; }
    uint32_t rowStride() const { return mStride; }
    static constexpr uint32_t colStride() { return 1; }
    uint32_t capacityRows() const { return mCapRows; }
    uint32_t capacityCols() const { return mCapCols; }
    Type* data() { return mData; }
    const Type* data() const { return mData; }
    // The matrix is the top-left corner of the array; the array is kept while both
    // sizes fit.
    void resize(uint32_t r, uint32_t c) {
        // Exceeding one capacity is enough to replace the array, and the old contents are lost.
        // The new capacities are exactly r and c, not the larger of old and new: with capacity
        // 10x2, a resize to 3x5 leaves 3x5.
        if (r > mCapRows || c > mCapCols) {
            // Emptied first: a throwing allocation must not leave a freed array behind.
            delete[] mData;
            mData = nullptr;
            mStride = mCols = mRows = mCapRows = mCapCols = 0;
            mData = size_t(r) * c != 0 ? new Type[size_t(r) * c]() : nullptr;
            mCapRows = r;
            mCapCols = c;
            mStride = c;
        }
        // When the array is kept, mStride stays as it was, so elements inside both sizes keep
        // their place and value: with capacity 4x4, element (1, 2) is at index 6 before and after
        // a resize to 2x3.
        mRows = r;
        mCols = c;
    }
    // Stride and capacities describe the array and have to be exchanged together with the pointer.
    void swapStorage(MatrixStorage& o) noexcept {
        std::swap(mStride, o.mStride);
        std::swap(mCols, o.mCols);
        std::swap(mRows, o.mRows);
        std::swap(mData, o.mData);
        std::swap(mCapRows, o.mCapRows);
        std::swap(mCapCols, o.mCapCols);
    }
};

// A view of contiguous rows. It does not own mData and has no destructor, so the viewed array must
// outlive it, and a resize of the owner that replaces the array leaves the view dangling.
template <class Type, int R, int C, bool F>
struct MatrixStorage<Type, R, C, RowMajor, MatrixReference, F> : Dim<2, C>, Dim<3, R> {
    Type* mData;
    // The default sizes make sense for compile-time sizes only: a run-time size of -1 would
    // convert to 4294967295, so such a view must be given its sizes explicitly.
    explicit MatrixStorage(Type* p, uint32_t r = uint32_t(R), uint32_t c = uint32_t(C)) : mData(p) {
        Dim<3, R>::set(r);
        Dim<2, C>::set(c);
    }
    uint32_t rows() const { return Dim<3, R>::get(); }
    uint32_t cols() const { return Dim<2, C>::get(); }
    uint32_t rowStride() const { return cols(); }
    static constexpr uint32_t colStride() { return 1; }
    Type* data() const { return mData; }
};

// A view with separate strides for rows and columns, as transposes and blocks need. Ownership is
// as for the contiguous view: the pointer is borrowed.
template <class Type, int R, int C, int RS, int CS, bool F>
struct MatrixStorage<Type, R, C, MatrixSlice<RS, CS>, MatrixReference, F> : Dim<0, RS>, Dim<1, CS>, Dim<2, C>, Dim<3, R> {
    Type* mData;
    // Sizes come before strides in the argument list. Each argument whose template parameter is -1
    // has to be passed, since its default is the converted -1.
    explicit MatrixStorage(Type* p, uint32_t r = uint32_t(R), uint32_t c = uint32_t(C),
                           uint32_t rs = uint32_t(RS), uint32_t cs = uint32_t(CS))
        : mData(p) {
        Dim<0, RS>::set(rs);
        Dim<1, CS>::set(cs);
        Dim<3, R>::set(r);
        Dim<2, C>::set(c);
    }
    uint32_t rows() const { return Dim<3, R>::get(); }
    uint32_t cols() const { return Dim<2, C>::get(); }
    uint32_t rowStride() const { return Dim<0, RS>::get(); }
    uint32_t colStride() const { return Dim<1, CS>::get(); }
    Type* data() const { return mData; }
};

// f(i, j) for every element of m: unrolled for small fixed sizes, loops otherwise.
template <class M, class F>
inline void forEachElement(const M& m, F&& f) {
    // The extent comes from m alone, so other matrices used inside f must be at least as large. f
    // has to take its indices as auto, because the unrolled form and the loops pass different
    // index types.
    constexpr int R = std::decay_t<M>::Rows, C = std::decay_t<M>::Cols;
    if constexpr (R > 0 && C > 0 && R * C <= 256)
        staticFor<R>([&](auto i) { staticFor<C>([&](auto j) { f(i, j); }); });
    else
        for (uint32_t i = 0; i < m.rows(); ++i)
            for (uint32_t j = 0; j < m.cols(); ++j) f(i, j);
}

// Compares whole address ranges, gaps between strided elements included. Columns 0 and 1 of a 3x3
// owner span offsets [0, 7) and [1, 8) and count as shared although they have no element in
// common. An empty matrix shares nothing.
template <class M>
bool sharesStorage(const M& m, const void* first, const void* last) {
    if (!m.rows() || !m.cols()) return false;
    return first < m.lastAddress() && m.firstAddress() < last;
}

} // namespace detail

// Element access, views and arithmetic on top of the selected storage. Copy construction and
// assignment differ for views: constructing one from another copies the pointer, so both refer to
// the same elements, while assigning to a view writes through it into the elements it refers to.
template <class Type, int R, int C, class Layout, class Owner>
class Matrix : public detail::MatrixStorage<Type, R, C, Layout, Owner> {
    using Base = detail::MatrixStorage<Type, R, C, Layout, Owner>;
    using Strides = detail::LayoutStrides<Layout, Owner, C>;

public:
    using value_type = std::remove_const_t<Type>;
    using element_type = Type;
    static constexpr int Rows = R;
    static constexpr int Cols = C;
    // These can be -1, unlike the values of rowStride() and colStride(); index arithmetic must use
    // the functions.
    static constexpr int RowStrideC = Strides::row;
    static constexpr int ColStrideC = Strides::col;
    static constexpr bool isOwner = !std::is_same<Owner, MatrixReference>::value;
    static constexpr bool isFixed = R > 0 && C > 0;

    using Base::Base;
    using Base::cols;
    using Base::colStride;
    using Base::data;
    using Base::rows;
    using Base::rowStride;

    // Deleted in effect for views, whose storage cannot be built without a pointer.
    Matrix() = default;
    Matrix(const Matrix&) = default;
    Matrix(Matrix&&) = default;

    // Elements in row-major order.
    template <class... A, std::enable_if_t<isFixed && isOwner && sizeof...(A) == size_t(R * C) &&
                                               (isScalarV<A> && ...) &&
                                               (!std::is_pointer<std::decay_t<A>>::value && ...),
                                           int> = 0>
    Matrix(A... a) {
        // The arguments may have mixed types and are converted to the element type first. For a
        // 2x2 matrix given (1, 2, 3, 4), element (1, 0) takes tmp[2] = 3.
        const value_type tmp[] = {static_cast<value_type>(a)...};
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < C; ++j) (*this)(i, j) = tmp[i * C + j];
    }

    Matrix(IdentityMatrix id) { *this = id; }

    // Restricted to owners: a view has no elements of its own to copy into. A run-time owner takes
    // the size of o, while a fixed one reads its own R x C extent from o.
    template <class T2, int R2, int C2, class L2, class O2, bool Own = isOwner, std::enable_if_t<Own, int> = 0>
    Matrix(const Matrix<T2, R2, C2, L2, O2>& o) {
        sizeIfOwner(o.rows(), o.cols());
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = static_cast<value_type>(o(i, j)); });
    }

    Matrix& operator=(const Matrix& o) { return assign(o); }
    // Run-time owners exchange arrays, so the source is left with the former contents of this
    // matrix. Fixed matrices and views copy elements instead. For views this is essential: in
    // a.block<2, 2>(0, 0) = b.block<2, 2>(0, 0) the right side is a temporary, and swapping
    // pointers would change neither matrix.
    Matrix& operator=(Matrix&& o) {
        if constexpr (isOwner && !isFixed) {
            this->swapStorage(o);
            return *this;
        } else {
            return assign(o);
        }
    }
    template <class T2, int R2, int C2, class L2, class O2>
    Matrix& operator=(const Matrix<T2, R2, C2, L2, O2>& o) {
        return assign(o);
    }
    // The loop covers the extent of this matrix, whatever id.mSize says, so a fixed matrix that is
    // not square gets ones where i == j and zeros elsewhere.
    Matrix& operator=(IdentityMatrix id) {
        sizeIfOwner(id.mSize, id.mSize);
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = value_type(i == j ? 1 : 0); });
        return *this;
    }

    // Indices are not checked. The stride is read from the storage, so the same expression serves
    // owners, buffered corners and views: with row stride 8 and column stride 1, (2, 1) is element
    // 17.
    Type& operator()(size_t i, size_t j) { return data()[i * rowStride() + j * colStride()]; }
    const Type& operator()(size_t i, size_t j) const { return data()[i * rowStride() + j * colStride()]; }

    // Views. The transpose swaps the strides: the transpose of a 3x9 owner is a 9x3
    // MatrixSlice<1, 9> view.
    using TransposeView = Matrix<Type, C, R, MatrixSlice<ColStrideC, RowStrideC>, MatrixReference>;
    using ConstTransposeView = Matrix<const Type, C, R, MatrixSlice<ColStrideC, RowStrideC>, MatrixReference>;
    // No element is copied, and writes through the result reach this matrix. With 3x9 elements,
    // T()(4, 2) is at 4*1 + 2*9 = 22, the same place as (2, 4) at 2*9 + 4.
    TransposeView T() { return TransposeView(data(), cols(), rows(), colStride(), rowStride()); }
    ConstTransposeView T() const { return ConstTransposeView(data(), cols(), rows(), colStride(), rowStride()); }

    // The block starts at element (i, j) and inherits the strides of its parent, so it is writable
    // in place: block<2, 2>(1, 1) of a 3x3 owner covers offsets 4, 5, 7 and 8. The caller must
    // keep i + R2 and j + C2 within the matrix.
    template <int R2, int C2>
    Matrix<Type, R2, C2, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference> block(size_t i, size_t j) {
        return Matrix<Type, R2, C2, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference>(&(*this)(i, j), R2, C2,
                                                                                        rowStride(), colStride());
    }
    template <int R2, int C2>
    Matrix<const Type, R2, C2, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference> block(size_t i,
                                                                                         size_t j) const {
        return Matrix<const Type, R2, C2, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference>(
            &(*this)(i, j), R2, C2, rowStride(), colStride());
    }
    Matrix<Type, -1, -1, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference> block(size_t i, size_t j,
                                                                                   uint32_t r, uint32_t c) {
        return Matrix<Type, -1, -1, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference>(&(*this)(i, j), r, c,
                                                                                        rowStride(), colStride());
    }
    Matrix<const Type, -1, -1, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference> block(size_t i, size_t j,
                                                                                         uint32_t r,
                                                                                         uint32_t c) const {
        return Matrix<const Type, -1, -1, MatrixSlice<RowStrideC, ColStrideC>, MatrixReference>(
            &(*this)(i, j), r, c, rowStride(), colStride());
    }

    // Row, column and diagonal as vector views (compile-time strides only).
    Vector<Type, C, VectorSlice<ColStrideC>, VectorReference> row(size_t i) {
        return Vector<Type, C, VectorSlice<ColStrideC>, VectorReference>(&(*this)(i, 0), cols());
    }
    Vector<const Type, C, VectorSlice<ColStrideC>, VectorReference> row(size_t i) const {
        return Vector<const Type, C, VectorSlice<ColStrideC>, VectorReference>(&(*this)(i, 0), cols());
    }
    // Consecutive elements of a column are one row stride apart: column 1 of a 3x3 owner is at
    // offsets 1, 4 and 7.
    Vector<Type, R, VectorSlice<RowStrideC>, VectorReference> col(size_t j) {
        return Vector<Type, R, VectorSlice<RowStrideC>, VectorReference>(&(*this)(0, j), rows());
    }
    Vector<const Type, R, VectorSlice<RowStrideC>, VectorReference> col(size_t j) const {
        return Vector<const Type, R, VectorSlice<RowStrideC>, VectorReference>(&(*this)(0, j), rows());
    }
    // One step down the diagonal moves a row and a column at once. For a 3x3 owner the stride is 3
    // + 1 = 4, giving offsets 0, 4 and 8. The length is rows(), so there must be at least as many
    // columns as rows.
    Vector<Type, R, VectorSlice<RowStrideC + ColStrideC>, VectorReference> diagonal() {
        return Vector<Type, R, VectorSlice<RowStrideC + ColStrideC>, VectorReference>(data(), rows());
    }
    Vector<const Type, R, VectorSlice<RowStrideC + ColStrideC>, VectorReference> diagonal() const {
        return Vector<const Type, R, VectorSlice<RowStrideC + ColStrideC>, VectorReference>(data(), rows());
    }

    // Yields a contiguous owner even when called on a view, so the result no longer depends on the
    // viewed matrix.
    template <class U>
    Matrix<U, R, C> cast() const {
        return Matrix<U, R, C>(*this);
    }

    // Works in place without a temporary, so o must not be a view that sees these elements at
    // other positions: adding its own T() to [[1, 2], [3, 4]] would first set (0, 1) to 5 and then
    // compute (1, 0) as 3 + 5.
    template <class T2, int R2, int C2, class L2, class O2>
    Matrix& operator+=(const Matrix<T2, R2, C2, L2, O2>& o) {
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = (*this)(i, j) + o(i, j); });
        return *this;
    }
    template <class T2, int R2, int C2, class L2, class O2>
    Matrix& operator-=(const Matrix<T2, R2, C2, L2, O2>& o) {
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = (*this)(i, j) - o(i, j); });
        return *this;
    }
    // s is taken by reference and read again for each element, so it must not refer to an element
    // of this matrix.
    template <class S, std::enable_if_t<isScalarV<S>, int> = 0>
    Matrix& operator*=(const S& s) {
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = (*this)(i, j) * s; });
        return *this;
    }
    // M = M * N for a square N; the product goes through a temporary because every
    // element of M is read again after it would have been written.
    template <class T2, int R2, int C2, class L2, class O2>
    Matrix& operator*=(const Matrix<T2, R2, C2, L2, O2>& n) {
        // Nothing is written to this matrix until tmp is complete, so n may also be this matrix
        // itself.
        Matrix<value_type, R, C> tmp;
        tmp.sizeIfOwner(rows(), cols());
        for (uint32_t i = 0; i < rows(); ++i)
            for (uint32_t j = 0; j < cols(); ++j) {
                value_type s(0);
                for (uint32_t k = 0; k < cols(); ++k) s = s + (*this)(i, k) * n(k, j);
                tmp(i, j) = s;
            }
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = tmp(i, j); });
        return *this;
    }

    const void* firstAddress() const { return data(); }
    // One past the last element, so that first and last form a half-open range. A 2x2 block with
    // row stride 3 ends at offset 1*3 + 1 + 1 = 5. The empty case returns early because rows() - 1
    // would wrap around.
    const void* lastAddress() const {
        if (!rows() || !cols()) return data();
        return &(*this)(rows() - 1, cols() - 1) + 1;
    }

    // Does nothing for fixed matrices and views, whose size must already be right. For a run-time
    // owner the previous contents may be lost, so call it before writing and after the last read
    // of the old elements.
    void sizeIfOwner(uint32_t r, uint32_t c) {
        if constexpr (isOwner && !isFixed) this->resize(r, c);
        (void)r;
        (void)c;
    }

private:
    template <class M>
    Matrix& assign(const M& o) {
        if (static_cast<const void*>(&o) == static_cast<const void*>(this)) return *this;
        const bool sameElements = static_cast<const void*>(o.data()) == static_cast<const void*>(data()) &&
                                  o.rowStride() == rowStride() && o.colStride() == colStride();
        // Two distinct owners never share storage; only views can overlap.
        if (!(isOwner && M::isOwner) && !sameElements && rows() && cols() &&
            detail::sharesStorage(o, firstAddress(), lastAddress())) {
            // A view of our own storage (M = M.T()): copy through a temporary.
            Matrix<value_type, -1, -1> tmp(o);
            // Resized only now that tmp holds the values: resizing may free the array o points
            // into, and the writes below would overwrite elements of o that had not been read yet.
            sizeIfOwner(tmp.rows(), tmp.cols());
            detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = tmp(i, j); });
            return *this;
        }
        sizeIfOwner(o.rows(), o.cols());
        detail::forEachElement(*this, [&](auto i, auto j) { (*this)(i, j) = static_cast<value_type>(o(i, j)); });
        return *this;
    }
};

namespace detail {
// Computes C = A B, or C += A B when Add is set. c is not resized, so it must already be a.rows()
// x b.cols(), and b needs as many rows as a has columns.
template <bool Add, class Res, class A, class B>
inline void multiplyInto(Res& c, const A& a, const B& b) {
#ifndef NDEBUG
    // The product reads every element of a and b again after writing c.
    AR_ASSERT(!sharesStorage(a, c.firstAddress(), c.lastAddress()) &&
              !sharesStorage(b, c.firstAddress(), c.lastAddress()));
#endif
    using T = typename std::decay_t<Res>::value_type;
    constexpr int RA = std::decay_t<A>::Rows, KA = std::decay_t<A>::Cols, KC = std::decay_t<B>::Cols;
    if constexpr (RA > 0 && KA > 0 && KC > 0 && RA * KA * KC <= 1000) {
        // Straight-line code; every element still sums its k terms from zero in increasing k.
        staticFor<RA>([&](auto i) {
            // One row of the result at a time: element (i, k) of a scales row k of b into acc.
            // Looping over k outside j changes the order of memory access but not the order in
            // which the terms of one element are added.
            T acc[KC];
            staticFor<KC>([&](auto j) { acc[j] = T(0); });
            staticFor<KA>([&](auto k) {
                const T aik = a(i, k);
                staticFor<KC>([&](auto j) { acc[j] = acc[j] + aik * b(k, j); });
            });
            // The product is summed from zero and then added to c in one step, so += rounds
            // exactly like computing the product separately and adding it.
            staticFor<KC>([&](auto j) { c(i, j) = Add ? T(c(i, j) + acc[j]) : acc[j]; });
        });
    } else {
        for (uint32_t i = 0; i < a.rows(); ++i)
            for (uint32_t j = 0; j < b.cols(); ++j) {
                T s(0);
                for (uint32_t k = 0; k < a.cols(); ++k) s = s + a(i, k) * b(k, j);
                c(i, j) = Add ? T(c(i, j) + s) : s;
            }
    }
}

// Computes A B A^T row by row: row i of A B goes into a scratch row, whose inner product with row
// j of a gives element (i, j). The full product A B is not stored. b must be square with as many
// rows as a has columns.
template <bool Add, class Res, class A, class B>
inline void transformInto(Res& c, const A& a, const B& b) {
#ifndef NDEBUG
    AR_ASSERT(!sharesStorage(a, c.firstAddress(), c.lastAddress()) &&
              !sharesStorage(b, c.firstAddress(), c.lastAddress()));
#endif
    using T = typename std::decay_t<Res>::value_type;
    constexpr int RA = std::decay_t<A>::Rows, MA = std::decay_t<A>::Cols, K = std::decay_t<B>::Cols;
    // Both stages have to be small to be unrolled. A 3x9 a gives 3*9*9 = 243 and 3*3*9 = 81 terms
    // and qualifies; a 15x15 one gives 3375 and takes the loops.
    if constexpr (RA > 0 && MA > 0 && K > 0 && RA * MA * K <= 1000 && RA * RA * K <= 1000) {
        staticFor<RA>([&](auto i) {
            // row i of A B, each element from zero with m ascending
            T abRow[K];
            staticFor<K>([&](auto k) { abRow[k] = T(0); });
            staticFor<MA>([&](auto m) {
                const T aim = a(i, m);
                staticFor<K>([&](auto k) { abRow[k] = abRow[k] + aim * b(m, k); });
            });
            staticFor<RA>([&](auto j) {
                T s(0);
                staticFor<K>([&](auto k) { s = s + abRow[k] * a(j, k); });
                c(i, j) = Add ? T(c(i, j) + s) : s;
            });
        });
    } else {
        // One scratch row serves the whole product, since each of its elements is overwritten for
        // every i.
        Vector<T, K> abRow;
        if constexpr (K == -1) abRow.resize(b.cols());
        for (uint32_t i = 0; i < a.rows(); ++i) {
            for (uint32_t k = 0; k < b.cols(); ++k) {
                T s(0);
                for (uint32_t m = 0; m < a.cols(); ++m) s = s + a(i, m) * b(m, k);
                abRow[k] = s;
            }
            for (uint32_t j = 0; j < a.rows(); ++j) {
                T s(0);
                for (uint32_t k = 0; k < b.cols(); ++k) s = s + abRow[k] * a(j, k);
                c(i, j) = Add ? T(c(i, j) + s) : s;
            }
        }
    }
}
} // namespace detail

// r is a new owner, so the operands may overlap each other or the matrix the result is later
// assigned to.
template <class TA, int RA, int CA, class LA, class OA, class TB, int RB, int CB, class LB, class OB>
Matrix<ProductType<TA, TB>, RA, CB> operator*(const Matrix<TA, RA, CA, LA, OA>& a,
                                              const Matrix<TB, RB, CB, LB, OB>& b) {
    Matrix<ProductType<TA, TB>, RA, CB> r;
    r.sizeIfOwner(a.rows(), b.cols());
    detail::multiplyInto<false>(r, a, b);
    return r;
}

// v must have a.cols() elements. As the sum goes into a new vector, x = m * x is fine.
template <class TA, int RA, int CA, class LA, class OA, class TB, int NB, class LB, class OB>
Vector<ProductType<TA, TB>, RA> operator*(const Matrix<TA, RA, CA, LA, OA>& a, const Vector<TB, NB, LB, OB>& v) {
    using T = ProductType<TA, TB>;
    Vector<T, RA> r;
    if constexpr (RA == -1) r.resize(a.rows());
    if constexpr (RA > 0 && CA > 0 && RA * CA <= 256) {
        detail::staticFor<RA>([&](auto i) {
            T s(0);
            detail::staticFor<CA>([&](auto k) { s = s + a(i, k) * v[k]; });
            r[i] = s;
        });
    } else {
        for (uint32_t i = 0; i < a.rows(); ++i) {
            T s(0);
            for (uint32_t k = 0; k < a.cols(); ++k) s = s + a(i, k) * v[k];
            r[i] = s;
        }
    }
    return r;
}

template <class TA, int RA, int CA, class LA, class OA, class S, std::enable_if_t<isScalarV<S>, int> = 0>
Matrix<ProductType<TA, S>, RA, CA> operator*(const Matrix<TA, RA, CA, LA, OA>& a, const S& s) {
    Matrix<ProductType<TA, S>, RA, CA> r;
    r.sizeIfOwner(a.rows(), a.cols());
    detail::forEachElement(a, [&](auto i, auto j) { r(i, j) = a(i, j) * s; });
    return r;
}

// Kept apart from the form with the scalar on the right so that the operand order is the same in
// the result type and in the multiplication.
template <class TA, int RA, int CA, class LA, class OA, class S, std::enable_if_t<isScalarV<S>, int> = 0>
Matrix<ProductType<S, TA>, RA, CA> operator*(const S& s, const Matrix<TA, RA, CA, LA, OA>& a) {
    Matrix<ProductType<S, TA>, RA, CA> r;
    r.sizeIfOwner(a.rows(), a.cols());
    detail::forEachElement(a, [&](auto i, auto j) { r(i, j) = s * a(i, j); });
    return r;
}

// The run-time size and the loop are taken from a; b must have the same size, which is not
// checked.
template <class TA, int RA, int CA, class LA, class OA, class TB, int RB, int CB, class LB, class OB>
Matrix<SumType<TA, TB>, ResultRows(RA, RB), ResultCols(CA, CB)> operator+(const Matrix<TA, RA, CA, LA, OA>& a,
                                                                         const Matrix<TB, RB, CB, LB, OB>& b) {
    Matrix<SumType<TA, TB>, ResultRows(RA, RB), ResultCols(CA, CB)> r;
    r.sizeIfOwner(a.rows(), a.cols());
    detail::forEachElement(a, [&](auto i, auto j) { r(i, j) = a(i, j) + b(i, j); });
    return r;
}

template <class TA, int RA, int CA, class LA, class OA, class TB, int RB, int CB, class LB, class OB>
Matrix<SumType<TA, TB>, ResultRows(RA, RB), ResultCols(CA, CB)> operator-(const Matrix<TA, RA, CA, LA, OA>& a,
                                                                         const Matrix<TB, RB, CB, LB, OB>& b) {
    Matrix<SumType<TA, TB>, ResultRows(RA, RB), ResultCols(CA, CB)> r;
    r.sizeIfOwner(a.rows(), a.cols());
    detail::forEachElement(a, [&](auto i, auto j) { r(i, j) = a(i, j) - b(i, j); });
    return r;
}

// C = A B, written straight into an existing matrix or view (no temporary). C must not
// share storage with A or B.
template <class MC, class MA, class MB>
void assignMatrixMultiply(MC&& c, const MA& a, const MB& b) {
    // c is a forwarding reference, so a temporary view such as m.block<3, 3>(0, 3) can be the
    // destination. A run-time owner has to be sized by the caller beforehand.
    detail::multiplyInto<false>(c, a, b);
}
// C += A B.
template <class MC, class MA, class MB>
void addMatrixMultiply(MC&& c, const MA& a, const MB& b) {
    detail::multiplyInto<true>(c, a, b);
}
// C = A B A^T: every element is computed, symmetry is neither used nor enforced.
template <class MC, class MA, class MB>
void assignTransformMatrix(MC&& c, const MA& a, const MB& b) {
    // A 2x3 a and a 3x3 b need a 2x2 destination.
    detail::transformInto<false>(c, a, b);
}
// C += A B A^T.
template <class MC, class MA, class MB>
void addTransformMatrix(MC&& c, const MA& a, const MB& b) {
    detail::transformInto<true>(c, a, b);
}

// Largest |element| in row-major order with a strict greater-than, so a NaN only wins
// as the first element.
template <class TA, int RA, int CA, class LA, class OA>
std::remove_const_t<TA> norm_max(const Matrix<TA, RA, CA, LA, OA>& m) {
    using std::fabs;
    using T = std::remove_const_t<TA>;
    // Without elements there is no (0, 0) to start from.
    if (!m.rows() || !m.cols()) return T(0);
    T best = fabs(m(0, 0));
    for (uint32_t i = 0; i < m.rows(); ++i)
        for (uint32_t j = 0; j < m.cols(); ++j) {
            const T v = fabs(m(i, j));
            if (v > best) best = v;
        }
    return best;
}

template <class TA, class LA, class OA>
std::remove_const_t<TA> determinant(const Matrix<TA, 2, 2, LA, OA>& m) {
    return m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
}
template <class TA, class LA, class OA>
std::remove_const_t<TA> determinant(const Matrix<TA, 3, 3, LA, OA>& m) {
    // Expansion along the first row; the minus in front of m(0, 1) is the alternating cofactor
    // sign.
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// A singular matrix is not tested: the result holds infinities.
template <class TA, class LA, class OA>
Matrix<std::remove_const_t<TA>, 2, 2> inverse(const Matrix<TA, 2, 2, LA, OA>& m) {
    using T = std::remove_const_t<TA>;
    // For [[4, 7], [2, 6]] the determinant is 10, inv is 0.1 and the result is [[0.6, -0.7],
    // [-0.2, 0.4]]. T needs a real division, as an integer reciprocal would truncate.
    const T inv = T(1) / (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0));
    return Matrix<T, 2, 2>(m(1, 1) * inv, -m(0, 1) * inv, -m(1, 0) * inv, m(0, 0) * inv);
}

// The adjugate over the determinant; a singular matrix is not tested either.
template <class TA, class LA, class OA>
Matrix<std::remove_const_t<TA>, 3, 3> inverse(const Matrix<TA, 3, 3, LA, OA>& m) {
    using T = std::remove_const_t<TA>;
    // A single division, with its reciprocal applied to the nine cofactors below. They are stored
    // transposed, r(0, 1) being the cofactor of m(1, 0), and negative signs are absorbed by
    // swapping the two products.
    const T inv = T(1) / determinant(m);
    Matrix<T, 3, 3> r;
    r(0, 0) = (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) * inv;
    r(0, 1) = (m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2)) * inv;
    r(0, 2) = (m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1)) * inv;
    r(1, 0) = (m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2)) * inv;
    r(1, 1) = (m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0)) * inv;
    r(1, 2) = (m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2)) * inv;
    r(2, 0) = (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0)) * inv;
    r(2, 1) = (m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1)) * inv;
    r(2, 2) = (m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)) * inv;
    return r;
}

// R R^T within 1e-4 of I, element by element; the determinant is not examined, so a
// reflection passes. A NaN element fails.
template <class TA, class LA, class OA>
bool isRotationMatrix(const Matrix<TA, 3, 3, LA, OA>& r) {
    using std::fabs;
    using T = std::remove_const_t<TA>;
    // R R^T is symmetric, so j starts at i and six row products suffice.
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            T d(0);
            for (int k = 0; k < 3; ++k) d = d + r(i, k) * r(j, k);
            if (i == j) d = d - T(1);
            // The negated comparison is what makes a NaN fail. On the diagonal the tolerance
            // applies to the squared row length: a uniform scale of 1.00004 deviates by about 8e-5
            // and passes, 1.0001 deviates by about 2e-4 and does not.
            if (!(fabs(d) < T(1e-4))) return false;
        }
    return true;
}

// One first-order orthonormalisation step: C <- C - E C with E = (C C^T - I) / 2.
template <class M>
inline void enforceRotation(M&& c) {
    using T = typename std::decay_t<M>::value_type;
    using detail::staticFor;
    // e is finished before c is changed, since each entry needs two complete rows of the original.
    // The step only helps near a rotation: for c = 1.01 I, e is 0.01005 on the diagonal and the
    // result is about 0.99985 I, cutting the error from 1e-2 to 1.5e-4.
    T e[3][3];
    staticFor<3>([&](auto i) {
        staticFor<3>([&](auto j) {
            T d(0);
            staticFor<3>([&](auto k) { d = d + c(i, k) * c(j, k); });
            if (i == j) d = d - T(1);
            e[i][j] = d * ScalarOfT<T>(0.5);
        });
    });
    // A second buffer, because each row of the result combines all three rows of the old c;
    // writing rows directly would feed corrected values into the later ones.
    T out[3][3];
    staticFor<3>([&](auto i) {
        staticFor<3>([&](auto k) {
            T s(0);
            staticFor<3>([&](auto m) { s = s + e[i][m] * c(m, k); });
            out[i][k] = c(i, k) - s;
        });
    });
    staticFor<3>([&](auto i) { staticFor<3>([&](auto k) { c(i, k) = out[i][k]; }); });
}

// One line per row: "(a, b)\n"; no rows gives "".
template <class TA, int RA, int CA, class LA, class OA>
std::string to_string(const Matrix<TA, RA, CA, LA, OA>& m) {
    using std::to_string;
    // The using declaration covers built-in numbers, while other element types are found by
    // argument-dependent lookup. A float matrix [[1, 2], [3, 4]] gives "(1.000000,
    // 2.000000)\n(3.000000, 4.000000)\n", and rows without columns print as "()".
    std::string s;
    for (uint32_t i = 0; i < m.rows(); ++i) {
        s += "(";
        for (uint32_t j = 0; j < m.cols(); ++j) {
            if (j) s += ", ";
            s += to_string(m(i, j));
        }
        s += ")\n";
    }
    return s;
}

using Matrix22F = Matrix<float, 2, 2>;
using Matrix33F = Matrix<float, 3, 3>;

} // namespace Math
} // namespace AR
