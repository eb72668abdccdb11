// Host stand-ins of Android's log, properties and fixed device paths.
#include <android/log.h>
#include <cutils/properties.h>
#include "android_test.h"
#include "host_fs.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

struct State {
    std::mutex lock;
    std::vector<android_test::LogEntry> log;
    std::map<std::string, std::string> properties;
    std::string fsRoot;
};

State& state() {
    static State* s = new State; // services log from static destructors and other threads
    return *s;
}

} // namespace

extern "C" {

int __android_log_write(int prio, const char* tag, const char* text) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.log.push_back({prio, tag ? tag : "", text ? text : ""});
    return 1;
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    if (!fmt)
        return -1;
    char line[4096];
    vsnprintf(line, sizeof line, fmt, ap);
    return __android_log_write(prio, tag, line);
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int rc = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return rc;
}

int property_get(const char* key, char* value, const char* default_value) {
    if (!value)
        return -1;
    std::string v = default_value ? default_value : "";
    if (key) {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.properties.find(key);
        // As on Android, an empty value is an unset property.
        if (it != s.properties.end() && !it->second.empty())
            v = it->second;
    }
    size_t n = std::min(v.size(), size_t(PROPERTY_VALUE_MAX - 1));
    std::memcpy(value, v.data(), n);
    value[n] = '\0';
    return static_cast<int>(n);
}

int property_set(const char* key, const char* value) {
    if (!key || !value)
        return -1;
    android_test::setProperty(key, value);
    return 0;
}

const char* host_fs_path(const char* fixed_path, char* buf, size_t size) {
    if (!fixed_path || !buf || size == 0)
        return nullptr;
    std::string root;
    {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        root = s.fsRoot;
    }
    std::string full = root + fixed_path;
    if (full.size() + 1 > size)
        return nullptr;
    std::memcpy(buf, full.c_str(), full.size() + 1);
    return buf;
}

} // extern "C"

namespace android_test {

std::vector<LogEntry> logEntries() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.log;
}

void clearLog() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.log.clear();
}

bool logContains(const std::string& tag, const std::string& text) {
    for (const LogEntry& e : logEntries())
        if (e.tag == tag && e.text.find(text) != std::string::npos)
            return true;
    return false;
}

void setProperty(const std::string& key, const std::string& value) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.properties[key] = value;
}

void clearProperties() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.properties.clear();
}

void setFsRoot(const std::string& root) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.fsRoot = root;
}

} // namespace android_test
