/*
 * Holds the per-feature tracking record that the tracker fills level by level, and translates
 * result codes. setup prepares a record for a number of pyramid levels, with every level marked as
 * not observed; reset empties it. The matcher reports failures as negative scores, which are
 * mapped here to the tracker's own codes, and those to printable names.
 */
#include "VIO/FeatureTrackStats.h"

#include "AR/Common/Logger.h"

namespace VIO {

namespace {
// Indexed by the code itself, so the order must match the enum; a new code needs its name at the
// same position.
const char* const kNames[FeatureTrackStats::NUM_RETCODES] = {
    "NO_OBSERVATION",       "UNSTABLE_DISTORTION", "OUT_OF_IMAGE",       "UNSTABLE_WARPING_MAT",
    "FAILED_GET_SEARCH_SCALE", "BAD_WARP_MAT",     "FAILED_WARPING",     "AMBIGUOUS",
    "LOW_NCC",              "POINT_OUT_OF_VIEW",   "BACKFACING_PATCH",   "FAILED_AT_HIGHER_LEVEL",
    "AREA_TOO_LARGE",       "CLIPPING",            "NO_GOOD_MATCH",      "HIGH_MEAN_RATIO",
    "HIGH_CONTRAST_RATIO",  "LOW_PATCH_CONTRAST",  "LOW_IMAGE_CONTRAST", "INVALID_METHOD",
    "INVALID_SEARCH_REGION", "KPE_ERROR",          "UNKNOWN_ERROR_CODE", "TARQ_MATCH_LOWSCORE",
    "TARQ_MATCH_AMBIGUOUS", "TARQ_EPIPOLARLINE_FAIL", "SUCCESS",
};
} // namespace

std::string FeatureTrackStats::trackRetCodeToString(TRACK_RETCODE code) {
    if (int(code) < NUM_RETCODES)
        return kNames[code];
    AR::Common::logError("0 && \"Unhandled enum value\"", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return "Unhandled enum value";
}

FeatureTrackStats::TRACK_RETCODE FeatureTrackStats::patchMatchResultToTrackRetcode(float result) {
    const int code = int(result);
    // This range maps in order onto the codes from AREA_TOO_LARGE on: -1001 gives an offset of 0
    // and -1003 an offset of 2.
    if (code <= -1001 && code >= -1010)
        return TRACK_RETCODE(AREA_TOO_LARGE + (-1001 - code));
    if (code == -1000)
        AR_LOG_ERROR("PatchMatch8x8 returned OK but 0 results");
    // Other failures carry their code in the low byte of the negated value: -2 gives 2, the second
    // code from TARQ_MATCH_LOWSCORE on. -1000 gives 232 and ends as unknown.
    const int engine = int(-result) & 255;
    if (engine >= 1 && engine <= 3)
        return TRACK_RETCODE(TARQ_MATCH_LOWSCORE + engine - 1);
    if (engine == 0)
        AR_LOG_ERROR("TARQ_MATCH_SUCCESS is not an error code");
    AR_LOG_ERROR("PatchMatch8x8 returned unknown error code %f", double(result));
    AR::Common::logError("0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return UNKNOWN_ERROR_CODE;
}

void FeatureTrackStats::reset() {
    for (CorrespondencesInfo& c : corrsInfos) c.matches.clear();
    corrsInfos.clear();
    lastSuccessfulTrackLevel = -1;
}

void FeatureTrackStats::setup(int numLevels) {
    reset();
    corrsInfos.resize(uint32_t(numLevels));
    for (CorrespondencesInfo& c : corrsInfos) {
        c.retCode = NO_OBSERVATION;
        // -1 means no match is selected; the tracker tests for this before it indexes matches.
        c.inlierIdx = -1;
    }
    warpValid = false;
    for (uint32_t l = 0; l < MAX_LEVELS; ++l) distortion[l] = areaRatio[l] = predX[l] = predY[l] = 0.0f;
}

} // namespace VIO
