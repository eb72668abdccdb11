#include "VIO/KeyframeSelectorHelper.h"

#include "SLAM/Map.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Mode = SLAM::KEYFRAME_DISTANCE_CHECK_MODE;
using VIO::KeyframeSelectorHelper;

constexpr float kPi = 3.14159265f;
const char kNoActive[] = "KeyframeCreator::getKeyframeDistance(): No active keyframe found";
const char kCosAssert[] = "cosAngle>=-1.05f && cosAngle<=1.05f";

// Rotation about x by the angle whose cosine and sine are given; the optical
// axis (third column) is (0, -s, c).
SLAM::Pose pose(float x, float y, float z, float c = 1.f, float s = 0.f) {
    SLAM::Pose p;
    auto& r = p.rotation().matrix();
    r(1, 1) = c;
    r(1, 2) = -s;
    r(2, 1) = s;
    r(2, 2) = c;
    p.translation() = AR::Math::Vector<float, 3>(x, y, z);
    return p;
}

SLAM::KeyframeId id(unsigned short uniqueId, unsigned short slot = 65535) {
    return SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uniqueId), SLAM::KeyframeId::SlotId(slot));
}

SLAM::Keyframe keyframe(unsigned short uniqueId, const SLAM::Pose& p, uint32_t flags = SLAM::KEYFRAME_PRIMARY,
                        int32_t group = 0) {
    SLAM::Keyframe k;
    k.uniqueId = SLAM::KeyframeId::UniqueId(uniqueId);
    k.pose = p;
    k.flags = flags;
    k.keyframeGroup = group;
    return k;
}

SLAM::KeyframeConstPtrSmallVector listOf(const std::vector<SLAM::Keyframe>& keyframes) {
    SLAM::KeyframeConstPtrSmallVector list;
    for (const SLAM::Keyframe& k : keyframes)
        list.push_back(&k);
    return list;
}

SLAM::Map mapOf(const std::vector<SLAM::Keyframe>& keyframes, int32_t activeGroup = 0) {
    SLAM::Map map;
    for (const SLAM::Keyframe& k : keyframes)
        map.keyframes.push_back(k);
    map.activeKeyframeGroup = activeGroup;
    return map;
}

const SLAM::Pose kOrigin = pose(0, 0, 0);

// ---- the nearest keyframe of a list

TEST(KeyframeDistanceNearest, SmallestSquaredDistanceAmongActiveKeyframes) {
    const unsigned inactive = 0;
    const std::vector<SLAM::Keyframe> keyframes = {
        keyframe(0, pose(3, 0, 0)), keyframe(1, pose(0.5f, 0, 0), inactive), keyframe(2, pose(0, 4, 0)),
        keyframe(3, pose(0, 0, -2)), keyframe(4, pose(1, 2, 2)), // 3 away
    };
    struct Case {
        SLAM::Pose at;
        float distance;
    } const cases[] = {
        {kOrigin, 2.f},               // (0, 0, -2); the inactive one at 0.5 does not count
        {pose(3, 1, 0), 1.f},         // (3, 0, 0)
        {pose(1, 2, 2.5f), 0.5f},     // (1, 2, 2)
        {pose(0, 4, -2), 2.f},        // tie of (0, 4, 0) and (0, 0, -2)
        {pose(0.5f, 0, 0), 2.0615528f}, // sqrt(0.25 + 4)
    };
    for (const Case& c : cases) {
        KeyframeSelectorHelper helper;
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(c.at, listOf(keyframes));
        EXPECT_NEAR(d.distance, c.distance, 1e-6f) << c.distance;
        EXPECT_EQ(d.angle, 0.f);
    }
}

TEST(KeyframeDistanceNearest, FirstOfEqualDistancesStays) {
    // Same distance, opposite optical axes: the angle tells which was taken.
    const SLAM::Keyframe ahead = keyframe(0, pose(1, 0, 0));
    const SLAM::Keyframe behind = keyframe(1, pose(-1, 0, 0, -1.f, 0.f));
    KeyframeSelectorHelper helper;
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf({ahead, behind})).angle, 0.f, 1e-6f);
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf({behind, ahead})).angle, kPi, 1e-6f);
}

TEST(KeyframeDistanceNearest, StartsFromTheSquaredBound1e20) {
    // (1e10)^2 is 1e20 in float: not below the bound, so nothing is near.
    KeyframeSelectorHelper helper;
    {
        LogCapture log;
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, listOf({keyframe(0, pose(1e10f, 0, 0))}));
        EXPECT_EQ(d.distance, 0.f);
        EXPECT_EQ(d.angle, 0.f);
        EXPECT_TRUE(log.contains("no keyframe nearer than 1e10"));
    }
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, listOf({keyframe(0, pose(9e9f, 0, 0))}));
    EXPECT_EQ(d.distance, 9e9f);
}

TEST(KeyframeDistanceNearest, PoseWithoutAPlaceGivesZeroAndALogLine) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KeyframeSelectorHelper helper;
    LogCapture log;
    const SLAM::KeyframeDistance d =
        helper.getKeyframeDistance(pose(nan, 0, 0), listOf({keyframe(0, pose(1, 0, 0))}));
    EXPECT_EQ(d.distance, 0.f);
    EXPECT_EQ(d.angle, 0.f);
    EXPECT_EQ(log.count("no keyframe nearer than 1e10"), 1u);
}

TEST(KeyframeDistanceNearest, EmptyListGivesZeroWithoutALogLine) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(5), pose(1, 0, 0));
    LogCapture log;
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, SLAM::KeyframeConstPtrSmallVector());
    EXPECT_EQ(d.distance, 0.f);
    EXPECT_EQ(d.angle, 0.f);
    EXPECT_TRUE(log.lines().empty());
}

TEST(KeyframeDistanceNearest, NoActiveKeyframeIsAnError) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(5), pose(1, 0, 0)); // a requested pose does not stand in
    LogCapture log;
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(
        kOrigin, listOf({keyframe(0, pose(2, 0, 0), 0), keyframe(1, pose(3, 0, 0), SLAM::KEYFRAME_LOADED)}));
    EXPECT_EQ(d.distance, 0.f);
    EXPECT_EQ(d.angle, 0.f);
    EXPECT_EQ(log.count(kNoActive), 1u);
}

// ---- the angle between the optical axes

TEST(KeyframeDistanceAngle, FromTheThirdColumnsClampedToPlusMinusOne) {
    struct Case {
        float c, s; // of the keyframe's rotation about x
        float angle;
        bool asserts;
    } const cases[] = {
        {1.f, 0.f, 0.f, false},
        {-1.f, 0.f, kPi, false},                         // opposite axes
        {0.f, 1.f, kPi / 2, false},
        {0.5f, 0.8660254f, kPi / 3, false},
        {1.02f, 0.f, 0.f, false},                        // rounding beyond 1
        {-1.02f, 0.f, kPi, false},
        {1.06f, 0.f, 0.f, true},
        {-1.06f, 0.f, kPi, true},
    };
    for (const Case& c : cases) {
        KeyframeSelectorHelper helper;
        LogCapture log;
        const SLAM::KeyframeDistance d =
            helper.getKeyframeDistance(kOrigin, listOf({keyframe(0, pose(0, 0, 1, c.c, c.s))}));
        EXPECT_EQ(d.distance, 1.f);
        EXPECT_NEAR(d.angle, c.angle, 1e-6f) << c.c;
        EXPECT_EQ(log.contains(kCosAssert), c.asserts) << c.c;
    }
}

TEST(KeyframeDistanceAngle, CurrentPoseRotationCountsToo) {
    // Current axis (0, -0.6, 0.8), keyframe axis (0, 0.6, 0.8): cosine 0.28.
    KeyframeSelectorHelper helper;
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(
        pose(0, 0, 0, 0.8f, 0.6f), listOf({keyframe(0, pose(0, 0, 2, 0.8f, -0.6f))}));
    EXPECT_EQ(d.distance, 2.f);
    EXPECT_NEAR(d.angle, std::acos(0.28f), 1e-6f);
}

// Rotation by `yaw` about the camera's y axis after a roll by `roll` about its
// optical axis, translated to t: the optical axis turns by yaw alone.
SLAM::Pose yawRoll(double yaw, double roll, float x = 0, float y = 0, float z = 0) {
    const double cy = std::cos(yaw), sy = std::sin(yaw), cr = std::cos(roll), sr = std::sin(roll);
    // Ry(yaw) * Rz(roll)
    const double r[3][3] = {{cy * cr, -cy * sr, sy}, {sr, cr, 0.0}, {-sy * cr, sy * sr, cy}};
    SLAM::Pose p;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            p.rotation().matrix()(i, j) = float(r[i][j]);
    p.translation() = AR::Math::Vector<float, 3>(x, y, z);
    return p;
}

TEST(KeyframeDistanceAngle, ClosedFormPoses) {
    // Both optical axes turn about the same y axis, so the angle between them
    // is |yaw1 - yaw2| folded into [0, pi]; the rolls and the translations
    // must not change it, and the rotations must not change the distance.
    const double pi = 3.14159265358979;
    struct Case {
        const char* name;
        SLAM::Pose current, keyframe;
        float distance, angle;
    } const cases[] = {
        {"pure translation 3-4-5", yawRoll(0, 0, 1, 2, 3), yawRoll(0, 0, 4, 6, 3), 5.f, 0.f},
        {"pure roll about the optical axis", yawRoll(0, 0.9), yawRoll(0, -1.3), 0.f, 0.f},
        {"pure yaw", yawRoll(0.2, 0), yawRoll(-0.5, 0), 0.f, 0.7f},
        {"yaw with rolls and translation", yawRoll(0.2, 1.1, 0, 0, 1), yawRoll(-0.5, -2.0, 0, 0, -1), 2.f, 0.7f},
        {"near pi", yawRoll(1.5, 0.4), yawRoll(-1.6, 0), 0.f, 3.1f},
        {"past pi wraps", yawRoll(3.0, 0.3), yawRoll(-3.0, -0.3), 0.f, float(2 * pi - 6.0)},
        {"opposite axes", yawRoll(pi / 2, 0.5), yawRoll(-pi / 2, 0), 0.f, float(pi)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeSelectorHelper helper;
        const SLAM::Keyframe k = keyframe(0, c.keyframe);
        LogCapture log;
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(c.current, listOf({k}));
        EXPECT_NEAR(d.distance, c.distance, 1e-5f);
        // acos loses digits next to 0 and pi: sqrt of the float rounding.
        EXPECT_NEAR(d.angle, c.angle, 1e-3f);
        EXPECT_FALSE(log.contains(kCosAssert));
    }
}

// ---- requested keyframes not yet in the map

TEST(KeyframeDistancePending, PoseIsDroppedOnceItsKeyframeIsActiveInTheList) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(1), pose(0.1f, 0, 0)); // A
    helper.addPose(id(2), pose(0, 0.3f, 0)); // B
    const SLAM::Keyframe a = keyframe(1, pose(2, 0, 0));
    const SLAM::Keyframe c = keyframe(3, pose(0, 0, 5));

    // A has arrived: measured against B and the keyframes, not against A's pose.
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf({a, c})).distance, 0.3f, 1e-6f);
    // A's pose is gone for good, B still counts.
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf({c})).distance, 0.3f, 1e-6f);
    // B arrives too; only keyframes are left.
    const SLAM::Keyframe b = keyframe(2, pose(0, 4, 0));
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, listOf({b, c})).distance, 4.f);
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, listOf({c})).distance, 5.f);
}

TEST(KeyframeDistancePending, InactiveKeyframeWithTheIdKeepsThePose) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(1), pose(0.1f, 0, 0));
    const std::vector<SLAM::Keyframe> keyframes = {keyframe(1, pose(2, 0, 0), 0), keyframe(3, pose(0, 0, 5))};
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf(keyframes)).distance, 0.1f, 1e-6f);
    EXPECT_NEAR(helper.getKeyframeDistance(kOrigin, listOf(keyframes)).distance, 0.1f, 1e-6f);
}

TEST(KeyframeDistancePending, MatchedByUniqueIdWhateverTheSlot) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(7, 3), pose(0.1f, 0, 0));
    const std::vector<SLAM::Keyframe> keyframes = {keyframe(7, pose(0, 0, 5))};
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, listOf(keyframes)).distance, 5.f);
}

TEST(KeyframeDistancePending, OnlyAStrictlyNearerPoseReplacesTheKeyframe) {
    // Equal distance, opposite axes: the keyframe stays; nearer, the pose wins.
    KeyframeSelectorHelper helper;
    helper.addPose(id(9), pose(0, 2, 0, -1.f, 0.f));
    const std::vector<SLAM::Keyframe> keyframes = {keyframe(0, pose(2, 0, 0))};
    SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, listOf(keyframes));
    EXPECT_EQ(d.distance, 2.f);
    EXPECT_NEAR(d.angle, 0.f, 1e-6f);

    helper.addPose(id(10), pose(0, 1.5f, 0, -1.f, 0.f));
    d = helper.getKeyframeDistance(kOrigin, listOf(keyframes));
    EXPECT_EQ(d.distance, 1.5f);
    EXPECT_NEAR(d.angle, kPi, 1e-6f);
}

TEST(KeyframeDistancePending, NearestPoseKeepsItsAxisWhenAnEarlierOneIsDropped) {
    // Walking from the last: B becomes the nearest, then A (before it) is
    // dropped and B moves down a place.
    KeyframeSelectorHelper helper;
    helper.addPose(id(1), pose(0.05f, 0, 0));        // A, arrives
    helper.addPose(id(2), pose(0, 0.5f, 0, 0.f, 1.f)); // B, axis at right angles
    helper.addPose(id(3), pose(0, 0, 0.9f));           // C
    const std::vector<SLAM::Keyframe> keyframes = {keyframe(1, pose(3, 0, 0))};
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, listOf(keyframes));
    EXPECT_NEAR(d.distance, 0.5f, 1e-6f);
    EXPECT_NEAR(d.angle, kPi / 2, 1e-6f);
}

TEST(KeyframeDistancePending, ResetForgetsRequestedPosesAndTheEmptyGroupNotice) {
    KeyframeSelectorHelper helper;
    helper.addPose(id(9), pose(0.1f, 0, 0));
    const SLAM::Map map = mapOf({keyframe(0, pose(0, 0, 2), SLAM::KEYFRAME_PRIMARY, 1)}, 5);
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 1e20f);
    helper.reset();
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 1e20f);
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::All).distance, 2.f);
}

// ---- modes over a map copy

// Order: loaded primary, online primary, inactive, online primary, inactive.
SLAM::Map modeMap() {
    return mapOf({keyframe(0, pose(1, 0, 0), SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED, 0),
                  keyframe(1, pose(0, 2, 0), SLAM::KEYFRAME_PRIMARY, 1), keyframe(2, pose(0, 0, 0.5f), 0, 1),
                  keyframe(3, pose(0, 0, 3), SLAM::KEYFRAME_PRIMARY, 1), keyframe(4, pose(0.2f, 0, 0), 0, 0)},
                 1);
}

TEST(KeyframeDistanceModes, EachModePicksItsKeyframes) {
    const SLAM::Map map = modeMap();
    struct Case {
        Mode mode;
        float distance;
    } const cases[] = {
        {Mode::All, 1.f},        // the loaded one is the nearest active keyframe
        {Mode::LastOnly, 3.f},   // the last active keyframe, searched from the end
        {Mode::OnlineOnly, 2.f}, // not the loaded one
        {Mode::GroupOnly, 2.f},  // group 1; its inactive keyframe does not count
    };
    for (const Case& c : cases) {
        KeyframeSelectorHelper helper;
        LogCapture log;
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, &map, c.mode);
        EXPECT_EQ(d.distance, c.distance) << int(c.mode);
        EXPECT_EQ(d.angle, 0.f) << int(c.mode);
        EXPECT_TRUE(log.lines().empty()) << int(c.mode);
    }
}

TEST(KeyframeDistanceModes, PendingPosesCountInEveryListMode) {
    const SLAM::Map map = modeMap();
    for (Mode mode : {Mode::All, Mode::LastOnly, Mode::OnlineOnly, Mode::GroupOnly}) {
        KeyframeSelectorHelper helper;
        helper.addPose(id(20), pose(0, 0.25f, 0));
        EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, mode).distance, 0.25f) << int(mode);
    }
}

TEST(KeyframeDistanceModes, NoKeyframesOrNoMapGiveZero) {
    const SLAM::Map empty;
    for (Mode mode : {Mode::All, Mode::LastOnly, Mode::OnlineOnly, Mode::GroupOnly}) {
        KeyframeSelectorHelper helper;
        helper.addPose(id(20), pose(0, 0.25f, 0));
        LogCapture log;
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, &empty, mode);
        EXPECT_EQ(d.distance, 0.f) << int(mode);
        EXPECT_EQ(d.angle, 0.f) << int(mode);
        EXPECT_TRUE(log.lines().empty()) << int(mode);
    }
    KeyframeSelectorHelper helper;
    LogCapture log;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, nullptr, Mode::All).distance, 0.f);
    EXPECT_EQ(log.count("no map"), 1u);
}

TEST(KeyframeDistanceModes, ListModesWithoutActiveKeyframesGiveZeroQuietly) {
    // All and LastOnly hand over an empty list, which is no error.
    const SLAM::Map map = mapOf({keyframe(0, pose(1, 0, 0), 0), keyframe(1, pose(2, 0, 0), SLAM::KEYFRAME_LOADED)});
    for (Mode mode : {Mode::All, Mode::LastOnly}) {
        KeyframeSelectorHelper helper;
        LogCapture log;
        EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, mode).distance, 0.f) << int(mode);
        EXPECT_TRUE(log.lines().empty()) << int(mode);
    }
}

TEST(KeyframeDistanceModes, UnknownModeGivesZeroAndALogLine) {
    const SLAM::Map map = modeMap();
    KeyframeSelectorHelper helper;
    LogCapture log;
    const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, &map, static_cast<Mode>(4));
    EXPECT_EQ(d.distance, 0.f);
    EXPECT_EQ(d.angle, 0.f);
    EXPECT_EQ(log.count("unknown mode 4"), 1u);
}

// ---- OnlineOnly without online keyframes: the largest squared distance

TEST(KeyframeDistanceOnlineOnly, WithoutOnlineKeyframesGivesTheLargestSquaredDistance) {
    // Only loaded primaries; the online keyframe is inactive.
    const SLAM::Map map = mapOf({keyframe(0, pose(1, 0, 0), SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED),
                                 keyframe(1, pose(0, 3, 0), SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED),
                                 keyframe(2, pose(0, 0, 5), 0)});
    KeyframeSelectorHelper helper;
    SLAM::KeyframeDistance d = helper.getKeyframeDistance(pose(0, 0, 0, 0.f, 1.f), &map, Mode::OnlineOnly);
    EXPECT_EQ(d.distance, 9.f); // squared, not 3
    EXPECT_EQ(d.angle, 0.f);

    // With requested poses only they compete; one whose keyframe is active in the map is dropped.
    helper.addPose(id(1), pose(10, 0, 0));
    helper.addPose(id(9), pose(0, 2, 0));
    helper.addPose(id(2), pose(0, 0, 1)); // keyframe 2 is inactive: the pose stays
    d = helper.getKeyframeDistance(kOrigin, &map, Mode::OnlineOnly);
    EXPECT_EQ(d.distance, 4.f);
    EXPECT_EQ(d.angle, 0.f);

    // The dropped pose does not come back with a map that lacks its keyframe.
    const SLAM::Map without = mapOf({keyframe(0, pose(1, 0, 0), SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED)});
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &without, Mode::OnlineOnly).distance, 4.f);
}

TEST(KeyframeDistanceOnlineOnly, PendingPosesAllDroppedGiveZero) {
    const SLAM::Map map = mapOf({keyframe(4, pose(1, 0, 0), SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED)});
    KeyframeSelectorHelper helper;
    helper.addPose(id(4), pose(7, 0, 0));
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::OnlineOnly).distance, 0.f);
    // Nothing pending any more: the map's keyframes compete again.
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::OnlineOnly).distance, 1.f);
}

// ---- GroupOnly with an empty group

TEST(KeyframeDistanceGroupOnly, EmptyGroupGives1e20OnceThenZero) {
    SLAM::Map map = mapOf({keyframe(0, pose(0, 0, 2), SLAM::KEYFRAME_PRIMARY, 0)}, 6);
    KeyframeSelectorHelper helper;
    const float expected[] = {1e20f, 0.f, 0.f};
    for (float e : expected) {
        const SLAM::KeyframeDistance d = helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly);
        EXPECT_EQ(d.distance, e);
        EXPECT_EQ(d.angle, 0.f);
    }
    map.activeKeyframeGroup = 0;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 2.f);
    map.activeKeyframeGroup = 6;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 1e20f);
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 0.f);
}

TEST(KeyframeDistanceGroupOnly, GroupOfInactiveKeyframesIsAnErrorAndEndsTheNotice) {
    SLAM::Map map = mapOf({keyframe(0, pose(0, 0, 2), 0, 0)}, 6);
    KeyframeSelectorHelper helper;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 1e20f);
    map.activeKeyframeGroup = 0;
    {
        LogCapture log;
        EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 0.f);
        EXPECT_EQ(log.count(kNoActive), 1u);
    }
    map.activeKeyframeGroup = 6;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 1e20f);
}

TEST(KeyframeDistanceGroupOnly, KeyframesOfNoGroupFormGroupMinusOne) {
    const SLAM::Map map = mapOf({keyframe(0, pose(0, 0, 2), SLAM::KEYFRAME_PRIMARY, 0),
                                 keyframe(1, pose(0, 0, 7), SLAM::KEYFRAME_PRIMARY, -1)},
                                -1);
    KeyframeSelectorHelper helper;
    EXPECT_EQ(helper.getKeyframeDistance(kOrigin, &map, Mode::GroupOnly).distance, 7.f);
}

} // namespace
