// SLAM::Mapper::MapperKPILogger: the mapper's back-end KPI lines, one
// comma-separated line per finished task, applied map command, change of the
// map-extension queue or statistics record of a few tasks. A line goes to the
// back-end KPI log file ("Vesk.SLAM.KPILogger.target" bit 1), to the process
// log as "SLAM_KPI_BE <line>" (bit 2, above DEBUG), or to both; nothing at
// all while "Vesk.SLAM.KPILogger.enabled" is off.
//
// Built by the tracker's mapping bridge and shared (reference counted) with
// the mapper, its command manager and its map manager. Any thread may log:
// each line is formatted and written under the line mutex; the file is opened
// (truncated, with its header) by the first line bound for it.
#pragma once

#include "SLAM/Config.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/RefCounter.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace SLAM {
namespace Mapper {

struct TaskStats {
    const char* taskName = nullptr;
    double startTime = 0.0;     // seconds since start-up
    double executionTime = 0.0; // seconds
    bool wasInterrupted = false;
    uint32_t numKeyframes = 0;
    uint32_t numMappoints = 0;
    uint32_t numApproxObservations = 0;
};

struct MapCommandStats {
    const char* commandName = nullptr; // the command's type name
    double creationTime = 0.0;          // seconds since start-up
    double startTime = 0.0;
    double executionTime = 0.0; // seconds
    int result = 0;
};

struct ICPBundlerStats {
    float stageTimes[8] = {}; // seconds
    float values[2] = {};
    int counts[3] = {};
    bool flag = false;
};

struct KeyframeCreationBGStats {
    float time0 = 0.f; // seconds
    uint32_t unlogged[8] = {};
    float stageTimes[4] = {}; // seconds
};

struct KeyframeRemoverStats {
    float executionTime = 0.f; // seconds
};

struct MapDensifierStats {
    float executionTime = 0.f; // seconds
    int countA = 0;
    int countB = 0;
    bool flag = false;
};

class MapperKPILogger : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<MapperKPILogger>;
    static constexpr size_t LINE_SIZE = 4096; // a line is cut at 4095 characters

    // Keeps a pointer to the KPI-logger group of the record; opens nothing.
    explicit MapperKPILogger(Config_Vesk& config);
    ~MapperKPILogger() override;
    MapperKPILogger(const MapperKPILogger&) = delete;
    MapperKPILogger& operator=(const MapperKPILogger&) = delete;

    // False at once while logging is off. Otherwise whether the file is open
    // after this call: an open file stays, a closed one is opened (truncated,
    // the header written). Each opening is logged at ERROR with its outcome; a
    // file that cannot be opened is reported once until it opens.
    bool openLogFiles();
    // Close the file; lines being written meanwhile wait.
    void closeLogFiles();
    void shutDown();

    // The time since start-up as "%02d:%02d.%03d" (minutes not wrapped).
    void getTimeStamp(char* buffer, int size);

    void logTask(const TaskStats& stats);
    void logCommand(const MapCommandStats& stats);
    void logICPBAStats(const ICPBundlerStats& stats);
    void logKeyframeCreationBGStats(const KeyframeCreationBGStats& stats);
    void logKFremoveStats(const KeyframeRemoverStats& stats);
    void logMapExtensionQueueChanges(double time, size_t queueSize, int change);
    void logMapDensifierStats(const MapDensifierStats& stats);

private:
    bool enabled() const;
    // Formats one line into mLine and sends it where the target says; the
    // caller holds nothing.
    void writeLine(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void closeFile();

    const Config_SLAM::Config_KPILogger* mKPIConfig;
    AR::Common::Mutex mLineMutex;
    AR::Common::Mutex mFileMutex;
    std::unique_ptr<char[]> mLine;
    FILE* mFile = nullptr;
    bool mOpenFailureReported = false;
};

} // namespace Mapper
} // namespace SLAM
