/*
 * Writes feature log lines twice: to the given directory, and, prefixed with that directory's
 * name, to the shared LOGGING_DIR. The file is opened and destroyed again for each line, so no
 * handle is kept between calls. initLoggingDir deletes the shared directory and belongs before the
 * first message.
 */
#include "Common/VIO/FeatureDebugLogger.h"

#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/StringTool.h"
#include "Common/VIO/Debugging.h"

namespace VIO {

void FeatureDebugLogger::initLoggingDir() { remove_directory(LOGGING_DIR); }

void FeatureDebugLogger::logMessage(const std::string& directory, const std::string& text, ARTimestamp timestamp) {
    logMessage_int(directory, text, timestamp);
    logMessage_int(LOGGING_DIR, directory + ": " + text, timestamp);
}

void FeatureDebugLogger::logMessage_int(const std::string& directory, const std::string& text, ARTimestamp timestamp) {
    const AR::Common::Path path(getLogfilePath(directory));
    AR::Common::OutFile* file = AR::Common::FileSystem::getInstance().openFileForWriting(path, 1);
    if (!file) {
        AR_LOG_ERROR("Error opening feature log file in: %s", directory.c_str());
        return;
    }
    std::string line;
    // An unset timestamp leaves the prefix out; 1500000000 ns gives "Time=1.500s: ".
    if (timestamp != AR::Common::UNINIT_TIMESTAMP)
        line = AR::Common::StringTool::format_string("Time=%.3fs", double(timestamp) / 1e9) + ": ";
    line += text + "\n";
    const size_t written = file->write(line);
    AR_LOG_INFO("Log %s to %s size %zu", text.c_str(), directory.c_str(), written);
    AR::Common::OutFile::destroy(file);
}

} // namespace VIO
