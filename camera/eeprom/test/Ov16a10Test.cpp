// camcal_ov16a10 loaded as the camera stack loads it.
#include "CamcalHost.h"
#include "EepromImages.h"

#include <android_test.h>

#include <sys/stat.h>

#include <cstring>
#include <functional>

using namespace camcal_test;

namespace {

constexpr const char* kSerialWide = "/data/vendor/camera/serial_number_wide.bin";
constexpr const char* kSerialMain = "/data/vendor/camera/serial_number_main.bin";
constexpr const char* kIdMain = "/mnt/vendor/persist/camera/dualcal/module_id_main.bin";
constexpr const char* kIdWide = "/mnt/vendor/persist/camera/dualcal/module_id_wide.bin";
constexpr const char* kAecFile = "/mnt/vendor/persist/camera/dualcal/dual_cal_aec_data_wide.bin";
constexpr const char* kStereoFactory = "/mnt/vendor/persist/camera/dualcal/dual_cal_data_wide.bin";
constexpr const char* kStereoGolden = "/vendor/etc/camera/dual_golden_wide.bin";

class Ov16a10 : public LibraryFixture {
protected:
    Ov16a10() : LibraryFixture(CAMCAL_OV16A10_PATH) {}
    // Runs every image-reading formatter on buf; returns status words 0..4.
    std::vector<int32_t> runAll(const std::vector<uint8_t>& buf) {
        auto size = static_cast<uint32_t>(buf.size());
        mTable.formatManufacturing(buf.data(), size, &mMnf);
        mTable.formatWhiteBalance(buf.data(), size, &mWb);
        mTable.formatAutoFocus(buf.data(), size, &mAf);
        mTable.formatLensShading(buf.data(), size, &mLsc);
        mTable.formatPdaf(buf.data(), size, &mPdaf);
        std::vector<int32_t> s = status(mTable);
        return std::vector<int32_t>(s.begin(), s.begin() + 5);
    }

    ManufacturingInfo mMnf;
    WhiteBalanceData mWb;
    AFData mAf;
    LensShadingData mLsc;
    PdafData mPdaf;
};

TEST_F(Ov16a10, EntryTableSlots) {
    expectTable({{16, "zeb_ov16a10_format_lsc"},
                 {24, "zeb_ov16a10_format_wbdata"},
                 {32, "zeb_ov16a10_format_afdata"},
                 {40, "zeb_ov16a10_format_DualCameraCalData"},
                 {64, "zeb_ov16a10_format_Pellix_DualCameradata"},
                 {72, "zeb_ov16a10_format_pdaf_data"},
                 {80, "zeb_ov16a10_format_mnf_data"},
                 {88, "zeb_ov16a10_get_cal_status"}},
                {96});
}

TEST_F(Ov16a10, StatusBeforeAnyFormatter) {
    EXPECT_EQ(status(mTable), std::vector<int32_t>({-1, -1, -1, -1, -1, -1, -1, -1, 0, 0}));
    EXPECT_TRUE(logged("zeb_ov16a10_get_cal_status:"));
    EXPECT_TRUE(logged("[FACTORY] [ZEB_CALIBRATION] mnfStatus: NOT_AVAILABLE; wbStatus: NOT_AVAILABLE; afStatus: "
                       "NOT_AVAILABLE; lsStatus: NOT_AVAILABLE; pdafStatus: NOT_AVAILABLE; dualStatus:NOT_AVAILABLE; "
                       "oisStatus:NOT_AVAILABLE; stereoCalStatus:NOT_AVAILABLE"));
    EXPECT_FALSE(logged("ovPDCStatus"));
}

TEST_F(Ov16a10, GoldenImageDecodesEveryKind) {
    Image img = ov16a10Golden();
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>({0, 0, 0, 0, 0}));
    EXPECT_TRUE(logged("mnfStatus: OK; wbStatus: OK; afStatus: OK; lsStatus: OK; pdafStatus: OK; dualStatus:NOT_AVAILABLE"));

    EXPECT_STREQ(mMnf.moduleMaker, "Sunny");
    EXPECT_STREQ(mMnf.serialNumber, "00ab2233445566778899aabbccddeeff");
    EXPECT_STREQ(mMnf.tableRevision, "0x2");
    EXPECT_STREQ(mMnf.partNumber, "SC1234567A");
    EXPECT_STREQ(mMnf.actuator, "N/A");
    EXPECT_STREQ(mMnf.lens, "Largan");
    EXPECT_STREQ(mMnf.factoryId, "AB");
    EXPECT_STREQ(mMnf.manufacturingLine, "3");
    EXPECT_STREQ(mMnf.manufacturingDate, "2021/7/3");
    std::vector<uint8_t> serial;
    ASSERT_TRUE(mSandbox.readFile(kSerialWide, serial));
    EXPECT_EQ(serial, goldenSerial());
    struct stat st;
    ASSERT_EQ(stat(mSandbox.path(kSerialWide).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(mSandbox.exists("/data/vendor/camera/zeb_ov16a10_dump.bin"));

    EXPECT_EQ(mWb.valid, 1u);
    EXPECT_EQ(mWb.ratioCount, 3u);
    EXPECT_FLOAT_EQ(mWb.rOverG, 15000.0f / 16384.0f);
    EXPECT_FLOAT_EQ(mWb.bOverG, 17000.0f / 16384.0f);
    EXPECT_FLOAT_EQ(mWb.grOverGb, 0.5f); // far from golden, yet only R/G and B/G are bounded

    EXPECT_EQ(mAf.valid, 1u);
    EXPECT_EQ(mAf.macroCode, 600);
    EXPECT_EQ(mAf.infinityCode, 200);
    EXPECT_EQ(mAf.numberOfDistances, 4u);
    const uint32_t cm[4] = {100, 50, 200, 0};
    const uint16_t dac[4] = {300, 350, 250, 500};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(mAf.points[k].distanceCm, cm[k]) << k;
        EXPECT_EQ(mAf.points[k].code, dac[k]) << k;
    }
    EXPECT_FLOAT_EQ(mAf.macroMargin, 0.3f);
    EXPECT_FLOAT_EQ(mAf.infinityMargin, -0.3f);

    EXPECT_EQ(mLsc.valid, 1u);
    EXPECT_EQ(mLsc.channelFormat, 3u);
    EXPECT_EQ(mLsc.pointsPerTable, 221);
    EXPECT_EQ(mLsc.tables[0][0], 1024.0f);
    EXPECT_EQ(mLsc.tables[3][220], 65535.0f);
    for (size_t t = 0; t < 4; ++t)
        for (size_t k = 0; k < 221; ++k)
            ASSERT_EQ(mLsc.tables[t][k], static_cast<float>(shadingValue(t, k))) << t << "," << k;

    EXPECT_EQ(mPdaf.valid, 1u);
    EXPECT_EQ(mPdaf.version, 4); // whatever the image holds
    EXPECT_EQ(mPdaf.gainMapWidth, 17);
    EXPECT_EQ(mPdaf.gainMapHeight, 13);
    EXPECT_EQ(mPdaf.dccFactor, 12);
    EXPECT_EQ(mPdaf.dccWidth, 8);
    EXPECT_EQ(mPdaf.dccHeight, 6);
    for (size_t i = 0; i < 221; ++i) {
        ASSERT_EQ(mPdaf.leftGainMap[i], leftGain(i)) << i;
        ASSERT_EQ(mPdaf.rightGainMap[i], rightGain(i)) << i;
    }
    for (size_t i = 0; i < 48; ++i)
        ASSERT_EQ(mPdaf.dccMap[i], dccValue(i)) << i;
    EXPECT_TRUE(logged("pdaf version: 4, map wxh=17x13, dcc wxh=8x6 factor =12\n"));
}

TEST_F(Ov16a10, OneChangedByteFailsOnlyItsKind) {
    struct Case {
        size_t offset;
        size_t kind;
        const char* line;
    } cases[] = {
        {5, 0, "Invalid CRC"},       {50, 2, "Invalid CRC"},
        {90, 1, "Invalid CRC"},      {1131 + 10, 3, "LSC DATA CRC INVALID!!!"}, // inside table 2
        {2500, 4, "Invalid LRC CRC"},
    };
    for (const Case& c : cases) {
        load();
        android_test::clearLog();
        Image img = ov16a10Golden();
        img.bytes[c.offset] ^= 0x01;
        std::vector<int32_t> expected(5, 0);
        expected[c.kind] = 1;
        EXPECT_EQ(runAll(img.bytes), expected) << c.offset;
        EXPECT_EQ(loggedAt(c.line), ANDROID_LOG_ERROR) << c.offset;
    }
}

TEST_F(Ov16a10, WrongSizesLeaveRecordsUnfilled) {
    Image golden = ov16a10Golden();
    for (size_t size : {kOv16a10Size - 1, kOv16a10Size + 1, size_t(0)}) {
        std::vector<uint8_t> buf(size);
        std::copy(golden.bytes.begin(), golden.bytes.begin() + std::min(size, golden.bytes.size()), buf.begin());
        std::memset(&mMnf, 0x5A, sizeof mMnf);
        std::memset(&mWb, 0x5A, sizeof mWb);
        std::memset(&mLsc, 0x5A, sizeof mLsc);
        android_test::clearLog();
        EXPECT_EQ(runAll(buf), std::vector<int32_t>(5, 3)) << size;
        EXPECT_TRUE(logged("Invalid buffer size " + std::to_string(size) + ". Expected 6876.")) << size;
        EXPECT_TRUE(logged("zeb_ov16a10_format_pdaf_data:"));
        EXPECT_TRUE(logged("OTP DATA LENGTH INVALID!!!"));
        EXPECT_EQ(mMnf.moduleMaker[0], 0x5A);
        EXPECT_EQ(mWb.valid, 0u);
        EXPECT_EQ(mWb.ratioCount, 0x5A5A5A5Au);
        EXPECT_EQ(mLsc.valid, 0x5A5A5A5Au); // lens shading leaves the caller's record alone
        EXPECT_EQ(mAf.valid, 0u);
        EXPECT_EQ(mPdaf.valid, 0u);
    }
    EXPECT_FALSE(mSandbox.exists(kSerialWide));
}

TEST_F(Ov16a10, AllOnesImageWithValidCrcs) {
    // Largest values everywhere: dimensions and positions must be refused, not read past.
    Image img(kOv16a10Size, 0xFF);
    img.seal(6390, 6413);
    resealEeprom(img, false);
    std::vector<uint8_t> buf = img.bytes;
    EXPECT_EQ(runAll(buf), std::vector<int32_t>({0, 0, 2, 0, 3}));
    EXPECT_STREQ(mMnf.moduleMaker, "Unknown");
    EXPECT_STREQ(mMnf.actuator, "N/A");
    EXPECT_STREQ(mMnf.manufacturingDate, "20255/255/255");
    EXPECT_FLOAT_EQ(mWb.rOverG, 1.0f);
    EXPECT_EQ(mPdaf.gainMapWidth, 65535);
}

TEST_F(Ov16a10, NullImageOrRecordIsRefused) {
    Image img = ov16a10Golden();
    auto n = static_cast<uint32_t>(img.bytes.size());
    mTable.formatManufacturing(nullptr, n, &mMnf);
    mTable.formatWhiteBalance(img.bytes.data(), n, nullptr);
    mTable.formatAutoFocus(nullptr, n, &mAf);
    mTable.formatLensShading(img.bytes.data(), n, nullptr);
    mTable.formatPdaf(nullptr, n, &mPdaf);
    mTable.formatDualCameraAec(img.bytes.data(), n, nullptr);
    mTable.formatStereoCalibration(img.bytes.data(), n, nullptr);
    EXPECT_EQ(status(mTable), std::vector<int32_t>({3, 3, 3, 3, 3, 3, -1, 3, 0, 0}));
    EXPECT_TRUE(logged("Invalid argument, null image or record."));
    mTable.getCalibrationStatus(nullptr);
    EXPECT_TRUE(logged("Invalid argument, null status array."));
}

TEST_F(Ov16a10, ManufacturingIdentifiers) {
    struct Case {
        uint8_t actuator, lens, maker0, maker1;
        const char *actuatorText, *lensText, *makerText, *warn;
    } cases[] = {
        {0xFF, 0x21, 'O', 'F', "N/A", "Unknown", "OFilm", "unknown lens_id:33"},
        {0x01, 0, 'Q', 'T', "Unknown", "XuYe", "Qtech", "unknown actuator_id:1"},
        {0xFF, 32, 'X', 'Y', "N/A", "Sunnys", "Unknown", "unknown manufacturer_id:XY"},
        {0xFF, 224, 'S', 'U', "N/A", "Kolen", "Sunny", nullptr},
    };
    for (const Case& c : cases) {
        Image img = ov16a10Golden();
        img.bytes[11] = c.actuator;
        img.bytes[12] = c.lens;
        img.bytes[13] = c.maker0;
        img.bytes[14] = c.maker1;
        img.seal(0, 36);
        android_test::clearLog();
        mTable.formatManufacturing(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &mMnf);
        EXPECT_STREQ(mMnf.actuator, c.actuatorText);
        EXPECT_STREQ(mMnf.lens, c.lensText);
        EXPECT_STREQ(mMnf.moduleMaker, c.makerText);
        if (c.warn) {
            EXPECT_EQ(loggedAt(c.warn), ANDROID_LOG_WARN) << c.warn;
        } else {
            EXPECT_EQ(loggedAt("unknown"), -1);
        }
        EXPECT_EQ(status(mTable)[0], 0);
    }
}

TEST_F(Ov16a10, SerialFileOnlyAfterCrcPassesAndDumpOnDebug) {
    Image img = ov16a10Golden();
    img.bytes[30] ^= 0xFF;
    mTable.formatManufacturing(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &mMnf);
    EXPECT_EQ(status(mTable)[0], 1);
    EXPECT_FALSE(mSandbox.exists(kSerialWide));

    // The debug switch is read on every call and dumps even a short image.
    android_test::setProperty("persist.vendor.camera.cal.debug", "1");
    std::vector<uint8_t> shortImage(img.bytes.begin(), img.bytes.begin() + 100);
    mTable.formatManufacturing(shortImage.data(), 100, &mMnf);
    std::vector<uint8_t> dump;
    ASSERT_TRUE(mSandbox.readFile("/data/vendor/camera/zeb_ov16a10_dump.bin", dump));
    EXPECT_EQ(dump, shortImage);
    EXPECT_TRUE(logged("ov16a10_otp_dump_bin:"));
    EXPECT_EQ(status(mTable)[0], 3);
}

TEST_F(Ov16a10, WhiteBalanceLimits) {
    struct Case {
        uint16_t golden, unitRG, unitBG;
        uint8_t rgBelow;
        int32_t status;
    } cases[] = {
        {16384, 14336, 16384, 125, 0}, // exactly golden - 0.125
        {16384, 14335, 16384, 125, 2},
        {16384, 18432, 16384, 125, 0}, // exactly golden + 0.125
        {16384, 18433, 16384, 125, 2},
        {16384, 16384, 18433, 125, 2}, // B/G above
        {16384, 16384, 14335, 125, 2}, // B/G below
        {0, 0, 0, 125, 2},             // blank golden block would give NaN factors
    };
    for (const Case& c : cases) {
        Image img = ov16a10Golden();
        img.bytes[71] = c.rgBelow;
        img.put16(83, c.golden);
        img.put16(85, c.golden);
        img.put16(87, c.golden);
        img.put16(97, c.unitRG);
        img.put16(99, c.unitBG);
        img.seal(65, 107);
        std::memset(&mWb, 0x5A, sizeof mWb);
        android_test::clearLog();
        mTable.formatWhiteBalance(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &mWb);
        EXPECT_EQ(status(mTable)[1], c.status) << c.unitRG << "/" << c.unitBG;
        EXPECT_EQ(mWb.valid, c.status == 0 ? 1u : 0u);
        if (c.status == 0) {
            EXPECT_FLOAT_EQ(mWb.rOverG, c.unitRG / float(c.golden));
        } else {
            EXPECT_EQ(mWb.ratioCount, 0x5A5A5A5Au);
        }
    }
    EXPECT_TRUE(logged("goldenROverG or goldenBOverG or goldenGrOverGb are 0, risky of NaN."));
    EXPECT_TRUE(logged("Golden Limits R/G min: 0.125000, max: 0.125000, B/G min: 0.125000, max: 0.125000"));
}

TEST_F(Ov16a10, AutofocusPositionsAndDistancePoints) {
    Image img = ov16a10Golden();
    img.put16(45, 600 << 6); // infinity equal to macro
    img.seal(39, 62);
    mTable.formatAutoFocus(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &mAf);
    EXPECT_EQ(status(mTable)[2], 2);
    EXPECT_EQ(mAf.valid, 0u);
    EXPECT_TRUE(logged("Invalid values: InfPos:600, MacroPos:600"));

    Image bad = ov16a10Golden();
    bad.bytes[6400] ^= 0x40;
    std::memset(&mAf, 0, sizeof mAf);
    mTable.formatAutoFocus(bad.bytes.data(), static_cast<uint32_t>(bad.bytes.size()), &mAf);
    EXPECT_EQ(status(mTable)[2], 0);
    EXPECT_EQ(mAf.valid, 1u);
    EXPECT_EQ(mAf.numberOfDistances, 0u);
    EXPECT_EQ(mAf.points[0].distanceCm, 0u);
    EXPECT_EQ(loggedAt("Invalid AF SYNC CRC"), ANDROID_LOG_ERROR);
}

TEST_F(Ov16a10, PdafDimensions) {
    struct Case {
        uint16_t w, h, dw, dh;
        int32_t status;
    } cases[] = {
        {17, 13, 8, 6, 0}, {26, 1, 1, 1, 3}, {25, 20, 1, 1, 3}, {0, 0, 0, 0, 0},
        {65535, 65535, 65535, 65535, 3}, {1, 1, 65535, 65535, 3}, {25, 19, 20, 10, 0},
    };
    for (const Case& c : cases) {
        Image img = ov16a10Golden();
        img.put16(2022, c.w);
        img.put16(2024, c.h);
        img.put16(2914, c.dw);
        img.put16(2916, c.dh);
        img.seal(2017, 2909);
        std::memset(&mPdaf, 0x5A, sizeof mPdaf);
        android_test::clearLog();
        mTable.formatPdaf(img.bytes.data(), static_cast<uint32_t>(img.bytes.size()), &mPdaf);
        EXPECT_EQ(status(mTable)[4], c.status) << c.w << "x" << c.h << " " << c.dw << "x" << c.dh;
        EXPECT_EQ(mPdaf.valid, c.status == 0 ? 1u : 0u);
        EXPECT_EQ(mPdaf.gainMapWidth, c.w); // written before the check
        EXPECT_EQ(mPdaf.dccHeight, c.dh);
        if (c.status == 3) {
            EXPECT_EQ(mPdaf.leftGainMap[0], 0x5A5A);
            EXPECT_TRUE(logged("Invalid gain map/dcc " + std::to_string(c.w) + "x" + std::to_string(c.h)));
        }
        if (c.w == 0 && c.status == 0) {
            EXPECT_EQ(mPdaf.leftGainMap[0], 0x5A5A); // nothing copied
        }
    }
}

// Factory files of a calibrated pair; each case then breaks one of them.
struct DualFiles {
    std::vector<uint8_t> mainId = std::vector<uint8_t>(16, 0x11);
    std::vector<uint8_t> wideId = goldenSerial();
    std::vector<uint8_t> currentMain = std::vector<uint8_t>(16, 0x11);
    std::vector<uint8_t> currentWide = goldenSerial();
    std::vector<uint8_t> aec = {0x04, 0x00, 0x04, 0x00, 0x00, 100, 0x08, 0x00, 0x00, 200};
    std::vector<uint8_t> stereoFactory = std::vector<uint8_t>(2048, 0xF1);
    std::vector<uint8_t> stereoGolden = std::vector<uint8_t>(2048, 0x60);
    bool noCurrentMain = false, noStereoGolden = false;
};

class Ov16a10Dual : public Ov16a10 {
protected:
    static void install(const Sandbox& box, const DualFiles& f) {
        box.writeFile(kIdMain, f.mainId);
        box.writeFile(kIdWide, f.wideId);
        if (!f.noCurrentMain)
            box.writeFile(kSerialMain, f.currentMain);
        box.writeFile(kSerialWide, f.currentWide);
        box.writeFile(kAecFile, f.aec);
        box.writeFile(kStereoFactory, f.stereoFactory);
        if (!f.noStereoGolden)
            box.writeFile(kStereoGolden, f.stereoGolden);
    }
};

TEST_F(Ov16a10Dual, FactoryDataOnlyForTheCalibratedPair) {
    struct Case {
        const char* name;
        std::function<void(DualFiles&)> change;
        bool factoryAec;
        int stereo; // 0 factory, 1 golden, 2 none
    } cases[] = {
        {"calibrated pair", [](DualFiles&) {}, true, 0},
        {"replaced main module", [](DualFiles& f) { f.currentMain[15] ^= 1; }, false, 1},
        {"replaced wide module", [](DualFiles& f) { f.currentWide[0] ^= 1; }, false, 1},
        {"no main serial yet", [](DualFiles& f) { f.noCurrentMain = true; }, false, 1},
        {"short wide identity", [](DualFiles& f) { f.wideId.resize(15); }, false, 1},
        {"short AEC file", [](DualFiles& f) { f.aec.resize(9); }, false, 0},
        {"short factory blob", [](DualFiles& f) { f.stereoFactory.resize(2047); }, true, 1},
        {"mismatch, no golden blob",
         [](DualFiles& f) {
             f.currentMain[0] ^= 1;
             f.noStereoGolden = true;
         },
         false, 2},
        {"no golden blob, calibrated pair", [](DualFiles& f) { f.noStereoGolden = true; }, true, 0},
    };
    for (const Case& c : cases) {
        Sandbox box;
        android_test::setFsRoot(box.root());
        DualFiles f;
        c.change(f);
        install(box, f); // a fresh box per case, so no file of the previous case is left
        android_test::clearLog();

        DualCameraAecData aec;
        std::memset(&aec, 0x5A, sizeof aec);
        mTable.formatDualCameraAec(nullptr, 0, &aec);
        StereoCalibrationData stereo;
        std::memset(&stereo, 0x5A, sizeof stereo);
        mTable.formatStereoCalibration(nullptr, 0, &stereo);
        std::vector<int32_t> s = status(mTable);

        EXPECT_EQ(s[5], 0) << c.name;
        EXPECT_EQ(aec.valid, 1u) << c.name;
        EXPECT_EQ(aec.auxValue, 5000u) << c.name;
        EXPECT_EQ(aec.reserved4[0], 0) << c.name;
        if (c.factoryAec) {
            EXPECT_EQ(aec.brightnessRatio, 1.0f) << c.name;
            EXPECT_EQ(aec.referenceSlaveGain, 1.0f) << c.name;
            EXPECT_EQ(aec.referenceSlaveExpTime, 100.0f) << c.name;
            EXPECT_EQ(aec.referenceMasterGain, 2.0f) << c.name;
            EXPECT_EQ(aec.referenceMasterExpTime, 200.0f) << c.name;
        } else {
            EXPECT_EQ(aec.brightnessRatio, 0.96f) << c.name;
            EXPECT_EQ(aec.referenceSlaveGain, 1.0f) << c.name;
            EXPECT_EQ(aec.referenceSlaveExpTime, 92.2f) << c.name;
            EXPECT_EQ(aec.referenceMasterGain, 1.0f) << c.name;
            EXPECT_EQ(aec.referenceMasterExpTime, 87.88f) << c.name;
        }
        if (c.stereo == 2) {
            EXPECT_EQ(s[7], 3) << c.name;
            EXPECT_EQ(stereo.valid, 0) << c.name;
            EXPECT_EQ(stereo.size, 0u) << c.name;
            EXPECT_EQ(loggedAt("CANNOT load calibration data!!!"), ANDROID_LOG_ERROR);
        } else {
            EXPECT_EQ(s[7], 0) << c.name;
            EXPECT_EQ(stereo.valid, 1) << c.name;
            EXPECT_EQ(stereo.size, 2048u) << c.name;
            uint8_t expected = c.stereo == 0 ? 0xF1 : 0x60;
            EXPECT_EQ(stereo.data[0], expected) << c.name;
            EXPECT_EQ(stereo.data[2047], expected) << c.name;
            EXPECT_TRUE(logged("STEREODATA: valid:1, size:2048"));
        }
        EXPECT_EQ(loggedAt("module_id_flag is"), ANDROID_LOG_WARN);
    }
    android_test::setFsRoot(mSandbox.root());
}

TEST_F(Ov16a10Dual, MissingFilesFallBackToGolden) {
    DualCameraAecData aec;
    mTable.formatDualCameraAec(nullptr, 0, &aec);
    StereoCalibrationData stereo;
    mTable.formatStereoCalibration(nullptr, 0, &stereo);
    EXPECT_TRUE(logged("module_id_flag is 0 "));
    EXPECT_TRUE(logged("WARN: Loading golden AEC calibration data..."));
    EXPECT_EQ(loggedAt("WARN: Loading golden AEC calibration data..."), ANDROID_LOG_INFO);
    EXPECT_EQ(aec.referenceMasterExpTime, 87.88f);
    std::vector<int32_t> s = status(mTable);
    EXPECT_EQ(s[5], 0);
    EXPECT_EQ(s[7], 3);
    EXPECT_TRUE(logged("dualStatus:OK; oisStatus:NOT_AVAILABLE; stereoCalStatus:UNKNOWN_FAILURE"));

    install(mSandbox, DualFiles());
    android_test::clearLog();
    mTable.formatDualCameraAec(nullptr, 0, &aec);
    EXPECT_TRUE(logged("module_id_flag is 1 "));
    EXPECT_TRUE(logged("Loading factory AEC calibration data..."));
    EXPECT_TRUE(logged("brightnessRatio: 1.000000, referenceSlaveGain:1.000000, referenceSlaveExpTime:100.000000, "
                       "referenceMasterGain:2.000000, referenceMasterExpTime:200.000000"));
}

} // namespace
