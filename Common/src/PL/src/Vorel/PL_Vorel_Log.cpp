// Debug log of the DSP SDK, and the library's own dlerror.
#include "AR/Common/PL/ARPlatformInternal.h"
#include "PL_Vorel_Private.h"

#include "jqa_debug.h"

#include <cstdio>

namespace {

const char* const kLogSource = "Common/src/PL/src/Vorel/PL_Vorel_Log";
const char* const kMemorySource = "Common/src/PL/src/Vorel/PL_Vorel_Memory";

void sdkLog(const char* source, int line, const char* message) {
    // The formatted entry point is optional in the SDK: use it when it was linked in.
    if (JQA_debug_v2 != nullptr) {
        JQA_debug_v2(JQA_LEVEL_HIGH, source, line, "%s", message);
        return;
    }
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "%s", message);
    JQA_debug(buffer, JQA_LEVEL_HIGH, source, line);
}

} // namespace

extern "C" int arLogMessage(int level, const char* /*tag*/, const char* message) {
    if (!message)
        return -1;
    if (level == 0)
        return 0;
    sdkLog(kLogSource, 40, message);
    return 0;
}

extern "C" const char* arPlInstrumentedDlerror(void) {
    sdkLog(kMemorySource, 87, "instrumented dlerror() from NLX");
    return "instrumented dlerror from NLX";
}

#if defined(__hexagon__)
// Only the DSP image exports it: on a general-purpose system it would replace
// the C library's own dlerror.
extern "C" char* dlerror(void) {
    return const_cast<char*>(arPlInstrumentedDlerror());
}
#endif
