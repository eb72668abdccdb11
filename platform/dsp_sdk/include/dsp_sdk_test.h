/*
 * Test controls of the DSP SDK stand-ins. Production code never includes this.
 */
#ifndef PLATFORM_DSP_SDK_TEST_H
#define PLATFORM_DSP_SDK_TEST_H

#include <string>
#include <vector>

namespace dsp_sdk_test {

struct LogLine {
    int level;
    std::string file;
    int line;
    std::string text;
    bool viaV2; // JQA_debug_v2 rather than JQA_debug
};

std::vector<LogLine> logLines();
void clearLog();
// Lines below this level are dropped (neither kept nor echoed). 0 keeps all.
void setMinLevel(int level);
// Echo kept lines to stderr (on at start).
void setEcho(bool on);

// The next n allocations through the __wrap_* functions succeed, later ones
// return null. A negative n turns failure injection off (the start state).
void failAllocationsAfter(long n);

} // namespace dsp_sdk_test

#endif
