// Dense references for the sparse measurement products: a random symmetric
// positive definite covariance, a dense H built block by block from the
// column rules of a test, and P H^T, H P H^T and the stacked Jacobian of a
// measurement compared with it in double precision.
#pragma once

#include "VIO/Measurement.h"
#include "VIO/State.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace VIO {
namespace Testing {

// e^T M^-1 e by Gaussian elimination in double (M symmetric positive definite).
template <int N>
double quadraticFormOfInverse(const double (&M)[N][N], const double* e) {
    double A[N][N + 1];
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) A[i][j] = M[i][j];
        A[i][N] = e[i];
    }
    for (int c = 0; c < N; ++c)
        for (int r = c + 1; r < N; ++r) {
            const double k = A[r][c] / A[c][c];
            for (int j = c; j <= N; ++j) A[r][j] -= k * A[c][j];
        }
    double x[N];
    for (int c = N - 1; c >= 0; --c) {
        double s = A[c][N];
        for (int j = c + 1; j < N; ++j) s -= A[c][j] * x[j];
        x[c] = s / A[c][c];
    }
    double q = 0;
    for (int i = 0; i < N; ++i) q += e[i] * x[i];
    return q;
}

// P = A A^T + 0.01 I with A uniform in [-0.1, 0.1].
inline void randomCovariance(State& st, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.1f, 0.1f);
    const int n = st.size();
    std::vector<float> A(size_t(n) * size_t(n));
    for (float& v : A) v = u(rng);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double sum = i == j ? 0.01 : 0.0;
            for (int k = 0; k < n; ++k) sum += double(A[size_t(i * n + k)]) * A[size_t(j * n + k)];
            st.P()(uint32_t(i), uint32_t(j)) = float(sum);
        }
}

// A dense rows x n Jacobian; blocks at a negative column are absent.
struct DenseH {
    int rows, n;
    std::vector<double> H;
    DenseH(int rows_, int n_) : rows(rows_), n(n_), H(size_t(rows_) * size_t(n_), 0.0) {}
    void put(int row, const float* J, int width, int col) {
        if (col < 0) return;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < width; ++k) H[size_t(row + r) * size_t(n) + size_t(col + k)] += J[r * width + k];
    }
    double operator()(int r, int c) const { return H[size_t(r) * size_t(n) + size_t(c)]; }
};

// The measurement's P H^T and H P H^T against P H^T and H (P H^T) of the dense H.
inline void expectProductsMatch(const IMeasurement& m, const State& st, const DenseH& H, double tol,
                                std::vector<float>* phtOut = nullptr, std::vector<float>* hphtOut = nullptr) {
    const int n = st.size(), d = m.dimension();
    std::vector<float> PHt(size_t(MAX_STATE_SIZE) * MAX_STATE_SIZE, 0.0f), HPHt(PHt.size(), 0.0f);
    MatView pht = viewOf(PHt.data(), n, d), hpht = viewOf(HPHt.data(), d, d);
    m.computePHt(pht, st);
    m.computeHPHt(hpht, pht, st);
    std::vector<double> dense(size_t(n) * size_t(d), 0.0);
    for (int i = 0; i < n; ++i)
        for (int r = 0; r < d; ++r) {
            double sum = 0;
            for (int k = 0; k < n; ++k) sum += double(st.P()(uint32_t(i), uint32_t(k))) * H(r, k);
            dense[size_t(i * d + r)] = sum;
            EXPECT_NEAR(pht(uint32_t(i), uint32_t(r)), sum, tol * std::max(1.0, std::fabs(sum))) << i << "," << r;
        }
    for (int r = 0; r < d; ++r)
        for (int q = 0; q < d; ++q) {
            double sum = 0;
            for (int k = 0; k < n; ++k) sum += H(r, k) * dense[size_t(k * d + q)];
            EXPECT_NEAR(hpht(uint32_t(r), uint32_t(q)), sum, tol * std::max(1.0, std::fabs(sum))) << r << "," << q;
        }
    if (phtOut) *phtOut = PHt;
    if (hphtOut) *hphtOut = HPHt;
}

// The stacked Jacobian rows first .. first + rows of H, made dense.
inline DenseH stackedRows(const Measurement& meas, int first, int rows, int n) {
    DenseH out(rows, n);
    for (const auto& b : meas.jacobianBlocks.blocks()) {
        if (b.row < first || b.row + b.rows > first + rows) continue;
        for (int r = 0; r < b.rows; ++r)
            for (int c = 0; c < b.cols; ++c)
                out.H[size_t((b.row - first + r) * n + b.col + c)] += meas.jacobianBlocks.data(b)[r * b.stride + c];
    }
    return out;
}

} // namespace Testing
} // namespace VIO
