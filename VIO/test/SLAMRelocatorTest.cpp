/*
 * Tests VIO::SLAMRelocator, which turns a relocaliser's single blocking call into requests
 * answered as PENDING, FAILED or RELOCATED. A scripted relocaliser stands behind most tests: it
 * answers by call number and can be held inside its call, which makes the worker's timing
 * controllable. Requests go through ask(), and an Answer filled with marker values shows whether
 * an outcome was written. One request is open at a time and keeps the frame that started it, even
 * when later calls bring other frames. The last tests use the adapter's own relocator for
 * configuration and map queries.
 */
#include "VIO/SLAMRelocator.h"

#include "LogCapture.h"
#include "OneLevelPyramid.h"
#include "OutStateTestScene.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Result = VIO::IVIORelocator::Result;

// A relocaliser that answers from a script, one entry per call (the last one
// repeats), records the frame time stamp of every call and, when gated,
// waits inside relocate until the test opens the gate.
class ScriptedRelocator : public Relocator::IRelocator {
public:
    // Must hold at least one entry. Call n uses entry min(n, size) - 1, so with {true, false} the
    // first call succeeds and every later one fails.
    std::vector<bool> answers{true};
    // Set before the first call; the gate is then opened through open().
    bool gated = false;

    bool relocate(const AR::CV::ImagePyramid<unsigned char, 8>& pyramid) override {
        std::unique_lock<std::mutex> lock(mMutex);
        // Recorded on entry, before the gate. A call still being held therefore already shows in
        // seen() but not yet in returned().
        mSeen.push_back(pyramid.getDataTimestamp());
        const size_t call = mSeen.size();
        mInside = true;
        mCondition.notify_all();
        // Waiting gives up the mutex, so the test thread can still use inside(), seen() and open()
        // while this call is held.
        mCondition.wait(lock, [this] { return !gated || mOpen; });
        mInside = false;
        ++mReturned;
        mCondition.notify_all();
        const bool found = answers[std::min(call, answers.size()) - 1];
        // Results of the previous call are removed first, so a call that finds nothing leaves
        // empty lists.
        mPoses.clear();
        mIds.clear();
        mPositions.clear();
        if (found) {
            // The pose and the inliers name the call that found them.
            mPoses[Relocator::TargetIdentifier(2, 7)] = poseOf(call);
            // A second map with a higher identifier and an identity pose. An adapter that picked
            // this one would fail expectCameraInMapOf().
            mPoses[Relocator::TargetIdentifier(3, 1)] = VIO::SE3Pose();
            mIds.push_back(uint32_t(100 + call));
            mPositions.push_back(VIO::V3(float(call), 0.0f, 1.0f));
        }
        // Call 1 gives 0.25 and call 2 gives 0.5, so the ratio names its call just as the pose and
        // the inlier id do.
        mRatio = found ? 0.25f * float(call) : 0.0f;
        return found;
    }
    // The getters hand out references without taking the mutex, so they are meant to be read
    // between calls to relocate(), not during one.
    const Relocator::RelocatedPoses& getRelocatedPoses() const override { return mPoses; }
    const Relocator::SourcePointIdVector& getPoseEstimationInliers() const override { return mIds; }
    const Relocator::SourcePointPos3DVector& getPoseEstimationInlierPos3Ds() const override { return mPositions; }
    float getInlierRatio() const override { return mRatio; }

    // As the relocaliser's solver gives it: the map into the camera, turned
    // and shifted by the call's number.
    static VIO::SE3Pose poseOf(size_t call) {
        return VIO::SE3Pose(AR::Math::SO3<float>(VIO::V3(0.1f * float(call), -0.2f, 0.3f)),
                            VIO::V3(float(call), 2.0f, 3.0f));
    }

    // Returns while a call is held, so it needs a gated relocaliser; an ungated call can come and
    // go unnoticed.
    void waitUntilInside() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mInside; });
    }
    // The gate stays open from then on: later calls pass straight through, and opening it twice
    // does no harm.
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mCondition.notify_all();
    }
    bool inside() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInside;
    }
    // Counts calls that have passed the gate. The adapter may still be storing the outcome when
    // the number goes up.
    size_t returned() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReturned;
    }
    std::vector<int64_t> seen() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSeen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mOpen = false;
    bool mInside = false;
    size_t mReturned = 0;
    std::vector<int64_t> mSeen;
    Relocator::RelocatedPoses mPoses;
    Relocator::SourcePointIdVector mIds;
    Relocator::SourcePointPos3DVector mPositions;
    float mRatio = 0.0f;
};

// The same seed gives the same 64 x 48 noise image, and different seeds give different ones.
AR::CV::Image8 texture(uint32_t seed) {
    AR::CV::Image8 im(AR::Math::Vector<int, 2>(64, 48), static_cast<unsigned char>(0));
    std::mt19937 engine(seed);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            im.pixels()[size_t(y) * size_t(im.stride()) + size_t(x)] = static_cast<unsigned char>(engine() & 0xFF);
    return im;
}

// The time stamp also seeds the texture, so frames of different times differ in their pixels too.
VIO::ImgPyramids frame(int64_t timestamp) { return VIO::Testing::oneLevelPyramid(texture(uint32_t(timestamp)), timestamp); }

// What the caller holds before a call: values no answer writes.
struct Answer {
    int64_t timeStamp = -5;
    float ratio = -1.0f;
    VIO::SE3Pose pose{AR::Math::SO3<float>(), VIO::V3(-1.0f, -1.0f, -1.0f)};
    VIO::MapPointIdVector ids;
    VIO::MapPointPositionVector positions;

    Answer() { ids.push_back(9); }
    // The time stamp is left out on purpose: pending and failed answers write it as well, to name
    // the frame of the request.
    bool untouched() const {
        return ratio == -1.0f && pose.translation()[0] == -1.0f && ids.size() == 1 && ids[0] == 9 && positions.empty();
    }
};

// The answered pose is the camera's pose in the map of the call's first map
// by identifier: it undoes the relocaliser's map-into-camera pose.
void expectCameraInMapOf(const VIO::SE3Pose& answered, size_t call) {
    // Composing the answer with the relocaliser's pose must give the identity, which holds just
    // when the answer is the inverse.
    const VIO::SE3Pose round = answered * ScriptedRelocator::poseOf(call);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(round.translation()[i], 0.0f, 1e-5f);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(round.rotation().matrix()(i, j), i == j ? 1.0f : 0.0f, 1e-5f);
    }
    // For call 1 the relocaliser's translation is (1, 2, 3). Returning that pose unchanged would
    // give a distance of 0 here.
    EXPECT_GT(AR::Math::length(answered.translation() - ScriptedRelocator::poseOf(call).translation()), 1.0f)
        << "not the relocaliser's pose itself";
}

Result ask(VIO::SLAMRelocator& r, bool async, int64_t frameTime, Answer& a) {
    // The pyramid lives only until this function returns, so an asynchronous request has to keep
    // its own copy of the image for the worker.
    const VIO::ImgPyramids p = frame(frameTime);
    return async ? r.relocateAsync(p, a.timeStamp, a.ratio, a.pose, a.ids, a.positions)
                 : r.relocate(p, a.timeStamp, a.ratio, a.pose, a.ids, a.positions);
}

// An adapter initialised with an empty configuration and the given hold-back.
struct Adapter {
    // Declared before the adapter and so destroyed after it, because the worker may still be
    // inside this object while the adapter shuts down.
    ScriptedRelocator relocator;
    VIO::SensorFusionParameters params;
    VIO::Testing::Rig rig = VIO::Testing::makeRig();
    std::unique_ptr<VIO::SLAMRelocator> adapter;

    explicit Adapter(uint32_t minWait, bool gated = false) {
        relocator.gated = gated;
        params.Relocator.minWaitDelayBeforeRelocatorReturns = minWait;
        adapter.reset(new VIO::SLAMRelocator(&relocator));
        AR::Common::ConfigNode none;
        // Keeps what init() prints out of the test output. Each capture has to be ended before the
        // next one starts.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(adapter->init(params, rig, none));
        testing::internal::GetCapturedStdout();
    }
    // Runs before the members are destroyed. The adapter's destructor waits for the worker, so a
    // gate left closed, for instance after a failed ASSERT, would block the test for good.
    ~Adapter() { relocator.open(); }
};

// The first answer that is not PENDING, asking with frame time 1000 + call.
Result askUntilAnswered(VIO::SLAMRelocator& r, Answer& a, int& calls) {
    Result result = Result::PENDING;
    while (result == Result::PENDING) {
        ++calls;
        result = ask(r, true, 1000 + calls, a);
        if (result == Result::PENDING)
            std::this_thread::yield();
    }
    return result;
}

} // namespace

TEST(SLAMRelocator, SynchronousRequestsAnswerAfterTheHoldBack) {
    struct Case {
        uint32_t minWait;
        bool found;
        int answeringCall;
    };
    // The starting call counts towards the hold-back: 0 and 1 both answer on call 1, and 3 answers
    // on call 3 after two pending ones. A failure is held back just as long as a success.
    const Case cases[] = {{0, true, 1}, {1, true, 1}, {3, true, 3}, {0, false, 1}, {3, false, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minWait " << c.minWait << " found " << c.found);
        Adapter s(c.minWait);
        s.relocator.answers = {c.found};
        for (int call = 1; call <= c.answeringCall; ++call) {
            Answer a;
            // Calls bring the times 10, 20 and 30, yet the answer must name 10 each time.
            const Result r = ask(*s.adapter, false, 10 * call, a);
            EXPECT_EQ(a.timeStamp, 10) << "every answer names the starting frame";
            if (call < c.answeringCall) {
                EXPECT_EQ(r, Result::PENDING);
                EXPECT_TRUE(a.untouched());
            } else if (!c.found) {
                EXPECT_EQ(r, Result::FAILED);
                EXPECT_TRUE(a.untouched());
            } else {
                ASSERT_EQ(r, Result::RELOCATED);
                // The first map by identifier, and the inliers of that call.
                expectCameraInMapOf(a.pose, 1);
                ASSERT_EQ(a.ids.size(), 1u);
                EXPECT_EQ(a.ids[0], 101u);
                ASSERT_EQ(a.positions.size(), 1u);
                EXPECT_EQ(a.positions[0][0], 1.0f);
                EXPECT_EQ(a.ratio, 0.25f);
            }
        }
        EXPECT_EQ(s.relocator.seen(), std::vector<int64_t>{10}) << "the calls in between ignore their frames";
        // The next call starts a new request with its own frame.
        Answer next;
        // The result is not checked, since a hold-back of 3 makes it PENDING again. The new time
        // stamp and the second relocaliser call show that a new request began.
        ask(*s.adapter, false, 500, next);
        EXPECT_EQ(next.timeStamp, 500);
        EXPECT_EQ(s.relocator.seen().size(), 2u);
    }
}

TEST(SLAMRelocator, AFrameWithoutCameraZeroFailsTheRequest) {
    // The logger's targets change only while no other thread logs.
    LogCapture log(AR::Common::Logger::ERROR);
    // Created after the log capture and destroyed before it, so the adapter's thread exists only
    // while the targets stay put.
    Adapter s(0);
    VIO::ImgPyramids empty;
    Answer a;
    // Called directly because ask() builds a pyramid that has camera 0. The request fails before
    // the relocaliser is reached, and the index check leaves its message in the log.
    EXPECT_EQ(s.adapter->relocate(empty, a.timeStamp, a.ratio, a.pose, a.ids, a.positions), Result::FAILED);
    EXPECT_TRUE(a.untouched());
    EXPECT_TRUE(s.relocator.seen().empty());
    EXPECT_TRUE(log.contains("index<current_size"));
}

TEST(SLAMRelocator, AsynchronousRequestsAnswerOnALaterCall) {
    struct Case {
        uint32_t minWait;
        bool found;
    };
    const Case cases[] = {{0, true}, {0, false}, {4, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "minWait " << c.minWait << " found " << c.found);
        // The gate makes the middle phase certain: until open() the worker cannot finish, however
        // long the test thread is delayed.
        Adapter s(c.minWait, true);
        s.relocator.answers = {c.found};
        Answer first;
        EXPECT_EQ(ask(*s.adapter, true, 1000, first), Result::PENDING);
        EXPECT_EQ(first.timeStamp, 1000);
        EXPECT_TRUE(first.untouched());
        // While the worker is inside the relocaliser, every call is pending.
        s.relocator.waitUntilInside();
        Answer during;
        EXPECT_EQ(ask(*s.adapter, true, 1001, during), Result::PENDING);
        EXPECT_EQ(during.timeStamp, 1000);
        EXPECT_TRUE(during.untouched());
        s.relocator.open();
        Answer a;
        // Stands for the call made while the worker was held; the starting call is not counted.
        // With a hold-back of 4 at least three more calls must follow. The check is a lower bound,
        // because a slow worker adds pending calls.
        int calls = 1;
        const Result r = askUntilAnswered(*s.adapter, a, calls);
        EXPECT_EQ(a.timeStamp, 1000);
        EXPECT_GE(calls, int(c.minWait)) << "held back for minWait calls after the starting one";
        if (c.found) {
            ASSERT_EQ(r, Result::RELOCATED);
            expectCameraInMapOf(a.pose, 1);
            ASSERT_EQ(a.ids.size(), 1u);
            EXPECT_EQ(a.ids[0], 101u);
        } else {
            EXPECT_EQ(r, Result::FAILED);
            EXPECT_TRUE(a.untouched());
        }
        EXPECT_EQ(s.relocator.seen(), std::vector<int64_t>{1000}) << "the worker relocalised the starting frame";
    }
}

TEST(SLAMRelocator, AResetWhileTheWorkerRunsDropsItsOutcome) {
    Adapter s(0, true);
    // The two outcomes differ, so FAILED at the end can only come from the second call and not
    // from the one dropped by the reset.
    s.relocator.answers = {true, false};
    Answer a;
    EXPECT_EQ(ask(*s.adapter, true, 1000, a), Result::PENDING);
    s.relocator.waitUntilInside();
    s.adapter->reset();
    // The worker still reads the first copy: no new request starts yet.
    Answer b;
    // Pending without a new request: the worker is still busy with the frame of time 1000, so the
    // frame of time 2000 is never relocalised.
    EXPECT_EQ(ask(*s.adapter, true, 2000, b), Result::PENDING);
    EXPECT_TRUE(b.untouched());
    EXPECT_EQ(s.relocator.seen().size(), 1u);
    s.relocator.open();
    // Once the worker is back, a call starts a new request, whose outcome (not
    // the first call's pose) is answered.
    Answer c;
    // Calls repeat until one of them starts the request, which shows in the time stamp changing to
    // 3000. Before that the old worker is still on its way back.
    while (ask(*s.adapter, true, 3000, c) == Result::PENDING && c.timeStamp != 3000)
        std::this_thread::yield();
    EXPECT_EQ(c.timeStamp, 3000);
    Answer d;
    int calls = 0;
    // The frames offered in this loop do not replace the one of time 3000, as the time stamp and
    // the list of seen frames confirm.
    EXPECT_EQ(askUntilAnswered(*s.adapter, d, calls), Result::FAILED);
    EXPECT_EQ(d.timeStamp, 3000);
    EXPECT_TRUE(d.untouched());
    EXPECT_EQ(s.relocator.seen(), (std::vector<int64_t>{1000, 3000}));
}

// A synchronous call while the reset worker is still inside starts nothing:
// the request it answers later names the frame that was relocalised.
TEST(SLAMRelocator, SynchronousRequestsWaitForAResetWorker) {
    Adapter s(0, true);
    s.relocator.answers = {true};
    Answer a;
    EXPECT_EQ(ask(*s.adapter, true, 1000, a), Result::PENDING);
    s.relocator.waitUntilInside();
    s.adapter->reset();
    Answer b;
    EXPECT_EQ(ask(*s.adapter, false, 2000, b), Result::PENDING);
    EXPECT_TRUE(b.untouched());
    s.relocator.open();
    // Waits until the old call has passed the gate. The loop after it covers the short time the
    // adapter still needs to store the outcome.
    while (s.relocator.returned() < 1)
        std::this_thread::yield();
    Answer c;
    // The worker may still be storing its outcome: pending until it is back.
    Result r = Result::PENDING;
    // Each attempt brings a new frame time, and which attempt gets through depends on timing. The
    // expected time is therefore read from the relocaliser's own record.
    for (int frameTime = 3000; r == Result::PENDING; ++frameTime) {
        r = ask(*s.adapter, false, frameTime, c);
        std::this_thread::yield();
    }
    ASSERT_EQ(r, Result::RELOCATED);
    const std::vector<int64_t> seen = s.relocator.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], 1000);
    EXPECT_EQ(c.timeStamp, seen[1]) << "the answer names the frame that was relocalised";
}

namespace {

// A proxy thread whose leave opens the relocaliser's gate: the adapter's
// destructor stops it before the worker, so the worker's call can finish.
class GateOpener : public AR::Common::Thread {
public:
    explicit GateOpener(ScriptedRelocator& r, bool& insideAtLeave) : AR::Common::Thread(0), mR(r), mInside(insideAtLeave) {
        setName("GateOpener");
    }
    // Has no work of its own; it stays alive until leave() sets the flag.
    void work() override {
        std::unique_lock<std::mutex> lock(mMutex);
        mCondition.wait(lock, [this] { return mLeave; });
    }
    void leave() override {
        // Read before the gate opens, because afterwards the worker could already have left the
        // call.
        mInside = mR.inside();
        mR.open();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Set under the mutex that work() waits with, so the wake-up cannot slip in between
            // its check and its wait.
            mLeave = true;
        }
        mCondition.notify_all();
        AR::Common::Thread::leave();
    }

private:
    ScriptedRelocator& mR;
    bool& mInside;
    std::mutex mMutex;
    std::condition_variable mCondition;
    bool mLeave = false;
};

} // namespace

// The first part destroys an adapter that never got a request; its worker has to be woken to end.
// The second part destroys one in the middle of a relocaliser call.
TEST(SLAMRelocator, DestructionStopsTheProxyThenWaitsForTheWorker) {
    // Idle: the worker waits and is woken.
    { Adapter idle(0); }
    // Busy: the destructor waits for the relocaliser's call to return.
    ScriptedRelocator relocator;
    relocator.gated = true;
    bool insideAtLeave = false;
    {
        // The closing brace of this block destroys the adapter. The relocaliser and the flag live
        // outside it, so they can be checked afterwards.
        VIO::SensorFusionParameters params;
        VIO::Testing::Rig rig = VIO::Testing::makeRig();
        VIO::SLAMRelocator adapter(&relocator);
        // Handed over before init(). The adapter owns the thread from here on and stops it in its
        // destructor.
        adapter.addProxyHandlerThread(std::unique_ptr<AR::Common::Thread>(new GateOpener(relocator, insideAtLeave)));
        AR::Common::ConfigNode none;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(adapter.init(params, rig, none));
        testing::internal::GetCapturedStdout();
        Answer a;
        EXPECT_EQ(ask(adapter, true, 1000, a), Result::PENDING);
        // Makes sure that destruction meets a busy worker; otherwise insideAtLeave could come out
        // false.
        relocator.waitUntilInside();
    }
    EXPECT_TRUE(insideAtLeave);
    EXPECT_EQ(relocator.returned(), 1u);
}

TEST(SLAMRelocator, InitFailsOnlyOnABadRelocatorKey) {
    VIO::SensorFusionParameters params;
    VIO::Testing::Rig rig = VIO::Testing::makeRig();
    struct Case {
        const char* xml;
        bool ok;
    };
    // A missing section and a numeric value both pass, while a word where a number belongs makes
    // init() fail.
    const Case cases[] = {{"<Root/>", true},
                          {"<Root><Vesk><Relocator delayFrames=\"7\"/></Vesk></Root>", true},
                          {"<Root><Vesk><Relocator delayFrames=\"seven\"/></Vesk></Root>", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        AR::Common::ConfigNode node;
        ASSERT_TRUE(node.setFromXMLString(c.xml));
        // Built without a relocaliser, so the adapter uses its own, the one that reads this
        // configuration.
        VIO::SLAMRelocator adapter;
        testing::internal::CaptureStdout();
        EXPECT_EQ(adapter.init(params, rig, node), c.ok);
        testing::internal::GetCapturedStdout();
        // After a failed init() there is neither a running thread nor a feature set, so nothing is
        // left half started.
        EXPECT_EQ(adapter.isRunning(), c.ok) << "the thread starts only after a good pass";
        EXPECT_EQ(adapter.getOwnRelocator()->getFeatureSet() != nullptr, c.ok);
    }
}

TEST(SLAMRelocator, MapQueriesReadTheOwnRelocator) {
    VIO::SLAMRelocator adapter;
    // Before init: no keyframes, and the flags are left as they were.
    EXPECT_EQ(adapter.getNumKeyframes(), 0);
    VIO::MapPointFlags flags;
    // One flag of each value, so that both setting and clearing by mistake would show.
    flags[1] = true;
    flags[2] = false;
    adapter.markMapPoints(flags);
    EXPECT_TRUE(flags[1]);
    EXPECT_FALSE(flags[2]);

    VIO::SensorFusionParameters params;
    VIO::Testing::Rig rig = VIO::Testing::makeRig();
    AR::Common::ConfigNode none;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(adapter.init(params, rig, none));
    testing::internal::GetCapturedStdout();
    // No map yet: nothing changes.
    adapter.markMapPoints(flags);
    EXPECT_TRUE(flags[1]);
    EXPECT_EQ(adapter.getNumKeyframes(), 0);

    Relocator::IFeatureDatabase::Ptr database = adapter.getRelocatorFeatureDatabase();
    ASSERT_TRUE(database);
    // The feature database is the own relocator itself seen through another interface. The cast
    // comes first because the base part may lie at a different address.
    EXPECT_EQ(database.get(), static_cast<Relocator::IFeatureDatabase*>(adapter.getOwnRelocator().get()));
    EXPECT_TRUE(adapter.getLoopDetector());
    // The update below refers to the map by name, so the map is created first.
    database->createMap("map");
    Relocator::IFeatureDatabase::UpdatePackage p;
    p.mapName = "map";
    p.mapId = 1;
    // Keyframes 1 and 2, each with its own image, account for the count of 2 after the update.
    for (uint16_t k = 1; k <= 2; ++k) {
        Relocator::IFeatureDatabase::MsgKeyframeNew m;
        m.keyframeId = k;
        AR::CV::Image8 image = texture(k);
        m.images = AR::CV::ImageStackT::createWithOwnership(image, 3);
        m.timeStamp = k;
        p.keyframesNew.push_back(m);
    }
    // Point 3 known and inlier, 4 known and outlier, 5 unknown.
    p.pointsNew.push_back(Relocator::IFeatureDatabase::MsgPointNew{3, VIO::V3(0.0f, 0.0f, 1.0f)});
    p.pointsNew.push_back(Relocator::IFeatureDatabase::MsgPointNew{4, VIO::V3(0.0f, 1.0f, 1.0f)});
    Relocator::IFeatureDatabase::MsgPointOutlier outlier;
    outlier.pointId = 4;
    // The outlier mark travels in the same package that introduces point 4, and it has to take
    // effect on that new point.
    p.pointsOutlier.push_back(outlier);
    database->update(p);
    EXPECT_EQ(adapter.getNumKeyframes(), 2);

    VIO::MapPointFlags points;
    // Every flag starts as the opposite of what is expected, so each one has to be written: 3 goes
    // from false to true and the others from true to false. The last id, 2097152, is far outside
    // the ids in the map.
    for (uint32_t id : {3u, 4u, 5u, 1u << 21})
        points[id] = id != 3u;
    adapter.markMapPoints(points);
    EXPECT_TRUE(points[3]);
    EXPECT_FALSE(points[4]);
    EXPECT_FALSE(points[5]);
    EXPECT_FALSE(points[1u << 21]);
    // Marking updates the ids the caller asks about and adds none of its own, so an empty map
    // stays empty although the database knows two points.
    VIO::MapPointFlags none2;
    adapter.markMapPoints(none2);
    EXPECT_TRUE(none2.empty());
}
