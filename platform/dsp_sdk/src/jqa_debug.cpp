// Host stand-in of the SDK debug log: keeps the newest lines for tests, echoes
// those from HIGH up to stderr. Both are bounded: the vision kernels trace every
// call at MEDIUM, which a tracker run produces by the million.
#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "log_sink.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

constexpr size_t kKeptLines = 65536;

struct LogState {
    std::mutex lock;
    std::deque<dsp_sdk_test::LogLine> lines;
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
    if (s.lines.size() == kKeptLines)
        s.lines.pop_front();
    s.lines.push_back({level, file ? file : "", line, text ? text : "", viaV2});
    // The plain entry marks run-time traces with bit 5 on top of the severity.
    if (s.echo.load() && (level & JQA_LEVEL_RUNTIME_SEVERITY_MASK) >= JQA_LEVEL_HIGH)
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
    return std::vector<LogLine>(s.lines.begin(), s.lines.end());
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
