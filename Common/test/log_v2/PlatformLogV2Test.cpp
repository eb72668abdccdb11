// With the SDK's formatted entry linked in, platform messages take that path.
#include "AR/Common/PL/ARPlatform.h"
#include "AR/Common/PL/ARPlatformInternal.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <string>

// Level 1 passed in is recorded as 2, and the file and line are those of the platform log source,
// not of this call. The 400 characters must arrive whole.
TEST(PlatformLogV2, MessagesGoThroughTheFormattedEntryUncut) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    const std::string longText(400, 'x');
    EXPECT_EQ(arLogMessage(1, "AR", longText.c_str()), 0);
    const auto lines = dsp_sdk_test::logLines();
    // Stops the test on an empty log, before lines[0] is read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].viaV2);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].file, "Common/src/PL/src/Vorel/PL_Vorel_Log");
    EXPECT_EQ(lines[0].line, 40);
    EXPECT_EQ(lines[0].text, longText);
}

// The returned string and the logged one differ: only the logged text has parentheses after
// dlerror.
TEST(PlatformLogV2, InstrumentedDlerrorLogsFromTheMemorySource) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    EXPECT_STREQ(arPlInstrumentedDlerror(), "instrumented dlerror from NLX");
    const auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].viaV2);
    EXPECT_EQ(lines[0].file, "Common/src/PL/src/Vorel/PL_Vorel_Memory");
    EXPECT_EQ(lines[0].line, 87);
    EXPECT_EQ(lines[0].text, "instrumented dlerror() from NLX");
}
