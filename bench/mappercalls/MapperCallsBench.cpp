// Figures of the mapper's call paths (no peer library: the floors are the
// standard library's own primitives doing the same work).
#include "SLAM/ConfigDefault.h"
#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/KeyframeCreator.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommands/MapCommandEmpty.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SLAMWriter.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace SLAM;

// The config is built once, on the first call, and lives until the program ends, so it outlasts
// every mapper that receives it.
Config_Vesk& benchConfig() {
    static Config_Vesk config = [] {
        Config_Vesk c;
        ConfigDefault().set(c);
        // Overrides the default so that commands go through the queue to the mapper thread, which
        // is the path these benchmarks time.
        c.SLAM.Mapper.synchronousMode = false;
        return c;
    }();
    return config;
}

void quiet() {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
}

// One empty command scheduled and waited for through the running mapper.
void BM_SyncCommandRoundTrip(benchmark::State& state) {
    quiet();
    Mapper::Mapper::Ptr mapper(new Mapper::Mapper(nullptr, benchConfig(), nullptr));
    // SkipWithError only marks the run as failed; the return is what keeps the code below from
    // using the mapper.
    if (!mapper->init()) {
        state.SkipWithError("mapper init");
        return;
    }
    for (auto _ : state) {
        // A new waiter for every pass, so no finished state carries over. The command gets only a
        // raw pointer, and the waiter stays alive until wait has returned.
        Mapper::MapCommandSyncWait::Ptr wait(new Mapper::MapCommandSyncWait());
        auto command = std::make_unique<Mapper::MapCommandEmpty>();
        // Must come before scheduling: the move gives the command away, and the mapper thread may
        // finish it at once.
        command->setSubscriber(wait.get());
        mapper->getMapCommandScheduler()->scheduleMapCommand("bench", std::move(command));
        wait->wait(true);
    }
    // By now every wait has returned, so none of the loop's commands is still pending when the
    // mapper is let go.
    mapper = nullptr;
}
// Real time is needed because the benchmark thread sleeps while the other one works, and its CPU
// time would leave that out.
BENCHMARK(BM_SyncCommandRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: a request and its answer between two threads.
void BM_ConditionVariablePingPong(benchmark::State& state) {
    std::mutex m;
    std::condition_variable cv;
    // All three flags are read and written only under m.
    bool request = false, answer = false, stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            // The predicate covers spurious wakeups and also a request made before the worker
            // began to wait. The lock is released only while waiting here.
            cv.wait(lock, [&] { return request || stop; });
            if (stop)
                return;
            // Consumed before the answer is given; otherwise the worker would answer the same
            // request again.
            request = false;
            answer = true;
            cv.notify_all();
        }
    });
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(m);
        request = true;
        cv.notify_all();
        // Waiting releases m, which lets the worker take the lock and see the request.
        cv.wait(lock, [&] { return answer; });
        // Without this reset the next pass would find the old answer and go on without the worker.
        answer = false;
    }
    {
        // Setting stop under the lock keeps the worker from missing it between testing its
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(m);
        stop = true;
    }
    cv.notify_all();
    // The worker uses this function's locals by reference, and destroying a thread that is still
    // joinable ends the program, so it must be joined here.
    worker.join();
}
BENCHMARK(BM_ConditionVariablePingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Two-camera addKeyframe as a bridge thread calls it: keyframes made here, the
// command queued for the mapper thread (asynchronous call).
void BM_AddKeyframeTwoCameras(benchmark::State& state) {
    quiet();
    Mapper::Mapper::Ptr mapper(new Mapper::Mapper(nullptr, benchConfig(), nullptr));
    if (!mapper->init()) {
        state.SkipWithError("mapper init");
        return;
    }
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(400, 400), Cam::Vec2(320, 240),
                                      AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
    // Both cameras share one model and the default pose and differ only in their ids.
    for (const char* cameraName : {"cam0", "cam1"}) {
        AR::CV::FullCamera<float> camera{AR::CV::CamImageId(cameraName)};
        const CaptureDetails details{{640, 480}, 0, 0, 0, 0, 1, 1};
        camera.init(model, Pose(), AR::CV::CamImageId(cameraName), false, 0.f, details, 0.0);
        rig->push_back(camera);
    }
    const AR::Common::RuntimeUniqueStringId name{std::string("bench")};
    SourceMap* map = mapper->getMapManager()->createSourceMap(&name);
    mapper->getMapManager()->activateSourceMap(map);
    map->initCameras(rig);
    const MapId mapId = map->getMapInfo().id;
    mapper->getKeyframeCreator()->setCamera(rig);
    // From here on, each per-camera input has two entries, in step with the two cameras of the
    // rig: one image in each image list, and two correspondences, infos, UUIDs and velocities.
    InputFrameImages images;
    images.images0.push_back(AR::Common::Image::create(AR::Math::Vec2I(640, 480), AR::Common::GRAYSCALE));
    images.images1.push_back(AR::Common::Image::create(AR::Math::Vec2I(640, 480), AR::Common::GRAYSCALE));
    Mapper::KeyframeCreator::CorrespondenceVectors corrs;
    // Null entries keep the vector at one slot per camera without supplying any correspondences.
    corrs.push_back(nullptr);
    corrs.push_back(nullptr);
    Mapper::KeyframeCreator::FrameInfoVector infos;
    infos.push_back(FrameInfo());
    infos.push_back(FrameInfo());
    Mapper::KeyframeCreator::UUIDVector uuids;
    uuids.push_back(AR::Common::UUID());
    uuids.push_back(AR::Common::UUID());
    Mapper::KeyframeCreator::RollingShutterCameraVelocities velocities;
    velocities.push_back(CameraVelocityF());
    velocities.push_back(CameraVelocityF());
    for (auto _ : state) {
        // Built anew in the timed part, so the figure includes creating two tracking results as
        // well as the addKeyframe call.
        Mapper::KeyframeCreator::TrackingResultsVector results;
        for (int c = 0; c < 2; ++c)
            results.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
        benchmark::DoNotOptimize(mapper->getKeyframeCreator()->addKeyframe(
            mapId, images, results, IMUPreintegrator::Ptr(), corrs, false, false, infos, false, uuids, velocities));
        state.PauseTiming();
        // Let the mapper thread drain the queue outside the timed part.
        Mapper::MapCommandSyncWait::Ptr wait(new Mapper::MapCommandSyncWait());
        auto command = std::make_unique<Mapper::MapCommandEmpty>();
        // The empty command is queued behind whatever addKeyframe scheduled, so its completion
        // marks the point up to which the queue has been worked off.
        command->setSubscriber(wait.get());
        mapper->getMapCommandScheduler()->scheduleMapCommand("bench", std::move(command));
        wait->wait(true);
        state.ResumeTiming();
    }
    mapper = nullptr;
}
// Every pass adds to the same map, so the fixed count gives each run the same amount of growth.
BENCHMARK(BM_AddKeyframeTwoCameras)->Unit(benchmark::kMicrosecond)->Iterations(200);

// One writer frame: the default commands, a pose and 1000 removed ids.
std::string scratch(const char* name) {
    // The same name gives the same path each time, which is how the clean-up finds the files
    // again.
    return std::string("/tmp/mappercalls_bench_") + name;
}

void BM_WriterFrame(benchmark::State& state) {
    quiet();
    AR::Common::ConfigNode node;
    // Names one output file for the tracker and one for the mapper; the writer takes its settings
    // from this node.
    const std::string xml = "<Root><Dump enabled=\"true\"><Tracker file=\"" + scratch("tracker.bin") +
                            "\"/><Mapper file=\"" + scratch("mapper.bin") + "\"/></Dump></Root>";
    node.setFromXMLString(xml.c_str());
    SLAMWriter writer;
    writer.init(node);
    SLAMWriter::MapPointIdVector ids;
    // 1000 ids of 4 bytes make 4000 bytes, which with a 4-byte count are the 4004 listed for the
    // floor below.
    for (uint32_t i = 0; i < 1000; ++i)
        ids.push_back(MapPointId(MapPointId::UniqueId(i)));
    for (auto _ : state) {
        writer.beginFrame();
        writer.write_Pose(Pose());
        writer.write_MapPointRemovalList(ids);
        writer.endFrame();
    }
    std::remove(scratch("tracker.bin").c_str());
    std::remove(scratch("mapper.bin").c_str());
    // The text dump has a path of its own, outside the scratch names, so it is removed separately.
    std::remove(SLAMWriter::TEXT_DUMP);
}
BENCHMARK(BM_WriterFrame)->Unit(benchmark::kMicrosecond);

// The floor: the frame's bytes (size, commands 80 + 74, pose 48, list 4004) in one write and a flush.
void BM_OfstreamWriteSameBytes(benchmark::State& state) {
    // Opened once and emptied; each pass then appends, so opening the file is not part of the
    // time.
    std::ofstream out(scratch("floor.bin"), std::ios::binary | std::ios::trunc);
    // The sum is 4210 bytes. Only the length matters here, not the fill value.
    const std::string bytes(4 + 80 + 74 + 48 + 4 + 4000, '\1');
    for (auto _ : state) {
        out.write(bytes.data(), std::streamsize(bytes.size()));
        // Without the flush, output could stay in the stream's buffer from one pass to the next.
        // It hands the bytes to the system but does not wait for the disk.
        out.flush();
    }
    out.close();
    std::remove(scratch("floor.bin").c_str());
}
BENCHMARK(BM_OfstreamWriteSameBytes)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which reads the command line flags and runs the benchmarks that the BENCHMARK
// lines registered during static initialization.
BENCHMARK_MAIN();
