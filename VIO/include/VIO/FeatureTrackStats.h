// What happened to one feature in one camera this frame, level by level: the
// return code, the candidates (level-0 pixels, best first), the accepted one,
// the level's prediction, and the frame's current-to-keyframe warp.
#pragma once

#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/Common/SmallVector.h"

#include <cstdint>
#include <string>

namespace VIO {

class FeatureTrackStats {
public:
    static constexpr uint32_t MAX_LEVELS = 3;

    enum TRACK_RETCODE : uint8_t {
        NO_OBSERVATION = 0,
        UNSTABLE_DISTORTION = 1,
        OUT_OF_IMAGE = 2,
        UNSTABLE_WARPING_MAT = 3,
        FAILED_GET_SEARCH_SCALE = 4,
        BAD_WARP_MAT = 5,
        FAILED_WARPING = 6,
        AMBIGUOUS = 7,
        LOW_NCC = 8,
        POINT_OUT_OF_VIEW = 9,
        BACKFACING_PATCH = 10,
        FAILED_AT_HIGHER_LEVEL = 11,
        AREA_TOO_LARGE = 12,
        CLIPPING = 13,
        NO_GOOD_MATCH = 14,
        HIGH_MEAN_RATIO = 15,
        HIGH_CONTRAST_RATIO = 16,
        LOW_PATCH_CONTRAST = 17,
        LOW_IMAGE_CONTRAST = 18,
        INVALID_METHOD = 19,
        INVALID_SEARCH_REGION = 20,
        KPE_ERROR = 21,
        UNKNOWN_ERROR_CODE = 22,
        TARQ_MATCH_LOWSCORE = 23,
        TARQ_MATCH_AMBIGUOUS = 24,
        TARQ_EPIPOLARLINE_FAIL = 25,
        SUCCESS = 26,
    };
    static constexpr int NUM_RETCODES = 27;

    struct CorrespondencesInfo {
        AR::Common::SmallVector<AR::CV::PatchMatch8x8::Match, 8> matches;
        TRACK_RETCODE retCode = NO_OBSERVATION;
        int inlierIdx = -1;
    };

    // Its name; any other value reports and gives "Unhandled enum value".
    static std::string trackRetCodeToString(TRACK_RETCODE code);
    // A matcher result (score > 0, else an error code) as a return code.
    static TRACK_RETCODE patchMatchResultToTrackRetcode(float result);

    void reset();
    // numLevels fresh levels: no candidates, NO_OBSERVATION, no inlier, no warp.
    void setup(int numLevels);

    AR::Common::SmallVector<CorrespondencesInfo, MAX_LEVELS> corrsInfos;
    int lastSuccessfulTrackLevel = -1;
    bool warpValid = false;
    float current2keyframe[4] = {0, 0, 0, 0};  // W, row-major
    float distortion[MAX_LEVELS] = {0, 0, 0};
    float predX[MAX_LEVELS] = {0, 0, 0};
    float predY[MAX_LEVELS] = {0, 0, 0};
    float areaRatio[MAX_LEVELS] = {0, 0, 0};
};

} // namespace VIO
