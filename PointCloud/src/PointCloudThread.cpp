/*
 * Runs the core on a worker thread and passes frames and reads through a single state in
 * mWorkState. cameraUpdate() samples the incoming frames, prepares a sampled one on the caller's
 * thread and sets Busy; work() then detects the points and returns to NoWork. Reads go through
 * readProtected(), which holds the state at GetPointCloud so that the voxels do not change under
 * them. The state thus acts as the lock on the voxels, while mLogMutex guards the frame time and
 * the JSON lines. Until init() has succeeded, frames and reads are turned away.
 */
#include "PointCloud/PointCloudThread.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "VIO/DebugHelper.h"

#include <cstdarg>
#include <string>

namespace PointCloud {

PointCloudThread::PointCloudThread() : AR::Common::Thread(0), mCore(std::make_unique<PointCloudCore>()) {
    setName("PointCloudThread");
}

PointCloudThread::~PointCloudThread() {
    AR_LOG_DEBUG("~PointCloudThread: Distructor");
    if (mWorkState.getWorkState() != ConditionVble::NoWork)
        AR_LOG_DEBUG("~PointCloudThread: Wait for work finished.");
    // The wait and Exiting in one step, so that no reader slips in between.
    if (mWorkState.waitAndTransition(ConditionVble::NoWork, ConditionVble::Exiting) != ConditionVble::Exiting)
        logResultsToJSON();
    AR_LOG_DEBUG("~PointCloudThread: Notify complete");
    if (mReady) waitUntilStopped();
    AR_LOG_DEBUG("~PointCloudThread: pointcloud unlocked");
    // Closed last: the worker writes a log line after setting NoWork, so it must have stopped
    // before the file goes.
    if (mJSONFile) std::fclose(mJSONFile);
}

bool PointCloudThread::init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                            const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds) {
    if (!mCore->init(config, calibration)) return false;
    const PointCloudParams& params = mCore->params();
    // The sampling takes the frame index modulo the frequency.
    if (params.PointCloudConfig.runFrequency == 0) {
        AR_LOG_ERROR("PointCloudConfig.runFrequency 0 is out of range");
        return false;
    }
    if (params.Logging.logToJSON && !mJSONFile) {
        mJSONFile = std::fopen(params.Logging.JSONfilename.c_str(), "w");
        if (!mJSONFile) {
            AR_LOG_ERROR("PointCloudThread::init() - \"%s\" creatation failed.", params.Logging.JSONfilename.c_str());
            return false;
        }
    }
    if (camIds.size() == 0) {
        AR_LOG_ERROR("Tracking camera ids not specified (camIds.size: %zu)", size_t(camIds.size()));
        return false;
    }
    mCamIds.assign(camIds.begin(), camIds.end());
    logResultsToJSON();
    if (!isRunning() && !mReady) {
        // The worker reads its own handle (its priority) at once; it waits
        // here until start() has stored it.
        std::lock_guard<std::mutex> started(mStartMutex);
        if (!start()) return false;
    }
    mReady = true;
    return true;
}

// With a frequency of 3, frames 1, 4 and 7 are taken and those between them pass by.
bool PointCloudThread::isSampled(int32_t frameIdx) const {
    return static_cast<uint32_t>(frameIdx) % mCore->params().PointCloudConfig.runFrequency == 1;
}

// Counts each frame, sampled or not, so the index follows the camera and not the worker. True only
// for a sampled frame that finds the state at NoWork.
bool PointCloudThread::validateInputs(const VIO::CamImageMap& images) {
    const ARTimestamp t = images.getDataTimestamp();
    int32_t frameIdx;
    {
        // Released before the log calls below: writeJSONLine() takes the same mutex, and a second
        // lock on one thread could hang.
        std::lock_guard<std::mutex> lock(mLogMutex);
        if (mFrameTime.mFrameIdx == -1)
            mFrameTime.setFirstFrameTime(t);
        else
            mFrameTime.newFrameUpdate(t);
        frameIdx = mFrameTime.mFrameIdx;
    }
    if (!isSampled(frameIdx)) return false;
    logResultsToJSON("getRequest \"cameraUpdate\"");
    const WorkState state = mWorkState.getWorkState();
    if (state == ConditionVble::NoWork) return true;
    logResultsToJSON("cameraUpdate Not Valid.");
    AR_LOG_ERROR("PointCloud hasn't finish processing yet, overloaded. FrameID = %d current work status is %d. ",
                 frameIdx, int(state));
    return false;
}

// The result is the state at return, not a verdict on the frame: NoWork can mean dropped, not
// sampled or already finished. Calls must come one at a time, since the frame is prepared before
// Busy is set.
PointCloudThread::WorkState PointCloudThread::cameraUpdate(const VIO::CamImageMap& images,
                                                           const AR::Math::SE3<float>& pose) {
    if (!mReady) return ConditionVble::NoWork;
    if (validateInputs(images)) {
        const VIO::FrameTime time = frameTime();
        // Done before Busy, because Busy wakes the worker, which reads the prepared frame at once.
        // A reader active meanwhile uses none of this data.
        mCore->setupPointCloud(images, mCamIds, pose, time);
        // A reader may have marked the cloud since the check: the frame is then dropped.
        if (mWorkState.tryTransition(ConditionVble::NoWork, ConditionVble::Busy)) {
            logResultsToJSON();
        } else {
            logResultsToJSON("cameraUpdate Not Valid.");
            AR_LOG_ERROR("PointCloud hasn't finish processing yet, overloaded. FrameID = %d current work status is %d. ",
                         time.mFrameIdx, int(mWorkState.getWorkState()));
        }
    }
    return mWorkState.getWorkState();
}

void PointCloudThread::work() {
    { std::lock_guard<std::mutex> started(mStartMutex); }
    setPriorityValue(unsigned(getPriorityValue() + 1));
    AR_LOG_DEBUG("PointCloudThread::work()  started.  prio: %d", getPriorityValue());
    for (;;) {
        // Exiting is set only from NoWork, so a frame in progress is finished before the worker is
        // told to leave.
        if (mWorkState.waitForState(ConditionVble::Busy) == ConditionVble::Exiting) return;
        mCore->detectPoints();
        // Nothing but the worker leaves Busy; without this step readers, reset() and the
        // destructor would wait for ever.
        mWorkState.notify(ConditionVble::NoWork);
        logResultsToJSON();
    }
}

// Runs read while the state is GetPointCloud. A sampled frame offered meanwhile is dropped by
// cameraUpdate(), and a second reader waits its turn. If the state is Exiting, read is not called
// and the caller's output stays as it was.
template <typename Read>
PointCloudThread::WorkState PointCloudThread::readProtected(const char* request, Read&& read) {
    logResultsToJSON("GetRequest \"%s\".", request);
    if (mWorkState.getWorkState() == ConditionVble::Busy)
        logResultsToJSON("GetRequest \"%s\". Wait on NoWork State.", request);
    // Waiting out the worker (or another reader) and marking the read are one
    // step, so that no frame is handed over in between.
    if (mWorkState.waitAndTransition(ConditionVble::NoWork, ConditionVble::GetPointCloud) == ConditionVble::Exiting)
        return mWorkState.getWorkState();
    logResultsToJSON();
    read();
    mWorkState.notify(ConditionVble::NoWork);
    logResultsToJSON();
    return mWorkState.getWorkState();
}

PointCloudThread::WorkState PointCloudThread::getPointCloud(VIO::PointCloud& cloud) {
    AR_LOG_DEBUG("PointCloudThread::getPointCloud(): getPointCloud");
    if (!mReady) {
        cloud.numPoints = 0;
        return mWorkState.getWorkState();
    }
    return readProtected("getPointCloud", [&] { mCore->getPointCloud(cloud); });
}

size_t PointCloudThread::writeDebugData(const VIO::DebugDataBuffer& buffer) {
    // The same sampling as for frames, so a scene is written only while the latest frame is a
    // sampled one.
    if (!mReady || !isSampled(frameTime().mFrameIdx)) return 0;
    size_t written = 0;
    readProtected("writeDebugData", [&] { written = mCore->writeDebugData(buffer); });
    return written;
}

// The voxels in mCore and the frame count are kept; only the worker and the state start afresh.
PointCloudThread::WorkState PointCloudThread::reset() {
    // As at destruction, the frame or read in progress is finished first;
    // then the worker leaves and a new one takes the frames handed over from
    // now on, so that NoWork never comes without a worker.
    if (mWorkState.waitAndTransition(ConditionVble::NoWork, ConditionVble::Exiting) != ConditionVble::Exiting)
        logResultsToJSON();
    // The state may return to NoWork only after the worker has stopped. Any earlier, the worker
    // could miss Exiting and sleep on for Busy, and this wait would never end.
    if (mReady) waitUntilStopped();
    mWorkState.updateWorkState(ConditionVble::NoWork);
    logResultsToJSON();
    if (mReady) {
        std::lock_guard<std::mutex> started(mStartMutex);
        if (!start()) {
            AR_LOG_ERROR("PointCloudThread::reset() - worker restart failed");
            // Later frames and reads then return at once instead of relying on a worker that is
            // not there.
            mReady = false;
        }
    }
    return mWorkState.getWorkState();
}

VIO::FrameTime PointCloudThread::frameTime() const {
    std::lock_guard<std::mutex> lock(mLogMutex);
    return mFrameTime;
}

void PointCloudThread::logResultsToJSON() { writeJSONLine(nullptr); }

void PointCloudThread::logResultsToJSON(const char* format, ...) {
    if (!mJSONFile) return;
    char message[260];
    va_list args;
    va_start(args, format);
    // Text beyond 259 characters is cut off, still with its ending zero.
    const int n = std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    if (n < 0) {
        AR_LOG_ERROR("PointCloudThread::logResultsToJSON - Fail string copy");
        message[0] = '\0';
    }
    writeJSONLine(message);
}

void PointCloudThread::writeJSONLine(const char* message) {
    if (!mJSONFile) return;
    std::lock_guard<std::mutex> lock(mLogMutex);
    // Read as the line is written, so it can be newer than the change that led to the line. This
    // takes the state's mutex inside mLogMutex; code that nests them the other way round could
    // deadlock.
    const char* state = ConditionVble::name(mWorkState.getWorkState());
    VIO::DebugHelper::serializeTimestamp(mJSONFile, "{", "t", mFrameTime.mFrameTime, true);
    VIO::DebugHelper::serializell(mJSONFile, ",", "fid", static_cast<long long>(mFrameTime.mFrameIdx));
    VIO::DebugHelper::serializeString(mJSONFile, std::string(", status: ") + state);
    if (message) VIO::DebugHelper::serializeString(mJSONFile, std::string(", message: ") + message);
    VIO::DebugHelper::serializeString(mJSONFile, "}\n");
    VIO::DebugHelper::serializeFlush(mJSONFile);
}

} // namespace PointCloud
