#include "KeymasterUtils.h"
#include "keymaster_utils_test.h"

#include <gtest/gtest.h>

namespace {

class KeymasterUtilsStandIn : public ::testing::Test {
protected:
    void SetUp() override { keymaster_utils_test::reset(); }
    void TearDown() override { keymaster_utils_test::reset(); }
};

TEST_F(KeymasterUtilsStandIn, ResetClearsTheRestartFlagOnlyOnSuccess) {
    keymasterutils::KeymasterUtils utils(KM_SECURITY_LEVEL_STRONGBOX);
    keymaster_utils_test::raiseRestartFlag();
    keymaster_utils_test::scriptResetResults({-7});
    EXPECT_EQ(utils.spu_ssr_reset_flags(), -7);
    EXPECT_TRUE(keymaster_utils_test::restartFlag());
    EXPECT_EQ(utils.spu_ssr_reset_flags(), 0);
    EXPECT_FALSE(keymaster_utils_test::restartFlag());
}

TEST_F(KeymasterUtilsStandIn, OnlyTheStrongBoxLevelReachesTheSecureProcessor) {
    keymasterutils::KeymasterUtils tee(KM_SECURITY_LEVEL_TRUSTED_ENVIRONMENT);
    keymaster_utils_test::raiseRestartFlag();
    EXPECT_NE(tee.spu_ssr_reset_flags(), 0);
    EXPECT_TRUE(keymaster_utils_test::restartFlag());
    EXPECT_EQ(keymaster_utils_test::constructedLevels(), (std::vector<int>{1}));
}

TEST_F(KeymasterUtilsStandIn, ObserverSeesEachReset) {
    int seen = 0;
    keymaster_utils_test::setObserver([&seen](const std::string& e) { seen += e == "reset_flags"; });
    keymasterutils::KeymasterUtils utils(KM_SECURITY_LEVEL_STRONGBOX);
    utils.spu_ssr_reset_flags();
    utils.spu_ssr_reset_flags();
    EXPECT_EQ(seen, 2);
}

} // namespace
