// The back-end's process-wide pools of frame pyramids, NCC descriptors and
// visible-feature sets live to process end: keyframes and map features (whose
// own pools are never destroyed) hold their records, and a back-end left
// running at exit, or destroyed by a late static, gives them back after every
// static is gone.
#include "New6DOF/DescriptorExtractor.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/Keyframe.h"

#include "LateRelease.h"
#include "NewRelocator/Observation.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using AR::Common::Testing::expectLateReleaseFindsItsPool;
using AR::Common::Testing::holdPastTheStatics;
using namespace New6DOF;

struct Frame {
    Cameras rig{AR::CV::CalibrationInfo()};
    AR::CV::Image8 image{AR::Math::Vec2I(64, 48), 10};
    VIO::CamImageMap images;
    New6DOFParams params;
    TrackerCoreStatistics statistics{params, "", "t"};
    KeyframePtr keyframe = std::make_shared<Keyframe>(5);

    Frame() {
        rig.setupEmptyCalibrationWithDefaultIds(1);
        image.setCamId(rig[0].getCamId());
        image.setDataTimestamp(5);
        images.addImage(&image);
    }
};

TEST(PoolLifetime, RecordsGivenBackAfterTheStaticsFindTheirPools) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(Frame&)> make;
    };
    const Case cases[] = {
        {"frame pyramids", [](Frame& f) { return std::shared_ptr<void>(ImageData::make(f.rig, f.params, f.images)); }},
        {"NCC descriptors",
         [](Frame& f) {
             NCCDescriptorExtractor extractor(f.params);
             Points2 keypoints;
             keypoints.push_back(AR::Math::Vec2F(20.f, 20.f));
             std::vector<ObservationUPtr> noObservations;
             AR::CV::FrameId id;
             id.timestamp = 5;
             id.camId = f.rig[0].getCamId();
             ExtractedFeatOneFrame features;
             extractor.extractDescriptorsOneFrame(f.image, f.keyframe, keypoints, noObservations, id, features,
                                                  nullptr, f.statistics);
             return std::shared_ptr<void>(features.descriptors.at(0));
         }},
        {"visible-feature sets", [](Frame&) { return std::shared_ptr<void>(VisibleFeatureSet::makeVisibleFeatureSet()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectLateReleaseFindsItsPool([&c] {
            auto frame = std::make_shared<Frame>();
            holdPastTheStatics([frame, make = c.make] { return make(*frame); },
                               [](const std::shared_ptr<void>& record) { return record.get(); });
        });
    }
}

} // namespace
