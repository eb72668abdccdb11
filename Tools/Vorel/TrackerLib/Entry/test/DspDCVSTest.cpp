/*
 * Checks the exact bytes of the DSP power requests that a DCVS vote and its withdrawal send. Each
 * test parses a configuration, calls initDCVS, and compares what the SDK double recorded with
 * requests assembled here from byte offsets. The double's call list is shared by the whole
 * process, so it is cleared before each fixture test and again between the steps of a test. Where
 * a request carries a context, it must be the address of the voting DspDCVS object. A last test
 * covers the separate switch read by VoteChangeConfig.
 */
#include "VIO/DspDCVS.h"

#include "AR/Common/ConfigNode.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "jqa_power.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;
using Bytes = std::array<unsigned char, 120>;

// A request built independently: the type, then the given offsets set.
Bytes request(unsigned char type, const std::map<unsigned, unsigned char>& set) {
    // The array starts zeroed, so each offset not named in the map is a claim too: that byte must
    // be 0 in the recorded request.
    Bytes b{};
    b[0] = type;
    for (const auto& kv : set)
        b[kv.first] = kv.second;
    return b;
}

void expectCalls(const std::vector<std::pair<const void*, Bytes>>& expected) {
    const auto calls = dsp_sdk_test::powerCalls();
    // Stops before the loop would index past the shorter list. The ASSERT leaves this helper but
    // not the calling test, which goes on.
    ASSERT_EQ(calls.size(), expected.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].context, expected[i].first) << "call " << i;
        for (size_t k = 0; k < 120; ++k)
            EXPECT_EQ(calls[i].request[k], expected[i].second[k]) << "call " << i << " byte " << k;
    }
}

// Returns the node it was given, and a parse failure is reported with the text of the
// configuration.
ConfigNode& parse(ConfigNode& node, const char* xml) {
    EXPECT_TRUE(node.setFromXMLString(xml)) << xml;
    return node;
}

class DspDCVSTest : public ::testing::Test {
protected:
    void SetUp() override { dsp_sdk_test::clearPowerCalls(); }
};

// With no DspClocksCfg element the defaults apply. One vote makes three calls: a type 7 request
// with a null context, the vote itself with the object as context, and a type 2 request.
TEST_F(DspDCVSTest, DefaultTurboVoteAndWithdrawalBytes) {
    ConfigNode cfg;
    parse(cfg, "<Config/>");
    VIO::DspDCVS dcvs;
    LogCapture log;
    ASSERT_TRUE(dcvs.initDCVS(cfg, true));
    EXPECT_TRUE(log.contains("DspDCVS::initDCVS called with forceTurboMode flag set.  DCVS will be set to turbo mode."));
    EXPECT_TRUE(log.contains("JQA_power_set  type: JQA_power_set_DCVS_v2  target_corner: 6"));
    EXPECT_EQ(dcvs.getVotedVersion(), 2u);
    // latency 100 = 0x64 little-endian at 12..15; policy 2 -> option 16.
    expectCalls({{nullptr, request(7, {})},
                 {&dcvs, request(7, {{8, 1}, {9, 16}, {10, 1}, {12, 100}, {16, 1}, {20, 6}, {21, 6}, {22, 6}})},
                 {&dcvs, request(2, {{8, 1}})}});

    // The vote was checked above, so the list is emptied and the next comparison sees the
    // withdrawal alone.
    dsp_sdk_test::clearPowerCalls();
    dcvs.deinitDCVS();
    EXPECT_EQ(dcvs.getVotedVersion(), 0u);
    // The withdrawal keeps the flags at 10 and 16 but clears the corners, and fills the four
    // latency bytes 12 to 15 with 0xff. The type 2 request follows again, this time with byte 8 at
    // zero.
    expectCalls({{&dcvs, request(7, {{10, 1}, {12, 0xff}, {13, 0xff}, {14, 0xff}, {15, 0xff}, {16, 1}})},
                 {&dcvs, request(2, {})}});

    dsp_sdk_test::clearPowerCalls();
    dcvs.deinitDCVS();
    EXPECT_TRUE(dsp_sdk_test::powerCalls().empty()) << "no vote, nothing to withdraw";
}

TEST_F(DspDCVSTest, VersionTwoPolicyOptionsWithoutTurbo) {
    // Pairs of dcvs_policy and the option byte expected at offset 9: policy 0 gives 4, policy 1
    // gives 1, policy 2 gives 16.
    const std::pair<int, unsigned char> cases[] = {{0, 4}, {1, 1}, {2, 16}};
    for (const auto& c : cases) {
        dsp_sdk_test::clearPowerCalls();
        ConfigNode cfg;
        const std::string xml = "<C><DspClocksCfg version=\"2\" latency=\"300\" dcvs_policy=\"" +
                                std::to_string(c.first) + "\" force_dcvs_voltage_corner=\"3\"/></C>";
        parse(cfg, xml.c_str());
        VIO::DspDCVS dcvs;
        ASSERT_TRUE(dcvs.initDCVS(cfg, false)) << c.first;
        // Latency 300 is 0x012c, so little-endian byte 12 holds 0x2c and byte 13 holds 1. Corner 3
        // is repeated at 20, 21 and 22.
        expectCalls({{nullptr, request(7, {})},
                     {&dcvs, request(7, {{8, 1}, {9, c.second}, {10, 1}, {12, 0x2c}, {13, 1}, {16, 1}, {20, 3}, {21, 3}, {22, 3}})},
                     {&dcvs, request(2, {{8, 1}})}});
    }
}

// Version 3 uses request type 12 and sends no type 2 request, so a vote takes two calls and a
// withdrawal one. Core and bus have corners of their own, at 20 to 22 and 40 to 42.
TEST_F(DspDCVSTest, VersionThreeVoteWithdrawalAndTurboCorners) {
    ConfigNode cfg;
    parse(cfg, "<C><DspClocksCfg version=\"3\" dcvs_option=\"32\" force_dcvs_core_corner=\"2\" "
               "force_dcvs_bus_corner=\"5\"/></C>");
    VIO::DspDCVS plain;
    LogCapture log;
    ASSERT_TRUE(plain.initDCVS(cfg, false));
    EXPECT_TRUE(log.contains("JQA_power_set  type: JQA_power_set_DCVS_v3  target_corner: 2 5"));
    expectCalls({{nullptr, request(12, {})},
                 {&plain, request(12, {{8, 1}, {9, 1}, {10, 32}, {11, 1}, {12, 100}, {16, 1}, {20, 2}, {21, 2},
                                       {22, 2}, {36, 1}, {40, 5}, {41, 5}, {42, 5}})}});
    dsp_sdk_test::clearPowerCalls();
    plain.deinitDCVS();
    // The latency field has two bytes here, so 0xff stands at 12 and 13, whereas version 2 fills
    // four.
    expectCalls({{&plain, request(12, {{11, 1}, {12, 0xff}, {13, 0xff}, {16, 1}, {36, 1}})}});

    dsp_sdk_test::clearPowerCalls();
    // The same configuration with the turbo flag: option 32 becomes 16, and the corners 2 and 5
    // both become 7. The forced mode overrides what the configuration asks for.
    VIO::DspDCVS turbo;
    ASSERT_TRUE(turbo.initDCVS(cfg, true));
    const auto calls = dsp_sdk_test::powerCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].request[10], 16);
    EXPECT_EQ(calls[1].request[20], 7);
    EXPECT_EQ(calls[1].request[40], 7);
}

// Numeric limits are probed at their edges: dcvs_option 32 passes while 0 and 33 fail, and corner
// 7 passes while -1 and 8 fail.
TEST_F(DspDCVSTest, SettingsTable) {
    struct Case {
        const char* attrs;
        bool ok;
        const char* message; // expected ERROR text, or empty
    };
    // The second row shows that a disabled configuration is accepted even with version 4, which is
    // refused when enabled. The last two rows fail while parsing, so no particular message is
    // expected.
    const Case cases[] = {
        {"enabled=\"false\"", true, ""},
        {"enabled=\"false\" version=\"4\"", true, ""},
        {"version=\"4\"", false, "Invalid DspClocksCfg setting - DspClocksCfg.version(4)"},
        {"version=\"3\" dcvs_option=\"0\"", false, "DspClocksCfg.dcvs_option(0)"},
        {"version=\"3\" dcvs_option=\"33\"", false, "DspClocksCfg.dcvs_option(33)"},
        {"version=\"3\" dcvs_option=\"32\"", true, ""},
        {"version=\"3\" force_dcvs_core_corner=\"8\"", false, "DspClocksCfg.force_dcvs_core_corner(8)"},
        {"version=\"3\" force_dcvs_bus_corner=\"-1\"", false, "DspClocksCfg.force_dcvs_bus_corner(-1)"},
        {"version=\"2\" dcvs_policy=\"3\"", false, "DspClocksCfg.dcvs_policy(3)"},
        {"version=\"2\" force_dcvs_voltage_corner=\"-1\"", false, "DspClocksCfg.force_dcvs_voltage_corner(-1)"},
        {"version=\"2\" force_dcvs_voltage_corner=\"7\"", true, ""},
        // The other version's keys are not read.
        {"version=\"2\" dcvs_option=\"99\"", true, ""},
        {"enabled=\"maybe\"", false, ""},
        {"latency=\"x\"", false, ""},
    };
    for (const Case& c : cases) {
        dsp_sdk_test::clearPowerCalls();
        ConfigNode cfg;
        const std::string xml = std::string("<C><DspClocksCfg ") + c.attrs + "/></C>";
        parse(cfg, xml.c_str());
        VIO::DspDCVS dcvs;
        LogCapture log;
        EXPECT_EQ(dcvs.initDCVS(cfg, true), c.ok) << c.attrs;
        if (*c.message) {
            EXPECT_TRUE(log.contains(c.message)) << c.attrs;
        }
        // A refused configuration must leave no trace on the DSP: no request goes out, not even
        // the first one with the null context, and the voted version stays 0.
        if (!c.ok) {
            EXPECT_TRUE(log.contains("AR_ASSERT false")) << c.attrs;
            EXPECT_TRUE(dsp_sdk_test::powerCalls().empty()) << c.attrs;
            EXPECT_EQ(dcvs.getVotedVersion(), 0u);
        }
    }
    dsp_sdk_test::clearPowerCalls();
    ConfigNode off;
    parse(off, "<C><DspClocksCfg enabled=\"false\"/></C>");
    VIO::DspDCVS dcvs;
    EXPECT_TRUE(dcvs.initDCVS(off, true));
    EXPECT_TRUE(dsp_sdk_test::powerCalls().empty()) << "disabled: no request";
}

// With each request answered by -7, initDCVS still returns true and records version 2. The result
// is then set back to 0, and addDCVSVote sends the whole sequence again, so three calls become
// six.
TEST_F(DspDCVSTest, RefusedRequestsKeepTheVoteAndASecondVoteResends) {
    ConfigNode cfg;
    parse(cfg, "<C/>");
    VIO::DspDCVS dcvs;
    dsp_sdk_test::setPowerResult(-7);
    EXPECT_TRUE(dcvs.initDCVS(cfg, false));
    dsp_sdk_test::setPowerResult(0);
    EXPECT_EQ(dcvs.getVotedVersion(), 2u);
    EXPECT_TRUE(dcvs.addDCVSVote());
    EXPECT_EQ(dsp_sdk_test::powerCalls().size(), 6u);
    EXPECT_EQ(dcvs.getVotedVersion(), 2u);
}

TEST(VoteChangeConfigTest, ReadsEnabled) {
    // Each row holds the text, then the expected result of init and the expected enabled flag. A
    // missing element is no error and means off, letter case does not matter, and "1x" is refused
    // with the flag left off.
    const std::pair<const char*, std::pair<bool, bool>> cases[] = {
        {"<C/>", {true, false}},
        {"<C><VoteChangeConfig enabled=\"TRUE\"/></C>", {true, true}},
        {"<C><VoteChangeConfig enabled=\"false\"/></C>", {true, false}},
        {"<C><VoteChangeConfig enabled=\"1x\"/></C>", {false, false}},
    };
    for (const auto& c : cases) {
        ConfigNode cfg;
        parse(cfg, c.first);
        VIO::VoteChangeConfig v;
        EXPECT_EQ(v.init(cfg), c.second.first) << c.first;
        EXPECT_EQ(v.enabled, c.second.second) << c.first;
    }
}

} // namespace
