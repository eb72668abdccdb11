// Whether the camera moved, from raw images, before there are tracked
// features: a small copy of the left camera's coarsest pyramid level is kept as
// the reference and the next frame's copy is compared with it on textured
// pixels only. The back-end's frame thread calls it while it bootstraps; the
// image buffers are reused from call to call.
#pragma once

#include "AR/CV/Image/Image.h"

namespace VIO {

class ImgPyramids;

// dst becomes src reduced by f (1: copy, 2: half, 4: quarter) through the
// scratch image, which is swapped into dst. Any other factor, or a source the
// factor does not divide, is logged and leaves dst unchanged (false).
bool createSmallImage(const AR::CV::Image8& src, AR::CV::Image8& scratch, AR::CV::Image8& dst, unsigned int f);

class ImageMotionChecker {
public:
    enum Result : int { STILL = 0, MOVING = 1, NO_DECISION = 2 };

    ImageMotionChecker() = default;

    // The next call builds a new reference; the buffers stay.
    void reset() { mHasReference = false; }

    // 0 still, 1 moving, 2 no decision (first call, size change, no image).
    int isMoving(const ImgPyramids& pyramids);

private:
    bool mHasReference = false;
    AR::CV::Image8 mReference;
    AR::CV::Image8 mCurrent;
    AR::CV::Image8 mScratch;
};

} // namespace VIO
