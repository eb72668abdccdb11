// Test helpers around the logger: its start-up state, and capture of the lines
// it writes (through a target) and of what reaches the SDK debug log.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"

#include "dsp_sdk_test.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace AR {
namespace Common {
namespace Testing {

// Level 3, flags 34, no log file; the SDK log emptied and not echoed.
inline void resetLogger() {
    Logger& logger = Logger::getInstance();
    logger.setFile(Path(""), true, false);
    logger.setFlag(0xFFFFFFFFu, false);
    logger.setFlag(Logger::FLAG_CONSOLE | Logger::FLAG_LEVEL, true);
    logger.setLevel(Logger::DEBUG);
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
}

// Texts that reached the SDK debug log since the last clear.
inline std::vector<std::string> consoleTexts() {
    std::vector<std::string> texts;
    for (const auto& line : dsp_sdk_test::logLines())
        texts.push_back(line.text);
    return texts;
}

// Records every line the logger writes while it lives, at the given logger
// level (restored afterwards). Other threads (a mapper's, a worker's) may log
// while the test reads, so the lines are guarded and read out as a copy.
class LogCapture : public LogTarget {
public:
    explicit LogCapture(Logger::LEVEL level = Logger::DEBUG) : mOldLevel(Logger::getInstance().getLevel()) {
        Logger::getInstance().setLevel(level);
        Logger::getInstance().addTarget(this);
    }
    ~LogCapture() override {
        Logger::getInstance().removeTarget(this);
        Logger::getInstance().setLevel(mOldLevel);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void write(const char* line) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    // Lines holding text.
    size_t count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const std::string& line : mLines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) != 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }

private:
    Logger::LEVEL mOldLevel;
    mutable std::mutex mMutex;
    std::vector<std::string> mLines;
};

} // namespace Testing
} // namespace Common
} // namespace AR
