/*
 * Sends the plug-ins' messages to the Android log under one tag. itg_err_msg drops what the
 * threshold excludes, formats the rest on its own stack and hands the finished line to
 * err_logcat_cb, which tests the threshold again, because it is also called directly, and turns
 * the level into a priority.
 */
#include "pellix/PellixLog.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pellix {

int androidPriority(int level) {
    switch (level) {
    case QYX_DBG_WARN:
        return ANDROID_LOG_WARN;
    case QYX_DBG_INFO:
        return ANDROID_LOG_INFO;
    case QYX_DBG_DEBUG:
        return ANDROID_LOG_DEBUG;
    default:
        // Unknown levels below the range count as errors, above it as verbose.
        return level >= QYX_DBG_VERBOSE ? ANDROID_LOG_VERBOSE : ANDROID_LOG_ERROR;
    }
}

} // namespace pellix

void err_logcat_cb(int threshold, int level, const char* fmt, ...) {
    if (level > threshold || !fmt)
        return;
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(pellix::androidPriority(level), pellix::kLogTag, fmt, ap);
    va_end(ap);
}

void itg_err_msg(int threshold, int level, const char* file, const char* func, long line, const char* fmt, ...) {
    if (level > threshold || !fmt)
        return;
    char message[pellix::kMessageSize];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    if (file && func) {
        const char* slash = std::strrchr(file, '/');
        const char* base = slash ? slash + 1 : file;
        // The message goes in as an argument, not as the format, so a percent sign in it is
        // printed as it stands.
        err_logcat_cb(threshold, level, "%s:%ld /%s/: %s", base, line, func, message);
    } else {
        err_logcat_cb(threshold, level, "%s", message);
    }
}
