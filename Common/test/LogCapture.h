// Test helper: records every line the logger writes while it lives, at the
// level it is given, and restores the previous level afterwards.
#pragma once

#include "AR/Common/Logger.h"

#include <string>
#include <vector>

namespace AR {
namespace Common {
namespace Testing {

class LogCapture : public LogTarget {
public:
    explicit LogCapture(Logger::LEVEL level = Logger::VERBOSE) : mSaved(Logger::getInstance().getLevel()) {
        Logger::getInstance().setLevel(level);
        Logger::getInstance().addTarget(this);
    }
    ~LogCapture() override {
        Logger::getInstance().removeTarget(this);
        Logger::getInstance().setLevel(mSaved);
    }
    void write(const char* line) override { lines.emplace_back(line); }

    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const std::string& line : lines)
            n += line.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear() { lines.clear(); }

    std::vector<std::string> lines;

private:
    Logger::LEVEL mSaved;
};

} // namespace Testing
} // namespace Common
} // namespace AR
