// The mapper's optimisers against Ceres 2.1 (one thread, same residuals, same
// constant poses, quaternion-plus-translation manifold for the poses):
// - LocalBA: 32 keyframes, 16 of them moving, 3000 points seen 8 times each,
//   0.5 px noise, 5 iterations; ours BA::prepare plus the solve, Ceres the
//   problem build plus SPARSE_SCHUR. Residual: the whitened reprojection of
//   the bundle adjuster (the whitening and measurements taken from our cost
//   records).
// - DWO: the DWO problem of the same map's newest 13 keyframes (3 inner), its
//   reprojections on the normalised plane and its relative-pose terms; both
//   sides plain least squares (our robust update off) so that the costs compare.
// - ICPPoses: the ICP bundle adjuster's pose solve over 100 keyframes with
//   cached pair measurements (each keyframe with its next four), ours through
//   SFMD (adaptive Tukey, as the task runs it), Ceres plain.
// Counters: "cost", the plain sum of squared residuals at the end, on both sides.
//
// ICP: evaluate plus accumulate of the depth-map constraint, 10 000 points
// against a 640 x 480 16-bit depth map, ours (own path and the vision-library
// kernel) against the same loop written with Eigen 3.4; counter "points/s".
#include "SLAM/Mapper/MapOptimizer/BA.h"
#include "SLAM/Mapper/MapOptimizer/DWO.h"
#include "SLAM/Mapper/ICPBundleAdjusterSyncTask.h"
#include "SLAM/Mapper/SFMD.h"

#include "../../CV/test/Geometry/ICPScene.h"
#include "SourceMapFixtures.h"

#include "AR/CV/ICPPoseConstraint.h"
#include "AR/Common/Logger.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/manifold.h>
#include <ceres/rotation.h>

#include <cmath>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapOptimizer::BA;
using SLAM::Mapper::MapOptimizer::DWO;

namespace {

// Runs the same least-squares problems through the SLAM optimisers and through Ceres, and one ICP
// loop through the constraint class and through Eigen, so that time and result can be set side by
// side. Scene, PoseRing and ICPData are built once and shared by both sides of a comparison. Our
// bundle adjusters work on the scene's live keyframes and points, so Scene::restore() must put the
// start values back before a run, while Ceres works on its own double copies. The BA and DWO
// functors for Ceres are filled from the cost records of prepare(), which therefore has to come
// first.
struct Quiet {
    // The object declared together with the type runs this during static initialisation, so the
    // log level is already set when the first benchmark builds its scene.
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR); }
} quiet;

// The map of the optimiser benchmarks: a row of keyframes along x, each point
// seen by 8 consecutive keyframes.
struct Scene {
    // Members are initialised in the order of declaration and the map's initialiser takes config,
    // so config must stay above map. Destruction runs the other way round and lets the keyframe
    // and point handles go before the map.
    Config_Vesk config;
    MapPtr map{SourceMap::create(config, nullptr)};
    CameraVectorPtr rig = stereoRig(400.f);
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<SourceMapPoint::Ptr> points;
    std::vector<Pose> startPoses;
    std::vector<AR::Math::Vec3F> startPoints;

    // The steps depend on their order: keyframes and points are placed and observed first, then
    // disturbed, and the snapshot for restore() is taken last. numKeyframes must be at least 8,
    // since each point needs eight keyframes in a row.
    Scene(int numKeyframes, int numPoints, int moving) {
        map->initCameras(rig);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> unit(-1.f, 1.f);
        std::normal_distribution<float> noise(0.f, 0.5f);
        for (int i = 0; i < numKeyframes; ++i) {
            KeyframeRecipe s;
            // The unique id equals the index in keyframes. The Ceres benchmarks use this id to
            // index their pose vectors, so the two must stay equal.
            s.uid = static_cast<unsigned short>(i);
            s.camera = keyframeCamera(rig, 0);
            s.cameraToWorld = poseAt(0.2f * i, 0.05f * std::sin(0.3f * i), 0.f,
                                     AR::Math::Vec3F(0.01f * std::sin(float(i)), 0.01f * std::cos(float(i)), 0.f));
            keyframes.push_back(addKeyframe(*map, s));
        }
        for (int j = 0; j < numPoints; ++j) {
            // With 32 keyframes there are 25 windows of eight: point 24 is seen by keyframes 24 to
            // 31, and point 25 starts again at keyframe 0. A larger divisor would let the window
            // run past the end of keyframes.
            const int first = j % (numKeyframes - 7);
            // The eight keyframes of a window stand 0.2 apart, so 7 * 0.2 / 2 = 0.7 is the middle
            // of the window in x, and the point is drawn around it. Its depth lies between 4 and
            // 7.
            const AR::Math::Vec3F x(0.2f * first + 0.7f + 1.2f * unit(rng), unit(rng), 5.5f + 1.5f * unit(rng));
            auto p = addPoint(*map, x);
            for (int k = first; k < first + 8; ++k)
                observe(*keyframes[size_t(k)], *p, 400.f, AR::Math::Vec2F(noise(rng), noise(rng)));
            points.push_back(p);
        }
        map->getMapVoter().update(map.get());
        // The newest keyframes move and start perturbed, the points too.
        for (int i = numKeyframes - moving; i < numKeyframes; ++i) {
            // The first three entries reach 0.01 and the last three 0.002, applied from the left
            // to the current pose. With 32 keyframes and moving = 16, indices 16 to 31 are
            // disturbed and 0 to 15 stay as built.
            const AR::Math::Vector<float, 6> twist(0.01f * unit(rng), 0.01f * unit(rng), 0.01f * unit(rng),
                                                   0.002f * unit(rng), 0.002f * unit(rng), 0.002f * unit(rng));
            keyframes[size_t(i)]->setPose(Pose::exp(twist) * keyframes[size_t(i)]->getPose());
        }
        for (auto& p : points) p->position = p->position + AR::Math::Vec3F(0.02f * unit(rng), 0.02f * unit(rng), 0.02f * unit(rng));
        // Taken after the disturbance, so restore() leads back to the disturbed start and not to
        // the map as it was observed.
        for (const auto& k : keyframes) startPoses.push_back(k->getPose());
        for (const auto& p : points) startPoints.push_back(p->getPosition());
        // The keys are the addresses of the points, which the handles in points keep alive for as
        // long as the scene exists.
        for (size_t j = 0; j < points.size(); ++j) pointIndex[points[j].get()] = j;
    }
    // Our solvers change the keyframes and points in place. Without this call before each run, the
    // second iteration would start from a solved map and its time and cost would mean something
    // else.
    void restore() {
        for (size_t i = 0; i < keyframes.size(); ++i) keyframes[i]->setPose(startPoses[i]);
        for (size_t j = 0; j < points.size(); ++j) points[j]->position = startPoints[j];
    }
    // The index of a point in points.
    size_t indexOf(const SourceMapPoint* p) const { return pointIndex.at(p); }
    std::unordered_map<const SourceMapPoint*, size_t> pointIndex;

    // Every keyframe, newest first, and every point.
    void allSlice(SourceMapSlice& slice) const {
        // The caller reuses one slice over its iterations, so the old content has to go first. The
        // reverse walk then adds 31, 30 and so on down to 0, which puts the disturbed keyframes at
        // the front, where the bundle adjuster's limit of movable keyframes applies.
        slice.reset(map.get());
        for (auto it = keyframes.rbegin(); it != keyframes.rend(); ++it) slice.addKeyframe((*it)->getId());
        for (const auto& p : points) slice.addMapPoint(p->getId());
    }
};

// These numbers have counterparts elsewhere. 32 is the whole of localScene(), 16 is both the count
// of keyframes it disturbs and the count BM_LocalBA_Ceres leaves free, and 5 is the iteration
// limit passed to ceresOptions(). Changing one side alone makes the costs incomparable. The weight
// flags are off because the Ceres blocks carry no loss function.
void configureLocal(BA& ba) {
    ba.mMaxKeyframes = 32;
    ba.mMaxMovableKeyframes = 16;
    ba.mSemiConstantNumObs = 5;
    ba.mSemiConstantRatio = 0.6f;
    ba.mUseOnlyInSliceObservation = true;
    ba.mUseStereoObservations = true;
    BA::Solver& s = ba.mSolver;
    s.innerLoops = true;
    s.initialRegularization = 1.f;
    s.deltaInfThreshold = 1e-5f;
    s.relErrorThreshold = 1e-5f;
    s.deltaErrorThreshold = 0.f;
    s.maxIterations = 5;
    s.timeOut = 0.f;
    s.estimateWeights = s.estimateWeightsOnTrial = false;
}

// Quaternion and translation of a world-to-camera pose, the Ceres parameters.
struct CeresPose {
    // Eigen stores the coefficients as x, y, z, w, and q.coeffs().data() is the pointer Ceres
    // receives. EigenQuaternionManifold and the Eigen::Map in the functors read that order;
    // ceres::QuaternionManifold would take the first value for w.
    Eigen::Quaterniond q;
    Eigen::Vector3d t;
    explicit CeresPose(const Pose& p) {
        Eigen::Matrix3d r;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) r(a, b) = p.rotation().matrix()(a, b);
        q = Eigen::Quaterniond(r);
        t = Eigen::Vector3d(p.translation()[0], p.translation()[1], p.translation()[2]);
    }
};

// The Ceres side of one run: the scene's start values as Ceres parameters and
// an empty problem that does not own the shared quaternion manifold.
struct CeresRun {
    // Ceres keeps raw pointers into these two vectors. They are filled completely in the
    // constructor and must not grow or be replaced once a residual block has been added.
    std::vector<CeresPose> poses;
    std::vector<Eigen::Vector3d> points;
    ceres::Problem problem;
    ceres::EigenQuaternionManifold manifold;
    explicit CeresRun(const Scene& s) : problem(options()) {
        for (const Pose& p : s.startPoses) poses.emplace_back(p);
        for (const auto& x : s.startPoints) points.emplace_back(x[0], x[1], x[2]);
    }
    static ceres::Problem::Options options() {
        ceres::Problem::Options po;
        // One manifold serves all poses and is a plain member of CeresRun. A problem that owned it
        // would delete an object that did not come from new.
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        return po;
    }
};

ceres::Solver::Options ceresOptions(int iterations) {
    ceres::Solver::Options o;
    o.linear_solver_type = ceres::SPARSE_SCHUR;
    // SuiteSparse is an optional part of a Ceres build. Without it the Eigen backend does the same
    // SPARSE_SCHUR solve, so a time may come from either backend, depending on the machine.
    if (!ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE))
        o.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
    o.num_threads = 1;
    o.max_num_iterations = iterations;
    o.initial_trust_region_radius = 1.0; // our initial regularisation 1
    return o;
}

// The bundle adjuster's residual: L (pi(R X + t) - m), w = max(1/z, 0.001).
struct CeresWhitenedProjection {
    double m[2];
    double L[4];
    template <class T>
    bool operator()(const T* q, const T* t, const T* x, T* r) const {
        const Eigen::Map<const Eigen::Quaternion<T>> Q(q);
        const Eigen::Matrix<T, 3, 1> X = Q * Eigen::Map<const Eigen::Matrix<T, 3, 1>>(x) +
                                         Eigen::Map<const Eigen::Matrix<T, 3, 1>>(t);
        T w = T(1) / X[2];
        // Written as a negated comparison so that NaN ends up here too. A depth of 2000 gives
        // 0.0005 and is raised to 0.001; a point behind the camera at -1 gives -1 and gets 0.001
        // as well. The constant carries no derivative, so the depth then drops out of the
        // Jacobian.
        if (!(w >= T(0.001))) w = T(0.001);
        const T e0 = X[0] * w - T(m[0]), e1 = X[1] * w - T(m[1]);
        r[0] = T(L[0]) * e0 + T(L[1]) * e1;
        r[1] = T(L[2]) * e0 + T(L[3]) * e1;
        return true;
    }
};

// The plain sum of squared residuals of our prepared problem at the current state.
double ourPlainCost(const BA& ba) {
    double sum = 0;
    // Cost records and active measurements run in parallel, index by index. The poses and points
    // are read from the live map, so the sum describes the state at the time of the call and
    // belongs after the last solve.
    for (uint32_t i = 0; i < ba.mActiveMeasurements.size(); ++i) {
        const auto& m = ba.mActiveMeasurements[i];
        AR::Math::Vector<float, 2> r;
        ba.mProjectionCosts[i].evaluate(r, m.keyframe->getPose(), m.mapPoint->getPosition(), nullptr, nullptr);
        sum += double(r[0]) * r[0] + double(r[1]) * r[1];
    }
    return sum;
}

// Built by whichever benchmark asks first, ahead of its timed loop. Sharing it gives both sides
// the same noise and the same start.
Scene& localScene() {
    static Scene scene(32, 3000, 16);
    return scene;
}

// Restoring the scene and refilling the slice happen with the clock stopped. prepare() has to
// follow restore() so that it starts from the reset poses. The cost is taken once after the loop,
// from the state the last solve left in the scene.
void BM_LocalBA_Ours(benchmark::State& state) {
    Scene& s = localScene();
    BA ba;
    configureLocal(ba);
    SourceMapSlice slice;
    BA::Result r;
    for (auto _ : state) {
        state.PauseTiming();
        s.restore();
        s.allSlice(slice);
        state.ResumeTiming();
        ba.prepare(slice, KeyframeId(KeyframeId::UniqueId(0)), false, nullptr, nullptr);
        r = ba.mSolver.solve(ba.mSystem);
    }
    state.counters["cost"] = ourPlainCost(ba);
    state.counters["iterations"] = double(r.inversions);
    state.counters["constraints"] = double(ba.mActiveMeasurements.size());
}
BENCHMARK(BM_LocalBA_Ours)->Name("LocalBA/ours")->Unit(benchmark::kMillisecond);

// prepare() runs once and untimed, to supply the cost records, and the solver of ba is not called.
// The scene therefore keeps its start values during the loop, and a new CeresRun per iteration is
// all the reset that is needed.
void BM_LocalBA_Ceres(benchmark::State& state) {
    Scene& s = localScene();
    // Whitening, measurements and constant poses as our bundle adjuster prepares them.
    BA ba;
    configureLocal(ba);
    SourceMapSlice slice;
    s.restore();
    s.allSlice(slice);
    ba.prepare(slice, KeyframeId(KeyframeId::UniqueId(0)), false, nullptr, nullptr);
    std::vector<CeresWhitenedProjection> functors;
    for (uint32_t i = 0; i < ba.mActiveMeasurements.size(); ++i) {
        const auto& c = ba.mProjectionCosts[i];
        functors.push_back({{c.measurement[0], c.measurement[1]},
                            {c.invSqrtCov(0, 0), c.invSqrtCov(0, 1), c.invSqrtCov(1, 0), c.invSqrtCov(1, 1)}});
    }
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        state.PauseTiming();
        CeresRun run(s);
        std::vector<CeresPose>& poses = run.poses;
        std::vector<Eigen::Vector3d>& points = run.points;
        ceres::Problem& problem = run.problem;
        ceres::EigenQuaternionManifold& manifold = run.manifold;
        state.ResumeTiming();
        for (uint32_t i = 0; i < ba.mActiveMeasurements.size(); ++i) {
            const auto& m = ba.mActiveMeasurements[i];
            const int k = m.keyframe->getId().getUniqueId().get();
            const size_t j = s.indexOf(m.mapPoint);
            // The template numbers are 2 residuals and then the block sizes 4, 3 and 3 for
            // quaternion, translation and point, in the order of the functor's arguments and of
            // the pointers at the end. The null loss leaves the squares as they are. By default
            // the problem deletes the cost function, which deletes its functor.
            problem.AddResidualBlock(
                new ceres::AutoDiffCostFunction<CeresWhitenedProjection, 2, 4, 3, 3>(new CeresWhitenedProjection(functors[i])),
                nullptr, poses[size_t(k)].q.coeffs().data(), poses[size_t(k)].t.data(), points[j].data());
        }
        // Ceres stops the program when a manifold is set on a block it does not know. No check is
        // made here because the point windows start at 0 to 24 and reach keyframe 31, so each of
        // the 32 keyframes has observations.
        for (size_t k = 0; k < poses.size(); ++k) {
            problem.SetManifold(poses[k].q.coeffs().data(), &manifold);
            // The slice lists the newest first: the 16 oldest are held.
            if (k < 16) {
                problem.SetParameterBlockConstant(poses[k].q.coeffs().data());
                problem.SetParameterBlockConstant(poses[k].t.data());
            }
        }
        ceres::Solve(ceresOptions(5), &problem, &summary);
    }
    // Ceres reports half the sum of squares, while ourPlainCost() adds the squares without the
    // half. A final_cost of 50 is therefore shown as 100.
    state.counters["cost"] = 2 * summary.final_cost;
    state.counters["iterations"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
}
BENCHMARK(BM_LocalBA_Ceres)->Name("LocalBA/ceres")->Unit(benchmark::kMillisecond);

// ---- DWO ----

struct CeresPlaneProjection {
    // The measured position on the plane z = 1. The residual stays in these units, without the
    // whitening and without the lower bound on the inverse depth that CeresWhitenedProjection
    // applies.
    double m[2];
    template <class T>
    bool operator()(const T* q, const T* t, const T* x, T* r) const {
        const Eigen::Map<const Eigen::Quaternion<T>> Q(q);
        const Eigen::Matrix<T, 3, 1> X = Q * Eigen::Map<const Eigen::Matrix<T, 3, 1>>(x) +
                                         Eigen::Map<const Eigen::Matrix<T, 3, 1>>(t);
        r[0] = X[0] / X[2] - T(m[0]);
        r[1] = X[1] / X[2] - T(m[1]);
        return true;
    }
};

// ln of a rigid transform (q, t) with the translation part V^-1 t (its series near zero).
template <class T>
void logOf(const Eigen::Quaternion<T>& q, const Eigen::Matrix<T, 3, 1>& t, T* out) {
    // ceres::QuaternionToAngleAxis() reads w first, whereas Eigen stores it last, so the raw
    // coefficients cannot be passed on.
    const T c[4] = {q.w(), q.x(), q.y(), q.z()};
    T w[3];
    ceres::QuaternionToAngleAxis(c, w);
    const Eigen::Matrix<T, 3, 1> wv(w[0], w[1], w[2]);
    const T theta2 = wv.squaredNorm();
    // The limit of (1 - h / tan(h)) / theta^2 with h = theta / 2, used up to an angle of 1e-4.
    // Closer to zero the formula divides two vanishing numbers, and the derivative of sqrt is
    // infinite at zero, which would spoil the automatic Jacobian. At theta = 1 the formula gives
    // about 0.0848, already near 1/12 = 0.0833.
    T k = T(1.0 / 12.0);
    if (theta2 > T(1e-8)) {
        const T theta = ceres::sqrt(theta2), h = theta / T(2);
        k = (T(1) - h / ceres::tan(h)) / theta2;
    }
    const Eigen::Matrix<T, 3, 1> wt = wv.cross(t);
    const Eigen::Matrix<T, 3, 1> u = t - wt / T(2) + wv.cross(wt) * k;
    // Translation goes to entries 0 to 2 and rotation to 3 to 5. CeresTransform relies on this
    // when it divides just the first three by its scale.
    for (int a = 0; a < 3; ++a) {
        out[a] = u[a];
        out[3 + a] = wv[a];
    }
}

// ADCosts::Transform: ln(M A B^-1), translation divided by s.
struct CeresTransform {
    // qm and tm are the rotation and translation of M, and s is the scale, all copied from the
    // matching transform cost of the DWO. The argument pairs a and b are the outer and the sibling
    // pose, in that order.
    Eigen::Quaterniond qm;
    Eigen::Vector3d tm;
    double s;
    template <class T>
    bool operator()(const T* qa, const T* ta, const T* qb, const T* tb, T* r) const {
        using Q = Eigen::Quaternion<T>;
        using V = Eigen::Matrix<T, 3, 1>;
        const Eigen::Map<const Q> A(qa), B(qb);
        const Eigen::Map<const V> a(ta), b(tb);
        // The inverse of (B, b) is (B*, -(B* b)). The conjugate stands for the inverse just for
        // unit quaternions: CeresPose starts from a rotation matrix, and the manifold keeps the
        // length at 1 during the solve, so a pose block without its manifold would break this.
        const Q Bi = B.conjugate();
        const V bi = -(Bi * b);
        // M * A
        const Q MA = qm.cast<T>() * A;
        const V ma = qm.cast<T>() * a + tm.cast<T>();
        // (M A) B^-1
        const Q E = MA * Bi;
        const V e = MA * bi + ma;
        logOf(E, e, r);
        for (int i = 0; i < 3; ++i) r[i] = r[i] / T(s);
        return true;
    }
};

// Kept apart from localScene() because a different number of keyframes is disturbed: 13, the
// indices 19 to 31, to match the 13 requested in dwoSlice().
Scene& dwoScene() {
    static Scene scene(32, 3000, 13);
    return scene;
}

// Sets the same solver values as configureLocal(), except timeOut, which is left alone here. The
// limit of 5 iterations must agree with ceresOptions(5) in BM_DWO_Ceres.
void configureDWO(DWO& dwo) {
    BA::Solver& s = dwo.mSolver;
    s.initialRegularization = 1.f;
    s.innerLoops = true;
    s.maxIterations = 5;
    s.deltaInfThreshold = 1e-5f;
    s.relErrorThreshold = 1e-5f;
    s.deltaErrorThreshold = 0.f;
    s.estimateWeights = s.estimateWeightsOnTrial = false;
}

// Both callers run this after restore() and outside the measured time, so that the two sides
// choose their keyframes from the same start state.
void dwoSlice(Scene& s, SourceMapSlice& slice) {
    SourceMapSliceMaker().makeFromLastKeyframeNeighbours(s.map.get(), 3, 13, 100, 0.f, true, slice);
}

// Adds two values per reprojection and six per relative-pose term. The order outer, sibling is the
// one BM_DWO_Ceres hands to CeresTransform; swapping it on one side would compare the inverse
// relation and yield another cost.
double dwoPlainCost(const DWO& dwo) {
    double sum = 0;
    for (uint32_t i = 0; i < dwo.mActiveMeasurements.size(); ++i) {
        const auto& m = dwo.mActiveMeasurements[i];
        AR::Math::Vector<float, 2> r;
        dwo.mADProjectionCosts[i](r, m.keyframe->getPose(), m.mapPoint->getPosition());
        sum += double(r[0]) * r[0] + double(r[1]) * r[1];
    }
    for (uint32_t i = 0; i < dwo.mTransformCosts.size(); ++i) {
        AR::Math::Vector<float, 6> r;
        dwo.mTransformCosts[i](r, dwo.mPoseToPoseMeasurements[i].outer->getPose(),
                               dwo.mPoseToPoseMeasurements[i].sibling->getPose());
        for (int k = 0; k < 6; ++k) sum += double(r[k]) * r[k];
    }
    return sum;
}

// The slice is made with the clock stopped, so the time covers prepare() and the solve. The cost
// counter reads the poses and points after the last solve, which is why no restore() follows the
// loop.
void BM_DWO_Ours(benchmark::State& state) {
    Scene& s = dwoScene();
    DWO dwo;
    configureDWO(dwo);
    SourceMapSlice slice;
    BA::Result r;
    for (auto _ : state) {
        state.PauseTiming();
        s.restore();
        dwoSlice(s, slice);
        state.ResumeTiming();
        dwo.prepare(slice);
        r = dwo.mSolver.solve(dwo.mSystem);
    }
    state.counters["cost"] = dwoPlainCost(dwo);
    state.counters["iterations"] = double(r.inversions);
    state.counters["transforms"] = double(dwo.mTransformCosts.size());
}
BENCHMARK(BM_DWO_Ours)->Name("DWO/ours")->Unit(benchmark::kMillisecond);

// A single prepare() on the restored scene supplies measurements, relative transforms and scales.
// The solver of dwo is not run, so these records and the scene stay fixed while each iteration
// builds its own problem from s.startPoses and s.startPoints.
void BM_DWO_Ceres(benchmark::State& state) {
    Scene& s = dwoScene();
    DWO dwo;
    configureDWO(dwo);
    SourceMapSlice slice;
    s.restore();
    dwoSlice(s, slice);
    dwo.prepare(slice);
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        state.PauseTiming();
        CeresRun run(s);
        std::vector<CeresPose>& poses = run.poses;
        std::vector<Eigen::Vector3d>& points = run.points;
        ceres::Problem& problem = run.problem;
        ceres::EigenQuaternionManifold& manifold = run.manifold;
        state.ResumeTiming();
        for (uint32_t i = 0; i < dwo.mActiveMeasurements.size(); ++i) {
            const auto& m = dwo.mActiveMeasurements[i];
            const size_t k = m.keyframe->getId().getUniqueId().get();
            const size_t j = s.indexOf(m.mapPoint);
            const auto& o = dwo.mADProjectionCosts[i].mObservation;
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPlaneProjection, 2, 4, 3, 3>(
                                         new CeresPlaneProjection{{o[0], o[1]}}),
                                     nullptr, poses[k].q.coeffs().data(), poses[k].t.data(), points[j].data());
        }
        for (uint32_t i = 0; i < dwo.mTransformCosts.size(); ++i) {
            const auto& m = dwo.mPoseToPoseMeasurements[i];
            const size_t a = m.outer->getId().getUniqueId().get(), b = m.sibling->getId().getUniqueId().get();
            // CeresPose is used here as a converter: it turns the cost's transform into the
            // quaternion and translation in double that the functor stores.
            const CeresPose M(dwo.mTransformCosts[i].mTransform);
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresTransform, 6, 4, 3, 4, 3>(
                                         new CeresTransform{M.q, M.t, dwo.mTransformCosts[i].s}),
                                     nullptr, poses[a].q.coeffs().data(), poses[a].t.data(),
                                     poses[b].q.coeffs().data(), poses[b].t.data());
        }
        // CeresRun copies all 32 poses, but a pose becomes part of the problem just when a
        // residual refers to it. The check skips the others, for which setting a manifold would
        // stop the program.
        for (auto& p : poses)
            if (problem.HasParameterBlock(p.q.coeffs().data())) problem.SetManifold(p.q.coeffs().data(), &manifold);
        ceres::Solve(ceresOptions(5), &problem, &summary);
    }
    state.counters["cost"] = 2 * summary.final_cost;
    state.counters["iterations"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
}
BENCHMARK(BM_DWO_Ceres)->Name("DWO/ceres")->Unit(benchmark::kMillisecond);

// ---- ICP pose solve ----

struct PoseRing {
    // Both lists hold world-to-camera poses. start is the disturbed copy the solvers begin with,
    // and its first entry is left exact.
    std::vector<AR::Math::SE3<double>> truth, start;
    struct Pair {
        uint32_t i, j;
        AR::Math::SE3<double> measured; // B A^-1
    };
    std::vector<Pair> pairs;
    // Cameras stand on a circle of radius 2 in the x-z plane, each turned about y by its own
    // angle. Pairs link a camera to the next ones by index and stop at the last, so the circle is
    // not closed. For 100 cameras and 4 links, the first 96 give four pairs each and the next
    // three give 3, 2 and 1, together 390.
    PoseRing(int n, int links) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        // s limits the translation entries, and the rotation entries get a tenth of it. The start
        // poses use 0.02 and the measurements 0.002, so the measurements are about ten times more
        // exact than the start.
        auto twist = [&](double s) {
            return AR::Math::SE3<double>::exp(AR::Math::Vector<double, 6>(s * unit(rng), s * unit(rng), s * unit(rng),
                                                                          0.1 * s * unit(rng), 0.1 * s * unit(rng),
                                                                          0.1 * s * unit(rng)));
        };
        for (int i = 0; i < n; ++i) {
            const double a = 2 * M_PI * i / n;
            truth.push_back(AR::Math::SE3<double>(AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(0, a, 0)),
                                                  AR::Math::Vector<double, 3>(2 * std::cos(a), 0, 2 * std::sin(a)))
                                .inverse());
            start.push_back(i == 0 ? truth.back() : twist(0.02) * truth.back());
        }
        for (int i = 0; i < n; ++i)
            for (int d = 1; d <= links && i + d < n; ++d)
                pairs.push_back({uint32_t(i), uint32_t(i + d), twist(0.002) * truth[size_t(i + d)] * truth[size_t(i)].inverse()});
    }
};

PoseRing& ring() {
    static PoseRing r(100, 4);
    return r;
}

// The pair entries are written once before the loop and have to survive clear(), as the loop adds
// back just the cameras and their constraint infos. Features and images are passed empty, so the
// relative poses come from these entries and no image matching is part of the time.
void BM_ICPPoses_Ours(benchmark::State& state) {
    PoseRing& g = ring();
    Config_Vesk config;
    Mapper::SFMD sfmd(config, 1e-10, 1e-10, 1e-8);
    for (const auto& p : g.pairs) {
        Mapper::SFMD::PrecomputedOb& e = sfmd.precomputed(KeyframeId::UniqueId(uint16_t(p.i)), KeyframeId::UniqueId(uint16_t(p.j)));
        e.state = 1;
        e.relativePose = Pose(p.measured);
    }
    Mapper::ICPBundlerStats stats;
    for (auto _ : state) {
        state.PauseTiming();
        sfmd.clear(uint32_t(g.start.size()));
        // Each camera gets its index as unique id, the same ids under which the pair entries were
        // stored.
        for (size_t i = 0; i < g.start.size(); ++i) {
            sfmd.addCamera(Pose(g.start[i]), KeyframeId(KeyframeId::UniqueId(uint16_t(i))));
            sfmd.addConstraintInfo(ICPFeatures::ConstPtr(), AR::Common::SmartPtr<const AR::Common::Image>(),
                                   KeyframeId(KeyframeId::UniqueId(uint16_t(i))));
        }
        state.ResumeTiming();
        sfmd.optimizeBothKeyframes(stats);
    }
    // Evaluated after the loop from the solver's own observations and final poses, without robust
    // weights. This makes the sum comparable with the doubled Ceres cost.
    double sum = 0;
    for (const auto& o : sfmd.observations) {
        AR::Math::Vector<double, 6> r;
        o(r, sfmd.cameras[o.first].pose, sfmd.cameras[o.second].pose);
        for (int k = 0; k < 6; ++k) sum += r[k] * r[k];
    }
    state.counters["cost"] = sum;
    state.counters["iterations"] = double(stats.numIterations);
    state.counters["observations"] = double(stats.numObservations);
}
BENCHMARK(BM_ICPPoses_Ours)->Name("ICPPoses/ours")->Unit(benchmark::kMillisecond);

// SFMD::Observation: ln((B A^-1) M^-1).
struct CeresPairPose {
    // The measured relative pose M of one pair. The residual vanishes when B A^-1 equals M. The
    // pose arguments come in the order of the pair, first i and then j.
    Eigen::Quaterniond qm;
    Eigen::Vector3d tm;
    template <class T>
    bool operator()(const T* qa, const T* ta, const T* qb, const T* tb, T* r) const {
        using Q = Eigen::Quaternion<T>;
        using V = Eigen::Matrix<T, 3, 1>;
        const Eigen::Map<const Q> A(qa), B(qb);
        const Eigen::Map<const V> a(ta), b(tb);
        const Q Ai = A.conjugate();
        const V ai = -(Ai * a);
        const Q C = B * Ai;
        const V c = B * ai + b;
        const Q Mi = qm.conjugate().cast<T>();
        const V mi = -(Mi * tm.cast<T>());
        // logOf() deduces T from plain Eigen types. C * mi + c is an Eigen expression that would
        // not match its parameters, so the results are turned into objects first.
        logOf(Q(C * Mi), V(C * mi + c), r);
        return true;
    }
};

// Ceres writes its result into poses, so the vector is made anew from the start poses with the
// clock stopped. It is complete before the first residual block takes a pointer into it. Building
// the problem is timed along with the solve.
void BM_ICPPoses_Ceres(benchmark::State& state) {
    PoseRing& g = ring();
    ceres::Solver::Summary summary;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<CeresPose> poses;
        for (const auto& p : g.start) poses.emplace_back(Pose(p));
        ceres::Problem::Options po;
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        ceres::EigenQuaternionManifold manifold;
        state.ResumeTiming();
        for (const auto& p : g.pairs) {
            const CeresPose M{Pose(p.measured)};
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPairPose, 6, 4, 3, 4, 3>(
                                         new CeresPairPose{M.q, M.t}),
                                     nullptr, poses[p.i].q.coeffs().data(), poses[p.i].t.data(),
                                     poses[p.j].q.coeffs().data(), poses[p.j].t.data());
        }
        for (auto& p : poses) problem.SetManifold(p.q.coeffs().data(), &manifold);
        ceres::Solve(ceresOptions(10), &problem, &summary);
    }
    state.counters["cost"] = 2 * summary.final_cost;
    state.counters["iterations"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
}
BENCHMARK(BM_ICPPoses_Ceres)->Name("ICPPoses/ceres")->Unit(benchmark::kMillisecond);

// ---- ICP evaluate + accumulate ----

struct ICPData {
    AR::CV::Testing::PinholeParams params;
    AR::CV::Testing::BoxScene box;
    AR::Common::Vector<AR::Math::Vector<float, 6>> refs;
    std::vector<uint16_t> depth;
    std::shared_ptr<AR::CV::Camera<float>> camera;
    Pose pose;      // world to the depth camera
    Pose reference; // the reference camera to the world
    // Renders the box twice: from view, to obtain reference points with their normals, and from a
    // slightly moved camera, to obtain the depth map. Since pose is the motion times view and
    // reference is the inverse of view, their product is exactly that small motion.
    ICPData() {
        params.width = 640;
        params.height = 480;
        params.fx = 500;
        params.fy = 500;
        params.cx = 319.5;
        params.cy = 239.5;
        camera = AR::CV::Testing::makePinholeCamera(params);
        const AR::Math::SE3<double> view(AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(0.35, 0.5, 0)),
                                         AR::Math::Vector<double, 3>(0.2, 0.2, 0.3));
        // 10 000 points from a 100 x 100 lattice of the reference view.
        std::vector<int> walls;
        const std::vector<double> d = box.render(params, view, &walls);
        for (int r = 0; r < 100; ++r)
            for (int c = 0; c < 100; ++c) {
                // The multiplication comes before the integer division, so the lattice reaches
                // across the image: c = 1 gives 3 + 6 = 9, c = 99 gives 637, and r = 99 gives 477.
                // All indices stay inside 640 x 480.
                const int u = 3 + c * 634 / 99, v = 3 + r * 474 / 99;
                const double z = d[size_t(v) * 640 + u];
                // walls names the plane hit at each pixel. Its normal is turned by the rotation of
                // view alone, because a translation does not act on a direction.
                const double* n = box.planes[size_t(walls[size_t(v) * 640 + u])].n;
                double nc[3];
                for (int i = 0; i < 3; ++i)
                    nc[i] = view.rotation().matrix()(i, 0) * n[0] + view.rotation().matrix()(i, 1) * n[1] +
                            view.rotation().matrix()(i, 2) * n[2];
                // Entries 0 to 2 are the point and 3 to 5 its normal, both in the reference
                // camera's frame. BM_ICP_Eigen maps them as two vectors at offsets 0 and 3.
                refs.push_back(AR::Math::Vector<float, 6>(float((u - params.cx) / params.fx * z),
                                                          float((v - params.cy) / params.fy * z), float(z),
                                                          float(nc[0]), float(nc[1]), float(nc[2])));
            }
        const AR::Math::SE3<double> moved = AR::CV::Testing::poseFromTwist(0.01, -0.01, 0.02, 0.005, 0.0, 0.0) * view;
        // Stored as 16-bit millimetres, which is why BM_ICP_Eigen multiplies a depth by 0.001.
        depth = AR::CV::Testing::toMillimetres(box.render(params, moved));
        pose = Pose(moved);
        reference = Pose(view.inverse());
    }
};

ICPData& icpData() {
    static ICPData data;
    return data;
}

void BM_ICP_Ours(benchmark::State& state) {
    ICPData& d = icpData();
    AR::CV::ICPDepthMapPoseConstraint<float> constraint;
    constraint.camera = d.camera;
    // The same bound as maxSq in BM_ICP_Eigen. If they differ, the two sides accept different
    // points and the inlier counters no longer compare.
    constraint.maxDistance = 0.14f;
    constraint.useRapvis = state.range(0) != 0;
    constraint.setPointsNormals(&d.refs, d.reference, true);
    constraint.depthmapUShort.setView(d.depth.data(), AR::Math::Vec2I(640, 480), 640, 480);
    AR::Math::Matrix<float, 6, 6> H;
    AR::Math::Vector<float, 6> g;
    for (auto _ : state) {
        // addConstraints() adds to H and g, so both start from zero in each iteration; otherwise
        // the sums would grow with the number of iterations.
        H = AR::Math::Matrix<float, 6, 6>();
        g = AR::Math::Vector<float, 6>();
        benchmark::DoNotOptimize(constraint.evaluatePose(d.pose, false, true));
        constraint.addConstraints(d.pose, H, g);
        benchmark::DoNotOptimize(H);
    }
    // The library multiplies the value by the iteration count and divides by the elapsed time.
    // With 10 000 points and 1 ms per iteration this shows 10 million points per second.
    state.counters["points/s"] = benchmark::Counter(double(d.refs.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["inliers"] = double(constraint.inlierCount);
}
BENCHMARK(BM_ICP_Ours)->Name("ICP/ours/reference")->Arg(0);
BENCHMARK(BM_ICP_Ours)->Name("ICP/ours/rapvis")->Arg(1);

void BM_ICP_Eigen(benchmark::State& state) {
    ICPData& d = icpData();
    const float fx = float(d.params.fx), fy = float(d.params.fy), cx = float(d.params.cx), cy = float(d.params.cy);
    // The reference camera into the depth camera.
    const Pose T = d.pose * d.reference;
    Eigen::Matrix3f R;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) R(a, b) = T.rotation().matrix()(a, b);
    const Eigen::Vector3f t(T.translation()[0], T.translation()[1], T.translation()[2]);
    // The work arrays are allocated once, outside the loop, so the timed part measures arithmetic
    // and memory access but no allocation.
    std::vector<float> residuals(d.refs.size());
    std::vector<Eigen::Matrix<float, 6, 1>> jacobians(d.refs.size());
    std::vector<char> used(d.refs.size());
    int inliers = 0;
    const float maxSq = 0.14f * 0.14f;
    for (auto _ : state) {
        Eigen::Matrix<float, 6, 6> H = Eigen::Matrix<float, 6, 6>::Zero();
        Eigen::Matrix<float, 6, 1> g = Eigen::Matrix<float, 6, 1>::Zero();
        for (size_t i = 0; i < d.refs.size(); ++i) {
            // Cleared first, because each rejection below leaves by continue. A flag left from the
            // previous iteration would bring an old residual into the sums.
            used[i] = 0;
            const Eigen::Map<const Eigen::Vector3f> p(&d.refs[uint32_t(i)][0]), n(&d.refs[uint32_t(i)][3]);
            const Eigen::Vector3f q = R * p + t;
            // Drops points behind the camera or closer than 0.01 before anything is divided by
            // their depth.
            if (q.z() < 0.01f) continue;
            // Adding 0.5 before floor picks the nearest pixel: 100.4 becomes 100 and 100.6 becomes
            // 101.
            const float cf = std::floor(fx * q.x() / q.z() + cx + 0.5f), rf = std::floor(fy * q.y() / q.z() + cy + 0.5f);
            // Tested while still in float and as a negated condition, so NaN is rejected too.
            // Converting a negative value or NaN to size_t for the index below would be undefined.
            if (!(cf >= 0.f && cf < 640.f && rf >= 0.f && rf < 480.f)) continue;
            const float z = float(d.depth[size_t(rf) * 640 + size_t(cf)]) * 0.001f;
            if (!(z > 0.f)) continue;
            // The depth belongs to the pixel, so the surface point is computed from the rounded
            // column and row and not from the exact projection of q.
            const Eigen::Vector3f P((cf - cx) / fx * z, (rf - cy) / fy * z, z);
            if (!((q - P).squaredNorm() < maxSq)) continue;
            const Eigen::Vector3f nr = R * n;
            // Point-to-plane distance along the turned normal. A small motion shifts q by dt + dw
            // x q, and its part along nr is nr . dt + (q x nr) . dw, which gives the six entries
            // of the Jacobian below. As the residual is P - q, H and g lead to the step without a
            // change of sign.
            residuals[i] = nr.dot(P - q);
            jacobians[i] << nr, q.cross(nr);
            used[i] = 1;
        }
        inliers = 0;
        for (size_t i = 0; i < d.refs.size(); ++i) {
            if (!used[i]) continue;
            // Adds to the upper triangle alone, 21 of the 36 entries. The matrix is symmetric, so
            // the lower part stays zero here and must not be read as it is.
            H.triangularView<Eigen::Upper>() += jacobians[i] * jacobians[i].transpose();
            g += residuals[i] * jacobians[i];
            ++inliers;
        }
        benchmark::DoNotOptimize(H);
        benchmark::DoNotOptimize(g);
    }
    state.counters["points/s"] = benchmark::Counter(double(d.refs.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["inliers"] = double(inliers);
}
BENCHMARK(BM_ICP_Eigen)->Name("ICP/eigen");

} // namespace


