// Collects the logger's lines while a test runs, at a chosen level.
#pragma once

#include "AR/Common/Logger.h"

#include <string>
#include <vector>

// Registers itself with the singleton logger for as long as it lives, so a test needs only a local
// object. Nested captures must end in reverse order, or the level finally restored is the wrong
// one.
class LogCapture : public AR::Common::LogTarget {
public:
    // The old level is read in the initialiser list, before the body overwrites it.
    explicit LogCapture(AR::Common::Logger::LEVEL level = AR::Common::Logger::WARNING)
        : mOldLevel(AR::Common::Logger::getInstance().getLevel()) {
        AR::Common::Logger::getInstance().setLevel(level);
        AR::Common::Logger::getInstance().addTarget(this);
    }
    ~LogCapture() override {
        AR::Common::Logger::getInstance().removeTarget(this);
        AR::Common::Logger::getInstance().setLevel(mOldLevel);
    }
    void write(const char* line) override { mLines.emplace_back(line); }

    bool contains(const std::string& text) const {
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    // Counts matching lines, not occurrences: a line holding the text twice adds one.
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (const auto& l : mLines)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    void clear() { mLines.clear(); }
    const std::vector<std::string>& lines() const { return mLines; }

private:
    AR::Common::Logger::LEVEL mOldLevel;
    std::vector<std::string> mLines;
};
