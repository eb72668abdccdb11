// Small fixtures of the debug image tests: two-camera frames of flat grey
// images and features whose per-camera tracks are set by hand.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"

#include "AR/CV/Image/Image.h"

#include <initializer_list>
#include <vector>

namespace VIO {
namespace Testing {

// One pyramid per grey value, each a one-level copy of a w x h image of that
// value, stamped with the time stamp (camera index = position).
inline ImgPyramids flatPyramids(int w, int h, std::initializer_list<int> greys, int64_t timestamp = 1000) {
    ImgPyramids p;
    p.setup(greys.size());
    uint32_t i = 0;
    for (int g : greys) {
        AR::CV::Image8 image(AR::Math::Vec2I(w, h), static_cast<unsigned char>(g));
        image.setDataTimestamp(timestamp);
        p.mImgPyrVector[i]->setup(1, 0.5f, true, AR::CV::CamImageId(i == 0 ? "left" : "right"));
        p.mImgPyrVector[i]->setImage(image);
        ++i;
    }
    return p;
}

class HandFeature : public FeatureBase {
public:
    enum Status { NONE, TRACKED, OUTLIER };

    explicit HandFeature(int id, int numCameras = 2) {
        mId = id;
        mCurrentTrack.mTracks.resize(uint32_t(numCameras));
    }
    void applyNewMeasurement(const PointWithCov&, bool, bool, float, const SE3Pose*) override {}

    // Predicted at `predicted`; measured at `measured` in the frame when tracked or outlier.
    HandFeature& set(int cam, const V2& predicted, Status status, const V2& measured, const FrameId& frameId) {
        TrackInOneCamera& t = mCurrentTrack[cam];
        t.mPredictedLocationPix = predicted;
        t.mTrackStatus = status == TRACKED;
        t.mOutlier = status == OUTLIER;
        t.mCurrentMeasurement.pix = measured;
        t.mCurrentMeasurement.frameId = frameId;
        return *this;
    }
};

} // namespace Testing
} // namespace VIO
