// The point-cloud worker "PointCloudThread". The command thread hands it one
// sampled frame at a time (cameraUpdate builds the pyramids on the caller's
// side, the worker detects, matches and stores); readers of the cloud and of
// its debug scene wait while it is busy. Every change of the hand-over state
// can be written as one line of a JSON log.
//
// Threads: cameraUpdate and writeDebugData on the command thread,
// getPointCloud on the remote caller's thread, work() on the worker.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/Thread.h"
#include "AR/Math/SE3.h"
#include "Common/VIO/DebugDataBuffer.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "PointCloud/ConditionVble.h"
#include "PointCloud/PointCloudCore.h"
#include "VIO/CalibrationResult.h"
#include "VIO/FrameTime.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace PointCloud {

class PointCloudThread : public AR::Common::Thread {
public:
    using WorkState = ConditionVble::WorkState;

    PointCloudThread();
    // Waits for a frame or a read in progress, then stops and joins the worker.
    ~PointCloudThread() override;

    // The core, the JSON log and the camera ids, then the worker. After a
    // failure nothing is handed over or read: cameraUpdate returns NoWork,
    // getPointCloud gives 0 points and writeDebugData 0 bytes.
    bool init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
              const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds);

    WorkState cameraUpdate(const VIO::CamImageMap& images, const AR::Math::SE3<float>& pose);
    WorkState getPointCloud(VIO::PointCloud& cloud);
    size_t writeDebugData(const VIO::DebugDataBuffer& buffer);
    // Waits for the frame or read in progress, then idle with a fresh worker.
    WorkState reset();

    // Advances the frame time; true for a sampled frame while idle.
    bool validateInputs(const VIO::CamImageMap& images);
    void logResultsToJSON();
    void logResultsToJSON(const char* format, ...) __attribute__((format(printf, 2, 3)));

    void work() override;

    WorkState getWorkState() const { return mWorkState.getWorkState(); }
    VIO::FrameTime frameTime() const;
    const PointCloudCore& core() const { return *mCore; }

private:
    // Runs read() between waiting out a busy period and restoring the state.
    template <typename Read>
    WorkState readProtected(const char* request, Read&& read);
    void writeJSONLine(const char* message);
    bool isSampled(int32_t frameIdx) const;

    VIO::FrameTime mFrameTime;
    std::unique_ptr<PointCloudCore> mCore;
    mutable ConditionVble mWorkState;
    std::vector<AR::CV::CamImageId> mCamIds;
    FILE* mJSONFile = nullptr;
    // The frame time is written on the command thread and read by the JSON
    // lines of all three threads; the lines themselves must not interleave.
    mutable std::mutex mLogMutex;
    std::mutex mStartMutex;
    std::atomic<bool> mReady{false};  // init succeeded and the worker was started
};

} // namespace PointCloud
