/*
 * Turns a depth image into ICP reference elements, each a surface point and unit normal moved by a
 * pose. Both entry points walk a lattice of interior pixels, back-project each centre with its
 * four direct neighbours and fit a plane to the five points; centres with a missing depth, a
 * failed back-projection or a singular fit are skipped. One entry point keeps the rest in scan
 * order. The other also drops uneven patches, bins centres by normal direction and draws from the
 * bins at random up to a limit. Its engine is shared, so draws depend on earlier calls.
 */
#include "SLAM/ICPReferenceFromDepthMap.h"

#include "SLAM/Icosahedron.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Random.h"
#include "AR/Common/Time.h"
#include "AR/Math/LDL.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <limits>
#include <memory>

namespace AR {
namespace CV {

namespace {

template <class T>
using Vec3 = Math::Vector<T, 3>;
template <class T>
using Reference = typename ICPDepthMapPoseConstraint<T>::ReferenceVector;

// Centre, left, right, above, below.
constexpr int kDx[5] = {0, -1, 1, 0, 0};
constexpr int kDy[5] = {0, 0, 0, -1, 1};

bool infoLogged() {
    return Common::Logger::getInstance().getLevel() >= Common::Logger::INFO;
}

// The centre must lie at least one pixel inside the image, which the callers' loop bounds ensure.
// Writing the test as !(depth > 0) rejects NaN along with zero and negative depths.
template <class T>
bool fiveDepthsValid(const T* depth, int pitch, int x, int y) {
    for (int k = 0; k < 5; ++k)
        if (!(depth[(y + kDy[k]) * pitch + x + kDx[k]] > T(0)))
            return false;
    return true;
}

// Least-squares plane z = a x + b y + c through the five points; false when
// the system is singular (the points lie on a line seen from above). The fit
// is made relative to the centre point: a and b are the same, but summed from
// the origin the sums of squares of points a metre off the axis and a few
// millimetres apart cancel in single precision (normals off by degrees).
template <class T>
bool normalOfFivePoints(const Vec3<T> (&points)[5], Vec3<T>& n) {
    T sxx = 0, sxy = 0, sx = 0, syy = 0, sy = 0, sxz = 0, syz = 0, sz = 0;
    for (const Vec3<T>& point : points) {
        const Vec3<T> q = point - points[0];
        sxx += q[0] * q[0];
        sxy += q[0] * q[1];
        sx += q[0];
        syy += q[1] * q[1];
        sy += q[1];
        sxz += q[0] * q[2];
        syz += q[1] * q[2];
        sz += q[2];
    }
    Math::Matrix<T, 3, 3> m;
    m(0, 0) = sxx;
    m(1, 0) = sxy;
    m(1, 1) = syy;
    m(2, 0) = sx;
    m(2, 1) = sy;
    m(2, 2) = T(5);
    Math::LDL<T, 3> ldl;
    if (!ldl.compute(m, T(0), Math::REGULARIZATION_ADDITIVE))
        return false;
    const auto& f = ldl.factor;
    // L y = r, then D z = y, then L^T x = z.
    const T y0 = sxz;
    const T y1 = syz - f(1, 0) * y0;
    const T y2 = sz - f(2, 0) * y0 - f(2, 1) * y1;
    const T z0 = y0 / f(0, 0), z1 = y1 / f(1, 1), z2 = y2 / f(2, 2);
    const T c = z2;
    const T b = z1 - f(2, 1) * c;
    const T a = z0 - f(1, 0) * b - f(2, 0) * c;
    // The plane a x + b y - z + c = 0 has the normal (-a, -b, 1) up to length, so z of n is
    // positive whatever the slope. For a = 0.5 and b = 0 the scale is 1 / sqrt(1.25) = 0.894 and n
    // is (-0.447, 0, 0.894).
    const T scale = T(1) / std::sqrt(a * a + b * b + T(1));
    n = Vec3<T>(-a * scale, -b * scale, scale);
    return true;
}

// The translation moves the point but not the normal, which is a direction and keeps its unit
// length under the rotation.
template <class T>
Math::Vector<T, 6> element(const Math::SE3<T>& pose, const Vec3<T>& p, const Vec3<T>& n) {
    const Vec3<T> q = pose.rotation() * p + pose.translation();
    const Vec3<T> m = pose.rotation() * n;
    return Math::Vector<T, 6>(q[0], q[1], q[2], m[0], m[1], m[2]);
}

// Number of lattice positions 1, 1 + step, ... below limit - 1.
int latticeCount(int limit, int step) {
    // For limit 10 and step 3 this is 7 / 3 + 1 = 3, the positions 1, 4 and 7. With limit 2 or
    // less there is no interior pixel, and the early 0 keeps a large step from counting one.
    return limit > 2 ? (limit - 3) / step + 1 : 0;
}

template <class T>
T dot3(const Vec3<T>& a, const Vec3<T>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The back-projected points of three consecutive rows, each row made once: a
// lattice step up to 2 reads most pixels as the neighbour of several centres.
// A pixel whose back-projection fails holds a NaN depth.
template <class T>
class RowPoints {
public:
    RowPoints(const Image<T>& depth, const Camera<T>& camera) : mDepth(depth), mCamera(camera) {
        mPoints.resize(uint32_t(3 * depth.width()));
    }
    bool valid() const { return mPoints.size() == uint32_t(3 * mDepth.width()); }
    const Vec3<T>* row(int y) {
        // Three consecutive rows have different remainders mod 3, so they can be held together. A
        // returned pointer stays good until another row with the same remainder is asked for: row
        // 3 overwrites row 0. At step 1, moving from centre row 1 to 2 makes just row 3 anew.
        const int slot = y % 3;
        Vec3<T>* out = mPoints.data() + slot * mDepth.width();
        if (mRows[slot] != y) {
            const T* d = mDepth.pixels() + y * mDepth.bufferSize()(0);
            const T noPoint = std::numeric_limits<T>::quiet_NaN();
            for (int x = 0; x < mDepth.width(); ++x)
                if (!(d[x] > T(0)) || !mCamera.tryUnprojectFromPix(Math::Vector<T, 2>(T(x), T(y)), out[x], d[x]))
                    out[x] = Vec3<T>(noPoint, noPoint, noPoint);
            mRows[slot] = y;
        }
        return out;
    }

private:
    // Held by reference: the image and camera must outlive this object, and the image must not
    // change while rows are cached.
    const Image<T>& mDepth;
    const Camera<T>& mCamera;
    Common::Vector<Vec3<T>> mPoints;
    int mRows[3] = {-1, -1, -1};
};

// The engine of the NORMAL selection and the lock around its draws.
Common::RandEngine32& normalSelectionEngine() {
    // The fixed seed gives the same sequence in each run, but the engine is not reset between
    // calls. Draw from it with normalSelectionMutex held.
    static Common::RandEngine32 engine(0);
    return engine;
}
Common::Mutex& normalSelectionMutex() {
    static Common::Mutex mutex;
    return mutex;
}

} // namespace

template <class T>
Reference<T> setICPReferenceFromDepthMap(const Image<T>& depth, Math::SE3<T> pose, const Camera<T>& camera,
                                         int32_t step) {
    Common::Timing timing;
    timing.beginSection(true);
    Reference<T> result;
    if (step < 1) {
        AR_LOG_ERROR("setICPReferenceFromDepthMap: sampling step %d is below 1; no reference points", step);
        return result;
    }
    const int W = depth.width(), H = depth.height();
    if (H > 2 && W > 2) {
        // Any larger step visits the same centres; the lattice index then cannot overflow.
        if (step > W + H)
            step = W + H;
        // Room for every centre of the lattice, so appending never reallocates.
        result.adjustBlock(uint32_t(latticeCount(W, step)) * uint32_t(latticeCount(H, step)));
        const T* d = depth.pixels();
        const int pitch = depth.bufferSize()(0);
        // At step 3 the centres 1 and 4 read columns 0 to 2 and 3 to 5, so from there on no pixel
        // serves two centres and caching whole rows would gain nothing.
        std::unique_ptr<RowPoints<T>> rowPoints(step <= 2 ? new RowPoints<T>(depth, camera) : nullptr);
        const bool shared = rowPoints && rowPoints->valid();
        for (int y = 1; y < H - 1; y += step) {
            const Vec3<T>* above = shared ? rowPoints->row(y - 1) : nullptr;
            const Vec3<T>* middle = shared ? rowPoints->row(y) : nullptr;
            const Vec3<T>* below = shared ? rowPoints->row(y + 1) : nullptr;
            for (int x = 1; x < W - 1; x += step) {
                if (!fiveDepthsValid(d, pitch, x, y))
                    continue;
                Vec3<T> p[5];
                bool unprojected = true;
                if (shared) {
                    p[0] = middle[x];
                    p[1] = middle[x - 1];
                    p[2] = middle[x + 1];
                    p[3] = above[x];
                    p[4] = below[x];
                    // A NaN third coordinate is how row() marks a pixel without a point, so this
                    // test replaces the return value checked in the other branch.
                    for (const Vec3<T>& q : p)
                        unprojected = unprojected && !std::isnan(q[2]);
                } else {
                    for (int k = 0; k < 5 && unprojected; ++k) {
                        const int u = x + kDx[k], v = y + kDy[k];
                        unprojected =
                            camera.tryUnprojectFromPix(Math::Vector<T, 2>(T(u), T(v)), p[k], d[v * pitch + u]);
                    }
                }
                Vec3<T> n;
                if (!unprojected || !normalOfFivePoints(p, n))
                    continue;
                result.push_back(element(pose, p[0], n));
            }
        }
    }
    if (infoLogged())
        AR_LOG_INFO("setICPReferenceFromDepthMap overall: %.4f", timing.getDuration(true));
    return result;
}

template <class T>
Reference<T> setICPReferenceFromDepthMapNormalSelection(const Image<T>& depth, Math::SE3<T> pose,
                                                        const Camera<T>& camera, size_t maxPoints, size_t step) {
    Common::Timing overall, stage;
    overall.beginSection(true);
    stage.beginSection(true);
    Reference<T> result;
    if (step < 1) {
        AR_LOG_ERROR("setICPReferenceFromDepthMapNormalSelection: sampling step %zu is below 1; no reference points",
                     step);
        return result;
    }
    const int W = depth.width(), H = depth.height();
    // The comparison is made in size_t before narrowing, so a step beyond the int range is capped
    // rather than truncated.
    const int s = step > size_t(W) + size_t(H) ? W + H : int(step); // any larger step visits the same centres
    const T* d = depth.pixels();
    const int pitch = depth.bufferSize()(0);

    // Back-projection. A pixel whose back-projection fails holds a NaN depth;
    // pixels never written are never read (their depth, or their centre, is
    // not taken).
    Image<Vec3<T>> points, normals;
    const bool haveImages = W > 0 && H > 0 && points.allocPixels(Math::Vec2I(W, H), Common::MEMORY_ALIGNMENT_16) &&
                            normals.allocPixels(Math::Vec2I(W, H), Common::MEMORY_ALIGNMENT_16);
    if (W > 0 && H > 0 && !haveImages)
        AR_LOG_ERROR("setICPReferenceFromDepthMapNormalSelection: no memory for %dx%d point images", W, H);
    // Without images the function does not return early: the loops that use these pointers are
    // skipped or have no pixels to visit, and the result comes out empty.
    Vec3<T>* P = haveImages ? points.pixels() : nullptr;
    Vec3<T>* N = haveImages ? normals.pixels() : nullptr;
    const int pp = haveImages ? points.bufferSize()(0) : 0;
    const int np = haveImages ? normals.bufferSize()(0) : 0;
    const T noPoint = std::numeric_limits<T>::quiet_NaN();
    auto backProject = [&](int x, int y) {
        const T z = d[y * pitch + x];
        if (!(z > T(0)))
            return;
        Vec3<T>& out = P[y * pp + x];
        if (!camera.tryUnprojectFromPix(Math::Vector<T, 2>(T(x), T(y)), out, z))
            out = Vec3<T>(noPoint, noPoint, noPoint);
    };
    if (haveImages) {
        if (s <= 2) {
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    backProject(x, y);
        } else {
            for (int y = 1; y < H - 1; y += s)
                for (int x = 1; x < W - 1; x += s)
                    for (int k = 0; k < 5; ++k)
                        backProject(x + kDx[k], y + kDy[k]);
        }
    }
    const float tPrepare1 = stage.getDurationMilliseconds(true);
    stage.beginSection(true);

    // Twelve bins, turned so that bin 0 looks along +z.
    using Pixels = Common::Vector<Math::Vec2I>;
    DirectionMap<Pixels, T> bins(0);
    const Math::SO3<T> turn = Math::SO3<T>::exp(Math::makeso3FromTo(bins.mBins[0].first, Vec3<T>(T(0), T(0), T(1))));
    // The directions once more as a plain table for the nearest-bin search.
    constexpr int kBins = 12;
    T directions[kBins][3];
    for (int b = 0; b < kBins; ++b) {
        // The reference turns the direction inside the map itself; the later cut on bin.first[2]
        // relies on the turned value.
        Vec3<T>& direction = bins.mBins[uint32_t(b)].first;
        direction = turn * direction;
        for (int k = 0; k < 3; ++k)
            directions[b][k] = direction[k];
    }
    const float tPrepare2 = stage.getDurationMilliseconds(true);
    stage.beginSection(true);

    if (haveImages) {
        for (int y = 1; y < H - 1; y += s) {
            for (int x = 1; x < W - 1; x += s) {
                if (!fiveDepthsValid(d, pitch, x, y))
                    continue;
                Vec3<T> p[5];
                bool havePoints = true;
                for (int k = 0; k < 5 && havePoints; ++k) {
                    // The five positive depths checked above mean that backProject has written all
                    // five entries, with a point or with NaN.
                    p[k] = P[(y + kDy[k]) * pp + x + kDx[k]];
                    havePoints = !std::isnan(p[k][2]);
                }
                Vec3<T> n;
                if (!havePoints || !normalOfFivePoints(p, n))
                    continue;
                // Planarity is the mean distance of the five points from the plane through their
                // centroid, divided by the centre depth so that one limit serves near and far
                // surfaces. Distances summing to 0.01 at depth 2 give rho = 0.01 / (5 * 2) =
                // 0.001. The negated comparison below also drops a NaN rho.
                const Vec3<T> c = (p[0] + p[1] + p[2] + p[3] + p[4]) * (T(1) / T(5));
                const T nc = dot3(n, c);
                T spread = 0;
                for (const Vec3<T>& q : p)
                    spread += std::fabs(dot3(n, q) - nc);
                const T rho = spread / (T(5) * d[y * pitch + x]);
                if (!(double(rho) < ICP_REFERENCE_MAX_PLANARITY))
                    continue;
                N[y * np + x] = n;
                T best = T(-1);
                int bestBin = 0;
                for (int b = 0; b < kBins; ++b) {
                    const T cosine = directions[b][0] * n[0] + directions[b][1] * n[1] + directions[b][2] * n[2];
                    if (cosine > best) {
                        best = cosine;
                        bestBin = b;
                    }
                }
                bins.mBins[uint32_t(bestBin)].second.push_back(Math::Vec2I(x, y));
            }
        }
    }
    const float tHistogram = stage.getDurationMilliseconds(true);
    stage.beginSection(true);

    // Only the bins around the viewing axis and its upper ring keep their candidates.
    size_t candidates = 0;
    for (auto& bin : bins.mBins) {
        // Drops the bins whose turned direction points sideways or backwards along z. The sum must
        // equal the number of pixels left, as the draw below counts on it.
        if (double(bin.first[2]) < 0.001)
            bin.second.clear();
        candidates += bin.second.size();
    }
    Pixels selected;
    selected.adjustBlock(uint32_t(maxPoints < candidates ? maxPoints : candidates));
    {
        Common::Mutex& mutex = normalSelectionMutex();
        // The lock covers the whole draw, so one call's numbers are not interleaved with
        // another's. The unlock is written by hand: an early return added in between would leave
        // the mutex locked.
        mutex.lock();
        Common::RandEngine32& engine = normalSelectionEngine();
        const int numBins = int(bins.mBins.size());
        // A positive candidates count guarantees a non-empty bin, without which the inner loop
        // would never end. If it runs out first, fewer than maxPoints are returned.
        while (selected.size() < maxPoints && candidates > 0) {
            int b;
            do {
                // Drawing the bin before the pixel gives each non-empty bin the same chance
                // whatever its size: with bins of 1000 and 10 pixels, each is picked about half
                // the time until one is empty. A large flat surface thus cannot crowd out rarer
                // directions.
                b = Common::RandDistributionUniform<int>(engine, numBins)();
            } while (bins.mBins[uint32_t(b)].second.empty());
            Pixels& bin = bins.mBins[uint32_t(b)].second;
            const int i = Common::RandDistributionUniform<int>(engine, int(bin.size()))();
            selected.push_back(bin[uint32_t(i)]);
            // Overwriting the drawn entry with the last one and shortening the list removes it in
            // constant time, so no pixel is chosen twice. The lost order does not matter to a
            // uniform draw.
            bin[uint32_t(i)] = bin.back();
            bin.pop_back();
            --candidates;
        }
        mutex.unlock();
    }
    const float tPick = stage.getDurationMilliseconds(true);
    stage.beginSection(true);

    result.adjustBlock(selected.size());
    for (const Math::Vec2I& px : selected)
        result.push_back(element(pose, P[px[1] * pp + px[0]], N[px[1] * np + px[0]]));
    const float tCopy = stage.getDurationMilliseconds(true);

    if (infoLogged())
        AR_LOG_INFO("setICPReferenceFromDepthMapNormalSelection overall: %.4fms, prepare1 %.4fms, prepare2 %.4fms, "
                    "histogram %.4fms, pick %.4fms, copy %.4fms",
                    overall.getDurationMilliseconds(true), tPrepare1, tPrepare2, tHistogram, tPick, tCopy);
    return result;
}

// The templates are defined in this source file, so other files can link just the type
// instantiated here, float.
template Reference<float> setICPReferenceFromDepthMap<float>(const Image<float>&, Math::SE3<float>,
                                                             const Camera<float>&, int32_t);
template Reference<float> setICPReferenceFromDepthMapNormalSelection<float>(const Image<float>&, Math::SE3<float>,
                                                                            const Camera<float>&, size_t, size_t);

} // namespace CV
} // namespace AR
