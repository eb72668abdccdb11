#include <android/log.h>
#include <cutils/properties.h>
#include "android_test.h"
#include "host_fs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AndroidLog, RecordsPriorityTagAndFormattedText) {
    android_test::clearLog();
    __android_log_print(ANDROID_LOG_ERROR, "tagA", "value %d of %s", 7, "x");
    auto log = android_test::logEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(log[0].tag, "tagA");
    EXPECT_EQ(log[0].text, "value 7 of x");
    EXPECT_TRUE(android_test::logContains("tagA", "7 of"));
    EXPECT_FALSE(android_test::logContains("tagB", "7 of"));
}

TEST(AndroidProperties, ValueDefaultAndCut) {
    android_test::clearProperties();
    char v[PROPERTY_VALUE_MAX];
    EXPECT_EQ(property_get("a.b", v, "dflt"), 4);
    EXPECT_STREQ(v, "dflt");
    EXPECT_EQ(property_get("a.b", v, nullptr), 0);
    EXPECT_STREQ(v, "");
    android_test::setProperty("a.b", "1");
    EXPECT_EQ(property_get("a.b", v, "0"), 1);
    EXPECT_STREQ(v, "1");
    android_test::setProperty("long", std::string(200, 'z'));
    EXPECT_EQ(property_get("long", v, ""), PROPERTY_VALUE_MAX - 1);
    EXPECT_EQ(std::string(v), std::string(PROPERTY_VALUE_MAX - 1, 'z'));
    android_test::clearProperties();
}

// Android cannot delete a property; setting it to "" is how it is cleared, so an
// empty value reads as unset.
TEST(AndroidProperties, EmptyValueReadsAsUnset) {
    android_test::clearProperties();
    char v[PROPERTY_VALUE_MAX];
    android_test::setProperty("a.b", "");
    EXPECT_EQ(property_get("a.b", v, "dflt"), 4);
    EXPECT_STREQ(v, "dflt");
    EXPECT_EQ(property_get("a.b", v, nullptr), 0);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(property_set("a.b", "1"), 0);
    EXPECT_EQ(property_get("a.b", v, "dflt"), 1);
    EXPECT_EQ(property_set("a.b", ""), 0);
    EXPECT_EQ(property_get("a.b", v, "dflt"), 4);
    EXPECT_STREQ(v, "dflt");
    android_test::clearProperties();
}

TEST(HostFs, PathsResolveUnderTheTestRoot) {
    char buf[64];
    EXPECT_STREQ(host_fs_path("/data/x.bin", buf, sizeof buf), "/data/x.bin");
    android_test::setFsRoot("/tmp/sandbox");
    EXPECT_STREQ(host_fs_path("/data/x.bin", buf, sizeof buf), "/tmp/sandbox/data/x.bin");
    EXPECT_EQ(host_fs_path("/data/x.bin", buf, 10), nullptr);
    EXPECT_EQ(host_fs_path(nullptr, buf, sizeof buf), nullptr);
    android_test::setFsRoot("");
}

} // namespace
