// NIST StRD non-linear regression problems solved from both certified starts, ours in
// double (ADConstraint1 over an additive Vector<double, N>) against Ceres (DENSE_QR, one
// thread). Counter "digits": the certified residual sum of squares matched, -log10 of the
// relative difference (15 for an exact match).
#include "AR/Math/Optimization/LMSolver.h"

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;

namespace {

// The exponential on every scalar the models meet (ad has no exp of its own).
inline double benchExp(double x) {
    return std::exp(x);
}
template <int N>
ad<double, N> benchExp(const ad<double, N>& a) {
    ad<double, N> r;
    r.v = std::exp(a.v);
    // The chain rule for exp: the derivative is exp(a) times that of a, so the value just stored
    // in r.v is reused for each lane.
    for (int k = 0; k < N; ++k) r.d[k] = r.v * a.d[k];
    return r;
}
// Overload resolution picks this version when Ceres evaluates a model with Jets, so one model
// template serves double, ad and Jet.
template <class T, int N>
ceres::Jet<T, N> benchExp(const ceres::Jet<T, N>& a) {
    return ceres::exp(a);
}

// There is no lower clamp: a sum eleven times the certified one has rel = 10 and yields -1. A
// relative difference of 1e-9 yields 9. The test on rel keeps log10 away from zero.
double digits(double rss, double certified) {
    const double rel = std::fabs(rss - certified) / certified;
    return rel > 0 ? std::min(15.0, -std::log10(rel)) : 15.0;
}

// Misra1a: y = b1 (1 - exp(-b2 x)).
struct Misra1a {
    static constexpr int N = 2;
    static constexpr double certifiedRss = 1.2455138894E-01;
    static const std::vector<std::pair<double, double>>& data() {
        // Pairs are (x, y), in the order the residual structs take them. The table is built once,
        // and the returned reference stays valid.
        static const std::vector<std::pair<double, double>> d = {
            {77.6, 10.07},   {114.9, 14.73}, {141.1, 17.94}, {190.8, 23.93}, {239.9, 29.61},
            {289.0, 35.18},  {332.8, 40.02}, {378.4, 44.82}, {434.8, 50.76}, {477.3, 55.05},
            {536.8, 61.01},  {593.1, 66.40}, {689.1, 75.47}, {760.0, 81.78}};
        return d;
    }
    // The benchmark argument, 0 or 1, indexes this list.
    static std::vector<std::array<double, N>> starts() { return {{500, 1e-4}, {250, 5e-4}}; }
    template <class S>
    static S model(const S* b, double x) {
        // Constants and x are lifted to S so that the arithmetic stays in one scalar type. With b
        // = (500, 1e-4) and x = 77.6 the model gives about 3.87 against a measured 10.07.
        return b[0] * (S(1) - benchExp(-b[1] * S(x)));
    }
};

// BoxBOD: y = b1 (1 - exp(-b2 x)).
struct BoxBOD {
    static constexpr int N = 2;
    static constexpr double certifiedRss = 1.1680088766E+03;
    static const std::vector<std::pair<double, double>>& data() {
        static const std::vector<std::pair<double, double>> d = {{1, 109}, {2, 149}, {3, 149},
                                                                 {5, 191}, {7, 213}, {10, 224}};
        return d;
    }
    static std::vector<std::array<double, N>> starts() { return {{1, 1}, {100, 0.75}}; }
    template <class S>
    static S model(const S* b, double x) {
        // From the start (1, 1) the exponential at x = 10 is about 4.5e-5, so that sample hardly
        // reacts to b2.
        return b[0] * (S(1) - benchExp(-b[1] * S(x)));
    }
};

// MGH09 (Kowalik and Osborne): y = b1 (x^2 + x b2) / (x^2 + x b3 + b4).
struct MGH09 {
    static constexpr int N = 4;
    static constexpr double certifiedRss = 3.0750560385E-04;
    static const std::vector<std::pair<double, double>>& data() {
        static const std::vector<std::pair<double, double>> d = {
            {4.0, 0.1957},    {2.0, 0.1947},    {1.0, 0.1735},    {0.5, 0.1600},
            {0.25, 0.0844},   {0.167, 0.0627},  {0.125, 0.0456},  {0.1, 0.0342},
            {0.0833, 0.0323}, {0.0714, 0.0235}, {0.0625, 0.0246}};
        return d;
    }
    static std::vector<std::array<double, N>> starts() { return {{25, 39, 41.5, 39}, {0.25, 0.39, 0.415, 0.39}}; }
    template <class S>
    static S model(const S* b, double x) {
        // x * x is formed in double first, since x carries no derivative. For the second start and
        // x = 1 this is 0.25 * 1.39 / 1.805, about 0.193, against a measured 0.1735.
        return b[0] * (S(x * x) + S(x) * b[1]) / (S(x * x) + S(x) * b[2] + b[3]);
    }
};

template <class Problem>
struct OurResidual {
    // The order matters: both benchmarks fill these by aggregate initialisation from (first,
    // second).
    double x, y;
    template <class S>
    void operator()(Vector<S, 1>& r, const Vector<S, Problem::N>& b) const {
        r[0] = S(y) - Problem::model(b.data(), x);
    }
};

template <class Problem>
struct CeresResidual {
    double x, y;
    template <class T>
    bool operator()(const T* b, T* r) const {
        // The same residual and sign as OurResidual, so both solvers minimise the same sum.
        r[0] = T(y) - Problem::model(b, x);
        return true;
    }
};

template <class Problem>
void BM_OursNist(benchmark::State& state) {
    const auto start = Problem::starts()[size_t(state.range(0))];
    std::vector<OurResidual<Problem>> residuals;
    for (const auto& d : Problem::data()) residuals.push_back({d.first, d.second});
    LMSolver<double, SparseLinearSolver, TableKernel> lm;
    System<double> system;
    Solver<double>::Result r;
    for (auto _ : state) {
        // The parameters are set afresh in each iteration, so no solve begins from the result of
        // the one before.
        Vector<double, Problem::N> b;
        for (int i = 0; i < Problem::N; ++i) b[i] = start[size_t(i)];
        // The system outlives the iteration while b does not, so the old constraints go before new
        // ones are added on the new b.
        system.clear();
        for (const auto& f : residuals) system.addAD<1>(f, b);
        r = lm.solve(system);
    }
    state.counters["digits"] = digits(double(r.error), Problem::certifiedRss);
    state.counters["linearisations"] = double(r.derivatives);
    state.counters["factorisations"] = double(r.inversions);
}

template <class Problem>
void BM_CeresNist(benchmark::State& state) {
    const auto start = Problem::starts()[size_t(state.range(0))];
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        std::array<double, Problem::N> b = start;
        ceres::Problem problem;
        // The problem takes ownership of each cost function, which in turn owns its functor, hence
        // the bare new. The null loss leaves plain squares.
        for (const auto& d : Problem::data())
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresResidual<Problem>, 1, Problem::N>(
                                         new CeresResidual<Problem>{d.first, d.second}),
                                     nullptr, b.data());
        ceres::Solver::Options options;
        options.linear_solver_type = ceres::DENSE_QR;
        options.num_threads = 1;
        ceres::Solve(options, &problem, &summary);
    }
    // Ceres reports half the sum of squares, so it is doubled before the comparison with the
    // certified value.
    state.counters["digits"] = digits(2 * summary.final_cost, Problem::certifiedRss);
    state.counters["steps"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
}

// DenseRange(0, 1) runs both starts. The macro supplies its own last semicolon, so its uses carry
// none. Names come out as NIST/Misra1a/ours.
#define AR_NIST(P)                                                                                 \
    BENCHMARK_TEMPLATE(BM_OursNist, P)->Name("NIST/" #P "/ours")->DenseRange(0, 1);                \
    BENCHMARK_TEMPLATE(BM_CeresNist, P)->Name("NIST/" #P "/ceres")->DenseRange(0, 1);
AR_NIST(Misra1a)
AR_NIST(BoxBOD)
AR_NIST(MGH09)

} // namespace
