/*
 * Times the drawing of one frame of the default room while the camera moves 1/30 s along its
 * trajectory per iteration; the rig, renderer, scene and trajectory are made before the timed
 * loop.
 */
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Sequence.h"

#include <benchmark/benchmark.h>

namespace {

using namespace AR::SceneGen;

void renderDefaultRoom(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    const SequenceConfig c;
    Rig rig(AR::CV::CalibrationInfo{});
    Renderer renderer;
    if (!makeRig(c.rig, rig) || !renderer.init(rig, c.rig, int(state.range(0)))) {
        state.SkipWithError("no rig");
        return;
    }
    const Scene scene = defaultScene(32.0 / resolved(c.rig).fx);
    const Trajectory traj = *Trajectory::create(c.trajectory);
    CameraFrame frame;
    double t = 3.0;
    for (auto _ : state) {
        renderer.render(scene, traj.pose(t), 0, frame);
        benchmark::DoNotOptimize(frame.image.pixels());
        t += 1.0 / 30.0;
    }
    // Items are pixels, counted at a fixed 640 x 480 whatever size the default rig has.
    state.SetItemsProcessed(state.iterations() * 640 * 480);
}
BENCHMARK(renderDefaultRoom)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace
