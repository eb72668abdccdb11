// Shared routines of the calibration libraries: CRC-16, status names, argument
// checks, calibration files and text fields.
#include "CamcalHost.h"

#include "common/CalCommon.h"
#include "common/CalFormats.h"

#include <android_test.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>

using namespace camcal;
using namespace camcal_test;

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc16, PublishedCheckValues) {
    EXPECT_EQ(crc16Direct(kCheck, 9), 0xFEE8);    // CRC-16/BUYPASS
    EXPECT_EQ(crc16Reflected(kCheck, 9), 0xBB3D); // CRC-16/LHA
    EXPECT_EQ(refCrcDirect(kCheck, 9), 0xFEE8);
    EXPECT_EQ(refCrcReflected(kCheck, 9), 0xBB3D);
}

TEST(Crc16, AgreesWithReferenceOnRandomBlocks) {
    std::mt19937 rng(7);
    for (size_t n : {1u, 2u, 37u, 893u, 1768u}) {
        std::vector<uint8_t> b(n);
        for (uint8_t& v : b)
            v = static_cast<uint8_t>(rng());
        EXPECT_EQ(crc16Direct(b.data(), n), refCrcDirect(b.data(), n)) << n;
        EXPECT_EQ(crc16Reflected(b.data(), n), refCrcReflected(b.data(), n)) << n;
    }
}

TEST(Crc16, CheckAcceptsEitherStoredVariant) {
    struct Case {
        const char* name;
        uint32_t count;
        uint32_t expected;
        bool flipBit;
        int result;
    } cases[] = {
        {"direct", 9, 0xFEE8, false, 1},
        {"reflected", 9, 0xBB3D, false, 1},
        {"other value", 9, 0xFEE9, false, 0},
        {"flipped bit, direct", 9, 0xFEE8, true, 0},
        {"flipped bit, reflected", 9, 0xBB3D, true, 0},
        {"empty block, zero", 0, 0, false, 1},
        {"empty block, nonzero", 0, 1, false, 0},
    };
    for (const Case& c : cases) {
        uint8_t b[9];
        std::memcpy(b, kCheck, 9);
        if (c.flipBit)
            b[4] ^= 0x10;
        android_test::clearLog();
        EXPECT_EQ(check_crc16(b, c.count, c.expected), c.result) << c.name;
    }
    android_test::clearLog();
    check_crc16(kCheck, 9, 0xBB3D);
    EXPECT_TRUE(android_test::logContains("ZEB_CAL",
                                          "check_crc16:") &&
                android_test::logContains("ZEB_CAL", "REF_CRC 0xbb3d CALC CRC 0xfee8 CALC Reverse CRC 0xbb3d matches? 1"));
}

TEST(Crc16, BlockCrcIsTheBigEndianWordAfterTheBlock) {
    Image img(20);
    img.put(3, {1, 2, 3, 4, 5});
    img.seal(3, 7);
    EXPECT_TRUE(blockCrcValid(img.bytes.data(), 3, 7));
    img.seal(3, 7, true);
    EXPECT_TRUE(blockCrcValid(img.bytes.data(), 3, 7));
    std::swap(img.bytes[8], img.bytes[9]);
    EXPECT_FALSE(blockCrcValid(img.bytes.data(), 3, 7));
}

TEST(CalibrationStatus, NamesAndOutOfRange) {
    struct Case {
        int32_t value;
        const char* name;
    } cases[] = {{-1, "NOT_AVAILABLE"}, {0, "OK"},  {1, "CRC_FAILURE"}, {2, "LIMIT_FAILURE"},
                 {3, "UNKNOWN_FAILURE"}, {4, "UNKNOWN_FAILURE"}, {-2, "UNKNOWN_FAILURE"}};
    for (const Case& c : cases)
        EXPECT_STREQ(statusName(c.value), c.name) << c.value;
}

class CalFiles : public HostFixture {};

TEST_F(CalFiles, ReaderNeedsExactlyTheCount) {
    const std::string path = "/mnt/vendor/persist/camera/dualcal/x.bin";
    struct Case {
        size_t fileSize;
        int result;
        const char* line;
    } cases[] = {
        {17, 1, " /mnt/vendor/persist/camera/dualcal/x.bin:16: (OUT) success !"},
        {16, 1, "read calidata /mnt/vendor/persist/camera/dualcal/x.bin readSize = 16"},
        {15, 0, "Failed, truncate or other error when reading a file, /mnt/vendor/persist/camera/dualcal/x.bin "
                "readSize = 15."},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.fileSize);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i + 1);
        mSandbox.writeFile(path, bytes);
        android_test::clearLog();
        std::vector<uint8_t> buf(16, 0);
        EXPECT_EQ(read_data_from_file(path.c_str(), buf.data(), 16), c.result) << c.fileSize;
        EXPECT_TRUE(logged(c.line)) << c.fileSize;
        if (c.result) {
            EXPECT_EQ(buf, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
        }
    }
}

TEST_F(CalFiles, ReaderRefusesMissingFileAndNullArguments) {
    uint8_t buf[4];
    EXPECT_EQ(read_data_from_file("/vendor/etc/camera/none.bin", buf, 4), 0);
    EXPECT_TRUE(logged("Failed, truncate or other error when reading a file, /vendor/etc/camera/none.bin readSize = 0."));
    EXPECT_EQ(read_data_from_file(nullptr, buf, 4), 0);
    EXPECT_EQ(read_data_from_file("/vendor/etc/camera/none.bin", nullptr, 4), 0);
    EXPECT_TRUE(logged("read_data_from_file:"));
    EXPECT_TRUE(logged("Failed, invalid parameter when reading."));
}

TEST_F(CalFiles, WriterReplacesFileUnderCameraDir) {
    mSandbox.writeFile("/data/vendor/camera/d.bin", std::vector<uint8_t>(50, 9));
    const uint8_t data[] = {1, 2, 3};
    writeCameraFile("dump_fn", "d.bin", data, 3, false);
    std::vector<uint8_t> got;
    ASSERT_TRUE(mSandbox.readFile("/data/vendor/camera/d.bin", got));
    EXPECT_EQ(got, std::vector<uint8_t>({1, 2, 3}));
    EXPECT_TRUE(logged("dump_fn:"));
    EXPECT_TRUE(logged("start writing file"));
    EXPECT_TRUE(logged("  Writing to /data/vendor/camera/d.bin"));
    EXPECT_TRUE(logged("  end writing file"));
}

TEST_F(CalFiles, IdentityFileIsWorldReadable) {
    umask(077);
    const uint8_t data[16] = {0xAB};
    writeCameraFile("id_fn", "serial_number_wide.bin", data, 16, true);
    umask(022);
    struct stat st;
    ASSERT_EQ(stat(mSandbox.path("/data/vendor/camera/serial_number_wide.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(logged("  start writing file"));
}

TEST_F(CalFiles, MissingDirectoryIsLoggedAndSkipped) {
    android_test::setFsRoot(mSandbox.root() + "/nowhere");
    const uint8_t data[] = {1};
    writeCameraFile("dump_fn", "d.bin", data, 1, false);
    EXPECT_TRUE(logged("Cannot open file name: /data/vendor/camera/d.bin"));
    EXPECT_EQ(loggedAt("Cannot open file name"), ANDROID_LOG_ERROR);
}

TEST_F(CalFiles, FailedWriteIsLoggedAsError) {
    // A full device takes the open and the buffered write; the data never lands.
    ASSERT_EQ(symlink("/dev/full", mSandbox.path("/data/vendor/camera/full.bin").c_str()), 0);
    for (size_t count : {size_t(16), size_t(7432)}) {
        std::vector<uint8_t> data(count, 0x3C);
        android_test::clearLog();
        writeCameraFile("dump_fn", "full.bin", data.data(), count, false);
        EXPECT_EQ(loggedAt("Failed writing to /data/vendor/camera/full.bin"), ANDROID_LOG_ERROR) << count;
        EXPECT_TRUE(logged("  end writing file")) << count;
    }
}

TEST_F(CalFiles, DebugSwitchIsANonzeroInteger) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"0", false}, {"1", true}, {"7", true}, {"abc", false}};
    for (const Case& c : cases) {
        android_test::clearProperties();
        if (c.value)
            android_test::setProperty("persist.vendor.camera.cal.debug", c.value);
        EXPECT_EQ(debugPropertySet(), c.on) << (c.value ? c.value : "unset");
    }
}

class CalChecks : public HostFixture {};

TEST_F(CalChecks, SizeAndPointerChecksSetStatus3) {
    int32_t status = -1;
    EXPECT_TRUE(sizeValid("fmt", 100, 100, true, status));
    EXPECT_EQ(status, -1);
    EXPECT_FALSE(sizeValid("fmt", 99, 100, true, status));
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(logged("fmt:"));
    EXPECT_TRUE(logged("Invalid buffer size 99. Expected 100."));
    EXPECT_TRUE(logged("OTP DATA LENGTH INVALID!!!"));
    android_test::clearLog();
    EXPECT_FALSE(sizeValid("fmt", 0, 100, false, status));
    EXPECT_FALSE(logged("OTP DATA LENGTH INVALID!!!"));

    uint8_t b = 0;
    status = -1;
    EXPECT_TRUE(pointersValid("fmt", &b, &b, status));
    EXPECT_FALSE(pointersValid("fmt", nullptr, &b, status));
    EXPECT_EQ(status, 3);
    status = -1;
    EXPECT_FALSE(pointersValid("fmt", &b, nullptr, status));
    EXPECT_EQ(status, 3);
}

TEST_F(CalChecks, TextFieldThatDoesNotFitIsEmptied) {
    char field[kManufacturingFieldSize];
    fillField("fmt", field, "failed to fill lens id string", "%s", std::string(39, 'x').c_str());
    EXPECT_EQ(std::string(field), std::string(39, 'x'));
    EXPECT_FALSE(logged("failed to fill"));
    fillField("fmt", field, "failed to fill lens id string", "%s", std::string(40, 'x').c_str());
    EXPECT_EQ(field[0], '\0');
    EXPECT_EQ(loggedAt("failed to fill lens id string"), ANDROID_LOG_ERROR);
}

TEST_F(CalChecks, ManufacturingTexts) {
    ManufacturingInfo info;
    std::memset(&info, 0, sizeof info);
    const uint8_t date[] = {21, 7, 3};
    fillDate("fmt", &info, date);
    EXPECT_STREQ(info.manufacturingDate, "2021/7/3");
    const uint8_t serial[16] = {0x00, 0xAB, 0x0F, 0xF0};
    fillSerial("fmt", &info, serial, 16);
    EXPECT_STREQ(info.serialNumber, "00ab0ff0000000000000000000000000");
    fillSerial("fmt", &info, serial, 8);
    EXPECT_STREQ(info.serialNumber, "00ab0ff000000000");
    const uint8_t part[] = {'1', '2', '3', '4', '5', '6', '7', 'A'};
    fillPartNumber("fmt", &info, part);
    EXPECT_STREQ(info.partNumber, "SC1234567A");
    fillRevision("fmt", &info, 0x1F);
    EXPECT_STREQ(info.tableRevision, "0x1f");
    fillLine("fmt", &info, 200);
    EXPECT_STREQ(info.manufacturingLine, "200");
}

} // namespace
