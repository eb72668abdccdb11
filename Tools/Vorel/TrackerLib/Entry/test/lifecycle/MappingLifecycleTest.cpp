// The back-ends with a SLAM mapper (the default one with slice mapping and the
// relocaliser on, and Tracker 3.5), through the remote-call surface as the
// phone's service drives them: suspending and resuming where the configuration
// allows it, and deinits right after the last frame or with the mapper busy. Short generated sequences, so that
// the sanitizer runs stay short.
#include "ProcessThreads.h"
#include "RemoteFeeder.h"

#include "AR/Common/Logger.h"
#include "LogCapture.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "VIO/VIOMapping.h"
#include "dsp_sdk_test.h"
#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;
using EntryTesting::threadIds;
using EntryTesting::threadsLeftSince;
using EntryTesting::threadsStartedSince;

const char* const kMappingOn = "<SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
                               "<Stateinit outputGravityDirection=\"0 0 -1\"/>";
const char* const kMappingOff = "<Stateinit outputGravityDirection=\"0 0 -1\"/>";
// The Tracker 3.5 back-end with its SLAM mapper bridge, as the replay's
// tracker35 configuration runs it (the generator's camera-to-IMU rotation is
// exactly zero, which the back-end takes for a missing calibration unless the
// recording is marked simulated), the mapper's online camera calibration on.
const char* const kTracker35 =
    "<Config><Tracker3_5 enabled=\"true\"/><SFConfig>"
    "<Stateinit outputGravityDirection=\"0 0 -1\"/><DebugConfig isSimulatedDataset=\"true\"/></SFConfig></Config>";

// configXml switches both off first; a later element of the same name wins.
std::string config(const char* extra) { return VIO::EndToEnd::configXml(extra); }

struct FrameResultView {
    int64_t tNs;
    bool valid;
    int32_t status;
};

class MappingLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
        dsp_sdk_test::setMinLevel(1000);
    }
    void TearDown() override {
        AR::Common::Testing::resetLogger();
        dsp_sdk_test::setMinLevel(0);
    }
    VIO::EndToEnd::VectorUnits mUnits;
};

// Suspending is the relocaliser's business: refused without it; with it, the
// frames in between are reported suspended (status 2, no valid pose), and
// each call is answered once: a second suspend or resume is refused.
TEST_F(MappingLifecycle, SuspendAndResumeWhereTheRelocaliserIsOn) {
    struct Case {
        const char* name;
        const char* extra;
        bool accepted;
    };
    const Case cases[] = {{"relocaliser off", kMappingOff, false}, {"slice mapping and relocaliser on", kMappingOn, true}};
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(3.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    for (const Case& k : cases) {
        VIO::EndToEnd::Run run;
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(config(k.extra), device.xml), 1) << k.name;
        feeder.suspendFromNs = c.startNs + int64_t(1.5e9);
        feeder.resumeAtNs = c.startNs + int64_t(2.2e9);
        ASSERT_TRUE(AR::SceneGen::generateSequence(c, feeder)) << k.name;
        feeder.finish();
        EXPECT_EQ(run.suspendAnswer, k.accepted) << k.name;
        EXPECT_EQ(run.resumeAnswer, k.accepted) << k.name;
        ASSERT_EQ(feeder.statuses.size(), run.frames.size());

        size_t before = 0, suspended = 0, suspendedFrames = 0;
        for (size_t i = 0; i < run.frames.size(); ++i) {
            const FrameResultView f{run.frames[i].tNs, run.frames[i].poseValid, feeder.statuses[i]};
            const bool inside = f.tNs >= c.startNs + int64_t(1.5e9) && f.tNs < c.startNs + int64_t(2.2e9);
            before += f.tNs < c.startNs + int64_t(1.5e9) && f.valid;
            if (inside) {
                ++suspendedFrames;
                suspended += !f.valid && f.status == 2;
            }
        }
        EXPECT_GT(before, 10u) << k.name << ": tracking before the suspension";
        ASSERT_GT(suspendedFrames, 10u);
        EXPECT_EQ(suspended, k.accepted ? suspendedFrames : 0u) << k.name;

        int32_t answer = -1;
        const int32_t once = k.accepted ? 1 : 0;
        EXPECT_EQ(feeder.client().resume_tracking(&answer), 0);
        EXPECT_EQ(answer, 0) << k.name << ": resume without a suspension";
        EXPECT_EQ(feeder.client().suspend_tracking(&answer), 0);
        EXPECT_EQ(answer, once) << k.name;
        EXPECT_EQ(feeder.client().suspend_tracking(&answer), 0);
        EXPECT_EQ(answer, 0) << k.name << ": already suspended";
        EXPECT_EQ(feeder.client().resume_tracking(&answer), 0);
        EXPECT_EQ(answer, once) << k.name;
    }
}

// Deinit straight after the last frame, with the mapper threads, the
// relocaliser and the post-track handler running: all are stopped and joined,
// nothing of the tracker's keeps running, and further starts in the same
// process work. For both back-ends that run a SLAM mapper.
TEST_F(MappingLifecycle, DeinitRightAfterTheLastFrameLeavesNoThread) {
    const struct {
        const char* name;
        std::string config;
    } cases[] = {{"default back-end, mapping on", config(kMappingOn)}, {"Tracker 3.5", kTracker35}};
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(2.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    for (const auto& k : cases) {
        // The process-wide worker pools start with the first tracker and stay:
        // from the second pass on, every thread that a pass starts must be gone
        // again after its deinit.
        for (int pass = 0; pass < 3; ++pass) {
            VIO::EndToEnd::Run run;
            {
                RemoteFeeder feeder(run);
                const std::set<std::string> before = threadIds();
                ASSERT_EQ(feeder.init(k.config, device.xml), 1) << k.name << ", pass " << pass;
                if (pass > 0) {
                    EXPECT_GT(threadsStartedSince(before), 0u) << k.name << ": the tracker's threads run";
                }
                ASSERT_TRUE(AR::SceneGen::generateSequence(c, feeder));
                feeder.finish();
                // The last frame has just been handed over: deinit at once.
                int32_t ok = -1;
                EXPECT_EQ(feeder.client().deinit(&ok), 0);
                EXPECT_EQ(ok, 1) << k.name << ", pass " << pass;
                if (pass > 0) {
                    EXPECT_EQ(threadsLeftSince(before), 0u)
                        << k.name << ", pass " << pass << ": a thread is left after deinit";
                }
            }
            size_t valid = 0;
            for (const auto& f : run.frames)
                valid += f.poseValid;
            EXPECT_GT(valid, run.frames.size() / 2) << k.name << ", pass " << pass;
        }
    }
}

// Tracker 3.5 saves its map on the service's thread while the tracker's
// owner deinits it: once a first save has handed back a map, saves follow
// one another on that thread until the deinit has returned, so that the
// deinit comes while one is in the mapper. Each save either hands back a map
// or is refused; the deinit ends every thread of the tracker, and the next
// start in the process works.
TEST_F(MappingLifecycle, Tracker35DeinitWhileAMapSaveRunsEndsCleanly) {
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(3.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    for (int pass = 0; pass < 2; ++pass) {
        VIO::EndToEnd::Run run;
        std::atomic<int> saved{0}, refused{0}, started{0};
        std::atomic<bool> deinitDone{false};
        std::atomic<double> saveMs{0};
        {
            RemoteFeeder feeder(run);
            const std::set<std::string> before = threadIds();
            ASSERT_EQ(feeder.init(kTracker35, device.xml), 1) << "pass " << pass;
            ASSERT_TRUE(AR::SceneGen::generateSequence(c, feeder));
            feeder.finish();
            std::thread service([&] {
                const remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
                remote_call::MapsvcClient maps(transport);
                std::vector<uint8_t> buffer(size_t(32) << 20);
                while (!deinitDone.load()) {
                    int32_t ok = -1, size = 0;
                    ++started;
                    const auto t0 = std::chrono::steady_clock::now();
                    const int rc = maps.save_map(&ok, buffer.data(), uint32_t(buffer.size()), &size);
                    saveMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                    if (rc == 0 && ok == 1 && size > 0)
                        ++saved;
                    else
                        ++refused;
                }
            });
            while (saved.load() == 0 && refused.load() == 0)
                std::this_thread::yield();
            // Half-way into the next save.
            while (started.load() < 2 && refused.load() == 0)
                std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(0.5 * saveMs.load()));
            int32_t ok = -1;
            EXPECT_EQ(feeder.client().deinit(&ok), 0);
            EXPECT_EQ(ok, 1) << "pass " << pass;
            deinitDone = true;
            service.join();
            if (pass > 0) {
                EXPECT_EQ(threadsLeftSince(before), 0u) << "pass " << pass << ": a thread is left after deinit";
            }
        }
        EXPECT_EQ(saved.load() + refused.load(), started.load());
        EXPECT_GE(saved.load(), 1) << "pass " << pass << ": no save handed back a map before the deinit";
        std::printf("pass %d: %d saves handed back a map, %d refused around the deinit\n", pass, saved.load(),
                    refused.load());
        size_t valid = 0;
        for (const auto& f : run.frames)
            valid += f.poseValid;
        EXPECT_GT(valid, run.frames.size() / 2) << "pass " << pass;
    }
}

// Stands in the local bundle adjustment's slot: its first run holds the
// mapper's round, the source map locked, until the mapper is asked to stop,
// then does the real bundle adjustment's work; later runs are the real one's.
class HeldBundleAdjustment : public SLAM::Mapper::SynchronousTask {
public:
    HeldBundleAdjustment(SLAM::Mapper::Mapper& mapper, SLAM::Mapper::SynchronousTask& real)
        : mMapper(mapper), mReal(real) {}

    void execute(SLAM::SourceMap* map) override {
        if (!mHeld.exchange(true)) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mRunning = true;
            }
            mChanged.notify_all();
            // Bounded, so that a shutdown that waits for the round to end by
            // itself fails the test instead of hanging it.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!mMapper.shallExitASAP() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            mStopAsked = mMapper.shallExitASAP();
        }
        mReal.execute(map);
        syncEvent = mReal.syncEvent;
    }
    const char* getName() const override { return mReal.getName(); }
    bool isEnabled() const override { return mReal.isEnabled(); }

    bool running() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRunning;
    }
    bool waitUntilRunning() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(30), [this] { return mRunning; });
    }
    bool stopAsked() const { return mStopAsked.load(); }

private:
    SLAM::Mapper::Mapper& mMapper;
    SLAM::Mapper::SynchronousTask& mReal;
    std::atomic<bool> mHeld{false}, mStopAsked{false};
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mRunning = false;
};

// Sends no more frames once the held bundle adjustment runs, and ends the
// sequence there.
class FeederUntilBusy : public RemoteFeeder {
public:
    using RemoteFeeder::RemoteFeeder;
    HeldBundleAdjustment* busy = nullptr;

    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        return !(busy && busy->running()) && RemoteFeeder::frame(camera, tNs, image);
    }

protected:
    void pair(int64_t tNs, AR::CV::Image8 (&images)[2]) override {
        if (!busy || !busy->running())
            RemoteFeeder::pair(tNs, images);
    }
};

// Deinit while the mapper is in the middle of a local bundle adjustment (its
// round holding the source map): the mapper is asked to stop, the adjustment
// ends, every thread of the tracker is joined, and the next start works. The
// bridge is caught through the mapping factories, the held task goes into the
// mapper's local bundle adjustment slot.
TEST_F(MappingLifecycle, DeinitWhileTheMapperRunsABundleAdjustmentEndsItAndLeavesNoThread) {
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(4.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    const VIO::MappingFactories real = VIO::getMappingFactories();
    VIO::MappingFactories catching = real;
    VIO::VIOMapping* bridge = nullptr;
    catching.slamMapper = [&](VIO::VIOMapping& mapping) {
        bridge = &mapping;
        return real.slamMapper(mapping);
    };
    VIO::setMappingFactories(catching);
    for (int pass = 0; pass < 2; ++pass) {
        bridge = nullptr;
        VIO::EndToEnd::Run run;
        std::unique_ptr<HeldBundleAdjustment> held;
        {
            FeederUntilBusy feeder(run);
            const std::set<std::string> before = threadIds();
            ASSERT_EQ(feeder.init(config(kMappingOn), device.xml), 1) << "pass " << pass;
            ASSERT_TRUE(bridge && bridge->getMapper()) << "the mapping bridge with its mapper";
            SLAM::Mapper::Mapper& mapper = *bridge->getMapper();
            SLAM::Mapper::Mapper::SynchronousTasks& tasks = mapper.getSynchronousTasks();
            SLAM::Mapper::SynchronousTask* localBA = tasks.slot(0);
            ASSERT_TRUE(localBA) << "local bundle adjustment configured";
            held = std::make_unique<HeldBundleAdjustment>(mapper, *localBA);
            tasks.overrides[0] = held.get();
            feeder.busy = held.get();
            AR::SceneGen::generateSequence(c, feeder);
            feeder.finish();
            ASSERT_TRUE(held->waitUntilRunning()) << "pass " << pass << ": no bundle adjustment in "
                                                  << run.frames.size() << " frames";
            int32_t ok = -1;
            EXPECT_EQ(feeder.client().deinit(&ok), 0);
            EXPECT_EQ(ok, 1) << "pass " << pass;
            EXPECT_TRUE(held->stopAsked()) << "pass " << pass << ": deinit did not ask the busy mapper to stop";
            if (pass > 0) {
                EXPECT_EQ(threadsLeftSince(before), 0u) << "pass " << pass << ": a thread is left after deinit";
            }
        }
        EXPECT_GT(run.frames.size(), 10u) << "pass " << pass;
    }
    VIO::setMappingFactories(real);
}

// Four threads call the map service (save, load, add an anchor, list the
// anchors) while Tracker 3.5's frames run and while its owner deinits it.
// Deinit waits for the calls in flight: every call that succeeded was made
// before deinit returned, every call made after it fails, and the next device
// init succeeds at once, with the four threads still calling.
TEST_F(MappingLifecycle, Tracker35DeinitWithFourServiceThreadsEndsEveryCallAndTheNextInitSucceedsAtOnce) {
    using Clock = std::chrono::steady_clock;
    const AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(3.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    struct Call {
        Clock::time_point start;
        bool ok;
    };
    const int kThreads = 4;
    std::vector<std::vector<Call>> calls(kThreads);
    std::atomic<bool> go{false}, stop{false};
    // Calls each thread started after deinit returned (its clock reading once
    // it has).
    std::atomic<Clock::rep> deinitEndTicks{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<int> startedAfterDeinit[kThreads] = {};
    std::mutex mapLock;
    std::vector<uint8_t> lastMap;
    auto service = [&](int kind) {
        const remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
        remote_call::MapsvcClient maps(transport);
        std::vector<uint8_t> buffer(kind == 0 ? size_t(32) << 20 : 0);
        while (!go.load())
            std::this_thread::yield();
        while (!stop.load()) {
            int32_t ok = -1;
            const Clock::time_point start = Clock::now();
            if (start.time_since_epoch().count() >= deinitEndTicks.load()) ++startedAfterDeinit[kind];
            if (kind == 0) {
                int32_t size = 0;
                maps.save_map(&ok, buffer.data(), uint32_t(buffer.size()), &size);
                if (ok == 1) {
                    std::lock_guard<std::mutex> lock(mapLock);
                    lastMap.assign(buffer.begin(), buffer.begin() + size);
                }
            } else if (kind == 1) {
                std::vector<uint8_t> map;
                {
                    std::lock_guard<std::mutex> lock(mapLock);
                    map = lastMap;
                }
                if (map.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                maps.load_map(&ok, map.data(), uint32_t(map.size()));
            } else if (kind == 2) {
                uint8_t loc[remote_call::wire::kLocation] = {}, id[remote_call::wire::kAnchorId] = {};
                for (int k : {0, 4, 8}) {
                    const float one = 1.f;
                    std::memcpy(loc + 4 * k, &one, 4);
                }
                maps.add_anchor(&ok, id, loc);
            } else {
                uint8_t anchors[remote_call::wire::kAnchorData] = {};
                maps.get_anchors(&ok, anchors);
            }
            calls[size_t(kind)].push_back({start, ok == 1});
            // Refusals come at once: not millions of them.
            if (ok != 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    VIO::EndToEnd::Run run;
    Clock::time_point deinitEnd, initStart;
    int32_t deinitOk = -1, reinit = -1;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kTracker35, device.xml), 1);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back(service, k);
        // The calls start once the tracker has made its first keyframes.
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (f.tNs >= c.startNs + int64_t(1.0e9))
                go = true;
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        go = true;
        EXPECT_EQ(feeder.client().deinit(&deinitOk), 0);
        deinitEnd = Clock::now();
        deinitEndTicks = deinitEnd.time_since_epoch().count();
        // The calls go on against no tracker for a while, until each thread
        // has made one (a save's 32 MB round trip takes long under the
        // sanitizers), then a new one starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto everyThreadCalled = [&] {
            for (const std::atomic<int>& n : startedAfterDeinit)
                if (n.load() == 0) return false;
            return true;
        };
        for (int i = 0; i < 3000 && !everyThreadCalled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        initStart = Clock::now();
        reinit = feeder.init(kTracker35, device.xml);
        stop = true;
        for (std::thread& t : threads)
            t.join();
    }
    EXPECT_EQ(deinitOk, 1);
    EXPECT_EQ(reinit, 1) << "the next device init failed while map calls went on";
    const char* names[kThreads] = {"save_map", "load_map", "add_anchor", "get_anchors"};
    size_t succeededBefore = 0;
    for (int k = 0; k < kThreads; ++k) {
        size_t okBefore = 0, okAfter = 0, refusedAfter = 0;
        for (const Call& call : calls[size_t(k)]) {
            if (call.start < deinitEnd) {
                okBefore += call.ok;
            } else if (call.start < initStart) {
                okAfter += call.ok;
                refusedAfter += !call.ok;
            }
        }
        std::printf("%s: %zu calls, %zu succeeded before deinit returned, %zu refused after it\n", names[k],
                    calls[size_t(k)].size(), okBefore, refusedAfter);
        EXPECT_EQ(okAfter, 0u) << names[k] << " succeeded against the tracker of before deinit";
        EXPECT_GT(refusedAfter, 0u) << names[k] << ": no call between deinit and the next init";
        succeededBefore += okBefore;
    }
    EXPECT_GT(succeededBefore, 0u) << "no map call reached the tracker while it ran";
}

} // namespace
