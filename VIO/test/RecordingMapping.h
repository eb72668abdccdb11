// A recording stand-in for the mapping bridge (IVIOMapping), for the tests of
// the SLAM mapper adapter: it keeps what each call received (postTrack's
// input copied, since the caller reuses it), answers getMapperCondition from
// a scripted condition, can publish a slice into the caller's record there,
// and can hold its postTrack at a gate so a test controls the post-track
// thread without timing.
#pragma once

#include "Common/VIO/Results.h"
#include "VIO/IVIOMapping.h"

#include "AR/Common/Condition.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace VIO {
namespace Testing {

class RecordingMapping : public IVIOMapping {
public:
    struct PostTrackCall {
        uint8_t addKeyframe = 0;
        float relativeDistance = 0.0f;
        float relativeAngle = 0.0f;
        uint8_t invalidate = 0;
        std::vector<int64_t> imuTimestamps;  // in buffer order
        std::vector<int> imuTypes;
        std::vector<PostTrackFrameRecord> frames;
        size_t validPyramids = 0;
        uint32_t counter = 0;
        bool calibration = false;
        std::vector<FeatureDataVIOtoSLAM> features;  // the per-camera records as handed over
        ARTimestamp resultsTimestamp = -1;
    };

    // Scripted answers.
    Attr_GetMapperCondition_Out condition;
    bool failMapperData = false;
    bool failFeatureData = false;
    // Called on the caller's record inside getMapperCondition (to publish a slice).
    std::function<void(SLAMMapperData&)> publish;

    // Recorded.
    std::vector<Attr_Init_In> inits;
    std::vector<Attr_GetMapperCondition_In> conditions;
    std::mutex lock;  // guards postTracks
    std::vector<PostTrackCall> postTracks;
    int anchorsAdded = 0, anchorsRemoved = 0, clouds = 0;

    // postTrack signals entered, then, while holding, waits for release.
    std::atomic<bool> holding{false};
    AR::Common::SynchronizerWithState entered;
    AR::Common::SynchronizerWithState release;
    // While set, postTrack waits until this says the thread was asked to leave.
    std::function<bool()> leaveRequested;
    std::atomic<bool> ownerDestroyed{false};
    std::atomic<bool> returnedBeforeOwnerDestroyed{true};

    SLAMMapperData* allocMapperDataMemory() override {
        return failMapperData ? nullptr : IVIOMapping::allocMapperDataMemory();
    }
    FeatureDataVIOtoSLAMVector* allocFeatureDataMemory() override {
        return failFeatureData ? nullptr : IVIOMapping::allocFeatureDataMemory();
    }

    bool init(const Attr_Init_In& in, const AR::CV::FullStereoCameraCalibration<float>&) override {
        inits.push_back(in);
        return true;
    }

    void getMapperCondition(const Attr_GetMapperCondition_In& in, Attr_GetMapperCondition_Out& out) override {
        conditions.push_back(in);
        SLAMMapperData* caller = out.mapperData;
        out = condition;
        out.mapperData = caller;
        if (publish && caller != nullptr) publish(*caller);
    }

    void postTrack(const Attr_PostTrack_In& in) override {
        PostTrackCall call;
        call.addKeyframe = in.addKeyframe;
        call.relativeDistance = in.relativeDistance;
        call.relativeAngle = in.relativeAngle;
        call.invalidate = in.invalidateIMUPreintegration;
        if (in.mIMUMeasurements)
            for (const auto& m : *in.mIMUMeasurements) {
                call.imuTimestamps.push_back(m.getNanoSeconds());
                call.imuTypes.push_back(m.type);
            }
        if (in.frameRecords)
            for (const PostTrackFrameRecord& r : *in.frameRecords) call.frames.push_back(r);
        call.validPyramids = in.cameraFrames ? in.cameraFrames->numValidImgPyramids() : 0;
        call.counter = in.postTrackCount;
        call.calibration = in.rigCalibration != nullptr;
        if (in.featureData)
            for (const FeatureDataVIOtoSLAM& d : *in.featureData) call.features.push_back(d);
        call.resultsTimestamp = in.results ? in.results->timestamp : -1;
        entered.signal();
        if (holding) release.wait(true);
        if (leaveRequested)
            while (!leaveRequested()) std::this_thread::yield();
        if (ownerDestroyed.load()) returnedBeforeOwnerDestroyed = false;
        std::lock_guard<std::mutex> guard(lock);
        postTracks.push_back(std::move(call));
    }

    size_t numPostTracks() {
        std::lock_guard<std::mutex> guard(lock);
        return postTracks.size();
    }

    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) override {
        ++anchorsAdded;
        AR::Common::UUIDGenerator g;
        return g();
    }
    bool removeAnchor(const AR::Common::UUID&) override {
        ++anchorsRemoved;
        return true;
    }
    bool updatePointCloud(PointCloud&) override {
        ++clouds;
        return true;
    }
};

} // namespace Testing
} // namespace VIO
