/*
 * Test controls of the Android stand-ins: the log recorder, the property map
 * and the root directory of fixed device paths. Production code never includes this.
 */
#ifndef PLATFORM_ANDROID_TEST_H
#define PLATFORM_ANDROID_TEST_H

#include <string>
#include <vector>

namespace android_test {

struct LogEntry {
    int priority;
    std::string tag;
    std::string text;
};

std::vector<LogEntry> logEntries();
void clearLog();
// True when some entry has the tag and contains the text.
bool logContains(const std::string& tag, const std::string& text);

void setProperty(const std::string& key, const std::string& value);
void clearProperties();

// Root under which fixed device paths resolve; empty restores the plain paths.
void setFsRoot(const std::string& root);

} // namespace android_test

#endif
