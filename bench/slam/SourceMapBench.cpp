// The source map's hot paths on 50,000 map points:
// - getMapPoint(id) against std::unordered_map::find of the same ids;
// - SourceMap::transform (points with their normals and histograms, keyframes)
//   against Eigen's (R * X).colwise() + t of the positions alone;
// - computeReprojectionError over 50,000 x 4 observations against
//   cv::projectPoints of the same points into the same four poses.
// Times are per point ("items").
#include "SLAM/Config.h"
#include "SLAM/ConfigDefault.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#if AR_BENCH_EIGEN
#include <Eigen/Core>
#endif
#if AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

#include <cmath>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using namespace SLAM;

constexpr int kPoints = 50000;
constexpr int kKeyframes = 4;
// Focal length in pixels. The camera model, the hand-computed observations in BenchMap and the
// OpenCV matrix take it from here, so that their projections agree.
constexpr float kF = 400.f;

// Built on the first call and kept until the process ends, so it outlives the maps made from it.
// The log level is set before the defaults are filled in.
Config_Vesk& config() {
    static Config_Vesk* c = [] {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        auto* r = new Config_Vesk();
        ConfigDefault().set(*r);
        return r;
    }();
    return *c;
}

// SourceMap::create is paired with SourceMap::destroy, so unique_ptr must not fall back on delete.
struct MapDeleter {
    void operator()(SourceMap* m) const { SourceMap::destroy(m); }
};

// No distortion and the centre at (320, 240): a normalised coordinate x lands at kF * x + 320,
// which is what BenchMap computes by hand. For x = 0.1 that is 400 * 0.1 + 320 = 360.
AR::CV::FullCamera<float> pinhole() {
    config(); // quiet logger first
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(kF, kF), Cam::Vec2(320, 240),
                                      AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
    AR::CV::FullCamera<float> camera{AR::CV::CamImageId("cam0")};
    const CaptureDetails details{{640, 480}, 0, 0, 0, 0, 1, 1};
    camera.init(model, Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
    return camera;
}

// The centres stand 0.3 apart in x, at -0.45, -0.15, 0.15 and 0.45. Code that needs world to
// camera takes the inverse.
Pose keyframePose(int i) { // camera to world, all looking down +z at the points
    return Pose(AR::Math::SO3<float>::exp(Vec3F(0.02f * i, -0.03f * i, 0.01f)), Vec3F(0.3f * i - 0.45f, 0.1f * i, 0));
}

// 50,000 points in front of four keyframes, each point seen by all four.
struct BenchMap {
    // Declared first so that it is destroyed last, after the keyframe and point pointers below
    // have been released.
    std::unique_ptr<SourceMap, MapDeleter> map{SourceMap::create(config(), nullptr)};
    CameraVectorPtr rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<SourceMapPoint::Ptr> points;

    // Without observations no keyframes are made and the inner loop over them does nothing. The
    // points come out the same either way, since only their positions draw from the generator.
    explicit BenchMap(bool withObservations) {
        rig->push_back(pinhole());
        map->initCameras(rig);
        // Points into the rig, so it is taken after the camera has been added.
        const FullCameraPtr camera(rig, &(*rig)[0]);
        for (int i = 0; i < kKeyframes && withObservations; ++i) {
            auto k = SourceKeyframe::createEmpty(keyframePose(i).inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                                 KeyframeId(KeyframeId::UniqueId(uint16_t(i))),
                                                 SourceKeyframeSet::uuidGenerator()(), CameraVelocityF(), camera, 0,
                                                 KEYFRAME_PRIMARY_CAMERA, 0, 0);
            k->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(1000);
            map->getKeyframeSet().addKeyframe(k);
            keyframes.push_back(k);
        }
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1.f, 1.f);
        for (int i = 0; i < kPoints; ++i) {
            auto p = map->getMapPointSet().createMapPoint(0, -1, false, true);
            // Depths lie between 3 and 5 while the cameras stand at z = 0 and are turned only
            // slightly, so the divisions by c[2] below stay away from zero.
            p->position = Vec3F(2.f * u(rng), 1.5f * u(rng), 4.f + u(rng));
            p->patchNormal = Vec3F(0, 0, -1);
            map->getMapPointSet().addMapPoint(p);
            points.push_back(p);
            for (auto& k : keyframes) {
                const Vec3F c = k->getPose() * p->getPosition();
                const Vec2F ideal(c[0] / c[2], c[1] / c[2]);
                // The extra 0.5 in x puts each observation half a pixel beside its projection, so
                // the reprojection errors are not zero: a point on the optical axis is stored at
                // (320.5, 240).
                const Vec2F pixel(kF * ideal[0] + 320.f + 0.5f, kF * ideal[1] + 240.f);
                SourceKeyframe::Observation o;
                o.mapPointId = p->getId();
                // The point is linked first because it hands out the observation id that the
                // keyframe's record needs.
                o.observationId = p->addObservation(k.get(), pixel, ideal, 1.f / c[2]);
                k->addObservation(o);
            }
        }
    }
};

// Lookups in a random order, by the ids the mapper holds (slot and unique id).
void BM_GetMapPoint(benchmark::State& state) {
    BenchMap m(false);
    std::vector<MapPointId> ids;
    for (const auto& p : m.points) ids.push_back(p->getId());
    // The three lookup benchmarks shuffle equally long lists, filled in the same order, with the
    // same seed, so they visit the points in the same random order.
    std::shuffle(ids.begin(), ids.end(), std::mt19937(2));
    const SourceMapPointSet& set = m.map->getMapPointSet();
    for (auto _ : state) {
        float sum = 0.f;
        // Reading the position makes the cost of reaching the point part of the lookup, and the
        // sum gives the loop a result that must be computed.
        for (const MapPointId& id : ids) sum += set.getMapPoint(id)->position[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}
BENCHMARK(BM_GetMapPoint)->Unit(benchmark::kMicrosecond);

// The same by unique id alone (a handle without its slot goes through the index).
void BM_GetMapPointByUniqueId(benchmark::State& state) {
    BenchMap m(false);
    std::vector<MapPointId> ids;
    for (const auto& p : m.points) ids.push_back(MapPointId(p->getId().getUniqueId()));
    std::shuffle(ids.begin(), ids.end(), std::mt19937(2));
    const SourceMapPointSet& set = m.map->getMapPointSet();
    for (auto _ : state) {
        float sum = 0.f;
        for (const MapPointId& id : ids) {
            MapPointId handle(id.getUniqueId()); // a fresh handle every time: no slot learnt
            sum += set.getMapPoint(handle)->position[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}
BENCHMARK(BM_GetMapPointByUniqueId)->Unit(benchmark::kMicrosecond);

void BM_UnorderedMapFind(benchmark::State& state) {
    BenchMap m(false);
    std::unordered_map<uint32_t, SourceMapPoint*> byId;
    std::vector<uint32_t> ids;
    for (const auto& p : m.points) {
        byId[p->getId().getUniqueId().get()] = p.get();
        ids.push_back(p->getId().getUniqueId().get());
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937(2));
    for (auto _ : state) {
        float sum = 0.f;
        // Each id was put into the map above, so find cannot return end() here.
        for (uint32_t id : ids) sum += byId.find(id)->second->position[0];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(ids.size()));
}
BENCHMARK(BM_UnorderedMapFind)->Unit(benchmark::kMicrosecond);

// A small rotation each time, so that the histograms keep changing bins.
Pose smallMotion() { return Pose(AR::Math::SO3<float>::exp(Vec3F(0.001f, 0.002f, -0.001f)), Vec3F(0.01f, 0, 0)); }

void BM_SourceMapTransform(benchmark::State& state) {
    // The keyframes are included since moving them is part of the work; items still count points
    // only.
    BenchMap m(true);
    const Pose t = smallMotion();
    for (auto _ : state) {
        // The motion adds up: each iteration moves the map as the one before left it.
        m.map->transform(t);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_SourceMapTransform)->Unit(benchmark::kMicrosecond);

#if AR_BENCH_EIGEN
void BM_EigenTransform(benchmark::State& state) {
    BenchMap m(false);
    Eigen::Matrix3Xf x(3, kPoints);
    for (int i = 0; i < kPoints; ++i)
        for (int r = 0; r < 3; ++r) x(r, i) = m.points[size_t(i)]->position[r];
    const Pose t = smallMotion();
    Eigen::Matrix3f r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = t.rotation().matrix()(i, j);
    const Eigen::Vector3f tr(t.translation()[0], t.translation()[1], t.translation()[2]);
    for (auto _ : state) {
        // Writes back into x, so the motion adds up here too.
        x = (r * x).colwise() + tr;
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_EigenTransform)->Unit(benchmark::kMicrosecond);
#endif

void BM_ComputeReprojectionError(benchmark::State& state) {
    BenchMap m(true);
    ReprojErrStat s;
    for (auto _ : state) {
        s = m.map->computeReprojectionError();
        benchmark::DoNotOptimize(s);
    }
    state.counters["mean_px"] = double(s.sum / float(s.numMeasured));
    state.SetItemsProcessed(state.iterations() * kPoints * kKeyframes);
}
BENCHMARK(BM_ComputeReprojectionError)->Unit(benchmark::kMillisecond);

#if AR_BENCH_OPENCV
void BM_CvProjectPoints(benchmark::State& state) {
    BenchMap m(false);
    std::vector<cv::Point3f> objects;
    for (const auto& p : m.points) objects.emplace_back(p->position[0], p->position[1], p->position[2]);
    // The same intrinsics as pinhole(); the missing distortion is the noArray() passed below.
    const cv::Matx33d k(kF, 0, 320, 0, kF, 240, 0, 0, 1);
    std::vector<cv::Vec3d> rvecs, tvecs;
    for (int i = 0; i < kKeyframes; ++i) {
        // projectPoints wants world to camera, with the rotation as a Rodrigues vector; the
        // conversion is done once here, outside the timing.
        const Pose w2c = keyframePose(i).inverse();
        cv::Matx33d r;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) r(a, b) = w2c.rotation().matrix()(a, b);
        cv::Vec3d rvec;
        cv::Rodrigues(r, rvec);
        rvecs.push_back(rvec);
        tvecs.emplace_back(w2c.translation()[0], w2c.translation()[1], w2c.translation()[2]);
    }
    std::vector<cv::Point2f> pixels;
    for (auto _ : state) {
        for (int i = 0; i < kKeyframes; ++i) {
            // The buffer is overwritten for each pose, so each result is marked as used before the
            // next call.
            cv::projectPoints(objects, rvecs[size_t(i)], tvecs[size_t(i)], k, cv::noArray(), pixels);
            benchmark::DoNotOptimize(pixels.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kPoints * kKeyframes);
}
BENCHMARK(BM_CvProjectPoints)->Unit(benchmark::kMillisecond);
#endif

} // namespace
