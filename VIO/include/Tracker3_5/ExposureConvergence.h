// Whether a Tracker 3.5 frame over the over-exposure threshold comes from an
// auto-exposure still converging. The bootstrap, and a keyframe of
// orientation-only tracking, wait while the image mean is over
// "SFConfig.Reset.overexposureThreshold", so that a map does not start from
// images the exposure is about to change. A mean that holds still is an
// exposure that has converged on a bright scene (white walls, daylight):
// waiting there would hold tracking off for as long as the scene stays.
// An exposure converging moves the mean one way frame after frame; a device
// moving in a bright room moves it by a few levels either way as the view
// changes. So the means of the last kFrames frames are kept, and the exposure
// is still converging while they all move the same way (each no lower than
// the one before, or each no higher) by more than kSpread in all; before
// kFrames frames it is taken as converging. The frame thread alone uses it.
#pragma once

#include <cstdint>

namespace VIO {

class ExposureConvergence {
public:
    // A quarter of a second at 20 Hz.
    static constexpr uint32_t kFrames = 5;
    // Image noise moves the sampled mean by a level or so.
    static constexpr int kSpread = 2;

    // The frame's mean (sampledImageMean of pyramid level 2 of camera 0).
    void add(int mean);
    // kFrames means held, and they do not all move one way by more than kSpread.
    bool converged() const;
    // The frames before are gone (a resume).
    void reset() { mCount = 0; }

private:
    int mMeans[kFrames] = {};
    uint32_t mCount = 0;  // means held, at most kFrames
    uint32_t mNext = 0;   // where the next goes
};

} // namespace VIO
