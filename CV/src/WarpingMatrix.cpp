/*
 * Computes the 2x2 matrix that carries small pixel offsets around a feature from one camera image
 * to another, and picks the pyramid level for a given scale. Both warp routines step one pixel
 * along x and y in one image, place these neighbours in space, project them into the other image
 * and take the differences as columns. One places them on a plane with a known normal, the other
 * at the feature's own depth. Both return false on a degenerate view and write their outputs only
 * on success.
 */
#include "AR/CV/WarpingMatrix.h"

#include "AR/Math/FastInvSqrt.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace AR {
namespace CV {

namespace {

template <class T>
bool isFinite(const Math::Matrix<T, 2, 2>& m) {
    return std::isfinite(m(0, 0)) && std::isfinite(m(0, 1)) && std::isfinite(m(1, 0)) && std::isfinite(m(1, 1));
}

// The matrix constructor takes its values row by row, so a - o becomes the first column and b - o
// the second.
template <class T>
Math::Matrix<T, 2, 2> columns(const Math::Vector<T, 2>& a, const Math::Vector<T, 2>& b, const Math::Vector<T, 2>& o) {
    return Math::Matrix<T, 2, 2>(a[0] - o[0], b[0] - o[0], a[1] - o[1], b[1] - o[1]);
}

} // namespace

// Entry k is the size of pyramid level k relative to level 0, halved per level.
template <class T>
const T WarpingMatrix<T>::SCALES[8] = {T(1), T(0.5), T(0.25), T(0.125), T(0.0625), T(0.03125), T(0.015625),
                                       T(0.0078125)};

// W maps offsets in image 1 to offsets in image 2. X and n are in world coordinates, and both
// poses take world points to camera coordinates.
template <class T>
bool WarpingMatrix<T>::compute_WithNormal_Accurate(const Vec3& X, const Vec3& n, const Pose& T1, const Cam& cam1,
                                                   const Pose& T2, const Cam& cam2, Mat22& W) {
    // Written out on scalars: this runs per tracked feature and frame.
    const Math::Matrix<T, 3, 3>& R1 = T1.rotation().matrix();
    const Math::Matrix<T, 3, 3>& R2 = T2.rotation().matrix();
    const Vec3& t1 = T1.translation();
    const Vec3& t2 = T2.translation();
    auto toCamera2 = [&](const T* P) {
        return Vec3(R2(0, 0) * P[0] + R2(0, 1) * P[1] + R2(0, 2) * P[2] + t2[0],
                    R2(1, 0) * P[0] + R2(1, 1) * P[1] + R2(1, 2) * P[2] + t2[1],
                    R2(2, 0) * P[0] + R2(2, 1) * P[1] + R2(2, 2) * P[2] + t2[2]);
    };
    const T x[3] = {X[0], X[1], X[2]};
    Vec2 p;
    if (!cam2.tryProjectToPix(toCamera2(x), p)) return false;

    T C1[3], toX[3];
    // The centre of camera 1 in the world, -R1^T * t1.
    for (int i = 0; i < 3; ++i) C1[i] = -(R1(0, i) * t1[0] + R1(1, i) * t1[1] + R1(2, i) * t1[2]);
    for (int i = 0; i < 3; ++i) toX[i] = x[i] - C1[i];
    const T lengthSq = toX[0] * toX[0] + toX[1] * toX[1] + toX[2] * toX[2];
    // The fast inverse root serves only the angle test; the plane distance further down uses the
    // unnormalised vector, so its error does not reach W.
    const T invLen = T(Math::fastInvSqrt(float(lengthSq)));
    const T nv = (n[0] * toX[0] + n[1] * toX[1] + n[2] * toX[2]) * invLen;
    // At most 80 degrees between the normal and the way back to camera 1.
    if (nv > T(-0.17364818f)) return false;

    const Vec3 X1(R1(0, 0) * x[0] + R1(0, 1) * x[1] + R1(0, 2) * x[2] + t1[0],
                  R1(1, 0) * x[0] + R1(1, 1) * x[1] + R1(1, 2) * x[2] + t1[1],
                  R1(2, 0) * x[0] + R1(2, 1) * x[1] + R1(2, 2) * x[2] + t1[2]);
    Vec2 u;
    if (!cam1.tryProjectToPix(X1, u)) return false;
    Vec3 rays[2];
    if (!cam1.tryUnprojectFromPix(Vec2(u[0] + T(1), u[1]), rays[0], T(1))) return false;
    if (!cam1.tryUnprojectFromPix(Vec2(u[0], u[1] + T(1)), rays[1], T(1))) return false;

    const T planeDist = n[0] * toX[0] + n[1] * toX[1] + n[2] * toX[2];
    Vec2 pab[2];
    for (int k = 0; k < 2; ++k) {
        const Vec3& r = rays[k];
        T dir[3];
        // The transposed rotation turns the ray from camera 1 into world coordinates.
        for (int i = 0; i < 3; ++i) dir[i] = R1(0, i) * r[0] + R1(1, i) * r[1] + R1(2, i) * r[2];
        const T nd = n[0] * dir[0] + n[1] * dir[1] + n[2] * dir[2];
        // A ray parallel to the plane or meeting it behind the camera has no patch point.
        if (nd == T(0)) return false;
        // Solves n * (C1 + lambda * dir - X) = 0. A planeDist of -2 and an nd of -1 put the patch
        // point at lambda = 2.
        const T lambda = planeDist / nd;
        if (!(lambda > T(0))) return false;
        const T Xk[3] = {dir[0] * lambda + C1[0], dir[1] * lambda + C1[1], dir[2] * lambda + C1[2]};
        if (!cam2.tryProjectToPix(toCamera2(Xk), pab[k])) return false;
    }
    const Mat22 result = columns(pab[0], pab[1], p);
    if (!isFinite(result)) return false;
    W = result;
    return true;
}

// The poses run in opposite directions: TA takes world points into camera A, TB takes points of
// camera B into the world. q must be the pixel of X in camera B, because the differences are taken
// against the projection of X itself.
template <class T>
bool WarpingMatrix<T>::compute_NoNormal_Accurate(const Vec3& X, const Vec2& q, const Pose& TA, const Cam& camA,
                                                 const Pose& TB, const Cam& camB, Mat22& W, T& s) {
    Vec2 pA;
    if (!camA.tryProjectToPix(Vec3(TA * X), pA)) return false;
    const int wA = int(camA.getSize()[0]), hA = int(camA.getSize()[1]);
    if (pA[0] < T(5) || pA[1] < T(5) || pA[0] >= T(wA - 5) || pA[1] >= T(hA - 5)) return false;

    const Math::Matrix<T, 3, 3> RBt(TB.rotation().matrix().T());
    const T depth = Vec3(RBt * (X - TB.translation()))[2];
    // A point on or behind camera B cannot carry a fronto-parallel patch.
    if (!AR_CHECK(depth>0)) return false;

    Vec2 pab[2];
    const Vec2 steps[2] = {Vec2(q[0] + T(1), q[1]), Vec2(q[0], q[1] + T(1))};
    // Both neighbours get the depth of X, which makes the patch parallel to image B.
    for (int k = 0; k < 2; ++k) {
        Vec3 PB;
        if (!camB.tryUnprojectFromPix(steps[k], PB, depth)) return false;
        const Vec3 world = TB * PB;
        if (!camA.tryProjectToPix(Vec3(TA * world), pab[k])) return false;
    }
    const Mat22 M = columns(pab[0], pab[1], pA);
    const T det = M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0);
    // Rejects mirrored and nearly collapsed mappings as well as NaN, which fails the comparison.
    if (!(det >= T(0.001f))) return false;
    const T inv = T(1) / det;
    // M leads from B to A, so its inverse is returned as W. For M = diag(2, 2), det is 4, W is
    // diag(0.5, 0.5) and s is 2.
    const Mat22 result(M(1, 1) * inv, -M(0, 1) * inv, -M(1, 0) * inv, M(0, 0) * inv);
    const T scale = std::sqrt(det);
    if (!isFinite(result) || !std::isfinite(scale)) return false;
    W = result;
    s = scale;
    return true;
}

template <class T>
void WarpingMatrix<T>::findBestScale(unsigned numLevels, T scale, unsigned& level, T& levelScale) {
    const unsigned n = numLevels < 8u ? numLevels : 8u;
    unsigned best = 0;
    if (n >= 2) {
        T bestDiff = std::fabs(SCALES[0] - scale);
        for (unsigned k = 1; k < n; ++k) {
            const T diff = std::fabs(SCALES[k] - scale);
            // For scale 0.3 the differences 0.7, 0.2, 0.05 and 0.175 select level 2. The strict
            // comparison keeps the finer level on a tie (0.75 gives level 0), and NaN also ends at
            // level 0.
            if (diff < bestDiff) {
                bestDiff = diff;
                best = k;
            }
        }
    }
    level = best;
    levelScale = SCALES[best];
}

// The member definitions are in this source file, so other files can link only against the types
// instantiated here.
template class WarpingMatrix<float>;
template class WarpingMatrix<double>;

} // namespace CV
} // namespace AR
