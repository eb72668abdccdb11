// Value and Jacobian through ad against ceres::Jet with the same number of lanes: an SE3
// point projection (9 lanes: pose increment and point, float) and a relative-pose residual
// ln(Tij^-1 Ti^-1 Tj) (12 lanes: two pose increments, double). Both sides perturb the poses
// on the left, exp(delta) T.
#include "AR/Math/SE3.h"

#include <ceres/jet.h>
#include <ceres/rotation.h>
#include <benchmark/benchmark.h>

using namespace AR::Math;

namespace {

// The first three arguments go to the rotation and the last three to the translation. The
// derivative lanes below run the other way round: translation increment first, then rotation.
template <class T>
SE3<T> pose(T a, T b, T c, T x, T y, T z) {
    return SE3<T>(SO3<T>(Vector<T, 3>(a, b, c)), Vector<T, 3>(x, y, z));
}

void BM_Projection_Ours(benchmark::State& st) {
    const SE3<float> t = pose(0.1f, -0.2f, 0.3f, 0.5f, -0.2f, 3.0f);
    const Vec3F x(0.3f, -0.4f, 2.0f);
    for (auto _ : st) {
        benchmark::DoNotOptimize(t);
        // The six pose-increment lanes start at 0, so the point has to start at lane 6 to keep the
        // two sets of derivatives apart.
        const SE3<ad<float, 9>> ta = makeADSE3<9>(t, 0);
        Vector<ad<float, 9>, 3> xa;
        // Point coordinates are seeded in lanes 6, 7 and 8, and lane 8 is the last of the nine.
        for (int i = 0; i < 3; ++i) xa[i] = ad<float, 9>::variable(x[i], 6 + i);
        const Vector<ad<float, 9>, 2> uv = project(ta * xa);
        benchmark::DoNotOptimize(uv);
    }
}

void BM_Projection_Jet(benchmark::State& st) {
    using J = ceres::Jet<float, 9>;
    const SE3<float> t = pose(0.1f, -0.2f, 0.3f, 0.5f, -0.2f, 3.0f);
    const float x[3] = {0.3f, -0.4f, 2.0f};
    for (auto _ : st) {
        benchmark::DoNotOptimize(t);
        J u[3], w[3], xj[3], y[3], z[3];
        for (int i = 0; i < 3; ++i) {
            // The increments have value 0 and a unit derivative in their own lane, so the pose
            // keeps its value while the lanes collect the Jacobian at zero increment.
            u[i] = J(0.0f, i);
            w[i] = J(0.0f, 3 + i);
            xj[i] = J(x[i], 6 + i);
        }
        for (int i = 0; i < 3; ++i) {
            y[i] = J(t.translation()[i]);
            // Rotation and translation enter as plain scalars, so y = R x + t carries derivatives
            // only in the point lanes 6 to 8 at this stage.
            for (int k = 0; k < 3; ++k) y[i] += t.rotation().matrix()(i, k) * xj[k];
        }
        // At a zero angle Ceres takes its first-order branch, z = y + w x y, which avoids dividing
        // by the angle and still fills lanes 3 to 5.
        ceres::AngleAxisRotatePoint(w, y, z);
        // The translation increment is added after the rotation, which is what perturbing on the
        // left means: dR (R x + t) + u.
        for (int i = 0; i < 3; ++i) z[i] += u[i];
        J uv[2] = {z[0] / z[2], z[1] / z[2]};
        benchmark::DoNotOptimize(uv);
    }
}
BENCHMARK(BM_Projection_Ours);
BENCHMARK(BM_Projection_Jet);

void BM_RelativePose_Ours(benchmark::State& st) {
    const SE3<double> ti = pose(0.1, -0.2, 0.3, 0.5, -0.2, 3.0), tj = pose(0.15, -0.1, 0.35, 0.7, -0.1, 2.9);
    // The measurement is the exact relative pose of ti and tj, so the residual is zero up to
    // rounding and the logarithm is taken near the identity. It is built once, outside the timed
    // loop.
    const SE3<ad<double, 12>> tijInv(SE3<double>((ti.inverse() * tj).inverse()));
    for (auto _ : st) {
        benchmark::DoNotOptimize(ti);
        // Lanes 0 to 5 belong to ti and 6 to 11 to tj; overlapping offsets would sum the two
        // Jacobians.
        const SE3<ad<double, 12>> a = makeADSE3<12>(ti, 0), b = makeADSE3<12>(tj, 6);
        const Vector<ad<double, 12>, 6> r = SE3<ad<double, 12>>::ln(tijInv * a.inverse() * b);
        benchmark::DoNotOptimize(r);
    }
}

void BM_RelativePose_Jet(benchmark::State& st) {
    using J = ceres::Jet<double, 12>;
    const SE3<double> ti = pose(0.1, -0.2, 0.3, 0.5, -0.2, 3.0), tj = pose(0.15, -0.1, 0.35, 0.7, -0.1, 2.9);
    const SE3<double> tijInvD = (ti.inverse() * tj).inverse();
    // Writes dR R into r (row-major) and dR p + u into t, with translation lanes at lane..lane+2
    // and rotation lanes at lane+3..lane+5. For tj, lane is 6, so its rotation uses 9 to 11.
    auto perturbed = [](const SE3<double>& p, int lane, J r[9], J t[3]) {
        J w[3], dr[9];
        for (int i = 0; i < 3; ++i) w[i] = J(0.0, lane + 3 + i);
        // Ceres treats a bare pointer as column-major; the adapter makes it match the dr[i * 3 +
        // k] indexing below.
        ceres::AngleAxisToRotationMatrix(w, ceres::RowMajorAdapter3x3(dr));
        for (int i = 0; i < 3; ++i) {
            t[i] = J(0.0, lane + i);
            for (int k = 0; k < 3; ++k) t[i] += dr[i * 3 + k] * p.translation()[k];
            for (int j = 0; j < 3; ++j) {
                r[i * 3 + j] = J(0.0);
                for (int k = 0; k < 3; ++k) r[i * 3 + j] += dr[i * 3 + k] * p.rotation().matrix()(k, j);
            }
        }
    };
    for (auto _ : st) {
        benchmark::DoNotOptimize(ti);
        J ri[9], tiv[3], rj[9], tjv[3];
        perturbed(ti, 0, ri, tiv);
        perturbed(tj, 6, rj, tjv);
        // Ti^-1 Tj = (Ri^T Rj, Ri^T (tj - ti)), then Tij^-1 on the left
        J rel[9], trel[3], e[9], te[3];
        for (int i = 0; i < 3; ++i) {
            trel[i] = J(0.0);
            // The index k * 3 + i reads ri transposed, which is the inverse of a rotation.
            for (int k = 0; k < 3; ++k) trel[i] += ri[k * 3 + i] * (tjv[k] - tiv[k]);
            for (int j = 0; j < 3; ++j) {
                rel[i * 3 + j] = J(0.0);
                for (int k = 0; k < 3; ++k) rel[i * 3 + j] += ri[k * 3 + i] * rj[k * 3 + j];
            }
        }
        for (int i = 0; i < 3; ++i) {
            te[i] = J(tijInvD.translation()[i]);
            for (int k = 0; k < 3; ++k) te[i] += tijInvD.rotation().matrix()(i, k) * trel[k];
            for (int j = 0; j < 3; ++j) {
                e[i * 3 + j] = J(0.0);
                for (int k = 0; k < 3; ++k) e[i * 3 + j] += tijInvD.rotation().matrix()(i, k) * rel[k * 3 + j];
            }
        }
        J w[3];
        // The cast to const is needed for template deduction, because the Ceres function takes an
        // adapter over const elements.
        ceres::RotationMatrixToAngleAxis(ceres::RowMajorAdapter3x3(static_cast<const J*>(e)), w);
        // The translation is used directly, without the inverse left Jacobian of a full SE(3)
        // logarithm. Here te is zero and the rotation is the identity, so the value and first
        // derivatives agree with the full form.
        J r[6] = {te[0], te[1], te[2], w[0], w[1], w[2]};
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_RelativePose_Ours);
BENCHMARK(BM_RelativePose_Jet);

} // namespace
