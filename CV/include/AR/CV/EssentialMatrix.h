// Two-view geometry from matched calibrated points (a point (x, y) stands for
// the ray (x, y, 1); X2 = R X1 + t for a point seen from both cameras):
//  - EightPoint: the linear eight-point fit of x2^T E x1 = 0 over the
//    normal matrix of the constraint rows;
//  - EssentialMatrix: the nearest essential matrix of a fit, its two
//    rotations and the translation direction, and which of the four motions
//    puts a triangulated point in front of both cameras;
//  - RobustEightPoint: the fit inside a preemptive RANSAC loop with local
//    refitting of the inlier set.
// Single precision. An estimator owns its lists, engine and accumulators and
// shares nothing; one thread at a time.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/CV/MidPoint.h"
#include "AR/CV/RANSAC.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Random.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SVD.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace AR {
namespace CV {

using EssentialCorrespondence = Correspondence<Math::Vector<float, 2>, Math::Vector<float, 2>, int32_t>;

template <class T>
class EightPoint {
public:
    using Mat3 = Math::Matrix<T, 3, 3>;
    using Vec2 = Math::Vector<T, 2>;

    void clear() {
        count = 0;
        normal = Math::Matrix<T, 9, 9>();
    }
    // The upper triangle of a^T a for a = (x2 x1, x2 y1, x2, y2 x1, y2 y1, y2, x1, y1, 1).
    void addObservation(const Vec2& x1, const Vec2& x2) {
        const T a[9] = {x2[0] * x1[0], x2[0] * x1[1], x2[0], x2[1] * x1[0], x2[1] * x1[1], x2[1], x1[0], x1[1], T(1)};
        for (int i = 0; i < 9; ++i)
            for (int j = i; j < 9; ++j)
                normal(i, j) += a[i] * a[j];
        ++count;
    }
    // The unit null vector of the normal matrix, row by row into E; false
    // with fewer than 8 observations or when the decomposition fails.
    bool compute(Mat3& E) {
        if (count < 8)
            return false;
        for (int i = 0; i < 9; ++i)
            solution[i] = T(0);
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < i; ++j)
                normal(i, j) = normal(j, i);
        left = normal;
        if (!Math::SVD<T, 9, 9>::jacobi(left, values, right, 3))
            return false;
        // Descending order: the last of the smallest values.
        int smallest = 0;
        for (int i = 1; i < 9; ++i)
            if (values[i] < values[smallest])
                smallest = i;
        // The normal matrix is symmetric, so the accumulated rotations hold its
        // singular vectors too, orthonormal to rounding. The decomposed rows do
        // not serve: on a short baseline two values fall under the null-row
        // limit and the last row becomes a basis completion, not the fit.
        T n(0);
        for (int k = 0; k < 9; ++k)
            n += right(smallest, k) * right(smallest, k);
        n = std::sqrt(n);
        if (!(n > T(0)))
            return false;
        for (int k = 0; k < 9; ++k)
            solution[k] = right(smallest, k) / n;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                E(i, j) = solution[3 * i + j];
        return true;
    }

    uint32_t count = 0;
    Math::Matrix<T, 9, 9> normal;
    T solution[9] = {};
    // Workspace: the rows become the right singular vectors.
    Math::Matrix<T, 9, 9> left;
    Math::Matrix<T, 9, 9> right;
    Math::Vector<T, 9> values;
};

template <class T>
class EssentialMatrix {
public:
    using Mat3 = Math::Matrix<T, 3, 3>;
    using Vec2 = Math::Vector<T, 2>;
    using Vec3 = Math::Vector<T, 3>;

    EssentialMatrix() : U(Math::IdentityMatrix(3)), V(Math::IdentityMatrix(3)), R1(Math::IdentityMatrix(3)),
                        R2(Math::IdentityMatrix(3)), view1(Math::IdentityMatrix(3)) {}

    // E from the factors of m with its singular values replaced by (1, 1, 0).
    void set(const Mat3& m) {
        Mat3 rows = m, left;
        Vec3 w;
        const bool result = Math::SVD<T, 3, 3>::jacobi(rows, w, left, 3);
        if (!result) {
            Common::logError("result", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        } else {
            // m = left^T diag(w) rows: U = left^T, V^T = rows.
            U = left.T();
            V = rows.T();
        }
        Mat3 S;
        S(0, 0) = T(1);
        S(1, 1) = T(1);
        E = U * S * V.T();
    }

    // R1 = U W V^T and R2 = U W^T V^T, each made orthonormal and proper; t
    // the third column of U.
    void decomposeSE3() {
        Mat3 W;
        W(0, 1) = T(-1);
        W(1, 0) = T(1);
        W(2, 2) = T(1);
        R1 = orthonormalStep(orthonormalStep(U * W) * V.T());
        R2 = orthonormalStep(orthonormalStep(U * W.T()) * V.T());
        if (determinant(R1) < T(0))
            R1 = orthonormalStep(R1 * T(-1));
        if (determinant(R2) < T(0))
            R2 = orthonormalStep(R2 * T(-1));
        t = Vec3(U(0, 2), U(1, 2), U(2, 2));
    }

    // Which motion puts the triangulated point in front of both cameras:
    // 1 (R1, t), 2 (R1, -t), 3 (R2, t), 4 (R2, -t); 0 when none does, when
    // the rays are parallel or meet at less than threshold radians.
    int pickRTwithCheirality(const Vec2& x1, const Vec2& x2, T threshold) {
        const Vec3 d1 = view1 * Vec3(x1[0], x1[1], T(1));
        const Vec3 ray2(x2[0], x2[1], T(1));
        const Mat3* rotations[2] = {&R1, &R2};
        for (int k = 0; k < 2; ++k) {
            const Mat3& R = *rotations[k];
            const Mat3 Rt = R.T();
            Vec3 X;
            if (!MidPoint::twoPoints<T>(centre1, d1, -(Rt * t), Rt * ray2, X, &details))
                return 0;
            if (threshold > details.angle)
                return 0;
            const T depth1 = X[2];
            const T depth2 = (R * X + t)[2];
            if (depth1 > T(0) && depth2 > T(0))
                return 2 * k + 1;
            if (depth1 < T(0) && depth2 < T(0))
                return 2 * k + 2;
        }
        return 0;
    }

    // Every inlier votes; the motion is the identity when nothing was
    // decided, when undecided votes exceed 0.3 of the decided ones, or when
    // the best candidate (the lower one on ties) has less than 0.7 of them.
    template <class CORR>
    Math::SE3<T> pickRTwithCheirality(const CORR* correspondences, uint32_t count, const uint32_t* inliers,
                                      uint32_t numInliers, T threshold) {
        uint32_t votes[5] = {0, 0, 0, 0, 0};
        for (uint32_t i = 0; i < numInliers; ++i) {
            if (inliers[i] >= count)
                continue;
            const CORR& c = correspondences[inliers[i]];
            ++votes[pickRTwithCheirality(c.obj(), c.img(), threshold)];
        }
        return voteToMotion(votes);
    }

    Math::SE3<T> voteToMotion(const uint32_t (&votes)[5]) const {
        const uint32_t total = votes[1] + votes[2] + votes[3] + votes[4];
        int best = 1;
        for (int k = 2; k <= 4; ++k)
            if (votes[k] > votes[best])
                best = k;
        if (total == 0 || double(votes[0]) > 0.3 * double(total) || double(votes[best]) < 0.7 * double(total))
            return Math::SE3<T>();
        const Mat3& R = best <= 2 ? R1 : R2;
        const Vec3 translation = (best % 2 == 1) ? t : Vec3(-t[0], -t[1], -t[2]);
        return Math::SE3<T>(Math::SO3<T>(R, Math::detail::NoEnforce()), translation);
    }

    static T determinant(const Mat3& m) {
        return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
               m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
    }
    // X - (X X^T - I) X / 2: one step towards the nearest rotation.
    static Mat3 orthonormalStep(const Mat3& X) {
        const Mat3 I(Math::IdentityMatrix(3));
        return X - (X * X.T() - I) * X * T(0.5);
    }

    Mat3 E;
    Mat3 U, V;
    Mat3 R1, R2;
    Vec3 t;
    Mat3 view1;   // applied to view-1 points before triangulation
    Vec3 centre1; // of camera 1
    MidPoint::TriangulationDetails<T> details;
};

// The preemptive RANSAC over one correspondence array. Settings fixed:
// Sampson error below 0.004 squared, confidence 0.995, an expected outlier
// ratio of 0.5 (the result needs more than half of the correspondences as
// inliers), 20 to 1000 iterations, rays meeting at 5 degrees or more.
class RobustEightPoint : public EssentialMatrix<float> {
public:
    using List = Common::Vector<uint32_t>;

    static constexpr float kThreshold = 0.004f;
    static constexpr float kConfidence = 0.995f;
    static constexpr float kExpectedOutlierRatio = 0.5f;
    static constexpr unsigned kMinIterations = 20;
    static constexpr unsigned kIterationBudget = 1000;
    static constexpr float kMinRayAngle = 0.0872664626f;

    RobustEightPoint() : engine(0) { ransacController.minIterations = kMinIterations; }

    // True when a model with more than half of the n correspondences as
    // inliers was found; then E, U, V and bestInliers hold it.
    bool ransac(const EssentialCorrespondence* correspondences, uint32_t n) {
        if (n <= 8)
            return false;
        candidates.resize(0);
        for (uint32_t i = 0; i < n; ++i)
            candidates.push_back(i);
        Mat3 model;
        if (!ransacInternal(correspondences, model, n))
            return false;
        set(model);
        return true;
    }

    bool ransacInternal(const EssentialCorrespondence* c, Mat3& essential, uint32_t /*count*/) {
        const uint32_t n = uint32_t(candidates.size());
        if (n <= 8)
            return false;
        RANSAC& ctrl = ransacController;
        ctrl.minIterations = kMinIterations;
        ctrl.sampleSize = 8;
        ctrl.probability = kConfidence;
        ctrl.maxIterations = kIterationBudget;
        const unsigned M = ctrl.maxIterations != 0
                               ? std::min(ctrl.iterationsAboveMaxOutlierRatio, unsigned(float(kIterationBudget) * 1.1f))
                               : ctrl.iterationsAboveMaxOutlierRatio;
        ctrl.maxOutlierRatio =
            1.0f - std::pow(1.0f - std::pow(1.0f - ctrl.probability, 1.0f / float(M)), 1.0f / 8.0f);
        ctrl.update(kExpectedOutlierRatio);
        const uint32_t k = std::min(n - 8, 40u);
        const float threshold2 = kThreshold * kThreshold;

        bool found = false;
        uint32_t B = 0;
        float bestScore = 0.0f;
        Mat3 bestModel;
        uint32_t b = 0;
        float bestPreSum = 1000000.0f;
        Mat3 bestPreModel(Math::IdentityMatrix(3));
        uint32_t e = 16;
        float lastEvalSum = 1000000.0f;
        int z = 0;
        unsigned running = 0;
        const auto done = [&] { return running >= ctrl.numIterations && running >= ctrl.minIterations; };

        while (!done()) {
            samples.resize(0);
            for (uint32_t i = 0; i < n; ++i)
                samples.push_back(candidates[i]);
            for (uint32_t i = 0; i < k; ++i)
                samples.push_back(candidates[i]);
            for (uint32_t i = 0; i < n; ++i) {
                Common::RandDistributionUniform<int> draw(engine, int(n - i));
                const uint32_t j = uint32_t(draw());
                std::swap(samples[i], samples[i + j]);
            }
            for (uint32_t p = 0; p + 7 < n; p += 8) {
                if (done())
                    break;
                ++running;
                eightPoint.clear();
                for (uint32_t q = p; q < p + 8; ++q)
                    eightPoint.addObservation(c[samples[q]].obj(), c[samples[q]].img());
                Mat3 model;
                if (!eightPoint.compute(model))
                    continue;
                sampleInliers.resize(0);
                float s = 0.0f;
                for (uint32_t q = p + 8; q < p + 8 + k; ++q) {
                    const float err = sampsonError(model, c[samples[q]]);
                    if (threshold2 > err) {
                        sampleInliers.push_back(samples[q]);
                        s += err;
                    }
                }
                const uint32_t cnt = uint32_t(sampleInliers.size());
                if (cnt > b || (cnt == b && s < bestPreSum)) {
                    bestPreModel = model;
                    bestPreInliers = sampleInliers;
                    b = cnt;
                    bestPreSum = s;
                    z = 0;
                    continue;
                }
                if (++z <= 9)
                    continue;
                if (!(b > e || (b == e && lastEvalSum > bestPreSum)))
                    continue;
                Mat3 expanded = bestPreModel;
                const float q = expandInlierSet(c, candidates, bestPreInliers, expanded, working, threshold2);
                const uint32_t f = uint32_t(working.size());
                const uint32_t eOld = e;
                e = b;
                if (f > B || (f == B && (b > eOld || q < 0.999f * bestScore))) {
                    bestModel = expanded;
                    bestInliers = working;
                    B = f;
                    bestScore = q;
                    found = true;
                    ctrl.update(1.0f - float(f) / float(n));
                }
                z = 0;
                lastEvalSum = bestPreSum;
            }
        }
        if (!found)
            return false;
        essential = bestModel;
        return B > uint32_t((1.0f - kExpectedOutlierRatio) * float(n));
    }

    // Refits to the set and regrows it until it stops growing; the score is
    // the error sum of the last growth (of the last classification without one).
    float expandInlierSet(const EssentialCorrespondence* c, const List& candidateList, List& startSet, Mat3& model,
                          List& workingList, float threshold2) {
        workingList = startSet;
        List& other = startSet;
        float remembered = 0.0f, lastSum = 0.0f;
        for (;;) {
            eightPoint.clear();
            for (uint32_t i = 0; i < workingList.size(); ++i)
                eightPoint.addObservation(c[workingList[i]].obj(), c[workingList[i]].img());
            Mat3 fitted;
            if (!eightPoint.compute(fitted))
                break;
            other.resize(0);
            float sum = 0.0f;
            for (uint32_t i = 0; i < candidateList.size(); ++i) {
                const float err = sampsonError(fitted, c[candidateList[i]]);
                if (threshold2 > err) {
                    other.push_back(candidateList[i]);
                    sum += err;
                }
            }
            lastSum = sum;
            if (!(other.size() > workingList.size()))
                break;
            model = fitted;
            remembered = sum;
            workingList.swap(other);
        }
        return remembered > 0.0f ? remembered : lastSum;
    }

    static float sampsonError(const Mat3& E, const EssentialCorrespondence& corr) {
        const Vec3 x1(corr.obj()[0], corr.obj()[1], 1.0f), x2(corr.img()[0], corr.img()[1], 1.0f);
        const Vec3 Ex1 = E * x1;
        const Vec3 Etx2 = E.T() * x2;
        const float r = Math::dot(x2, Ex1);
        return r * r / (Ex1[0] * Ex1[0] + Ex1[1] * Ex1[1] + Etx2[0] * Etx2[0] + Etx2[1] * Etx2[1]);
    }

    EightPoint<float> eightPoint;
    List candidates, samples, sampleInliers, bestPreInliers, working, bestInliers;
    RANSAC ransacController;
    Common::RandEngine32 engine;
};

} // namespace CV
} // namespace AR
