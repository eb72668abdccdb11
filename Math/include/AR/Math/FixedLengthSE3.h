// A rigid transform whose translation keeps a fixed length L: the variable for
// camera-to-camera extrinsics with a known baseline. Five degrees of freedom: two move the
// direction of t inside the plane of the basis B (3x2, unit columns orthogonal to each
// other and to t), three rotate. L never changes.
#pragma once

#include "AR/Math/SE3.h"

namespace AR {
namespace Math {

template <class T>
class FixedLengthSE3 {
public:
    using value_type = T;

    // The identity pose with length -1: an empty shell that initAD fills.
    FixedLengthSE3() : FixedLengthSE3(SE3<T>(), T(-1)) {}

    // B starts as the columns e_y, e_z; when t has no x component the first row becomes
    // (1, 1) so neither column can be parallel to t. L <= 0 leaves the copy as it is.
    FixedLengthSE3(const SE3<T>& pose, T length)
        : mLength(length), mR(pose.rotation()), mT(pose.translation()),
          mB(T(0), T(0), T(1), T(0), T(0), T(1)) {
        if (!(mLength > T(0))) return;
        if (mT[0] == T(0)) {
            mB(0, 0) = T(1);
            mB(0, 1) = T(1);
        }
        normalize();
    }

    T length() const { return mLength; }
    const SO3<T>& rotation() const { return mR; }
    SO3<T>& rotation() { return mR; }
    const Vector<T, 3>& translation() const { return mT; }
    Vector<T, 3>& translation() { return mT; }
    const Matrix<T, 3, 2>& basis() const { return mB; }
    Matrix<T, 3, 2>& basis() { return mB; }
    SE3<T> se3() const { return SE3<T>(mR, mT); }

    // t back to length L, then Gram-Schmidt of the basis in the order d, b0, b1. A zero
    // vector on the way stays zero instead of turning into NaN.
    void normalize() {
        const Vector<T, 3> d = unitOrZero(mT);
        mT = d * mLength;
        Vector<T, 3> b0(mB(0, 0), mB(1, 0), mB(2, 0));
        b0 = unitOrZero(b0 - d * dot(b0, d));
        Vector<T, 3> b1(mB(0, 1), mB(1, 1), mB(2, 1));
        b1 = b1 - d * dot(b1, d);
        b1 = unitOrZero(b1 - b0 * dot(b1, b0));
        for (int i = 0; i < 3; ++i) {
            mB(i, 0) = b0[i];
            mB(i, 1) = b1[i];
        }
    }

    // Fills this ad instance from a plain one: length and basis as constants, the two
    // direction coordinates at lanes offset, offset+1 (derivatives are the columns of B),
    // the rotation as exp(delta) * R at offset+2.
    template <class P>
    void initAD(const FixedLengthSE3<P>& x, int offset) {
        constexpr int N = IsAD<T>::lanes;
        static_assert(std::is_same<T, ad<P, N>>::value, "initAD fills an ad instance from a plain one");
        mLength = T(x.length());
        mB = Matrix<T, 3, 2>(x.basis());
        mR = makeADSO3<N>(x.rotation(), offset + 2);
        mT = Vector<T, 3>(x.translation());
        for (int i = 0; i < 3; ++i) {
            mT[i].d[offset] = x.basis()(i, 0);
            mT[i].d[offset + 1] = x.basis()(i, 1);
        }
    }

private:
    static Vector<T, 3> unitOrZero(const Vector<T, 3>& v) {
        using std::sqrt;
        const T l = sqrt(sqrLength(v));
        if (l == T(0)) return Vector<T, 3>();
        return v * (T(1) / l);
    }

    T mLength;
    SO3<T> mR;
    Vector<T, 3> mT;
    Matrix<T, 3, 2> mB;
};

} // namespace Math
} // namespace AR
