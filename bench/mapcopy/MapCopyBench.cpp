// Figures of the map voter and the map copier on a synthetic source map:
// keyframes on a line looking the same way, each map point seen by 8 of them.
#include "SLAM/ConfigDefault.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/Map.h"
#include "SLAM/MapCopier.h"
#include "SLAM/MapVoter.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/Logger.h"

#include "CountingAllocator.h"
#include "LineSourceMap.h"
#include "dsp_sdk_test.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>


namespace {

// Measures the map voter, the map copier and the slice maker on synthetic line maps, with the
// voter also set against a plain std::unordered_map doing the same work. The benchmarks get their
// map from buildMap(), whose config argument has to outlive the map; the two configs in use are
// function-local statics. Where allocations are reported, the measured call first runs untimed so
// that its buffers reach their working size, then a process-wide counter is read before and after
// the loop. The growth is divided by the iterations, so 50 requests in 100 iterations show as 0.5.
SLAM::Config_Vesk& benchConfig() {
    static SLAM::Config_Vesk* config = [] {
        auto* c = new SLAM::Config_Vesk();
        SLAM::ConfigDefault().set(*c);
        return c;
    }();
    return *config;
}

// SourceMap objects come from create() and go back through destroy(), so a unique_ptr with the
// default delete would release them the wrong way.
struct MapDeleter {
    void operator()(SLAM::SourceMap* map) const { SLAM::SourceMap::destroy(map); }
};
using MapPtr = std::unique_ptr<SLAM::SourceMap, MapDeleter>;

// Members are destroyed from the last to the first, so the keyframe handles and ids are gone
// before the map itself is destroyed. Keep map as the first member.
struct BenchMap {
    MapPtr map;
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    SLAM::MapPointIdVector pointIds;
};

BenchMap buildMap(int numKeyframes, int numPoints, SLAM::Config_Vesk& config = benchConfig()) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    BenchMap b;
    b.map.reset(SLAM::SourceMap::create(config, nullptr));
    BenchSupport::fillLineMap(*b.map, numKeyframes, numPoints, SLAM::FullCameraPtr(), SLAM::KEYFRAME_PRIMARY,
                              b.keyframes, b.pointIds);
    return b;
}

// ---- voter refresh of an unchanged map

void BM_VoterUpdateUnchanged(benchmark::State& state) {
    BenchMap b = buildMap(32, int(state.range(0)));
    SLAM::MapVoter& voter = b.map->getMapVoter();
    for (int i = 0; i < 3; ++i) // updated, reused, then unchanged
        voter.update(b.map.get());
    // Read after the warm-up calls, so requests made while buffers were still growing do not
    // count.
    const long before = newCalls();
    for (auto _ : state)
        voter.update(b.map.get());
    state.counters["new/iter"] = double(newCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_VoterUpdateUnchanged)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The same digest rebuilt from scratch each time in a std::unordered_map.
void BM_UnorderedMapDigestRebuild(benchmark::State& state) {
    BenchMap b = buildMap(32, int(state.range(0)));
    std::unordered_map<uint32_t, std::vector<uint16_t>> digest;
    for (auto _ : state) {
        // clear() destroys the mapped vectors along with their storage, so each rebuild allocates
        // them again. This is the cost the voter is compared with.
        digest.clear();
        for (const SLAM::SourceMapPoint::Ptr& p : b.map->getMapPointSet().getMapPoints()) {
            std::vector<uint16_t>& slots = digest[p->getId().getUniqueId().get()];
            for (const SLAM::SourceMapPoint::Observation* obs : p->getObservations())
                if (obs->isInlier())
                    slots.push_back(obs->getKeyframeId().getSlot().get());
        }
        benchmark::DoNotOptimize(digest.size());
    }
}
BENCHMARK(BM_UnorderedMapDigestRebuild)->Arg(20000)->Unit(benchmark::kMicrosecond);

// ---- vote for the points a tracker followed

SLAM::MapPointIdVector someIds(const BenchMap& b, int n) {
    SLAM::MapPointIdVector ids;
    // Steps through the ids with stride 37 and wraps at the end. For 500 ids out of 20000 the last
    // index is 499 * 37 = 18463, so nothing wraps and no id repeats. pointIds must not be empty,
    // or the modulo divides by zero.
    for (int i = 0; i < n; ++i)
        ids.push_back(b.pointIds[uint32_t((i * 37) % int(b.pointIds.size()))]);
    return ids;
}

void BM_VoterVote(benchmark::State& state) {
    BenchMap b = buildMap(32, 20000);
    SLAM::MapVoter& voter = b.map->getMapVoter();
    // The digest has to be refreshed before vote() is asked for counts. The single vote that
    // follows lets out reach its size ahead of the counter reading.
    voter.update(b.map.get());
    const SLAM::MapPointIdVector ids = someIds(b, int(state.range(0)));
    SLAM::MapVoter::KeyframeCounts out;
    voter.vote(ids, out);
    const long before = newCalls();
    for (auto _ : state) {
        voter.vote(ids, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["new/iter"] = double(newCalls() - before) / double(state.iterations());
}
BENCHMARK(BM_VoterVote)->Arg(500)->Unit(benchmark::kMicrosecond);

// The vote answered from a digest rebuilt in a std::unordered_map for it.
void BM_UnorderedMapVote(benchmark::State& state) {
    BenchMap b = buildMap(32, 20000);
    const SLAM::MapPointIdVector ids = someIds(b, int(state.range(0)));
    std::unordered_map<uint32_t, std::vector<uint16_t>> digest;
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (auto _ : state) {
        digest.clear();
        for (const SLAM::SourceMapPoint::Ptr& p : b.map->getMapPointSet().getMapPoints()) {
            std::vector<uint16_t>& slots = digest[p->getId().getUniqueId().get()];
            for (const SLAM::SourceMapPoint::Observation* obs : p->getObservations())
                if (obs->isInlier())
                    slots.push_back(obs->getKeyframeId().getSlot().get());
        }
        // Starts over with one (slot, count) entry per keyframe slot. Until the sort below, the
        // position in out equals the slot, which is what lets ++out[s] find its entry; the sort
        // breaks that, so the whole vector is rewritten on every iteration.
        out.assign(b.map->getKeyframeSet().getNumSlots(), {0, 0});
        for (uint32_t s = 0; s < out.size(); ++s)
            out[s].first = uint16_t(s);
        for (const SLAM::MapPointId& id : ids) {
            // Uses find() and not operator[], because an unknown id would otherwise add an empty
            // vector to the digest.
            const auto entry = digest.find(id.getUniqueId().get());
            if (entry != digest.end())
                for (uint16_t s : entry->second)
                    ++out[s].second;
        }
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& c) { return a.second > c.second; });
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_UnorderedMapVote)->Arg(500)->Unit(benchmark::kMicrosecond);

// ---- a tracker's copy around its master keyframe

void BM_CopyAroundMaster(benchmark::State& state) {
    // Every keyframe shares about a fifth of its points with each other one:
    // a ratio of 0.1 lets all of them into the neighbourhood.
    static SLAM::Config_Vesk config = [] {
        // Works on a copy, so the lowered ratio does not reach the other benchmarks that share
        // benchConfig().
        SLAM::Config_Vesk c = benchConfig();
        c.SLAM.MapCopier.minObservationsRatio = 0.1f;
        return c;
    }();
    BenchMap b = buildMap(int(state.range(0)), int(state.range(1)), config);
    SLAM::MapCopier copier(config, nullptr);
    SLAM::Map copy;
    const SLAM::KeyframeId master = b.keyframes[0]->getId();
    for (int i = 0; i < 3; ++i)
        copier.copyAroundMaster(*b.map, master, copy, "bench");
    // The sizes of the warm copy are the reference for the final check, which repeats the copy
    // with allocation refused and reports 1 if both sizes are unchanged.
    const uint32_t keyframes = copy.keyframes.size(), points = copy.mapPoints.size();
    const long before = newCalls();
    for (auto _ : state) {
        copier.copyAroundMaster(*b.map, master, copy, "bench");
        benchmark::DoNotOptimize(copy.mapPoints.data());
    }
    state.counters["new/iter"] = double(newCalls() - before) / double(state.iterations());
    // Once more with the platform allocator refusing everything: a warm copy
    // needs none of it, so nothing may go missing.
    dsp_sdk_test::failAllocationsAfter(0);
    copier.copyAroundMaster(*b.map, master, copy, "bench");
    // Must follow directly on the refused copy: the setting is global, and the counters below and
    // later benchmarks need allocation to work again.
    dsp_sdk_test::failAllocationsAfter(-1);
    state.counters["keyframes"] = keyframes;
    state.counters["points"] = points;
    state.counters["observations"] = copier.getNumObservations();
    state.counters["same without platform allocation"] =
        copy.keyframes.size() == keyframes && copy.mapPoints.size() == points ? 1 : 0;
}
BENCHMARK(BM_CopyAroundMaster)->Args({32, 5000})->Unit(benchmark::kMicrosecond);

// ---- slices of a 500-keyframe map once the maker is warm

// Every heap request (operator new and the platform allocator) of a warm make.
template <class Make>
void countWarm(benchmark::State& state, SLAM::SourceMapSlice& slice, Make make) {
    // make() has to fill the same slice object that is passed in, because the sizes and the
    // pointer kept from the optimiser are read from it.
    for (int i = 0; i < 3; ++i)
        make();
    const size_t keyframes = slice.getKeyframeIds().size(), points = slice.getMapPointIds().size();
    const long before = allocationCalls();
    for (auto _ : state) {
        make();
        benchmark::DoNotOptimize(slice.getKeyframeIds().data());
    }
    state.counters["allocs/iter"] = double(allocationCalls() - before) / double(state.iterations());
    state.counters["keyframes"] = double(keyframes);
    state.counters["points"] = double(points);
}

void BM_SliceFromKeyframeNeighbours(benchmark::State& state) {
    BenchMap b = buildMap(500, 20000);
    SLAM::SourceMapSliceMaker maker;
    SLAM::SourceMapSlice slice;
    // The middle of the 500 keyframes, so the master has neighbours on both sides along the line.
    const SLAM::KeyframeId master = b.keyframes[250]->getId();
    countWarm(state, slice, [&] { maker.makeFromKeyframeNeighbours(b.map.get(), master, 16, 32, 3, 0.f, true, slice); });
}
BENCHMARK(BM_SliceFromKeyframeNeighbours)->Unit(benchmark::kMicrosecond);

void BM_SliceFromPoints(benchmark::State& state) {
    BenchMap b = buildMap(500, 20000);
    // Done once outside the timed loop, so the figure covers making the slice and not refreshing
    // the voter.
    b.map->getMapVoter().update(b.map.get());
    const SLAM::MapPointIdVector ids = someIds(b, 500);
    SLAM::SourceMapSliceMaker maker;
    SLAM::SourceMapSlice slice;
    countWarm(state, slice, [&] { maker.makeFromPoints(b.map.get(), ids, 32, 0.1f, slice, true); });
}
BENCHMARK(BM_SliceFromPoints)->Unit(benchmark::kMicrosecond);

} // namespace
