#include "SLAM/WarpingMatrix.h"

#include "SLAM/Tool.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FastInvSqrt.h"
#include "AR/Math/FixedPoint.h"

#include <cmath>

namespace SLAM {

namespace {

using Vec2 = WarpingMatrix::Vec2;
using Vec3 = WarpingMatrix::Vec3;
using Mat22 = WarpingMatrix::Mat22;
using Mat33 = AR::Math::Matrix33F;

bool isFinite(const Mat22& m) {
    return std::isfinite(m(0, 0)) && std::isfinite(m(0, 1)) && std::isfinite(m(1, 0)) && std::isfinite(m(1, 1));
}

Vec3 apply(const Pose& T, const Vec3& x) {
    const Mat33& R = T.rotation().matrix();
    const Vec3& t = T.translation();
    return Vec3(R(0, 0) * x[0] + R(0, 1) * x[1] + R(0, 2) * x[2] + t[0],
                R(1, 0) * x[0] + R(1, 1) * x[1] + R(1, 2) * x[2] + t[1],
                R(2, 0) * x[0] + R(2, 1) * x[1] + R(2, 2) * x[2] + t[2]);
}

Vec3 rotate(const Pose& T, const Vec3& x) {
    const Mat33& R = T.rotation().matrix();
    return Vec3(R(0, 0) * x[0] + R(0, 1) * x[1] + R(0, 2) * x[2], R(1, 0) * x[0] + R(1, 1) * x[1] + R(1, 2) * x[2],
                R(2, 0) * x[0] + R(2, 1) * x[1] + R(2, 2) * x[2]);
}

float dot3(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// B composed with the inverse of A: camera A's frame into camera B's,
// (R_B R_A^T, t_B - R_B R_A^T t_A). The plain product of two rotations is
// kept as it is: re-orthonormalising it per point would cost more than the
// warp, for a change in the last bits.
struct Relative {
    Mat33 R;
    Vec3 t;
};
Relative relative(const Pose& B, const Pose& A) {
    const Mat33& Rb = B.rotation().matrix();
    const Mat33& Ra = A.rotation().matrix();
    Relative r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.R(i, j) = Rb(i, 0) * Ra(j, 0) + Rb(i, 1) * Ra(j, 1) + Rb(i, 2) * Ra(j, 2);
    const Vec3& ta = A.translation();
    const Vec3& tb = B.translation();
    for (int i = 0; i < 3; ++i) r.t[i] = tb[i] - (r.R(i, 0) * ta[0] + r.R(i, 1) * ta[1] + r.R(i, 2) * ta[2]);
    return r;
}

// A 16.16 value that fits without saturating.
bool toFixed(float v, int32_t& out) {
    if (!(v > -32768.f && v < 32768.f)) return false;
    out = AR::Math::Conversion::float2fixed32Fast(16, v);
    return true;
}

} // namespace

bool WarpingMatrix::compute_NoNormal_Fast(const Vec3& X, const Vec2& q, float step, const Pose& Tp, const Camera& Cp,
                                          const Pose& Ta, const Camera& Ca, Mat22& A, float& scale) {
    const Vec2 inv = Ca.getInvFocalLengthVec();
    const float d = step * (inv[0] + inv[1]) / 2.f;
    const Mat33& Ra = Ta.rotation().matrix();
    Vec2 p[2];
    for (int k = 0; k < 2; ++k) {
        const Vec3 Xk(X[0] + d * Ra(0, k), X[1] + d * Ra(1, k), X[2] + d * Ra(2, k));
        if (!Cp.tryProjectToPix(apply(Tp, Xk), p[k])) return false;
    }
    const float m00 = p[0][0] - q[0], m01 = p[1][0] - q[0], m10 = p[0][1] - q[1], m11 = p[1][1] - q[1];
    const float det = m00 * m11 - m01 * m10;
    // Mirrored or degenerate maps (a NaN included) are refused.
    if (!(det >= 0.001f)) return false;
    const Mat22 result(m11 / det, -m01 / det, -m10 / det, m00 / det);
    const float s = std::sqrt(det);
    if (!isFinite(result) || !std::isfinite(s)) return false;
    A = result;
    scale = s;
    return true;
}

bool WarpingMatrix::compute_WithNormal_Fast(const Vec3& X, const Vec3& n, const Vec2& q, const Pose& T1,
                                            const Camera& C1, const Pose& T2, const Camera& C2, Mat22& A,
                                            bool centralDifference) {
    const Vec3 P = apply(T1, X);
    const Vec3 N = rotate(T1, n);
    const float invLen = AR::Math::fastInvSqrt(dot3(P, P));
    const float NP = dot3(N, P);
    if (!(NP * invLen <= MAX_NORMAL_COSINE)) return false;
    const Relative T = relative(T2, T1);
    const Vec2 g1 = C1.getInvFocalLengthVec();
    const float dx = P[2] * g1[0], dy = P[2] * g1[1];
    // The patch-plane point on the ray through P', seen in camera 2.
    const auto position = [&](const Vec3& Pd) {
        const Vec3 r(T.R(0, 0) * Pd[0] + T.R(0, 1) * Pd[1] + T.R(0, 2) * Pd[2],
                     T.R(1, 0) * Pd[0] + T.R(1, 1) * Pd[1] + T.R(1, 2) * Pd[2],
                     T.R(2, 0) * Pd[0] + T.R(2, 1) * Pd[1] + T.R(2, 2) * Pd[2]);
        const Vec3& t = T.t;
        const float NPd = dot3(N, Pd);
        const Vec3 h(r[0] * NP + t[0] * NPd, r[1] * NP + t[1] * NPd, r[2] * NP + t[2] * NPd);
        return Vec2(h[0] / h[2], h[1] / h[2]);
    };
    Vec2 c0, c1;
    if (centralDifference) {
        const Vec2 xp = position(Vec3(P[0] + dx / 2, P[1], P[2])), xm = position(Vec3(P[0] - dx / 2, P[1], P[2]));
        const Vec2 yp = position(Vec3(P[0], P[1] + dy / 2, P[2])), ym = position(Vec3(P[0], P[1] - dy / 2, P[2]));
        c0 = Vec2(xp[0] - xm[0], xp[1] - xm[1]);
        c1 = Vec2(yp[0] - ym[0], yp[1] - ym[1]);
    } else {
        const Vec2 xp = position(Vec3(P[0] + dx, P[1], P[2])), yp = position(Vec3(P[0], P[1] + dy, P[2]));
        c0 = Vec2(xp[0] - q[0], xp[1] - q[1]);
        c1 = Vec2(yp[0] - q[0], yp[1] - q[1]);
    }
    const Vec2 g2 = C2.getCorrectedFocalLengthVec();
    const Mat22 result(c0[0] * g2[0], c1[0] * g2[0], c0[1] * g2[1], c1[1] * g2[1]);
    if (!isFinite(result)) return false;
    A = result;
    return true;
}

bool WarpingMatrix::compute_WithNormal_ViaHomography(const Vec3& X, const Vec3& n, const Vec2& q, const Pose& T1,
                                                     const Camera& C1, const Pose& T2, const Camera& C2, Mat22& A) {
    const Vec3 P = apply(T2, X);
    const Vec3 N = rotate(T2, n);
    const float len = std::sqrt(dot3(P, P));
    if (!(len >= 0.0001f)) return false;
    const float NP = dot3(N, P);
    if (!(NP / len <= MAX_NORMAL_COSINE)) return false;
    const Relative T = relative(T1, T2);
    const Mat33& R = T.R;
    const Vec3& t = T.t;
    Mat33 H;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) H(i, j) = R(i, j) + t[i] * N[j] / NP;
    const Vec2 f1 = C1.getOriginalFocalLength(), c1 = C1.getPrincipalPoint();
    const Vec2 f2 = C2.getOriginalFocalLength(), c2 = C2.getPrincipalPoint();
    const Mat33 K1(f1[0], 0.f, c1[0], 0.f, f1[1], c1[1], 0.f, 0.f, 1.f);
    const Mat33 K2inv(1.f / f2[0], 0.f, -c2[0] / f2[0], 0.f, 1.f / f2[1], -c2[1] / f2[1], 0.f, 0.f, 1.f);
    Mat33 KH, G;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) KH(i, j) = K1(i, 0) * H(0, j) + K1(i, 1) * H(1, j) + K1(i, 2) * H(2, j);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G(i, j) = KH(i, 0) * K2inv(0, j) + KH(i, 1) * K2inv(1, j) + KH(i, 2) * K2inv(2, j);
    const float w = G(2, 0) * q[0] + G(2, 1) * q[1] + G(2, 2);
    const Mat22 result(G(0, 0) / w, G(0, 1) / w, G(1, 0) / w, G(1, 1) / w);
    if (!isFinite(result)) return false;
    A = result;
    return true;
}

bool WarpingMatrix::getWarpedPatchFromBestScale(const AR::Common::SmartPtr<const AR::CV::ImageStackT>& stack,
                                                const Mat22& A, const Vec2& c, AR::CV::NCCPatch8x8& patch) {
    if (!stack || stack->numLevels() == 0) {
        AR_LOG_ERROR("WarpingMatrix::getWarpedPatchFromBestScale: no image stack to sample");
        return false;
    }
    const float det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
    if (!(std::fabs(det) >= 0.001f)) return false;
    unsigned level = 0;
    float sigma = 1.f;
    Tool::findBestScale(stack->numLevels(), std::sqrt(std::fabs(det)), level, sigma);
    const float k = sigma / det;
    int32_t b[4], centre[2];
    if (!toFixed(k * A(1, 1), b[0]) || !toFixed(-k * A(0, 1), b[1]) || !toFixed(-k * A(1, 0), b[2]) ||
        !toFixed(k * A(0, 0), b[3]) || !toFixed(sigma * c[0], centre[0]) || !toFixed(sigma * c[1], centre[1]))
        return false;
    return AR::CV::ImageOps::transform(stack->level(level), AR::Math::Vector<int32_t, 2>(centre[0], centre[1]),
                                       AR::Math::Matrix<int32_t, 2, 2>(b[0], b[1], b[2], b[3]), patch, false);
}

} // namespace SLAM
