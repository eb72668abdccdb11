/*
 * Drives the C functions of the map service against a real entry state whose back-end is a
 * scripted double. A test first starts a synthetic tracker, swaps in the double, and then sets the
 * script's answers or reads from it what came through. The functions return 0 throughout and
 * report their outcome in the successful flag, so both are checked. The tests cover calls without
 * a tracker, anchor poses and ids, list revisions, buffer sizes, refused images, and a deinit that
 * meets a call in flight.
 */
#include "BackEndDouble.h"
#include "EntryFixture.h"

#include "../src/EntryState.h"
#include "TrackerInterface/HeadTracker.h"
#include "mapsvcCmd.h"

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace EntryTesting;
using AR::Common::Testing::LogCapture;

class MapServiceTest : public EntryTest {
protected:
    // A running synthetic tracker whose back-end is then replaced by the double.
    void startWithDouble() {
        // The order matters: device init creates the sensor-fusion object and its head tracker,
        // which the lines below need in order to replace the back-end. An ASSERT that fails here
        // leaves this helper but not the test.
        ASSERT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1);
        AR::Common::ConfigNode cfg;
        ASSERT_TRUE(cfg.setFromXMLString("<C/>"));
        // The tracker takes ownership of the double, while the script stays with the fixture,
        // where the test can still reach it.
        ASSERT_TRUE(VIO::Entry::state().sfCore->getHeadTracker()->initWithBackEnd(
            cfg, std::make_unique<BackEndDouble>(script)));
    }
    // Destroyed after TearDown has run deinit, so the double's reference stays valid as long as
    // the tracker can use it.
    BackEndScript script;
};

mapsvcCmd_location location(float diagonal) {
    mapsvcCmd_location loc{};
    // Indices 0, 4 and 8 are the diagonal of the 3x3 matrix. A diagonal of 1 is the identity, and
    // other values scale it to give the pose checks something to correct or refuse.
    loc.rotation[0] = loc.rotation[4] = loc.rotation[8] = diagonal;
    loc.translation[0] = 1.f;
    loc.translation[1] = 2.f;
    loc.translation[2] = 3.f;
    return loc;
}

mapsvcCmd_anchor_id idText(const std::string& text) {
    mapsvcCmd_anchor_id id;
    std::memset(id.uuid, 0, sizeof id.uuid);
    // An id holds 36 characters of text and is not treated as terminated. Shorter text leaves zero
    // bytes behind it, and longer text is cut.
    std::memcpy(id.uuid, text.data(), text.size() < 36 ? text.size() : 36);
    return id;
}

const AR::Common::UUID kId(std::string("01234567-89ab-cdef-0123-456789abcdef"));

// Outputs must be defined even on failure: the id that held "xxxx" comes back as the nil text, and
// size goes from -1 to 0. Each refusal logs two lines, one from the shared lookup and one naming
// the method.
TEST_F(MapServiceTest, EveryMethodRefusesBeforeInitialisation) {
    int successful = -1, size = -1;
    mapsvcCmd_anchor_id id = idText("xxxx");
    const mapsvcCmd_location loc = location(1.f);
    LogCapture log;
    EXPECT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &loc), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(std::string(id.uuid, 36), "00000000-0000-0000-0000-000000000000");
    EXPECT_TRUE(log.contains("mapsvc_6dof: getSFCoreImpl failed.  sfCoreImpl hasn't been initialized."));
    EXPECT_TRUE(log.contains("mapsvcCmd_add_anchor: Failed.  sfCoreImpl hasn't been initialized."));
    uint8_t buffer[16];
    EXPECT_EQ(mapsvcCmd_save_map(0, &successful, buffer, 16, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_TRUE(log.contains("mapsvcCmd_save_map: Failed.  sfCoreImpl hasn't been initialized."));
    mapsvcCmd_anchordata anchors;
    EXPECT_EQ(mapsvcCmd_get_anchors(0, &successful, &anchors), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_TRUE(log.contains("mapsvcCmd_get_anchors: Failed.  sfCoreImpl hasn't been initialized."));
    EXPECT_FALSE(VIO::SensorFusionCoreImpl::lookup()) << "a query creates no sensor-fusion object";
}

// The back-end must receive the corrected rotation and not the client's, while the translation
// passes unchanged.
TEST_F(MapServiceTest, AddAnchorCorrectsTheRotationAndReturnsTheText) {
    startWithDouble();
    script.nextId = kId;
    int successful = 0;
    mapsvcCmd_anchor_id id = idText("");
    const mapsvcCmd_location loc = location(1.01f);
    ASSERT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &loc), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_EQ(std::string(id.uuid, 36), kId.str());
    ASSERT_EQ(script.posesReceived.size(), 1u);
    const auto& R = script.posesReceived[0].rotation().matrix();
    // 1.01 - (1.01^2 - 1) * 1.01 / 2
    EXPECT_NEAR(R(0, 0), 0.9998495, 1e-6);
    EXPECT_NEAR(R(2, 2), 0.9998495, 1e-6);
    EXPECT_EQ(R(0, 1), 0.f);
    EXPECT_EQ(script.posesReceived[0].translation()[2], 3.f);

    // The double now answers with the nil id, which the service must report as a failure although
    // the location itself is fine.
    script.nextId = AR::Common::UUID::nilUUID;
    LogCapture log;
    EXPECT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &loc), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_TRUE(log.contains("mapsvcCmd_add_anchor: Failed adding anchor."));
}

// The service raises its revision when the hash of the list differs from the last one it saw.
TEST_F(MapServiceTest, AnchorListRevisionFollowsItsHash) {
    startWithDouble();
    int successful = 0;
    auto revision = [&] {
        mapsvcCmd_anchordata data;
        EXPECT_EQ(mapsvcCmd_get_anchors(0, &successful, &data), 0);
        EXPECT_EQ(successful, 1);
        return std::make_pair(data.revision, data.num_anchors);
    };
    const auto empty = revision();
    EXPECT_EQ(empty.second, 0);
    // Later values are checked relative to this one, so the test does not depend on where the
    // counter stands when it starts.
    const uint32_t base = empty.first;
    EXPECT_EQ(revision().first, base) << "unchanged list, same number";
    script.anchors.push_back({kId, 3, AR::Math::SE3<float>()});
    EXPECT_EQ(revision(), std::make_pair(base + 1, 1));
    EXPECT_EQ(revision().first, base + 1);
    // The id stays the same and only the anchor's own revision moves from 3 to 4, which is enough
    // to count as a change.
    script.anchors[0].revision = 4;
    EXPECT_EQ(revision().first, base + 2);
    // The list is empty again, as at the start, yet the number goes on to base + 3 and does not
    // return to base. A client can thus tell that something happened in between.
    script.anchors.clear();
    EXPECT_EQ(revision().first, base + 3);
}

TEST(MapServiceHash, ClosedFormOfTheAnchorListHash) {
    EXPECT_EQ(mapsvcAnchorListHash({}), 0);
    VIO::AnchorPoint a;
    // The bytes are 1 to 16, all different, so the expected value depends on which id bytes are
    // mixed in and in which order.
    for (int i = 0; i < 16; ++i)
        a.id.bytes[i] = uint8_t(i + 1);
    a.revision = 0x01020304;
    // Independent evaluation in 64-bit arithmetic, reduced each step.
    uint64_t h = 0;
    // Mixed in are the four revision bytes, lowest first, then id bytes 0 to 3 and 8 to 11 as
    // little-endian words. The first steps give (0 ^ 4) * 435 = 1740 and (1740 ^ 3) * 435 =
    // 758205. Id bytes 4 to 7 and 12 to 15 take no part.
    for (uint64_t v : {0x04ull, 0x03ull, 0x02ull, 0x01ull, 0x04030201ull, 0x0c0b0a09ull})
        h = ((h ^ v) * 435ull) % 4294967296ull;
    // The function's result is signed, so a value of 2^31 or more is brought into the negative
    // range by subtracting 2^32.
    const int64_t expected = h >= 0x80000000ull ? int64_t(h) - 4294967296ll : int64_t(h);
    EXPECT_EQ(mapsvcAnchorListHash({a}), expected);
    // The hash runs on over the list, so the same anchor listed twice counts as a different list.
    EXPECT_NE(mapsvcAnchorListHash({a, a}), mapsvcAnchorListHash({a}));
}

TEST_F(MapServiceTest, SaveMapAndAnchorsIntoTheCallersBuffer) {
    startWithDouble();
    FileMap::FMapData reference;
    // Built in the same way as the double's saveMap builds its image, with the default count of
    // one anchor, so size and bytes must agree with what the service returns.
    buildImage(reference, 1);
    const int needed = int(reference.size());
    int successful = 0, size = -1;
    std::vector<uint8_t> buffer(size_t(needed) + 8, 0);
    {
        LogCapture log;
        // One byte too few. The save fails, but size still reports the full need, so a caller can
        // allocate and ask again.
        EXPECT_EQ(mapsvcCmd_save_map(0, &successful, buffer.data(), needed - 1, &size), 0);
        EXPECT_EQ(successful, 0);
        EXPECT_EQ(size, needed) << "the caller learns the size it needs";
        EXPECT_TRUE(log.contains("can't hold fmap data (size: " + std::to_string(needed) + ")"));
    }
    // An exact fit must pass, which together with the call above pins the limit to the byte.
    EXPECT_EQ(mapsvcCmd_save_map(0, &successful, buffer.data(), needed, &size), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(std::memcmp(buffer.data(), reference.addr(), reference.size()), 0);

    // Unknown to the double at first, so saveAnchor finds nothing and size is 0. Adding the anchor
    // to the script below makes the same id known.
    const mapsvcCmd_anchor_id unknown = idText(kId.str());
    {
        LogCapture log;
        EXPECT_EQ(mapsvcCmd_save_anchor(0, &successful, &unknown, buffer.data(), int(buffer.size()), &size), 0);
        EXPECT_EQ(successful, 0);
        EXPECT_EQ(size, 0);
        EXPECT_TRUE(log.contains("mapsvcCmd_save_anchor:  failed saving anchor (" + kId.str() + ")"));
    }
    script.anchors.push_back({kId, 1, AR::Math::SE3<float>()});
    EXPECT_EQ(mapsvcCmd_save_anchor(0, &successful, &unknown, buffer.data(), int(buffer.size()), &size), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_EQ(size, needed);
    // A null buffer of length 0 works as a size query: the flag says failure while size gives the
    // bytes needed.
    EXPECT_EQ(mapsvcCmd_save_anchor(0, &successful, &unknown, nullptr, 0, &size), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(size, needed);
}

TEST_F(MapServiceTest, LoadAnchorNeedsExactlyOneAnchorAndLoadMapAValidImage) {
    startWithDouble();
    const mapsvcCmd_anchor_id id = idText(kId.str());
    const mapsvcCmd_location pose = location(1.f);
    int successful = -1;
    // The images are valid but hold no anchor or one too many, so the refusal comes from the count
    // and not from verification.
    for (int anchors : {0, 2}) {
        FileMap::FMapData image;
        buildImage(image, anchors);
        LogCapture log;
        EXPECT_EQ(mapsvcCmd_load_anchor(0, &successful, &id, image.addr(), int(image.size()), &pose), 0);
        EXPECT_EQ(successful, 0);
        EXPECT_TRUE(log.contains("Incorrect number of anchors (" + std::to_string(anchors) + ") in fmap."));
    }
    FileMap::FMapData one;
    buildImage(one, 1);
    EXPECT_EQ(mapsvcCmd_load_anchor(0, &successful, &id, one.addr(), int(one.size()), &pose), 0);
    EXPECT_EQ(successful, 1);
    // The double records a pose whenever loadAnchor reaches it with one. A single entry therefore
    // also shows that the images with 0 and 2 anchors were stopped earlier.
    ASSERT_EQ(script.posesReceived.size(), 1u) << "the current pose is always handed on";

    const uint8_t junk[12] = {1, 2, 3};
    EXPECT_EQ(mapsvcCmd_load_anchor(0, &successful, &id, junk, 12, &pose), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_load_map(0, &successful, junk, 12), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(script.loadMapCalls, 0) << "an unverified image never reaches the back-end";
    EXPECT_EQ(mapsvcCmd_load_map(0, &successful, one.addr(), int(one.size())), 0);
    EXPECT_EQ(successful, 1);
    // The image is still valid, so this time the call does reach the back-end, and its refusal
    // must come back in the flag.
    script.refuse = true;
    EXPECT_EQ(mapsvcCmd_load_map(0, &successful, one.addr(), int(one.size())), 0);
    EXPECT_EQ(successful, 0);
}

TEST_F(MapServiceTest, RemoveAnchorByText) {
    startWithDouble();
    script.anchors.push_back({kId, 1, AR::Math::SE3<float>()});
    int successful = -1;
    // Text that is no UUID fails without disturbing the list, since the anchor can still be
    // removed by its proper text afterwards.
    const mapsvcCmd_anchor_id bad = idText("not a uuid");
    EXPECT_EQ(mapsvcCmd_remove_anchor(0, &successful, &bad), 0);
    EXPECT_EQ(successful, 0);
    const mapsvcCmd_anchor_id good = idText(kId.str());
    EXPECT_EQ(mapsvcCmd_remove_anchor(0, &successful, &good), 0);
    EXPECT_EQ(successful, 1);
    EXPECT_TRUE(script.anchors.empty());
}

// Locations that are no pose are refused before the back-end sees them, so
// that nothing of them reaches a map or a saved file; near-rotations, as
// float clients send them, still pass through the correction step.
TEST_F(MapServiceTest, AddAnchorRefusesLocationsThatAreNoPose) {
    startWithDouble();
    script.nextId = kId;
    struct Case {
        const char* name;
        mapsvcCmd_location loc;
        const char* reason;
    };
    // Sets the elements the refusal cases need and leaves the rest of the identity and the
    // translation (1, 2, 3) alone, which is why the messages below read (nan, 2, 3) and (inf, 2,
    // 3).
    auto with = [](float r00, float r01, float r11, float t0) {
        mapsvcCmd_location loc = location(1.f);
        loc.rotation[0] = r00;
        loc.rotation[1] = r01;
        loc.rotation[4] = r11;
        loc.translation[0] = t0;
        return loc;
    };
    mapsvcCmd_location zero{};
    mapsvcCmd_location reflection = location(1.f);
    // The columns are still unit length and perpendicular, but the determinant is -1. A check of
    // orthogonality alone would let this one through.
    reflection.rotation[8] = -1.f;
    // Rows cover non-finite values, a distance of 200000 m against the limit of 100000 m, and
    // finite matrices that are no rotation. FLT_MAX is itself finite, but its square overflows a
    // float, so it tests the check's own arithmetic.
    const Case refused[] = {
        {"nan translation", with(1, 0, 1, NAN), "translation (nan, 2, 3) is not finite"},
        {"infinite translation", with(1, 0, 1, INFINITY), "translation (inf, 2, 3) is not finite"},
        {"translation beyond the map", with(1, 0, 1, 2e5f), "beyond 100000 m"},
        {"nan rotation", with(NAN, 0, 1, 1), "a rotation element is not finite"},
        {"zero rotation", zero, "the rotation is none"},
        {"FLT_MAX rotation", with(FLT_MAX, 0, 1, 1), "the rotation is none"},
        {"sheared rotation", with(1, 0.5f, 1, 1), "the rotation is none"},
        {"identity scaled by 2", with(2, 0, 2, 1), "the rotation is none"},
        {"reflection", reflection, "the rotation is none"},
    };
    for (const Case& c : refused) {
        int successful = -1;
        // Starts as "xxxx" to show that the refusal overwrites it with the nil id.
        mapsvcCmd_anchor_id id = idText("xxxx");
        LogCapture log;
        EXPECT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &c.loc), 0) << c.name;
        EXPECT_EQ(successful, 0) << c.name;
        EXPECT_EQ(std::string(id.uuid, 36), AR::Common::UUID::nilUUID.str()) << c.name;
        // Exactly one refusal line per call, so a location with several defects is not reported
        // more than once.
        EXPECT_EQ(log.count("mapsvcCmd_add_anchor: Failed.  the location is no pose: "), 1u) << c.name;
        EXPECT_TRUE(log.contains(c.reason)) << c.name;
        EXPECT_FALSE(log.contains("AR_ASSERT")) << c.name;
    }
    EXPECT_TRUE(script.posesReceived.empty()) << "a refused location reached the back-end";
    EXPECT_TRUE(script.anchors.empty());
    // A rotation of float precision and the correction step's own example pass.
    const float c = std::cos(0.3f), s = std::sin(0.3f);
    mapsvcCmd_location turned = location(1.f);
    turned.rotation[0] = c;
    turned.rotation[1] = -s;
    turned.rotation[3] = s;
    turned.rotation[4] = c;
    // The scaled identities have squared column lengths of 1.0201 and 0.990025, so deviations of
    // that size belong to the correction step and not to the refusal.
    for (const mapsvcCmd_location& good : {turned, location(1.01f), location(0.995f)}) {
        int successful = -1;
        mapsvcCmd_anchor_id id = idText("");
        EXPECT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &good), 0);
        EXPECT_EQ(successful, 1);
    }
    // The refused cases left the list empty, so the three entries are exactly the three accepted
    // locations.
    EXPECT_EQ(script.posesReceived.size(), 3u);
}

// A null buffer or a length that holds nothing is refused with one line and
// no failed check.
TEST_F(MapServiceTest, LoadMapRefusesNoBufferWithOneLine) {
    startWithDouble();
    FileMap::FMapData one;
    // A real image, so the zero and negative lengths are refused for the length and not for the
    // content.
    buildImage(one, 1);
    struct Case {
        const char* name;
        const uint8_t* buffer;
        int length;
        const char* line;
    } cases[] = {
        {"null", nullptr, 100, "mapsvcCmd_load_map: Failed.  no map buffer"},
        {"zero length", one.addr(), 0, "mapsvcCmd_load_map: Failed.  no map buffer"},
        {"negative length", one.addr(), -4, "mapsvcCmd_load_map: Failed.  no map buffer"},
        {"one byte short", one.addr(), int(one.size()) - 1,
         "mapsvcCmd_load_map: Failed.  the buffer is not a valid map file: "},
    };
    for (const Case& c : cases) {
        int successful = -1;
        LogCapture log;
        EXPECT_EQ(mapsvcCmd_load_map(0, &successful, c.buffer, c.length), 0) << c.name;
        EXPECT_EQ(successful, 0) << c.name;
        size_t errors = 0;
        // Each line holding ERROR adds one, so the test fails on a second error line as well as on
        // a missing one.
        for (const std::string& line : log.lines())
            errors += line.find("ERROR") != std::string::npos;
        EXPECT_EQ(errors, 1u) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
        EXPECT_FALSE(log.contains("AR_ASSERT")) << c.name;
    }
    EXPECT_EQ(script.loadMapCalls, 0);
}

// Deinit waits for the map call in flight and refuses new ones meanwhile;
// once it has returned every method fails, and the next device init makes a
// new tracker at once instead of finding the old one still held.
TEST_F(MapServiceTest, DeinitWaitsForTheCallInFlightAndTheNextInitSucceedsAtOnce) {
    startWithDouble();
    std::mutex m;
    std::condition_variable changed;
    bool entered = false, release = false;
    // Runs inside the load call on its own thread. It announces that the call has arrived and then
    // waits for release, and the wait gives up the mutex so that the main thread can take it.
    script.duringLoadMap = [&] {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    FileMap::FMapData one;
    buildImage(one, 1);
    int inFlight = -1;
    // From here until the joins the test uses EXPECT and not ASSERT. An early return would destroy
    // threads that are still joinable, which ends the process.
    std::thread call([&] { mapsvcCmd_load_map(0, &inFlight, one.addr(), int(one.size())); });
    {
        std::unique_lock<std::mutex> lock(m);
        // Deinit may start only once the load is known to be inside the back-end, otherwise there
        // would be no call in flight to wait for.
        changed.wait(lock, [&] { return entered; });
    }
    // Written by the deinit thread and read here while it may still be running, hence atomic.
    std::atomic<bool> deinitReturned{false};
    std::thread deinit([&] {
        int successful = 0;
        tracker_6dof_deinit(0, &successful);
        deinitReturned = true;
    });
    // A new call while deinit waits finds no tracker (the old one is retired).
    bool refusedMeanwhile = false;
    // Nothing tells when deinit has begun, so the first queries may still succeed. The loop asks
    // again each millisecond, up to 2000 times, until one is refused.
    for (int i = 0; i < 2000 && !refusedMeanwhile; ++i) {
        mapsvcCmd_anchordata anchors;
        int successful = -1;
        mapsvcCmd_get_anchors(0, &successful, &anchors);
        refusedMeanwhile = successful == 0;
        if (!refusedMeanwhile)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(refusedMeanwhile) << "a call made while deinit waits reached the tracker";
    // Gives a deinit that does not wait the time to return and be caught. A slow machine cannot
    // make the check fail wrongly, since the load is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deinitReturned.load()) << "deinit returned with a map call in flight";
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the mutex so that the change cannot fall between the hook's check of the
        // condition and its wait, where the wake-up would be lost.
        release = true;
    }
    changed.notify_all();
    // The flag inFlight is a plain int written by that thread, so it may be read only after this
    // join.
    call.join();
    deinit.join();
    EXPECT_EQ(inFlight, 1) << "the call in flight ends as it would have";
    EXPECT_FALSE(VIO::SensorFusionCoreImpl::lookup()) << "the old tracker is gone with deinit";

    // Every method of the service fails after deinit.
    int successful = -1, size = -1;
    mapsvcCmd_anchor_id id = idText(kId.str());
    const mapsvcCmd_location loc = location(1.f);
    uint8_t buffer[64];
    mapsvcCmd_anchordata anchors;
    LogCapture log;
    // Compared again below, to show that the load attempts after deinit did not reach the old
    // double.
    const int loadsBefore = script.loadMapCalls;
    EXPECT_EQ(mapsvcCmd_add_anchor(0, &successful, &id, &loc), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_remove_anchor(0, &successful, &id), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_get_anchors(0, &successful, &anchors), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_save_anchor(0, &successful, &id, buffer, 64, &size), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_load_anchor(0, &successful, &id, one.addr(), int(one.size()), &loc), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_load_map(0, &successful, one.addr(), int(one.size())), 0);
    EXPECT_EQ(successful, 0);
    EXPECT_EQ(mapsvcCmd_save_map(0, &successful, buffer, 64, &size), 0);
    EXPECT_EQ(successful, 0);
    // Seven methods were called once each, and each logs the shared lookup's line and its own, so
    // 7 * 2 = 14.
    EXPECT_EQ(log.count("sfCoreImpl hasn't been initialized."), 14u) << "both lines of each of the seven methods";
    EXPECT_EQ(script.loadMapCalls, loadsBefore);

    // Deinit has let go of the old tracker by the time it returns, so one attempt must do, without
    // any retry.
    EXPECT_EQ(deviceInit(kSynthetic, kDevice, {"left", "right"}), 1) << "a new tracker at once";
    EXPECT_EQ(mapsvcCmd_get_anchors(0, &successful, &anchors), 0);
    EXPECT_EQ(successful, 1) << "the service reaches the new tracker";
}

} // namespace
