// Optional per-feature text logs: one file per feature that has a log
// directory, plus one combined file in "feature_logging/". Writing is off by a
// build-time switch; what always happens is that each tracker init empties
// "feature_logging/" (relative to the working directory).
//
// No state and no lock: every entry opens, appends and closes its file, so
// callers on several threads serialise themselves.
#pragma once

#include "AR/Common/Vector.h"
#include "Common/VIO/VIOTypes.h"

#include <string>

namespace VIO {

class FeatureDebugLogger {
public:
    static constexpr bool SAVE_FEATURE_LOG_FILES() { return false; }
    static constexpr const char* LOGGING_DIR = "feature_logging/";

    // Removes "feature_logging/" with everything in it, if it exists.
    static void initLoggingDir();

    static std::string getLogfilePath(const std::string& directory) { return directory + "/Feature.log"; }

    // The message, a newline and, with withFeatureText, the feature's text,
    // into the feature's own log and the combined one.
    template <class FEATURE>
    static void logMessage(const FEATURE& feature, const std::string& message, ARTimestamp timestamp,
                           bool withFeatureText) {
        std::string text = message + "\n";
        if (withFeatureText)
            text += feature.to_string();
        logMessage(feature.getDebugLogDir(), text, timestamp);
    }

    static void logMessage(const std::string& directory, const std::string& text, ARTimestamp timestamp);
    // One entry ("Time=%.3fs: " unless the time is unset, the text, "\n") appended
    // to the directory's log file.
    static void logMessage_int(const std::string& directory, const std::string& text, ARTimestamp timestamp);

    // Hooks of the feature pipeline; nothing is logged for them.
    static void logNewInstate(int, float, float, float, int) {}
    static void logNewOutstate(int, float, float) {}
    static void logDetection(const AR::Common::Vector<unsigned int>&, unsigned int) {}
};

} // namespace VIO
