// The New6DOF back-end through the remote-call surface, as the phone's
// service drives it, with its background tasks (loop closer with its
// descriptor task, map optimiser, normal estimation): the tracker never waits
// for a task, no check fails with every task on, on a start in motion no
// pose is reported valid before the estimate holds, and the loop closer
// joins the component tracking restarts in after a blackout to the older map.
// Truth is the generator's.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

#include "AR/SceneGen/Metrics.h"
#include "LogCapture.h"
#include "New6DOF/BackgroundBA.h"
#include "New6DOF/BackgroundDescriptorExtractor.h"
#include "New6DOF/LoopClosureDetector.h"
#include "New6DOF/MapperThread.h"
#include "New6DOF/PatchNormalEstimator.h"
#include "New6DOF/SWBAOptimizer.h"
#include "New6DOF/TrackerCore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;

enum class Mode { Descriptors, NCC };

// The detector and descriptor this host builds, the output's up along the
// truth's +z, every background task on, the tracker never waiting for one
// (the back-end's default lock-step mode waits for a task by design); in
// step, the tasks' results arrive at the same frames in every run.
std::string new6dofConfig(Mode mode, bool inStep = false) {
    std::string children = "<IMU gravityDirection_s=\"0 0 1\"/><KeypointDetector kpDetector=\"0\"/>"
                           "<Descriptor useNewRelocatorDescriptor=\"false\"/>";
    if (mode == Mode::NCC)
        children += "<NCC enabled=\"true\" useIlmo=\"false\"/>";
    children += "<LoopCloser enabled=\"true\"/><BackgroundMapOptimizer enabled=\"true\" deterministic=\"" +
                std::string(inStep ? "true" : "false") + "\"/>"
                "<NormalEstimation enabled=\"true\"/>";
    return "<Config><New6dof enabled=\"true\">" + children + "</New6dof></Config>";
}

// Which kinds of background task the mapper thread started, by the run hook,
// and the work each had been given by its setup: the map optimiser's
// constraints, the features whose normals are to be estimated, the keyframes
// to describe.
struct TaskCounts {
    std::atomic<int> bundleAdjustment{0}, normals{0}, descriptors{0}, loopClosure{0};
    std::atomic<size_t> constraints{0}, normalFeatures{0}, describedKeyframes{0};
    int total() const { return bundleAdjustment + normals + descriptors + loopClosure; }
    void reset() {
        bundleAdjustment = normals = descriptors = loopClosure = 0;
        constraints = normalFeatures = describedKeyframes = 0;
    }
};
TaskCounts gTasks;

// On the mapper thread, before the task's run: what setup handed it is the
// mapper thread's until finish.
void countTask(const New6DOF::BackgroundMapperTask& task) {
    if (const auto* ba = dynamic_cast<const New6DOF::BackgroundBA*>(&task)) {
        ++gTasks.bundleAdjustment;
        if (const auto* swba = dynamic_cast<const New6DOF::SWBAOptimizer*>(ba->optimizer.get()))
            gTasks.constraints += swba->numConstraints();
    } else if (const auto* n = dynamic_cast<const New6DOF::PatchNormalEstimator*>(&task)) {
        ++gTasks.normals;
        gTasks.normalFeatures += n->inputs.size();
    } else if (const auto* d = dynamic_cast<const New6DOF::BackgroundDescriptorExtractor*>(&task)) {
        ++gTasks.descriptors;
        gTasks.describedKeyframes += d->pending.size();
    } else if (dynamic_cast<const New6DOF::LoopClosureDetector*>(&task)) {
        ++gTasks.loopClosure;
    }
}

struct Outcome {
    VIO::EndToEnd::Run run;
    VIO::EndToEnd::Figures figures;
    size_t failedChecks = 0;
    std::vector<std::string> checks;
};

// One run through the remote-call client in a scratch folder (the back-end
// writes its statistics and JSON log where it runs). Failed checks are
// counted from the first frame on: the generator's exact calibration (zero
// biases and camera rotation) is reported once at initialisation.
Outcome replay(const AR::SceneGen::SequenceConfig& c, const std::string& config,
               const std::function<void(RemoteFeeder&)>& prepare = nullptr) {
    AR::Common::Testing::TempDir dir;
    AR::Common::Testing::InFolder inside(dir.path());
    MappingScenarios::QuietLibrary quiet;
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    Outcome o;
    {
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        RemoteFeeder feeder(o.run);
        EXPECT_EQ(feeder.init(config, device.xml), 1);
        log.clear();
        if (prepare)
            prepare(feeder);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        for (const std::string& line : log.lines())
            // The pools' own report of the host's thread count is theirs, not the tracker's.
            if (line.find("AR_ASSERT") != std::string::npos && line.find("NuboWorkerPool") == std::string::npos)
                o.checks.push_back(line);
        o.failedChecks = o.checks.size();
    }
    o.figures = VIO::EndToEnd::evaluate(o.run, 0);
    return o;
}

void printOutcome(const char* what, const Outcome& o) {
    std::printf("%s: %zu/%zu valid, ATE %.4f m, end-point %.4f m, camera update median %.1f ms, p95 %.1f ms, "
                "%zu failed checks\n",
                what, o.figures.validFrames, o.run.frames.size(), o.figures.trajectory.ateRmse,
                o.figures.trajectory.endPointError, o.figures.medianMs, o.figures.p95Ms, o.failedChecks);
    for (size_t i = 0; i < o.checks.size() && i < 5; ++i)
        std::printf("  %s\n", o.checks[i].c_str());
}

// --- every task on ---

struct TasksCase {
    const char* name;
    Mode mode;
};
const TasksCase kTasksCases[] = {{"Descriptors", Mode::Descriptors}, {"NCC", Mode::NCC}};
void PrintTo(const TasksCase& c, std::ostream* os) { *os << c.name; }

class New6DOFEveryTaskOn : public ::testing::TestWithParam<TasksCase> {};

// 8 s of the noisy default sequence: enough keyframes leave the active
// window for the map optimiser, normal estimation and the descriptor task to
// take turns. In the patch (NCC) mode each of the three runs, with the work
// its setup gave it (the loop-closure detector, with no older component to
// join on one unbroken run, is not asked for here). The descriptor mode keeps
// no images with its keyframes and starts no task: its case shows that the
// task switches do no harm there. Either mode tracks every frame from its
// first valid pose on, that pose within the first half second, and fails no
// check.
TEST_P(New6DOFEveryTaskOn, TracksEveryFrameAndFailsNoCheck) {
    // The descriptor mode starts no task: the sanitizers have the patch mode's.
    if (GetParam().mode == Mode::Descriptors && VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    gTasks.reset();
    New6DOF::MapperThread::setRunHook(countTask);
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(8.0);
    const Outcome o = replay(c, new6dofConfig(GetParam().mode));
    New6DOF::MapperThread::setRunHook(nullptr);
    printOutcome(GetParam().name, o);
    std::printf("  tasks run: %d map optimiser (%zu constraints), %d normals (%zu features), %d descriptors (%zu "
                "keyframes), %d loop closure\n",
                gTasks.bundleAdjustment.load(), gTasks.constraints.load(), gTasks.normals.load(),
                gTasks.normalFeatures.load(), gTasks.descriptors.load(), gTasks.describedKeyframes.load(),
                gTasks.loopClosure.load());
    ASSERT_FALSE(o.run.frames.empty());
    size_t firstValid = o.run.frames.size(), lostAfter = 0;
    for (size_t i = 0; i < o.run.frames.size(); ++i) {
        const VIO::EndToEnd::FrameResult& f = o.run.frames[i];
        EXPECT_TRUE(f.returned) << "frame " << i;
        if (f.poseValid && firstValid == o.run.frames.size())
            firstValid = i;
        else if (!f.poseValid && i > firstValid)
            ++lostAfter;
    }
    std::printf("  first valid pose at frame %zu, %zu frames without one after it\n", firstValid, lostAfter);
    ASSERT_LT(firstValid, o.run.frames.size()) << "no valid pose";
    EXPECT_LT(double(o.run.frames[firstValid].tNs - o.run.frames.front().tNs), 0.5e9) << "frame " << firstValid;
    EXPECT_EQ(lostAfter, 0u);
    EXPECT_EQ(o.failedChecks, 0u);
    if (GetParam().mode == Mode::NCC) {
        EXPECT_GT(gTasks.bundleAdjustment, 0);
        EXPECT_GT(gTasks.constraints, 0u) << "the map optimiser ran without a constraint";
        EXPECT_GT(gTasks.normals, 0);
        EXPECT_GT(gTasks.normalFeatures, 0u) << "normal estimation ran without a feature";
        EXPECT_GT(gTasks.descriptors, 0);
        EXPECT_GT(gTasks.describedKeyframes, 0u) << "the descriptor task ran without a keyframe";
    } else {
        EXPECT_EQ(gTasks.total(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, New6DOFEveryTaskOn, ::testing::ValuesIn(kTasksCases),
                         [](const ::testing::TestParamInfo<TasksCase>& info) { return std::string(info.param.name); });

// --- the tracker does not wait ---

// The first task the mapper thread starts is held at a gate until the frames
// have gone on without it; a tracker that waited for the task would stop
// there, and the gate opens by itself only after a long while.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false, entered = false, timedOut = false;
};
Gate* gGate = nullptr;

void holdFirstTask(const New6DOF::BackgroundMapperTask& task) {
    countTask(task);
    Gate& g = *gGate;
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.entered)
        return;
    g.entered = true;
    if (!g.opened.wait_for(lock, std::chrono::seconds(30), [&] { return g.open; }))
        g.timedOut = true;
}

TEST(New6DOFBackgroundTasks, TheTrackerGoesOnWhileATaskIsHeld) {
    gTasks.reset();
    Gate gate;
    gGate = &gate;
    New6DOF::MapperThread::setRunHook(holdFirstTask);
    const size_t kHeldFrames = 45;
    size_t whileHeld = 0;
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(6.0);
    const Outcome o = replay(c, new6dofConfig(Mode::NCC), [&](RemoteFeeder& feeder) {
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            std::lock_guard<std::mutex> lock(gate.mutex);
            if (!gate.entered || gate.open)
                return;
            whileHeld += f.returned ? 1 : 0;
            if (whileHeld >= kHeldFrames) {
                gate.open = true;
                gate.opened.notify_all();
            }
        };
    });
    New6DOF::MapperThread::setRunHook(nullptr);
    gGate = nullptr;
    printOutcome("one task held", o);
    std::printf("  %zu frames tracked while the first task was held; %d tasks started\n", whileHeld, gTasks.total());
    EXPECT_TRUE(gate.entered);
    EXPECT_FALSE(gate.timedOut);
    EXPECT_EQ(whileHeld, kHeldFrames);
    // Once let go the task was written back and others followed.
    EXPECT_GT(gTasks.total(), 1);
    EXPECT_TRUE(o.run.frames.back().poseValid);
    EXPECT_EQ(o.failedChecks, 0u);
}

// --- a start in motion ---

// The largest distance of a valid pose from the truth under the one yaw and
// translation alignment of the whole run.
double largestError(const VIO::EndToEnd::Run& run, const AR::SceneGen::YawAlignment& a, double* firstAt = nullptr,
                    size_t* over = nullptr, size_t fromFrame = 0) {
    double worst = 0.0;
    const double c = std::cos(a.yaw), s = std::sin(a.yaw);
    for (size_t i = fromFrame; i < run.frames.size(); ++i) {
        const VIO::EndToEnd::FrameResult& f = run.frames[i];
        if (!f.returned || !f.poseValid)
            continue;
        AR::Math::SE3<double> truth;
        if (!AR::SceneGen::interpolatePose(run.truth, f.tNs, 10000000, truth))
            continue;
        const AR::SceneGen::Vec3 p = f.pose.translation();
        const AR::SceneGen::Vec3 q(c * p[0] - s * p[1] + a.translation[0], s * p[0] + c * p[1] + a.translation[1],
                                   p[2] + a.translation[2]);
        const double e = AR::Math::length(q - truth.translation());
        if (firstAt && *firstAt < 0)
            *firstAt = double(f.tNs - run.truth.front().tNs) * 1e-9;
        if (over && e > 0.05)
            ++*over;
        worst = std::max(worst, e);
    }
    return worst;
}

struct StartCase {
    const char* name;
    AR::SceneGen::TrajectoryConfig (*trajectory)();
};
const StartCase kStartCases[] = {{"Pan", AR::SceneGen::SequenceConfig::panTrajectory},
                                 {"Walk", AR::SceneGen::SequenceConfig::walkTrajectory}};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class New6DOFMovingStart : public ::testing::TestWithParam<StartCase> {};

// The pan and the walk from their first frame on, without the generator's
// still start (the walk moves at 0.7 m/s from the first frame): a pose is
// valid only once the estimate holds, so none lies more than 5 cm from the
// truth under the one yaw and translation alignment of the run (10 cm on the
// walk when the first tracked frames were reported). In step: on the
// tracker's own threads the tasks' timing moved the walk's worst pose from
// 3.2 to 5.04 cm on a loaded machine; in step it is 3.67 cm (pan 3.38 cm)
// every run.

TEST_P(New6DOFMovingStart, NoValidPoseFarFromTheTruth) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(6.0);
    c.trajectory = GetParam().trajectory();
    c.trajectory.stillSeconds = 0.0;
    c.trajectory.blendSeconds = 0.0;
    const Outcome o = replay(c, new6dofConfig(Mode::NCC, true));
    printOutcome(GetParam().name, o);
    ASSERT_TRUE(o.figures.trajectoryOk);
    double firstAt = -1.0;
    size_t over = 0;
    const double worst = largestError(o.run, o.figures.trajectory.alignment, &firstAt, &over);
    std::printf("  first valid pose at %.2f s, largest error %.4f m, %zu poses beyond 5 cm\n", firstAt, worst, over);
    EXPECT_LT(worst, 0.05);
    EXPECT_TRUE(o.run.frames.back().poseValid);
}

INSTANTIATE_TEST_SUITE_P(Motions, New6DOFMovingStart, ::testing::ValuesIn(kStartCases),
                         [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// --- loop closure across a blackout ---

// Relocation attempts and their outcomes, by the tracker's hook.
struct Relocations {
    std::atomic<int> attempts{0}, successes{0};
    std::atomic<size_t> framesSeen{0}, firstSuccessFrame{0};
};
Relocations gRelocations;
void countRelocation(bool succeeded, int, int, int32_t) {
    ++gRelocations.attempts;
    if (succeeded && gRelocations.successes++ == 0)
        gRelocations.firstSuccessFrame = gRelocations.framesSeen.load();
}

// The turn on the random texture with both cameras black for a while (the
// IMU goes on): tracking restarts in a new component with the blackout's
// drift, and the start view the older component mapped comes back.
AR::SceneGen::SequenceConfig blackoutTurn(double at, double seconds) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(12.0);
    c.trajectory = AR::SceneGen::SequenceConfig::turnTrajectory();
    c.texture = AR::SceneGen::Texture::Random;
    c.variant = AR::SceneGen::Variant::Blackout;
    c.faults = AR::SceneGen::defaultFaults(c.durationSeconds);
    c.faults->blackoutAt = at;
    c.faults->blackoutSeconds = seconds;
    return c;
}

// Patch tracking with only the loop closer (and its descriptor task) as
// background work, in step with the frames so that the run is reproducible.
std::string loopCloserConfig(bool on) {
    return std::string("<Config><New6dof enabled=\"true\"><IMU gravityDirection_s=\"0 0 1\"/>"
                       "<KeypointDetector kpDetector=\"0\"/><Descriptor useNewRelocatorDescriptor=\"false\"/>"
                       "<NCC enabled=\"true\" useIlmo=\"false\"/><LoopCloser enabled=\"") +
           (on ? "true" : "false") +
           "\"/><BackgroundMapOptimizer deterministic=\"true\"/></New6dof></Config>";
}

struct LoopRun {
    Outcome outcome;
    int attempts = 0, successes = 0, loopClosureTasks = 0, descriptorTasks = 0;
    size_t firstSuccessFrame = 0;
};

LoopRun runBlackoutTurn(const AR::SceneGen::SequenceConfig& c, bool loopCloser) {
    gRelocations.attempts = gRelocations.successes = 0;
    gRelocations.framesSeen = gRelocations.firstSuccessFrame = 0;
    New6DOF::TrackerCore::setRelocationHook(countRelocation);
    gTasks.reset();
    New6DOF::MapperThread::setRunHook(countTask);
    LoopRun r;
    r.outcome = replay(c, loopCloserConfig(loopCloser), [](RemoteFeeder& feeder) {
        feeder.afterFrame = [](const VIO::EndToEnd::FrameResult&) { ++gRelocations.framesSeen; };
    });
    New6DOF::TrackerCore::setRelocationHook(nullptr);
    New6DOF::MapperThread::setRunHook(nullptr);
    r.loopClosureTasks = gTasks.loopClosure;
    r.descriptorTasks = gTasks.descriptors;
    r.attempts = gRelocations.attempts;
    r.successes = gRelocations.successes;
    r.firstSuccessFrame = gRelocations.firstSuccessFrame;
    return r;
}

// Where the blackout falls: the view tracking restarts in, and the old
// keyframes the loop closer meets first.
struct Blackout {
    const char* name;
    double at, seconds;
};
const Blackout kBlackouts[] = {{"At6s", 6.0, 1.5}, {"At6_2s", 6.2, 1.5}};
void PrintTo(const Blackout& b, std::ostream* os) { *os << b.name; }

class New6DOFLoopClosure : public ::testing::TestWithParam<Blackout> {};

// The loop closer relates the component tracking starts after a 1.5 s
// blackout to the older one that mapped the room before it; the relation's
// metric translation brings the relocation attempt's prediction onto the
// older map, the attempt succeeds and tracking goes on in the older
// component's frame. So, on the same recording: at least one relocation
// succeeds, ATE and end-point error are lower than with the loop closer off,
// and no pose reported valid from the relocation on is more than 10 cm from
// the truth under the run's one alignment (7.4 and 6.9 cm at the relocated
// frame, 1-2 cm after it; a relation applied the wrong way round relocates
// 14 cm off). From 6.2 s only the distinct pairs of two views of the start
// give an essential matrix: with every mutual best pair no relation is found.
TEST_P(New6DOFLoopClosure, ABlackoutInTheTurnIsClosedOntoTheOlderMap) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    const AR::SceneGen::SequenceConfig c = blackoutTurn(GetParam().at, GetParam().seconds);
    const LoopRun on = runBlackoutTurn(c, true);
    const LoopRun off = runBlackoutTurn(c, false);
    printOutcome("loop closer on", on.outcome);
    printOutcome("loop closer off", off.outcome);
    std::printf("  relocation attempts on/off %d/%d, succeeded %d/%d, the first at frame %zu; %d loop-closure and "
                "%d descriptor tasks\n",
                on.attempts, off.attempts, on.successes, off.successes, on.firstSuccessFrame, on.loopClosureTasks,
                on.descriptorTasks);
    ASSERT_TRUE(on.outcome.figures.trajectoryOk && off.outcome.figures.trajectoryOk);
    EXPECT_GE(on.successes, 1);
    EXPECT_EQ(off.attempts, 0);
    EXPECT_LT(on.outcome.figures.trajectory.ateRmse, off.outcome.figures.trajectory.ateRmse);
    EXPECT_LT(on.outcome.figures.trajectory.endPointError, off.outcome.figures.trajectory.endPointError);
    if (on.successes > 0) {
        const double after = largestError(on.outcome.run, on.outcome.figures.trajectory.alignment, nullptr, nullptr,
                                          on.firstSuccessFrame);
        std::printf("  largest error of a valid pose from the relocation on %.4f m\n", after);
        EXPECT_LT(after, 0.10);
    }
    EXPECT_EQ(on.outcome.failedChecks, 0u);
    EXPECT_TRUE(on.outcome.run.frames.back().poseValid);
}

INSTANTIATE_TEST_SUITE_P(TurnOnRandomTexture, New6DOFLoopClosure, ::testing::ValuesIn(kBlackouts),
                         [](const ::testing::TestParamInfo<Blackout>& info) { return std::string(info.param.name); });

} // namespace
