#include <hidl/HidlSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>
#include <utils/RefBase.h>
#include <vendor/zvw/hardware/ifaa/1.0/IIFAADevice.h>

#include "hidl_test.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using android::sp;
using android::hardware::hidl_vec;
using android::hardware::Return;
using vendor::zvw::hardware::ifaa::V1_0::ErrorCode;
using vendor::zvw::hardware::ifaa::V1_0::IIFAADevice;

struct Counted : public android::RefBase {
    explicit Counted(int* alive) : mAlive(alive) { ++*mAlive; }
    ~Counted() override { --*mAlive; }
    int* mAlive;
};

TEST(StrongPointer, LastReferenceDeletesTheObject) {
    int alive = 0;
    {
        sp<Counted> a = new Counted(&alive);
        EXPECT_EQ(a->getStrongCount(), 1);
        sp<Counted> b = a;
        sp<android::RefBase> base = b;
        EXPECT_EQ(a->getStrongCount(), 3);
        b.clear();
        sp<Counted> c = std::move(a);
        EXPECT_EQ(a, nullptr);
        EXPECT_EQ(c->getStrongCount(), 2);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
}

TEST(HidlVec, CopiesOwnButExternalOnlyRefers) {
    uint8_t buffer[4] = {1, 2, 3, 4};
    hidl_vec<uint8_t> external;
    external.setToExternal(buffer, sizeof buffer);
    EXPECT_EQ(external.data(), buffer);
    EXPECT_EQ(external.size(), 4u);
    buffer[0] = 9;
    EXPECT_EQ(external[0], 9);

    hidl_vec<uint8_t> copy = external; // a copy owns its bytes
    buffer[1] = 8;
    EXPECT_NE(copy.data(), buffer);
    EXPECT_EQ(std::vector<uint8_t>(copy), (std::vector<uint8_t>{9, 2, 3, 4}));

    hidl_vec<uint8_t> owned;
    owned.setToExternal(new uint8_t[2]{5, 6}, 2, true);
    owned = copy; // frees the adopted array
    EXPECT_EQ(owned.size(), 4u);
    hidl_vec<uint8_t> empty{};
    EXPECT_EQ(empty.size(), 0u);
}

struct FakeDevice : public IIFAADevice {
    Return<void> processCmd(const hidl_vec<uint8_t>& cmd, processCmd_cb cb) override {
        cb(ErrorCode(static_cast<int32_t>(cmd.size())), cmd);
        return android::hardware::Void();
    }
    Return<void> getIDList(getIDList_cb cb) override {
        cb(ErrorCode(-1), {});
        return android::hardware::Void();
    }
};

class Registry : public ::testing::Test {
protected:
    void SetUp() override { hidl_test::reset(); }
    void TearDown() override { hidl_test::reset(); }
};

TEST_F(Registry, RegisteredServiceIsFoundByName) {
    sp<FakeDevice> device = new FakeDevice;
    EXPECT_EQ(device->registerAsService("default"), android::OK);
    EXPECT_EQ(hidl_test::getService<IIFAADevice>("default").get(), device.get());
    EXPECT_EQ(hidl_test::getService<IIFAADevice>("other"), nullptr);
}

TEST_F(Registry, TestSetStatusRefusesRegistration) {
    hidl_test::setRegisterStatus(-19);
    sp<FakeDevice> device = new FakeDevice;
    EXPECT_EQ(device->registerAsService(), -19);
    EXPECT_EQ(hidl_test::getService<IIFAADevice>("default"), nullptr);
}

TEST_F(Registry, CallsRunOnTheJoiningThreadUntilThePoolEnds) {
    android::hardware::configureRpcThreadpool(1, true);
    EXPECT_EQ(hidl_test::configuredMaxThreads(), 1u);
    EXPECT_TRUE(hidl_test::configuredCallerWillJoin());

    std::thread::id poolThread;
    std::thread server([&poolThread] {
        poolThread = std::this_thread::get_id();
        android::hardware::joinRpcThreadpool();
    });
    std::vector<std::thread::id> seen;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(hidl_test::call([&seen] { seen.push_back(std::this_thread::get_id()); }));
    hidl_test::endPool();
    server.join();
    ASSERT_EQ(seen.size(), 3u);
    for (auto id : seen)
        EXPECT_EQ(id, poolThread);
    EXPECT_FALSE(hidl_test::call([] {}, 50)); // nobody serves any more
}

} // namespace
