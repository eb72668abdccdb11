/*
 * The "PELLIX_DEBUG" log shared by the camera plug-ins that drive the vendor's
 * correction and zoom libraries.
 *
 * Each plug-in passes its own threshold: a message whose level exceeds it is
 * dropped. Levels map to Android priorities 0, 1 -> error, 2 -> warning,
 * 3 -> info, 4 -> debug, 5 -> verbose. No lock is taken; the Android log is
 * safe to call from any thread.
 */
#ifndef CAMERA_COMMON_PELLIX_LOG_H
#define CAMERA_COMMON_PELLIX_LOG_H

#include <cstddef>

typedef enum qyx_dbg_e {
    QYX_DBG_FATAL = 0,
    QYX_DBG_ERROR = 1,
    QYX_DBG_WARN = 2,
    QYX_DBG_INFO = 3,
    QYX_DBG_DEBUG = 4,
    QYX_DBG_VERBOSE = 5,
} qyx_dbg_e;

namespace pellix {

constexpr const char* kLogTag = "PELLIX_DEBUG";
// Messages are formatted into this many bytes; longer text is cut.
constexpr std::size_t kMessageSize = 1024;

// Android priority of a log level.
int androidPriority(int level);

} // namespace pellix

// Writes the formatted line to the Android log when level <= threshold.
void err_logcat_cb(int threshold, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Formats the message (cut to kMessageSize - 1 characters) and hands it to
// err_logcat_cb. With both a source file and a function the line reads
// "<file base name>:<line> /<function>/: <message>", otherwise just the message.
void itg_err_msg(int threshold, int level, const char* file, const char* func, long line, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));

#endif
