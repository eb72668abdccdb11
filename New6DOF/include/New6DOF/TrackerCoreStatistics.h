// The tracker core's statistics: named series of float samples (Stats), one
// collector per owner named and prefixed for its files (prefix +
// "PerformanceStats.csv" and "Timing.csv"), and scoped timings that record
// their elapsed steady-clock milliseconds under their name. One collector is
// shared by every job of a frame: adding takes the collector's mutex.
#pragma once

#include "New6DOF/New6DOFParams.h"

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace New6DOF {

class Stats {
public:
    // A NaN or infinite value adds nothing (a ratio of empty counts, say).
    void addStat(const std::string& name, float value) {
        if (!std::isfinite(value))
            return;
        std::lock_guard<std::mutex> lock(mMutex);
        mSeries[name].push_back(value);
    }
    // A copy of the series (empty when never added to).
    std::vector<float> getSeries(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mSeries.find(name);
        return it == mSeries.end() ? std::vector<float>() : it->second;
    }

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::vector<float>> mSeries;
};

class TrackerCoreStatistics {
public:
    TrackerCoreStatistics(const New6DOFParams& /*params*/, std::string filePrefix, std::string name)
        : prefix(std::move(filePrefix)), collectorName(std::move(name)) {}

    void addStat(const std::string& series, float value) { stats.addStat(series, value); }
    const std::string& name() const { return collectorName; }
    std::string performanceFile() const { return prefix + "PerformanceStats.csv"; }
    std::string timingFile() const { return prefix + "Timing.csv"; }

    Stats stats;
    Stats timings;

private:
    std::string prefix;
    std::string collectorName;
};

class Timer {
public:
    Timer(TrackerCoreStatistics& statistics, const char* name)
        : mStatistics(&statistics), mName(name), mStart(std::chrono::steady_clock::now()) {}
    ~Timer() { finishTiming(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void finishTiming() {
        if (!mStatistics)
            return;
        const std::chrono::duration<float, std::milli> elapsed = std::chrono::steady_clock::now() - mStart;
        mStatistics->timings.addStat(mName, elapsed.count());
        mStatistics = nullptr;
    }

private:
    TrackerCoreStatistics* mStatistics;
    const char* mName;
    std::chrono::steady_clock::time_point mStart;
};

} // namespace New6DOF
