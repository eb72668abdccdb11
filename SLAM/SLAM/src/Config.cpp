#include "SLAM/Config.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

namespace SLAM {

bool parseKeyframeDistanceCheckMode(const char* text, KEYFRAME_DISTANCE_CHECK_MODE& mode) {
    // In the order of the values.
    static const char* const kWords[] = {"All", "LastOnly", "OnlineOnly", "GroupOnly"};
    if (text)
        for (uint8_t value = 0; value < sizeof(kWords) / sizeof(kWords[0]); ++value)
            if (AR::Common::StringTool::isStringIdenticalIgnoreCase(text, kWords[value])) {
                mode = static_cast<KEYFRAME_DISTANCE_CHECK_MODE>(value);
                return true;
            }
    AR_LOG_WARNING("parseKeyframeDistanceCheckMode(): unknown keyframe distance mode \"%s\" (All, LastOnly, "
                   "OnlineOnly or GroupOnly)",
                   text ? text : "(null)");
    return false;
}

} // namespace SLAM
