#include "ValtrixAPI.h"
#include "secure_world_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

namespace sw = secure_world_test;

class SecureWorld : public ::testing::Test {
protected:
    void SetUp() override { sw::reset(); }
    void TearDown() override { sw::reset(); }
};

TEST_F(SecureWorld, StartHandsOutAFreshSharedBufferOfTheRequestedSize) {
    Valtrix_handle* h = nullptr;
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 64), 0);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(h->shared_buf[i], sw::kFreshBufferByte);
    EXPECT_EQ(sw::loadedApps(), 1);
    ASSERT_EQ(sw::starts().size(), 1u);
    EXPECT_EQ(sw::starts()[0].path, "/fw");
    EXPECT_EQ(sw::starts()[0].name, "app");
    EXPECT_EQ(sw::starts()[0].size, 64u);
    EXPECT_EQ(Valtrix_shutdown_app(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(sw::unloads(), 1);
    EXPECT_EQ(Valtrix_shutdown_app(&h), -1);
}

TEST_F(SecureWorld, SendLetsTheAppAnswerInsideTheSharedBuffer) {
    sw::setApp([](const uint8_t* req, uint32_t reqLen, uint8_t* rsp, uint32_t rspLen) {
        ASSERT_EQ(reqLen, 8u);
        ASSERT_EQ(rspLen, 8u);
        for (uint32_t i = 0; i < rspLen; ++i)
            rsp[i] = static_cast<uint8_t>(req[i] + 1);
    });
    Valtrix_handle* h = nullptr;
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
    std::memset(h->shared_buf, 1, 8);
    ASSERT_EQ(Valtrix_send_cmd(h, h->shared_buf, 8, h->shared_buf + 8, 8), 0);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(h->shared_buf[i], 2);
    ASSERT_EQ(sw::sends().size(), 1u);
    EXPECT_EQ(sw::sends()[0].reqOffset, 0u);
    EXPECT_EQ(sw::sends()[0].rspOffset, 8u);
    EXPECT_EQ(sw::sends()[0].shared[8], sw::kFreshBufferByte); // before the app ran
    Valtrix_shutdown_app(&h);
}

TEST_F(SecureWorld, SendRefusesBuffersOutsideTheSharedBufferAndUnknownHandles) {
    Valtrix_handle* h = nullptr;
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
    uint8_t outside[8];
    EXPECT_EQ(Valtrix_send_cmd(h, outside, 8, h->shared_buf, 8), -1);
    EXPECT_EQ(Valtrix_send_cmd(h, h->shared_buf, 8, h->shared_buf + 12, 8), -1);
    EXPECT_EQ(Valtrix_send_cmd(h, h->shared_buf, 17, h->shared_buf, 1), -1);
    Valtrix_handle stranger{outside};
    EXPECT_EQ(Valtrix_send_cmd(&stranger, outside, 1, outside, 1), -1);
    EXPECT_EQ(Valtrix_set_bandwidth(&stranger, true), -1);
    EXPECT_EQ(Valtrix_set_bandwidth(h, true), 0);
    EXPECT_TRUE(sw::sends().empty());
    Valtrix_shutdown_app(&h);
}

TEST_F(SecureWorld, ScriptedFailuresHitOnceAndChangeNothing) {
    struct Case {
        sw::Call call;
        int status;
    } cases[] = {{sw::Call::Start, -2}, {sw::Call::Bandwidth, -3}, {sw::Call::Send, -4}, {sw::Call::Shutdown, -5}};
    for (const Case& c : cases) {
        sw::reset();
        sw::keepLoadedOnFailedShutdown(true);
        sw::failNext(c.call, c.status);
        Valtrix_handle* h = nullptr;
        int start = Valtrix_start_app(&h, "/fw", "app", 16);
        if (c.call == sw::Call::Start) {
            EXPECT_EQ(start, c.status);
            EXPECT_EQ(h, nullptr);
            ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
        }
        int bw = Valtrix_set_bandwidth(h, true);
        EXPECT_EQ(bw, c.call == sw::Call::Bandwidth ? c.status : 0);
        int send = Valtrix_send_cmd(h, h->shared_buf, 8, h->shared_buf + 8, 8);
        EXPECT_EQ(send, c.call == sw::Call::Send ? c.status : 0);
        int down = Valtrix_shutdown_app(&h);
        if (c.call == sw::Call::Shutdown) {
            EXPECT_EQ(down, c.status);
            EXPECT_NE(h, nullptr); // still loaded
            EXPECT_EQ(sw::loadedApps(), 1);
            down = Valtrix_shutdown_app(&h);
        }
        EXPECT_EQ(down, 0);
        EXPECT_EQ(sw::loadedApps(), 0);
    }
}

TEST_F(SecureWorld, FailedShutdownUnloadsUnlessToldToKeep) {
    sw::failNext(sw::Call::Shutdown, -9);
    Valtrix_handle* h = nullptr;
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
    EXPECT_EQ(Valtrix_shutdown_app(&h), -9);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(sw::loadedApps(), 0);
}

TEST_F(SecureWorld, StartWithoutHandleReportsSuccessButLoadsNothing) {
    sw::startWithoutHandleOnce();
    Valtrix_handle* h = nullptr;
    EXPECT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(sw::loadedApps(), 0);
}

TEST_F(SecureWorld, StartWithoutBufferLoadsAnAppThatCanOnlyBeShutDown) {
    sw::startWithoutBufferOnce();
    Valtrix_handle* h = nullptr;
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->shared_buf, nullptr);
    EXPECT_EQ(sw::loadedApps(), 1);
    uint8_t outside[8];
    EXPECT_EQ(Valtrix_send_cmd(h, outside, 8, outside, 8), -1);
    EXPECT_EQ(Valtrix_shutdown_app(&h), 0);
    EXPECT_EQ(sw::loadedApps(), 0);
    ASSERT_EQ(Valtrix_start_app(&h, "/fw", "app", 16), 0); // once only
    EXPECT_NE(h->shared_buf, nullptr);
    Valtrix_shutdown_app(&h);
}

} // namespace
