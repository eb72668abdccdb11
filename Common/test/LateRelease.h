// Releases that run after the process's statics have been destroyed, as the
// destructor of a late static or a thread still running at exit would (the
// entry layer's state is never destroyed, so a tracker left running outlives
// every static). A process-wide pool that such a release reaches must still be
// there.
//
// expectLateReleaseFindsItsPool runs hold() in a fresh child process, which
// then exits: hold() takes records from a pool and registers what gives them
// back with lateRelease() (holdPastTheStatics does both). The child must end
// with 0 and write no pool teardown report (the pools' destructors print one
// to standard output, which the child sends to standard error).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace AR {
namespace Common {
namespace Testing {

class LateReleases {
public:
    ~LateReleases() {
        for (const std::function<void()>& release : mReleases)
            release();
    }
    void add(std::function<void()> release) { mReleases.push_back(std::move(release)); }

private:
    std::vector<std::function<void()>> mReleases;
};

// Built before every other static of the program, so destroyed after all of
// them, namespace-scope statics of the libraries included.
inline LateReleases gLateReleases __attribute__((init_priority(101)));

inline void lateRelease(std::function<void()> release) { gLateReleases.add(std::move(release)); }

// Exit code of a release that found the pool in a wrong state.
constexpr int kLateReleaseFailed = 3;

// Takes a record (make() gives a shared owner, pooled() the pooled object in
// it) from a pool that has kept one already, and gives it back after the
// statics; the pool must then hand out that same object again.
template <typename Make, typename Pooled>
void holdPastTheStatics(Make make, Pooled pooled) {
    make();
    auto held = make();
    lateRelease([held, make, pooled]() mutable {
        const void* given = pooled(held);
        held.reset();
        if (pooled(make()) != given)
            std::_Exit(kLateReleaseFailed);
    });
}

inline void expectLateReleaseFindsItsPool(const std::function<void()>& hold) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dup2(2, 1);
            hold();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), ::testing::Not(::testing::HasSubstr("~Smart")));
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace Testing
} // namespace Common
} // namespace AR
