// Mid-point triangulation: the 3-D point closest to a set of viewing rays.
//
// Two rays use the closed form (the middle of their shortest connecting segment);
// more rays solve the weighted least-squares normal equations by a 3x3 Cholesky
// factorisation. Nearly parallel rays may pass with a tiny pivot and a distant point:
// callers test the result themselves. No allocation, no state; any thread.
#pragma once

#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace AR {
namespace CV {
namespace MidPoint {

template <class PREC>
struct TriangulationDetails {
    PREC angle = PREC(0); // between the two ray directions, radians
    PREC cosAngle = PREC(1);
    PREC distance = PREC(0); // between the two closest points
    Math::Vector<PREC, 3> closestPoint1;
    Math::Vector<PREC, 3> closestPoint2;
};

namespace detail {

// Closest points o0 + s d0 and o1 + r d1 of two lines; false for parallel directions.
template <class PREC>
bool closestPoints(const Math::Vector<PREC, 3>& o0, const Math::Vector<PREC, 3>& d0, const Math::Vector<PREC, 3>& o1,
                   const Math::Vector<PREC, 3>& d1, Math::Vector<PREC, 3>& p0, Math::Vector<PREC, 3>& p1) {
    const Math::Vector<PREC, 3> m = Math::cross(d0, d1);
    const PREC mm = Math::dot(m, m);
    if (mm == PREC(0)) return false;
    const Math::Vector<PREC, 3> w = o1 - o0;
    const PREC s = Math::dot(Math::cross(w, d1), m) / mm;
    const PREC r = Math::dot(Math::cross(w, d0), m) / mm;
    p0 = o0 + d0 * s;
    p1 = o1 + d1 * r;
    return true;
}

// Upper triangle of A = sum w (I - d d^T) and b = sum w (I - d d^T) o over unit d,
// solved by a 3x3 Cholesky factorisation.
template <class PREC>
struct RayNormalEquations {
    PREC a00 = 0, a01 = 0, a02 = 0, a11 = 0, a12 = 0, a22 = 0;
    PREC b0 = 0, b1 = 0, b2 = 0;

    // The first contributing direction, and whether another one leaves its line: one ray,
    // or rays along one direction, fix no point, and in single precision their last pivot
    // is rounding noise of either sign.
    Math::Vector<PREC, 3> firstDirection;
    bool haveDirection = false, crossing = false;

    void add(const Math::Vector<PREC, 3>& o, const Math::Vector<PREC, 3>& d, PREC w) {
        if (w > PREC(0) && !crossing) {
            if (!haveDirection) {
                firstDirection = d;
                haveDirection = true;
            } else {
                const Math::Vector<PREC, 3> c = Math::cross(firstDirection, d);
                crossing = Math::dot(c, c) >
                           PREC(1e-12) * Math::dot(firstDirection, firstDirection) * Math::dot(d, d);
            }
        }
        const PREC m00 = PREC(1) - d[0] * d[0], m11 = PREC(1) - d[1] * d[1], m22 = PREC(1) - d[2] * d[2];
        const PREC m01 = -d[0] * d[1], m02 = -d[0] * d[2], m12 = -d[1] * d[2];
        a00 += w * m00;
        a01 += w * m01;
        a02 += w * m02;
        a11 += w * m11;
        a12 += w * m12;
        a22 += w * m22;
        b0 += w * (m00 * o[0] + m01 * o[1] + m02 * o[2]);
        b1 += w * (m01 * o[0] + m11 * o[1] + m12 * o[2]);
        b2 += w * (m02 * o[0] + m12 * o[1] + m22 * o[2]);
    }

    // False when a pivot is not positive (negated tests, so NaN refuses too).
    bool solve(Math::Vector<PREC, 3>& point) const {
        using std::sqrt;
        if (!crossing) return false;
        if (!(a00 > PREC(0))) return false;
        const PREC l00 = sqrt(a00);
        const PREC l10 = a01 / l00;
        const PREC l20 = a02 / l00;
        const PREC p1 = a11 - l10 * l10;
        if (!(p1 > PREC(0))) return false;
        const PREC l11 = sqrt(p1);
        const PREC l21 = (a12 - l10 * l20) / l11;
        const PREC p2 = a22 - l20 * l20 - l21 * l21;
        if (!(p2 > PREC(0))) return false;
        const PREC l22 = sqrt(p2);
        const PREC y0 = b0 / l00;
        const PREC y1 = (b1 - l10 * y0) / l11;
        const PREC y2 = (b2 - l20 * y0 - l21 * y1) / l22;
        const PREC x2 = y2 / l22;
        const PREC x1 = (y1 - l21 * x2) / l11;
        const PREC x0 = (y0 - l10 * x1 - l20 * x2) / l00;
        point = Math::Vector<PREC, 3>(x0, x1, x2);
        return true;
    }
};

template <class PREC>
Math::Vector<PREC, 3> poseRay(const Math::SE3<PREC>& pose, const Math::Vector<PREC, 2>& obs) {
    return pose.rotation() * Math::Vector<PREC, 3>(obs[0], obs[1], PREC(1));
}

} // namespace detail

// Ray i starts at origins[i] and runs along directions[i] with weight weights[i] >= 0.
// Two rays always take the closed form (weights and normalized ignored). The point is
// written only on true; false for no rays, parallel rays or an unconstrained point
// (a single ray, all rays parallel, all weights zero).
template <class PREC>
bool manyPoints(const Math::Vector<PREC, 3>* origins, const Math::Vector<PREC, 3>* directions, const PREC* weights,
                unsigned int n, Math::Vector<PREC, 3>& point, bool normalized) {
    if (n == 0) return false;
    if (n == 2) {
        Math::Vector<PREC, 3> p0, p1;
        if (!detail::closestPoints(origins[0], directions[0], origins[1], directions[1], p0, p1)) return false;
        point = (p0 + p1) * PREC(0.5);
        return true;
    }
    detail::RayNormalEquations<PREC> eq;
    for (unsigned int i = 0; i < n; ++i) {
        Math::Vector<PREC, 3> d = directions[i];
        if (!normalized) Math::normalize(d);
        eq.add(origins[i], d, weights[i]);
    }
    return eq.solve(point);
}

// Camera-to-world poses and normalised observations: ray i starts at the translation of
// poses[i] and runs along its rotation applied to (x, y, 1), with unit weights.
template <class PREC>
bool manyPoints(const Math::SE3<PREC>* poses, const Math::Vector<PREC, 2>* observations, unsigned int n,
                Math::Vector<PREC, 3>& point) {
    if (n == 0) return false;
    if (n == 2) {
        const Math::Vector<PREC, 3> o[2] = {poses[0].translation(), poses[1].translation()};
        const Math::Vector<PREC, 3> d[2] = {detail::poseRay(poses[0], observations[0]),
                                            detail::poseRay(poses[1], observations[1])};
        const PREC w[2] = {PREC(1), PREC(1)};
        return manyPoints(o, d, w, 2, point, false);
    }
    detail::RayNormalEquations<PREC> eq;
    for (unsigned int i = 0; i < n; ++i) {
        Math::Vector<PREC, 3> d = detail::poseRay(poses[i], observations[i]);
        Math::normalize(d);
        eq.add(poses[i].translation(), d, PREC(1));
    }
    return eq.solve(point);
}

// Two rays o1 + s d1 and o2 + u d2: the middle of their closest points; false for
// parallel directions (nothing written). Details, when given, receive the closest
// points, their distance and the angle between the directions.
template <class PREC>
bool twoPoints(const Math::Vector<PREC, 3>& o1, const Math::Vector<PREC, 3>& d1, const Math::Vector<PREC, 3>& o2,
               const Math::Vector<PREC, 3>& d2, Math::Vector<PREC, 3>& point, TriangulationDetails<PREC>* details) {
    using std::acos;
    Math::Vector<PREC, 3> p1, p2;
    if (!detail::closestPoints(o1, d1, o2, d2, p1, p2)) return false;
    if (details) {
        details->closestPoint1 = p1;
        details->closestPoint2 = p2;
        details->distance = Math::length(p1 - p2);
        details->cosAngle = Math::dot(Math::unit(d1), Math::unit(d2));
        details->angle = (details->cosAngle >= PREC(-1) && details->cosAngle <= PREC(1)) ? acos(details->cosAngle)
                                                                                         : PREC(0);
    }
    point = (p1 + p2) * PREC(0.5);
    return true;
}

} // namespace MidPoint
} // namespace CV
} // namespace AR
