// Absolute camera pose from 3-D points and their normalised observations.
//
// ThreePointPoseHelper: the closed-form three-point solver (Grunert's quartic in a
// ratio of distances, solved by Ferrari's method), up to four world-to-camera poses
// per triplet. Straight-line single-precision arithmetic, no allocation, no state.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/SE3.h"

#include <cmath>

namespace AR {
namespace CV {

namespace ThreePointPoseHelper {

// Real roots of x^4 + b3 x^3 + b2 x^2 + b1 x + b0 into roots[0..3]; returns 0, 2 or 4.
// Repeated roots are returned as often as they occur in a pair.
template <class PREC>
int find_quartic_real_roots(const PREC& b3, const PREC& b2, const PREC& b1, const PREC& b0, PREC* roots) {
    using std::atan2;
    using std::cos;
    using std::fabs;
    using std::pow;
    using std::sqrt;
    const PREC shift = b3 / PREC(4);
    const PREC b3sq = b3 * b3;
    // Depressed quartic y^4 + c2 y^2 + c1 y + c0 with x = y - b3/4.
    const PREC c2 = b2 - PREC(3) * b3sq / PREC(8);
    const PREC c1 = b1 - b3 * b2 / PREC(2) + b3sq * b3 / PREC(8);
    const PREC c0 = b0 - b3 * b1 / PREC(4) + b3sq * b2 / PREC(16) - PREC(3) * b3sq * b3sq / PREC(256);

    if (c1 * c1 < PREC(1e-18)) {
        // Biquadratic: y^2 = z for each non-negative root z of z^2 + c2 z + c0.
        const PREC d = c2 * c2 - PREC(4) * c0;
        if (d < PREC(0)) return 0;
        const PREC sd = sqrt(d);
        const PREC z1 = (sd - c2) / PREC(2);
        if (z1 < PREC(0)) return 0;
        roots[0] = -shift - sqrt(z1);
        roots[1] = -shift + sqrt(z1);
        const PREC z2 = (-c2 - sd) / PREC(2);
        if (z2 < PREC(0)) return 2;
        roots[2] = -shift - sqrt(z2);
        roots[3] = -shift + sqrt(z2);
        return 4;
    }

    // Resolvent cubic t^3 + P t + Q = 0 of the Ferrari parameter m = t - c2/3. P or Q
    // of exactly 0 are ordinary cases here: t = cbrt(-Q) and t = 0 are real roots.
    const PREC p = -c2 * c2 / PREC(12) - c0;
    const PREC q = (c2 / PREC(3)) * (c0 - c2 * c2 / PREC(36)) - c1 * c1 / PREC(8);
    const PREC p3 = p / PREC(3);
    const PREC d3 = q * q + PREC(4) * p3 * p3 * p3;
    PREC t;
    if (d3 >= PREC(0)) {
        // The larger-magnitude Cardano term, then the other cube root from k k' = -P/3.
        const PREC a = -(q + (q < PREC(0) ? -sqrt(d3) : sqrt(d3))) / PREC(2);
        const PREC k = a < PREC(0) ? -pow(-a, PREC(1) / PREC(3)) : pow(a, PREC(1) / PREC(3));
        t = k == PREC(0) ? PREC(0) : k - p3 / k;
    } else {
        const PREC phi = atan2(sqrt(-d3) / PREC(2), -q / PREC(2));
        const PREC t1 = PREC(2) * sqrt(-p3) * cos(phi / PREC(3));
        t = t1 > PREC(0) ? t1 : (-t1 + sqrt(-PREC(3) * t1 * t1 - PREC(4) * p)) / PREC(2);
    }
    const PREC m = t - c2 / PREC(3);
    // The quartic with c1 != 0 always has a positive Ferrari parameter; a non-positive
    // one only comes from rounding and gives no factorisation.
    if (!(PREC(2) * m > PREC(0))) return 0;
    const PREC h = sqrt(PREC(2) * m);
    int n = 0;
    const PREC e1 = -(PREC(2) * c2 + PREC(2) * m) - PREC(2) * c1 / h;
    if (e1 >= PREC(0)) {
        const PREC w = sqrt(e1);
        roots[n++] = (h - w) / PREC(2) - shift;
        roots[n++] = (h + w) / PREC(2) - shift;
    }
    const PREC e2 = -(PREC(2) * c2 + PREC(2) * m) + PREC(2) * c1 / h;
    if (e2 >= PREC(0)) {
        const PREC w = sqrt(e2);
        roots[n++] = -shift - (h + w) / PREC(2);
        roots[n++] = -shift - (h - w) / PREC(2);
    }
    return n;
}

// Every world-to-camera pose that maps the three world points three[k].obj() onto the
// rays (three[k].img(), 1); appended to poses (passed empty). True when at least one.
template <class PREC, class CORRESPONDENCE>
bool direct(const CORRESPONDENCE* three, Common::SmallVector<Math::SE3<PREC>, 4>& poses) {
    using std::fabs;
    using std::sqrt;
    using V3 = Math::Vector<PREC, 3>;
    using M3 = Math::Matrix<PREC, 3, 3>;
    const auto& q0 = three[0].img();
    const auto& q1 = three[1].img();
    const auto& q2 = three[2].img();
    const PREC area = (q1[0] - q0[0]) * (q2[1] - q0[1]) - (q1[1] - q0[1]) * (q2[0] - q0[0]);
    if (area * area < PREC(1e-9)) return false;

    const V3 p0(three[0].obj()), p1(three[1].obj()), p2(three[2].obj());
    const V3 e1 = Math::unit(V3(p1 - p0));
    V3 nz = Math::cross(e1, Math::unit(V3(p2 - p0)));
    Math::normalize(nz);
    V3 ey = Math::cross(nz, e1);
    Math::normalize(ey);
    // Plane coordinates of P1 and P2 (P0 is the origin) and the inverse of their 2x2
    // block, the only part of [[x], [y], [1]]^-1 that acts on Q1 - Q0, Q2 - Q0.
    const V3 d1 = p1 - p0, d2 = p2 - p0;
    const PREC x1 = Math::dot(e1, d1), y1 = Math::dot(ey, d1);
    const PREC x2 = Math::dot(e1, d2), y2 = Math::dot(ey, d2);
    const PREC det = x1 * y2 - x2 * y1;
    const PREC i00 = y2 / det, i01 = -x2 / det, i10 = -y1 / det, i11 = x1 / det;
    const M3 worldAxesT(e1[0], e1[1], e1[2], ey[0], ey[1], ey[2], nz[0], nz[1], nz[2]);

    V3 f0(q0[0], q0[1], PREC(1)), f1(q1[0], q1[1], PREC(1)), f2(q2[0], q2[1], PREC(1));
    Math::normalize(f0);
    Math::normalize(f1);
    Math::normalize(f2);
    const PREC cosA = Math::dot(f1, f2), cosB = Math::dot(f0, f2), cosG = Math::dot(f0, f1);
    const PREC a2 = Math::sqrLength(V3(p1 - p2)), b2 = Math::sqrLength(V3(p0 - p2)), c2 = Math::sqrLength(d1);

    const PREC k = (a2 - c2) / b2;
    const PREC cb = c2 / b2, ab = a2 / b2, apc = (a2 + c2) / b2;
    const PREC cosA2 = cosA * cosA, cosB2 = cosB * cosB, cosG2 = cosG * cosG;
    const PREC A4 = (k - PREC(1)) * (k - PREC(1)) - PREC(4) * cb * cosA2;
    const PREC A3 =
        PREC(4) * (k * (PREC(1) - k) * cosB - (PREC(1) - apc) * cosA * cosG + PREC(2) * cb * cosA2 * cosB);
    const PREC A2 = PREC(2) * (k * k - PREC(1) + PREC(2) * k * k * cosB2 + PREC(2) * ((b2 - c2) / b2) * cosA2 -
                               PREC(4) * apc * cosA * cosB * cosG + PREC(2) * ((b2 - a2) / b2) * cosG2);
    const PREC A1 =
        PREC(4) * (-k * (PREC(1) + k) * cosB + PREC(2) * ab * cosG2 * cosB - (PREC(1) - apc) * cosA * cosG);
    const PREC A0 = (PREC(1) + k) * (PREC(1) + k) - PREC(4) * ab * cosG2;
    if (A4 == PREC(0)) return false;

    PREC roots[4];
    const int nRoots = find_quartic_real_roots<PREC>(A3 / A4, A2 / A4, A1 / A4, A0 / A4, roots);
    for (int r = 0; r < nRoots; ++r) {
        const PREC v = roots[r];
        const PREC d = PREC(2) * (cosG - v * cosA);
        if (fabs(d) < PREC(1e-9)) continue;
        const PREC u = ((k - PREC(1)) * v * v - PREC(2) * k * cosB * v + PREC(1) + k) / d;
        if (!(u > PREC(0))) continue;
        const PREC s0 = sqrt(b2 / (v * v - PREC(2) * v * cosB + PREC(1)));
        const V3 Q0 = f0 * s0, Q1 = f1 * (u * s0), Q2 = f2 * (v * s0);
        // Images of the local x and y axes: [Q1 - Q0, Q2 - Q0] times the 2x2 inverse.
        const V3 g1 = Q1 - Q0, g2 = Q2 - Q0;
        const V3 ax = g1 * i00 + g2 * i10;
        const V3 ay = g1 * i01 + g2 * i11;
        const V3 az = Math::cross(ax, ay);
        const M3 camAxes(ax[0], ay[0], az[0], ax[1], ay[1], az[1], ax[2], ay[2], az[2]);
        const M3 rRaw = camAxes * worldAxesT;
        const V3 t = Q0 - rRaw * p0;
        // SO3 from a matrix takes one orthonormalisation step.
        poses.push_back(Math::SE3<PREC>(Math::SO3<PREC>(rRaw), t));
    }
    return !poses.empty();
}

} // namespace ThreePointPoseHelper

} // namespace CV
} // namespace AR
