// What the mapping scenarios through the remote-call surface share: a quiet
// library, the anchor location record, and the tie of a run's world to the
// generator's truth taken from its first tracked frame.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Metrics.h"
#include "EndToEnd.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "remote_clients.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace MappingScenarios {

namespace wire = remote_call::wire;
using AR::SceneGen::Mat3;
using AR::SceneGen::Vec3;
using VIO::EndToEnd::SE3d;

// Tracker 3.5 with the mapper's commands, its asynchronous tasks and the
// relocaliser on the frame's own call, and the bundle adjustment without its
// wall-clock budget or workers: which keyframe the loop detector tests, and
// when a loop closes or a loaded map joins, then follow the frames rather than
// the machine's load. Online camera calibration runs unless switched off, as
// by default. sfConfig goes into the front end's settings as it is.
inline std::string steppedTracker35Config(bool loopClosing, const std::string& sfConfig = "",
                                          bool onlineCalibration = true) {
    return std::string("<Config><Tracker3_5 enabled=\"true\"/>"
                       "<Vesk><SLAM><Mapper synchronousMode=\"true\"><AsynchronousMapperTaskManager>"
                       "<LoopCloser enabled=\"") +
           (loopClosing ? "true" : "false") + "\"/><OnlineCalibration enabled=\"" +
           (onlineCalibration ? "true" : "false") +
           "\"/><OutlierDetector maxTimeBasedRun=\"false\"/>"
           "</AsynchronousMapperTaskManager>"
           "<SynchronousTasks><BundleAdjusterSyncTask timeOut=\"0\" multithreading=\"false\"/></SynchronousTasks>"
           "</Mapper></SLAM></Vesk>"
           "<SFConfig><Relocator asynchronousMode=\"false\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>"
           "<DebugConfig isSimulatedDataset=\"true\"/>" +
           sfConfig + "</SFConfig></Config>";
}

// The default back-end with its SLAM mapper and relocaliser, the mapper's
// commands and the relocaliser's attempts run on the frame's own call, and
// the bundle adjustment and the outlier detector without their wall-clock
// budgets or worker threads: what the map holds and which frames the
// relocaliser tries then follow the frames, not how busy the machine is.
inline std::string steppedDefaultConfig() {
    return "<Config><Vesk><SLAM><Mapper synchronousMode=\"true\">"
           "<AsynchronousMapperTaskManager><OutlierDetector maxTimeBasedRun=\"false\"/></AsynchronousMapperTaskManager>"
           "<SynchronousTasks><BundleAdjusterSyncTask timeOut=\"0\" multithreading=\"false\"/></SynchronousTasks>"
           "</Mapper></SLAM></Vesk>"
           "<SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\" asynchronousMode=\"false\"/>"
           "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";
}

// Tracker 3.5 as the device runs it: the mapper's command and task threads,
// the relocaliser's thread, the bundle adjustment on its budget and workers.
// Which keyframes the loop detector tests, and when a loop closes or a loaded
// map joins, then vary with the machine's load.
inline std::string threadedTracker35Config(bool loopClosing, const std::string& sfConfig = "",
                                           bool onlineCalibration = true) {
    return std::string("<Config><Tracker3_5 enabled=\"true\"/>"
                       "<Vesk><SLAM><Mapper><AsynchronousMapperTaskManager>"
                       "<LoopCloser enabled=\"") +
           (loopClosing ? "true" : "false") + "\"/><OnlineCalibration enabled=\"" +
           (onlineCalibration ? "true" : "false") +
           "\"/></AsynchronousMapperTaskManager></Mapper></SLAM></Vesk>"
           "<SFConfig><Stateinit outputGravityDirection=\"0 0 -1\"/>"
           "<DebugConfig isSimulatedDataset=\"true\"/>" +
           sfConfig + "</SFConfig></Config>";
}

// Map-service calls made on a thread of their own while the frames go on, as
// the phone's service makes them: one call at a time, each joined before the
// next starts and at the latest when this object goes.
class ServiceThread {
public:
    ServiceThread() = default;
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;
    ~ServiceThread() { join(); }

    template <class Call> void start(Call call) {
        join();
        mAnswered = false;
        mThread = std::thread([this, call = std::move(call)]() mutable {
            call();
            mAnswered = true;
        });
    }
    void join() {
        if (mThread.joinable()) mThread.join();
    }
    // Whether the last call has answered (also when none was made): what it
    // wrote may then be read on the caller's thread.
    bool answered() const { return mAnswered; }

private:
    std::atomic<bool> mAnswered{true};
    std::thread mThread;
};

// Quiet library, the phone's vector units, every thread joined at the end.
struct QuietLibrary {
    QuietLibrary() {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
        dsp_sdk_test::setMinLevel(1000);
    }
    ~QuietLibrary() {
        AR::Common::Testing::resetLogger();
        dsp_sdk_test::setMinLevel(0);
    }
    VIO::EndToEnd::VectorUnits units;
};

// Where the scenarios add their anchor in the map's world: half a metre ahead
// of the start, turned a little, inside the mapped room.
inline SE3d anchorPlacement() {
    return SE3d(AR::Math::SO3<double>::exp(Vec3(0.1, -0.2, 0.3)), Vec3(0.5, -0.1, 0.2));
}

inline void putLocation(uint8_t (&loc)[wire::kLocation], const SE3d& pose) {
    for (int k = 0; k < 9; ++k) {
        const float f = float(pose.rotation().matrix()(k / 3, k % 3));
        std::memcpy(loc + 4 * k, &f, 4);
    }
    for (int k = 0; k < 3; ++k) {
        const float f = float(pose.translation()[k]);
        std::memcpy(loc + 36 + 4 * k, &f, 4);
    }
}

// The tie's turn about gravity.
inline Mat3 yawTurn(const AR::SceneGen::YawAlignment& tie) {
    return AR::Math::SO3<double>::exp(Vec3(0.0, 0.0, tie.yaw)).matrix();
}

// truth ~ Rz(yaw) * estimate + translation: the turn about gravity and the
// shift that the initialisation fixes (the tracker's world shares gravity
// with the truth's), taken from the first tracked frame alone and never
// fitted to the run.
inline std::optional<AR::SceneGen::YawAlignment> tieAtFirstFrame(const VIO::EndToEnd::Run& run) {
    for (const VIO::EndToEnd::FrameResult& f : run.frames) {
        if (!f.returned || !f.poseValid) continue;
        SE3d truth;
        if (!AR::SceneGen::interpolatePose(run.truth, f.tNs, 10000000, truth)) return std::nullopt;
        const Mat3 d = truth.rotation().matrix() * f.pose.rotation().matrix().T();
        AR::SceneGen::YawAlignment tie;
        tie.yaw = std::atan2(d(1, 0), d(0, 0));
        tie.translation = truth.translation() - yawTurn(tie) * f.pose.translation();
        return tie;
    }
    return std::nullopt;
}

inline double positionError(const VIO::EndToEnd::Run& run, const AR::SceneGen::YawAlignment& tie,
                     const VIO::EndToEnd::FrameResult& f) {
    SE3d truth;
    if (!AR::SceneGen::interpolatePose(run.truth, f.tNs, 10000000, truth)) return HUGE_VAL;
    return AR::Math::length(yawTurn(tie) * f.pose.translation() + tie.translation - truth.translation());
}

inline float floatAt(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}

// The pose of the anchor with the given id in a get_anchors record; none when
// the record does not list it.
inline std::optional<SE3d> listedAnchor(const uint8_t (&anchors)[wire::kAnchorData],
                                        const uint8_t (&id)[wire::kAnchorId]) {
    const int32_t count = int32_t(remote_call::getLE32(anchors + 4));
    for (int32_t i = 0; i < count && i < 100; ++i) {
        const uint8_t* at = anchors + 8 + 88 * i;
        if (std::memcmp(at, id, wire::kAnchorId) != 0) continue;
        Mat3 R;
        for (int k = 0; k < 9; ++k) R(k / 3, k % 3) = floatAt(at + 40 + 4 * k);
        return SE3d(AR::Math::SO3<double>(R, AR::Math::detail::NoEnforce()),
                    Vec3(floatAt(at + 76), floatAt(at + 80), floatAt(at + 84)));
    }
    return std::nullopt;
}

// The angle between two rotations, in radians.
inline double angleBetween(const Mat3& a, const Mat3& b) {
    const Mat3 d = a * b.T();
    return std::acos(std::min(1.0, std::max(-1.0, 0.5 * (d(0, 0) + d(1, 1) + d(2, 2) - 1.0))));
}

} // namespace MappingScenarios
