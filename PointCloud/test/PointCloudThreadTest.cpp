/*
 * Drives PointCloudThread with rendered stereo frames and checks which frames reach its worker and
 * how readers, reset and destruction wait for it. The fixture's make starts a thread object, feed
 * passes a frame in and read fetches the points; the work state and the JSON log show what
 * happened in between. Tests that need a busy worker place a WorkerGate on the file that the frame
 * writes, and release it before the test thread itself blocks on the worker. Log captures are made
 * before the thread object, because the worker logs while it runs.
 */
#include "PointCloud/PointCloudThread.h"

#include "LogCapture.h"
#include "PointCloudScene.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using PointCloud::ConditionVble;
using PointCloud::PointCloudThread;
using PointCloudTesting::eventually;
using PointCloudTesting::frameTime;
using PointCloudTesting::lines;
using PointCloudTesting::RenderedPair;

// The view is built from v's pointer and size, so v has to stay alive and keep its size while the
// view is in use.
AR::Common::ArrayView<const AR::CV::CamImageId> ids(const std::vector<AR::CV::CamImageId>& v) {
    return AR::Common::ArrayView<const AR::CV::CamImageId>(v.data(), uint32_t(v.size()));
}

// The scratch folder belongs to one test, while the rendered pair is a constant shared by all of
// them, so the scene is rendered once. The JSON log and the log folder both lie inside the scratch
// folder.
struct ThreadFixture : testing::Test {
    TempDir dir;
    const RenderedPair& pair = RenderedPair::get();
    std::string json() const { return dir.file("pc.json"); }
    std::string logDir() const { return dir.file("log"); }

    // With debug logging the tracker section sets the level to VERBOSE, so
    // that the level never changes while the worker runs.
    std::unique_ptr<PointCloudThread> make(unsigned runFrequency, bool debugLogging = false) {
        AR::Common::ConfigNode root;
        EXPECT_TRUE(PointCloudTesting::makeConfig(
            root, "<PointCloudConfig runFrequency=\"" + std::to_string(runFrequency) + "\" logDir=\"" + logDir() +
                      "\" debugLogging=\"" + (debugLogging ? "true" : "false") +
                      "\"/><Logging logToJSON=\"true\" JSONfilename=\"" + json() + "\"/>",
            debugLogging ? "<SFConfig><Logging level=\"5\"/></SFConfig>" : "<SFConfig/>"));
        // On the heap, so that a test can destroy the thread at a chosen moment, from another
        // thread, or give up ownership when it is stuck.
        auto t = std::make_unique<PointCloudThread>();
        testing::internal::CaptureStdout();
        const bool ok = t->init(root, pair.calibration, ids(pair.camIds));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        return t;
    }
    // The images die when this returns, possibly while the worker is still busy with the frame.
    // This relies on cameraUpdate needing them no longer than the call itself.
    PointCloudThread::WorkState feed(PointCloudThread& t, int k) {
        auto f = pair.frame(k);
        return t.cameraUpdate(f->map, pair.pose);
    }
    // getPointCloud waits out a busy worker.
    uint32_t read(PointCloudThread& t, std::vector<tracker_6dof_mappoint>& points) {
        // The vector keeps its 2000 entries whatever is read: the valid ones are the first
        // numPoints, which is why the count is returned. As the vector is refilled on each call,
        // two threads must not share one.
        points.assign(2000, tracker_6dof_mappoint{});
        VIO::PointCloud cloud;
        cloud.points = points.data();
        cloud.maxPoints = uint32_t(points.size());
        t.getPointCloud(cloud);
        return cloud.numPoints;
    }
    std::vector<std::string> jsonWith(const std::string& text) const {
        std::vector<std::string> out;
        // The file is read again on each call, so this can also be polled while the thread is
        // still writing.
        for (const std::string& l : lines(json()))
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(ThreadFixture, SamplesFramesOnePastEachMultipleOfTheFrequency) {
    struct Case {
        unsigned frequency;
        int frames;
        std::vector<int> sampled;
    };
    // A frame is sampled when its index leaves remainder 1 after division by the frequency. With
    // 3, these are 1, 4 and 7 out of frames 0 to 7; with 100, the 202 frames just reach index 201.
    // With 1 the remainder is 0 for each index, so nothing is sampled.
    const Case cases[] = {{100, 202, {1, 101, 201}}, {1, 6, {}}, {3, 8, {1, 4, 7}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frequency);
        LogCapture log(Logger::ERROR);
        auto t = make(c.frequency);
        std::vector<tracker_6dof_mappoint> points;
        for (int k = 0; k < c.frames; ++k) {
            feed(*t, k);
            // read serves purely as a wait here; its points are not looked at.
            if (t->getWorkState() == ConditionVble::Busy) read(*t, points);  // no overload here
        }
        std::vector<std::string> expected;
        for (int fid : c.sampled) {
            char line[160];
            // Frame 1 is taken at (1 + 1) / 2 = 1 s and is printed as 1.00000000, frame 101 at 51
            // s.
            std::snprintf(line, sizeof(line),
                          "{ \"t\" : %0.8f, \"fid\" : %d, status: NoWork, message: getRequest \"cameraUpdate\"}",
                          double(frameTime(fid)) * 1e-9, fid);
            expected.push_back(line);
        }
        // Comparing whole lists also catches an additional or misplaced hand-over. The rows share
        // one JSON path, so each new thread must begin the file afresh.
        EXPECT_EQ(jsonWith("getRequest \"cameraUpdate\""), expected);
        // The index counts the frames that were fed, sampled or not. It starts at -1, so 202
        // frames end at 201.
        EXPECT_EQ(t->frameTime().mFrameIdx, c.frames - 1);
        t.reset();
    }
}

TEST_F(ThreadFixture, JSONLinesOfInitHandOverAndRead) {
    {
        // The inner block ends the thread's life before the file is examined, so that its closing
        // line is there.
        auto t = make(2);
        std::vector<tracker_6dof_mappoint> points;
        feed(*t, 0);
        feed(*t, 1);
        EXPECT_GT(read(*t, points), 0u);
    }
    const std::vector<std::string> l = lines(json());
    ASSERT_GE(l.size(), 5u);
    // Before the first frame the log shows time 0 and index -1.
    EXPECT_EQ(l[0], "{ \"t\" : 0.00000000, \"fid\" : -1, status: NoWork}");
    // With frequency 2, frame 0 leaves no line and frame 1 is the first to be handed over. The
    // request is logged while the state is still NoWork, and the change to Busy follows on a line
    // of its own.
    EXPECT_EQ(l[1], "{ \"t\" : 1.00000000, \"fid\" : 1, status: NoWork, message: getRequest \"cameraUpdate\"}");
    EXPECT_EQ(l[2], "{ \"t\" : 1.00000000, \"fid\" : 1, status: Busy}");
    // From here the lines are searched for rather than indexed, which leaves their order among
    // each other open. Just the last line has a fixed place again.
    EXPECT_EQ(jsonWith("message: GetRequest \"getPointCloud\".}").size(), 1u);
    EXPECT_FALSE(jsonWith("status: getPointCloud}").empty());
    EXPECT_EQ(l.back(), "{ \"t\" : 1.00000000, \"fid\" : 1, status: Exiting}");
}

TEST_F(ThreadFixture, AFrameWhileBusyIsDroppedWithTheOverloadMessage) {
    LogCapture log(Logger::VERBOSE);
    auto t = make(2, true);
    // The name is the time of frame 1, 1000000000 ns, padded to 13 digits. make has to come first,
    // because the FIFO needs an existing log folder, and frame 1 must come after, so that the
    // worker opens the FIFO and not a plain file.
    PointCloudTesting::WorkerGate gate(logDir() + "/" + "0001000000000.ply");
    EXPECT_EQ(feed(*t, 0), ConditionVble::NoWork);
    EXPECT_EQ(feed(*t, 1), ConditionVble::Busy);
    feed(*t, 2);
    // Frame 3 is due for sampling but finds the worker held in frame 1, so it is dropped. The Busy
    // returned here still belongs to frame 1.
    EXPECT_EQ(feed(*t, 3), ConditionVble::Busy);
    gate.release();
    std::vector<tracker_6dof_mappoint> points;
    read(*t, points);
    EXPECT_EQ(t->getWorkState(), ConditionVble::NoWork);
    EXPECT_TRUE(
        log.contains("PointCloud hasn't finish processing yet, overloaded. FrameID = 3 current work status is 1. "));
    // Frame 2 also arrived while the worker was busy, but it was not due for sampling and so is
    // not reported. That leaves one message, for frame 3.
    EXPECT_EQ(jsonWith("message: cameraUpdate Not Valid.").size(), 1u);
    // The next sampled frame is taken again.
    feed(*t, 4);
    feed(*t, 5);
    read(*t, points);
    EXPECT_FALSE(log.contains("FrameID = 5"));
    EXPECT_EQ(jsonWith("\"fid\" : 5, status: NoWork, message: getRequest").size(), 1u);
}

TEST_F(ThreadFixture, AReaderWaitsForTheWorkerThenReads) {
    LogCapture verbose(Logger::VERBOSE);
    auto t = make(2, true);
    // Declared after t and therefore destroyed before it. If the assertion below ends the test
    // early, the gate opens first, and the destructor of t does not wait on a blocked worker.
    PointCloudTesting::WorkerGate gate(logDir() + "/" + "0001000000000.ply");
    feed(*t, 0);
    ASSERT_EQ(feed(*t, 1), ConditionVble::Busy);
    std::atomic<bool> done{false};
    uint32_t count = 0;
    std::vector<tracker_6dof_mappoint> points;
    // The read blocks, so it needs its own thread. count and points are written there without a
    // lock and may be used here just after the join.
    std::thread reader([&] {
        count = read(*t, points);
        done = true;
    });
    // Waiting for this line proves that the reader has reached its wait. Otherwise done could be
    // false merely because the reader had not started yet.
    EXPECT_TRUE(eventually([&] { return !jsonWith("Wait on NoWork State.").empty(); }));
    EXPECT_FALSE(done.load());
    gate.release();
    reader.join();
    EXPECT_GT(count, 20u);
    // The pose puts the world at camera 0, so z is the depth of the plane: values from 1.9 to 2.1
    // m pass.
    for (uint32_t i = 0; i < count; ++i)
        EXPECT_NEAR(points[i].translation[2], PointCloudTesting::kPlaneDepth, 0.1) << i;
}

// The remote caller's reads and the command thread's debug scenes overlap:
// each takes its turn, and the state comes back to NoWork, so that the next
// sampled frame is handed over again.
TEST_F(ThreadFixture, OverlappingReadersLeaveTheThreadIdle) {
    auto t = make(2);
    std::vector<tracker_6dof_mappoint> points;
    feed(*t, 0);
    feed(*t, 1);
    ASSERT_GT(read(*t, points), 0u);
    std::vector<uint8_t> bytes(64);
    const VIO::DebugDataBuffer request{VIO::DebugDataBuffer::kGltfSceneBit, bytes.data(), int32_t(bytes.size())};
    // The remote thread reads into a vector of its own, since read refills the one it is given.
    // The 2000 rounds on either side make overlaps likely.
    std::thread remote([&] {
        std::vector<tracker_6dof_mappoint> mine;
        for (int i = 0; i < 2000; ++i) read(*t, mine);
    });
    for (int i = 0; i < 2000; ++i) t->writeDebugData(request);
    // The state says something about leftovers just when both callers are done.
    remote.join();
    const bool idle = t->getWorkState() == ConditionVble::NoWork;
    EXPECT_TRUE(idle) << ConditionVble::name(t->getWorkState());
    if (!idle) {
        // Stuck: reset and the destructor would both wait for ever, so the
        // thread is left behind and the failed test ends.
        (void)t.release();
        return;
    }
    feed(*t, 2);
    // Handed over, not refused; what cameraUpdate returns can already be
    // NoWork when the worker finishes the frame before the caller reads it.
    feed(*t, 3);
    read(*t, points);
    EXPECT_TRUE(jsonWith("cameraUpdate Not Valid.").empty());
}

TEST_F(ThreadFixture, DestructionWaitsForTheFrameInProgress) {
    LogCapture verbose(Logger::VERBOSE);
    auto t = make(2, true);
    PointCloudTesting::WorkerGate gate(logDir() + "/" + "0001000000000.ply");
    feed(*t, 0);
    ASSERT_EQ(feed(*t, 1), ConditionVble::Busy);
    std::atomic<bool> destroyed{false};
    // Until the join, t belongs to this thread, and the test must not touch it.
    std::thread owner([&] {
        t.reset();
        destroyed = true;
    });
    // Gives the owner time to enter the destructor. A slow machine cannot make the check below
    // fail wrongly, because the gate holds the worker for as long as it stays shut.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load());
    gate.release();
    owner.join();
    EXPECT_EQ(lines(json()).back(), "{ \"t\" : 1.00000000, \"fid\" : 1, status: Exiting}");
}

// After a reset the thread is idle with a worker behind it: the next sampled
// frame is processed and read, whether the reset came while idle or while a
// frame was in progress (which it waits for).
TEST_F(ThreadFixture, AfterAResetTheNextSampledFrameIsProcessed) {
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "reset while busy" : "reset while idle");
        LogCapture log(Logger::VERBOSE);
        auto t = make(2, true);
        std::vector<tracker_6dof_mappoint> points;
        if (busy) {
            // mkfifo fails on an existing name, so the file that frame 1 wrote in the idle round
            // must be gone once make returns. Frame 3 is taken at 2 s and writes under another
            // name, so this gate does not hold it up.
            PointCloudTesting::WorkerGate gate(logDir() + "/" + "0001000000000.ply");
            feed(*t, 0);
            ASSERT_EQ(feed(*t, 1), ConditionVble::Busy);
            std::atomic<bool> done{false};
            std::thread owner([&] {
                t->reset();
                done = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(done.load());
            gate.release();
            owner.join();
        } else {
            feed(*t, 0);
            feed(*t, 1);
            read(*t, points);
            t->reset();
        }
        EXPECT_EQ(t->getWorkState(), ConditionVble::NoWork);
        feed(*t, 2);
        ASSERT_EQ(feed(*t, 3), ConditionVble::Busy);
        // Polls the state instead of calling read, which would wait without end if no worker were
        // left after the reset.
        const bool processed = eventually([&] { return t->getWorkState() == ConditionVble::NoWork; });
        EXPECT_TRUE(processed);
        if (!processed) {
            t->reset();  // no worker left: end the wait of the destructor
            continue;
        }
        EXPECT_GT(read(*t, points), 0u);
        EXPECT_FALSE(log.contains("workState != state"));
    }
}

TEST_F(ThreadFixture, WithoutTheJSONSwitchNoLogIsCreated) {
    AR::Common::ConfigNode root;
    ASSERT_TRUE(PointCloudTesting::makeConfig(root, "<PointCloudConfig runFrequency=\"2\" logDir=\"" + logDir() +
                                                        "\"/><Logging JSONfilename=\"" + json() + "\"/>"));
    {
        // The block destroys the thread before the check for the file, so a log written as late as
        // the shutdown would be noticed too. Naming a JSON file is not enough to create it, and
        // the cloud works without one.
        PointCloudThread t;
        testing::internal::CaptureStdout();
        const bool ok = t.init(root, pair.calibration, ids(pair.camIds));
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        feed(t, 0);
        feed(t, 1);
        std::vector<tracker_6dof_mappoint> points;
        EXPECT_GT(read(t, points), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(json()));
}

TEST_F(ThreadFixture, AFailedInitHandsNothingOverAndReadsNothing) {
    struct Case {
        const char* name;
        // Appended directly behind the closing quote of logDir, so a non-empty value has to begin
        // with a space. more holds whole elements that follow PointCloudConfig.
        std::string configAttributes;
        std::string more;
        bool withCameras;
        const char* logged;
    };
    // Each row spoils one thing and keeps the rest usable, so the logged text can be tied to that
    // cause. The JSON path of the third row lies in a folder that the test does not create.
    const Case cases[] = {
        {"no camera ids", "", "", false, "Tracking camera ids not specified (camIds.size: 0)"},
        {"run frequency 0", " runFrequency=\"0\"", "", true, "PointCloudConfig.runFrequency 0"},
        {"unwritable JSON log", "",
         "<Logging logToJSON=\"true\" JSONfilename=\"" + dir.file("missing/pc.json") + "\"/>", true,
         "creatation failed."},
        {"bad parameter", " maxNumVoxels=\"lots\"", "", true, "Parameter initialization failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AR::Common::ConfigNode root;
        ASSERT_TRUE(PointCloudTesting::makeConfig(root, "<PointCloudConfig logDir=\"" + logDir() + "\"" + c.configAttributes + "/>" + c.more));
        LogCapture log(Logger::ERROR);
        auto t = std::make_unique<PointCloudThread>();
        const std::vector<AR::CV::CamImageId> none;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(t->init(root, pair.calibration, ids(c.withCameras ? pair.camIds : none)));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(log.contains(c.logged));
        // Where the frequency keeps its default of 100, frame 1 would be due for sampling, so
        // these four frames do include one that a working thread would take.
        for (int k = 0; k < 4; ++k) EXPECT_EQ(feed(*t, k), ConditionVble::NoWork);
        std::vector<tracker_6dof_mappoint> points;
        // With no worker to wait for, the read has to come back at once and report zero points.
        EXPECT_EQ(read(*t, points), 0u);
        std::vector<uint8_t> buffer(1000);
        VIO::DebugDataBuffer request{VIO::DebugDataBuffer::kGltfSceneBit, buffer.data(), int32_t(buffer.size())};
        EXPECT_EQ(t->writeDebugData(request), 0u);
        EXPECT_EQ(t->getWorkState(), ConditionVble::NoWork);
        t.reset();  // does not wait for a worker that never ran
    }
}

} // namespace
