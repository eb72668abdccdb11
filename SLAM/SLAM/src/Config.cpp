/*
 * Translates a distance-mode word into its enumerator through the word table, ignoring letter
 * case. An unmatched word is logged, answers false and leaves mode as the caller had it.
 */
#include "SLAM/Config.h"

#include "ConfigWords.h"

#include "AR/Common/Logger.h"

namespace SLAM {

bool parseKeyframeDistanceCheckMode(const char* text, KEYFRAME_DISTANCE_CHECK_MODE& mode) {
    uint32_t value = 0;
    if (ConfigWords::match(text, ConfigWords::kKeyframeDistanceModes, true, value)) {
        mode = static_cast<KEYFRAME_DISTANCE_CHECK_MODE>(value);
        return true;
    }
    AR_LOG_WARNING("parseKeyframeDistanceCheckMode(): unknown keyframe distance mode \"%s\" (All, LastOnly, "
                   "OnlineOnly or GroupOnly)",
                   text ? text : "(null)");
    return false;
}

} // namespace SLAM
