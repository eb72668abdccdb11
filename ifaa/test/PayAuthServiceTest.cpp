#include "PayAuthService.h"

#include <android/log.h>
#include <android_test.h>
#include <hidl_test.h>
#include <secure_world_test.h>
#include <vendor/zvw/hardware/ifaa/1.0/IIFAADevice.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sw = secure_world_test;
using vendor::zvw::hardware::ifaa::V1_0::ErrorCode;
using vendor::zvw::hardware::ifaa::V1_0::IIFAADevice;

std::vector<std::string> serviceLines() {
    std::vector<std::string> lines;
    for (const auto& e : android_test::logEntries())
        if (e.tag == "payauthd") {
            EXPECT_EQ(e.priority, ANDROID_LOG_ERROR);
            lines.push_back(e.text);
        }
    return lines;
}

class PayAuthService : public ::testing::Test {
protected:
    void SetUp() override {
        hidl_test::reset();
        sw::reset();
        android_test::clearLog();
    }
    void TearDown() override {
        hidl_test::reset();
        sw::reset();
    }
};

TEST_F(PayAuthService, ServesTheDeviceAsDefaultOnTheJoiningThread) {
    std::thread::id serverThread, appThread;
    int exitStatus = 0;
    std::thread server([&] {
        serverThread = std::this_thread::get_id();
        exitStatus = payauthdMain();
    });
    android::sp<IIFAADevice> device = hidl_test::getService<IIFAADevice>("default", 5000);
    if (device == nullptr) {
        hidl_test::endPool();
        server.join(); // never leave the server thread running
        FAIL() << "service not registered";
    }
    EXPECT_EQ(hidl_test::configuredMaxThreads(), 1u);
    EXPECT_TRUE(hidl_test::configuredCallerWillJoin());

    sw::setApp([&appThread](const uint8_t*, uint32_t, uint8_t* rsp, uint32_t) {
        appThread = std::this_thread::get_id();
        rsp[4] = 0x42;
        const uint8_t one[4] = {1, 0, 0, 0}; // output_len
        std::memcpy(rsp + 4100, one, sizeof one);
    });
    int32_t code = 99;
    std::vector<uint8_t> answer;
    EXPECT_TRUE(hidl_test::call([&] {
        device->processCmd(std::vector<uint8_t>{1, 2}, [&](ErrorCode c, const android::hardware::hidl_vec<uint8_t>& a) {
            code = static_cast<int32_t>(c);
            answer = a;
        });
    }));
    hidl_test::endPool();
    server.join();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, std::vector<uint8_t>{0x42});
    EXPECT_EQ(appThread, serverThread);
    EXPECT_EQ(exitStatus, 1);
    EXPECT_EQ(serviceLines(), (std::vector<std::string>{"IFAA Hardware service is starting", "IFAA HAL Ready.",
                                                        "IFAA Hardware service is shutting down"}));
    EXPECT_TRUE(android_test::logContains("vendor.zvw.hardware.ifaa@1.0-impl", "init ifaa device HAL.\n"));
}

TEST_F(PayAuthService, FailedRegistrationEndsWithStatusOne) {
    hidl_test::setRegisterStatus(-19);
    EXPECT_EQ(payauthdMain(), 1);
    EXPECT_EQ(serviceLines(), (std::vector<std::string>{"IFAA Hardware service is starting",
                                                        "Could not register service (-19).",
                                                        "IFAA Hardware service is shutting down"}));
    EXPECT_TRUE(android_test::logContains("vendor.zvw.hardware.ifaa@1.0-impl", "finalize ifaa device HAL"));
}

} // namespace
