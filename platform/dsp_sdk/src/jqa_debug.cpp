// Host stand-in of the SDK debug log: keeps every line for tests, echoes to stderr.
#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "log_sink.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

struct LogState {
    std::mutex lock;
    std::vector<dsp_sdk_test::LogLine> lines;
    std::atomic<int> minLevel{0};
    std::atomic<bool> echo{true};
};

LogState& logState() {
    static LogState* s = new LogState; // statics log while the process exits
    return *s;
}

} // namespace

namespace dsp_sdk_internal {

void keepLine(int level, const char* file, int line, const char* text, bool viaV2) {
    LogState& s = logState();
    if (level < s.minLevel.load())
        return;
    std::lock_guard<std::mutex> g(s.lock);
    s.lines.push_back({level, file ? file : "", line, text ? text : "", viaV2});
    if (s.echo.load())
        std::fputs(text ? text : "", stderr);
}

} // namespace dsp_sdk_internal

extern "C" void JQA_debug(const char* message, int level, const char* file, int line) {
    dsp_sdk_internal::keepLine(level, file, line, message, false);
}

namespace {
std::atomic<int> gDspDomain{0};
}

extern "C" int JQA_get_dsp_domain(void) {
    return gDspDomain.load();
}

namespace dsp_sdk_test {

std::vector<LogLine> logLines() {
    LogState& s = logState();
    std::lock_guard<std::mutex> g(s.lock);
    return s.lines;
}

void clearLog() {
    LogState& s = logState();
    std::lock_guard<std::mutex> g(s.lock);
    s.lines.clear();
}

void setMinLevel(int level) {
    logState().minLevel = level;
}

void setEcho(bool on) {
    logState().echo = on;
}

void setDspDomain(int domain) {
    gDspDomain = domain;
}

} // namespace dsp_sdk_test
