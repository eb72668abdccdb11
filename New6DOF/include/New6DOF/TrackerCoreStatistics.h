// The back-end's statistics. A Stats is one family of named float series,
// each kept as running sum, minimum, maximum and count over the whole run and
// over the current frame, plus per-run labels; it writes comma-separated
// files into "Logging.statsOutputDir" (a per-frame file when
// "Logging.logPerFrame" is set, whole-run files when it is destroyed).
// A TrackerCoreStatistics is the collector of one owner: performanceStats
// (prefix + "PerformanceStats.csv") and timingStats (prefix + "Timing.csv",
// where every Timer records its seconds).
//
// addStat may be called from any thread (the family's mutex); endFrame,
// the score and the saves run where the owner knows nobody records.
#pragma once

#include "New6DOF/New6DOFParams.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/WorkerPool.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>

namespace New6DOF {

class Map;

class Stats {
public:
    struct Stat {
        float sum = 0.0f;
        float max = -std::numeric_limits<float>::infinity();
        float min = std::numeric_limits<float>::infinity();
        int32_t count = 0;
        float last = 0.0f; // the latest accepted sample (read by tests and logs)

        // sum / count, or exactly -1 without samples.
        float mean() const { return count > 0 ? sum / float(count) : -1.0f; }
    };
    using StatMap = std::map<std::string, Stat>;

    Stats(const New6DOFParams& params, std::string fileName, std::string rowLabel);
    // The whole-run files, when some endFrame saw a statistic.
    ~Stats();
    Stats(const Stats&) = delete;
    Stats& operator=(const Stats&) = delete;

    // One sample; a NaN or infinite value only creates the series.
    void addStat(const char* name, float value);
    void addStat(const std::string& name, float value) { addStat(name.c_str(), value); }
    // The per-frame row (with "Logging.logPerFrame"), then the frame's series reset.
    void endFrame();
    // The weighted sum of the whole-run means of a fixed set of series, as
    // the label "CompositeScore".
    void computeCompositeScore();
    // One header (when due) and one data row: simple form the means, full
    // form count, mean, min and max of every series.
    void saveStatsToFile(const StatMap& stats, const std::string& name, bool simple, bool overwrite) const;

    // A copy of the whole-run accumulator of a series (fresh when absent).
    Stat getTotal(const std::string& name) const;
    void setLabel(const std::string& name, float value) { labels[name] = value; }

    std::map<std::string, float> labels;
    StatMap totalStats;
    StatMap frameStats;
    const std::string fileName;
    const std::string rowLabel;

private:
    mutable AR::Common::Mutex mutex;
    const New6DOFParams& params;
    size_t savedFrameStatCount = 0;
};

using StatsPool = AR::Common::WorkerPool3;

class TrackerCoreStatistics {
public:
    TrackerCoreStatistics(const New6DOFParams& params, const std::string& prefix, const std::string& label);

    // Closes the frame: the map labels of the current component, the jitter
    // of the newest velocities, then both families' endFrame (two jobs on
    // the pool, or in order on this thread without one).
    void endFrame(StatsPool* pool, const Map& map);

    Stats performanceStats;
    Stats timingStats;
};

// Squared norm of ((p0 + p2) / 2 - p1), divided by |(p0 + p2) / 2| + 1e-8
// when normalized.
float computeJitter(const V3 (&p)[3], bool normalized);

// A scoped timing: the elapsed steady-clock seconds recorded once under the
// name, at finishTiming or the end of the scope.
class Timer {
public:
    Timer(Stats& stats, const char* name);
    ~Timer() {
        if (!finished)
            finishTiming();
    }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void finishTiming();

private:
    Stats& stats;
    const char* name;
    int64_t start;
    bool finished = false;
};

} // namespace New6DOF
