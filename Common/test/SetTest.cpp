/*
 * Checks that the set keeps its keys sorted and unique, and that inserting an equal key overwrites
 * the stored one.
 */
#include "AR/Common/Set.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Ordered by the first member only: keys equal there are one key.
struct ByFirst {
    bool operator()(const std::pair<int, std::string>& a, const std::pair<int, std::string>& b) const {
        return a.first < b.first;
    }
};

TEST(Set, KeysStaySortedAndUnique) {
    AR::Common::Set<int> set;
    for (int k : {5, 1, 9, 1, 5, 3})
        set.insert(k);
    EXPECT_EQ(std::vector<int>(set.begin(), set.end()), (std::vector<int>{1, 3, 5, 9}));
    EXPECT_EQ(set.count(3), 1u);
    EXPECT_EQ(set.count(4), 0u);
    EXPECT_TRUE(set.find(4) == set.end());
    set.clear();
    EXPECT_TRUE(set.empty());
}

TEST(Set, AnEqualKeyReplacesTheStoredOne) {
    AR::Common::Set<std::pair<int, std::string>, ByFirst> set;
    EXPECT_TRUE(set.insert({2, "first"}));
    EXPECT_TRUE(set.insert({1, "other"}));
    // False means that no key was added, not that nothing changed: the stored pair now carries the
    // new text. The comparator ignores that text, so a lookup needs only the number 2.
    EXPECT_FALSE(set.insert({2, "second"}));
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set.find({2, ""})->second, "second");
    EXPECT_EQ(set.begin()->first, 1);
}

} // namespace
