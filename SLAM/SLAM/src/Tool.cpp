#include "SLAM/Tool.h"

#include "SLAM/Keyframe.h"
#include "SLAM/SourceKeyframe.h"

#include "AR/CV/Image/NCC.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"

#include "rapvis_cv.h"

namespace SLAM {

void Tool::findBestScale(unsigned numLevels, float scale, unsigned& level, float& levelScale) {
    AR::CV::WarpingMatrix<float>::findBestScale(numLevels, scale, level, levelScale);
}

bool Tool::findBestKeyframeScale(const AR::CV::ImageStackT* stack, float scale, unsigned& level, float& levelScale) {
    findBestScale(stack ? stack->numLevels() : 0u, scale, level, levelScale);
    return true;
}

bool Tool::findBestKeyframeScale(const SourceKeyframe& keyframe, float scale, unsigned& level, float& levelScale) {
    return findBestKeyframeScale(keyframe.getCameraImage().get(), scale, level, levelScale);
}

bool Tool::findBestKeyframeScale(const Keyframe& keyframe, float scale, unsigned& level, float& levelScale) {
    return findBestKeyframeScale(keyframe.cameraImage.get(), scale, level, levelScale);
}

void Tool::setCPUAffinity(int affinity) { AR_LOG_INFO("Tool::setCPUAffinity %d", affinity); }

int getNCCPatchOnCircle(const AR::CV::NCCPatch8x8& patch, const AR::CV::Image8& nImage, const AR::Math::Vec2I& centre,
                        int radius, AR::Math::Vec2F& position) {
    position = AR::Math::Vec2F(0.f, 0.f);
    const int cx = centre[0], cy = centre[1];
    if (!(cx - radius >= 3 && cy - radius >= 3 && cx + radius + 4 <= nImage.width() &&
          cy + radius + 4 <= nImage.height()))
        return 2;
    // The library takes 16-bit sizes: a larger buffer would be read wrapped.
    if (nImage.bufferSize()(0) > 0xFFFF || nImage.bufferSize()(1) > 0xFFFF) return 2;
    uint16_t bestX = 0, bestY = 0;
    int32_t score = 0;
    float ox = 0.f, oy = 0.f;
    const int result =
        rvsNCCPatchOnCircle8x8u8(patch.getPixels(), nImage.pixels(), uint16_t(nImage.bufferSize()(0)),
                                 uint16_t(nImage.bufferSize()(1)), uint16_t(cx), uint16_t(cy), uint16_t(radius),
                                 &bestX, &bestY, &score, 1, &ox, &oy);
    // Offsets of half a pixel or more (or not a number) are not trusted.
    if (!(ox > -0.5f && ox < 0.5f)) ox = 0.f;
    if (!(oy > -0.5f && oy < 0.5f)) oy = 0.f;
    position = AR::Math::Vec2F(float(bestX) + ox, float(bestY) + oy);
    const AR::Math::Vec2I bestPos(bestX, bestY);
    if (result != 0) AR_ASSERT(bestPos(0)<nImage.width() && bestPos(1)<nImage.height());
    return AR::CV::NCC::libraryCircleResult(result, score, bestPos, position, nImage);
}

} // namespace SLAM
