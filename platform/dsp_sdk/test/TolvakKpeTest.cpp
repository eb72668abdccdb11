#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "nubo.h"
#include "nubo_test.h"
#include "tolvak_kpe.h"

#include <gtest/gtest.h>

namespace {

class TolvakKpe : public ::testing::Test {
protected:
    void SetUp() override { nubo_test_set_kpe_units(2); }
    void TearDown() override {
        dsp_sdk_test::refuseKpeLocksAfter(0, 0);
        nubo_test_refuse_kpe_mode(1, 0);
        nubo_test_set_kpe_units(0);
    }
};

TEST_F(TolvakKpe, ModesAnswerWithTheirVectorLength) {
    struct Case {
        int mode;
        int length;
    } cases[] = {{TOLVAK_KPE_MODE_128B, 128}, {TOLVAK_KPE_MODE_64B, 64}, {0, -1}, {3, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(tolvak_kpe_lock(c.mode, 0), c.length) << c.mode;
        EXPECT_EQ(nubo_kpe_get_lock_val(), c.length > 0 ? 1 : 0);
        if (c.length > 0) {
            EXPECT_EQ(tolvak_kpe_unlock(), 0);
        }
    }
    EXPECT_EQ(tolvak_kpe_unlock(), -1) << "nothing held";
}

TEST_F(TolvakKpe, FollowsTheRtosUnitsAndRefusedModes) {
    nubo_test_set_kpe_units(0);
    EXPECT_EQ(tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0), -1);
    nubo_test_set_kpe_units(1);
    nubo_test_refuse_kpe_mode(1, 1);
    EXPECT_EQ(tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0), -1);
    EXPECT_EQ(tolvak_kpe_lock(TOLVAK_KPE_MODE_64B, 0), 64);
    EXPECT_EQ(tolvak_kpe_unlock(), 0);
}

TEST_F(TolvakKpe, TestRefusalsCountGrantsThenRefusals) {
    dsp_sdk_test::refuseKpeLocksAfter(1, 2);
    const int expected[] = {128, -1, -1, 128};
    for (int e : expected) {
        EXPECT_EQ(tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0), e);
        if (e > 0)
            tolvak_kpe_unlock();
    }
    dsp_sdk_test::refuseKpeLocksAfter(0, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tolvak_kpe_lock(TOLVAK_KPE_MODE_128B, 0), -1);
}

TEST(DspSdkSystem, DomainIsSteerableAndRuntimeLogAbsentWithoutV2) {
    EXPECT_EQ(&JQA_debug_runtime, nullptr);
    EXPECT_EQ(JQA_get_dsp_domain(), 0);
    dsp_sdk_test::setDspDomain(3);
    EXPECT_EQ(JQA_get_dsp_domain(), 3);
    dsp_sdk_test::setDspDomain(0);
}

} // namespace
