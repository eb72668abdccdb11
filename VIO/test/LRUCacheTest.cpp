#include "Tracker3_5/MapCache/LRUCache.h"

#include "SLAM/Types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Cache = VIO::LRUCache<int, std::string, 3>;

std::vector<int> keysByRecency(const Cache& cache) {
    std::vector<int> keys;
    cache.forEachKey([&](int k) { keys.push_back(k); });
    return keys;
}

// One step of a scripted session: an operation, what it must report, and
// the recency order (most recent first) it must leave behind.
struct Step {
    char op; // 'i' insert, 'g' get, 'e' erase
    int key;
    std::optional<int> reported; // forgotten key of an insert, or the key whose value get finds
    std::vector<int> order;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
};

class LRUCacheScript : public ::testing::TestWithParam<Script> {};

TEST_P(LRUCacheScript, ReportsForgottenKeysAndKeepsRecencyOrder) {
    Cache cache;
    int stepIndex = 0;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(stepIndex++));
        const std::string value = "v" + std::to_string(s.key) + "_" + std::to_string(stepIndex);
        if (s.op == 'i') {
            EXPECT_EQ(cache.insert(s.key, value), s.reported);
            EXPECT_EQ(cache.get(s.key), std::optional<std::string>(value));
        } else if (s.op == 'g') {
            const auto got = cache.get(s.key);
            EXPECT_EQ(got.has_value(), s.reported.has_value());
        } else {
            cache.erase(s.key);
            EXPECT_FALSE(cache.get(s.key).has_value());
        }
        EXPECT_EQ(keysByRecency(cache), s.order);
        EXPECT_EQ(cache.size(), s.order.size());
    }
}

// After an insert the test reads the key back, which is itself a use; the
// orders below already account for it (the inserted key is in front anyway).
INSTANTIATE_TEST_SUITE_P(
    Sessions, LRUCacheScript,
    ::testing::Values(
        Script{"FillThenOverflowForgetsOldest",
               {{'i', 1, std::nullopt, {1}},
                {'i', 2, std::nullopt, {2, 1}},
                {'i', 3, std::nullopt, {3, 2, 1}},
                {'i', 4, 1, {4, 3, 2}},
                {'i', 5, 2, {5, 4, 3}}}},
        Script{"GetProtectsFromEviction",
               {{'i', 1, std::nullopt, {1}},
                {'i', 2, std::nullopt, {2, 1}},
                {'i', 3, std::nullopt, {3, 2, 1}},
                {'g', 1, 1, {1, 3, 2}},
                {'i', 4, 2, {4, 1, 3}},
                {'g', 9, std::nullopt, {4, 1, 3}}}},
        Script{"ReinsertingPresentKeyForgetsNothing",
               {{'i', 1, std::nullopt, {1}},
                {'i', 2, std::nullopt, {2, 1}},
                {'i', 3, std::nullopt, {3, 2, 1}},
                {'i', 1, std::nullopt, {1, 3, 2}},
                {'i', 7, 2, {7, 1, 3}}}},
        Script{"EraseMakesRoomAndAbsentEraseIsHarmless",
               {{'i', 1, std::nullopt, {1}},
                {'i', 2, std::nullopt, {2, 1}},
                {'i', 3, std::nullopt, {3, 2, 1}},
                {'e', 2, std::nullopt, {3, 1}},
                {'e', 42, std::nullopt, {3, 1}},
                {'i', 4, std::nullopt, {4, 3, 1}},
                {'i', 5, 1, {5, 4, 3}}}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

TEST(LRUCache, ReinsertReplacesValue) {
    Cache cache;
    cache.insert(1, "old");
    cache.insert(1, "new");
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get(1), std::optional<std::string>("new"));
}

// The keyframe cache's key; enough entries to make the flat map rehash
// several times under the list positions it holds.
TEST(LRUCache, KeyframeIdKeysSurviveIndexGrowth) {
    using KfId = SLAM::KeyframeId::UniqueId;
    VIO::LRUCache<KfId, int, 200> cache;
    for (int i = 0; i < 250; ++i) {
        const auto forgotten = cache.insert(KfId(static_cast<unsigned short>(i)), i);
        if (i < 200)
            EXPECT_FALSE(forgotten.has_value());
        else
            EXPECT_EQ(forgotten, std::optional<KfId>(KfId(static_cast<unsigned short>(i - 200))));
    }
    EXPECT_EQ(cache.size(), 200u);
    for (int i = 50; i < 250; ++i)
        EXPECT_EQ(cache.get(KfId(static_cast<unsigned short>(i))), std::optional<int>(i));
}

} // namespace
