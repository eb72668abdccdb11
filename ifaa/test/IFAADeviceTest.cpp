#include "IFAADevice.h"

#include <android/log.h>
#include <android_test.h>
#include <secure_world_test.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace sw = secure_world_test;
using android::hardware::hidl_vec;
using vendor::zvw::hardware::ifaa::V1_0::ErrorCode;
using vendor::zvw::hardware::ifaa::V1_0::implementation::IFAADevice;
using Bytes = std::vector<uint8_t>;

const char kTag[] = "vendor.zvw.hardware.ifaa@1.0-impl";

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool allZero(const Bytes& b, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// The trusted application answering with status and output_len, and as many
// pattern bytes as fit the answer's data field.
sw::App answerWith(uint32_t status, uint32_t outputLen, uint8_t seed = 3) {
    return [=](const uint8_t*, uint32_t, uint8_t* rsp, uint32_t rspLen) {
        ASSERT_EQ(rspLen, 4160u);
        putLe32(rsp, status);
        Bytes data = pattern(std::min<uint32_t>(outputLen, 4096), seed);
        std::copy(data.begin(), data.end(), rsp + 4);
        putLe32(rsp + 4100, outputLen);
    };
}

struct Result {
    int calls = 0;
    int32_t code = 0;
    Bytes answer;
};

class IFAADeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        sw::reset();
        android_test::clearLog();
        mDevice = new IFAADevice();
    }
    void TearDown() override {
        mDevice.clear();
        sw::reset();
    }

    Result process(const Bytes& cmd) {
        Result r;
        mDevice->processCmd(hidl_vec<uint8_t>(cmd), [&r](ErrorCode code, const hidl_vec<uint8_t>& answer) {
            ++r.calls;
            r.code = static_cast<int32_t>(code);
            r.answer = answer;
        });
        return r;
    }
    Result idList() {
        Result r;
        mDevice->getIDList([&r](ErrorCode code, const hidl_vec<uint8_t>& answer) {
            ++r.calls;
            r.code = static_cast<int32_t>(code);
            r.answer = answer;
        });
        return r;
    }
    static bool logged(int priority, const std::string& text) {
        for (const auto& e : android_test::logEntries())
            if (e.tag == kTag && e.priority == priority && e.text == text)
                return true;
        return false;
    }

    android::sp<IFAADevice> mDevice;
};

TEST_F(IFAADeviceTest, RequestRecordCarriesCommandIdAndInput) {
    struct Case {
        const char* what;
        bool idList;
        Bytes input;
        uint32_t cmdId;
    } cases[] = {
        {"empty", false, {}, 1},
        {"one byte", false, {0x5A}, 1},
        {"4096 bytes", false, pattern(4096, 11), 1},
        {"printable", false, Bytes{'S', 'E', 'C', 'R', 'E', 'T'}, 1},
        {"getIDList", true, {}, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sw::reset();
        android_test::clearLog();
        sw::setApp(answerWith(0, 3));
        Result r = c.idList ? idList() : process(c.input);
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.answer, pattern(3, 3));

        ASSERT_EQ(sw::starts().size(), 1u);
        EXPECT_EQ(sw::starts()[0].path, "/vendor/firmware_mnt/image");
        EXPECT_EQ(sw::starts()[0].name, "ifaa");
        EXPECT_EQ(sw::starts()[0].size, 9232u);
        EXPECT_EQ(sw::events(), (std::vector<std::string>{"start", "bandwidth high", "send", "bandwidth low",
                                                          "shutdown"}));
        EXPECT_EQ(sw::loads(), 1);
        EXPECT_EQ(sw::loadedApps(), 0);

        const std::vector<sw::SendCall> sends = sw::sends();
        ASSERT_EQ(sends.size(), 1u);
        const sw::SendCall& s = sends[0];
        EXPECT_EQ(s.reqOffset, 0u);
        EXPECT_EQ(s.reqLen, 4160u);
        EXPECT_EQ(s.rspOffset, 4160u);
        EXPECT_EQ(s.rspLen, 4160u);
        const Bytes& b = s.shared;
        ASSERT_EQ(b.size(), 9232u);
        const size_t n = c.input.size();
        EXPECT_EQ(le32(&b[0]), c.cmdId);
        EXPECT_TRUE(std::equal(c.input.begin(), c.input.end(), b.begin() + 4));
        EXPECT_TRUE(allZero(b, 4 + n, 4100));
        EXPECT_EQ(le32(&b[4100]), n);
        EXPECT_TRUE(allZero(b, 4104, 4160));
        EXPECT_TRUE(allZero(b, 4160, 4160 + 4100)); // answer status and data cleared
        EXPECT_EQ(le32(&b[4160 + 4100]), 4096u);    // output_len preset
        EXPECT_TRUE(allZero(b, 4160 + 4104, 9232));

        std::vector<std::string> errorLines;
        for (const auto& e : android_test::logEntries()) {
            EXPECT_EQ(e.text.find("SECRET"), std::string::npos) << e.text;
            if (e.priority == ANDROID_LOG_ERROR)
                errorLines.push_back(e.text);
        }
        EXPECT_EQ(errorLines, (std::vector<std::string>{c.idList ? "Calling getIDList" : "Calling processCmd",
                                                        "process cmd ret = 0", "return OK", "set result error code.",
                                                        "free buffer", "complent OK"}));
    }
}

TEST_F(IFAADeviceTest, CycleLogsItsStepsAtDebug) {
    uintptr_t answerData = 0;
    sw::setApp([&answerData](const uint8_t* req, uint32_t reqLen, uint8_t* rsp, uint32_t rspLen) {
        answerData = reinterpret_cast<uintptr_t>(rsp + 4);
        answerWith(0, 3)(req, reqLen, rsp, rspLen);
    });
    ASSERT_EQ(process({1, 2}).code, 0);
    std::vector<std::string> debugLines;
    for (const auto& e : android_test::logEntries())
        if (e.tag == kTag && e.priority == ANDROID_LOG_DEBUG)
            debugLines.push_back(e.text);
    char rspLine[64];
    std::snprintf(rspLine, sizeof rspLine, "rsp data = 0x%x ; rsp len = 3", static_cast<unsigned>(answerData));
    EXPECT_EQ(debugLines, (std::vector<std::string>{"vlx_start_app -ifaa , buf_size: 9232", "vlx_issue_send_cmd_req",
                                                    rspLine, "vlx_shutdown_app", "onTransact, buf_len:3"}));
}

TEST_F(IFAADeviceTest, InputOverTheLimitIsRefusedBeforeLoading) {
    Result r = process(Bytes(4097, 1));
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(r.answer.empty());
    EXPECT_TRUE(sw::events().empty());
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "valtrix_invoke_cmd(), buffer size is too large!"));
}

TEST_F(IFAADeviceTest, AnswerRecordDecidesCodeAndBytes) {
    struct Case {
        uint32_t status;
        uint32_t outputLen;
        int32_t code;
        size_t delivered;
        const char* line; // error line expected, or null
    } cases[] = {
        {7, 10, 7, 0, "vlx_issue_send_cmd_req: fail ret: 7"},
        {0xFFFFFFF0u, 10, -16, 0, "vlx_issue_send_cmd_req: fail ret: -16"},
        {0, 0, 0, 0, nullptr},
        {0, 5, 0, 5, nullptr},
        {0, 4096, 0, 4096, nullptr},
        {0, 4097, -1, 0, "msgrsp->output_len exceed MAX_OUTPUT_SIZE!"},
        {0, 0xFFFFFFFFu, -1, 0, "msgrsp->output_len exceed MAX_OUTPUT_SIZE!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << "/" << c.outputLen);
        sw::reset();
        android_test::clearLog();
        sw::setApp(answerWith(c.status, c.outputLen, 40));
        Result r = process({1, 2, 3});
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.answer, pattern(c.delivered, 40));
        EXPECT_EQ(sw::events(), (std::vector<std::string>{"start", "bandwidth high", "send", "bandwidth low",
                                                          "shutdown"}));
        EXPECT_EQ(sw::unloads(), 1);
        EXPECT_EQ(sw::loadedApps(), 0);
        if (c.line) {
            EXPECT_TRUE(logged(ANDROID_LOG_ERROR, c.line));
        }
        EXPECT_EQ(logged(ANDROID_LOG_ERROR, "return OK"), c.delivered != 0);
    }
}

TEST_F(IFAADeviceTest, FailedLoadIsRetriedByTheNextCommand) {
    sw::failNext(sw::Call::Start, -3);
    sw::setApp(answerWith(0, 2));
    Result first = process({9});
    EXPECT_EQ(first.code, -3);
    EXPECT_TRUE(first.answer.empty());
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Loading app -ifaa failed"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Start app: fail"));
    EXPECT_EQ(sw::sends().size(), 0u);

    Result second = process({9});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.answer.size(), 2u);
    EXPECT_FALSE(logged(ANDROID_LOG_ERROR, "TA is busy in last cmd, ignore this cmd...."));
}

TEST_F(IFAADeviceTest, LoadReportedWithoutHandleIsAFailure) {
    sw::startWithoutHandleOnce();
    Result r = process({9});
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Start app: fail"));
    EXPECT_TRUE(sw::sends().empty());
    sw::setApp(answerWith(0, 1));
    EXPECT_EQ(process({9}).code, 0);
}

TEST_F(IFAADeviceTest, LoadedAppWithoutSharedBufferIsUnloadedAgain) {
    sw::startWithoutBufferOnce();
    Result r = process({9});
    EXPECT_EQ(r.code, -1);
    EXPECT_TRUE(r.answer.empty());
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Start app: fail"));
    EXPECT_TRUE(sw::sends().empty());
    EXPECT_EQ(sw::loadedApps(), 0);
    sw::setApp(answerWith(0, 1));
    EXPECT_EQ(process({9}).code, 0);
    EXPECT_EQ(sw::loadedApps(), 0);
}

TEST_F(IFAADeviceTest, FailedSendStillLowersBandwidthAndUnloads) {
    sw::failNext(sw::Call::Send, -4);
    Result r = process({9});
    EXPECT_EQ(r.code, -4);
    EXPECT_TRUE(r.answer.empty());
    EXPECT_EQ(sw::events(), (std::vector<std::string>{"start", "bandwidth high", "send", "bandwidth low", "shutdown"}));
    EXPECT_EQ(sw::loadedApps(), 0);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "send command failed with ret = -4\n"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "vlx_issue_send_cmd_req: fail ret: -4"));
}

TEST_F(IFAADeviceTest, FailedUnloadReturnsItsStatusAndTheAppStaysInUse) {
    sw::keepLoadedOnFailedShutdown(true);
    sw::failNext(sw::Call::Shutdown, -6);
    sw::setApp(answerWith(0, 3));
    Result first = process({9});
    EXPECT_EQ(first.code, -6);
    EXPECT_TRUE(first.answer.empty());
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Shutdown app failed with ret = -6"));
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "Failed to shutdown app: -6"));
    EXPECT_EQ(sw::loadedApps(), 1);

    Result second = process({9});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(second.answer, pattern(3, 3));
    EXPECT_TRUE(logged(ANDROID_LOG_DEBUG, "ifaa TA has been loaded already"));
    EXPECT_EQ(sw::starts().size(), 1u);
    EXPECT_EQ(sw::loadedApps(), 0);
}

TEST_F(IFAADeviceTest, BandwidthRefusalDoesNotStopTheCommand) {
    sw::failNext(sw::Call::Bandwidth, -5);
    sw::setApp(answerWith(0, 2));
    Result r = process({9});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.answer, pattern(2, 3));
    EXPECT_EQ(sw::events(), (std::vector<std::string>{"start", "bandwidth high", "send", "bandwidth low", "shutdown"}));
}

TEST_F(IFAADeviceTest, EachCommandLoadsAndUnloadsOnce) {
    sw::setApp(answerWith(0, 1));
    EXPECT_EQ(process({1}).code, 0);
    EXPECT_EQ(idList().code, 0);
    EXPECT_EQ(sw::loads(), 2);
    EXPECT_EQ(sw::unloads(), 2);
}

TEST_F(IFAADeviceTest, CommandDuringACycleIsRefusedAsBusy) {
    // Two attempts: a refused one must not clear the running cycle's flag.
    Result inner[2];
    int runs = 0;
    sw::setApp([this, &inner, &runs](const uint8_t* req, uint32_t reqLen, uint8_t* rsp, uint32_t rspLen) {
        if (runs++ == 0) {
            inner[0] = process({2});
            inner[1] = idList();
        }
        answerWith(0, 4)(req, reqLen, rsp, rspLen);
    });
    Result outer = process({1});
    for (const Result& r : inner) {
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.code, -1);
        EXPECT_TRUE(r.answer.empty());
    }
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "TA is busy in last cmd, ignore this cmd...."));
    EXPECT_EQ(outer.code, 0);
    EXPECT_EQ(outer.answer.size(), 4u);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sw::loads(), 1);

    sw::setApp(answerWith(0, 1));
    EXPECT_EQ(process({3}).code, 0); // the flag is clear again
}

TEST_F(IFAADeviceTest, AnswerThatDoesNotFitTheCallerIsNotCopied) {
    sw::setApp(answerWith(0, 100));
    uint8_t small[10] = {};
    size_t length = sizeof small;
    EXPECT_EQ(mDevice->valtrix_invoke_cmd(1, nullptr, 0, small, &length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_TRUE(logged(ANDROID_LOG_ERROR, "rsp_data return Null pointer"));
}

TEST_F(IFAADeviceTest, AnswerLongerThanTheCycleBufferIsNotWrittenPastIt) {
    // The cycle's answer length is the buffer's capacity on entry.
    sw::setApp(answerWith(0, 100, 40));
    Bytes buffer(10 + 100, 0xEE);
    uint32_t length = 10;
    EXPECT_EQ(mDevice->ifaa_tz_invoke_command(1, nullptr, 0, buffer.data(), &length), -1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer, Bytes(110, 0xEE));
    EXPECT_EQ(sw::loadedApps(), 0);

    sw::setApp(answerWith(0, 10, 40));
    length = 10;
    EXPECT_EQ(mDevice->ifaa_tz_invoke_command(1, nullptr, 0, buffer.data(), &length), 0);
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), pattern(10, 40));
    EXPECT_EQ(Bytes(buffer.begin() + 10, buffer.end()), Bytes(100, 0xEE));
}

TEST_F(IFAADeviceTest, MissingCallbackRunsTheCommandWithoutCrashing) {
    sw::setApp(answerWith(0, 2));
    mDevice->processCmd(hidl_vec<uint8_t>(Bytes{1}), nullptr);
    mDevice->getIDList(nullptr);
    EXPECT_EQ(sw::loads(), 2);
    EXPECT_EQ(sw::loadedApps(), 0);
}

TEST_F(IFAADeviceTest, SendStepRefusesBadArguments) {
    uint32_t length = 0;
    uint8_t answer[16];
    EXPECT_EQ(mDevice->vlx_issue_send_cmd_req(nullptr, 1, nullptr, 0, answer, &length), -1);
    Valtrix_handle noBuffer{nullptr};
    EXPECT_EQ(mDevice->vlx_issue_send_cmd_req(&noBuffer, 1, nullptr, 0, answer, &length), -1);
    Valtrix_handle* loaded = nullptr;
    ASSERT_EQ(Valtrix_start_app(&loaded, "/fw", "ifaa", 9232), 0);
    Bytes input(4097, 1);
    EXPECT_EQ(mDevice->vlx_issue_send_cmd_req(loaded, 1, input.data(), 4097, answer, &length), -1);
    EXPECT_TRUE(sw::sends().empty());
    Valtrix_shutdown_app(&loaded);
}

} // namespace
