// The frame's debug images: per camera a colour image made on first use, in
// up to four named sets, each present only when its logging flag is on. The
// first, debugImages, is what the drawing code of the front end draws into;
// every drawing helper does nothing without it. Drawn on the thread that
// owns the frame.
#pragma once

#include "New6DOF/New6DOFParams.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"

#include <memory>

namespace New6DOF {

using DebugImages = AR::Common::FlatMap<AR::CV::CamImageId, AR::CV::Image<AR::CV::Pixel24>>;
using DebugImagePtr = std::shared_ptr<DebugImages>;
using FrameDebugInfoPtr = AR::CV::Image<AR::CV::Pixel24>*;

struct TrackerCoreDebugInfo {
    DebugImagePtr debugImages;
    DebugImagePtr stereo;
    DebugImagePtr tracking;
    DebugImagePtr fullTracks;
    DebugImagePtr keypoints;

    // The sets the logging flags ask for; debugImages when any is on.
    static TrackerCoreDebugInfo make(const New6DOFParams& params) {
        TrackerCoreDebugInfo info;
        const auto& log = params.Logging;
        if (log.logStereoMatchingImages)
            info.stereo = std::make_shared<DebugImages>();
        if (log.logTrackingImages)
            info.tracking = std::make_shared<DebugImages>();
        if (log.logTrackHistoryImages)
            info.fullTracks = std::make_shared<DebugImages>();
        if (log.logKeypointDetectionImages)
            info.keypoints = std::make_shared<DebugImages>();
        if (info.stereo || info.tracking || info.fullTracks || info.keypoints)
            info.debugImages = std::make_shared<DebugImages>();
        return info;
    }
};

} // namespace New6DOF
