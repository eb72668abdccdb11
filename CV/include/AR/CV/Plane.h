// AR::CV::Plane: plane fits to 3-D points, plain and robust. A plane is a
// point c on it and a unit normal n; points are judged by the distance type
// (Point2Point: |(p - c) . n|).
//
// Two models: FIT_MODE_GENERAL, the plane through the centroid whose normal
// the Householder decomposition of the scatter matrix gives (exact only for
// points that lie on one plane), and FIT_MODE_XY, the least-squares plane
// z = a x + b y + c (points in camera coordinates, z along the optical axis;
// its normal always has a positive z). Neither fits points on one line (for
// the XY model: on one line in x, y).
//
// The robust fit refits on the points within a threshold that shrinks by a
// third per iteration and never exceeds the current fit's 90th-percentile
// distance; it stops early once that threshold is below 0.001.
//
// Pure; the caller's RobustFittingTemp only grows, so repeated fits of windows
// of one size allocate nothing. Any thread, one temp per thread.
#pragma once

#include "AR/CV/QRDecomposition.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/LDL.h"
#include "AR/Math/LDLCore.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace CV {

class Plane {
public:
    enum FIT_MODE : int { FIT_MODE_GENERAL = 0, FIT_MODE_XY = 1 };

    template <class PREC>
    struct RobustFittingTemp {
        Common::Vector<Math::Vector<PREC, 3>> points; // the current inliers
        Common::Vector<PREC> distances;
        Common::Vector<unsigned int> indices; // input index of each inlier
    };

    template <class PREC>
    struct Point2Point {
        template <class ITEM>
        static PREC distance(const ITEM& p, const Math::Vector<PREC, 3>& point, const Math::Vector<PREC, 3>& normal) {
            using std::fabs;
            return fabs((PREC(p[0]) - point[0]) * normal[0] + (PREC(p[1]) - point[1]) * normal[1] +
                        (PREC(p[2]) - point[2]) * normal[2]);
        }
    };

    // The number of inliers of the final plane, 0 for no iteration (after the
    // initial fit), or -1: fewer than 3 points, an unknown mode, a failed fit
    // (points on one line), or too few inliers to refit. point and normal are the initial plane
    // when keepInitialPlane is set, and receive the result.
    template <class PREC, class ITEM, class DIST = Point2Point<PREC>>
    static int fitFromPointsRobustly(const ITEM* points, unsigned int count, Math::Vector<PREC, 3>& point,
                                     Math::Vector<PREC, 3>& normal, RobustFittingTemp<PREC>& tmp,
                                     unsigned int iterations, bool keepInitialPlane, FIT_MODE mode) {
        if (count <= 2) return -1;
        if (mode != FIT_MODE_GENERAL && mode != FIT_MODE_XY) return -1;
        if (!keepInitialPlane && !fit(points, count, point, normal, mode)) return -1;
        if (tmp.points.capacity() < count) tmp.points.adjustBlock(count);
        if (tmp.distances.capacity() < count) tmp.distances.adjustBlock(count);
        if (tmp.indices.capacity() < count) tmp.indices.adjustBlock(count);
        tmp.points.clear();
        tmp.indices.clear();
        if (iterations == 0) return 0;

        PREC threshold = PREC(1e10);
        int previousInliers = -1;
        for (unsigned int k = 0; k < iterations; ++k) {
            tmp.distances.clear();
            for (unsigned int i = 0; i < count; ++i) tmp.distances.push_back(DIST::distance(points[i], point, normal));
            // floor((m - 1) * 0.9), exact in integers.
            const size_t at = size_t(tmp.distances.size() - 1) * 9 / 10;
            std::nth_element(tmp.distances.begin(), tmp.distances.begin() + at, tmp.distances.end());
            const PREC percentile = tmp.distances[uint32_t(at)];
            threshold = std::min(threshold * PREC(0.6666), percentile);
            if (threshold < PREC(0.001)) {
                AR_LOG_INFO("Plane::fitFromPointsRobustly(): early exit, data fits the plane");
                return previousInliers >= 0 ? previousInliers : int(count);
            }
            tmp.points.clear();
            tmp.indices.clear();
            for (unsigned int i = 0; i < count; ++i)
                if (DIST::distance(points[i], point, normal) <= threshold) {
                    tmp.points.push_back(Math::Vector<PREC, 3>(PREC(points[i][0]), PREC(points[i][1]),
                                                               PREC(points[i][2])));
                    tmp.indices.push_back(i);
                }
            if (!fit(tmp.points.data(), tmp.points.size(), point, normal, mode)) return -1;
            previousInliers = int(tmp.points.size());
        }
        AR_ASSERT(tmp.points.size() == tmp.indices.size());
        return int(tmp.points.size());
    }

    // The least-squares plane z = a x + b y + c; false for fewer than 3 points
    // or a singular system. point is the centroid, normal (-a, -b, 1) made unit.
    template <class PREC, class ITEM>
    static bool fitFromPointsXY(const ITEM* points, unsigned int count, Math::Vector<PREC, 3>& point,
                                Math::Vector<PREC, 3>& normal) {
        using std::sqrt;
        if (count <= 2) return false;
        // Points on one line in x, y leave the normal equations singular, but in
        // single precision their last pivot is rounding noise of either sign.
        if (!spreadsOverAPlane<2>(points, count)) return false;
        float sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, sxz = 0, syz = 0, sz = 0;
        for (unsigned int i = 0; i < count; ++i) {
            const float x = float(points[i][0]), y = float(points[i][1]), z = float(points[i][2]);
            sxx += x * x;
            sxy += x * y;
            syy += y * y;
            sx += x;
            sy += y;
            sxz += x * z;
            syz += y * z;
            sz += z;
        }
        const Math::Matrix33F a(sxx, sxy, sx, sxy, syy, sy, sx, sy, float(count));
        Math::LDL<float, 3> ldl;
        if (!ldl.compute(a, 0.0f, Math::REGULARIZATION_ADDITIVE)) return false;
        float abc[3] = {sxz, syz, sz};
        Math::LDLCore::solveInPlace<float, 3>(ldl.factor.data(), ldl.factor.rowStride(), 3, abc);
        const float len = sqrt(abc[0] * abc[0] + abc[1] * abc[1] + 1.0f);
        normal = Math::Vector<PREC, 3>(PREC(-abc[0] / len), PREC(-abc[1] / len), PREC(1.0f / len));
        const float inv = 1.0f / float(count);
        point = Math::Vector<PREC, 3>(PREC(sx * inv), PREC(sy * inv), PREC(sz * inv));
        return true;
    }

    // The plane through the centroid with the scatter matrix's normal (the
    // singular flag of the decomposition is not looked at: points on one plane
    // raise it); false for fewer than 3 points or points on one line.
    template <class PREC, class ITEM>
    static bool fitFromPointsGeneral(const ITEM* points, unsigned int count, Math::Vector<PREC, 3>& point,
                                     Math::Vector<PREC, 3>& normal) {
        if (count <= 2) return false;
        // Points on one line (or one spot) lie on every plane through it: no normal.
        if (!spreadsOverAPlane<3>(points, count)) return false;
        PREC c[3] = {0, 0, 0};
        for (unsigned int i = 0; i < count; ++i)
            for (int a = 0; a < 3; ++a) c[a] += PREC(points[i][a]);
        for (int a = 0; a < 3; ++a) c[a] /= PREC(count);
        Math::Matrix<PREC, 3, 3> s;
        for (int r = 0; r < 3; ++r)
            for (int q = 0; q < 3; ++q) s(r, q) = PREC(0);
        for (unsigned int i = 0; i < count; ++i) {
            const PREC d[3] = {PREC(points[i][0]) - c[0], PREC(points[i][1]) - c[1], PREC(points[i][2]) - c[2]};
            for (int r = 0; r < 3; ++r)
                for (int q = 0; q < 3; ++q) s(r, q) += d[r] * d[q];
        }
        Math::Matrix<PREC, 3, 3> qm, rm;
        Math::qrdcmp<PREC, 3>(s, qm, rm);
        point = Math::Vector<PREC, 3>(c[0], c[1], c[2]);
        normal = Math::Vector<PREC, 3>(qm(2, 0), qm(2, 1), qm(2, 2));
        // The last row of q is orthogonal to the scatter's first two columns,
        // which are parallel for a plane along the z axis (x, y on one line):
        // then the third column takes the second one's place.
        using std::fabs;
        if (!(fabs(rm(1, 1)) > PREC(1e-3) * fabs(rm(0, 0)))) {
            const int a = fabs(s(0, 0)) >= fabs(s(1, 1)) ? 0 : 1;
            const Math::Vector<PREC, 3> u(s(0, a), s(1, a), s(2, a)), v(s(0, 2), s(1, 2), s(2, 2));
            Math::Vector<PREC, 3> n = Math::cross(u, v);
            const PREC length = Math::length(n);
            if (!(length > PREC(0))) return false;
            normal = n * (PREC(1) / length);
        }
        return true;
    }

private:
    // Whether the points' first AXES coordinates span two dimensions: the sum of
    // the principal 2 x 2 minors of their centred scatter (the product of its
    // two largest eigenvalues, for a flat set) is more than rounding noise
    // against the squared trace. Points strung along one line give noise only;
    // a set 300 times longer than wide still passes.
    template <int AXES, class ITEM>
    static bool spreadsOverAPlane(const ITEM* points, unsigned int count) {
        double c[AXES] = {};
        for (unsigned int i = 0; i < count; ++i)
            for (int a = 0; a < AXES; ++a) c[a] += double(points[i][a]);
        for (int a = 0; a < AXES; ++a) c[a] /= double(count);
        double s[AXES][AXES] = {};
        for (unsigned int i = 0; i < count; ++i)
            for (int a = 0; a < AXES; ++a)
                for (int b = 0; b < AXES; ++b)
                    s[a][b] += (double(points[i][a]) - c[a]) * (double(points[i][b]) - c[b]);
        double trace = 0, minors = 0;
        for (int a = 0; a < AXES; ++a) {
            trace += s[a][a];
            for (int b = a + 1; b < AXES; ++b) minors += s[a][a] * s[b][b] - s[a][b] * s[a][b];
        }
        return minors > 1e-5 * trace * trace; // a NaN coordinate fails too
    }

    template <class PREC, class ITEM>
    static bool fit(const ITEM* points, unsigned int count, Math::Vector<PREC, 3>& point,
                    Math::Vector<PREC, 3>& normal, FIT_MODE mode) {
        return mode == FIT_MODE_XY ? fitFromPointsXY(points, count, point, normal)
                                   : fitFromPointsGeneral(points, count, point, normal);
    }
};

} // namespace CV
} // namespace AR
