#include "SLAM/Map.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using AR::Common::Testing::LogCapture;

SLAM::Keyframe keyframe(unsigned short id, uint32_t flags, int32_t group) {
    SLAM::Keyframe k;
    k.uniqueId = SLAM::KeyframeId::UniqueId(id);
    k.flags = flags;
    k.keyframeGroup = group;
    return k;
}

std::vector<int> idsOf(const SLAM::KeyframeConstPtrSmallVector& keyframes) {
    std::vector<int> ids;
    for (const SLAM::Keyframe* k : keyframes)
        ids.push_back(k->getUniqueId().get());
    return ids;
}

TEST(Keyframe, NewRecordBelongsToNoGroupAndHasAnInvalidId) {
    const SLAM::Keyframe k;
    EXPECT_EQ(k.getUniqueId().get(), 65535);
    EXPECT_EQ(k.keyframeGroup, -1);
    EXPECT_EQ(k.flags, 0u);
    EXPECT_EQ(k.pose.rotation().matrix()(2, 2), 1.f);
}

TEST(Keyframe, FlagBitsAreTestedOneByOne) {
    struct Case {
        uint32_t flags;
        bool loaded, first, primary;
    } const cases[] = {
        {0, false, false, false}, {1, true, false, false}, {2, false, true, false},
        {8, false, false, true},  {9, true, false, true},  {4, false, false, false},
    };
    for (const Case& c : cases) {
        const SLAM::Keyframe k = keyframe(0, c.flags, 0);
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_LOADED), c.loaded) << c.flags;
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_FIRST), c.first) << c.flags;
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_PRIMARY), c.primary) << c.flags;
    }
}

TEST(MapGetKeyframesByGroup, SelectsOneGroupInKeyframeOrder) {
    SLAM::Map map;
    const int32_t groups[] = {0, -1, 2, 0, -1, 2, 0};
    for (unsigned short i = 0; i < 7; ++i)
        map.keyframes.push_back(keyframe(static_cast<unsigned short>(10 + i), 0, groups[i]));

    struct Case {
        int32_t group;
        std::vector<int> ids;
    } const cases[] = {
        {0, {10, 13, 16}}, {2, {12, 15}}, {-1, {11, 14}}, {1, {}}, {-2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(idsOf(map.getKeyframesByGroup(c.group)), c.ids) << c.group;

    // The result points at the map's own records.
    const SLAM::KeyframeConstPtrSmallVector noGroup = map.getKeyframesByGroup(-1);
    ASSERT_EQ(noGroup.size(), 2u);
    EXPECT_EQ(noGroup[0], &map.keyframes[1]);
}

TEST(MapGetKeyframesByGroup, FullMapInOneGroupFitsTheResult) {
    SLAM::Map map;
    for (unsigned short i = 0; i < 64; ++i)
        map.keyframes.push_back(keyframe(i, 0, 3));
    LogCapture log;
    const SLAM::KeyframeConstPtrSmallVector all = map.getKeyframesByGroup(3);
    EXPECT_EQ(all.size(), 64u);
    EXPECT_EQ(all[63], &map.keyframes[63]);
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapGetKeyframesByGroup, EmptyMapGivesNothing) {
    const SLAM::Map map;
    EXPECT_TRUE(map.getKeyframesByGroup(0).empty());
    EXPECT_TRUE(map.getKeyframesByGroup(-1).empty());
}

TEST(MapOnlineKeyframes, CountsPrimaryKeyframesNotLoadedFromAFile) {
    struct Case {
        std::vector<uint32_t> flags;
        uint32_t online;
    } const cases[] = {
        {{}, 0},
        {{8}, 1},
        {{9}, 0},                // loaded
        {{0, 1, 2}, 0},          // none primary
        {{8, 10, 9, 0, 8}, 3},   // the first-keyframe bit does not matter
        {{9, 9, 9}, 0},
    };
    for (const Case& c : cases) {
        SLAM::Map map;
        for (size_t i = 0; i < c.flags.size(); ++i)
            map.keyframes.push_back(keyframe(static_cast<unsigned short>(i), c.flags[i], 0));
        EXPECT_EQ(map.getNumOnlineKeyframes(), c.online) << c.flags.size();
    }
}

} // namespace
