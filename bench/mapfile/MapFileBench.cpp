// Map saver and loader speed. Rows to compare:
//   SaveWholeMap (the saver's read-out under the lock) against PixelMemcpyFloor
//   (copying the keyframe pixels alone) and CvFileStorage (the same records);
//   LoadVerify, LoadProcessing and LoadWriteBack (the verifier's share of the load);
//   WriteBackEdgeless (1000 keyframes without edges: 1000 components, each
//   insertion walks the observations).
#include "FMapTestDocument.h"

#include "SLAM/ConfigDefault.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/Mapper/MapSaver.h"
#include "SLAM/SourceMap.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace SLAM;

// Times saving a map to bytes and loading those bytes back. bigScene() builds one map on first use
// and saves it once; the save benchmark and its two yardsticks read that map, while the load
// benchmarks read its bytes. Loading goes through loadParts(), which runs the loader's steps in
// their fixed order of schedule, read-out, processing and write-back, and keeps the clock running
// for just one of them. OneMap answers the saver's request for map access. The config is shared by
// all of them and is left on the heap, so it outlives every map made with it.
Config_Vesk& config() {
    static Config_Vesk* c = [] {
        auto* made = new Config_Vesk();
        ConfigDefault().set(*made);
        return made;
    }();
    return *c;
}

// Grants access at once, from inside the request, and hands out its one map whatever id is asked
// for. It takes no lock and does not own the map, so the map must outlive the provider. Passing
// itself as the copy maker is enough, because updateMapCopy() does nothing here.
class OneMap : public Mapper::ExclusiveSourceMapAccessProvider, public Mapper::ExclusiveSourceMapAccessCopyMaker {
public:
    explicit OneMap(SourceMap* map) : mMap(map) {}
    bool requestExclusiveSourceMapAccess(const MapId&, Mapper::ExclusiveSourceMapAccessor* a) override {
        a->onExclusiveSourceMapAccess(mMap, this);
        return true;
    }
    void updateMapCopy(const SourceMap*) override {}
    SourceMap* mMap;
};

// One camera object, built on the first call and shared by all keyframes of makeMap(). Its size
// stays 640 x 480 even when a map is made with other image sizes or without images.
FullCameraPtr camera() {
    static FullCameraPtr c = [] {
        using Cam = AR::CV::Camera<float>;
        const auto model = Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(400, 400), Cam::Vec2(320, 240),
                                          AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0),
                                          AR::CV::RADIAL_2_PARAMETERS);
        auto full = std::make_shared<AR::CV::FullCamera<float>>(AR::CV::CamImageId("cam0"));
        const CaptureDetails details{{640, 480}, 0, 0, 0, 0, 1, 1};
        full->init(model, Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
        return FullCameraPtr(full);
    }();
    return c;
}

// A map of n keyframes (w x h images) and points, each point seen by perPoint keyframes.
SourceMap* makeMap(int keyframes, int w, int h, int points, int perPoint) {
    SourceMap* map = SourceMap::create(config(), nullptr);
    // The fixed seed gives the same point positions on every run, so the figures of two runs
    // describe the same map.
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> d(-2.f, 2.f);
    std::vector<SourceKeyframe::Ptr> kfs;
    for (int k = 0; k < keyframes; ++k) {
        // Written as camera to world, with positions 0.05 apart along x and a turn of 0.01 per
        // keyframe; createEmpty() below is given the inverse.
        const Pose cameraToWorld(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.01f * k, 0, 0)),
                                 AR::Math::Vec3F(0.05f * float(k), 0, 0));
        auto kf = SourceKeyframe::createEmpty(cameraToWorld.inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                              KeyframeId(KeyframeId::UniqueId(uint16_t(k))),
                                              SourceKeyframeSet::uuidGenerator()(), CameraVelocityF(), camera(), 0,
                                              KEYFRAME_PRIMARY_CAMERA, 0, 0);
        // A width of 0 makes keyframes without an image, which loadParts() uses for its small
        // target map.
        if (w > 0) {
            AR::CV::Image8 image;
            image.allocPixels(AR::Math::Vec2I(w, h));
            // The pattern depends on pixel and keyframe, so no two neighbouring keyframes carry
            // the same image. The cast wraps at 256: i = 10 and k = 200 give 310 + 200 = 510,
            // stored as 254.
            for (int i = 0; i < w * h; ++i)
                image.pixels()[i] = uint8_t(i * 31 + k);
            kf->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
        }
        map->getKeyframeSet().addKeyframe(kf);
        kfs.push_back(kf);
    }
    // The keyframes above took the ids 0 to keyframes - 1 by hand, past the counter, so it is
    // moved to the next free value.
    map->getKeyframeSet().resetUniqueIdCtr(uint32_t(keyframes));
    for (int p = 0; p < points; ++p) {
        auto point = map->getMapPointSet().createMapPoint(0, -1, false, true);
        point->position = AR::Math::Vec3F(d(gen), d(gen), 5.f + d(gen));
        map->getMapPointSet().addMapPoint(point);
        for (int o = 0; o < perPoint; ++o) {
            // Consecutive values of o give consecutive keyframes, wrapping at the end: with 200
            // keyframes, p = 30 and o = 5 give 215 % 200 = 15. The keyframes of a point are
            // distinct as long as perPoint does not exceed keyframes.
            SourceKeyframe& kf = *kfs[size_t((p * 7 + o) % keyframes)];
            const ObservationId id =
                point->addObservation(&kf, AR::Math::Vec2F(100, 100), AR::Math::Vec2F(0.1f, 0.1f), 0.2f);
            // An observation is stored on both sides. The point returns an id for its entry, and
            // the keyframe's entry refers back with the point's id and that observation id, so the
            // point has to be given its observation first.
            SourceKeyframe::Observation obs;
            obs.mapPointId = point->getId();
            obs.observationId = id;
            kf.addObservation(obs);
        }
    }
    // Needed once everything is linked, as the observations were added to keyframes and points
    // that were already in their sets.
    map->getKeyframeSet().rebuildStats();
    map->getMapPointSet().rebuildStats();
    return map;
}

struct Scene {
    SourceMap* map;
    std::vector<uint8_t> file;
};

// The first caller pays for building and saving the map, which happens ahead of its timed loop.
// The bytes are copied into file because data ends with the initialiser. The map is kept for the
// whole process.
const Scene& bigScene() {
    static Scene s = [] {
        Scene scene{makeMap(200, 640, 480, 20000, 10), {}};
        FileMap::FMapData data;
        Mapper::MapSaver saver(config());
        OneMap provider(scene.map);
        saver.scheduleSaveMap(scene.map->getMapInfo().id, data);
        saver.execute(scene.map->getMapInfo().id, &provider, nullptr);
        scene.file.assign(data.addr(), data.addr() + data.size());
        return scene;
    }();
    return s;
}

// A fresh saver and a fresh output buffer belong to each iteration, so their construction and
// release are part of the measured time. The MB counter comes from the bytes stored by bigScene().
void SaveWholeMap(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    const Scene& scene = bigScene();
    OneMap provider(scene.map);
    for (auto _ : state) {
        FileMap::FMapData data;
        Mapper::MapSaver saver(config());
        saver.scheduleSaveMap(scene.map->getMapInfo().id, data);
        saver.execute(scene.map->getMapInfo().id, &provider, nullptr);
        benchmark::DoNotOptimize(data.size());
    }
    state.counters["MB"] = double(scene.file.size()) / 1e6;
}
BENCHMARK(SaveWholeMap)->Unit(benchmark::kMillisecond);

void PixelMemcpyFloor(benchmark::State& state) {
    const Scene& scene = bigScene();
    // 200 images of 640 x 480 bytes, 61 440 000 in total; this has to follow the arguments in
    // bigScene(). The vector is zero-filled here, so its memory has been written to before the
    // clock starts.
    std::vector<uint8_t> out(size_t(200) * 640 * 480);
    for (auto _ : state) {
        size_t at = 0;
        for (const SourceKeyframe::Ptr& k : scene.map->getKeyframeSet().getKeyframes()) {
            const AR::CV::Image8& level = k->getCameraImage()->level(0);
            std::memcpy(out.data() + at, level.pixels(), size_t(level.width()) * size_t(level.height()));
            at += size_t(level.width()) * size_t(level.height());
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(PixelMemcpyFloor)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
// The Mat is a header over the keyframe's own pixels, with their stride, so no image is copied
// before it is written out. The const_cast is there because the Mat constructor takes a non-const
// pointer; the pixels are just read.
void CvFileStorage(benchmark::State& state) {
    const Scene& scene = bigScene();
    for (auto _ : state) {
        cv::FileStorage fs("mapfile_bench.yml.gz", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                                        cv::FileStorage::FORMAT_YAML);
        fs << "keyframes" << "[";
        for (const SourceKeyframe::Ptr& k : scene.map->getKeyframeSet().getKeyframes()) {
            const AR::CV::Image8& level = k->getCameraImage()->level(0);
            fs << "{" << "id" << k->getUUID().str() << "image"
               << cv::Mat(level.height(), level.width(), CV_8UC1, const_cast<uint8_t*>(level.pixels()),
                          size_t(level.stride()))
               << "}";
        }
        fs << "]" << "points" << "[";
        for (const SourceMapPoint::Ptr& p : scene.map->getMapPointSet().getMapPoints())
            fs << cv::Vec3d(p->position[0], p->position[1], p->position[2]);
        fs << "]";
        benchmark::DoNotOptimize(fs.releaseAndGetString().size());
    }
}
BENCHMARK(CvFileStorage)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// One load into a map with one keyframe, its parts timed apart.
void loadParts(benchmark::State& state, const std::vector<uint8_t>& file, int part) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    for (auto _ : state) {
        // The clock is stopped for the set-up and runs again for the chosen part alone. With part
        // 1 it stays off through schedule and read-out, runs for executeProcessing() and stops
        // before the write-back. The read-out is not timed under any part.
        state.PauseTiming();
        // Each load gets a new target, because the write-back changes the map it is given.
        SourceMap* target = makeMap(1, 0, 0, 0, 0);
        OneMap provider(target);
        FileMap::FMapData data(file.data(), file.size());
        Mapper::MapLoader loader(config());
        const MapId id = target->getMapInfo().id;
        if (part == 0)
            state.ResumeTiming();
        loader.scheduleLoadMap(id, data, 1); // runs the verifier
        if (part == 0)
            state.PauseTiming();
        loader.executeReadOut(target);
        if (part == 1)
            state.ResumeTiming();
        loader.executeProcessing();
        if (part == 1)
            state.PauseTiming();
        if (part == 2)
            state.ResumeTiming();
        loader.executeWriteBack(target);
        if (part == 2)
            state.PauseTiming();
        SourceMap::destroy(target);
        // The benchmark library expects a running clock at the end of an iteration, and the next
        // PauseTiming() needs one to stop.
        state.ResumeTiming();
    }
}
void LoadVerify(benchmark::State& state) { loadParts(state, bigScene().file, 0); }
void LoadProcessing(benchmark::State& state) { loadParts(state, bigScene().file, 1); }
void LoadWriteBack(benchmark::State& state) { loadParts(state, bigScene().file, 2); }
BENCHMARK(LoadVerify)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LoadProcessing)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LoadWriteBack)->Unit(benchmark::kMillisecond)->Iterations(3);

// 1000 keyframes (16 x 12 images) without edges, 10k points seen 10 times:
// 1000 components, each insertion walks the whole observation list.
void WriteBackEdgeless(benchmark::State& state) {
    static std::vector<uint8_t> file = [] {
        using namespace FileMap::Testing;
        TestMap m;
        // The value 0x1234 given to this camera appears again in each keyframe below and has to be
        // the same in both places.
        m.cameras.push_back({"cam0", 0x1234, intrinsicsOf(16, 12, 10.0, 1, 0.0), FileMap::Pose(0, 0, 0, 1, 0, 0, 0),
                             0.0, 0.0});
        AR::Common::UUIDGenerator uuids;
        // The 192 bytes are one 16 x 12 image, filled with a single value that wraps at 256, so
        // keyframe 300 is filled with 44.
        for (int k = 0; k < 1000; ++k)
            m.keyframes.push_back({uuids(), poseOf(1, 0, 0, 0.001f * float(k), 0.01f * float(k), 0, 0), true, 16, 12,
                                   std::vector<uint8_t>(192, uint8_t(k)), 0, 0, 0x1234});
        // Lays the points on a 100 x 100 grid at depth 5: p = 1234 becomes (34, 12, 5).
        for (int p = 0; p < 10000; ++p)
            m.points.push_back({uuids(), double(p % 100), double(p / 100), 5.0});
        // 7 has no common factor with 1000, so the observations spread evenly, 100 to each
        // keyframe.
        for (int o = 0; o < 100000; ++o)
            m.observations.push_back({size_t(o % 10000), size_t((o * 7) % 1000), 1.f, 2.f, 0.1f, 0.2f});
        FileMap::FMapData data;
        writeTestMap(m, data);
        return std::vector<uint8_t>(data.addr(), data.addr() + data.size());
    }();
    loadParts(state, file, 2);
}
BENCHMARK(WriteBackEdgeless)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
