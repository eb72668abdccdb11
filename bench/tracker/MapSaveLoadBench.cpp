// Map save and load of a real map: the default back-end maps the replay's
// noisy 12 s sequence (slice mapping and the relocaliser on); then its SLAM
// mapper saves that map into a map image and loads the image back, beside
// writing the image's bytes with one fwrite and reading them with one fread.
// The mapper's save and load wait for its saver and loader in 10 ms polls, so
// their times are whole polls; the file rows show the rest.
#include "EndToEnd.h"

#include "AR/Common/Logger.h"
#include "FileMap/FMapData.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "TrackerInterface/HeadTrackerFactory.h"
#include "VIO/VIOMapping.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// Levels the loader rebuilds per keyframe image (the tracker's pyramid).
constexpr int kPyramidLevels = 3;

// The back-end that mapped the sequence, kept alive for every row.
struct MappedRun {
    VIO::EndToEnd::VectorUnits units;
    VIO::EndToEnd::Device device;
    std::unique_ptr<TrackerInterface::HeadTrackerInterface> tracker;
    VIO::VIOMapping* mapping = nullptr;
    std::vector<uint8_t> image; // one saved map image
    SLAM::MapSize saved;
    std::string path;
    bool ok = false;
};

// The bridge of the back-end made last.
VIO::VIOMapping* gLastMapping = nullptr;

const char* kMappingXml = "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
                          "<Logging level=\"1\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>"
                          "</SFConfig></Config>";

// Makes a back-end with mapping on and streams `config` through it; its
// bridge, or null when it could not be made or fed.
VIO::VIOMapping* mapSequence(const AR::SceneGen::SequenceConfig& config, const VIO::EndToEnd::Device& device,
                             std::unique_ptr<TrackerInterface::HeadTrackerInterface>& tracker) {
    static const bool installed = [] {
        VIO::MappingFactories factories = VIO::getMappingFactories();
        const auto inner = factories.slamMapper;
        factories.slamMapper = [inner](VIO::VIOMapping& m) {
            gLastMapping = &m;
            return inner(m);
        };
        VIO::setMappingFactories(factories);
        return true;
    }();
    (void)installed;
    AR::Common::ConfigNode node;
    if (!node.setFromXMLString(kMappingXml))
        return nullptr;
    gLastMapping = nullptr;
    tracker = TrackerInterface::HeadTrackerFactory::create(node, device.calibration, device.camIdView(), nullptr);
    VIO::VIOMapping* mapping = gLastMapping;
    if (!tracker || !mapping || !mapping->getMapper())
        return nullptr;
    VIO::EndToEnd::Run run;
    VIO::EndToEnd::Feeder feeder(*tracker, device, run);
    if (!AR::SceneGen::generateSequence(config, feeder))
        return nullptr;
    feeder.finish();
    return mapping;
}

MappedRun& mappedRun() {
    static MappedRun* run = [] {
        auto* r = new MappedRun();
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        AR::SceneGen::SequenceConfig config;
        config.durationSeconds = 12.0;
        config.variant = AR::SceneGen::Variant::Noisy;
        if (!r->device.load(config))
            return r;
        r->mapping = mapSequence(config, r->device, r->tracker);
        if (!r->mapping)
            return r;
        FileMap::FMapData data;
        if (!r->mapping->getMapper()->saveMap(r->mapping->getMapId(), data) || !data.isValid())
            return r;
        r->image.assign(data.addr(), data.addr() + data.size());
        r->mapping->getMapper()->getMapManager()->getSourceMapSize(r->mapping->getMapId(), r->saved);
        // The map image names its file inside a folder.
        char pattern[] = "/tmp/mapsaveload-XXXXXX";
        if (!mkdtemp(pattern))
            return r;
        r->path = pattern;
        // The files the rows write go with the folder when the program ends.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(mappedRun().path, ignored);
        });
        r->ok = true;
        return r;
    }();
    return *run;
}

VIO::VIOMapping* mapTheOtherSequence(const MappedRun& r,
                                     std::unique_ptr<TrackerInterface::HeadTrackerInterface>& tracker) {
    AR::SceneGen::SequenceConfig config;
    config.durationSeconds = 3.0;
    config.variant = AR::SceneGen::Variant::Noisy;
    config.seed = 7;
    return mapSequence(config, r.device, tracker);
}

bool ready(benchmark::State& state) {
    if (!mappedRun().ok) {
        state.SkipWithError("the sequence was not mapped or its map not saved");
        return false;
    }
    return true;
}

void setBytes(benchmark::State& state, size_t bytes) {
    state.counters["map_bytes"] = double(bytes);
    state.counters["keyframes"] = double(mappedRun().saved.numKeyframes);
    state.counters["map_points"] = double(mappedRun().saved.numMapPoints);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The mapper's whole save: the saver's read-out of the source map into a
// fresh image, with the waiting for the saver.
void BM_MapperSaveMap(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    size_t bytes = 0;
    for (auto _ : state) {
        FileMap::FMapData data;
        if (!r.mapping->getMapper()->saveMap(r.mapping->getMapId(), data)) {
            state.SkipWithError("save refused");
            return;
        }
        bytes = data.size();
        benchmark::DoNotOptimize(data.addr());
    }
    setBytes(state, bytes);
}
BENCHMARK(BM_MapperSaveMap)->Unit(benchmark::kMillisecond)->UseRealTime();

// The saved image written to a file by the map image itself.
void BM_SaveFMapFile(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    FileMap::FMapData data(r.image.data(), r.image.size());
    for (auto _ : state)
        if (!data.saveFMapFile(AR::Common::Path(r.path), false)) {
            state.SkipWithError("file not written");
            return;
        }
    setBytes(state, r.image.size());
}
BENCHMARK(BM_SaveFMapFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The map image's bytes with one fwrite, into the folder's raw file.
bool writeRawFile(const MappedRun& r) {
    FILE* f = std::fopen((r.path + "/raw.bin").c_str(), "wb");
    const bool written = f && std::fwrite(r.image.data(), 1, r.image.size(), f) == r.image.size();
    return f && std::fclose(f) == 0 && written;
}

// The floor for the file: the same bytes with one fwrite.
void BM_FwriteSameBytes(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    for (auto _ : state)
        if (!writeRawFile(r)) {
            state.SkipWithError("fwrite failed");
            return;
        }
    setBytes(state, r.image.size());
}
BENCHMARK(BM_FwriteSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reading the file back into a map image (with the image's verification).
void BM_LoadFMapFile(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    FileMap::FMapData written(r.image.data(), r.image.size());
    if (!written.saveFMapFile(AR::Common::Path(r.path), false)) {
        state.SkipWithError("file not written");
        return;
    }
    for (auto _ : state) {
        FileMap::FMapData data;
        if (!data.loadFMapFile(AR::Common::Path(r.path))) {
            state.SkipWithError("file not read");
            return;
        }
        benchmark::DoNotOptimize(data.addr());
    }
    setBytes(state, r.image.size());
}
BENCHMARK(BM_LoadFMapFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor for reading: the same bytes with one fread.
void BM_FreadSameBytes(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    if (!writeRawFile(r)) {
        state.SkipWithError("fwrite failed");
        return;
    }
    std::vector<uint8_t> back(r.image.size());
    for (auto _ : state) {
        FILE* f = std::fopen((r.path + "/raw.bin").c_str(), "rb");
        const bool read = f && std::fread(back.data(), 1, back.size(), f) == back.size();
        if (f)
            std::fclose(f);
        if (!read) {
            state.SkipWithError("fread failed");
            return;
        }
        benchmark::DoNotOptimize(back.data());
    }
    setBytes(state, r.image.size());
}
BENCHMARK(BM_FreadSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mapper's whole load of the saved image, with the waiting for the
// loader. The mapper loads only into a map that has keyframes and skips the
// keyframes it already holds, so every iteration loads into a second back-end
// that has mapped 3 s of another noisy sequence (made outside the timing).
void BM_MapperLoadMap(benchmark::State& state) {
    if (!ready(state))
        return;
    MappedRun& r = mappedRun();
    FileMap::FMapData data(r.image.data(), r.image.size());
    SLAM::MapSize before, after;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<TrackerInterface::HeadTrackerInterface> other;
        VIO::VIOMapping* mapping = mapTheOtherSequence(r, other);
        if (!mapping) {
            state.SkipWithError("the second sequence was not mapped");
            return;
        }
        mapping->getMapper()->getMapManager()->getSourceMapSize(mapping->getMapId(), before);
        state.ResumeTiming();
        const bool loaded = mapping->getMapper()->loadMap(mapping->getMapId(), data, kPyramidLevels);
        state.PauseTiming();
        // As of the loader's exclusive access: the map it wrote.
        mapping->getMapper()->getMapManager()->getSourceMapSize(mapping->getMapId(), after);
        other.reset();
        state.ResumeTiming();
        if (!loaded) {
            state.SkipWithError("load refused");
            return;
        }
    }
    state.counters["keyframes_before"] = double(before.numKeyframes);
    state.counters["keyframes_after"] = double(after.numKeyframes);
    state.counters["map_points_after"] = double(after.numMapPoints);
    setBytes(state, r.image.size());
}
BENCHMARK(BM_MapperLoadMap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
