// The loop-closure detector's runAsync with 100 and 500 candidate keyframes
// in an old component and no loop to find: every candidate's 100 descriptors
// are matched against the recent keyframe's 100 and none agree. The
// descriptors are the tests' scripted ones (a map lookup per pair), so the
// figure is the detector's own work plus that lookup.
#include "ComponentFixture.h"
#include "ScriptedDescriptor.h"

#include "New6DOF/LoopClosureDetector.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

namespace {

using namespace New6DOF;
using New6DOF::Testing::kMs;

void addDescriptors(Testing::ComponentFixture& f, const KeyframePtr& kf, int n) {
    auto& list = kf->extractedFeat.featuresAllFrames[f.cam(0)].descriptors;
    for (int i = 0; i < n; ++i) {
        PointWithSqrtInfo p;
        p.cam = V2(0.01f * float(i % 10), 0.01f * float(i / 10));
        p.pix = V2(320.0f + 5.0f * float(i % 10), 240.0f + 5.0f * float(i / 10));
        p.frameId.timestamp = kf->getTimeStamp();
        p.frameId.camId = f.cam(0);
        list.push_back(std::make_shared<Testing::Scripted>(p, kf, 1e9f));
    }
}

void BM_DetectorRunAsync(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    Testing::ComponentFixture f;
    const int candidates = int(state.range(0));
    const MapComponentPtr old = f.component;
    for (int k = 0; k < candidates; ++k)
        f.add(TimeStamp(100 + 50 * k) * kMs);
    old->activeWindowSize = 0;
    for (const auto& entry : old->keyframes)
        addDescriptors(f, entry.second, 100);
    const MapComponentPtr current = f.map.addNewMapComponent(f.imu.manager);
    const TimeStamp start = TimeStamp(100 + 50 * candidates + 1000) * kMs;
    for (int k = 0; k < 3; ++k)
        f.add(start + TimeStamp(100 * k) * kMs, OptimizablePose(), nullptr, current.get());
    current->activeWindowSize = 1;
    addDescriptors(f, current->keyframes.begin()->second, 100);
    for (int i = 0; i < 3; ++i)
        f.feature({start, start + 200 * kMs}, V3(0.1f * float(i), 0.0f, 2.0f), 320, 240, false, current.get());
    ExportMap exporter(f.params, f.cameras());
    LoopClosureDetector detector(f.params, f.cameras(), exporter);
    if (!detector.setup(f.map)) {
        state.SkipWithError("no candidates");
        return;
    }
    state.counters["candidates"] = double(detector.candidates.size());
    for (auto _ : state)
        detector.runAsync();
    detector.finish();
}
BENCHMARK(BM_DetectorRunAsync)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace
