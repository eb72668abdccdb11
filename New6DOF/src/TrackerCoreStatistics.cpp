/*
 * Gathers named float samples during tracking and writes them as CSV rows. Samples enter through
 * addStat, directly or from a Timer, and go into a per-frame and a whole-run accumulator together.
 * At each frame end the labels that lead a row are refreshed first, then both collectors close
 * their frame and reset its values. The whole-run rows are written when a collector is destroyed.
 * A process-wide velocity history feeds the jitter samples.
 */
#include "New6DOF/TrackerCoreStatistics.h"

#include "New6DOF/Map.h"

#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/SmallVector.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>

namespace New6DOF {

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void accumulate(Stats::Stat& s, float value) {
    // NaN and infinity are dropped before anything is touched: one of them in the sum would spoil
    // the mean from then on.
    if (!std::isfinite(value))
        return;
    s.max = std::max(s.max, value);
    s.min = std::min(s.min, value);
    s.count += 1;
    s.sum += value;
    s.last = value;
}

// The velocities of the newest keyframes at the last three frame ends, shared
// by every collector (the tracker's and the mapper's).
struct JitterHistory {
    std::mutex mutex;
    AR::Common::SmallVector<V3, 3> velocities;
};
JitterHistory& jitterHistory() {
    // Allocated once and not deleted, so it still exists while other statics are being destroyed
    // at exit.
    static JitterHistory* history = new JitterHistory;
    return *history;
}

} // namespace

Stats::Stats(const New6DOFParams& p, std::string file, std::string label)
    : fileName(std::move(file)), rowLabel(std::move(label)), params(p) {}

Stats::~Stats() {
    // Zero means that no endFrame has seen a sample yet, so an unused collector leaves no files
    // behind.
    if (savedFrameStatCount == 0)
        return;
    // Must precede both saves: the score is stored as a label, and labels are part of the rows.
    computeCompositeScore();
    saveStatsToFile(totalStats, fileName, false, false);
    saveStatsToFile(totalStats, "Simple" + fileName, true, false);
}

void Stats::addStat(const char* name, float value) {
    mutex.lock();
    accumulate(totalStats[name], value);
    accumulate(frameStats[name], value);
    mutex.unlock();
}

Stats::Stat Stats::getTotal(const std::string& name) const {
    mutex.lock();
    // A lookup with [] would create the entry, and with it a column in the output.
    auto it = totalStats.find(name);
    const Stat s = it == totalStats.end() ? Stat() : it->second;
    mutex.unlock();
    return s;
}

void Stats::endFrame() {
    // Rows are appended until a new name turns up; then the file is started afresh, since its
    // header lacks that column. With 5 names saved and 7 now, 5 < 7 truncates it and the earlier
    // rows go.
    if (params.Logging.logPerFrame)
        saveStatsToFile(frameStats, "PerFrame" + fileName, true, savedFrameStatCount < frameStats.size());
    savedFrameStatCount = frameStats.size();
    // Only the values are reset. The names stay, so a stat without samples in the next frame keeps
    // its column.
    for (auto& entry : frameStats)
        entry.second = Stat();
}

// Adds weight times mean for the listed stats that have samples and a mean above zero; the others
// contribute nothing. A mean of 50 for FeatAssignedToMap gives +1.0, and 0.1 for
// Fit-MovementUnexplained takes 1.0 away again.
void Stats::computeCompositeScore() {
    static const struct {
        const char* name;
        float weight;
    } kWeights[] = {
        {"FeatAssignedToMap", 0.02f},
        {"FeatNotAssignedToMap", -0.01f},
        {"FeatWithAmbigAssigmentToMap", -0.01f},
        {"Fit-IRLSPropOutliersRemoved", -0.1f},
        {"Fit-MovementUnexplained", -10.0f},
        {"Fit-REBefore", -0.5f},
        {"MapFeatTrackRatio", 1.0f},
        {"PropEpipolarConstrFail", -1.0f},
    };
    float score = 0.0f;
    for (const auto& w : kWeights) {
        auto it = totalStats.find(w.name);
        if (it == totalStats.end() || it->second.count <= 0)
            continue;
        const float mean = it->second.sum / float(it->second.count);
        if (mean > 0.0f)
            score += w.weight * mean;
    }
    labels["CompositeScore"] = score;
}

void Stats::saveStatsToFile(const StatMap& stats, const std::string& name, bool simple, bool overwrite) const {
    if (!(stats.size() > 1))
        AR::Common::logError("stats.size() > 1", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const std::string& dir = params.Logging.statsOutputDir;
    // Joined without a separator, so the directory setting has to bring its own trailing slash.
    const std::string path = dir + name;
    if (!dir.empty() && !AR::Common::FileSystem::doesFileExist(AR::Common::Path(dir))) {
        // The tracker's and the mapper's families may both get here first:
        // a directory that appeared meanwhile is as good as one made.
        if (!AR::Common::FileSystem::createDirectory(AR::Common::Path(dir), false) &&
            !AR::Common::FileSystem::isDirectory(AR::Common::Path(dir))) {
            AR_LOG_ERROR("Failed to create directory %s", dir.c_str());
            return;
        }
    }
    // Has to be asked before fopen, which creates the file and would make it look as if a header
    // were already there.
    const bool header = overwrite || !AR::Common::FileSystem::doesFileExist(AR::Common::Path(path));
    FILE* file = std::fopen(path.c_str(), overwrite ? "w" : "a");
    if (!file) {
        AR_LOG_ERROR("Failed to create %s", path.c_str());
        return;
    }
    std::ostringstream out;
    if (header) {
        out << "Label,";
        for (const auto& l : labels)
            out << l.first << ", ";
        // Header and row walk the same maps in the same order, which is what lines values up with
        // names. The full form takes four columns per stat, the simple form one.
        for (const auto& s : stats) {
            if (simple) {
                out << s.first << ", ";
                std::cout << s.first << ", ";
            } else {
                out << s.first << "_count, " << s.first << "_mean, " << s.first << "_min, " << s.first << "_max, ";
            }
        }
        out << "\n";
        std::cout << std::endl;
    }
    out << rowLabel << ", ";
    for (const auto& l : labels)
        out << l.second << ", ";
    for (const auto& s : stats) {
        if (simple)
            out << s.second.mean() << ", ";
        else
            out << s.second.count << ", " << s.second.mean() << ", " << s.second.min << ", " << s.second.max << ", ";
    }
    out << "\n";
    const std::string text = out.str();
    std::fwrite(text.data(), 1, text.size(), file);
    std::fflush(file);
    std::fclose(file);
}

TrackerCoreStatistics::TrackerCoreStatistics(const New6DOFParams& params, const std::string& prefix,
                                             const std::string& label)
    : performanceStats(params, prefix + "PerformanceStats.csv", label),
      timingStats(params, prefix + "Timing.csv", label) {
    performanceStats.labels["NumFrames"] = 0.0f;
}

void TrackerCoreStatistics::endFrame(StatsPool* pool, const Map& map) {
    const MapComponentPtr& component = map.getActiveMapComp();
    // A first frame without IMU ends before its component has a keyframe:
    // then only the counts are labelled.
    const KeyframePtr newest =
        component && !component->keyframes.empty() ? component->keyframes.rbegin()->second : nullptr;
    if (newest) {
        const float time = float(double(newest->getTimeStamp()) * 1e-9);
        timingStats.labels["Time"] = time;
        performanceStats.labels["Time"] = time;
    }
    if (component) {
        performanceStats.labels["NumMapPoints"] = float(component->numMapPoints());
        performanceStats.labels["NumKF"] = float(component->numKeyframes());
    }
    performanceStats.labels["NumComponents"] = float(map.numComponents());
    if (newest)
        performanceStats.labels["DistFromOrigin"] = AR::Math::norm(newest->pose_s.get(false).translation());
    performanceStats.labels["NumFrames"] += 1.0f;

    if (newest) {
        JitterHistory& h = jitterHistory();
        bool full = false;
        V3 p[3];
        {
            // The lock covers only the shift and the copy into p; the jitter is computed from the
            // copy.
            std::lock_guard<std::mutex> lock(h.mutex);
            // A full window drops its oldest entry: v0 v1 v2 becomes v1 v2, and the push makes
            // three again.
            if (h.velocities.size() == 3) {
                h.velocities[0] = h.velocities[1];
                h.velocities[1] = h.velocities[2];
                h.velocities.resize(2);
            }
            h.velocities.push_back(newest->velocity_s.get(false));
            full = h.velocities.size() == 3;
            if (full)
                for (int i = 0; i < 3; ++i)
                    p[i] = h.velocities[uint32_t(i)];
        }
        if (full) {
            performanceStats.addStat("Jitter-abs", computeJitter(p, false));
            performanceStats.addStat("Jitter-rel", computeJitter(p, true));
        }
    }

    // The labels must be set by now, because the per-frame rows print them.
    if (!pool) {
        performanceStats.endFrame();
        timingStats.endFrame();
        return;
    }
    pool->dispatch2([this] { performanceStats.endFrame(); }, [this] { timingStats.endFrame(); },
                    AR::Common::WORKERPOOL_MULTI_THREADED);
}

// Squared distance of the middle velocity from the midpoint of its neighbours, so a steady change
// gives 0. For x values 1, 1, 2 the midpoint is 1.5 and the difference 0.5: 0.25 absolute, or
// about 0.11 normalized. The small constant keeps the division defined for a zero midpoint.
float computeJitter(const V3 (&p)[3], bool normalized) {
    const V3 m = (p[0] + p[2]) * 0.5f;
    V3 d = m - p[1];
    if (normalized)
        d = d / (AR::Math::norm(m) + 1e-8f);
    float s = 0.0f;
    for (int i = 0; i < 3; ++i)
        s += d[i] * d[i];
    return s;
}

Timer::Timer(Stats& s, const char* n) : stats(s), name(n), start(steadyNs()) {}

void Timer::finishTiming() {
    // Subtracted as integers first, because a float cannot hold a large clock reading to the
    // nanosecond. The sample is in seconds: 1500000 ns becomes 0.0015.
    const float elapsed = float(steadyNs() - start) / 1e9f;
    stats.addStat(name, elapsed);
    finished = true;
}

} // namespace New6DOF
