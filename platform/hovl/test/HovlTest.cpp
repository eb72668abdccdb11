#include "hovl.h"
#include "hovl_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> gCalls{0};
std::thread::id gCallbackThread;
void onRestart() {
    gCallbackThread = std::this_thread::get_id();
    ++gCalls;
}

class Hovl : public ::testing::Test {
protected:
    void SetUp() override {
        hovl_test::reset();
        gCalls = 0;
    }
    void TearDown() override { hovl_test::reset(); }
};

TEST_F(Hovl, RegistrationKeepsItsOwnCopyOfTheRecord) {
    char name[] = "svc_a";
    hovl_service_info info{name, onRestart};
    void* h = hovl_register_service(&info);
    ASSERT_NE(h, nullptr);
    name[0] = 'X';
    info.ssr_cb = nullptr;
    EXPECT_EQ(hovl_test::registeredNames(), std::vector<std::string>{"svc_a"});
    EXPECT_EQ(hovl_test::fireRestart(), 1);
    EXPECT_EQ(gCalls, 1);
    EXPECT_NE(gCallbackThread, std::this_thread::get_id());
}

TEST_F(Hovl, UnregisterEndsOnlyKnownRegistrations) {
    hovl_service_info info{"svc", onRestart};
    void* h = hovl_register_service(&info);
    int other = 0;
    EXPECT_EQ(hovl_unregister_service(&other), -1);
    EXPECT_EQ(hovl_unregister_service(nullptr), -1);
    EXPECT_EQ(hovl_unregister_service(h), 0);
    EXPECT_EQ(hovl_unregister_service(h), -1);
    EXPECT_TRUE(hovl_test::registeredNames().empty());
    EXPECT_EQ(hovl_test::fireRestart(), 0);
    EXPECT_EQ(gCalls, 0);
}

TEST_F(Hovl, ScriptedFailuresReturnNullThenRecover) {
    hovl_test::failNextRegistrations(2);
    hovl_service_info info{"svc", onRestart};
    EXPECT_EQ(hovl_register_service(&info), nullptr);
    EXPECT_EQ(hovl_register_service(&info), nullptr);
    EXPECT_NE(hovl_register_service(&info), nullptr);
    EXPECT_EQ(hovl_register_service(nullptr), nullptr);
}

TEST_F(Hovl, ObserverSeesEveryCallInOrder) {
    std::vector<std::string> events;
    hovl_test::setObserver([&events](const std::string& e) { events.push_back(e); });
    hovl_service_info info{"svc", onRestart};
    void* h = hovl_register_service(&info);
    hovl_unregister_service(h);
    EXPECT_EQ(events, (std::vector<std::string>{"register", "unregister"}));
}

} // namespace
