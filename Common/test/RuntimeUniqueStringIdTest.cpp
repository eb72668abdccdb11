/*
 * Checks the form, uniqueness and ordering of generated string ids. One helper takes an id apart
 * from its end: suffix first, then the Base64 part, then the digits. Both the single-threaded and
 * the threaded test pass their ids through it.
 */
#include "AR/Common/RuntimeUniqueStringId.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using AR::Common::RuntimeUniqueStringId;

// The cast matters because isalnum() is undefined for negative char values.
bool isBase64(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// Digits (at least 8), then exactly 8 Base64 characters, then "_" + suffix when given.
void expectForm(const std::string& id, const std::string& suffix) {
    std::string body = id;
    if (!suffix.empty()) {
        // Guards the subtractions below, which would wrap around on a shorter id. A failed ASSERT
        // leaves only this helper, not the calling test.
        ASSERT_GT(id.size(), suffix.size() + 1);
        EXPECT_EQ(id.substr(id.size() - suffix.size() - 1), "_" + suffix);
        body = id.substr(0, id.size() - suffix.size() - 1);
    }
    ASSERT_GE(body.size(), 16u) << id;
    // The split is counted from the end because digits are valid Base64 characters too, so
    // scanning from the front could not find the border.
    const size_t digits = body.size() - 8;
    for (size_t i = 0; i < digits; ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(body[i]))) << id;
    for (size_t i = digits; i < body.size(); ++i) EXPECT_TRUE(isBase64(body[i])) << id;
    EXPECT_LE(digits, 10u); // a 32-bit number
}

TEST(RuntimeUniqueStringId, GeneratedTextHasDigitsThenBase64ThenSuffix) {
    for (const char* suffix : {"", "map", "a_b"}) {
        const RuntimeUniqueStringId id = RuntimeUniqueStringId::generate(suffix);
        EXPECT_TRUE(id.isValid());
        expectForm(id.str(), suffix);
    }
    EXPECT_FALSE(RuntimeUniqueStringId().isValid());
    EXPECT_EQ(RuntimeUniqueStringId("x"), RuntimeUniqueStringId("x"));
    EXPECT_NE(RuntimeUniqueStringId("x"), RuntimeUniqueStringId("y"));
}

// Drawn from four threads at once, the ids keep their form and do not repeat.
TEST(RuntimeUniqueStringId, ThreadsDrawDistinctIds) {
    constexpr int kThreads = 4, kEach = 200;
    // The outer vector has its full size before the threads start and each thread appends only to
    // its own list, so no lock is needed.
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kEach; ++i) ids[t].push_back(RuntimeUniqueStringId::generate("").str());
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : ids)
        for (const auto& id : list) {
            expectForm(id, "");
            all.insert(id);
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(RuntimeUniqueStringId, OrdersByTheTextsBytes) {
    using Id = AR::Common::RuntimeUniqueStringId;
    // The pair "\x7f" and "\x80" requires bytes to compare as unsigned; as signed char, 0x80 is
    // -128 and would sort first. A text that is a prefix of another sorts before it.
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {{"abc", "abd", true}, {"ab", "abc", true}, {"abc", "ab", false}, {"abc", "abc", false},
                 {"Z", "a", true}, {"\x7f", "\x80", true}, {"", "a", true}};
    for (const Case& c : cases) EXPECT_EQ(Id(c.a) < Id(c.b), c.less) << c.a << " " << c.b;
}

} // namespace
