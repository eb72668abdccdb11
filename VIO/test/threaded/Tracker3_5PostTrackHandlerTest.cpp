// The Tracker 3.5 post-track handler: one frame at a time handed to the
// mapper interface on its own thread, frames offered while it is busy
// dropped, copies that outlive the caller's data, simulated packet loss, and
// a shutdown while the mapper call runs.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/CV/Image/Image.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace VIO {
namespace {

using Handler = Tracker3_5Core::PostTrackHandler;
using AR::Common::Testing::LogCapture;

// A mapper interface that records every postTrack call and can hold the
// caller inside it until released.
class RecordingMapper : public MapperInterface {
public:
    // The record of one postTrack call. Values are copied out during the call, while rig and
    // pixels keep bare addresses: compare them, but don't read through them, since the data behind
    // pixels may be gone once the call has ended.
    struct Call {
        bool flag = false;
        uint32_t componentId = 0;
        uint32_t componentIdAtReturn = 0;  // the copy must not change under the call
        size_t numCameras = 0;
        size_t numRecords0 = 0;
        uint32_t firstMapPointId = 0;
        size_t numFrameIds = 0;
        int64_t frameTime = 0;
        unsigned number = 0;
        const void* rig = nullptr;
        size_t numPyramids = 0;
        int firstPixel = -1;
        const void* pixels = nullptr;
    };

    bool init(uint32_t, size_t, const AR::Common::ConfigNode&) override { return true; }
    MapperCondition getMapperCondition(const AR::Math::SE3<float>&, long long) override { return {}; }
    void retrieveMapperData(MapperData*) override {}
    // Runs on the handler's thread. The arguments are read first, without the lock, then the
    // record is published and the call blocks for as long as mHold is set. This lets a test keep
    // the handler busy for as long as it needs.
    void postTrack(bool flag, const ImgPyramids& pyramids, const Results& results,
                   const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds, unsigned number,
                   const AR::CV::FullStereoCameraCalibration<float>& rig) override {
        Call c;
        c.flag = flag;
        c.componentId = results.componentId;
        c.numCameras = features.size();
        c.numRecords0 = features.size() > 0 ? features[0].size() : 0;
        c.firstMapPointId = c.numRecords0 > 0 ? features[0][0].mapPointId : 0;
        c.numFrameIds = frameIds.size();
        c.frameTime = frameIds.size() > 0 ? frameIds[0].getTimestamp() : 0;
        c.number = number;
        c.rig = &rig;
        c.numPyramids = pyramids.numImgPyramids();
        // Frames without images leave firstPixel at -1 and pixels null.
        if (pyramids.numImgPyramids() > 0 && pyramids.isAvailable(0)) {
            const AR::CV::Image8& level0 = pyramids.mImgPyrVector[0]->level(0);
            // One sample at x = 3, y = 2 identifies the image, because Frame mixes its id into the
            // pixel values.
            c.firstPixel = level0.atInternal(3, 2);
            c.pixels = &level0.atInternal(3, 2);
        }
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.push_back(c);
        mEntered = true;
        mChanged.notify_all();
        // The wait gives up mMutex, so the test can still read the calls or release the hold while
        // this call is parked here.
        mChanged.wait(lock, [&] { return !mHold; });
        // back() is still this call's record only because the handler makes one call at a time.
        // Reading the id again after the hold shows whether a frame offered meanwhile overwrote
        // the handler's copy.
        mCalls.back().componentIdAtReturn = results.componentId;
        // Set under the lock just before the function ends, so it counts calls that are past the
        // hold.
        mReturned = int(mCalls.size());
        mChanged.notify_all();
    }
    bool isMapperStereo() const override { return false; }
    bool saveMap(FileMap::FMapData&) override { return false; }
    bool loadMap(const FileMap::FMapData&, int) override { return false; }
    bool saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) override { return false; }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) const override { return AR::Common::UUID::nilUUID; }
    bool removeAnchor(const AR::Common::UUID&) const override { return false; }
    std::vector<AnchorPoint> getAnchorData() const override { return {}; }
    bool updatePointCloud(PointCloud&) const override { return false; }

    // Releasing must notify, or a call parked in postTrack would sleep on.
    void hold(bool on) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHold = on;
        mChanged.notify_all();
    }
    // Until no call is inside the mapper any more.
    void waitIdle() {
        // Returns at once when there have been no calls, as 0 equals 0. With a call held inside,
        // it blocks until another thread releases the hold.
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return size_t(mReturned) == mCalls.size(); });
    }
    bool holding() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHold;
    }
    // mEntered is never cleared, so this waits for the first call only; after that it returns
    // immediately.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mEntered; });
    }
    // Returns a copy, so a test can walk the list while the handler's thread appends to the
    // original.
    std::vector<Call> calls() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    int returned() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReturned;
    }

private:
    // Guards all the fields below. Hold, entry and return share one condition variable with
    // different predicates, which is why every change uses notify_all.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Call> mCalls;
    bool mHold = false;
    bool mEntered = false;
    int mReturned = 0;
};

// A frame whose id is spread over its component id, map point id, timestamp (id * 1000) and
// pixels, so any recorded field can be traced back to the frame it came from.
struct Frame {
    ImgPyramids pyramids;
    Results results;
    FeaturesDataVIOtoSLAMVector features;
    FrameIdSmallVector frameIds;

    // withImages: a keyframe, whose one camera image the handler must copy.
    Frame(uint32_t id, bool withImages) {
        results.componentId = id;
        features.resize(1);
        MapPointFeatureData d;
        d.mapPointId = id;
        features[0].push_back(d);
        frameIds.push_back(FrameId(int64_t(id) * 1000, 0));
        if (withImages) {
            pyramids.setup(1);
            AR::CV::Image8 image(AR::Math::Vec2I(32, 24), static_cast<unsigned char>(0),
                                 AR::Common::MEMORY_ALIGNMENT_16);
            // Values above 255 wrap in the far rows, but the sampled pixel stays small: 3 + 10 * 2
            // + id, which is 25 for id 2.
            for (int y = 0; y < 24; ++y)
                for (int x = 0; x < 32; ++x) image.atInternal(x, y) = static_cast<unsigned char>(x + 10 * y + id);
            image.setDataTimestamp(int64_t(id) * 1000);
            pyramids.mImgPyrVector[0]->setup(2, 0.5f, true, AR::CV::CamImageId("left"));
            pyramids.mImgPyrVector[0]->setImage(image);
        }
    }
};

// The handler gets the addresses of parameters and rig. It is declared last and so destroyed
// first, while both still exist.
struct Fixture {
    SensorFusionParameters parameters;
    FullStereoCameraCalibration rig{AR::CV::CalibrationInfo()};
    std::shared_ptr<RecordingMapper> mapper = std::make_shared<RecordingMapper>();
    std::unique_ptr<Handler> handler;

    // Separate from construction so that a test can change parameters first.
    void make() { handler = std::make_unique<Handler>(mapper, &parameters, &rig); }
    void offer(const Frame& f, unsigned number, bool flag = false) {
        handler->process(flag, f.pyramids, f.results, f.features, f.frameIds, number);
    }
    // Offers the frame until the thread takes it: the thread only accepts
    // while it waits, which the test cannot see otherwise. The mapper holds
    // the thread inside the call meanwhile, so a repeated offer that comes
    // after the take finds it busy and is dropped instead of passed on twice.
    void offerUntilTaken(const Frame& f, unsigned number, size_t callsBefore) {
        // A hold set by the caller stays on afterwards, leaving the thread inside the call;
        // otherwise the call is let go at the end. Waiting for idle is skipped under an existing
        // hold, since a held call would never leave.
        const bool wasHolding = mapper->holding();
        if (!wasHolding) mapper->waitIdle();  // a released call must leave before the next hold
        mapper->hold(true);
        // callsBefore must be the number of calls recorded so far. With any other number the loop
        // ends at once, without offering the frame.
        while (mapper->calls().size() == callsBefore) {
            offer(f, number);
            std::this_thread::yield();
        }
        mapper->hold(wasHolding);
    }
};

TEST(Tracker3_5PostTrackHandler, FramesArePassedOnOneAtATimeAndCopied) {
    Fixture fx;
    fx.make();
    const Frame beforeStart(1, true);
    fx.offer(beforeStart, 1);  // not started: not ready, dropped
    ASSERT_TRUE(fx.handler->start());

    {
        const Frame keyframe(2, true);
        fx.offerUntilTaken(keyframe, 7, 0);
    }  // the caller's frame is gone before the mapper looks at it
    fx.mapper->waitEntered();
    std::vector<RecordingMapper::Call> calls = fx.mapper->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].componentId, 2u);
    EXPECT_EQ(calls[0].numCameras, 1u);
    EXPECT_EQ(calls[0].numRecords0, 1u);
    EXPECT_EQ(calls[0].firstMapPointId, 2u);
    EXPECT_EQ(calls[0].numFrameIds, 1u);
    EXPECT_EQ(calls[0].frameTime, 2000);
    EXPECT_EQ(calls[0].number, 7u);
    // The rig is passed through by address, unlike the frame data.
    EXPECT_EQ(calls[0].rig, &fx.rig);
    ASSERT_EQ(calls[0].numPyramids, 1u);
    EXPECT_EQ(calls[0].firstPixel, 3 + 20 + 2);

    // A frame without images reaches the mapper with the last keyframe's.
    const Frame plain(3, false);
    fx.offerUntilTaken(plain, 8, 1);
    while (fx.mapper->returned() < 2) std::this_thread::yield();
    calls = fx.mapper->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].componentId, 3u);
    EXPECT_EQ(calls[1].numPyramids, 1u);
    // Still 25, from keyframe 2; an image made for frame 3 would give 26.
    EXPECT_EQ(calls[1].firstPixel, 3 + 20 + 2);
    fx.handler.reset();
    // Checked after the handler is gone, so a late delivery of the frame offered before start
    // would show up too.
    for (const RecordingMapper::Call& c : fx.mapper->calls()) EXPECT_NE(c.componentId, 1u);
}

TEST(Tracker3_5PostTrackHandler, AFrameOfferedWhileBusyIsDropped) {
    Fixture fx;
    fx.make();
    ASSERT_TRUE(fx.handler->start());
    // Set before the first offer, so offerUntilTaken leaves the thread parked inside the call.
    fx.mapper->hold(true);
    const Frame first(1, false), second(2, false), third(3, false);
    fx.offerUntilTaken(first, 1, 0);
    fx.mapper->waitEntered();
    fx.offer(second, 2);  // the thread is inside postTrack
    fx.mapper->hold(false);
    fx.offerUntilTaken(third, 3, 1);
    while (fx.mapper->returned() < 2) std::this_thread::yield();
    fx.handler.reset();
    const std::vector<RecordingMapper::Call> calls = fx.mapper->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].componentId, 1u);
    // Frame 2 was offered during this call and must not have changed its data.
    EXPECT_EQ(calls[0].componentIdAtReturn, 1u);
    EXPECT_EQ(calls[1].componentId, 3u);
}

TEST(Tracker3_5PostTrackHandler, ShutdownWhileBusyWaitsForTheCallAndTakesNoFurtherFrame) {
    Fixture fx;
    fx.make();
    ASSERT_TRUE(fx.handler->start());
    fx.mapper->hold(true);
    const Frame first(1, true);
    fx.offerUntilTaken(first, 1, 0);
    fx.mapper->waitEntered();

    std::atomic<bool> destroyed{false};
    int returnedAtDestruction = -1;
    // Destruction blocks until the mapper call returns, so it needs its own thread while this one
    // releases the hold. The count is read straight after reset: 1 means the call had finished by
    // then. The join makes the plain int readable here.
    std::thread destroyer([&] {
        fx.handler.reset();
        returnedAtDestruction = fx.mapper->returned();
        destroyed = true;
    });
    fx.mapper->hold(false);
    destroyer.join();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(returnedAtDestruction, 1);
    EXPECT_EQ(fx.mapper->calls().size(), 1u);
    // The handler let go of its share of the mapper interface.
    EXPECT_EQ(fx.mapper.use_count(), 1);
}

// Total loss must keep the frame from the mapper, while a latency of either sign must log the
// delay and still deliver it.
TEST(Tracker3_5PostTrackHandler, SimulatedPacketLossAndLatency) {
    struct Case {
        int dropPct;
        int latencyMs;
        const char* message;
        bool reachesMapper;
    } cases[] = {{100, 0, "Dropping posttrack event", false}, {0, -5, "Delaying execution of posttrack", true},
                 {0, 1, "Delaying execution of posttrack", true}};
    for (const Case& c : cases) {
        // Declared before the fixture so that it outlives the handler's thread and catches its
        // messages.
        LogCapture log(AR::Common::Logger::DEBUG);
        Fixture fx;
        fx.parameters.SplitSim.trackerMapperPacketDropPct = c.dropPct;
        fx.parameters.SplitSim.trackerMapperLatencyInMs = c.latencyMs;
        fx.make();
        ASSERT_TRUE(fx.handler->start());
        const Frame f(1, false);
        if (c.reachesMapper) {
            fx.offerUntilTaken(f, 1, 0);
        } else {
            // No call will arrive to wait for, so the log shows progress instead. Offers repeat
            // because those made before the thread is ready go unseen.
            while (log.count(c.message) < 3) {
                fx.offer(f, 1);
                std::this_thread::yield();
            }
        }
        // Ends the thread first, so the log and the call list are final when checked.
        fx.handler.reset();
        EXPECT_TRUE(log.contains(c.message)) << c.dropPct << " " << c.latencyMs;
        EXPECT_EQ(!fx.mapper->calls().empty(), c.reachesMapper) << c.dropPct << " " << c.latencyMs;
    }
}

} // namespace
} // namespace VIO
