// ns/op of the dense math core; each ours/Eigen pair shares inputs, so the ratio of the two
// rows is the figure to read. Reconstruction errors are reported as counters.
#include "AR/Math/LDL.h"
#include "AR/Math/LU.h"
#include "AR/Math/Optimization/TableKernel.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SVD.h"

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/SVD>
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace AR::Math;
using AR::Math::Optimization::TableKernel;

namespace {

// Row-major like ours, except for column vectors, which Eigen only stores column-major.
template <int R, int C>
using EM = Eigen::Matrix<float, R, C, (C == 1 && R != 1) ? Eigen::ColMajor : Eigen::RowMajor>;

// Draws uniform values from [-1, 1) in row order. A fixed seed gives the same matrix whenever the
// size is the same, which is how two benchmarks can work on equal inputs.
template <class M>
void fill(M& m, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1, 1);
    for (uint32_t i = 0; i < m.rows(); ++i)
        for (uint32_t j = 0; j < m.cols(); ++j) m(i, j) = d(gen);
}

// Copies by (row, column) index rather than by raw memory, so the result does not depend on how
// either library lays out its storage.
template <int N>
EM<N, N> toEigen(const Matrix<float, N, N>& m) {
    EM<N, N> e;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) e(i, j) = m(i, j);
    return e;
}

// --- products ---
template <int N>
void BM_Product_Ours(benchmark::State& st) {
    Matrix<float, N, N> a, b, c;
    fill(a, 1);
    fill(b, 2);
    for (auto _ : st) {
        // Makes the compiler assume a may have changed, so the product cannot be computed once and
        // moved out of the loop. The call on c keeps the result from being discarded as unused.
        benchmark::DoNotOptimize(a);
        c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
template <int N>
void BM_Product_Eigen(benchmark::State& st) {
    Matrix<float, N, N> a0, b0;
    fill(a0, 1);
    fill(b0, 2);
    EM<N, N> a = toEigen(a0), b = toEigen(b0), c;
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // By default Eigen evaluates a product into a temporary and then copies it. As c overlaps
        // neither input, noalias lets it write straight into c.
        c.noalias() = a * b;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_TEMPLATE(BM_Product_Ours, 3);
BENCHMARK_TEMPLATE(BM_Product_Eigen, 3);
BENCHMARK_TEMPLATE(BM_Product_Ours, 6);
BENCHMARK_TEMPLATE(BM_Product_Eigen, 6);
BENCHMARK_TEMPLATE(BM_Product_Ours, 9);
BENCHMARK_TEMPLATE(BM_Product_Eigen, 9);

template <int R, int K>
void BM_Transform_Ours(benchmark::State& st) {
    Matrix<float, R, K> a;
    Matrix<float, K, K> b;
    Matrix<float, R, R> c;
    fill(a, 3);
    fill(b, 4);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // Fills the R x R matrix c from the R x K matrix a and the K x K matrix b in one call; the
        // Eigen counterpart spells the work out as a * b followed by a multiplication with a
        // transposed.
        assignTransformMatrix(c, a, b);
        benchmark::DoNotOptimize(c);
    }
}
template <int R, int K>
void BM_Transform_Eigen(benchmark::State& st) {
    // The values come from Eigen's own generator, in the same [-1, 1] range as fill. The work of a
    // dense product depends on the sizes, not on the values.
    EM<R, K> a = EM<R, K>::Random();
    EM<K, K> b = EM<K, K>::Random();
    EM<R, R> c;
    // Holding the intermediate product in a named matrix lets both multiplications run with
    // noalias and without hidden temporaries.
    EM<R, K> ab;
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        ab.noalias() = a * b;
        c.noalias() = ab * a.transpose();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_TEMPLATE(BM_Transform_Ours, 3, 6);
BENCHMARK_TEMPLATE(BM_Transform_Eigen, 3, 6);
BENCHMARK_TEMPLATE(BM_Transform_Ours, 15, 15);
BENCHMARK_TEMPLATE(BM_Transform_Eigen, 15, 15);

// --- table kernels through their table pointer ---
template <int M, int N, int K>
void BM_Gemm_Table(benchmark::State& st) {
    std::vector<float> a(M * N, 0.5f), b(N * K, 0.25f), c(M * K);
    // The table is indexed by dimension minus one, so sizes 6, 3, 1 select entry [5][2][0].
    auto fn = TableKernel<float>::accumulateNegMultiplyTable[M - 1][N - 1][K - 1];
    // Hides the pointer's value from the optimiser, so the kernel is called indirectly, as through
    // a run-time lookup, and is not inlined.
    benchmark::DoNotOptimize(fn);
    for (auto _ : st) {
        fn(a.data(), b.data(), c.data());
        // The kernel writes through a raw pointer; the clobber makes the compiler treat that
        // memory as observed, so the stores have to happen.
        benchmark::ClobberMemory();
    }
}
template <int M, int N, int K>
void BM_Gemm_Eigen(benchmark::State& st) {
    EM<M, N> a = EM<M, N>::Constant(0.5f);
    EM<N, K> b = EM<N, K>::Constant(0.25f);
    EM<M, K> c;
    c.setZero();
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // c is not reset between iterations. For 6 x 6 x 6 its entries fall by 6 * 0.5 * 0.25 =
        // 0.75 a pass, until float rounding absorbs the step, so they stay finite however long the
        // run.
        c.noalias() -= a * b;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_TEMPLATE(BM_Gemm_Table, 6, 6, 6);
BENCHMARK_TEMPLATE(BM_Gemm_Eigen, 6, 6, 6);
BENCHMARK_TEMPLATE(BM_Gemm_Table, 3, 6, 6);
BENCHMARK_TEMPLATE(BM_Gemm_Eigen, 3, 6, 6);
BENCHMARK_TEMPLATE(BM_Gemm_Table, 6, 3, 1);
BENCHMARK_TEMPLATE(BM_Gemm_Eigen, 6, 3, 1);

template <int M, int N>
void BM_Symrank_Table(benchmark::State& st) {
    // Constant inputs make a * b symmetric, as a rank update of a symmetric matrix requires. With
    // N = 3 its entries are 3 * 0.5 * 0.25 = 0.375.
    std::vector<float> a(M * N, 0.5f), b(N * M, 0.25f), c(M * M);
    auto fn = TableKernel<float>::symmetricRankDowndateTable[M - 1][N - 1];
    benchmark::DoNotOptimize(fn);
    for (auto _ : st) {
        fn(a.data(), b.data(), c.data());
        benchmark::ClobberMemory();
    }
}
template <int M, int N>
void BM_Symrank_Eigen(benchmark::State& st) {
    EM<M, N> a = EM<M, N>::Constant(0.5f);
    EM<N, M> b = EM<N, M>::Constant(0.25f);
    EM<M, M> c;
    c.setZero();
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // Only the upper triangle is computed; the next statement mirrors it. That copy reads
        // above the diagonal and writes strictly below it, so using c on both sides does not
        // alias.
        c.template triangularView<Eigen::Upper>() -= a * b;
        c.template triangularView<Eigen::StrictlyLower>() = c.transpose();
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK_TEMPLATE(BM_Symrank_Table, 6, 3);
BENCHMARK_TEMPLATE(BM_Symrank_Eigen, 6, 3);
BENCHMARK_TEMPLATE(BM_Symrank_Table, 9, 6);
BENCHMARK_TEMPLATE(BM_Symrank_Eigen, 9, 6);

// --- rotations and poses ---
void enforceEigen(Eigen::Matrix3f& c) {
    // One first-order step back towards an orthonormal matrix: e is half the deviation of c c^T
    // from the identity. If c is a rotation scaled by 1.01, e is about 0.01005 on the diagonal and
    // the scale becomes about 0.99985, so the error shrinks quadratically.
    const Eigen::Matrix3f e = 0.5f * (c * c.transpose() - Eigen::Matrix3f::Identity());
    // Without noalias, Eigen evaluates e * c into a temporary first, which is needed because c is
    // also the destination.
    c -= e * c;
}

void BM_SO3Product_Ours(benchmark::State& st) {
    SO3<float> a(Vec3F(0.1f, 0.2f, 0.3f)), b(Vec3F(-0.3f, 0.1f, 0.2f));
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        SO3<float> c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
void BM_SO3Product_Eigen(benchmark::State& st) {
    // The angle and axis approximate the rotation vector (0.1, 0.2, 0.3): its length is about
    // 0.374 and its direction about (0.27, 0.53, 0.80). The matrix b does the same for (-0.3, 0.1,
    // 0.2).
    Eigen::Matrix3f a = Eigen::AngleAxisf(0.37f, Eigen::Vector3f(0.27f, 0.53f, 0.8f).normalized()).toRotationMatrix();
    Eigen::Matrix3f b = Eigen::AngleAxisf(0.37f, Eigen::Vector3f(-0.8f, 0.27f, 0.53f).normalized()).toRotationMatrix();
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        Eigen::Matrix3f c;
        c.noalias() = a * b;
        // The correction is inside the timed region, so this row measures the product plus one
        // re-orthonormalisation.
        enforceEigen(c);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_SO3Product_Ours);
BENCHMARK(BM_SO3Product_Eigen);

void BM_SO3Exp_Ours(benchmark::State& st) {
    Vec3F w(0.3f, -0.2f, 0.5f);
    for (auto _ : st) {
        benchmark::DoNotOptimize(w);
        SO3<float> r = SO3<float>::exp(w);
        benchmark::DoNotOptimize(r);
    }
}
void BM_SO3Exp_Eigen(benchmark::State& st) {
    Eigen::Vector3f w(0.3f, -0.2f, 0.5f);
    for (auto _ : st) {
        benchmark::DoNotOptimize(w);
        // The length is sqrt(0.09 + 0.04 + 0.25), about 0.6164. The division that follows needs it
        // to be non-zero; a zero vector would give NaN.
        const float n = w.norm();
        Eigen::Matrix3f r = Eigen::AngleAxisf(n, w / n).toRotationMatrix();
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SO3Exp_Ours);
BENCHMARK(BM_SO3Exp_Eigen);

void BM_AxisAngle_Ours(benchmark::State& st) {
    // The input comes from exp, so it is a proper rotation. Its angle of about 0.6164 is well away
    // from 0 and pi, where the axis is hard to recover.
    const Matrix33F r = SO3<float>::exp(Vec3F(0.3f, -0.2f, 0.5f)).matrix();
    for (auto _ : st) {
        benchmark::DoNotOptimize(r);
        Vec3F axis;
        float angle;
        matrix2AxisAngle(r, axis, angle);
        benchmark::DoNotOptimize(axis);
        benchmark::DoNotOptimize(angle);
    }
}
void BM_AxisAngle_Eigen(benchmark::State& st) {
    const Eigen::Matrix3f r = Eigen::AngleAxisf(0.6164f, Eigen::Vector3f(0.3f, -0.2f, 0.5f).normalized()).toRotationMatrix();
    for (auto _ : st) {
        benchmark::DoNotOptimize(r);
        // Eigen converts the matrix to a quaternion first and reads the axis and angle from that.
        Eigen::AngleAxisf aa(r);
        benchmark::DoNotOptimize(aa);
    }
}
BENCHMARK(BM_AxisAngle_Ours);
BENCHMARK(BM_AxisAngle_Eigen);

void BM_SE3Compose_Ours(benchmark::State& st) {
    SE3<float> a(SO3<float>(Vec3F(0.1f, 0.2f, 0.3f)), Vec3F(1, 2, 3));
    SE3<float> b(SO3<float>(Vec3F(-0.3f, 0.1f, 0.2f)), Vec3F(-1, 0.5f, 2));
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        SE3<float> c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
void BM_SE3Compose_Eigen(benchmark::State& st) {
    Eigen::Isometry3f a = Eigen::Isometry3f::Identity(), b = Eigen::Isometry3f::Identity();
    a.rotate(Eigen::AngleAxisf(0.37f, Eigen::Vector3f(0.27f, 0.53f, 0.8f).normalized()));
    // pretranslate applies the offset after the rotation, so the translation column is exactly (1,
    // 2, 3). With translate it would have been rotated first.
    a.pretranslate(Eigen::Vector3f(1, 2, 3));
    b.rotate(Eigen::AngleAxisf(0.37f, Eigen::Vector3f(-0.8f, 0.27f, 0.53f).normalized()));
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        Eigen::Isometry3f c = a * b;
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_SE3Compose_Ours);
BENCHMARK(BM_SE3Compose_Eigen);

void BM_SE3Points_Ours(benchmark::State& st) {
    const SE3<float> p(SO3<float>(Vec3F(0.1f, 0.2f, 0.3f)), Vec3F(1, 2, 3));
    std::vector<Vec3F> in(1000), out(1000);
    // Points run from the origin to (999, 499.5, -249.75). One iteration transforms all 1000, so
    // the reported time has to be divided by 1000 to get the cost per point.
    for (int i = 0; i < 1000; ++i) in[i] = Vec3F(float(i), 0.5f * i, -0.25f * i);
    for (auto _ : st) {
        for (int i = 0; i < 1000; ++i) out[i] = p * in[i];
        // Exposing the buffer's address and then clobbering memory forces the transformed points
        // to be written out; one without the other would not be enough.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
void BM_SE3Points_Eigen(benchmark::State& st) {
    Eigen::Isometry3f p = Eigen::Isometry3f::Identity();
    p.rotate(Eigen::AngleAxisf(0.37f, Eigen::Vector3f(0.27f, 0.53f, 0.8f).normalized()));
    p.pretranslate(Eigen::Vector3f(1, 2, 3));
    std::vector<Eigen::Vector3f> in(1000), out(1000);
    for (int i = 0; i < 1000; ++i) in[i] = Eigen::Vector3f(float(i), 0.5f * i, -0.25f * i);
    for (auto _ : st) {
        for (int i = 0; i < 1000; ++i) out[i] = p * in[i];
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SE3Points_Ours);
BENCHMARK(BM_SE3Points_Eigen);

// --- decompositions ---
template <int N>
void BM_SVD_Ours(benchmark::State& st) {
    Matrix<float, N, N> in;
    fill(in, 5);
    Matrix<float, N, N> a, v;
    Vector<float, N> w;
    for (auto _ : st) {
        // The decomposition overwrites a, so a fresh copy is taken in each iteration and its small
        // cost is part of the measured time.
        a = in;
        benchmark::DoNotOptimize(a);
        SVD<float, N, N>::jacobi(a, w, v, 3);
        benchmark::DoNotOptimize(w);
    }
    double err = 0;
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            double s = 0;
            // Rebuilds the input from the last iteration's factors as v^T diag(w) a: row k of v
            // and row k of a are the singular vector pair for w[k]. Summing in double keeps
            // rounding in the check itself out of the reported error.
            for (int k = 0; k < N; ++k) s += double(v(k, i)) * w[k] * a(k, j);
            err = std::max(err, std::fabs(s - in(i, j)));
        }
    st.counters["recon_err"] = err;
}
template <int N>
void BM_SVD_Eigen(benchmark::State& st) {
    Matrix<float, N, N> in0;
    fill(in0, 5);
    // This matrix has Eigen's default column-major layout, so the assignment from the row-major
    // result of toEigen reorders the elements.
    const Eigen::Matrix<float, N, N> in = toEigen(in0);
    Eigen::JacobiSVD<Eigen::Matrix<float, N, N>> svd;
    for (auto _ : st) {
        benchmark::DoNotOptimize(in);
        // Both full bases are requested, as the reconstruction after the loop needs U as well as
        // V.
        svd.compute(in, Eigen::ComputeFullU | Eigen::ComputeFullV);
        benchmark::DoNotOptimize(svd);
    }
    const Eigen::Matrix<float, N, N> back = svd.matrixU() * svd.singularValues().asDiagonal() * svd.matrixV().transpose();
    // The largest absolute entry of the difference is the same measure as in the other SVD
    // benchmark, so the two counters can be compared.
    st.counters["recon_err"] = double((back - in).cwiseAbs().maxCoeff());
}
BENCHMARK_TEMPLATE(BM_SVD_Ours, 3);
BENCHMARK_TEMPLATE(BM_SVD_Eigen, 3);
BENCHMARK_TEMPLATE(BM_SVD_Ours, 9);
BENCHMARK_TEMPLATE(BM_SVD_Eigen, 9);

// Builds a symmetric positive definite matrix of run-time size n. B^T B has no negative
// eigenvalues, and adding 1 to the diagonal lifts them all to at least 1, so the matrix is
// invertible and the factorisations below meet no zero pivot from a singular input.
Matrix<float, -1, -1> spd(int n, unsigned seed) {
    Matrix<float, -1, -1> b(n, n);
    fill(b, seed);
    Matrix<float, -1, -1> a = b.T() * b;
    for (int i = 0; i < n; ++i) a(i, i) += 1;
    return a;
}

void BM_LU9Inverse_Ours(benchmark::State& st) {
    Matrix<float, 9, 9> a(spd(9, 6));
    Matrix<float, 9, 9> inv;
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // The matrix is factored once per iteration and the factors are reused for the nine
        // solves.
        LU<float, 9> lu(a);
        for (int j = 0; j < 9; ++j) {
            Vector<float, 9> e, x;
            // Only entry j is set, so e being the j-th unit vector depends on a
            // default-constructed Vector being zero. The solution is then column j of the inverse.
            e[j] = 1;
            lu.solve(e, x);
            for (int i = 0; i < 9; ++i) inv(i, j) = x[i];
        }
        benchmark::DoNotOptimize(inv);
    }
}
void BM_LU9Inverse_Eigen(benchmark::State& st) {
    // Same size and seed as above, so both benchmarks invert the same matrix.
    const Eigen::Matrix<float, 9, 9> a = toEigen(Matrix<float, 9, 9>(spd(9, 6)));
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        Eigen::Matrix<float, 9, 9> inv = Eigen::PartialPivLU<Eigen::Matrix<float, 9, 9>>(a).inverse();
        benchmark::DoNotOptimize(inv);
    }
}
BENCHMARK(BM_LU9Inverse_Ours);
BENCHMARK(BM_LU9Inverse_Eigen);

template <int N>
void BM_LDL_Ours(benchmark::State& st) {
    // A template size of -1 means the dimension is chosen at run time from the registered
    // argument, 15 or 30; otherwise it is N itself.
    const int n = N == -1 ? int(st.range(0)) : N;
    Matrix<float, N, N> a;
    // The matrix gets its size before the assignment, which matters for the dynamic case where the
    // type does not fix it.
    a.sizeIfOwner(n, n);
    a = spd(n, 7);
    Vector<float, N> b, x;
    // Has to be a compile-time branch so that resize is instantiated only for the dynamic vector;
    // b needs its n elements before the loop below writes them.
    if constexpr (N == -1) b.resize(n);
    for (int i = 0; i < n; ++i) b[i] = 1;
    LDL<float, N> ldl;
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        // Factorisation and solve are timed together, and the factors are recomputed in each
        // iteration.
        ldl.compute(a, 0.0f, REGULARIZATION_ADDITIVE);
        ldl.solve(b, x);
        benchmark::DoNotOptimize(x);
    }
}
template <int N>
void BM_LDL_Eigen(benchmark::State& st) {
    const int n = N == -1 ? int(st.range(0)) : N;
    const Matrix<float, -1, -1> a0 = spd(n, 7);
    Eigen::Matrix<float, N, N> a(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) a(i, j) = a0(i, j);
    Eigen::Matrix<float, N, 1> b = Eigen::Matrix<float, N, 1>::Ones(n), x(n);
    // Passing n allocates the solver's storage up front. With x sized as well, the dynamic variant
    // does not grow these buffers inside the timed loop.
    Eigen::LDLT<Eigen::Matrix<float, N, N>> ldlt(n);
    for (auto _ : st) {
        benchmark::DoNotOptimize(a);
        ldlt.compute(a);
        x = ldlt.solve(b);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK_TEMPLATE(BM_LDL_Ours, 6);
BENCHMARK_TEMPLATE(BM_LDL_Eigen, 6);
BENCHMARK_TEMPLATE(BM_LDL_Ours, 8);
BENCHMARK_TEMPLATE(BM_LDL_Eigen, 8);
BENCHMARK_TEMPLATE(BM_LDL_Ours, 9);
BENCHMARK_TEMPLATE(BM_LDL_Eigen, 9);
// Registers two rows, n = 15 and n = 30, which the function reads through range(0).
BENCHMARK_TEMPLATE(BM_LDL_Ours, -1)->Arg(15)->Arg(30);
BENCHMARK_TEMPLATE(BM_LDL_Eigen, -1)->Arg(15)->Arg(30);

void BM_InvSqrt2_Ours(benchmark::State& st) {
    // Symmetric with determinant 1.75 and eigenvalues of about 2.21 and 0.79. Both are positive,
    // so a real inverse square root exists.
    const Matrix22F m(2, 0.5f, 0.5f, 1);
    Matrix22F out;
    for (auto _ : st) {
        benchmark::DoNotOptimize(m);
        matrixInvSqrt(m, out, true);
        benchmark::DoNotOptimize(out);
    }
}
void BM_InvSqrt2_Eigen(benchmark::State& st) {
    Eigen::Matrix2f m;
    m << 2, 0.5f, 0.5f, 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(m);
        // The solver computes eigenvectors by default, and operatorInverseSqrt needs them to form
        // V D^(-1/2) V^T. The decomposition is therefore part of the measured time.
        Eigen::Matrix2f out = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2f>(m).operatorInverseSqrt();
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_InvSqrt2_Ours);
BENCHMARK(BM_InvSqrt2_Eigen);

} // namespace
