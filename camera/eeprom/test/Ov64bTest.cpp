// camcal_ov64b loaded as the camera stack loads it.
#include "CamcalHost.h"
#include "EepromImages.h"

#include <android_test.h>

#include <cstdio>
#include <cstring>

using namespace camcal_test;

namespace {

constexpr const char* kSerialMain = "/data/vendor/camera/serial_number_main.bin";

class Ov64b : public LibraryFixture {
protected:
    Ov64b() : LibraryFixture(CAMCAL_OV64B_PATH) {}
    // Runs every image-reading formatter on buf; returns status words 0..4, 8, 9.
    std::vector<int32_t> runAll(const std::vector<uint8_t>& buf) {
        auto size = static_cast<uint32_t>(buf.size());
        mTable.formatManufacturing(buf.data(), size, &mMnf);
        mTable.formatWhiteBalance(buf.data(), size, &mWb);
        mTable.formatAutoFocus(buf.data(), size, &mAf);
        mTable.formatLensShading(buf.data(), size, &mLsc);
        mTable.formatPdaf(buf.data(), size, &mPdaf);
        mTable.formatOvPdc(buf.data(), size, &mPdc);
        mTable.formatOvXtalk(buf.data(), size, &mXtalk);
        std::vector<int32_t> s = status(mTable);
        return {s[0], s[1], s[2], s[3], s[4], s[8], s[9]};
    }

    ManufacturingInfo mMnf;
    WhiteBalanceData mWb;
    AFData mAf;
    LensShadingData mLsc;
    PdafData mPdaf;
    SensorSettingList mPdc;
    SensorSettingList mXtalk;
};

void expectWrite(const RegisterWrite& w, uint32_t address, uint32_t value, bool last, const char* what) {
    EXPECT_EQ(w.address, address) << what;
    EXPECT_EQ(w.dataCount, 1u) << what;
    ASSERT_NE(w.data, nullptr) << what;
    EXPECT_EQ(*w.data, value) << what;
    EXPECT_EQ(w.addressWidth, 2u) << what;
    EXPECT_EQ(w.dataWidth, 1u) << what;
    EXPECT_EQ(w.operation, 0u) << what;
    EXPECT_EQ(w.control, 0u) << what;
    EXPECT_EQ(w.settleDelay, last ? 100000u : 0u) << what;
    for (uint8_t b : w.reserved0)
        EXPECT_EQ(b, 0) << what;
}

TEST_F(Ov64b, EntryTableSlots) {
    expectTable({{16, "zeb_ov64b_format_lsc"},
                 {24, "zeb_ov64b_format_wbdata"},
                 {32, "zeb_ov64b_format_afc"},
                 {48, "zeb_ov64b_format_ovpdc"},
                 {56, "zeb_ov64b_format_ovxtalk"},
                 {72, "zeb_ov64b_format_pdaf"},
                 {80, "zeb_ov64b_format_mnf_data"},
                 {88, "zeb_ov64b_get_cal_status"}},
                {});
    EXPECT_EQ(mLib->symbol("ov64b_otp_dump_bin"), nullptr); // internal
}

TEST_F(Ov64b, StatusBeforeAnyFormatter) {
    EXPECT_EQ(status(mTable), std::vector<int32_t>({-1, -1, -1, -1, -1, -1, -1, -1, 0, 0}));
    EXPECT_TRUE(logged("zeb_ov64b_get_cal_status:"));
    EXPECT_TRUE(logged("stereoCalStatus:NOT_AVAILABLE; ovPDCStatus:OK; ovXtalkStatus:OK"));
}

TEST_F(Ov64b, GoldenImageDecodesEveryKind) {
    Image img = ov64bGolden();
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>(7, 0));

    EXPECT_STREQ(mMnf.moduleMaker, "Sunny");
    EXPECT_STREQ(mMnf.serialNumber, "00ab2233445566778899aabbccddeeff");
    EXPECT_STREQ(mMnf.tableRevision, "0x2");
    EXPECT_STREQ(mMnf.partNumber, "SC1234567A");
    EXPECT_STREQ(mMnf.manufacturingLine, "3");
    EXPECT_STREQ(mMnf.manufacturingDate, "2021/7/3");
    EXPECT_STREQ(mMnf.actuator, "");
    EXPECT_STREQ(mMnf.lens, "");
    EXPECT_STREQ(mMnf.factoryId, "");
    std::vector<uint8_t> serial;
    ASSERT_TRUE(mSandbox.readFile(kSerialMain, serial));
    EXPECT_EQ(serial, goldenSerial());

    EXPECT_EQ(mWb.valid, 1u);
    EXPECT_FLOAT_EQ(mWb.rOverG, 15000.0f / 16384.0f);
    EXPECT_FLOAT_EQ(mWb.bOverG, 17000.0f / 16384.0f);

    EXPECT_EQ(mAf.valid, 1u);
    EXPECT_EQ(mAf.macroCode, 600);
    EXPECT_EQ(mAf.infinityCode, 200);
    EXPECT_EQ(mAf.numberOfDistances, 4u);
    EXPECT_EQ(mAf.points[0].distanceCm, 100u); // 1005 tenths
    EXPECT_EQ(mAf.points[3].code, 500);
    EXPECT_FLOAT_EQ(mAf.macroMargin, 0.15f);
    EXPECT_FLOAT_EQ(mAf.infinityMargin, -0.1f);

    EXPECT_EQ(mLsc.valid, 1u);
    EXPECT_EQ(mLsc.tables[0][0], 1024.0f);
    EXPECT_EQ(mLsc.tables[2][5], static_cast<float>(shadingValue(2, 5)));
    EXPECT_EQ(mLsc.tables[3][220], 65535.0f);

    EXPECT_EQ(mPdaf.valid, 1u);
    EXPECT_EQ(mPdaf.version, 7); // read from the image on this module
    EXPECT_EQ(mPdaf.gainMapWidth, 17);
    EXPECT_EQ(mPdaf.rightGainMap[220], rightGain(220));
    EXPECT_EQ(mPdaf.dccMap[47], dccValue(47));
    EXPECT_TRUE(logged("[pdaf mode] DCC cal mode: 0x1; Gain cal mode: 0x2; pdaf orientation: 0x3"));
    EXPECT_TRUE(logged("pdaf version: 7, map wxh=17x13, dcc wxh=8x6 factor =12"));
    EXPECT_FALSE(logged("factor =12\n"));
}

TEST_F(Ov64b, RegisterLists) {
    Image img = ov64bGolden();
    img.bytes[7124 + 5] = 0xAB;
    img.seal(7124, 7411);
    runAll(img.bytes);

    ASSERT_EQ(mPdc.valid, 1u);
    ASSERT_EQ(mPdc.count, 290u);
    const RegisterWrite* p = mPdc.writes;
    expectWrite(p[0], 0x5000, 0xFD, false, "pdc first");
    for (uint32_t i = 0; i < 288; ++i)
        expectWrite(p[1 + i], 0x5F80 + i, img.bytes[6402 + i], false, "pdc payload");
    EXPECT_EQ(p[288].address, 0x609Fu);
    expectWrite(p[289], 0x5000, 0xFF, true, "pdc last");

    ASSERT_EQ(mXtalk.valid, 1u);
    ASSERT_EQ(mXtalk.count, 292u);
    const RegisterWrite* x = mXtalk.writes;
    expectWrite(x[0], 0x5000, 0xF7, false, "xtalk first");
    expectWrite(x[1], 0x5A02, 0x0E, false, "xtalk second");
    expectWrite(x[7], 0x5A45, 0xAB, false, "xtalk eighth");
    for (uint32_t i = 0; i < 288; ++i)
        expectWrite(x[2 + i], 0x5A40 + i, img.bytes[7124 + i], false, "xtalk payload");
    EXPECT_EQ(x[289].address, 0x5B5Fu);
    expectWrite(x[290], 0x5000, 0xFF, false, "xtalk before last");
    expectWrite(x[291], 0x5A02, 0x0F, true, "xtalk last");
}

TEST_F(Ov64b, BadOvPdcCrcLeavesCrosstalkAlone) {
    Image img = ov64bGolden();
    mTable.formatOvXtalk(img.bytes.data(), kOv64bSize, &mXtalk);
    const RegisterWrite* xtalk = mXtalk.writes;
    uint32_t eighth = *xtalk[7].data;
    img.bytes[6500] ^= 0x01;
    std::memset(&mPdc, 0x5A, sizeof mPdc);
    mTable.formatOvPdc(img.bytes.data(), kOv64bSize, &mPdc);
    std::vector<int32_t> s = status(mTable);
    EXPECT_EQ(s[8], 1);
    EXPECT_EQ(s[9], 0);
    EXPECT_EQ(mPdc.valid, 0u);
    EXPECT_EQ(mPdc.count, 0u);
    EXPECT_EQ(mPdc.writes, nullptr);
    EXPECT_EQ(mXtalk.writes, xtalk);
    EXPECT_EQ(*xtalk[7].data, eighth);
    EXPECT_EQ(loggedAt("OVPDC DATA CRC INVALID!!!"), ANDROID_LOG_ERROR);
}

TEST_F(Ov64b, OneChangedByteFailsOnlyItsKind) {
    struct Case {
        size_t offset;
        size_t kind; // index into runAll's result
        const char* line;
    } cases[] = {
        {5, 0, "Invalid mnf CRC"}, {90, 1, "Invalid CRC"},          {50, 2, "Invalid CRC"},
        {1500, 3, "LSC DATA CRC INVALID!!!"}, {2100, 4, "Invalid lrc CRC"}, {3000, 4, "Invalid dcc CRC"},
        {7000, 5, "OVPDC DATA CRC INVALID!!!"}, {7300, 6, "OVXTALK DATA CRC INVALID!!!"},
    };
    for (const Case& c : cases) {
        load();
        android_test::clearLog();
        Image img = ov64bGolden();
        img.bytes[c.offset] ^= 0x80;
        std::vector<int32_t> expected(7, 0);
        expected[c.kind] = 1;
        EXPECT_EQ(runAll(img.bytes), expected) << c.offset;
        EXPECT_EQ(loggedAt(c.line), ANDROID_LOG_ERROR) << c.offset;
    }
}

TEST_F(Ov64b, SerialFileWrittenEvenWhenCrcFails) {
    Image img = ov64bGolden();
    img.bytes[2] ^= 0x01;
    std::memset(&mMnf, 0x5A, sizeof mMnf);
    mTable.formatManufacturing(img.bytes.data(), kOv64bSize, &mMnf);
    EXPECT_EQ(status(mTable)[0], 1);
    std::vector<uint8_t> serial;
    ASSERT_TRUE(mSandbox.readFile(kSerialMain, serial));
    EXPECT_EQ(serial, goldenSerial());
    EXPECT_EQ(mMnf.moduleMaker[0], 0); // cleared first
    EXPECT_EQ(mMnf.serialNumber[0], 0);
    EXPECT_TRUE(logged("ov64b_otp_dump_bin:"));
}

TEST_F(Ov64b, UnknownMakerAndSpellings) {
    struct Case {
        char c0, c1;
        const char* name;
    } cases[] = {{'O', 'F', "Ofilm"}, {'Q', 'T', "QTech"}, {'S', 'U', "Sunny"}, {'Z', 'Z', "Unknown"}};
    for (const Case& c : cases) {
        Image img = ov64bGolden();
        img.bytes[13] = static_cast<uint8_t>(c.c0);
        img.bytes[14] = static_cast<uint8_t>(c.c1);
        img.seal(0, 36);
        android_test::clearLog();
        mTable.formatManufacturing(img.bytes.data(), kOv64bSize, &mMnf);
        EXPECT_STREQ(mMnf.moduleMaker, c.name);
    }
    EXPECT_EQ(loggedAt("unknown manufacturer_id"), ANDROID_LOG_WARN);
    EXPECT_FALSE(logged("unknown manufacturer_id:"));
}

TEST_F(Ov64b, DebugSwitchIsReadWhenTheTableIsFilled) {
    Image img = ov64bGolden();
    runAll(img.bytes);
    EXPECT_FALSE(mSandbox.exists("/data/vendor/camera/zeb_ov64b_dump.bin"));
    android_test::setProperty("persist.vendor.camera.cal.debug", "1");
    runAll(img.bytes);
    EXPECT_FALSE(mSandbox.exists("/data/vendor/camera/zeb_ov64b_dump.bin")); // switch not read yet
    mTable = mLib->table();
    runAll(img.bytes);
    struct Dump {
        const char* path;
        size_t offset, size;
    } dumps[] = {
        {"/data/vendor/camera/zeb_ov64b_dump.bin", 0, kOv64bSize},
        {"/data/vendor/camera/ov64b_ovpdc.bin", 6402, 720},
        {"/data/vendor/camera/ov64b_ovxtalk.bin", 7124, 288},
    };
    for (const Dump& d : dumps) {
        std::vector<uint8_t> got;
        ASSERT_TRUE(mSandbox.readFile(d.path, got)) << d.path;
        EXPECT_EQ(got, std::vector<uint8_t>(img.bytes.begin() + d.offset, img.bytes.begin() + d.offset + d.size))
            << d.path;
    }

    // Once on, the switch stays on for the life of the library.
    android_test::setProperty("persist.vendor.camera.cal.debug", "0");
    mTable = mLib->table();
    std::remove(mSandbox.path(dumps[0].path).c_str());
    runAll(img.bytes);
    EXPECT_TRUE(mSandbox.exists(dumps[0].path));
}

TEST_F(Ov64b, MissingCameraDirectoryOnlyLogsEachFile) {
    android_test::setProperty("persist.vendor.camera.cal.debug", "1");
    mTable = mLib->table();
    android_test::setFsRoot(mSandbox.root() + "/nowhere");
    Image img = ov64bGolden();
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>(7, 0));
    for (const char* name : {"zeb_ov64b_dump.bin", "serial_number_main.bin", "ov64b_ovpdc.bin", "ov64b_ovxtalk.bin"})
        EXPECT_EQ(loggedAt(std::string("Cannot open file name: /data/vendor/camera/") + name), ANDROID_LOG_ERROR)
            << name;
    EXPECT_STREQ(mMnf.serialNumber, "00ab2233445566778899aabbccddeeff");
    EXPECT_EQ(mPdc.count, 290u);
    EXPECT_EQ(mXtalk.count, 292u);
    android_test::setFsRoot(mSandbox.root());
}

TEST_F(Ov64b, AutofocusFailuresKeepDistancePoints) {
    Image img = ov64bGolden();
    img.put16(45, 700 << 6);
    img.seal(39, 62, true);
    mTable.formatAutoFocus(img.bytes.data(), kOv64bSize, &mAf);
    EXPECT_EQ(status(mTable)[2], 2);
    EXPECT_EQ(mAf.valid, 0u);
    EXPECT_EQ(mAf.numberOfDistances, 4u);
    EXPECT_EQ(mAf.macroCode, 0);
    EXPECT_TRUE(logged("Invalid values: macroPos:600, InfPos:700"));
}

TEST_F(Ov64b, WrongSizesClearRecords) {
    Image golden = ov64bGolden();
    for (size_t size : {kOv64bSize - 1, kOv64bSize + 1, size_t(0)}) {
        std::vector<uint8_t> buf(size);
        std::copy(golden.bytes.begin(), golden.bytes.begin() + std::min(size, golden.bytes.size()), buf.begin());
        for (void* r : {static_cast<void*>(&mMnf), static_cast<void*>(&mWb), static_cast<void*>(&mAf),
                        static_cast<void*>(&mLsc), static_cast<void*>(&mPdaf), static_cast<void*>(&mPdc),
                        static_cast<void*>(&mXtalk)})
            std::memset(r, 0x5A, 24);
        android_test::clearLog();
        EXPECT_EQ(runAll(buf), std::vector<int32_t>(7, 3)) << size;
        EXPECT_TRUE(logged("Invalid buffer size " + std::to_string(size) + ". Expected 7432.")) << size;
        EXPECT_TRUE(logged("zeb_ov64b_format_ovxtalk:"));
        EXPECT_EQ(mMnf.moduleMaker[0], 0);
        EXPECT_EQ(mWb.ratioCount, 0u);
        EXPECT_EQ(mAf.macroCode, 0);
        EXPECT_EQ(mLsc.channelFormat, 0u);
        EXPECT_EQ(mPdaf.version, 0);
        EXPECT_EQ(mPdc.writes, nullptr);
        EXPECT_EQ(mXtalk.count, 0u);
    }
    EXPECT_FALSE(mSandbox.exists(kSerialMain));
}

TEST_F(Ov64b, AllOnesImageWithValidCrcs) {
    Image img(kOv64bSize, 0xFF);
    img.seal(6390, 7121);
    img.seal(7124, 7411);
    resealEeprom(img, true);
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>({0, 0, 2, 0, 3, 0, 0}));
    EXPECT_EQ(mAf.numberOfDistances, 4u);
    EXPECT_EQ(mAf.points[3].distanceCm, 6553u);
    EXPECT_EQ(*mXtalk.writes[100].data, 0xFFu);
}

TEST_F(Ov64b, PdafDccBounds) {
    struct Case {
        uint16_t dw, dh;
        int32_t status;
    } cases[] = {{8, 6, 0}, {200, 1, 0}, {201, 1, 3}, {65535, 65535, 3}, {0, 65535, 0}};
    for (const Case& c : cases) {
        Image img = ov64bGolden();
        img.put16(2914, c.dw);
        img.put16(2916, c.dh);
        img.seal(2912, 3013);
        mTable.formatPdaf(img.bytes.data(), kOv64bSize, &mPdaf);
        EXPECT_EQ(status(mTable)[4], c.status) << c.dw << "x" << c.dh;
        EXPECT_EQ(mPdaf.dccWidth, c.dw);
    }
}

} // namespace
