// Loop closing against Ceres 2.1 and Eigen 3.4, one thread, on the drifting
// ring of keyframes of the loop closer's tests (the last keyframe's drift is
// what the loop closes):
// - PoseGraph/N: the pose graph of N keyframes (spanning tree, no extra
//   links) with the last keyframe put at its true pose and it and the first
//   held constant, 50 iterations; ours LoopCloser::optimizePoseGraph (build,
//   prepare, solve, write-back), Ceres the same twelve residuals per edge
//   (autodiff, quaternion x R^3 product manifold, SPARSE_NORMAL_CHOLESKY).
// - FullBA: the loop-closure BA task over the whole map (200 keyframes,
//   20 000 points, 5 iterations, keyframe 0 constant), ours read-out plus
//   processing, Ceres the problem build plus SPARSE_SCHUR on the same
//   measurements (plain pixel reprojection, identity covariance).
// - Retriangulation: both mid-point passes of every point of that map (unit
//   weights, then 1/depth), ours LoopCloser::triangulateValidObservations,
//   Eigen the same normal equations; counter "points/s".
// Counter "cost": the plain sum of squared residuals at the end, computed by
// one formula for both sides.
#include "LoopScene.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserBA.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "AR/Common/Logger.h"

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <ceres/ceres.h>
#include <ceres/manifold.h>
#include <ceres/product_manifold.h>

#include <map>
#include <memory>
#include <vector>

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::LoopCloser;
using SLAM::Mapper::LoopCloserBA;
using SLAM::Mapper::MapOptimizer::PoseGraph;

namespace {

// Loop closing is timed on shared synthetic rings, with the reference solvers fed from our own
// data structures. ring() builds a Ring once per size and keeps it for the whole process, so each
// benchmark calls restore() before it relies on the drifted poses. For Ceres, the edges come from
// PoseGraph::buildGraph and the BA measurements from the task's read-out; poses are turned into
// blocks of doubles, solved in place and turned back. poseGraphCost and pixelCost then score both
// sides from float poses, which makes the cost counters comparable.
struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR); }
} quiet;

// A ring whose total drift is about 4 degrees and 14 cm, whatever its size.
struct Ring {
    LoopScene scene;
    // The drifted poses as built, index for index with scene.keyframes; restore() depends on that
    // match.
    std::vector<Pose> start;
    // The step per keyframe shrinks as the ring grows: 0.07 / 200 = 0.00035 and 0.07 / 1000 =
    // 0.00007, so the total stays 0.07 radians, about 4 degrees.
    Ring(int keyframes, int points) : scene(keyframes, 0.07f / float(keyframes), points) {
        for (const auto& k : scene.keyframes) start.push_back(k->getPose());
        // The map's covisibility graph is the map's to keep; build it before any timing.
        PoseGraph().buildGraph(scene.map.get(), 0);
    }
    // Puts back keyframe poses only. Anything else a benchmark changes in the map or the config
    // stays changed for the next user of the ring.
    void restore() {
        for (size_t i = 0; i < start.size(); ++i) scene.keyframes[i]->setPose(start[i]);
    }
    SourceKeyframe* first() const { return scene.keyframes.front().get(); }
    SourceKeyframe* last() const { return scene.keyframes.back().get(); }
    Pose loopPose() const { return scene.truePoses.back(); }
};

// Builds on first request, which callers make before their timed loop so that the construction is
// not measured. The reference stays valid because the map holds pointers that own the rings. Size
// 200 gets 20000 points and serves the pose graph, BA and triangulation runs alike; other sizes
// get 3000.
Ring& ring(int keyframes) {
    static std::map<int, std::unique_ptr<Ring>> rings;
    std::unique_ptr<Ring>& r = rings[keyframes];
    if (!r) r.reset(new Ring(keyframes, keyframes == 200 ? 20000 : 3000));
    return *r;
}

// A world-to-camera pose as 7 doubles: Eigen's quaternion (x, y, z, w), then t.
using PoseBlock = std::array<double, 7>;
PoseBlock toBlock(const Pose& p) {
    Eigen::Matrix3d r;
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) r(a, b) = p.rotation().matrix()(a, b);
    // Eigen stores quaternion coefficients as x, y, z, w, and both Eigen::Map and
    // EigenQuaternionManifold read the block in that order. An identity rotation gives 0, 0, 0, 1.
    const Eigen::Quaterniond q(r);
    return {q.x(), q.y(), q.z(), q.w(), p.translation()[0], p.translation()[1], p.translation()[2]};
}
Pose fromBlock(const PoseBlock& b) {
    // The constructor takes w first, hence b[3] in front, unlike the storage order. Normalising
    // removes any length error left by the solver before the block becomes a rotation matrix.
    const Eigen::Matrix3d r = Eigen::Quaterniond(b[3], b[0], b[1], b[2]).normalized().toRotationMatrix();
    AR::Math::Matrix<float, 3, 3> m;
    for (int a = 0; a < 3; ++a)
        for (int c = 0; c < 3; ++c) m(a, c) = float(r(a, c));
    return Pose(AR::Math::SO3<float>(m), AR::Math::Vec3F(float(b[4]), float(b[5]), float(b[6])));
}
using SE3Manifold = ceres::ProductManifold<ceres::EigenQuaternionManifold, ceres::EuclideanManifold<3>>;

// ---- pose graph ----

// The pose-graph residual: M - S F^-1, rotation entries row by row, then translation.
struct CeresPoseGraphEdge {
    // The measured transform: nine rotation entries by row, then three of translation, matching
    // the order of the residuals.
    double m[12];
    template <class T>
    bool operator()(const T* f, const T* s, T* r) const {
        using M3 = Eigen::Matrix<T, 3, 3>;
        using V3 = Eigen::Matrix<T, 3, 1>;
        // Comparing rotation matrices rather than quaternions makes q and -q equal, so no sign has
        // to be chosen.
        const M3 rf = Eigen::Map<const Eigen::Quaternion<T>>(f).toRotationMatrix();
        const M3 rs = Eigen::Map<const Eigen::Quaternion<T>>(s).toRotationMatrix();
        // S F^-1 written out: rotation Rs Rf^T, translation ts - Rs Rf^T tf. With both rotations
        // identity, tf = (1, 0, 0) and ts = (3, 0, 0), te is (2, 0, 0), and a measurement with
        // that translation gives zero residuals.
        const M3 re = rs * rf.transpose();
        const V3 te = Eigen::Map<const V3>(s + 4) - re * Eigen::Map<const V3>(f + 4);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) r[3 * a + b] = T(m[3 * a + b]) - re(a, b);
        for (int a = 0; a < 3; ++a) r[9 + a] = T(m[9 + a]) - te[a];
        return true;
    }
};

// Sum of squared pose-graph residuals of the map's keyframes now.
double poseGraphCost(const PoseGraph& g, const SourceMap& map) {
    double sum = 0;
    for (size_t i = 0; i < g.poseGraph.size(); ++i) {
        const SourceKeyframe* from = map.getKeyframeSet().getKeyframe(KeyframeId(KeyframeId::UniqueId(g.poseGraph[i].from)));
        const SourceKeyframe* to = map.getKeyframeSet().getKeyframe(KeyframeId(KeyframeId::UniqueId(g.poseGraph[i].to)));
        const Pose e = from->getPose() * to->getPose().inverse();
        const Pose& m = g.transformCostPool[i].mTransform;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                const double d = double(m.rotation().matrix()(a, b)) - e.rotation().matrix()(a, b);
                sum += d * d;
            }
            const double d = double(m.translation()[a]) - e.translation()[a];
            sum += d * d;
        }
    }
    return sum;
}

void BM_PoseGraph_Ours(benchmark::State& state) {
    Ring& r = ring(int(state.range(0)));
    LoopCloser closer(r.scene.config);
    // Declared outside the loop because the counters below read the graph after the last pass.
    std::unique_ptr<PoseGraph> graph;
    for (auto _ : state) {
        // Restoring the poses and making an empty graph are not timed. The restore has to happen
        // on each pass, as the optimiser writes its result into the shared keyframes.
        state.PauseTiming();
        r.restore();
        graph.reset(new PoseGraph);
        state.ResumeTiming();
        closer.optimizePoseGraph(r.scene.map.get(), r.last(), r.loopPose(), r.first(), *graph);
    }
    // Scores the poses the optimiser left in the map, so nothing may restore the ring before this
    // line.
    state.counters["cost"] = poseGraphCost(*graph, *r.scene.map);
    state.counters["iterations"] = double(graph->mLastResult.inversions);
    state.counters["edges"] = double(graph->poseGraph.size());
    state.counters["buildMs"] = double(graph->mTiming.getDurationMilliseconds());
    state.counters["solveMs"] = double(graph->mSolveTiming.getDurationMilliseconds());
    state.SetLabel(graph->mLastResult.describe());
}
// Iterations(1) gives a single timed pass, so the counters describe exactly the solve that was
// measured.
BENCHMARK(BM_PoseGraph_Ours)->Name("PoseGraph/ours")->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PoseGraph_Ceres(benchmark::State& state) {
    Ring& r = ring(int(state.range(0)));
    // The edges and their measurements as our pose graph builds them, at the
    // drifted poses; then, as the loop closer does, the last keyframe goes to its loop pose.
    r.restore();
    PoseGraph graph;
    graph.buildGraph(r.scene.map.get(), 0);
    // Must come after buildGraph: had the last keyframe moved first, its edges would be measured
    // from the corrected pose and there would be no loop error left to spread.
    r.last()->setPose(r.loopPose());
    std::vector<CeresPoseGraphEdge> edges;
    for (const auto& c : graph.transformCostPool) {
        CeresPoseGraphEdge e;
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) e.m[3 * a + b] = c.mTransform.rotation().matrix()(a, b);
            e.m[9 + a] = c.mTransform.translation()[a];
        }
        edges.push_back(e);
    }
    ceres::Solver::Summary summary;
    std::vector<PoseBlock> blocks;
    // Seven numbers describe a pose with six degrees of freedom; the manifold keeps the quaternion
    // at unit length and gives the solver three rotation and three translation steps.
    SE3Manifold manifold;
    for (auto _ : state) {
        state.PauseTiming();
        blocks.clear();
        // The vector must be complete before the first residual is added, because Ceres keeps raw
        // pointers into it and further growth could move the blocks.
        for (const auto& k : r.scene.keyframes) blocks.push_back(toBlock(k->getPose()));
        ceres::Problem::Options po;
        // One manifold on the stack serves all poses. By default Ceres would take ownership and
        // delete it.
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        // From here the problem build and the solve are timed, and so is the problem's destruction
        // at the end of the pass.
        state.ResumeTiming();
        for (size_t i = 0; i < edges.size(); ++i) {
            // Edge ends index the blocks directly, while poseGraphCost uses the same numbers as
            // keyframe ids, so a keyframe's id must equal its position in scene.keyframes. Passing
            // to before from makes F the to pose and S the from pose, the same from * to^-1 as in
            // poseGraphCost.
            double* to = blocks[graph.poseGraph[i].to].data();
            double* from = blocks[graph.poseGraph[i].from].data();
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPoseGraphEdge, 12, 7, 7>(
                                         new CeresPoseGraphEdge(edges[i])),
                                     nullptr, to, from);
        }
        // A keyframe without edges is unknown to the problem, and Ceres aborts when asked to set a
        // manifold on an unknown block.
        for (auto& b : blocks)
            if (problem.HasParameterBlock(b.data())) problem.SetManifold(b.data(), &manifold);
        // The first pose anchors the whole graph, which could otherwise move freely as one body;
        // the last holds the loop pose. Both need at least one edge to be known to the problem.
        problem.SetParameterBlockConstant(blocks.front().data());
        problem.SetParameterBlockConstant(blocks.back().data());
        ceres::Solver::Options o;
        o.linear_solver_type = ceres::SPARSE_NORMAL_CHOLESKY;
        // Falls back to Eigen's sparse solver where Ceres was built without SuiteSparse.
        if (!ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE))
            o.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
        o.num_threads = 1;
        o.max_num_iterations = 50;
        // Tolerances this tight keep Ceres from stopping early on small progress, so the limit of
        // 50 iterations is more likely to decide.
        o.function_tolerance = o.gradient_tolerance = o.parameter_tolerance = 1e-10;
        // Ceres damps by the inverse of the radius, so 1 means a starting damping of 1.
        o.initial_trust_region_radius = 1.0;
        ceres::Solve(o, &problem, &summary);
    }
    // Back into the map, where poseGraphCost looks for the poses; the restore at the end undoes it
    // for later benchmarks.
    for (size_t i = 0; i < blocks.size(); ++i) r.scene.keyframes[i]->setPose(fromBlock(blocks[i]));
    state.counters["cost"] = poseGraphCost(graph, *r.scene.map);
    // Rejected steps are counted as well as accepted ones.
    state.counters["iterations"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
    state.counters["edges"] = double(edges.size());
    r.restore();
}
BENCHMARK(BM_PoseGraph_Ceres)->Name("PoseGraph/ceres")->Arg(200)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- full loop-closure BA ----

// Pixel reprojection through the fixtures' pinhole (f 400, centre 320, 240).
struct CeresPixel {
    double u, v;
    template <class T>
    bool operator()(const T* pose, const T* x, T* r) const {
        using V3 = Eigen::Matrix<T, 3, 1>;
        // The pose maps world to camera. With the focal length of 400, a camera-space point (0.5,
        // 0, 2) lands at u = 400 * 0.5 / 2 + 320 = 420.
        const V3 c = Eigen::Map<const Eigen::Quaternion<T>>(pose) * Eigen::Map<const V3>(x) + Eigen::Map<const V3>(pose + 4);
        r[0] = T(LoopScene::F) * c[0] / c[2] + T(320) - T(u);
        r[1] = T(LoopScene::F) * c[1] / c[2] + T(240) - T(v);
        return true;
    }
};

double pixelCost(const LoopCloserBA& task, const std::map<int, Pose>& poses, const std::map<int, AR::Math::Vec3F>& points) {
    double sum = 0;
    for (const auto& m : task.measurements) {
        // at() throws if a measurement names a keyframe or point that is absent from the maps, so
        // both maps must cover every measurement.
        const AR::Math::Vec3F c = poses.at(int(m.keyframeUniqueId)) * points.at(int(m.mapPointUniqueId));
        const double du = LoopScene::F * double(c[0]) / c[2] + 320 - m.pixel[0];
        const double dv = LoopScene::F * double(c[1]) / c[2] + 240 - m.pixel[1];
        sum += du * du + dv * dv;
    }
    return sum;
}

// Pairs a loop closer with the BA task that works for it. The task keeps a pointer to the closer
// member, so an object of this type must not be copied or moved.
struct FullBA {
    LoopCloser closer;
    LoopCloserBA task;
    explicit FullBA(Config_Vesk& config) : closer(config), task(enable(config)) {
        task.loopCloser = &closer;
        task.mSolver.timeOut = 0.f; // five iterations, whatever they take
    }
    // Runs while task is being initialised, so the task's constructor already sees both switches
    // on. It changes the caller's config in place; here that belongs to the shared ring, where the
    // switches stay on.
    static Config_Vesk& enable(Config_Vesk& c) {
        c.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled = true;
        c.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.doFullBA = true;
        return c;
    }
    // Stands in for the loop closer having just closed a loop between the last and the first
    // keyframe. The record is filled under the closer's own mutex.
    void leaveRecord(const Ring& r) {
        std::lock_guard<std::mutex> lock(closer.asyncBAMutex);
        closer.pendingAsyncBAInput.valid = true;
        closer.pendingAsyncBAInput.referenceKeyframe = r.last()->getId();
        closer.pendingAsyncBAInput.otherKeyframe = r.first()->getId();
        closer.pendingAsyncBAInput.isLoopClosure = true;
    }
    // Leaves the record before the task is asked for its priority and its read-out. Processing is
    // left to the caller, so the Ceres benchmark can take the copied data and stop there.
    void readOut(Ring& r) {
        leaveRecord(r);
        Mapper::AsynchronousMapperTask::MapSummary s;
        task.estimatePriority(s);
        task.executeReadOut(r.scene.map.get());
    }
};

void BM_FullBA_Ours(benchmark::State& state) {
    Ring& r = ring(200);
    r.restore();
    FullBA ba(r.scene.config);
    for (auto _ : state) {
        ba.readOut(r);
        ba.task.executeProcessing();
    }
    // The result is read from the task's own copies, as no write-back to the map is called here.
    // Ordered maps with int keys give both sides the same input type for pixelCost.
    std::map<int, Pose> poses(ba.task.keyframePoses.begin(), ba.task.keyframePoses.end());
    std::map<int, AR::Math::Vec3F> points(ba.task.mapPointPositions.begin(), ba.task.mapPointPositions.end());
    state.counters["cost"] = pixelCost(ba.task, poses, points);
    state.counters["iterations"] = double(ba.task.lastResult.inversions);
    state.counters["constraints"] = double(ba.task.measurements.size());
}
BENCHMARK(BM_FullBA_Ours)->Name("FullBA/ours")->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_FullBA_Ceres(benchmark::State& state) {
    Ring& r = ring(200);
    r.restore();
    FullBA ba(r.scene.config);
    ba.readOut(r); // the measurements and start values our task copies
    ceres::Solver::Summary summary;
    // Map nodes do not move when others are inserted, so the pointers Ceres keeps into these
    // arrays stay valid.
    std::map<int, PoseBlock> poses;
    std::map<int, std::array<double, 3>> points;
    SE3Manifold manifold;
    for (auto _ : state) {
        state.PauseTiming();
        // Ceres solves in place, so each pass refills the blocks from the task's start values;
        // otherwise a second pass would begin at the first one's solution.
        poses.clear(), points.clear();
        for (const auto& p : ba.task.keyframePoses) poses[p.first] = toBlock(p.second);
        for (const auto& p : ba.task.mapPointPositions) points[p.first] = {p.second[0], p.second[1], p.second[2]};
        ceres::Problem::Options po;
        po.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(po);
        state.ResumeTiming();
        for (const auto& m : ba.task.measurements)
            problem.AddResidualBlock(new ceres::AutoDiffCostFunction<CeresPixel, 2, 7, 3>(
                                         new CeresPixel{m.pixel[0], m.pixel[1]}),
                                     nullptr, poses[int(m.keyframeUniqueId)].data(),
                                     points[int(m.mapPointUniqueId)].data());
        for (auto& p : poses) {
            // Skips keyframes that no measurement refers to, since the problem does not know their
            // blocks.
            if (!problem.HasParameterBlock(p.second.data())) continue;
            problem.SetManifold(p.second.data(), &manifold);
            if (p.first == 0) problem.SetParameterBlockConstant(p.second.data());
        }
        ceres::Solver::Options o;
        // Eliminates the points first and solves the smaller system of poses. No elimination order
        // is given, so Ceres picks one itself.
        o.linear_solver_type = ceres::SPARSE_SCHUR;
        if (!ceres::IsSparseLinearAlgebraLibraryTypeAvailable(ceres::SUITE_SPARSE))
            o.sparse_linear_algebra_library_type = ceres::EIGEN_SPARSE;
        o.num_threads = 1;
        o.max_num_iterations = 5;
        // Arg 0: the start damping of ours (radius 1); 1: Ceres' own start (radius 1e4).
        o.initial_trust_region_radius = state.range(0) == 0 ? 1.0 : 1e4;
        ceres::Solve(o, &problem, &summary);
    }
    // Narrowed to float poses and points, so that both sides are scored at the same precision.
    std::map<int, Pose> finalPoses;
    std::map<int, AR::Math::Vec3F> finalPoints;
    for (const auto& p : poses) finalPoses[p.first] = fromBlock(p.second);
    for (const auto& p : points)
        finalPoints[p.first] = AR::Math::Vec3F(float(p.second[0]), float(p.second[1]), float(p.second[2]));
    state.counters["cost"] = pixelCost(ba.task, finalPoses, finalPoints);
    state.counters["iterations"] = double(summary.num_successful_steps + summary.num_unsuccessful_steps);
    state.counters["constraints"] = double(ba.task.measurements.size());
}
// Two runs that differ only in the starting trust region radius, chosen by the argument.
BENCHMARK(BM_FullBA_Ceres)->Name("FullBA/ceres")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- re-triangulation ----

void BM_Retriangulation_Ours(benchmark::State& state) {
    Ring& r = ring(200);
    r.restore();
    const SourceMap& map = *r.scene.map;
    // Shared by all points and cleared for each, so their memory is reused rather than allocated
    // anew per point.
    LoopCloser::ObservationList valid, valid2, invalid;
    LoopCloser::Vec3List origins, directions;
    LoopCloser::FloatList weights;
    size_t points = 0;
    double checksum = 0;
    for (auto _ : state) {
        for (const SourceMapPoint::Ptr& p : map.getMapPointSet().getMapPoints()) {
            if (!p || !p->getIsValid()) continue;
            valid.clear(), valid2.clear(), invalid.clear(), origins.clear(), directions.clear();
            // A local copy: the passes write their result here and the map's point keeps its
            // position, so every pass over the map does the same work.
            AR::Math::Vec3F x = p->getPosition();
            if (!LoopCloser::triangulateValidObservations(p->getObservations(), valid, invalid, map.getKeyframeSet(), x,
                                                          origins, directions, weights))
                continue;
            // The second pass takes the observations the first one accepted and collects into
            // valid2, which keeps its input and output lists apart. The ray lists are emptied so
            // that rays of the first pass do not mix in.
            origins.clear(), directions.clear(), weights.clear();
            if (LoopCloser::triangulateValidObservations(valid, valid2, invalid, map.getKeyframeSet(), x, origins,
                                                         directions, weights))
                checksum += double(x[0]);
            // Reached even when the second pass fails; only points that fail the first are left
            // out. The Eigen version counts in the same way.
            ++points;
        }
    }
    // Using the sum keeps the compiler from dropping the triangulation as dead code.
    benchmark::DoNotOptimize(checksum);
    // points adds up over all passes, and kIsRate divides it by the elapsed time.
    state.counters["points/s"] = benchmark::Counter(double(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Retriangulation_Ours)->Name("Retriangulation/ours")->Unit(benchmark::kMillisecond);

// The weighted mid-point of rays o + s d: sum w (I - d d^T) x = sum w (I - d d^T) o.
bool eigenMidPoint(const std::vector<Eigen::Vector3f>& o, const std::vector<Eigen::Vector3f>& d,
                   const std::vector<float>& w, Eigen::Vector3f& x) {
    // A single ray leaves the depth along it open.
    if (o.size() < 2) return false;
    Eigen::Matrix3f a = Eigen::Matrix3f::Zero();
    Eigen::Vector3f b = Eigen::Vector3f::Zero();
    for (size_t i = 0; i < o.size(); ++i) {
        // For a unit direction this projects onto the plane across the ray, so only distance from
        // the ray counts. Rays from (0, 0, 0) along z and from (1, 0, 5) along x, with weight 1,
        // give a = diag(1, 2, 1) and b = (0, 0, 5), hence x = (0, 0, 5).
        const Eigen::Matrix3f p = w[i] * (Eigen::Matrix3f::Identity() - d[i] * d[i].transpose());
        a += p;
        b += p * o[i];
    }
    const Eigen::LDLT<Eigen::Matrix3f> ldlt(a);
    // Nearly parallel rays make the matrix almost singular; exactly parallel ones give a
    // reciprocal condition of 0. The negated comparison also turns away NaN. On failure x keeps
    // its old value.
    if (ldlt.info() != Eigen::Success || !(ldlt.rcond() > 1e-7f)) return false;
    x = ldlt.solve(b);
    return true;
}

void BM_Retriangulation_Eigen(benchmark::State& state) {
    Ring& r = ring(200);
    r.restore();
    const SourceMap& map = *r.scene.map;
    const SourceKeyframeSet& keyframes = map.getKeyframeSet();
    std::vector<Eigen::Vector3f> o, d;
    std::vector<float> w;
    std::vector<const SourceMapPoint::Observation*> valid;
    size_t points = 0;
    double checksum = 0;
    // Adds one world-space ray: the camera centre is the translation of the camera-to-world pose,
    // and the direction is the undistorted location at depth 1, rotated into the world. The
    // direction must be normalised for the projection in eigenMidPoint to hold.
    auto ray = [&](const SourceKeyframe& k, const SourceMapPoint::Observation& obs, float weight) {
        const Pose& c2w = k.getInversePose();
        const AR::Math::Vec3F dir =
            c2w.rotation() * AR::Math::Vec3F(obs.undistortedLocation[0], obs.undistortedLocation[1], 1.f);
        o.emplace_back(c2w.translation()[0], c2w.translation()[1], c2w.translation()[2]);
        d.push_back(Eigen::Vector3f(dir[0], dir[1], dir[2]).normalized());
        w.push_back(weight);
    };
    for (auto _ : state) {
        for (const SourceMapPoint::Ptr& p : map.getMapPointSet().getMapPoints()) {
            if (!p || !p->getIsValid()) continue;
            o.clear(), d.clear(), w.clear(), valid.clear();
            for (const SourceMapPoint::Observation* obs : p->getObservations()) {
                // Only observations that pass both this test and the keyframe lookup enter valid,
                // which is why the second pass can dereference its lookup unchecked.
                if (!obs || !obs->isInlier()) continue;
                const SourceKeyframe* k = keyframes.getKeyframe(obs->getKeyframeId());
                if (!k) continue;
                valid.push_back(obs);
                ray(*k, *obs, 1.f);
            }
            Eigen::Vector3f x;
            if (!eigenMidPoint(o, d, w, x)) continue;
            // valid is kept, as it drives the second pass.
            o.clear(), d.clear(), w.clear();
            for (const SourceMapPoint::Observation* obs : valid) {
                const SourceKeyframe& k = *keyframes.getKeyframe(obs->getKeyframeId());
                // Depth of the first estimate in that camera. Its inverse is the weight, so a view
                // at depth 2 counts 0.5 and one at depth 4 counts 0.25. Views with the point
                // behind them add no ray, which may leave too few for a second solution.
                const float depth = (k.getPose() * AR::Math::Vec3F(x[0], x[1], x[2]))[2];
                if (depth > 0.f) ray(k, *obs, 1.f / depth);
            }
            if (eigenMidPoint(o, d, w, x)) checksum += double(x[0]);
            ++points;
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["points/s"] = benchmark::Counter(double(points), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Retriangulation_Eigen)->Name("Retriangulation/eigen")->Unit(benchmark::kMillisecond);

} // namespace
