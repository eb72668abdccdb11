/*
 * Turns per-task timing records into comma-separated text lines and sends them to a file, the
 * console or both. Each log method returns at once when logging is disabled; otherwise it formats
 * its record through writeLine, which fills one shared buffer under mLineMutex. The file opens
 * lazily on the first line that needs it. Where both mutexes are needed, mLineMutex is taken
 * before mFileMutex, and new code must keep that order.
 */
#include "SLAM/Mapper/MapperKPILogger.h"

#include "SLAM/KPI.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

#include <cstdarg>

namespace SLAM {
namespace Mapper {

namespace {

const char kHeader[] = "taskName, startTime, executionTime, wasInterrupted, numKeyframes, numMappoints, "
                       "numApproxObservations\n";

// Passing null to a %s conversion is undefined, so a missing name becomes an empty column and the
// later columns keep their places.
const char* text(const char* value) {
    return value ? value : "";
}

float milliseconds(float seconds) {
    return seconds * 1000.f;
}

} // namespace

// Only a pointer into config is kept, so config must outlive the logger; later changes to its
// settings take effect on the next call.
MapperKPILogger::MapperKPILogger(Config_Vesk& config)
    : mKPIConfig(&config.SLAM.KPILogger), mLine(new char[LINE_SIZE]) {
    mLine[0] = '\0';
}

MapperKPILogger::~MapperKPILogger() {
    closeFile();
}

bool MapperKPILogger::enabled() const {
    return mKPIConfig->enabled;
}

// Returns true when the file is open, whether opened now or earlier. Mode "w" empties an existing
// file, so the first line after closeLogFiles starts it afresh.
bool MapperKPILogger::openLogFiles() {
    if (!enabled())
        return false;
    mFileMutex.lock();
    if (!mFile) {
        const std::string& path = mKPIConfig->kpiBackEndLogFile.getString();
        mFile = std::fopen(path.c_str(), "w");
        // A success is always reported, but a run of failures only once: writeLine retries on
        // every line and would otherwise flood the log.
        if (mFile || !mOpenFailureReported)
            AR_LOG_ERROR("Open SLAM backEndKPILogFilePath log file: [%s], success %d", path.c_str(), mFile ? 1 : 0);
        mOpenFailureReported = !mFile;
        if (mFile)
            std::fputs(kHeader, mFile);
    }
    const bool open = mFile != nullptr;
    mFileMutex.unlock();
    return open;
}

void MapperKPILogger::closeFile() {
    if (mFile) {
        std::fclose(mFile);
        mFile = nullptr;
    }
}

void MapperKPILogger::closeLogFiles() {
    // Taking the line mutex keeps the file from being closed between writeLine's open check and
    // its write.
    mLineMutex.lock();
    closeFile();
    mLineMutex.unlock();
}

void MapperKPILogger::shutDown() {
    closeLogFiles();
}

void MapperKPILogger::getTimeStamp(char* buffer, int size) {
    formatTimeSinceStartup(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup(), buffer, size);
}

// The lock is held until both outputs are done because they read the shared buffer. Text beyond
// LINE_SIZE - 1 characters is cut off.
void MapperKPILogger::writeLine(const char* format, ...) {
    mLineMutex.lock();
    va_list args;
    va_start(args, format);
    std::vsnprintf(mLine.get(), LINE_SIZE, format, args);
    va_end(args);
    // The target is a bit mask, so one line can go to both outputs; a file that fails to open does
    // not stop the console copy.
    if ((mKPIConfig->target & KPI_TARGET_FILE) && openLogFiles())
        std::fprintf(mFile, "%s\n", mLine.get());
    if ((mKPIConfig->target & KPI_TARGET_CONSOLE) &&
        AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("%s %s", "SLAM_KPI_BE", mLine.get());
    mLineMutex.unlock();
}

void MapperKPILogger::logTask(const TaskStats& s) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    // The casts make the counts match %lu on platforms where size_t is not unsigned long.
    writeLine("%s,%s,%0.8f,%0.8f,%d,%lu,%lu,%lu", stamp, text(s.taskName), s.startTime, s.executionTime,
              s.wasInterrupted ? 1 : 0, static_cast<unsigned long>(s.numKeyframes),
              static_cast<unsigned long>(s.numMappoints), static_cast<unsigned long>(s.numApproxObservations));
}

void MapperKPILogger::logCommand(const MapCommandStats& s) {
    if (!enabled())
        return;
    writeLine("%s,%0.8f,%0.8f,%d", text(s.commandName), s.startTime, s.executionTime, s.result);
}

void MapperKPILogger::logICPBAStats(const ICPBundlerStats& s) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    // The first two values are written unscaled, while the eight stage times are converted: 0.0125
    // s appears as 12.5.
    writeLine("TaskStats:ICPBundleAdjustment,%s,%0.8f,%0.8f,%d,%d,%d,%f,%f,%f,%f,%f,%f,%f,%f,%s", stamp,
              double(s.values[0]), double(s.values[1]), s.counts[0], s.counts[1], s.counts[2],
              double(milliseconds(s.stageTimes[0])), double(milliseconds(s.stageTimes[1])),
              double(milliseconds(s.stageTimes[2])), double(milliseconds(s.stageTimes[3])),
              double(milliseconds(s.stageTimes[4])), double(milliseconds(s.stageTimes[5])),
              double(milliseconds(s.stageTimes[6])), double(milliseconds(s.stageTimes[7])), s.flag ? "Y" : "N");
}

void MapperKPILogger::logKeyframeCreationBGStats(const KeyframeCreationBGStats& s) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    // time0 is written between the third and fourth stage times, so the columns do not follow the
    // array order.
    writeLine("TaskStats:KeyframeCreationBG,%s,%f,%f,%f,%f,%f", stamp, double(milliseconds(s.stageTimes[0])),
              double(milliseconds(s.stageTimes[1])), double(milliseconds(s.stageTimes[2])),
              double(milliseconds(s.time0)), double(milliseconds(s.stageTimes[3])));
}

void MapperKPILogger::logKFremoveStats(const KeyframeRemoverStats& s) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    writeLine("TaskStats:KeyframeRemover,%s,%f", stamp, double(milliseconds(s.executionTime)));
}

void MapperKPILogger::logMapExtensionQueueChanges(double time, size_t queueSize, int change) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    writeLine("%s,MapExtensionQueueSize,%0.8f,%lu,%d", stamp, time, static_cast<unsigned long>(queueSize), change);
}

void MapperKPILogger::logMapDensifierStats(const MapDensifierStats& s) {
    if (!enabled())
        return;
    char stamp[32];
    getTimeStamp(stamp, sizeof(stamp));
    // countB comes before countA; anything reading these columns depends on that order.
    writeLine("TaskStats:MapDensifier,%s,%f,%d,%d,%d", stamp, double(milliseconds(s.executionTime)), s.countB,
              s.countA, s.flag ? 1 : 0);
}

} // namespace Mapper
} // namespace SLAM
