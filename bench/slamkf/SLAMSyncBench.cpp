// The synchronous tasks' hot spots:
// - the nearest direction bin by the ring search against a brute-force
//   nearest of the 142 bin directions with Eigen (ns per direction; "same" is
//   the fraction of directions on which both agree);
// - one keyframe-remover run on corridor maps of 50, 200 and 1000 keyframes
//   (maxKeyframes raised so that every run is a normal one);
// - the relocaliser feed's package for 10 000 moved points: heap requests of
//   a warm run ("allocs").
#include "SLAM/Mapper/AngularHistogram.h"
#include "SLAM/Mapper/KeyframeRemoverSyncTask.h"
#include "SLAM/Mapper/RelocatorSyncTask.h"

#include "CountingAllocator.h"
#include "SourceMapFixtures.h"

#include <benchmark/benchmark.h>
#include <Eigen/Dense>

#include <random>
#include <vector>

namespace {

using AR::Math::Vec3F;

// Times a direction lookup and two map tasks on synthetic input. The directions come from a fixed
// seed, so both lookups work on identical data, and their agreement is counted before the clock
// matters. The remover runs again and again on one corridor map, so a run starts from what the
// previous one left. The feed task is primed with one untimed run, after which each iteration
// marks the points as moved and announces them with the timer paused, leaving only execute() on
// the clock.
std::vector<Vec3F> randomDirections(int n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g;
    std::vector<Vec3F> out;
    while (int(out.size()) < n) {
        // Three independent normal values have no preferred direction, so after normalising they
        // are spread evenly over the sphere. Uniform values from a cube would crowd towards its
        // corners.
        Vec3F d(g(rng), g(rng), g(rng));
        // A nearly zero vector has no reliable direction and is drawn again; the loop runs until
        // exactly n are accepted.
        if (AR::Math::length(d) < 1e-3f)
            continue;
        AR::Math::normalize(d);
        out.push_back(d);
    }
    return out;
}

// For directions of equal length the largest dot product belongs to the smallest angle. With bins
// (1,0,0) and (0,1,0), d = (0.8, 0.6, 0) scores 0.8 and 0.6, so the first wins.
int bruteForce(const Eigen::Matrix<float, 142, 3>& bins, const Vec3F& d) {
    Eigen::Matrix<float, 142, 1>::Index best;
    (bins * Eigen::Vector3f(d[0], d[1], d[2])).maxCoeff(&best);
    return int(best);
}

// Row i holds bin i, so the row found by bruteForce() can be compared directly with the index from
// getNearestBinIndex().
Eigen::Matrix<float, 142, 3> binMatrix() {
    Eigen::Matrix<float, 142, 3> bins;
    for (int i = 0; i < 142; ++i) {
        const Vec3F& b = SLAM::Mapper::AngularHistogram::binDirection(i);
        bins.row(i) << b[0], b[1], b[2];
    }
    return bins;
}

void BM_NearestBinRings(benchmark::State& state) {
    const std::vector<Vec3F> dirs = randomDirections(4096);
    const auto bins = binMatrix();
    size_t same = 0;
    for (const Vec3F& d : dirs) same += SLAM::Mapper::AngularHistogram::getNearestBinIndex(d) == bruteForce(bins, d);
    for (auto _ : state)
        for (const Vec3F& d : dirs) benchmark::DoNotOptimize(SLAM::Mapper::AngularHistogram::getNearestBinIndex(d));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(dirs.size()));
    // The inverted rate is time per direction: 1000 iterations over 4096 directions in 0.04096 s
    // give 10 ns.
    state.counters["per_dir"] = benchmark::Counter(double(state.iterations()) * double(dirs.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["same"] = double(same) / double(dirs.size());
}
BENCHMARK(BM_NearestBinRings);

void BM_NearestBinBruteForceEigen(benchmark::State& state) {
    const std::vector<Vec3F> dirs = randomDirections(4096);
    const auto bins = binMatrix();
    for (auto _ : state)
        for (const Vec3F& d : dirs) benchmark::DoNotOptimize(bruteForce(bins, d));
    state.counters["per_dir"] = benchmark::Counter(double(state.iterations()) * double(dirs.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NearestBinBruteForceEigen);

// Keyframes along a corridor, each sharing 45 points with the next and 10 more
// with the one after (points of 2 and 3 observers).
struct Corridor {
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    std::vector<SLAM::SourceKeyframe::Ptr> k;

    explicit Corridor(int n) {
        for (int i = 0; i < n; ++i) {
            SLAM::Testing::KeyframeRecipe recipe;
            recipe.uid = uint16_t(i);
            recipe.cameraToWorld = SLAM::Testing::poseAt(0.1f * float(i), 0, -5);
            k.push_back(SLAM::Testing::addKeyframe(*map, recipe));
        }
        // Stops two short of the end so that k[i + 2] exists: 50 keyframes get 48 groups of 55
        // points, 2640 in all. A keyframe away from the ends observes 55 points of its own group,
        // 55 of the one before and 10 of the one before that, 120 together.
        for (int i = 0; i + 2 < n; ++i)
            for (int j = 0; j < 55; ++j) {
                auto p = SLAM::Testing::addPoint(*map, Vec3F(0.1f * float(i) + 0.002f * float(j), 0.01f * float(j), 0));
                SLAM::Testing::observe(*k[size_t(i)], *p);
                SLAM::Testing::observe(*k[size_t(i + 1)], *p);
                if (j >= 45)
                    SLAM::Testing::observe(*k[size_t(i + 2)], *p);
            }
        // Comes after all observations are added, so the voter sees the complete map.
        map->getMapVoter().update(map.get());
    }
};

void BM_RemoverRun(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    Corridor corridor(int(state.range(0)));
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    config.SLAM.Mapper.SynchronousTasks.KeyframeRemoverSyncTask.maxKeyframes = 100000;
    SLAM::Mapper::KeyframeRemoverSyncTask task(config);
    for (auto _ : state) task.execute(corridor.map.get());
    // Read after the last run, so it shows how many keyframes remain rather than how many were
    // built.
    state.counters["keyframes"] = double(corridor.map->getNumKeyframes());
}
BENCHMARK(BM_RemoverRun)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

// 10 000 points sent once, then moved before every run.
void BM_FeedMovedPoints(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    SLAM::MapPointIdVector ids;
    for (int i = 0; i < 10000; ++i) {
        points.push_back(SLAM::Testing::addPoint(*map, Vec3F(0.001f * float(i), 0, 3)));
        ids.push_back(points.back()->getId());
    }
    SLAM::Mapper::RelocatorSyncTask task(SLAM::Testing::testConfig());
    // Counts what it is sent and keeps nothing.
    struct Dropping : Relocator::IFeatureDatabase {
        void update(const UpdatePackage& package) override { sent += package.pointsUpdated.size(); }
        void createMap(const std::string&) override {}
        void insertKeyframeImage(const AR::CV::Image8&, const AR::Common::UUID&) override {}
        size_t sent = 0;
    };
    AR::Common::SmartPtr<Dropping> sink(new Dropping());
    task.featureDatabase = sink;
    const SLAM::KeyframeIdVector noKeyframes;
    task.listen(noKeyframes, ids);
    // Runs before the loop so that the timed runs meet points the task has already handled once.
    task.execute(map.get()); // all new
    long allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The coordinates stay as they are; the higher revision alone stands for the move.
        for (auto& p : points) ++p->positionRevision;
        task.listen(noKeyframes, ids);
        // Taken after listen(), so that its heap requests are left out of the count.
        const long before = allocationCalls();
        state.ResumeTiming();
        task.execute(map.get());
        state.PauseTiming();
        // Overwritten in each iteration, so the counter reports the last run, when buffers have
        // had the most time to warm up.
        allocs = allocationCalls() - before;
        // The timer must be running again when the iteration ends, since the next one begins with
        // PauseTiming().
        state.ResumeTiming();
    }
    state.counters["allocs"] = double(allocs);
    // The sink adds up over all runs, hence the division by the number of iterations.
    state.counters["moved"] = double(sink->sent) / double(state.iterations());
}
BENCHMARK(BM_FeedMovedPoints)->Unit(benchmark::kMillisecond);

} // namespace
