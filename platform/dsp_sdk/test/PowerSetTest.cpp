#include "dsp_sdk_test.h"
#include "jqa_power.h"

#include <gtest/gtest.h>

namespace {

TEST(JqaPowerSet, KeepsContextAndBytesOfEveryCallInOrder) {
    dsp_sdk_test::clearPowerCalls();
    JQA_power_request_t a{};
    a.bytes[0] = JQA_power_set_DCVS_v2;
    a.bytes[119] = 0xab;
    JQA_power_request_t b{};
    b.bytes[0] = JQA_power_set_vector_unit;
    b.bytes[8] = 1;
    int ctx = 0;
    EXPECT_EQ(JQA_power_set(nullptr, &a), 0);
    EXPECT_EQ(JQA_power_set(&ctx, &b), 0);
    const auto calls = dsp_sdk_test::powerCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].context, nullptr);
    EXPECT_EQ(calls[0].request[0], 7);
    EXPECT_EQ(calls[0].request[119], 0xab);
    EXPECT_EQ(calls[1].context, &ctx);
    EXPECT_EQ(calls[1].request[8], 1);
}

TEST(JqaPowerSet, RefusesNullAndUnknownTypesAndScriptedResults) {
    dsp_sdk_test::clearPowerCalls();
    EXPECT_EQ(JQA_power_set(nullptr, nullptr), -1);
    JQA_power_request_t r{};
    r.bytes[0] = 3;
    EXPECT_EQ(JQA_power_set(nullptr, &r), -1);
    r.bytes[0] = JQA_power_set_DCVS_v3;
    dsp_sdk_test::setPowerResult(5);
    EXPECT_EQ(JQA_power_set(nullptr, &r), 5);
    dsp_sdk_test::setPowerResult(0);
    EXPECT_EQ(dsp_sdk_test::powerCalls().size(), 2u) << "a null request is not a call";
}

} // namespace
