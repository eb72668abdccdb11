/*
 * Tests the command thread of the sensor fusion core, with a scripted front standing in for the
 * real tracker. A fixture hands the front to the core. The tests then post work through
 * initTracker, predictUpdate, getDebugData or a raw command, and read the outcome from the
 * script's counters, the captured log and the recorded power requests. The front is reached only
 * after initTracker has started the thread. In the raw command tests, 1 is the answer while the
 * thread is not running, and 0 is the answer when a running thread refuses the command.
 */
#include "VIO/SensorFusionCoreImpl.h"

#include "AR/Common/ConfigNode.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/TrackingStatus.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;
using VIO::SensorFusionExec;

// A front whose answers the test scripts. Runs only on the command thread.
class FakeFront : public VIO::SensorFusionFront {
public:
    // Kept outside the front because the core owns the front: the test sets the answers here
    // beforehand and can still read the counters afterwards. The two plain bools may change only
    // while no init is running; the fields the command thread writes are atomic.
    struct Script {
        bool initResult = true;
        bool initMakesBackEnd = true;
        // Counts failed inits too, since it goes up before the result is chosen.
        std::atomic<int> inits{0};
        std::atomic<int> cameraUpdates{0};
        std::atomic<int> busy{0};      // commands running at once, must stay 0 or 1
        std::atomic<bool> overlap{false};
    };
    explicit FakeFront(Script& s) : mScript(s) {}

    // Mirrors the last init, so a failed init after a good one would clear it.
    bool hasBackEnd() const override { return mBackEnd; }
    bool initSFCore(const ConfigNode&, const ConfigNode&, const VIO::CamIdView& camIds) override {
        ++mScript.inits;
        // A back-end needs a successful init, a script that asks for one and at least one camera
        // id. With initMakesBackEnd false, init succeeds but leaves no back-end, a state of its
        // own that the tests cover.
        mBackEnd = mScript.initResult && mScript.initMakesBackEnd && camIds.size() > 0;
        return mScript.initResult;
    }
    // The status carries the image count and the first image's pixel; the
    // result says whether exactly one image came.
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override {
        enter();
        ++mScript.cameraUpdates;
        uint32_t firstPixel = 0;
        // With two images the entry visited last wins, so a test that sends two must give both the
        // same first pixel.
        for (const auto& kv : images.mImageMap)
            firstPixel = kv.second->pixels()[0];
        // One image whose first pixel is 7 gives 1 << 8 | 7 = 0x107, so each caller can recognise
        // its own answer.
        status.quality.failStatus.bits = uint32_t(images.size()) << 8 | firstPixel;
        // Giving up the processor between enter and leave widens the window in which a second
        // command would be caught overlapping.
        std::this_thread::yield();
        leave();
        return images.size() == 1;
    }
    bool writeDebugData(const VIO::DebugDataBuffer& buffer) override {
        enter();
        // A null or empty buffer is accepted and left alone. Otherwise the low byte of the mask
        // comes back as proof of whose request ran, and bit 0 decides the result: 0x31 gives true,
        // 0x30 gives false.
        if (buffer.data && buffer.size > 0)
            buffer.data[0] = uint8_t(buffer.mask);
        leave();
        return (buffer.mask & 1) != 0;
    }

private:
    void enter() {
        // The increment returns the new value atomically, so anything but 1 means another command
        // is still inside. The flag is never cleared, so one overlap at any time is still seen at
        // the end.
        if (++mScript.busy != 1)
            mScript.overlap = true;
    }
    void leave() { --mScript.busy; }

    Script& mScript;
    bool mBackEnd = false;
};

struct Fixture {
    // Declared before the core so that it is destroyed after it: the front keeps a reference to
    // the script, and the thread may use it until the core's destructor has stopped it.
    FakeFront::Script script;
    std::unique_ptr<VIO::SensorFusionCoreImpl> core{new VIO::SensorFusionCoreImpl(std::make_unique<FakeFront>(script))};
    ConfigNode config, device;
    AR::CV::CamImageId ids[2] = {AR::CV::CamImageId("left"), AR::CV::CamImageId("right")};
    // Only a view of the array above, which therefore has to live as long as the view is used.
    VIO::CamIdView camIds{ids, 2};

    Fixture() {
        EXPECT_TRUE(config.setFromXMLString("<C/>"));
        EXPECT_TRUE(device.setFromXMLString("<D/>"));
    }
};

// The caller's buffer is referenced, not copied; it must hold 4 * 2 = 8 bytes and outlive the
// image.
tracker_6dof_gray_image grayImage(uint8_t* pixels, const char* name, int64_t t) {
    tracker_6dof_gray_image im{};
    im.width = 4;
    im.height = 2;
    im.stride = 4;
    im.buf = pixels;
    im.bufLen = 8;
    im.timestamp = t;
    // The record starts zeroed and the last byte is left out of the copy, so even a name that is
    // too long ends in a zero.
    std::strncpy(im.cam_id.name, name, sizeof im.cam_id.name - 1);
    return im;
}

// Sets the command number alone; INIT also needs its three pointers filled in by the caller.
SensorFusionExec command(int32_t c) {
    SensorFusionExec e;
    e.command = c;
    return e;
}

TEST(SensorFusionCoreImpl, NothingRunsBeforeTheThreadStarts) {
    Fixture f;
    // The same answer, 1, comes back after a stop, so it does not show that a command ran; the
    // camera update counter at the end does.
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::CAMERA_UPDATE)), 1);
    EXPECT_FALSE(f.core->isThreadRunning());
    VIO::TrackingStatus status;
    EXPECT_TRUE(f.core->predictUpdate({}, status)) << "not running: true without posting";
    EXPECT_TRUE(f.core->getDebugData(1, nullptr, 0));
    EXPECT_EQ(f.script.cameraUpdates.load(), 0);
}

TEST(SensorFusionCoreImpl, StartsAtLowerPriorityWithPlainLogLinesAndRunsInit) {
    // Both flags are switched on first, so that finding them off below shows that the start of the
    // thread cleared them.
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_TIMEDATE | AR::Common::Logger::FLAG_FILENAME, true);
    Fixture f;
    dsp_sdk_test::clearPowerCalls();
    {
        LogCapture log(AR::Common::Logger::INFO);
        ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
        EXPECT_TRUE(log.contains("SensorFusionCoreImpl::work()  started.  prio: 188"));
        EXPECT_TRUE(log.contains("SensorFusionCoreImp: init()"));
    }
    EXPECT_FALSE(AR::Common::Logger::getInstance().getFlag(AR::Common::Logger::FLAG_TIMEDATE));
    EXPECT_FALSE(AR::Common::Logger::getInstance().getFlag(AR::Common::Logger::FLAG_FILENAME));
    EXPECT_TRUE(f.core->hasBackEnd());
    EXPECT_EQ(f.script.inits.load(), 1);
    // The config is an empty element with no clock settings, so version 2 is what the core votes
    // for by default.
    EXPECT_EQ(f.core->getDCVS().getVotedVersion(), 2u);
    EXPECT_EQ(dsp_sdk_test::powerCalls().size(), 3u) << "the turbo vote is cast before the thread starts";
    EXPECT_EQ(dsp_sdk_test::powerCalls()[1].request[20], 6);
}

TEST(SensorFusionCoreImpl, CommandsOnceTheBackEndExists) {
    Fixture f;
    ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    LogCapture log;
    // Posted by hand because this test is about the command's own refusal, not about the path
    // through initTracker.
    SensorFusionExec init = command(SensorFusionExec::INIT);
    init.config = &f.config;
    init.device = &f.device;
    init.camIds = &f.camIds;
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(init), 0);
    EXPECT_TRUE(log.contains("SENSORFUSION_COMMAND_INIT: Failed to initialize system - already initialized"));
    // Still 1: the refusal happens before the front is called.
    EXPECT_EQ(f.script.inits.load(), 1);
    EXPECT_TRUE(f.core->hasBackEnd()) << "the back-end stays";

    uint8_t buf[2] = {0, 0};
    EXPECT_TRUE(f.core->getDebugData(0x31, buf, 2));
    EXPECT_EQ(buf[0], 0x31);
    EXPECT_FALSE(f.core->getDebugData(0x30, buf, 2));

    uint8_t pixels[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    const tracker_6dof_gray_image left = grayImage(pixels, "left", 100);
    VIO::TrackingStatus status;
    EXPECT_TRUE(f.core->predictUpdate({&left}, status));
    EXPECT_EQ(status.quality.failStatus.bits, (1u << 8) | 7u);

    // The predictUpdate before this succeeded, which is what makes the check meaningful: a result
    // left over from it would show here as success.
    const int32_t unknown = f.core->sensorFusionCoreExecuteCommand(command(9));
    EXPECT_TRUE(log.contains("Unknown command 9"));
    EXPECT_EQ(unknown, 0) << "an unknown command never reports the previous command's success";
}

TEST(SensorFusionCoreImpl, RunningWithoutBackEndRunsOnlyInit) {
    Fixture f;
    f.script.initMakesBackEnd = false;
    ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    ASSERT_FALSE(f.core->hasBackEnd());
    LogCapture log;
    // The answer is 0 and not 1 because the thread is running and refuses the command itself.
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::CAMERA_UPDATE)), 0);
    EXPECT_TRUE(log.contains("Can't execute command (3) because mTracker hasn't been initialized yet."));
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::DEBUG_DATA)), 0);
    EXPECT_EQ(f.script.cameraUpdates.load(), 0);
    // The destructor's stop still ends the thread (the test would hang otherwise).
}

TEST(SensorFusionCoreImpl, FailedInitStopsTheThreadAndWithdrawsTheVote) {
    Fixture f;
    f.script.initResult = false;
    dsp_sdk_test::clearPowerCalls();
    {
        LogCapture log;
        EXPECT_FALSE(f.core->initTracker(f.config, f.device, f.camIds));
        EXPECT_TRUE(log.contains("SENSORFUSION_COMMAND_INIT: initSFCore failed.  Exiting SF thread."));
    }
    EXPECT_EQ(f.core->getDCVS().getVotedVersion(), 0u);
    EXPECT_EQ(dsp_sdk_test::powerCalls().size(), 5u) << "three requests cast, two withdrawn";
    // The stopped thread runs nothing; a second init runs on a fresh thread.
    for (int i = 0; i < 1000 && f.core->isThreadRunning(); ++i)
        std::this_thread::yield();
    // Back to the answer given before the first start.
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::CAMERA_UPDATE)), 1);
    EXPECT_FALSE(f.core->initTracker(f.config, f.device, f.camIds)) << "a failing init fails again";
    f.script.initResult = true;
    EXPECT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    // The two failed inits and the good one; the camera update refused in between never reached
    // the front.
    EXPECT_EQ(f.script.inits.load(), 3);
    EXPECT_TRUE(f.core->hasBackEnd());
    EXPECT_EQ(f.core->getDCVS().getVotedVersion(), 2u);
}

TEST(SensorFusionCoreImpl, BadClockSettingsFailBeforeTheThreadStarts) {
    Fixture f;
    // The clock settings are checked first, so neither the thread nor the front sees this init.
    ASSERT_TRUE(f.config.setFromXMLString("<C><DspClocksCfg version=\"9\"/></C>"));
    EXPECT_FALSE(f.core->initTracker(f.config, f.device, f.camIds));
    EXPECT_FALSE(f.core->isThreadRunning());
    EXPECT_EQ(f.script.inits.load(), 0);
}

TEST(SensorFusionCoreImpl, StopCommandEndsPostingAndDestructorWithdrawsTheVote) {
    Fixture f;
    ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::STOP)), 1);
    // The thread's end is awaited before its state is checked, so the checks below cannot race
    // with it.
    f.core->waitUntilStopped();
    EXPECT_FALSE(f.core->isThreadRunning());
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::DEBUG_DATA)), 1);

    // A second core, still running, shows the destructor doing the stopping itself.
    Fixture g;
    ASSERT_TRUE(g.core->initTracker(g.config, g.device, g.camIds));
    // Drops the requests cast by initTracker, leaving just the two that withdraw the vote.
    dsp_sdk_test::clearPowerCalls();
    LogCapture log(AR::Common::Logger::INFO);
    g.core.reset();
    EXPECT_TRUE(log.contains("Calling SENSORFUSION_COMMAND_DTOR"));
    EXPECT_TRUE(log.contains("Stopping SF thread"));
    EXPECT_TRUE(log.contains("Stopped SF thread."));
    EXPECT_TRUE(log.contains("SensorFusionCoreImpl: dtor() success"));
    const auto calls = dsp_sdk_test::powerCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request[0], 7);
    EXPECT_EQ(calls[1].request[0], 2);
}

TEST(SensorFusionCoreImpl, ConcurrentPostersEachGetTheirOwnResult) {
    Fixture f;
    ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    // Each poster has its own expected answer: one image with pixel 11 gives true and 0x10b, two
    // with pixel 22 give false and 0x216. A result handed to the wrong thread is therefore
    // counted.
    auto cameraPoster = [&](int images, uint8_t pixel) {
        uint8_t pa[8] = {pixel}, pb[8] = {pixel};
        const tracker_6dof_gray_image a = grayImage(pa, "left", 5), b = grayImage(pb, "right", 5);
        std::vector<const tracker_6dof_gray_image*> list{&a};
        if (images == 2)
            list.push_back(&b);
        for (int i = 0; i < kRounds; ++i) {
            VIO::TrackingStatus status;
            const bool ok = f.core->predictUpdate(list, status);
            if (ok != (images == 1) || status.quality.failStatus.bits != (uint32_t(images) << 8 | pixel))
                ++wrong;
        }
    };
    // Mask 0x41 expects true and 0x42 false, each with its own byte in the buffer, so swapped
    // results show here as well.
    auto debugPoster = [&](uint64_t mask) {
        for (int i = 0; i < kRounds; ++i) {
            uint8_t buf[1] = {0};
            if (f.core->getDebugData(mask, buf, 1) != ((mask & 1) != 0) || buf[0] != uint8_t(mask))
                ++wrong;
        }
    };
    std::thread t1(cameraPoster, 1, 11), t2(cameraPoster, 2, 22), t3(debugPoster, 0x41), t4(debugPoster, 0x42);
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(f.script.overlap.load()) << "commands run one at a time";
    EXPECT_EQ(f.script.cameraUpdates.load(), 2 * kRounds);
}

TEST(SensorFusionCoreImpl, PostersWaitingAtStopAllReturn) {
    Fixture f;
    ASSERT_TRUE(f.core->initTracker(f.config, f.device, f.camIds));
    std::atomic<int> returned{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 6; ++i)
        posters.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                uint8_t buf[1];
                // The result is ignored, because the stop may fall before, during or after any of
                // these calls; what matters is that each returns.
                f.core->getDebugData(1, buf, 1);
            }
            ++returned;
        });
    // A stop while the posters run: those waiting for the slot get 1 at once.
    EXPECT_EQ(f.core->sensorFusionCoreExecuteCommand(command(SensorFusionExec::STOP)), 1);
    // A poster left waiting for the slot would make this join hang, which is how the test would
    // fail.
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(returned.load(), 6);
}

} // namespace
