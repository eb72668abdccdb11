#include "keymasterd.h"

#include <KeymasterUtils.h>
#include <android/log.h>
#include <android_test.h>
#include <hovl.h>
#include <hovl_test.h>
#include <keymaster_utils_test.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kTag[] = "keymasterd";
using Events = std::vector<std::string>;

// Runs the daemon on its own thread and records, in one list, every call it
// makes into the two outside libraries.
class Keymasterd : public ::testing::Test {
protected:
    void SetUp() override {
        android_test::clearLog();
        hovl_test::reset();
        keymaster_utils_test::reset();
        keymasterdRearm();
        mEvents.clear();
        mHookAt = 0;
        mHook = nullptr;
        auto record = [this](const std::string& e) {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> g(mLock);
                mEvents.push_back(e);
                if (mHookAt == mEvents.size())
                    hook = mHook;
            }
            mChanged.notify_all();
            if (hook)
                hook();
        };
        hovl_test::setObserver(record);
        keymaster_utils_test::setObserver(record);
    }
    void TearDown() override {
        keymasterdStop();
        if (mDaemon.joinable())
            mDaemon.join();
        hovl_test::reset();
        keymaster_utils_test::reset();
        keymasterdRearm();
    }

    void start() {
        mDaemon = std::thread([this] { mResult = keymasterdMain(); });
    }
    // Runs hook inside the call that makes the n-th event (1-based).
    void hookAt(size_t n, std::function<void()> hook) {
        std::lock_guard<std::mutex> g(mLock);
        mHookAt = n;
        mHook = std::move(hook);
    }
    // Waits until the daemon has made n calls and logged its wait `waits` times.
    bool waitFor(size_t n, size_t waits) {
        std::unique_lock<std::mutex> lock(mLock);
        if (!mChanged.wait_for(lock, std::chrono::seconds(20), [&] { return mEvents.size() >= n; }))
            return false;
        lock.unlock();
        for (int i = 0; i < 4000 && waitingLogs() < waits; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return waitingLogs() == waits;
    }
    Events events() {
        std::lock_guard<std::mutex> g(mLock);
        return mEvents;
    }
    static size_t count(int priority, const std::string& text) {
        size_t n = 0;
        for (const auto& e : android_test::logEntries())
            n += e.priority == priority && e.tag == kTag && e.text == text;
        return n;
    }
    static size_t waitingLogs() { return count(ANDROID_LOG_DEBUG, "SSRHandlingThread is waiting"); }

    std::thread mDaemon;
    int mResult = -1;
    std::mutex mLock;
    std::condition_variable mChanged;
    Events mEvents;
    size_t mHookAt = 0;
    std::function<void()> mHook;
};

TEST_F(Keymasterd, StartUpRegistersOnceWithoutUnregistering) {
    start();
    ASSERT_TRUE(waitFor(1, 1));
    EXPECT_EQ(events(), Events{"register"});
    EXPECT_EQ(hovl_test::registeredNames(), std::vector<std::string>{"sp_keymaster_ssr"});
    EXPECT_EQ(keymaster_utils_test::constructedLevels(), std::vector<int>{KM_SECURITY_LEVEL_STRONGBOX});
    EXPECT_EQ(count(ANDROID_LOG_DEBUG, "keymaster daemon started"), 1u);
    EXPECT_EQ(count(ANDROID_LOG_DEBUG, "hovl server re-registered after SSR"), 1u);
}

TEST_F(Keymasterd, RestartResetsTheFlagThenRegistersAnew) {
    struct Case {
        int resetResult;
        int priority;
        std::string line;
    } cases[] = {
        {0, ANDROID_LOG_DEBUG, "SPU SSR flag is set to false"},
        {-5, ANDROID_LOG_ERROR, "Flag reset after SSR failed, KM operations will fail now, ret is -5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetResult);
        TearDown();
        SetUp();
        keymaster_utils_test::scriptResetResults({c.resetResult});
        keymaster_utils_test::raiseRestartFlag();
        start();
        ASSERT_TRUE(waitFor(1, 1));
        EXPECT_EQ(hovl_test::fireRestart(), 1);
        ASSERT_TRUE(waitFor(4, 2));
        EXPECT_EQ(events(), (Events{"register", "reset_flags", "unregister", "register"}));
        EXPECT_EQ(count(c.priority, c.line), 1u);
        EXPECT_EQ(count(ANDROID_LOG_DEBUG, "SSR Occured"), 1u);
        EXPECT_EQ(keymaster_utils_test::restartFlag(), c.resetResult != 0);
        // The old registration really ended: one live registration, not two.
        EXPECT_EQ(hovl_test::registeredNames().size(), 1u);
    }
}

TEST_F(Keymasterd, NoticeWhileBusyRunsAnotherPass) {
    start();
    ASSERT_TRUE(waitFor(1, 1));
    // The second notice arrives while the thread is ending the old registration,
    // which still has its callback, and is not waiting.
    hookAt(3, [] { EXPECT_EQ(hovl_test::fireRestart(), 1); });
    EXPECT_EQ(hovl_test::fireRestart(), 1);
    ASSERT_TRUE(waitFor(7, 3));
    EXPECT_EQ(events(), (Events{"register", "reset_flags", "unregister", "register", "reset_flags",
                                "unregister", "register"}));
}

// The library's notice thread must never wait behind the keymaster call: a
// notice during the flag reset is taken at once and runs one more pass.
TEST_F(Keymasterd, NoticeDuringTheFlagResetDoesNotWaitForIt) {
    std::promise<int> fired;
    std::future<int> firedResult = fired.get_future();
    std::thread notifier;
    hookAt(2, [&] {
        notifier = std::thread([&] { fired.set_value(hovl_test::fireRestart()); });
        EXPECT_EQ(firedResult.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    });
    start();
    ASSERT_TRUE(waitFor(1, 1));
    EXPECT_EQ(hovl_test::fireRestart(), 1);
    ASSERT_TRUE(waitFor(7, 3));
    notifier.join();
    EXPECT_EQ(firedResult.get(), 1);
    EXPECT_EQ(events(), (Events{"register", "reset_flags", "unregister", "register", "reset_flags",
                                "unregister", "register"}));
}

TEST_F(Keymasterd, RefusedRegistrationIsReportedAndRetried) {
    hovl_test::failNextRegistrations(1);
    start();
    ASSERT_TRUE(waitFor(2, 1));
    EXPECT_EQ(events(), (Events{"register", "register"}));
    EXPECT_EQ(hovl_test::registeredNames().size(), 1u);
    EXPECT_EQ(count(ANDROID_LOG_DEBUG, "hovl server re-registered after SSR"), 1u);
    bool reported = false;
    for (const auto& e : android_test::logEntries())
        reported |= e.priority == ANDROID_LOG_ERROR && e.tag == kTag &&
                    e.text.find("registration failed") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(Keymasterd, StopEndsTheLoopAndMainReturns) {
    start();
    ASSERT_TRUE(waitFor(1, 1));
    keymasterdStop();
    mDaemon.join();
    EXPECT_EQ(mResult, 0);
    EXPECT_EQ(count(ANDROID_LOG_DEBUG, "SSRHandling thread detached"), 1u);
}

} // namespace
