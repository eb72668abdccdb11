// Drives sensordrv_s5k4h7 the way the camera stack does: dlopen by path, take the
// table from GetSensorLibraryAPIs and call through it.
#include <android_test.h>
#include <sensor_library.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace {

// The fixture puts these addresses into the register map, so a test can name them in its
// expectations. Each exposure value takes two byte writes, the high byte at the address and the
// low byte at address + 1. The line-timing registers 0x0342 and 0x0200 are written as plain
// numbers in the tests because the fixture's map does not supply them.
constexpr uint32_t kFrameLengthReg = 0x0340;
constexpr uint32_t kCoarseReg = 0x0202;
constexpr uint32_t kGain1Reg = 0x0204;
constexpr uint32_t kGain2Reg = 0x020E;

// The static handle opens the library once per process and is never closed, so function pointers
// taken from it stay valid from one test to the next. A failed dlopen gives null instead of a
// lookup on a null handle, and SetUp turns that into a failure carrying the dlerror text.
GetSensorLibraryAPIsFn entry() {
    static void* handle = dlopen(SENSORDRV_S5K4H7_PATH, RTLD_NOW | RTLD_LOCAL);
    return handle ? reinterpret_cast<GetSensorLibraryAPIsFn>(dlsym(handle, "GetSensorLibraryAPIs"))
                  : nullptr;
}

// table and list have no initialisers; SetUp gives them their contents before each test body runs.
// The map and request start zeroed, so a test that says nothing about them runs without long
// exposure and without extra map settings.
class SensorLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        GetSensorLibraryAPIsFn get = entry();
        ASSERT_NE(get, nullptr) << dlerror();
        // Zeroed first, so a slot that the entry leaves alone is null and is caught by the
        // assertions below.
        std::memset(&table, 0, sizeof table);
        get(&table);
        // A fatal failure in SetUp keeps the test body from running, so no test calls through a
        // null slot.
        ASSERT_NE(table.calculateExposure, nullptr);
        ASSERT_NE(table.fillExposureSettings, nullptr);
        ASSERT_NE(table.fillAutoWhiteBalanceSettings, nullptr);

        map.frameLengthAddr = kFrameLengthReg;
        map.coarseIntTimeAddr = kCoarseReg;
        map.gain1Addr = kGain1Reg;
        map.gain2Addr = kGain2Reg;
        request.registerMap = &map;
        request.frameLength = 0x1234;
        request.coarseIntTime = 0x0456;
        request.gainCode1 = 0x0100;
        request.gainCode2 = 0x0080;
        // The pattern shows later whether a refused call touched the list. Until a call succeeds,
        // count is 0xA5A5A5A5, so applied() and writes() may be used only after a success; earlier
        // they would run far past the settings.
        std::memset(&list, 0xA5, sizeof list);
        android_test::clearLog();
    }

    // The sensor's registers after applying the list in order: later writes win.
    std::map<uint32_t, uint32_t> applied() const {
        std::map<uint32_t, uint32_t> regs;
        for (uint32_t i = 0; i < list.count; ++i)
            regs[list.settings[i].address] = list.settings[i].data;
        return regs;
    }
    // Joins two byte writes, high byte first: 0x12 at the address and 0x34 at the next give
    // 0x1234. A missing half makes at() throw and fails the test, where operator[] on a plain map
    // would have read it as 0.
    static uint32_t pair(const std::map<uint32_t, uint32_t>& regs, uint32_t address) {
        return regs.at(address) << 8 | regs.at(address + 1);
    }
    // Looks at the raw list instead of applied(), for tests that must show that an address is
    // absent.
    bool writes(uint32_t address) const {
        for (uint32_t i = 0; i < list.count; ++i)
            if (list.settings[i].address == address)
                return true;
        return false;
    }

    SensorLibraryTable table;
    SensorRegisterMap map{};
    ExposureFillRequest request{};
    RegisterSettingList list;
};

// The table is filled with 0x5C so that bytes the entry must leave to the caller can be told from
// those it sets. The last call must simply return on a null table.
TEST_F(SensorLibrary, EntryFillsOnlyItsSlots) {
    SensorLibraryTable t;
    std::memset(&t, 0x5C, sizeof t);
    entry()(&t);
    EXPECT_EQ(t.versionMajor, 1u);
    EXPECT_EQ(t.versionMinor, 0u);
    // Compared with the table SetUp took, as two calls of the entry must hand out the same
    // functions.
    EXPECT_EQ(t.calculateExposure, table.calculateExposure);
    EXPECT_EQ(t.fillExposureSettings, table.fillExposureSettings);
    EXPECT_EQ(t.fillAutoWhiteBalanceSettings, table.fillAutoWhiteBalanceSettings);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&t);
    // A sample of the bytes outside the slots: 0 to 3 and 12 to 15 in full, then 32, 40 and 47
    // singly.
    for (size_t i : {0, 1, 2, 3, 12, 13, 14, 15, 32, 40, 47})
        EXPECT_EQ(bytes[i], 0x5C) << "byte " << i;
    entry()(nullptr);
}

// The analog gain is the request held to 1 to 16 and its code is that gain times 32, so codes run
// from 32 to 512. What analog gain cannot supply is left in remainingGain: 32 is held to 16 and
// leaves 32 / 16 = 2. For 3.3 the code is 105, which stands for 105 / 32 = 3.28125, and about
// 1.0057 remains. The digital gain stays at 1.0, code 256.
TEST_F(SensorLibrary, GainSplitsIntoAnalogCodeAndRemainder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float gain;
        uint32_t analogCode;
        float analog, remaining;
    } cases[] = {
        {8.0f, 256, 8.0f, 1.0f},
        {32.0f, 512, 16.0f, 2.0f},
        {0.5f, 32, 1.0f, 0.5f},
        {1.0f, 32, 1.0f, 1.0f},
        {16.0f, 512, 16.0f, 1.0f},
        {3.3f, 105, 3.28125f, 3.3f / 3.28125f}, // 105.6 truncated
        {-4.0f, 32, 1.0f, -4.0f},
        {inf, 512, 16.0f, inf},
    };
    for (const Case& c : cases) {
        ExposureInfo info{};
        // The second field is a marker that has to come back unchanged in passThrough.
        const ExposureRequest req{c.gain, 0xCAFE0001u};
        ASSERT_EQ(table.calculateExposure(&info, &req), 1) << c.gain;
        EXPECT_EQ(info.analogGainCode, c.analogCode) << c.gain;
        EXPECT_FLOAT_EQ(info.analogGain, c.analog) << c.gain;
        EXPECT_EQ(info.digitalGainCode, 256u) << c.gain;
        EXPECT_EQ(info.digitalGain, 1.0f) << c.gain;
        EXPECT_FLOAT_EQ(info.remainingGain, c.remaining) << c.gain;
        EXPECT_EQ(info.passThrough, 0xCAFE0001u) << c.gain;
    }

    // NaN must land on the lowest analog gain. The remainder is not compared, since NaN equals
    // nothing, itself included.
    ExposureInfo info{};
    const ExposureRequest req{nan, 7};
    ASSERT_EQ(table.calculateExposure(&info, &req), 1);
    EXPECT_EQ(info.analogGainCode, 32u);
    EXPECT_EQ(info.analogGain, 1.0f);
}

TEST_F(SensorLibrary, GainSplitRefusesNullPointers) {
    // Filled with a pattern so that the refusal with a valid info but no request can be seen to
    // leave it alone.
    ExposureInfo info;
    std::memset(&info, 0x33, sizeof info);
    const ExposureRequest req{8.0f, 1};
    EXPECT_EQ(table.calculateExposure(&info, nullptr), 0);
    EXPECT_EQ(table.calculateExposure(nullptr, &req), 0);
    EXPECT_EQ(info.analogGainCode, 0x33333333u);
}

// Twelve byte writes in a fixed order: frame length, coarse time, the two gains, then the line
// timing. A gain code of 0x12345 loses its top digit and is written as 0x23 and 0x45.
TEST_F(SensorLibrary, OrdinaryExposureWritesFrameCoarseGainsAndLineTiming) {
    request.gainCode1 = 0x12345; // only the low 16 bits reach the sensor
    request.exposureTimeNs = 1000000000; // a fixed long time counts only with the flag set
    ASSERT_EQ(table.fillExposureSettings(&list, &request), 1);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {kFrameLengthReg, 0x12}, {kFrameLengthReg + 1, 0x34}, {kCoarseReg, 0x04},
        {kCoarseReg + 1, 0x56},  {kGain1Reg, 0x23},           {kGain1Reg + 1, 0x45},
        {kGain2Reg, 0x00},       {kGain2Reg + 1, 0x80},       {0x0342, 0x0D},
        {0x0343, 0xFC},          {0x0200, 0x0D},              {0x0201, 0x6C},
    };
    // Fatal, because the loop below indexes the list by the expected size.
    ASSERT_EQ(list.count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const RegisterSetting& s = list.settings[i];
        EXPECT_EQ(s.address, want[i].first) << i;
        EXPECT_EQ(s.data, want[i].second) << i;
        EXPECT_EQ(s.addressWidth, 2u) << i;
        EXPECT_EQ(s.dataWidth, 1u) << i;
        EXPECT_EQ(s.control, 0u) << i;
    }
    EXPECT_TRUE(android_test::logContains("S5K4H7", "[S5K4H7][ZEB_LONG_EXPOSURE] isLongExposure = 0\n"));
}

TEST_F(SensorLibrary, FixedLongExposuresSetFrameAndCoarseFromTheTime) {
    // coarse = (t[us] * 272 - fine) / line, frame = coarse + 5, worked by hand.
    struct Case {
        // First row: 333333333 ns is 333333 us; times 272 is 90666576, less 3436 (0x0D6C) is
        // 90663140, and divided by 3580 (0x0DFC) gives 25324, so the frame is 25329. One second on
        // that short line would need 75976 lines, more than two bytes hold, which the 0xFFFC line
        // avoids with 4149.
        int64_t ns;
        uint32_t coarse, frame, lineLength, fine;
    } cases[] = {
        {333333333, 25324, 25329, 0x0DFC, 0x0D6C},
        {500000000, 37987, 37992, 0x0DFC, 0x0D6C},
        {1000000000, 4149, 4154, 0xFFFC, 0xFF6C},
        {2000000000, 8300, 8305, 0xFFFC, 0xFF6C},
        {3000000000, 12450, 12455, 0xFFFC, 0xFF6C},
        {4000000000, 16601, 16606, 0xFFFC, 0xFF6C},
        {6000000000, 24902, 24907, 0xFFFC, 0xFF6C},
        {8000000000, 33204, 33209, 0xFFFC, 0xFF6C},
        {12000000000, 49806, 49811, 0xFFFC, 0xFF6C},
    };
    for (const Case& c : cases) {
        request.isLongExposure = 1;
        request.exposureTimeNs = c.ns;
        // The log check below must find the line of this case, not one left by an earlier time.
        android_test::clearLog();
        ASSERT_EQ(table.fillExposureSettings(&list, &request), 1) << c.ns;
        EXPECT_EQ(list.count, 16u) << c.ns;
        // Checked through applied(), so an address written twice in the 16 writes counts with its
        // last value.
        const auto regs = applied();
        EXPECT_EQ(pair(regs, kFrameLengthReg), c.frame) << c.ns;
        EXPECT_EQ(pair(regs, kCoarseReg), c.coarse) << c.ns;
        EXPECT_EQ(pair(regs, 0x0342), c.lineLength) << c.ns;
        EXPECT_EQ(pair(regs, 0x0200), c.fine) << c.ns;
        EXPECT_EQ(pair(regs, kGain1Reg), 0x0100u) << c.ns;
        // pair() relies on this: a wider write would spill into the other half.
        for (uint32_t i = 0; i < list.count; ++i)
            EXPECT_EQ(list.settings[i].dataWidth, 1u) << c.ns << " write " << i;
        char line[160];
        std::snprintf(line, sizeof line,
                      "[S5K4H7][ZEB_LONG_EXPOSURE] [340]=0x%x, [202]=0x%x, [342]=0x%x, [200]=0x%x\n",
                      c.frame, c.coarse, c.lineLength, c.fine);
        EXPECT_TRUE(android_test::logContains("S5K4H7", line)) << line;
        EXPECT_TRUE(android_test::logContains("S5K4H7", "isLongExposure = 1\n"));
    }
}

TEST_F(SensorLibrary, OtherLongExposureTimesKeepTheRequestedFrameAndNoLineTiming) {
    // The times must match to the nanosecond: 333333334 gives the same 333333 us as the fixed time
    // 333333333 and still does not count. Eight writes remain, for frame, coarse time and the two
    // gains.
    for (int64_t ns : {int64_t(1500000000), int64_t(333333334), int64_t(5000000000), int64_t(0)}) {
        request.isLongExposure = 1;
        request.exposureTimeNs = ns;
        ASSERT_EQ(table.fillExposureSettings(&list, &request), 1) << ns;
        EXPECT_EQ(list.count, 8u) << ns;
        EXPECT_FALSE(writes(0x0342) || writes(0x0343) || writes(0x0200) || writes(0x0201)) << ns;
        EXPECT_EQ(pair(applied(), kFrameLengthReg), 0x1234u) << ns;
    }
}

TEST_F(SensorLibrary, MapSettingsGoBeforeAndAfterTheExposure) {
    // Ten is the largest count accepted on either side; BadRequestsWriteNothing shows 11 refused.
    map.preCount = 10;
    map.postCount = 10;
    for (uint32_t i = 0; i < 10; ++i) {
        // Clears the fields that the lines below do not set. Address, width, control and data then
        // differ enough from the exposure's own writes to show that each setting is carried over
        // as given.
        map.pre[i] = RegisterSetting{};
        map.pre[i].address = 0x3000 + i;
        map.pre[i].addressWidth = 2;
        map.pre[i].dataWidth = 2;
        map.pre[i].control = 40 + i;
        map.pre[i].data = 0x100 + i;
        map.post[i] = map.pre[i];
        map.post[i].address = 0x4000 + i;
        map.post[i].dataWidth = 1;
    }
    request.isLongExposure = 1;
    request.exposureTimeNs = 1000000000;
    ASSERT_EQ(table.fillExposureSettings(&list, &request), 1);
    // 10 before, 16 for a fixed long exposure and 10 after: indexes 0 to 9, 10 to 25 and 26 to 35.
    ASSERT_EQ(list.count, 36u);
    for (uint32_t i = 0; i < 10; ++i) {
        const RegisterSetting& pre = list.settings[i];
        const RegisterSetting& post = list.settings[26 + i];
        EXPECT_EQ(pre.address, 0x3000 + i);
        EXPECT_EQ(pre.dataWidth, 2u);
        EXPECT_EQ(pre.control, 40 + i);
        EXPECT_EQ(pre.data, 0x100 + i);
        EXPECT_EQ(post.address, 0x4000 + i);
        EXPECT_EQ(post.dataWidth, 1u);
        EXPECT_EQ(post.control, 40 + i);
    }
    EXPECT_EQ(list.settings[10].address, kFrameLengthReg);
    EXPECT_EQ(list.settings[25].address, 0x0201u);
}

TEST_F(SensorLibrary, BadRequestsWriteNothing) {
    struct Case {
        const char* what;
        uint32_t pre, post;
        bool nullMap;
    } cases[] = {
        {"11 settings before", 11, 0, false},
        {"11 settings after", 0, 11, false},
        {"huge count", 0xFFFFFFFF, 0, false},
        {"no register map", 0, 0, true},
    };
    for (const Case& c : cases) {
        map.preCount = c.pre;
        map.postCount = c.post;
        request.registerMap = c.nullMap ? nullptr : &map;
        android_test::clearLog();
        EXPECT_EQ(table.fillExposureSettings(&list, &request), 0) << c.what;
        // The list is not refilled between cases, so the pattern must survive all of them.
        EXPECT_EQ(list.count, 0xA5A5A5A5u) << c.what;
        EXPECT_EQ(list.settings[0].address, 0xA5A5A5A5u) << c.what;
        EXPECT_FALSE(android_test::logEntries().empty()) << c.what;
    }
    // The map is made valid again, so that the null pointer is the one reason left for refusing.
    request.registerMap = &map;
    map.preCount = map.postCount = 0;
    EXPECT_EQ(table.fillExposureSettings(nullptr, &request), 0);
    EXPECT_EQ(table.fillExposureSettings(&list, nullptr), 0);
    EXPECT_EQ(list.count, 0xA5A5A5A5u);
}

TEST_F(SensorLibrary, WhiteBalanceGainsBecome16BitCodes) {
    ASSERT_EQ(table.fillAutoWhiteBalanceSettings(&list, 1.0f, 1.5f, 2.0f), 1);
    ASSERT_EQ(list.count, 3u);
    // A code is the gain times 256, so 1.5 becomes 384. Each gain is one 16-bit write at one
    // address, unlike the byte pairs of an exposure.
    const uint32_t addr[3] = {0x0D12, 0x0D14, 0x0D16}, data[3] = {256, 384, 512};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list.settings[i].address, addr[i]);
        EXPECT_EQ(list.settings[i].data, data[i]);
        EXPECT_EQ(list.settings[i].addressWidth, 2u);
        EXPECT_EQ(list.settings[i].dataWidth, 2u);
        EXPECT_EQ(list.settings[i].control, 0u);
    }

    // 1.999 * 256 = 511.74 truncates; NaN and negative gains have no code above 0.
    ASSERT_EQ(table.fillAutoWhiteBalanceSettings(&list, 1.999f, -1.0f,
                                                 std::numeric_limits<float>::quiet_NaN()),
              1);
    EXPECT_EQ(list.settings[0].data, 511u);
    EXPECT_EQ(list.settings[1].data, 0u);
    EXPECT_EQ(list.settings[2].data, 0u);

    std::memset(&list, 0xA5, sizeof list);
    EXPECT_EQ(table.fillAutoWhiteBalanceSettings(nullptr, 1.0f, 1.0f, 1.0f), 0);
}

} // namespace
