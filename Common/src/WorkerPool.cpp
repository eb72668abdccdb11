#include "AR/Common/NuboWorkerPool.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace AR {
namespace Common {
namespace Vorel {

const char* const kWorkerPoolHeader = "Common/include/AR/Common/NuboWorkerPool";
const char* const kWorkQueueHeader = "Common/include/AR/Common/WaitFreeLockFreeQ";

namespace {
void logFormatted(const char* header, int line, const char* format, va_list args) {
    char message[256];
    const int n = vsnprintf(message, sizeof message, format, args);
    // Each line ends with a line end, as the logger's do, so that lines written
    // one after another to a host's standard error do not run together; a line
    // cut to the buffer keeps it.
    size_t used = n < 0 ? 0 : std::min(size_t(n), sizeof message - 1);
    if (used == 0 || message[used - 1] != '\n') {
        used = std::min(used, sizeof message - 2);
        message[used] = '\n';
        message[used + 1] = '\0';
    }
    // As arLogMessage does: the formatted SDK entry when it was linked in.
    if (JQA_debug_v2 != nullptr)
        JQA_debug_v2(JQA_LEVEL_HIGH, header, line, "%s", message);
    else
        JQA_debug(message, JQA_LEVEL_HIGH, header, line);
}
} // namespace

void workerPoolLogAt(const char* header, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatted(header, line, format, args);
    va_end(args);
}

void workerPoolLog(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    logFormatted(kWorkerPoolHeader, line, format, args);
    va_end(args);
}

} // namespace Vorel
} // namespace Common
} // namespace AR
