// AR::CV::PolygonUtil: the convex hull of 2-D points as a closed list of
// point indices (Graham scan: the lowest point as pivot, an angular sort
// around it, one pass with a stack). The list starts with the pivot, runs
// over the hull vertices in increasing angle and ends with the pivot again;
// points on a hull edge (turns up to 1e-6) are left out.
#pragma once

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace AR {
namespace CV {
namespace PolygonUtil {

template <class P>
Common::Vector<int> computeConvexHull(const Math::Vector<P, 2>* points, uint32_t n) {
    Common::Vector<int> hull;
    if (n == 0 || !points)
        return hull;
    uint32_t pivot = 0;
    for (uint32_t i = 1; i < n; ++i)
        if (points[i][1] < points[pivot][1] || (points[i][1] == points[pivot][1] && points[i][0] < points[pivot][0]))
            pivot = i;
    hull.push_back(int(pivot));
    const Math::Vector<P, 2>& p0 = points[pivot];
    struct Entry {
        float angle;
        uint32_t index;
        float distance;
    };
    std::vector<Entry> sorted;
    sorted.reserve(n ? n - 1 : 0);
    for (uint32_t i = 0; i < n; ++i) {
        if (i == pivot)
            continue;
        const float dx = float(points[i][0] - p0[0]), dy = float(points[i][1] - p0[1]);
        sorted.push_back(Entry{std::atan2(dy, dx), i, dx * dx + dy * dy});
    }
    // By angle; of equal angles the farther first, so that it alone stays.
    std::sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
        return a.angle < b.angle || (a.angle == b.angle && a.distance > b.distance);
    });
    std::vector<uint32_t> s;
    for (size_t j = 0; j < sorted.size(); ++j)
        if (j == 0 || sorted[j].angle != sorted[j - 1].angle)
            s.push_back(sorted[j].index);
    if (s.empty()) {
        hull.push_back(int(pivot));
        return hull;
    }
    hull.push_back(int(s[0]));
    for (size_t j = 1; j < s.size();) {
        const Math::Vector<P, 2>& a = points[hull[hull.size() - 2]];
        const Math::Vector<P, 2>& b = points[hull[hull.size() - 1]];
        const Math::Vector<P, 2>& c = points[s[j]];
        const float turn = float(b[0] - a[0]) * float(c[1] - a[1]) - float(b[1] - a[1]) * float(c[0] - a[0]);
        if (double(turn) > 1e-6) {
            hull.push_back(int(s[j]));
            ++j;
        } else if (hull.size() > 2) {
            hull.pop_back();
        } else {
            // Only the pivot and s0 are left: s0 stays; the last point is kept anyway.
            if (j + 1 == s.size())
                hull.push_back(int(s[j]));
            ++j;
        }
    }
    hull.push_back(int(pivot));
    return hull;
}

// The shoelace area of a closed index list; 0 below three entries.
template <class P>
double polygonArea(const Math::Vector<P, 2>* points, const Common::Vector<int>& closed) {
    if (closed.size() < 3)
        return 0.0;
    double sum = 0.0;
    for (uint32_t i = 0; i + 1 < closed.size(); ++i) {
        const auto& a = points[closed[i]];
        const auto& b = points[closed[i + 1]];
        sum += double(a[0]) * double(b[1]) - double(b[0]) * double(a[1]);
    }
    return std::fabs(sum) / 2.0;
}

} // namespace PolygonUtil
} // namespace CV
} // namespace AR
