// camcal_s5k4h7 loaded as the camera stack loads it; page choices live per load,
// so every case that depends on them loads its own copy of the library.
#include "CamcalHost.h"
#include "EepromImages.h"

#include <android_test.h>

#include <cstdio>
#include <cstring>
#include <functional>

using namespace camcal_test;

namespace {

class S5k4h7 : public LibraryFixture {
protected:
    S5k4h7() : LibraryFixture(CAMCAL_S5K4H7_PATH) {}
    // Status words mnf, wb, ls after running the three formatters.
    std::vector<int32_t> runAll(const std::vector<uint8_t>& buf) {
        auto size = static_cast<uint32_t>(buf.size());
        mTable.formatManufacturing(buf.data(), size, &mMnf);
        mTable.formatWhiteBalance(buf.data(), size, &mWb);
        mTable.formatLensShading(buf.data(), size, &mLsc);
        std::vector<int32_t> s = status(mTable);
        // Slot 2 is the autofocus status, which this module doesn't have, so lens shading moves
        // from slot 3 to index 2 of the result. Kind::statusIndex counts in this shortened form.
        return {s[0], s[1], s[3]};
    }

    ManufacturingInfo mMnf;
    WhiteBalanceData mWb;
    LensShadingData mLsc;
};

TEST_F(S5k4h7, EntryTableSlots) {
    expectTable({{16, "s5k4h7_front_otp_format_lsc"},
                 {24, "s5k4h7_front_otp_format_wbdata"},
                 {80, "s5k4h7_front_otp_format_mnf_data"},
                 {88, "s5k4h7_front_otp_get_cal_status"}},
                {32});
}

TEST_F(S5k4h7, StatusBeforeAnyFormatter) {
    // Minus 1 marks a kind whose formatter has not run. After a run its slot holds 0 for success,
    // 1 or 2 for data that can't be used, and 3 for refused arguments.
    EXPECT_EQ(status(mTable), std::vector<int32_t>({-1, -1, -1, -1, -1, -1, -1, -1, 0, 0}));
    EXPECT_TRUE(logged("s5k4h7_front_otp_get_cal_status:"));
    EXPECT_TRUE(logged("stereoCalStatus:NOT_AVAILABLE"));
    EXPECT_FALSE(logged("ovPDCStatus"));
    EXPECT_TRUE(logged("Page index - Mnf:0, LightSource:0, WBC:0, LSC:0"));
}

TEST_F(S5k4h7, GoldenImageDecodesEveryKind) {
    Image img = s5k4h7Golden();
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>({0, 0, 0}));
    EXPECT_EQ(status(mTable)[2], -1); // no autofocus on this module
    EXPECT_STREQ(mMnf.moduleMaker, "OFilm");
    EXPECT_STREQ(mMnf.serialNumber, "00ab010203040500");
    EXPECT_STREQ(mMnf.tableRevision, "0x3");
    EXPECT_STREQ(mMnf.partNumber, "SC4H7FRONT");
    EXPECT_STREQ(mMnf.lens, "Sunny 3557A");
    EXPECT_STREQ(mMnf.factoryId, "ZJ");
    EXPECT_STREQ(mMnf.manufacturingLine, "1");
    EXPECT_STREQ(mMnf.manufacturingDate, "2022/12/31");
    EXPECT_TRUE(logged("serialNumber=00ab010203040500"));
    EXPECT_FALSE(mSandbox.exists("/data/vendor/camera/zeb_s5k4h7_front_dump.bin"));

    EXPECT_EQ(mWb.valid, 1u);
    EXPECT_EQ(mWb.ratioCount, 3u);
    EXPECT_FLOAT_EQ(mWb.rOverG, 15000.0f / 16384.0f);
    EXPECT_FLOAT_EQ(mWb.bOverG, 17000.0f / 16384.0f);
    EXPECT_FLOAT_EQ(mWb.grOverGb, 0.5f);
    EXPECT_TRUE(logged("Factor R/G"));

    EXPECT_EQ(mLsc.valid, 1u);
    EXPECT_EQ(mLsc.channelFormat, 3u);
    EXPECT_EQ(mLsc.pointsPerTable, 221);
    EXPECT_EQ(mLsc.tables[0][0], 1024.0f);
    EXPECT_EQ(mLsc.tables[0][1], 0.0f); // page 0
    EXPECT_EQ(mLsc.tables[3][220], 65535.0f);
    // Table 0 stays out of this loop because its second point carries the page number, which the
    // page tests read to see where the data came from.
    for (size_t t = 1; t < 4; ++t)
        for (size_t k = 0; k < 221; ++k)
            ASSERT_EQ(mLsc.tables[t][k], static_cast<float>(shadingValue(t, k))) << t << "," << k;
    EXPECT_TRUE(logged("Page index - Mnf:0, LightSource:0, WBC:0, LSC:0"));
}

// Page-relative byte that breaks each kind's block on page p without touching the others.
struct Kind {
    const char* name;
    size_t statusIndex;  // in runAll's result
    int32_t noneStatus;  // when no page is usable
    // The byte must lie in the checked part of one block only. If it touched another kind's block,
    // runAll would report a second failure and the comparison with expectedAll would fail.
    size_t breakOffset;  // page-relative
    bool lscPage;
    const char* pageLabel;
};
// Light source and white balance both come from formatWhiteBalance and share status index 1, so
// the failure value separates them: 2 for light source, 1 for white balance.
const Kind kKinds[] = {
    {"manufacturing", 0, 1, 10, false, "Mnf:"},
    {"light source", 1, 2, 40, false, "LightSource:"},
    {"white balance", 1, 1, 100, false, "WBC:"},
    {"lens shading", 2, 1, 900, true, "LSC:"},
};

// Flips one bit and leaves the stored CRC as it was, so the block no longer matches it. A second
// call for the same kind and page would flip the bit back and repair the block.
void breakPage(Image& img, const Kind& k, int p) {
    size_t base = k.lscPage ? kS5kLscPage[p] : kS5kInfoPage[p];
    img.bytes[base + k.breakOffset] ^= 0x01;
}

// Runs each kind against each damage. Pages are tried from 0 upwards and the outcome is kept,
// including the outcome that none will do, which is logged as index 3.
TEST_F(S5k4h7, FirstUsablePageIsChosenOncePerLoad) {
    struct Case {
        const char* name;
        std::function<void(Image&, const Kind&)> damage;
        int page;
    } cases[] = {
        {"all valid", [](Image&, const Kind&) {}, 0},
        {"page 0 bad CRC", [](Image& i, const Kind& k) { breakPage(i, k, 0); }, 1},
        {"page 0 bad CRC, page 1 unflagged",
         [](Image& i, const Kind& k) {
             breakPage(i, k, 0);
             // Byte 0 flags the whole page, whichever block is asked for.
             i.bytes[k.lscPage ? kS5kLscPage[1] : kS5kInfoPage[1]] = 0x00;
         },
         2},
        {"no page usable",
         [](Image& i, const Kind& k) {
             for (int p = 0; p < 3; ++p)
                 breakPage(i, k, p);
         },
         3},
    };
    for (const Kind& k : kKinds) {
        for (const Case& c : cases) {
            // A new load forgets the page chosen in the previous case; without it that choice
            // would decide this one.
            load();
            android_test::clearLog();
            Image img = s5k4h7Golden();
            c.damage(img, k);
            std::vector<int32_t> s = runAll(img.bytes);
            std::string label = std::string(k.name) + ", " + c.name;
            int32_t expected = c.page == 3 ? k.noneStatus : 0;
            std::vector<int32_t> expectedAll(3, 0); // the other kinds are untouched
            expectedAll[k.statusIndex] = expected;
            EXPECT_EQ(s, expectedAll) << label;
            EXPECT_TRUE(logged(k.pageLabel + std::to_string(c.page))) << label;

            // A later image with every page valid is judged by the first choice.
            Image fresh = s5k4h7Golden();
            // After a choice of page 1 or 2, page 0 is valid again here but must not be used.
            // After no page was usable, even this undamaged image keeps the failure status.
            std::vector<int32_t> again = runAll(fresh.bytes);
            EXPECT_EQ(again, expectedAll) << label << " (again)";
            if (c.page == 3)
                continue;
            // The data shows which page it came from: page 2 gives line "3", shading point 2 and a
            // blue ratio of 17002 over 16384. Manufacturing and lens shading also have failure
            // status 1, so they must be sorted out before the test for white balance. Light source
            // matches no branch and is judged by status and log alone.
            if (k.statusIndex == 0) {
                EXPECT_EQ(std::string(mMnf.manufacturingLine), std::to_string(c.page + 1)) << label;
            } else if (k.lscPage) {
                EXPECT_EQ(mLsc.tables[0][1], static_cast<float>(c.page)) << label;
            } else if (k.noneStatus == 1) {
                EXPECT_FLOAT_EQ(mWb.bOverG, (17000.0f + c.page) / 16384.0f) << label;
            }
        }
    }
}

TEST_F(S5k4h7, NoUsablePageLogsAndLeavesRecords) {
    Image img = s5k4h7Golden();
    for (const Kind& k : kKinds)
        for (int p = 0; p < 3; ++p)
            breakPage(img, k, p);
    // A field of four 0x5A bytes reads back as 0x5A5A5A5A, so the checks below notice a formatter
    // that clears or fills a record it has to leave alone.
    std::memset(&mMnf, 0x5A, sizeof mMnf);
    std::memset(&mLsc, 0x5A, sizeof mLsc);
    EXPECT_EQ(runAll(img.bytes), std::vector<int32_t>({1, 1, 1}));
    EXPECT_EQ(mMnf.moduleMaker[0], 0x5A);
    EXPECT_EQ(mLsc.valid, 0x5A5A5A5Au);
    EXPECT_EQ(mWb.valid, 0u);
    EXPECT_EQ(loggedAt("All otp pages are invalid"), ANDROID_LOG_ERROR);
    EXPECT_EQ(loggedAt("All otp pages' WBC flag are invalid or CRC check failed"), ANDROID_LOG_ERROR);
    EXPECT_EQ(loggedAt("All otp lsc pages are invalid"), ANDROID_LOG_ERROR);
    // Light source keeps its starting index 0 although its pages are broken too: white balance
    // fails first, with status 1, before a light source page is chosen.
    EXPECT_TRUE(logged("Page index - Mnf:3, LightSource:0, WBC:3, LSC:3"));
}

TEST_F(S5k4h7, WrongSizesChooseNoPage) {
    Image golden = s5k4h7Golden();
    for (size_t size : {kS5k4h7Size - 1, kS5k4h7Size + 1, size_t(0)}) {
        std::vector<uint8_t> buf(size);
        std::copy(golden.bytes.begin(), golden.bytes.begin() + std::min(size, golden.bytes.size()), buf.begin());
        std::memset(&mMnf, 0x5A, sizeof mMnf);
        std::memset(&mLsc, 0x5A, sizeof mLsc);
        android_test::clearLog();
        EXPECT_EQ(runAll(buf), std::vector<int32_t>({3, 3, 3})) << size;
        EXPECT_TRUE(logged("Invalid buffer size " + std::to_string(size) + ". Expected 6027.")) << size;
        EXPECT_FALSE(logged("OTP DATA LENGTH INVALID!!!"));
        EXPECT_EQ(mMnf.moduleMaker[0], 0x5A);
        EXPECT_EQ(mLsc.valid, 0x5A5A5A5Au);
        EXPECT_EQ(mWb.valid, 0u);
    }
    // A refused size must not count as a choice. Had it been stored as "no usable page", this
    // correct image would now give 1 for each kind.
    EXPECT_EQ(runAll(golden.bytes), std::vector<int32_t>({0, 0, 0}));
}

// Each call has the right size and exactly one null argument, so status 3 here can't come from the
// size check.
TEST_F(S5k4h7, NullImageOrRecordIsRefused) {
    Image img = s5k4h7Golden();
    mTable.formatManufacturing(img.bytes.data(), kS5k4h7Size, nullptr);
    mTable.formatWhiteBalance(nullptr, kS5k4h7Size, &mWb);
    mTable.formatLensShading(img.bytes.data(), kS5k4h7Size, nullptr);
    std::vector<int32_t> s = status(mTable);
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(s[1], 3);
    EXPECT_EQ(s[3], 3);
    EXPECT_TRUE(logged("Invalid argument, null image or record."));
}

// The ratio is the unit value over the golden one. 14336 over 16384 is exactly 0.875 and passes;
// 14335 gives about 0.87494 and status 2. A golden value of 0 would make it 0 over 0, so that case
// is refused with its own log line.
TEST_F(S5k4h7, WhiteBalanceLimitsAndGoldenZero) {
    struct Case {
        uint16_t golden, unitRG;
        int32_t status;
        const char* line;
    } cases[] = {
        {16384, 14336, 0, "Factor R/G 0.875000"},
        {16384, 14335, 2, "WB Calibration values are off limits"},
        {0, 0, 2, "goldenROverG or goldenBOverG or goldenGrOverGb are 0, risky of NaN."},
    };
    for (const Case& c : cases) {
        load();
        android_test::clearLog();
        Image img = s5k4h7Golden();
        img.put16(65, c.golden);
        img.put16(67, c.golden);
        img.put16(69, c.golden);
        img.put16(93, c.unitRG);
        img.put16(95, c.golden);
        // With the old CRC, page 0 would fail its check and the library would move on to page 1,
        // which does not have these values.
        img.seal(56, 112);
        mTable.formatWhiteBalance(img.bytes.data(), kS5k4h7Size, &mWb);
        EXPECT_EQ(status(mTable)[1], c.status) << c.unitRG;
        // The record still has valid at 1 from the first case, so the 0 expected in the later
        // cases has to be written by the formatter.
        EXPECT_EQ(mWb.valid, c.status == 0 ? 1u : 0u);
        EXPECT_TRUE(logged(c.line)) << c.line;
    }
}

TEST_F(S5k4h7, ManufacturingIdentifiers) {
    struct Case {
        uint8_t lens;
        char m0, m1;
        const char *lensText, *makerText, *warn;
    } cases[] = {
        {0xE1, 'S', 'U', "ZET ZE0050A1", "Sunny", nullptr},
        {0x21, 'O', 'F', "Unknown", "OFilm", "unknown lens_id"},
        {0x20, 'Q', 'T', "Sunny 3557A", "Unknown", "unknown manufacturer_id"},
    };
    for (const Case& c : cases) {
        Image img = s5k4h7Golden();
        img.bytes[13] = c.lens;
        img.bytes[14] = static_cast<uint8_t>(c.m0);
        img.bytes[15] = static_cast<uint8_t>(c.m1);
        // The cases share one load. With a stale CRC the first call would settle on page 1 and its
        // unedited identifiers, and later cases would keep that page.
        img.seal(0, 30);
        android_test::clearLog();
        mTable.formatManufacturing(img.bytes.data(), kS5k4h7Size, &mMnf);
        EXPECT_STREQ(mMnf.lens, c.lensText);
        EXPECT_STREQ(mMnf.moduleMaker, c.makerText);
        if (c.warn) {
            EXPECT_EQ(loggedAt(c.warn), ANDROID_LOG_WARN) << c.warn;
        } else {
            EXPECT_EQ(loggedAt("unknown"), -1);
        }
    }
}

TEST_F(S5k4h7, DebugDumpAfterUsablePage) {
    android_test::setProperty("persist.vendor.camera.cal.debug", "1");
    // The library was loaded before the property was set, so the table is fetched again to let it
    // see the new value.
    mTable = mLib->table();
    Image img = s5k4h7Golden();
    mTable.formatManufacturing(img.bytes.data(), kS5k4h7Size, &mMnf);
    std::vector<uint8_t> dump;
    ASSERT_TRUE(mSandbox.readFile("/data/vendor/camera/zeb_s5k4h7_front_dump.bin", dump));
    EXPECT_EQ(dump, img.bytes);
    EXPECT_TRUE(logged("s5k4h7_front_eeprom_dump_bin:"));

    // Once on, the switch stays on for the life of the library.
    android_test::setProperty("persist.vendor.camera.cal.debug", "0");
    mTable = mLib->table();
    // Removing the first dump makes the last check prove that a second one was written.
    std::remove(mSandbox.path("/data/vendor/camera/zeb_s5k4h7_front_dump.bin").c_str());
    mTable.formatManufacturing(img.bytes.data(), kS5k4h7Size, &mMnf);
    EXPECT_TRUE(mSandbox.exists("/data/vendor/camera/zeb_s5k4h7_front_dump.bin"));
}

} // namespace
