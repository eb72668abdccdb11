// Absolute camera pose from 3-D points and their normalised observations.
//
// ThreePointPoseHelper: the closed-form three-point solver (Grunert's quartic in a
// ratio of distances, solved by Ferrari's method), up to four world-to-camera poses
// per triplet. Straight-line single-precision arithmetic, no allocation, no state.
//
// ThreePointPose: guided RANSAC over those solutions for one camera or a two-camera
// rig. Triplets come from the strongest correspondences first; each candidate pose is
// screened cheaply, scored on a short window of further correspondences, and the best
// ones are grown into full inlier sets by robust refinement. An object is built once by
// its user and reused for every frame; one run at a time.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/CV/PoseConstraints.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/CV/RANSAC.h"
#include "AR/Common/BitField.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SE3.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>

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
    // World points on one line (or two on one point) fix no pose and leave M singular:
    // every pose built from it would be NaN. det^2 = |d1|^2 |d2|^2 sin^2 of the angle at P0.
    if (!(det * det > PREC(1e-9) * Math::sqrLength(d1) * Math::sqrLength(d2))) return false;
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

// Metadata without a surface normal (hasNormal and normal) never has one.
template <class C, class = void>
constexpr bool kMetaHasNormal = false;
template <class C>
constexpr bool kMetaHasNormal<C, std::void_t<decltype(std::declval<const C&>().meta().hasNormal),
                                             decltype(std::declval<const C&>().meta().normal)>> = true;

} // namespace ThreePointPoseHelper

template <class PREC_L, class PREC_H, class CORRESPONDENCE>
class ThreePointPose {
public:
    using IndexVector = Common::Vector<unsigned int>;
    using Constraint = IndexedPointObservationStereoPoseConstraint<PREC_L, PREC_H, CORRESPONDENCE, unsigned int>;

    RANSAC ransac;
    unsigned int iteration = 0; // triplets done in the current run

    IndexVector sortedIndices; // all correspondences by decreasing strength
    IndexVector samples;       // the working list of one sampling pass
    IndexVector tripletBest;   // pre-check inliers of the current triplet's best pose
    IndexVector initialBest;   // pre-check inliers of the best initial hypothesis
    IndexVector regrouped;     // scratch of the stereo regrouping
    IndexVector work;          // scratch of the inlier expansion
    IndexVector bestInliers;   // the result, ascending after a run
    IndexVector hypothesis;    // pre-check inliers of the pose being scored

    float inlierThreshold = 0.02f;
    float confidence = 0.995f;
    float initialOutlierRatio = 0.7f;
    unsigned int minIterations = 20;
    unsigned int maxIterations = 500;
    unsigned int minInliers = 13;
    unsigned int minPreCheckInliers = 4;
    unsigned int preCheckCount = 40;
    float maxCollinearCos = 0.9961947f; // 1.0 switches the sample tests off
    float minSampleDistance = 0.001f;
    float minNormalCos = 0.1736f;
    unsigned int maxPointId = 0;
    unsigned int maxCamId = 0;
    bool uniqueCorrespondences = false;
    unsigned int refineAfterTriplets = 10;
    bool stereo = false;
    bool shuffle = true;

    SimplePoseRefiner<Constraint> refiner;
    Common::RandEngine32 engine{0u};

    ThreePointPose() {
        ransac.probability = 0.99f;
        ransac.outlierRatio = 0.5f;
        ransac.maxOutlierRatio = 0.0f;
        ransac.sampleSize = 3;
        ransac.numIterations = 0;
        ransac.minIterations = 20;
        ransac.maxIterations = 500;
        ransac.iterationsAboveMaxOutlierRatio = 1000000000u;
    }

    // sortedIndices: the correspondences by decreasing strength, equal strengths by
    // increasing index. Needs n <= 2^bits and strengths below maxValue.
    void generateSortedIndices(const CORRESPONDENCE* corrs, size_t n, uint32_t maxValue, uint32_t bits) {
        sortedIndices.resize(static_cast<unsigned int>(n));
        for (size_t i = 0; i < n; ++i) {
            const uint32_t strength = corrs[i].meta().strength;
            AR_ASSERT(strength < maxValue);
            // With all 32 bits taken by the index there is no room for the strength.
            sortedIndices[i] = uint32_t(i) | (bits < 32 ? (maxValue - 1 - strength) << bits : 0u);
        }
        std::sort(sortedIndices.begin(), sortedIndices.end());
        const uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1u);
        for (unsigned int& k : sortedIndices) k &= mask;
    }

    // On true, pose maps the world into the camera (or the rig's reference frame in the
    // stereo variant) and bestInliers holds the inlier indices in ascending order.
    bool ransacGuided(const CORRESPONDENCE* corrs, size_t n, size_t numGuided, Math::SE3<PREC_H>& pose,
                      uint32_t maxValue, uint32_t bits) {
        if (n < size_t(minInliers) + 3) {
            AR_LOG_DEBUG("insufficient number of correspondences (%d) input to ransac. Returning false without "
                         "calling ransacInternal",
                         int(n));
            return false;
        }
        // Indices share the sort keys with the strengths: more correspondences than the
        // index bits can hold would come back as other indices.
        if (bits >= 32 || n > (size_t(1) << bits)) {
            AR_LOG_ERROR("%d correspondences do not fit %u index bits", int(n), unsigned(bits));
            return false;
        }
        AR_LOG_INFO("calling ransacInternal with %d number of correspondences", int(n));
        generateSortedIndices(corrs, n, maxValue, bits);
        const size_t guided = std::min(n, numGuided);
        return stereo ? ransacInternalStereo(corrs, pose, guided) : ransacInternal(corrs, pose, guided);
    }

    bool ransacInternal(const CORRESPONDENCE* corrs, Math::SE3<PREC_H>& pose, size_t numGuided) {
        return run(corrs, pose, numGuided, false);
    }
    bool ransacInternalStereo(const CORRESPONDENCE* corrs, Math::SE3<PREC_H>& pose, size_t numGuided) {
        return run(corrs, pose, numGuided, true);
    }

    // Squared reprojection error of one correspondence; false when the point is closer
    // than 0.01 or seen from behind its surface.
    bool evaluatePose(const CORRESPONDENCE& nCorrespondence, const Math::SE3<PREC_L>& pose, PREC_H& err) {
        AR_ASSERT(AR::Math::isGoodVector(nCorrespondence.obj()));
        const Math::Vector<PREC_L, 3> p = pose * nCorrespondence.obj();
        if (p[2] < PREC_L(0.01)) return false;
        if (hasNormal(nCorrespondence) && normalCos(pose, p, nCorrespondence) < PREC_L(minNormalCos))
            return false;
        const PREC_L dx = nCorrespondence.img()[0] - p[0] / p[2];
        const PREC_L dy = nCorrespondence.img()[1] - p[1] / p[2];
        err = PREC_H(dx * dx + dy * dy);
        return true;
    }

    // Grows the set in `selected` by repeated refinement; the result is left in
    // `scratch`. Returns a score, lower is better.
    PREC_L expandInlierSet(const CORRESPONDENCE* corrs, const IndexVector& candidates, IndexVector& selected,
                           Math::SE3<PREC_H>& pose, IndexVector& scratch, const PREC_L& threshold) {
        selected.swap(scratch);
        PREC_L bestScore = FLT_MAX;
        if (scratch.size() <= 5) return PREC_L(scratch.size()) * PREC_L(100);
        Common::FlatSet<unsigned long long> pointKeys, camKeys;
        for (;;) {
            refiner.inliers = &scratch;
            if (!refiner.set(corrs, scratch.size(), PREC_L(0), 6)) break;
            if (!refiner.refine_int(pose, refiner)) break;
            refiner.convergence.totalIterations += refiner.iterations;
            ++refiner.convergence.succeededRuns;
            selected.clear();
            if (uniqueCorrespondences) {
                pointKeys.clear();
                camKeys.clear();
            }
            PREC_L score = PREC_L(0);
            for (unsigned int idx : candidates) {
                const CORRESPONDENCE& c = corrs[idx];
                unsigned long long pk = 0, ck = 0;
                if (uniqueCorrespondences) {
                    const auto& corr = c;
                    AR_ASSERT(size_t(corr.meta().pointId) != (size_t)-1);
                    AR_ASSERT(size_t(corr.meta().cameraId) != (size_t)-1);
                    AR_ASSERT(size_t(corr.meta().camId) != (size_t)-1);
                    pk = key(c.meta().cameraId, c.meta().pointId);
                    ck = key(c.meta().cameraId, c.meta().camId);
                    if (pointKeys.count(pk) || camKeys.count(ck)) continue;
                }
                PREC_H err = PREC_H(0);
                if (stereo && c.meta().relPose) {
                    if (!evaluatePose(c, relativeTo(c, refiner.pose), err)) {
                        score += threshold;
                        continue;
                    }
                } else if (!evaluatePose(c, refiner.pose, err)) {
                    continue;
                }
                if (PREC_L(err) < threshold) {
                    selected.push_back(idx);
                    score += PREC_L(err);
                    if (uniqueCorrespondences) {
                        pointKeys.insert(pk);
                        camKeys.insert(ck);
                    }
                } else {
                    score += threshold;
                }
            }
            const bool stop = stereo ? !(score < bestScore) : !(selected.size() > scratch.size());
            if (stop) return stereo ? bestScore : PREC_L(refiner.error);
            bestScore = score;
            pose = refiner.pose;
            selected.swap(scratch);
            if (scratch.size() <= 5) break;
        }
        return PREC_L(scratch.size()) * PREC_L(100);
    }

    // Distinct (pointId, camId) pairs among the listed correspondences.
    unsigned int computeUniqueInliers(const CORRESPONDENCE* corrs, IndexVector& list) {
        Common::FlatSet<unsigned long long> pairs;
        for (unsigned int idx : list) pairs.insert(key(corrs[idx].meta().pointId, corrs[idx].meta().camId));
        return static_cast<unsigned int>(pairs.size());
    }

    // Regroups samples into triplets of one camera each; only the tail may mix.
    void rearrangeHypothesisIndicesForStereo(const CORRESPONDENCE* corrs) {
        unsigned int bucket[2][3];
        unsigned int fill[2] = {0, 0};
        regrouped.clear();
        for (unsigned int idx : samples) {
            // Rig cameras are 0 and 1; anything else shares camera 1's bucket rather
            // than indexing past the two.
            const unsigned int b = corrs[idx].meta().cameraId == 0 ? 0 : 1;
            bucket[b][fill[b]++] = idx;
            if (fill[b] == 3) {
                for (unsigned int k = 0; k < 3; ++k) regrouped.push_back(bucket[b][k]);
                fill[b] = 0;
            }
        }
        for (unsigned int b = 0; b < 2; ++b)
            for (unsigned int k = 0; k < fill[b]; ++k) regrouped.push_back(bucket[b][k]);
        samples.swap(regrouped);
    }

private:
    using SE3L = Math::SE3<PREC_L>;
    using V3L = Math::Vector<PREC_L, 3>;

    static unsigned long long key(size_t high, size_t low) {
        return (static_cast<unsigned long long>(static_cast<uint32_t>(high)) << 32) | static_cast<uint32_t>(low);
    }

    // The pose of the camera that made the observation, given the rig pose.
    static SE3L relativeTo(const CORRESPONDENCE& c, const SE3L& rigPose) {
        return SE3L(*c.meta().relPose) * rigPose;
    }

    // Cosine between the direction from the point to the camera and the point's normal,
    // both in the camera frame.
    static PREC_L normalCos(const SE3L& pose, const V3L& p, const CORRESPONDENCE& c) {
        if constexpr (ThreePointPoseHelper::kMetaHasNormal<CORRESPONDENCE>) {
            const auto& m = c.meta().normal;
            const V3L n = pose.rotation() * V3L(m[0], m[1], m[2]);
            return -Math::dot(p, n) / Math::length(p);
        } else {
            (void)pose, (void)p, (void)c;
            return PREC_L(1);
        }
    }

    static bool hasNormal(const CORRESPONDENCE& c) {
        if constexpr (ThreePointPoseHelper::kMetaHasNormal<CORRESPONDENCE>)
            return c.meta().hasNormal;
        else
            return (void)c, false;
    }

    // Identifier marks of one run: bits by id for a single camera, keyed sets for a rig.
    struct Marks {
        Common::BitField points, cams;
        Common::FlatSet<unsigned long long> pointKeys, camKeys;
        Marks(unsigned int maxPoint, unsigned int maxCam) : points(maxPoint + 1), cams(maxCam + 1) {}
    };

    struct Hypothesis {
        SE3L pose;
        PREC_L error = PREC_L(1e6);
        unsigned int count = 0;
    };

    // Monocular: more pre-check inliers, or as many with a smaller error; stereo: a
    // smaller MSAC error. A count of 0 never wins; ties keep the earlier one.
    bool better(const Hypothesis& a, const Hypothesis& b, bool rig) const {
        if (a.count == 0) return false;
        if (rig) return a.error < b.error;
        return a.count > b.count || (a.count == b.count && a.error < b.error);
    }

    // A monocular entry whose ids have no mark bit cannot be tracked for uniqueness.
    bool idsOutOfRange(const CORRESPONDENCE& c) const {
        return size_t(c.meta().pointId) > size_t(maxPointId) || size_t(c.meta().camId) > size_t(maxCamId);
    }

    bool marked(const CORRESPONDENCE& c, const Marks& m, bool rig) const {
        if (rig)
            return m.pointKeys.count(key(c.meta().cameraId, c.meta().pointId)) ||
                   m.camKeys.count(key(c.meta().cameraId, c.meta().camId));
        return m.points.isBitSet(uint32_t(c.meta().pointId)) || m.cams.isBitSet(uint32_t(c.meta().camId));
    }

    void mark(const CORRESPONDENCE& c, Marks& m, bool rig) const {
        if (rig) {
            m.pointKeys.insert(key(c.meta().cameraId, c.meta().pointId));
            m.camKeys.insert(key(c.meta().cameraId, c.meta().camId));
        } else {
            m.points.setBit(uint32_t(c.meta().pointId));
            m.cams.setBit(uint32_t(c.meta().camId));
        }
    }

    // Scores pose on up to window entries of samples from position `from`; the inliers
    // go to `hypothesis`.
    void preCheck(const CORRESPONDENCE* corrs, const SE3L& pose, unsigned int from, unsigned int window, bool rig,
                  Marks& m, Hypothesis& h) {
        const PREC_L thr2 = PREC_L(inlierThreshold) * PREC_L(inlierThreshold);
        hypothesis.clear();
        h.error = PREC_L(0);
        unsigned int tested = 0;
        for (unsigned int pos = from; pos < samples.size() && tested < window; ++pos) {
            const CORRESPONDENCE& c = corrs[samples[pos]];
            if (rig && !c.meta().relPose) continue;
            if (uniqueCorrespondences) {
                if (!rig && idsOutOfRange(c)) continue;
                if (marked(c, m, rig)) continue;
            }
            ++tested;
            const SE3L camPose = rig ? relativeTo(c, pose) : pose;
            const V3L p = camPose * c.obj();
            bool inlier = false;
            PREC_L e = PREC_L(0);
            if (!(p[2] < PREC_L(0.0001))) {
                const PREC_L dx = c.img()[0] - p[0] / p[2];
                const PREC_L dy = c.img()[1] - p[1] / p[2];
                e = dx * dx + dy * dy;
                inlier = e < thr2;
                if (inlier && !rig && hasNormal(c)) inlier = normalCos(camPose, p, c) > PREC_L(minNormalCos);
            }
            if (inlier) {
                hypothesis.push_back(samples[pos]);
                h.error += e;
                if (uniqueCorrespondences) mark(c, m, rig);
            } else if (rig) {
                h.error += thr2;
            }
        }
        h.count = hypothesis.size();
    }

    bool sampleRejected(const CORRESPONDENCE (&s)[3]) const {
        if (maxCollinearCos == 1.0f) return false;
        const PREC_L minD2 = PREC_L(minSampleDistance) * PREC_L(minSampleDistance);
        const Math::Vector<PREC_L, 2> q0 = s[0].img(), q1 = s[1].img(), q2 = s[2].img();
        Math::Vector<PREC_L, 2> d01 = q1 - q0, d12 = q2 - q1, d20 = q0 - q2;
        if (Math::sqrLength(d01) < minD2 || Math::sqrLength(d12) < minD2 || Math::sqrLength(d20) < minD2) return true;
        Math::normalize(d01);
        Math::normalize(d12);
        Math::normalize(d20);
        const PREC_L c = PREC_L(maxCollinearCos);
        for (PREC_L d : {Math::dot(d12, d20), Math::dot(d01, d12), Math::dot(d01, d20)})
            if (d > c || d < -c) return true;
        return false;
    }

    // Depth, triangle orientation and (monocular) surface-normal tests of one solution.
    bool screen(const CORRESPONDENCE (&s)[3], const SE3L& p, bool rig) const {
        const V3L p0 = p * s[0].obj(), p1 = p * s[1].obj(), p2 = p * s[2].obj();
        if (!(p1[2] > PREC_L(0)) || !(p0[2] > PREC_L(0)) || !(p2[2] > PREC_L(0))) return false;
        const PREC_L crossCam = (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p1[1] - p0[1]) * (p2[0] - p0[0]);
        const auto &q0 = s[0].img(), &q1 = s[1].img(), &q2 = s[2].img();
        const PREC_L crossImg = (q1[0] - q0[0]) * (q2[1] - q0[1]) - (q1[1] - q0[1]) * (q2[0] - q0[0]);
        if (!(crossCam * crossImg > PREC_L(0))) return false;
        if (!rig) {
            const V3L pts[3] = {p0, p1, p2};
            for (int k = 0; k < 3; ++k)
                if (hasNormal(s[k]) && normalCos(p, pts[k], s[k]) < PREC_L(minNormalCos)) return false;
        }
        return true;
    }

    bool run(const CORRESPONDENCE* corrs, Math::SE3<PREC_H>& pose, size_t numGuided, bool rig) {
        const unsigned int N = sortedIndices.size();
        const unsigned int G = static_cast<unsigned int>(std::min<size_t>(numGuided, N));
        const unsigned int W = N >= 3 ? std::min(preCheckCount, N - 3) : 0;
        const unsigned int wrap = W + G > N ? W + G - N : 0;
        const PREC_L thr2 = PREC_L(inlierThreshold) * PREC_L(inlierThreshold);

        ransac.minIterations = minIterations;
        ransac.maxIterations = maxIterations;
        ransac.probability = confidence;
        ransac.sampleSize = 3;
        iteration = 0;
        unsigned int nMax = ransac.iterationsAboveMaxOutlierRatio;
        // Compared in double: 1.1 times a cap above 3.9e9 has no unsigned value.
        if (maxIterations != 0 && 1.1 * double(maxIterations) < double(nMax))
            nMax = static_cast<unsigned int>(1.1 * double(maxIterations));
        ransac.maxOutlierRatio =
            1.0f - std::pow(1.0f - std::pow(1.0f - ransac.probability, 1.0f / float(nMax)), 1.0f / 3.0f);
        ransac.update(initialOutlierRatio);

        tripletBest.clear();
        initialBest.clear();
        work.clear();
        bestInliers.clear();
        hypothesis.clear();
        Hypothesis bestInitial;
        bool bestInitialRefined = true; // nothing to refine yet
        PREC_L errorAtLastRefine = PREC_L(1e6);
        unsigned int refineStart = std::min(minPreCheckInliers, minInliers);
        unsigned int noImprovement = 0;
        SE3L bestPose;
        PREC_L bestScore = rig ? PREC_L(1e6) : PREC_L(0);
        unsigned int triplets = 0, initialPoses = 0, hypotheses = 0, executed = 0, betterInitial = 0;
        Marks marks(uniqueCorrespondences && !rig ? maxPointId : 0, uniqueCorrespondences && !rig ? maxCamId : 0);

        auto refinable = [&]() {
            if (bestInitialRefined) return false;
            if (rig) return bestInitial.error < errorAtLastRefine;
            return bestInitial.count > refineStart ||
                   (bestInitial.count == refineStart && bestInitial.error < errorAtLastRefine);
        };
        auto keepGoing = [&]() { return iteration < ransac.numIterations || iteration < ransac.minIterations; };

        // Without a whole triplet among the guided entries no pass could ever end.
        if (G < 3) AR_LOG_ERROR("%u guided correspondences make no triplet", G);
        while (G >= 3 && keepGoing()) {
            samples = sortedIndices;
            if (shuffle) Common::random_shuffle(samples.begin(), samples.begin() + G, engine);
            for (unsigned int k = 0; k < wrap; ++k) samples.push_back(samples[k]);
            if (rig && shuffle) rearrangeHypothesisIndicesForStereo(corrs);

            for (unsigned int k = 0; k + 2 < G; k += 3) {
                if (!keepGoing()) break;
                ++iteration;
                ++triplets;
                const CORRESPONDENCE s[3] = {corrs[samples[k]], corrs[samples[k + 1]], corrs[samples[k + 2]]};
                if (sampleRejected(s)) continue;
                ++initialPoses;
                Common::SmallVector<SE3L, 4> solutions;
                if (!ThreePointPoseHelper::direct<PREC_L>(s, solutions)) continue;
                if (rig) {
                    const CORRESPONDENCE* initialCorrs = s;
                    AR_ASSERT(initialCorrs[0].meta().relPose);
                    if (!initialCorrs[0].meta().relPose) continue;
                }
                Hypothesis tripletHyp;
                tripletBest.clear();
                for (const SE3L& solution : solutions) {
                    if (uniqueCorrespondences) {
                        marks.points.clear();
                        marks.cams.clear();
                        marks.pointKeys.clear();
                        marks.camKeys.clear();
                        for (const auto& c : s)
                            if (rig || !idsOutOfRange(c)) mark(c, marks, rig);
                    }
                    if (!screen(s, solution, rig)) continue;
                    Hypothesis h;
                    h.pose = rig ? SE3L(s[0].meta().relPose->inverse()) * solution : solution;
                    preCheck(corrs, h.pose, k + 3, W, rig, marks, h);
                    ++hypotheses;
                    ++executed;
                    if (better(h, tripletHyp, rig)) {
                        tripletHyp = h;
                        tripletBest.swap(hypothesis);
                    }
                }
                if (better(tripletHyp, bestInitial, rig)) {
                    bestInitial = tripletHyp;
                    initialBest.swap(tripletBest);
                    bestInitialRefined = false;
                    ++betterInitial;
                    noImprovement = 0;
                } else {
                    ++noImprovement;
                }
                if (noImprovement < refineAfterTriplets || !refinable()) continue;

                Math::SE3<PREC_H> refined(bestInitial.pose);
                const PREC_L score = expandInlierSet(corrs, sortedIndices, initialBest, refined, work, thr2);
                initialBest.resize(bestInitial.count);
                const bool accept = rig ? score < bestScore
                                        : (work.size() > bestInliers.size() ||
                                           (work.size() == bestInliers.size() && score < PREC_L(0.999) * bestScore));
                if (accept) {
                    work.swap(bestInliers);
                    bestPose = SE3L(refined);
                    bestScore = score;
                    ransac.update(1.0f - float(bestInliers.size()) / float(N));
                }
                refineStart = bestInitial.count;
                errorAtLastRefine = bestInitial.error;
                noImprovement = 0;
                bestInitialRefined = true;
            }
        }

        if (refinable()) {
            Math::SE3<PREC_H> polished(bestPose);
            expandInlierSet(corrs, sortedIndices, bestInliers, polished, work, thr2);
            bestPose = SE3L(polished);
            work.swap(bestInliers);
        }
        pose = Math::SE3<PREC_H>(bestPose);
        std::sort(bestInliers.begin(), bestInliers.end());

        AR_LOG_INFO("ThreePointPose:: ransacInternal:: number of iterations = %d", int(iteration));
        AR_LOG_INFO("number of triplets generated = %d", int(triplets));
        AR_LOG_INFO("number initial poses generated = %d", int(initialPoses));
        AR_LOG_INFO("number hypotheses =  %d", int(hypotheses));
        AR_LOG_INFO("number hypotheses exeucted =  %d", int(executed));
        AR_LOG_INFO("number of better initial hypotheses found =  %d", int(betterInitial));
        AR_LOG_INFO("number of best refined inliers = %d", int(bestInliers.size()));

        const unsigned int found = rig ? computeUniqueInliers(corrs, bestInliers) : bestInliers.size();
        if (found < minInliers) {
            AR_LOG_DEBUG("ransac failed because number of inliers (%d) is less than %d", int(bestInliers.size()),
                         int(minInliers));
            return false;
        }
        return true;
    }
};

} // namespace CV
} // namespace AR
