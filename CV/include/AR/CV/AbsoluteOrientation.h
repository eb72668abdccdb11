// AR::CV::AbsoluteOrientation: the similarity y = s * R * x + t between two
// 3-D point sets, in closed form from the singular value decomposition of
// their cross-covariance (with the reflection test and an optional scale),
// and robustly by RANSAC over triples of pairs, each hypothesis judged by the
// image error of the transformed first set against the projections of the
// second through a camera pose (normalised coordinates), stable hypotheses
// grown by re-estimation.
//
// A solver is reused across calls by one user on one thread; its settings
// persist, every RANSAC call resets its bookkeeping. The random draw is
// injectable (random, default std::rand) so that tests can seed it.
#pragma once

#include "AR/CV/RANSAC.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SVD.h"
#include "AR/Math/Vector.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace AR {
namespace CV {

template <class P>
class AbsoluteOrientation {
public:
    using V3 = Math::Vector<P, 3>;
    using V2 = Math::Vector<P, 2>;
    using M3 = Math::Matrix<P, 3, 3>;
    using Pose = Math::SE3<P>;
    using IndexVector = Common::Vector<uint32_t>;

    static constexpr float FAILED_ERROR = 1e9f;

    Common::Vector<V3> dx, dy;
    Common::Vector<V2> projected;
    V3 centroidX, centroidY;
    RANSAC ransac;
    float inlierThreshold = 1.0f;
    float confidence = 0.995f;
    float initialOutlierRatio = 0.7f;
    uint32_t minIterations = 20;
    uint32_t maxIterations = 1000;
    IndexVector indexList, windowInliers, bestWindowInliers, expansionScratch;
    // Point indices of the best solution of the last successful RANSAC.
    IndexVector mInliers;
    // A draw in [0, RAND_MAX], as std::rand gives.
    std::function<int()> random = [] { return std::rand(); };

    // The closed-form similarity of the indexed pairs (both sets indexed alike).
    bool getSimilarity(const V3* x, const V3* y, const uint32_t* indices, uint32_t count, Pose& pose, P& scale,
                       bool withScale) {
        if (count < 3)
            return false;
        V3 cx(0, 0, 0), cy(0, 0, 0);
        for (uint32_t i = 0; i < count; ++i) {
            cx += x[indices[i]];
            cy += y[indices[i]];
        }
        cx = cx * (P(1) / P(count));
        cy = cy * (P(1) / P(count));
        centroidX = cx;
        centroidY = cy;
        dx.resize(count);
        dy.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            dx[i] = x[indices[i]] - cx;
            dy[i] = y[indices[i]] - cy;
        }
        return getSimilarityInternal(pose, scale, withScale);
    }

    bool getCovariance(const V3* cx, const V3* cy, uint32_t count, M3& sigma, P& variance) const {
        if (count == 0)
            return false;
        sigma = M3();
        variance = P(0);
        for (uint32_t i = 0; i < count; ++i) {
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    sigma(r, c) += cy[i][r] * cx[i][c];
            variance += Math::dot(cx[i], cx[i]);
        }
        const P inv = P(1) / P(count);
        bool allZero = true;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                sigma(r, c) *= inv;
                allZero = allZero && sigma(r, c) == P(0);
            }
        variance *= inv;
        return !allZero;
    }

    // The closed form on dx and dy.
    bool getSimilarityInternal(Pose& pose, P& scale, bool withScale) {
        AR_ASSERT(dx.size()==dy.size());
        const uint32_t n = std::min(dx.size(), dy.size());
        M3 sigma;
        P variance;
        if (!getCovariance(dx.data(), dy.data(), n, sigma, variance))
            return false;
        // Jacobi on sigma^T: sigma^T = V^T diag(S) A, so sigma = A^T diag(S) V:
        // U = A^T (columns: the rows of A) and the right factor's transpose is V.
        M3 a;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                a(r, c) = sigma(c, r);
        Math::Vector<P, 3> S;
        M3 v;
        if (!Math::SVD<P, 3, 3>::jacobi(a, S, v, 3))
            return false;
        // Collinear sets leave S1 at rounding level relative to S0, well above
        // any absolute bound, and their rotation about the line is arbitrary.
        if (std::fabs(S[1]) < P(1e-9) || std::fabs(S[1]) <= P(1e-5) * std::fabs(S[0]))
            return false;
        M3 U, Vt;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                U(r, c) = a(c, r);
                Vt(r, c) = v(r, c);
            }
        // A reflection whenever the two factors' orientations differ: without
        // it reflected sets that are not flat would come back mirrored.
        const P d = Math::determinant(U) * Math::determinant(Vt) < P(0) ? P(-1) : P(1);
        M3 R;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                R(r, c) = U(r, 0) * Vt(0, c) + U(r, 1) * Vt(1, c) + d * U(r, 2) * Vt(2, c);
        const P s = withScale ? (S[0] + S[1] + d * S[2]) / variance : P(1);
        scale = s;
        // One orthonormalisation step: R - E R, E = (R R^T - I) / 2.
        M3 E, Rn;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                P rr = P(0);
                for (int k = 0; k < 3; ++k)
                    rr += R(r, k) * R(c, k);
                E(r, c) = (rr - (r == c ? P(1) : P(0))) * P(0.5);
            }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                P er = P(0);
                for (int k = 0; k < 3; ++k)
                    er += E(r, k) * R(k, c);
                Rn(r, c) = R(r, c) - er;
            }
        V3 t;
        for (int r = 0; r < 3; ++r)
            t[r] = centroidY[r] - s * (R(r, 0) * centroidX[0] + R(r, 1) * centroidX[1] + R(r, 2) * centroidX[2]);
        pose = Pose(Math::SO3<P>(Rn, Math::detail::NoEnforce()), t);
        return true;
    }

    // Grows inliers by re-estimation until it stops growing; the sum of the
    // squared image errors of the last collected set, or FAILED_ERROR when an
    // estimate fails (the outputs then keep their previous values).
    float expandInlierSet(const V3* x, const V3* y, const V2* observations, uint32_t n, const Pose& camera,
                          IndexVector& inliers, Pose& pose, P& scale, IndexVector& scratch, float threshold) {
        for (;;) {
            inliers.swap(scratch);
            Pose estimate;
            P s;
            if (!getSimilarity(x, y, scratch.data(), scratch.size(), estimate, s, true))
                return FAILED_ERROR;
            inliers.clear();
            float sum = 0.0f;
            for (uint32_t i = 0; i < n; ++i) {
                float e;
                if (!imageError(x[i], observations[i], estimate, s, camera, e))
                    continue;
                if (e < threshold) {
                    inliers.push_back(i);
                    sum += e;
                }
            }
            pose = estimate;
            scale = s;
            if (inliers.size() <= scratch.size())
                return sum;
        }
    }

    // The robust similarity; on true pose, scale and mInliers hold the best solution.
    bool getSimilarityRansac2D(const V3* x, const V3* y, const V2* observations, uint32_t n, const Pose& camera,
                               Pose& pose, P& scale, uint32_t windowSize) {
        if (n <= 4)
            return false;
        if (!observations) {
            projected.resize(n);
            for (uint32_t i = 0; i < n; ++i) {
                const V3 q = camera * y[i];
                projected[i] = V2(q[0] / q[2], q[1] / q[2]);
            }
            observations = projected.data();
        }
        ransac.probability = confidence;
        ransac.sampleSize = 3;
        ransac.minIterations = minIterations;
        ransac.maxIterations = maxIterations;
        uint32_t nMax = 1000000000u;
        if (maxIterations != 0 && uint32_t(1.1 * double(maxIterations)) < nMax)
            nMax = uint32_t(1.1 * double(maxIterations));
        ransac.iterationsAboveMaxOutlierRatio = nMax;
        ransac.maxOutlierRatio =
            1.0f - std::pow(1.0f - std::pow(1.0f - confidence, 1.0f / float(nMax)), 1.0f / 3.0f);
        ransac.update(initialOutlierRatio);
        uint32_t drawn = 0;

        const uint32_t m = std::min(windowSize == 0 ? n - 4 : windowSize, n - 4);
        const float tau2 = inlierThreshold * inlierThreshold;
        mInliers.clear();
        bestWindowInliers.clear();
        float bestWindowError = 1e6f;
        uint32_t lastExpandedCount = 5;
        float lastExpandedError = 1e6f;
        bool haveBest = false;
        float bestError = 0.0f;
        Pose bestPose;
        P bestScale = P(0);
        uint32_t noImprovement = 0;
        auto keepDrawing = [&] { return drawn < ransac.numIterations || drawn < minIterations; };
        // Re-expanding pays only when the best window has improved on the
        // window that was expanded last.
        auto windowImproved = [&] {
            return bestWindowInliers.size() > lastExpandedCount ||
                   (bestWindowInliers.size() == lastExpandedCount && lastExpandedError > bestWindowError);
        };

        while (keepDrawing()) {
            indexList.resize(n + m);
            for (uint32_t i = 0; i < n; ++i)
                indexList[i] = i;
            for (uint32_t i = 0; i < m; ++i)
                indexList[n + i] = i;
            shuffle(indexList.data(), n, double(n) - 0.1);
            for (uint32_t j = 0; j + 3 < n; j += 3) {
                if (!keepDrawing())
                    break;
                ++drawn;
                Pose hypothesis;
                P s;
                if (!getSimilarity(x, y, indexList.data() + j, 3, hypothesis, s, true))
                    continue;
                windowInliers.clear();
                float windowError = 0.0f;
                for (uint32_t w = j + 3; w < j + 3 + m && w < indexList.size(); ++w) {
                    const uint32_t i = indexList[w];
                    float e;
                    if (imageError(x[i], observations[i], hypothesis, s, camera, e) && e < tau2) {
                        windowInliers.push_back(i);
                        windowError += e;
                    }
                }
                if (windowInliers.size() > bestWindowInliers.size() ||
                    (windowInliers.size() == bestWindowInliers.size() && windowError < bestWindowError)) {
                    bestWindowInliers = windowInliers;
                    bestWindowError = windowError;
                    noImprovement = 0;
                    continue;
                }
                ++noImprovement;
                if (noImprovement < 10 || !windowImproved())
                    continue;
                // Expansion seeded with the best window.
                Pose grown;
                P grownScale = P(0);
                IndexVector seed = bestWindowInliers;
                const float error =
                    expandInlierSet(x, y, observations, n, camera, seed, grown, grownScale, expansionScratch, tau2);
                const bool failed = error >= FAILED_ERROR;
                // A failed estimate never becomes the best solution.
                if (!failed && (!haveBest || expansionScratch.size() > mInliers.size() ||
                                (expansionScratch.size() == mInliers.size() &&
                                 (bestWindowInliers.size() > lastExpandedCount || error < 0.999f * bestError)))) {
                    haveBest = true;
                    bestPose = grown;
                    bestScale = grownScale;
                    mInliers = expansionScratch;
                    bestError = error;
                    ransac.update(1.0f - float(mInliers.size()) / float(n));
                }
                // The last expanded window takes the best window's values.
                lastExpandedCount = bestWindowInliers.size();
                lastExpandedError = bestWindowError;
                noImprovement = 0;
            }
        }
        if (haveBest && windowImproved()) {
            Pose grown = bestPose;
            P grownScale = bestScale;
            IndexVector seed = mInliers;
            const float error =
                expandInlierSet(x, y, observations, n, camera, seed, grown, grownScale, expansionScratch, tau2);
            if (error < FAILED_ERROR) {
                bestPose = grown;
                bestScale = grownScale;
                mInliers = expansionScratch;
            }
        }
        if (!haveBest)
            return false;
        pose = bestPose;
        scale = bestScale;
        return true;
    }

    // Swaps each of the first n positions with floor(factor * r), r uniform in [0, 1).
    void shuffle(uint32_t* indices, uint32_t n, double factor) {
        for (uint32_t j = 0; j < n; ++j) {
            const double r = double(random()) / (double(RAND_MAX) + 1.0);
            const uint32_t idx = uint32_t(factor * r);
            if (!AR_CHECK(idx<n))
                continue;
            std::swap(indices[j], indices[idx]);
        }
    }

private:
    // The squared image error of x carried by the similarity into the camera;
    // false for a point in the camera's Z = 0 plane.
    static bool imageError(const V3& x, const V2& observation, const Pose& similarity, P scale, const Pose& camera,
                           float& error) {
        const V3 rotated = similarity.rotation() * x;
        const V3 q = rotated * scale + similarity.translation();
        const V3 Q = camera * q;
        if (Q[2] == P(0))
            return false;
        const P ex = Q[0] / Q[2] - observation[0], ey = Q[1] / Q[2] - observation[1];
        error = float(ex * ex + ey * ey);
        return true;
    }
};

} // namespace CV
} // namespace AR
