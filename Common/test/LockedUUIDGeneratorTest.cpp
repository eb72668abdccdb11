/*
 * Draws ids from one generator on four threads at once and checks that none is nil and none
 * repeats, so 4 * 500 = 2000 distinct ids must come out.
 */
#include "AR/Common/LockedUUIDGenerator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

// One generator shared by four threads, as the sets of two maps share theirs.
TEST(LockedUUIDGenerator, FourThreadsDrawDistinctIds) {
    AR::Common::LockedUUIDGenerator generator;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<AR::Common::UUID>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // Each thread appends to its own list, so the generator is what the threads contend
            // for.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(generator());
        });
    for (auto& th : threads) th.join();
    std::set<AR::Common::UUID> all;
    for (const auto& list : ids)
        for (const auto& id : list) {
            EXPECT_NE(id, AR::Common::UUID::nilUUID);
            all.insert(id);
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

} // namespace
