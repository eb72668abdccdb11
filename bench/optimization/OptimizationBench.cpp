// BA-S/M/L: 10 poses and 1,000 points, 30 and 5,000, 100 and 20,000; each point seen 5 times with 0.5 px noise and 5 %
// outliers, Huber k = 2 px, two poses held. Ours (float and double, analytic Constraint2
// and automatic ADConstraint2Weight) against Ceres (autodiff angle-axis cost, DENSE_SCHUR for
// BA-S and SPARSE_SCHUR beyond, one thread). Counters: linearisations and factorisations (Ceres: steps), final cost
// (ours is the sum of rho, twice Ceres's cost) and factor fill. Plus the numeric block LDL
// on the BA-M and PG-1 patterns (LDL/0 and LDL/1) against Eigen's SimplicialLDLT with
// natural ordering.
#include "AR/Math/Optimization/LMSolver.h"

#include <Eigen/Geometry>
#include <Eigen/Sparse>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/manifold.h>
#include <ceres/rotation.h>

#include <chrono>
#include <random>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Optimization;

namespace {

// The scene generator and both projection functors share this value; if they differed, the
// residuals at the true scene would no longer be just noise and outliers.
constexpr double kFocal = 500.0;

// A solver-neutral problem in double. Ceres optimises a copy of these arrays in place, while
// OurProblem converts them to its own types.
struct Scene {
    std::vector<std::array<double, 6>> cameras; // angle-axis, translation (world to camera)
    std::vector<std::array<double, 3>> points;
    struct Obs {
        // Indices into cameras and points.
        int camera, point;
        double u, v;
    };
    std::vector<Obs> observations;
};

// Observations are projected from the true scene, and the returned scene holds them with a
// perturbed start. BM_Ours and BM_Ceres pass the same seed and so get the same problem. At least 5
// cameras are needed, because the window below takes a remainder by numCameras - 4.
Scene makeScene(int numCameras, int numPoints, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0), chance(0.0, 1.0);
    Scene truth, start;
    // Cameras are spread evenly with a slight turn about y. With 10 of them the y angle runs from
    // -0.05 to 0.04 and the x translation from -0.2 to 0.16. The points lie at z between 4 and 8,
    // well in front.
    for (int c = 0; c < numCameras; ++c)
        truth.cameras.push_back({0.02 * unit(rng), 0.1 * c / numCameras - 0.05, 0.02 * unit(rng),
                                 0.4 * c / numCameras - 0.2, 0.05 * unit(rng), 0.0});
    for (int i = 0; i < numPoints; ++i) truth.points.push_back({2 * unit(rng), 2 * unit(rng), 6 + 2 * unit(rng)});
    // Copied before the observations exist; these are appended to start while the projection keeps
    // reading truth.
    start = truth;
    for (int i = 0; i < numPoints; ++i) {
        // Each point is seen by five consecutive cameras. With 10 cameras, point 7 gives first = 7
        // % 6 = 1 and so cameras 1 to 5; the largest first is 5, which ends at camera 9.
        const int first = i % (numCameras - 4);
        for (int c = first; c < first + 5; ++c) {
            double q[3];
            ceres::AngleAxisRotatePoint(truth.cameras[c].data(), truth.points[i].data(), q);
            for (int k = 0; k < 3; ++k) q[k] += truth.cameras[c][3 + k];
            double u = kFocal * q[0] / q[2] + noise(rng), v = kFocal * q[1] / q[2] + noise(rng);
            // An outlier keeps its pixel noise and is moved by up to 30 px more along each axis.
            if (chance(rng) < 0.05) {
                u += 30 * unit(rng);
                v += 30 * unit(rng);
            }
            start.observations.push_back({c, i, u, v});
        }
    }
    // Cameras 0 and 1 keep their true values because the benchmarks hold them constant, which
    // fixes the frame and scale of the reconstruction. The others move by up to 0.002 per angle
    // component and 0.01 per translation component.
    for (int c = 2; c < numCameras; ++c)
        for (int k = 0; k < 6; ++k) start.cameras[c][k] += (k < 3 ? 0.002 : 0.01) * unit(rng);
    for (auto& p : start.points)
        for (double& x : p) x += 0.05 * unit(rng);
    return start;
}

// Pixel residual of a pinhole camera, left-increment Jacobian for the pose.
template <class P>
struct PixelProjection {
    // A constant of the residual, lifted to S without derivatives in the templated operator.
    Vector<P, 2> obs;
    template <class S>
    void operator()(Vector<S, 2>& r, const SE3<S>& T, const Vector<S, 3>& p) const {
        const Vector<S, 3> q = T * p;
        r[0] = S(kFocal) * q[0] / q[2] - S(obs[0]);
        r[1] = S(kFocal) * q[1] / q[2] - S(obs[1]);
    }
    // The analytic counterpart of the operator above: the same residual, plus the Jacobians.
    // Either Jacobian pointer may be null, and that block is then skipped, while r is written in
    // each case. A change to the residual has to be made in both.
    void evaluate(Vector<P, 2>& r, const SE3<P>& T, const Vector<P, 3>& p, Matrix<P, 2, 6>* JT,
                  Matrix<P, 2, 3>* Jp) const {
        const Vector<P, 3> q = T * p;
        const P iz = P(1) / q[2];
        r[0] = P(kFocal) * q[0] * iz - obs[0];
        r[1] = P(kFocal) * q[1] * iz - obs[1];
        const P f = P(kFocal) * iz;
        // The derivative of the pixel with respect to the camera-frame point q. For q = (1, 0, 5),
        // f is 100 and the first row is (100, 0, -20).
        const Matrix<P, 2, 3> d(f, P(0), -f * q[0] * iz, P(0), f, -f * q[1] * iz);
        if (JT) {
            // A small left rotation w moves q by w x q, which equals minus the skew matrix of q
            // times w. This matrix is that negated skew, so d * negSkew gives the rotation
            // columns.
            const Matrix<P, 3, 3> negSkew(P(0), q[2], -q[1], -q[2], P(0), q[0], q[1], -q[0], P(0));
            const Matrix<P, 2, 3> rot = d * negSkew;
            // Translation takes columns 0 to 2, where a left increment shifts q directly and the
            // block is d itself; rotation takes columns 3 to 5.
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j) {
                    (*JT)(i, j) = d(i, j);
                    (*JT)(i, 3 + j) = rot(i, j);
                }
        }
        // q changes with p through the rotation alone, so the point block is d times R.
        if (Jp) *Jp = d * T.rotation().matrix();
    }
};

struct CeresProjection {
    double u, v;
    template <class T>
    bool operator()(const T* cam, const T* pt, T* res) const {
        // The camera block holds the angle-axis in entries 0 to 2 and the translation in 3 to 5,
        // as makeScene lays it out. The residual has the same sign and scale as PixelProjection.
        T q[3];
        ceres::AngleAxisRotatePoint(cam, pt, q);
        for (int k = 0; k < 3; ++k) q[k] += cam[3 + k];
        res[0] = T(kFocal) * q[0] / q[2] - T(u);
        res[1] = T(kFocal) * q[1] / q[2] - T(v);
        return true;
    }
};

template <class P>
struct OurProblem {
    // The state that a solve changes, addressed by the camera and point indices of the
    // observations.
    std::vector<SE3<P>> poses;
    std::vector<Vector<P, 3>> points;
    // One functor per observation in the same order, so functors[k] belongs to observations[k].
    std::vector<PixelProjection<P>> functors;

    // Converts the double scene to P. With float the rounding of poses, points and pixels happens
    // here, once, before any solve.
    explicit OurProblem(const Scene& s) {
        for (const auto& c : s.cameras)
            poses.push_back(SE3<P>(SO3<P>::exp(Vector<P, 3>(P(c[0]), P(c[1]), P(c[2]))),
                                   Vector<P, 3>(P(c[3]), P(c[4]), P(c[5]))));
        for (const auto& p : s.points) points.push_back(Vector<P, 3>(P(p[0]), P(p[1]), P(p[2])));
        for (const auto& o : s.observations) functors.push_back({Vector<P, 2>(P(o.u), P(o.v))});
    }
};

template <class P, bool Automatic>
void BM_Ours(benchmark::State& state) {
    // The scene and its converted form are built once; each iteration then works on a copy of the
    // latter.
    const Scene scene = makeScene(int(state.range(0)), int(state.range(1)), 1);
    const OurProblem<P> initial(scene);
    // The same 2 px threshold as the HuberLoss in BM_Ceres.
    FixedHuberWeight<P> huber(P(2));
    LMSolver<P, SparseLinearSolver, TableKernel> lm;
    System<P> system;
    typename Solver<P>::Result r;
    for (auto _ : state) {
        // Copying the start and clearing the system stay out of the measured time. Adding the
        // constraints and solving are counted, as they are in BM_Ceres.
        state.PauseTiming();
        OurProblem<P> pb = initial;
        system.clear();
        state.ResumeTiming();
        // The template flag chooses between derivatives taken through the templated operator and
        // those from evaluate. Both branches are compiled in each instantiation, so the functor
        // has to support both.
        for (size_t k = 0; k < scene.observations.size(); ++k) {
            const auto& o = scene.observations[k];
            if (Automatic)
                system.template addAD<2>(pb.functors[k], pb.poses[o.camera], pb.points[o.point], &huber);
            else
                system.template add<2>(pb.functors[k], pb.poses[o.camera], pb.points[o.point], &huber);
        }
        // These are the two poses that makeScene leaves unperturbed.
        system.setConstant(pb.poses[0]);
        system.setConstant(pb.poses[1]);
        r = lm.solve(system);
    }
    // Set after the loop, so the counters describe the last solve and not an average.
    state.counters["linearisations"] = double(r.derivatives);
    state.counters["factorisations"] = double(r.inversions);
    state.counters["cost"] = double(r.error);
    state.counters["factorFillPct"] =
        100.0 * double(r.fillStats.factorFill.filledElements) / double(r.fillStats.factorFill.totalElements);
}
// BA-S, BA-M and BA-L: (poses, points).
#define AR_BA_SIZES ->Args({10, 1000})->Args({30, 5000})->Args({100, 20000})->Unit(benchmark::kMillisecond)
// The size macro starts with an arrow and continues the registration chain, so it has to follow
// Name directly. Its first argument reaches the benchmark as range(0), the poses, and the second
// as range(1), the points.
BENCHMARK_TEMPLATE(BM_Ours, float, false)->Name("BA/ours/float/Constraint2") AR_BA_SIZES;
BENCHMARK_TEMPLATE(BM_Ours, double, false)->Name("BA/ours/double/Constraint2") AR_BA_SIZES;
BENCHMARK_TEMPLATE(BM_Ours, float, true)->Name("BA/ours/float/ADConstraint2Weight") AR_BA_SIZES;
BENCHMARK_TEMPLATE(BM_Ours, double, true)->Name("BA/ours/double/ADConstraint2Weight") AR_BA_SIZES;

// One thread, 50 iterations; Eigen's sparse back end when SuiteSparse is missing.
ceres::Solver::Options ceresOptions(ceres::LinearSolverType type) {
    ceres::Solver::Options options;
    options.linear_solver_type = type;
    // The choice of sparse library is made at run time, so the same benchmark runs with either
    // build of Ceres.
    if (!ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE))
        options.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    options.num_threads = 1;
    options.max_num_iterations = 50;
    return options;
}

void ceresCounters(benchmark::State& state, const ceres::Solver::Summary& summary) {
    // Rejected steps count too, since each of them also cost a linear solve.
    state.counters["steps"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
    // Half the robust sum, left unscaled; double it before comparing with the cost counter of our
    // solver.
    state.counters["cost"] = summary.final_cost;
}

void BM_Ceres(benchmark::State& state) {
    const Scene scene = makeScene(int(state.range(0)), int(state.range(1)), 1);
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        state.PauseTiming();
        // Ceres writes its solution into the parameter arrays, so each iteration solves a fresh
        // copy of the scene.
        Scene s = scene;
        ceres::Problem::Options po;
        // All residual blocks share the one loss object on the stack below, which the problem must
        // therefore not delete.
        po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        ceres::HuberLoss loss(2.0);
        state.ResumeTiming();
        // The template sizes 2, 6, 3 are the residual, camera and point dimensions and must match
        // the order of the pointers passed last.
        for (const auto& o : s.observations)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresProjection, 2, 6, 3>(
                                         new CeresProjection{o.u, o.v}),
                                     &loss, s.cameras[o.camera].data(), s.points[o.point].data());
        // A block can be made constant once the problem knows it, so this follows the residual
        // loop.
        problem.SetParameterBlockConstant(s.cameras[0].data());
        problem.SetParameterBlockConstant(s.cameras[1].data());
        ceres::Solve(ceresOptions(state.range(0) <= 10 ? ceres::DENSE_SCHUR : ceres::SPARSE_SCHUR), &problem,
                     &summary);
    }
    ceresCounters(state, summary);
}
BENCHMARK(BM_Ceres)->Name("BA/ceres/double") AR_BA_SIZES;

// One linearisation of BA-S per residual: ours from the solver's linearisation timings (a
// solve limited to one linearisation), Ceres's Problem::Evaluate with the Jacobian.
template <bool Automatic>
void BM_OursLinearisation(benchmark::State& state) {
    // 1,000 points seen 5 times each give 5,000 residual blocks, the divisor of the counter below.
    const Scene scene = makeScene(10, 1000, 1);
    OurProblem<double> pb(scene);
    FixedHuberWeight<double> huber(2.0);
    System<double> system;
    for (size_t k = 0; k < scene.observations.size(); ++k) {
        const auto& o = scene.observations[k];
        if (Automatic)
            system.addAD<2>(pb.functors[k], pb.poses[o.camera], pb.points[o.point], &huber);
        else
            system.add<2>(pb.functors[k], pb.poses[o.camera], pb.points[o.point], &huber);
    }
    system.setConstant(pb.poses[0]);
    system.setConstant(pb.poses[1]);
    LMSolver<double, SparseLinearSolver, TableKernel> lm;
    // One update is enough here, since the first linearisation is the one being read.
    lm.maxUpdates = 1;
    // Without copying back, pb stays at its starting values and each iteration linearises at the
    // same point.
    lm.copyBackResults = false;
    double seconds = 0;
    for (auto _ : state) {
        // The benchmark's own time covers this whole solve; the counter takes the linearisation
        // part from the solver's timings instead.
        lm.solve(system);
        const auto& t = lm.getTimings().linearizations;
        // An empty timing list adds zero, which avoids reading a first element that is not there.
        seconds += t.empty() ? 0.0 : double(t[0]);
    }
    // Mean nanoseconds per observation: 1 ms per linearisation over 5,000 observations would show
    // as 200.
    state.counters["nsPerResidual"] =
        1e9 * seconds / double(state.iterations()) / double(scene.observations.size());
}
BENCHMARK_TEMPLATE(BM_OursLinearisation, false)->Name("Linearise/BA-S/ours/Constraint2");
BENCHMARK_TEMPLATE(BM_OursLinearisation, true)->Name("Linearise/BA-S/ours/ADConstraint2Weight");

void BM_CeresEvaluate(benchmark::State& state) {
    // Not const, because the problem takes mutable pointers into the cameras and points. The scene
    // must outlive the problem's use of them.
    Scene s = makeScene(10, 1000, 1);
    ceres::Problem::Options po;
    po.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(po);
    ceres::HuberLoss loss(2.0);
    for (const auto& o : s.observations)
        problem.AddResidualBlock(
            new ceres::AutoDiffCostFunction<CeresProjection, 2, 6, 3>(new CeresProjection{o.u, o.v}), &loss,
            s.cameras[o.camera].data(), s.points[o.point].data());
    double cost = 0;
    std::vector<double> residuals;
    ceres::CRSMatrix jacobian;
    double seconds = 0;
    // The problem is built before the loop, so just the evaluation is timed. Evaluate leaves the
    // parameters unchanged, and each pass sees the same point.
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        // The null argument skips the gradient. The default options apply the loss function, so
        // the Huber weighting is part of the measured work.
        problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, &residuals, nullptr, &jacobian);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    state.counters["nsPerResidual"] =
        1e9 * seconds / double(state.iterations()) / double(s.observations.size());
}
BENCHMARK(BM_CeresEvaluate)->Name("Linearise/BA-S/ceres");

// PG-1 and PG-2: pose graphs of (poses, edges), a chain plus loop edges to nearby poses,
// measurements with small noise, the start perturbed, the first pose held. The residual is
// the 6-D ln(Tij^-1 Ti^-1 Tj): ours through automatic differentiation with 12 lanes, Ceres
// on quaternion and translation manifolds with sparse normal Cholesky.
struct PoseGraph {
    std::vector<SE3<double>> poses;
    struct Edge {
        int i, j;
        // The pose of j seen from i, Ti^-1 Tj, with noise applied on the left.
        SE3<double> measured;
    };
    std::vector<Edge> edges;
};

// The first numPoses - 1 edges form the chain and the rest are loop edges, so numEdges must be at
// least numPoses - 1 for a connected graph. At least two poses are needed once there are loop
// edges, because of the remainder by numPoses - 1.
PoseGraph makePoseGraph(int numPoses, int numEdges, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    // Draws a random twist with components within plus or minus scale and maps it to a pose.
    auto noisy = [&](double scale) {
        Vector<double, 6> xi;
        for (int k = 0; k < 6; ++k) xi[k] = scale * unit(rng);
        return SE3<double>::exp(xi);
    };
    std::vector<SE3<double>> truth;
    for (int i = 0; i < numPoses; ++i) {
        // The poses climb a helix of radius 10. At 0.05 rad per pose a full turn takes about 126
        // poses and rises about 1.26.
        const double a = 0.05 * i;
        truth.push_back(SE3<double>(SO3<double>::exp(Vector<double, 3>(0, 0, a)),
                                    Vector<double, 3>(10 * std::cos(a), 10 * std::sin(a), 0.01 * i)));
    }
    PoseGraph g;
    for (int e = 0; e < numEdges; ++e) {
        // A loop edge starts at most at the last pose but one and reaches 2 to 21 poses ahead, cut
        // off at the last pose. With 500 poses, i = 498 ends at j = 499 and repeats a chain edge.
        // In each case i < j holds.
        int i = e < numPoses - 1 ? e : int(rng() % unsigned(numPoses - 1));
        int j = e < numPoses - 1 ? e + 1 : std::min(numPoses - 1, i + 2 + int(rng() % 20u));
        g.edges.push_back({i, j, noisy(0.01) * (truth[i].inverse() * truth[j])});
    }
    // Pose 0 starts at its true value because the benchmarks hold it there.
    for (int i = 0; i < numPoses; ++i) g.poses.push_back(i == 0 ? truth[0] : noisy(0.05) * truth[i]);
    return g;
}

struct RelativePose {
    SE3<double> measured;
    template <class S>
    void operator()(Vector<S, 6>& r, const SE3<S>& Ti, const SE3<S>& Tj) const {
        // Zero when the relative pose equals the measurement. The measured inverse is lifted to S
        // and adds no derivatives.
        r = SE3<S>::ln(SE3<S>(measured.inverse()) * (Ti.inverse() * Tj));
    }
};

struct CeresRelativePose {
    Eigen::Quaterniond qij;
    Eigen::Vector3d tij;
    template <class T>
    bool operator()(const T* qi, const T* ti, const T* qj, const T* tj, T* res) const {
        using Q = Eigen::Quaternion<T>;
        using V = Eigen::Matrix<T, 3, 1>;
        // The maps read the parameter blocks in place, with quaternions in Eigen's storage order
        // x, y, z, w.
        const Eigen::Map<const Q> Qi(qi), Qj(qj);
        const Eigen::Map<const V> Pi(ti), Pj(tj);
        // For unit quaternions the conjugate is the inverse; the manifold set in BM_CeresPoseGraph
        // keeps them at unit length.
        const Q Qrel = Qi.conjugate() * Qj;
        const V trel = Qi.conjugate() * (Pj - Pi);
        // Composes the inverse measurement with the relative pose: rotation Qm, and translation
        // the difference from tij turned back by the measured rotation.
        const Q Qinv = qij.conjugate().cast<T>();
        const Q Qm = Qinv * Qrel;
        const V tm = Qinv * (trel - tij.cast<T>());
        // Ceres expects w first, so the coefficients are reordered rather than passed from Eigen's
        // storage.
        const T q[4] = {Qm.w(), Qm.x(), Qm.y(), Qm.z()};
        T w[3];
        ceres::QuaternionToAngleAxis(q, w);
        const V wv(w[0], w[1], w[2]);
        const T theta2 = wv.squaredNorm();
        // u = V^-1 t with its series near zero, as the pose logarithm forms it.
        T k = T(1.0 / 12.0);
        // Below an angle of 1e-4 the constant 1/12, the limit of the closed form, is used. The
        // branch avoids 0/0 and the infinite derivative of sqrt at zero, which would spoil the
        // Jets. For theta = 1 the closed form gives about 0.0848, close to 1/12 = 0.0833.
        if (theta2 > T(1e-8)) {
            const T theta = ceres::sqrt(theta2), h = theta / T(2);
            k = (T(1) - h / ceres::tan(h)) / theta2;
        }
        // u = t - (w x t) / 2 + k w x (w x t); the inner cross product is kept because two terms
        // use it.
        const V wt = wv.cross(tm);
        const V u = tm - wt / T(2) + wv.cross(wt) * k;
        // Translation fills residuals 0 to 2 and rotation 3 to 5. No weighting is applied, so both
        // parts enter the cost as they are.
        for (int a = 0; a < 3; ++a) {
            res[a] = u[a];
            res[3 + a] = wv[a];
        }
        return true;
    }
};

void BM_OursPoseGraph(benchmark::State& state) {
    const PoseGraph initial = makePoseGraph(int(state.range(0)), int(state.range(1)), 4);
    // Built from the initial graph; the copies made in the loop keep the edge order, so
    // functors[k] matches g.edges[k].
    std::vector<RelativePose> functors;
    for (const auto& e : initial.edges) functors.push_back({e.measured});
    LMSolver<double, SparseLinearSolver, TableKernel> lm;
    System<double> system;
    Solver<double>::Result r;
    for (auto _ : state) {
        state.PauseTiming();
        PoseGraph g = initial;
        system.clear();
        state.ResumeTiming();
        for (size_t k = 0; k < g.edges.size(); ++k) system.addAD<6>(functors[k], g.poses[g.edges[k].i], g.poses[g.edges[k].j]);
        // The edges fix relative poses alone, so moving the whole graph rigidly would leave the
        // cost unchanged. Holding one pose removes that freedom.
        system.setConstant(g.poses[0]);
        r = lm.solve(system);
    }
    state.counters["linearisations"] = double(r.derivatives);
    state.counters["factorisations"] = double(r.inversions);
    state.counters["cost"] = double(r.error);
}
BENCHMARK(BM_OursPoseGraph)->Name("PG/ours/double/ADConstraint2")->Args({500, 1000})->Args({2500, 5000})->Unit(benchmark::kMillisecond);

void BM_CeresPoseGraph(benchmark::State& state) {
    const PoseGraph initial = makePoseGraph(int(state.range(0)), int(state.range(1)), 4);
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        state.PauseTiming();
        // Both vectors are filled completely before the problem takes pointers into them; growing
        // them later could move the elements and leave those pointers dangling.
        std::vector<Eigen::Quaterniond> q;
        std::vector<Eigen::Vector3d> t;
        for (const auto& p : initial.poses) {
            // The rotation is copied entry by entry, which does not depend on how either matrix
            // type stores its elements.
            const Matrix<double, 3, 3>& m = p.rotation().matrix();
            Eigen::Matrix3d e;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) e(a, b) = m(a, b);
            q.emplace_back(e);
            t.emplace_back(p.translation()[0], p.translation()[1], p.translation()[2]);
        }
        ceres::Problem::Options po;
        // One manifold object on the stack serves all the quaternions, so the problem must not
        // delete it.
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        ceres::EigenQuaternionManifold manifold;
        state.ResumeTiming();
        for (const auto& e : initial.edges) {
            const Matrix<double, 3, 3>& m = e.measured.rotation().matrix();
            Eigen::Matrix3d em;
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) em(a, b) = m(a, b);
            const Vector<double, 3>& mt = e.measured.translation();
            // After the 6 residuals the sizes 4, 3, 4, 3 stand for qi, ti, qj, tj, the parameter
            // order of CeresRelativePose and of the pointers below.
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresRelativePose, 6, 4, 3, 4, 3>(
                                         new CeresRelativePose{Eigen::Quaterniond(em), Eigen::Vector3d(mt[0], mt[1], mt[2])}),
                                     nullptr, q[e.i].coeffs().data(), t[e.i].data(), q[e.j].coeffs().data(),
                                     t[e.j].data());
        }
        // The manifold matches the x, y, z, w layout behind coeffs() and updates 4 numbers through
        // 3 degrees of freedom. It can be set once the residual blocks have registered the
        // quaternions.
        for (auto& qi : q) problem.SetManifold(qi.coeffs().data(), &manifold);
        // Holding the first pose takes two calls, as its rotation and translation are separate
        // blocks.
        problem.SetParameterBlockConstant(q[0].coeffs().data());
        problem.SetParameterBlockConstant(t[0].data());
        ceres::Solve(ceresOptions(ceres::SPARSE_NORMAL_CHOLESKY), &problem, &summary);
    }
    ceresCounters(state, summary);
}
BENCHMARK(BM_CeresPoseGraph)->Name("PG/ceres/double")->Args({500, 1000})->Args({2500, 5000})->Unit(benchmark::kMillisecond);

// A normal-equation pattern with random SPD values: block dimensions and the coupled pairs
// (i < j), in the order the solver's dimension sort gives.
struct LdlPattern {
    // The same symmetric matrix twice: A holds the blocks on and above the diagonal, eigen the
    // scalar lower triangle.
    CompressedBlockMatrix<double> A;
    Eigen::SparseMatrix<double> eigen;

    LdlPattern(const std::vector<unsigned>& blockDims, std::vector<std::pair<unsigned, unsigned>> couplings) {
        // Ordering by column and then row lets the loop below consume the couplings in one pass,
        // and puts duplicates side by side for unique. Repeated pairs do occur, since random loop
        // edges can coincide.
        std::sort(couplings.begin(), couplings.end(), [](const auto& x, const auto& y) {
            return x.second < y.second || (x.second == y.second && x.first < y.first);
        });
        couplings.erase(std::unique(couplings.begin(), couplings.end()), couplings.end());
        CompressedBlockMatrix<double>::IndexVec dims;
        for (unsigned d : blockDims) dims.push_back(d);
        AR::Common::Vector<Coordinate> nz;
        size_t next = 0;
        // Each column lists its coupled rows first and its diagonal block last. Couplings (0,2)
        // and (1,2) over three blocks give (0,0), (1,1), (0,2), (1,2), (2,2). Blocks without
        // couplings still get their diagonal.
        for (unsigned c = 0; c < dims.size(); ++c) {
            for (; next < couplings.size() && couplings[next].second == c; ++next)
                nz.push_back(Coordinate(couplings[next].first, c));
            nz.push_back(Coordinate(c, c));
        }
        A.init(dims, nz);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        // Scalar offset of each block: dimensions 3, 3, 6 give offsets 0, 3, 6 and n = 12.
        std::vector<unsigned> off(dims.size(), 0);
        unsigned n = 0;
        for (unsigned i = 0; i < dims.size(); ++i) {
            off[i] = n;
            n += dims[i];
        }
        std::vector<Eigen::Triplet<double>> triplets;
        for (unsigned c = 0; c < A.size(); ++c)
            for (unsigned k = A.p[c]; k < A.p[c + 1]; ++k) {
                const unsigned r = A.ind[k];
                for (unsigned i = 0; i < dims[r]; ++i)
                    for (unsigned j = 0; j < dims[c]; ++j) {
                        double v = 0.1 * u(rng);
                        // Diagonal blocks must be symmetric: entries above the diagonal are
                        // random, and those below copy the mirrored entry, which an earlier row
                        // has already written. The 100 on the diagonal dwarfs the other values, at
                        // most 0.1 in size.
                        if (r == c) v = (i == j) ? 100.0 : (i < j ? v : A.x[k][j * dims[c] + i]);
                        A.x[k][i * dims[c] + j] = v;
                        // Takes each upper-triangle entry once and stores it transposed, with the
                        // column offset as row, which gives the lower triangle that BM_EigenLDL
                        // reads.
                        if (off[r] + i <= off[c] + j) triplets.emplace_back(off[c] + j, off[r] + i, v);
                    }
            }
        eigen.resize(n, n);
        eigen.setFromTriplets(triplets.begin(), triplets.end());
    }
};

// 0: BA-M (points, then poses; a point couples with the 5 poses that see it). 1: PG-1.
LdlPattern makeLdlPattern(int which) {
    std::vector<unsigned> dims;
    std::vector<std::pair<unsigned, unsigned>> couplings;
    if (which == 0) {
        const Scene s = makeScene(30, 5000, 2);
        const unsigned nPoints = unsigned(s.points.size());
        dims.assign(nPoints, 3u);
        dims.resize(nPoints + s.cameras.size(), 6u);
        // Points take blocks 0 to 4999 and cameras 5000 to 5029, so point 7 seen by camera 3
        // becomes (7, 5003). The point index comes first and is the smaller one, as LdlPattern
        // needs.
        for (const auto& o : s.observations) couplings.push_back({unsigned(o.point), nPoints + unsigned(o.camera)});
    } else {
        const PoseGraph g = makePoseGraph(500, 1000, 2);
        dims.assign(g.poses.size(), 6u);
        for (const auto& e : g.edges)
            if (e.i != e.j) couplings.push_back({unsigned(std::min(e.i, e.j)), unsigned(std::max(e.i, e.j))});
    }
    return LdlPattern(dims, couplings);
}

void BM_OurLDL(benchmark::State& state) {
    LdlPattern pb = makeLdlPattern(int(state.range(0)));
    CompressedLDL<double, TableKernel> ldl;
    // The setup runs once outside the loop, so the timed part is the repeated numeric
    // factorisation of a fixed pattern.
    ldl.setup(pb.A);
    for (auto _ : state) benchmark::DoNotOptimize(ldl.compute(pb.A, 0.0, RegularizationMethod(0)));
    // Read after the loop, from the factor that the last compute left in ldl.
    state.counters["factorFillPct"] = 100.0 * double(ldl.m.calculateFill(false).filledElements) /
                                      double(ldl.m.calculateFill(false).totalElements);
}
BENCHMARK(BM_OurLDL)->Name("LDL/ours")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

void BM_EigenLDL(benchmark::State& state) {
    LdlPattern pb = makeLdlPattern(int(state.range(0)));
    Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::NaturalOrdering<int>> ldl;
    // The counterpart of setup in BM_OurLDL. The pattern does not change, so factorize can reuse
    // this analysis in each iteration.
    ldl.analyzePattern(pb.eigen);
    for (auto _ : state) {
        ldl.factorize(pb.eigen);
        // Using the status keeps the factorisation's result observable to the compiler.
        benchmark::DoNotOptimize(ldl.info());
    }
}
BENCHMARK(BM_EigenLDL)->Name("LDL/eigen")->DenseRange(0, 1)->Unit(benchmark::kMicrosecond);

} // namespace
