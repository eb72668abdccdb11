// The vector-unit kernels report every refusal to the SDK log; with no units
// granted that is every filter update, so the filter tests keep it off the console.
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

namespace {

class QuietSdkLog : public testing::Environment {
public:
    void SetUp() override { dsp_sdk_test::setEcho(false); }
};

const testing::Environment* const kQuiet = testing::AddGlobalTestEnvironment(new QuietSdkLog);

} // namespace
