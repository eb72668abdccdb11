// The mapping bridge's two per-frame bulk steps.
//
// Slice build: 2000 map points of one keyframe, each with three 18x18
// patches at levels 0..2 (6000 patches). Cold: a bridge whose observation
// cache has no blocks, so every patch is cut from the keyframe's pyramid (and,
// "cleared", the default cache emptied before each build, so every patch is
// cut and stored); warm: the default cache, built once before timing. Beside it
// cv::getRectSubPix cuts the same 6000 patches (when OpenCV is found).
// Goal: warm at least 5x faster than cold.
//
// Map-update data: 150 tracked features (20 in-state, 100 out-of-state, 30
// slice) and 4000 failed slice features through the
// bridge's statistics (flat hash map and set) beside the same bookkeeping over
// std::unordered_map / std::unordered_set. Goal: faster, and no heap request
// per frame once warm (counter "allocs/frame").
#include "VIO/VIOMapping.h"

#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include "CountingAllocator.h"
#include "MapCopyFixture.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#ifdef AR_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace VIO {

// Reaches the bridge's per-frame lists, which postTrack empties between frames.
struct VIOMappingTestAccess {
    static void clearFrameLists(VIOMapping& m) {
        m.mMapPointRemovalList.clear();
        m.mMapPointSightings.clear();
    }
    static void clearObservationCache(VIOMapping& m) { m.mTemporaries.observationCache.clear(); }
};

namespace {

using AR::Math::SE3;
using AR::Math::Vec2F;
using AR::Math::Vec3F;

constexpr float F = 400.f;
constexpr uint32_t SLICE_POINTS = 2000;

AR::CV::FullStereoCameraCalibration<float> oneCameraRig() {
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    AR::CV::FullCamera<float> cam;
    const auto model = AR::CV::Camera<float>::makeModel(Vec2F(640.f, 480.f), Vec2F(F, F), Vec2F(320.f, 240.f),
                                                        AR::Math::Vector<float, 6>(0.f, 0.f, 0.f, 0.f, 0.f, 0.f),
                                                        Vec2F(0.f, 0.f), AR::CV::LINEAR);
    cam.init(model, SE3<float>(), AR::CV::CamImageId("left"), false, 0.f, CaptureDetails{}, 0.0);
    rig.push_back(cam);
    return rig;
}

AR::CV::Image8 texturedImage(int w, int h) {
    AR::CV::Image8 image(AR::Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.pixels()[size_t(y) * size_t(image.bufferSize()(0)) + size_t(x)] =
                uint8_t((x * 7 + y * 13 + (x * y) % 17) & 0xFF);
    return image;
}

// An initialised bridge over one pinhole camera; numCacheBlocks 0 disables the cache.
struct Bridge {
    explicit Bridge(unsigned numCacheBlocks) {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        char xml[160];
        std::snprintf(xml, sizeof(xml),
                      "<Root><Vesk><SLAM><ObservationCacheCfg numObsCacheBlocks=\"%u\"/></SLAM></Vesk></Root>",
                      numCacheBlocks);
        node.setFromXMLString(xml);
        IVIOMapping::Attr_Init_In in;
        in.configNode = &node;
        ok = mapping.init(in, rig);
        data = mapping.allocMapperDataMemory();
    }
    ~Bridge() { mapping.freeMapperDataMemory(data); }

    AR::Common::ConfigNode node;
    AR::CV::FullStereoCameraCalibration<float> rig = oneCameraRig();
    VIOMapping mapping;
    SLAMMapperData* data = nullptr;
    bool ok = false;
};

// 2000 points on a plane 4 m ahead, all seen by one keyframe 1 m behind the camera.
struct SliceScene {
    explicit SliceScene(const VIOMapping& mapping) {
        SLAM::Keyframe& k = fixture.addKeyframe(1, Testing::worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
        AR::CV::Image8 image = texturedImage(640, 480);
        k.cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 3);
        k.camera = SLAM::FullCameraPtr(mapping.getCameras(), &(*mapping.getCameras())[0]);
        for (uint32_t i = 0; i < SLICE_POINTS; ++i) {
            const float x = -1.5f + 0.06f * float(i % 50), y = -1.1f + 0.055f * float(i / 50);
            fixture.addPoint({i, Vec3F(x, y, 4.f), {{1, Vec2F(320.f + F * x / 5.f, 240.f + F * y / 5.f), 0}}});
        }
        fixture.finish();
    }
    Testing::MapCopyFixture fixture;
};

void runSlice(benchmark::State& state, unsigned numCacheBlocks, bool clearEachBuild = false) {
    Bridge bridge(numCacheBlocks);
    if (!bridge.ok || !bridge.data) {
        state.SkipWithError("bridge init failed");
        return;
    }
    SliceScene scene(bridge.mapping);
    bridge.mapping.populateSliceFeatures(scene.fixture.map, SE3<float>(), *bridge.data); // warms the cache
    for (auto _ : state) {
        if (clearEachBuild) {
            state.PauseTiming();
            VIOMappingTestAccess::clearObservationCache(bridge.mapping);
            state.ResumeTiming();
        }
        bridge.mapping.populateSliceFeatures(scene.fixture.map, SE3<float>(), *bridge.data);
        benchmark::DoNotOptimize(bridge.data->mapPointsData[0].observation.patches[0].data[0]);
    }
    state.counters["points"] = double(bridge.mapping.getKPI().obsCacheHits + bridge.mapping.getKPI().obsCacheMisses);
    state.counters["hits"] = double(bridge.mapping.getKPI().obsCacheHits);
}

void BM_PopulateSliceColdCache(benchmark::State& state) { runSlice(state, 0); }
void BM_PopulateSliceWarmCache(benchmark::State& state) { runSlice(state, 10); }
// Cold with the cache on: every patch cut and then stored.
void BM_PopulateSliceClearedCache(benchmark::State& state) { runSlice(state, 10, true); }
BENCHMARK(BM_PopulateSliceClearedCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PopulateSliceColdCache)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PopulateSliceWarmCache)->Unit(benchmark::kMicrosecond);

#ifdef AR_BENCH_OPENCV
// The same 6000 patch centres cut by OpenCV from a three-level pyramid.
void BM_GetRectSubPix6000Patches(benchmark::State& state) {
    cv::Mat level0(480, 640, CV_8UC1);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) level0.at<uint8_t>(y, x) = uint8_t((x * 7 + y * 13 + (x * y) % 17) & 0xFF);
    cv::Mat levels[3] = {level0, cv::Mat(), cv::Mat()};
    cv::pyrDown(levels[0], levels[1]);
    cv::pyrDown(levels[1], levels[2]);
    std::vector<cv::Point2f> centres;
    for (uint32_t i = 0; i < SLICE_POINTS; ++i) {
        const float x = -1.5f + 0.06f * float(i % 50), y = -1.1f + 0.055f * float(i / 50);
        centres.emplace_back(320.f + F * x / 5.f, 240.f + F * y / 5.f);
    }
    cv::Mat patch;
    for (auto _ : state) {
        for (const cv::Point2f& c : centres)
            for (int l = 0; l < 3; ++l) {
                const float s = 1.f / float(1 << l);
                cv::getRectSubPix(levels[l], cv::Size(18, 18), cv::Point2f(c.x * s, c.y * s), patch);
                benchmark::DoNotOptimize(patch.data);
            }
    }
}
BENCHMARK(BM_GetRectSubPix6000Patches)->Unit(benchmark::kMicrosecond);
#endif

// ------------------------------------------------------------------ map-update data

constexpr uint32_t TRACKED = 150;
constexpr uint32_t FAILED = 4000;

// 4150 map points ahead of the camera and the frame's feature records.
struct UpdateScene {
    UpdateScene() {
        fixture.addKeyframe(1, Testing::worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
        for (uint32_t i = 0; i < TRACKED + FAILED; ++i)
            fixture.addPoint({i, Vec3F(0.001f * float(i % 100), 0.001f * float(i / 100), 3.f), {}});
        fixture.finish();
        // 150 tracked: as many as the records hold, 20 in-state, 100 out-of-state and 30 slice features.
        for (uint32_t i = 0; i < TRACKED; ++i) {
            const Vec3F p = fixture.map.mapPoints[i].position;
            const Vec2F pix(320.f + F * p[0] / 3.f + 1.f, 240.f + F * p[1] / 3.f);
            if (i < 20) {
                VIOInStateFeatureData f;
                f.id = int32_t(i);
                f.numTrackedCams = 1;
                f.valid = 1;
                f.position = p;
                f.measurement.location = pix;
                data.inStateFeatures.push_back(f);
            } else if (i < 120) {
                VIOOutStateFeatureData f;
                f.id = int32_t(i);
                f.numTrackedCams = 1;
                f.valid = 1;
                f.position = p;
                f.measurement.location = pix;
                data.outStateFeatures.push_back(f);
            } else {
                VIOTrackedFeatureData f;
                f.id = int32_t(i);
                f.numTrackedCams = 1;
                f.position = p;
                f.measurement.location = pix;
                data.trackedFeatures.push_back(f);
            }
        }
        for (uint32_t i = TRACKED; i < TRACKED + FAILED; ++i) {
            VIOFailedFeatureData f;
            f.id = int32_t(i);
            data.failedFeatures.push_back(f);
        }
    }
    Testing::MapCopyFixture fixture;
    FeatureDataVIOtoSLAM data;
    Results results;
};

void BM_MakeMapUpdateData(benchmark::State& state) {
    Bridge bridge(10);
    Testing::SeedSourceMap seed;
    seed.camera = SLAM::FullCameraPtr(bridge.mapping.getCameras(), &(*bridge.mapping.getCameras())[0]);
    if (!bridge.ok || !bridge.mapping.getMapper()->requestExclusiveSourceMapAccess(bridge.mapping.getMapId(), &seed)) {
        state.SkipWithError("no initialised map");
        return;
    }
    UpdateScene scene;
    // One frame first: the statistics records exist and the lists have grown.
    bridge.mapping.makeMapUpdateData(scene.results, scene.data, scene.fixture.map, 1, 0);
    long calls = 0;
    for (auto _ : state) {
        VIOMappingTestAccess::clearFrameLists(bridge.mapping);
        const long before = allocationCalls();
        bridge.mapping.makeMapUpdateData(scene.results, scene.data, scene.fixture.map, 1, 0);
        calls += allocationCalls() - before;
    }
    state.counters["allocs/frame"] = benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MakeMapUpdateData)->Unit(benchmark::kMicrosecond);

// The same bookkeeping with the standard containers: the id set, the
// statistics records, the sightings, the projection and the inlier test.
void BM_MakeMapUpdateDataStdUnorderedMap(benchmark::State& state) {
    Bridge bridge(0);
    UpdateScene scene;
    const AR::CV::Camera<float>& camera = bridge.rig[0].getIntrinsics();
    std::unordered_set<int> ids;
    std::unordered_map<uint32_t, MapPointManager::MapPointStatistic> stats;
    std::vector<SLAM::MapPoint::Sighting> sightings;
    const Vec3F centre = scene.results.cameraFromWorldPose.inverse().translation();
    const auto frame = [&] {
        ids.clear();
        sightings.clear();
        const auto tracked = [&](const auto& f) {
            const SLAM::MapPoint* mp = scene.fixture.map.getMapPoint(SLAM::MapPointId::UniqueId(uint32_t(f.id)));
            if (!mp)
                return;
            ids.insert(f.id);
            SLAM::MapPoint::Sighting s;
            s.mapPointUniqueId = uint32_t(f.id);
            const Vec3F d(centre[0] - f.position[0], centre[1] - f.position[1], centre[2] - f.position[2]);
            const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            s.direction = Vec3F(d[0] / n, d[1] / n, d[2] / n);
            sightings.push_back(s);
            MapPointManager::MapPointStatistic& st = stats[uint32_t(f.id)];
            Vec2F pix;
            if (!camera.tryProjectToPix(scene.results.cameraFromWorldPose * f.position, pix)) {
                ++st.numOutliers;
                ++st.numMissed;
                return;
            }
            const float dx = pix[0] - f.measurement.location[0], dy = pix[1] - f.measurement.location[1];
            ++(dx * dx + dy * dy < 36.f ? st.numInliers : st.numOutliers);
            ++st.numTracked;
        };
        for (const VIOInStateFeatureData& f : scene.data.inStateFeatures)
            tracked(f);
        for (const VIOOutStateFeatureData& f : scene.data.outStateFeatures)
            tracked(f);
        for (const VIOTrackedFeatureData& f : scene.data.trackedFeatures)
            tracked(f);
        for (const VIOFailedFeatureData& f : scene.data.failedFeatures) {
            const SLAM::MapPoint* mp = scene.fixture.map.getMapPoint(SLAM::MapPointId::UniqueId(uint32_t(f.id)));
            if (!mp)
                continue;
            ids.insert(f.id);
            ++stats[uint32_t(f.id)].numMissed;
        }
    };
    frame();
    long calls = 0;
    for (auto _ : state) {
        const long before = allocationCalls();
        frame();
        calls += allocationCalls() - before;
        benchmark::DoNotOptimize(stats.size());
    }
    state.counters["allocs/frame"] = benchmark::Counter(double(calls), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MakeMapUpdateDataStdUnorderedMap)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace VIO
