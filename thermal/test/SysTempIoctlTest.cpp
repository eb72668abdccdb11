#include "sys_temp_ioctl.h"
#include "TempDriverShim.h"

#include <android/log.h>
#include <android_test.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kTag[] = "Sys-Temp-IOCTL";

// Each case loads the library afresh: its descriptor is process-wide and never reset.
class SysTempIoctl : public ::testing::Test {
protected:
    void SetUp() override {
        temp_driver::reset();
        android_test::clearLog();
        mLib = dlopen(THERMIOCTL_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(mLib, nullptr) << dlerror();
        init = reinterpret_cast<decltype(&sys_temp_ioctl_init)>(dlsym(mLib, "sys_temp_ioctl_init"));
        set = reinterpret_cast<decltype(&sys_temp_ioctl_set)>(dlsym(mLib, "sys_temp_ioctl_set"));
        ASSERT_NE(init, nullptr);
        ASSERT_NE(set, nullptr);
    }
    void TearDown() override {
        if (mLib) {
            dlclose(mLib);
            EXPECT_EQ(dlopen(THERMIOCTL_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "library stayed loaded";
        }
        temp_driver::reset();
    }
    bool logged(int priority, const std::string& text) {
        for (const auto& e : android_test::logEntries())
            if (e.priority == priority && e.tag == kTag && e.text == text)
                return true;
        return false;
    }

    void* mLib = nullptr;
    decltype(&sys_temp_ioctl_init) init = nullptr;
    decltype(&sys_temp_ioctl_set) set = nullptr;
};

// The record as the driver must see it, built from the rules by hand.
std::array<uint8_t, 24> expectedRecord(int32_t temperature, const std::string& name) {
    std::array<uint8_t, 24> r{};
    uint32_t t = static_cast<uint32_t>(temperature);
    for (int i = 0; i < 4; ++i)
        r[i] = static_cast<uint8_t>(t >> (8 * i));
    for (size_t i = 0; i < name.size() && i < 19; ++i)
        r[4 + i] = static_cast<uint8_t>(name[i]);
    return r;
}

TEST_F(SysTempIoctl, SendsEachValueAsOneWriteRequest) {
    struct Case {
        std::string name;
        int temperature;
    } cases[] = {
        {"", 0},
        {std::string(19, 'a'), 45000},
        {std::string(20, 'b'), -40},
        {"abcdefghijklmnopqrstuvwxy", INT_MIN},
        {"cpu", INT_MAX},
    };
    ASSERT_EQ(init(), 0);
    for (const Case& c : cases)
        EXPECT_EQ(set(c.name.c_str(), c.temperature), 0);
    auto calls = temp_driver::ioctls();
    ASSERT_EQ(calls.size(), std::size(cases));
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(calls[i].request, 0x4018DF00ul);
        EXPECT_EQ(calls[i].record, expectedRecord(cases[i].temperature, cases[i].name));
    }
    EXPECT_EQ(calls[1].record[23], 0); // 19 characters end with the NUL in the last byte
}

TEST_F(SysTempIoctl, DriverErrorIsReturnedAndLoggedWithTheWholeName) {
    const std::string name = "abcdefghijklmnopqrstuvwxy";
    ASSERT_EQ(init(), 0);
    for (int result : {-1, 5}) {
        temp_driver::setIoctlResult(result);
        EXPECT_EQ(set(name.c_str(), 30), result);
        EXPECT_TRUE(logged(ANDROID_LOG_DEBUG,
                           "Error setting " + name + " temperature: error=" + std::to_string(result) + "\n"));
    }
}

TEST_F(SysTempIoctl, SetBeforeInitNeverReachesTheDriver) {
    EXPECT_EQ(set("cpu", 40), -1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "System Temp IOCTL not initialized\n"));
    EXPECT_TRUE(temp_driver::ioctls().empty());
}

TEST_F(SysTempIoctl, NullNameIsRefused) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(set(nullptr, 40), -1);
    EXPECT_TRUE(temp_driver::ioctls().empty());
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Error setting temperature: no name given\n"));
}

TEST_F(SysTempIoctl, OpensTheNodeReadWriteOnce) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(temp_driver::lastOpenFlags(), O_RDWR); // read-write and no other flag
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(temp_driver::opens(), 1);
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "system temp ioctl already open\n"));
}

TEST_F(SysTempIoctl, AbsentNodeFailsAndTheNextInitRetries) {
    temp_driver::setNodeAbsent(true);
    EXPECT_EQ(init(), -1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR,
                       "sys_temp_ioctl_init: Error in opening IOCTL file [/dev/kvz_sys_temp]: -1\n"));
    EXPECT_EQ(set("cpu", 40), -1);
    EXPECT_TRUE(temp_driver::ioctls().empty());

    temp_driver::setNodeAbsent(false);
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(temp_driver::opens(), 2);
    EXPECT_EQ(set("cpu", 40), 0);
    EXPECT_EQ(temp_driver::ioctls().size(), 1u);
}

TEST_F(SysTempIoctl, RacingFirstInitsOpenOnce) {
    temp_driver::setOpenDelayMs(20); // keeps the first opener inside open() while the rest arrive
    std::vector<int> results(6, -2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = init(); });
    for (auto& t : threads)
        t.join();
    for (int r : results)
        EXPECT_EQ(r, 0);
    EXPECT_EQ(temp_driver::opens(), 1);
}

TEST_F(SysTempIoctl, SetsOnSeveralThreadsKeepTheirOwnRecordsWhileInitOpens) {
    const std::vector<std::string> names = {"cpu0", "gpu", "battery_pack_sensor_x", "skin"};
    constexpr int kSends = 50;
    std::vector<int> sent(names.size(), 0);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i)
        threads.emplace_back([&, i] {
            for (int k = 0; k < kSends; ++k)
                sent[i] += set(names[i].c_str(), static_cast<int>(1000 * i) - k) == 0;
        });
    EXPECT_EQ(init(), 0);
    for (auto& t : threads)
        t.join();

    auto calls = temp_driver::ioctls();
    std::vector<int> seen(names.size(), 0);
    for (const auto& call : calls) {
        int32_t t = 0;
        std::memcpy(&t, call.record.data(), sizeof t);
        size_t i = static_cast<size_t>((t + 999) / 1000); // temperatures 1000 * i - k, k < 50
        ASSERT_LT(i, names.size());
        EXPECT_EQ(call.record, expectedRecord(t, names[i]));
        ++seen[i];
    }
    EXPECT_EQ(seen, sent);
}

} // namespace
