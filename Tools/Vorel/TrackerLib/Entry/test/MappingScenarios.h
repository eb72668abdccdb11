// What the mapping scenarios through the remote-call surface share: a quiet
// library, the anchor location record, and the tie of a run's world to the
// generator's truth taken from its first tracked frame.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/SceneGen/Metrics.h"
#include "AR/SceneGen/Scene.h"
#include "EndToEnd.h"
#include "FileMap/FMapData.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "remote_clients.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace MappingScenarios {

namespace wire = remote_call::wire;
using AR::SceneGen::Mat3;
using AR::SceneGen::Vec3;
using VIO::EndToEnd::SE3d;

// The generator's noisy sequence at the rates of the gyroscope-spike table:
// 20 Hz frames, 200 Hz IMU with ten times the IMU noise, in a room whose
// corners the relocalisers tell apart, as a real one.
inline AR::SceneGen::SequenceConfig twentyHertzSequence(double seconds) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(seconds);
    c.rig.rateHz = 20.0;
    c.imuRateHz = 200.0;
    c.imuNoise.gyroNoiseVariance *= 10.0;
    c.imuNoise.accelNoiseVariance *= 10.0;
    c.texture = AR::SceneGen::Texture::Random;
    return c;
}

// A Tracker 3.5 start at rest: the start's tilt is vouched for on the second
// six-DoF frame that finds the device at rest, so the first two frames have
// no valid pose.
constexpr size_t kTracker35StartFramesNotValid = 2;

// Tracker 3.5 with the mapper's commands, its asynchronous tasks and the
// relocaliser on the frame's own call, and the bundle adjustment without its
// wall-clock budget or workers: which keyframe the loop detector tests, and
// when a loop closes or a loaded map joins, then follow the frames rather than
// the machine's load. Online camera calibration is on unless asked otherwise,
// as tracker35.xml ships it. sfConfig goes into the front end's settings as it is.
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

// A Tracker 3.5 configuration of the two above with the map cache between
// the tracker and the mapper bridge ("Tracker3_5.mapCache").
inline std::string withTracker35MapCache(std::string config) {
    const std::string plain = "<Tracker3_5 enabled=\"true\"/>";
    const size_t at = config.find(plain);
    if (at != std::string::npos) config.replace(at, plain.size(), "<Tracker3_5 enabled=\"true\" mapCache=\"true\"/>");
    return config;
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


// A saved map against the generator's truth, through a tie of the map's world
// to the truth's: the camera centres and axes of its primary keyframes (cam0)
// against cam0's true ones at their stamps, and its points' distances to the
// room's surfaces. What it says about the map does not pass through the
// tracker's poses.
struct MapAgainstTruth {
    bool read = false;
    size_t keyframes = 0, points = 0;
    double keyframeRmse = HUGE_VAL, keyframeWorst = HUGE_VAL; // m
    double keyframeAngleWorst = HUGE_VAL;                      // rad
    double pointMedian = HUGE_VAL, pointP90 = HUGE_VAL;        // m
};

// Which keyframes and points (by the 16 raw bytes of their id) a judgement takes.
using MapRecordFilter = std::function<bool(const std::string&)>;
// Keyframe stamps by id, from the map that made them: a loaded keyframe keeps
// its id but not its stamp.
using KeyframeStamps = std::map<std::string, int64_t>;

inline KeyframeStamps keyframeStamps(const std::vector<uint8_t>& bytes) {
    KeyframeStamps stamps;
    if (bytes.empty()) return stamps;
    const FileMap::FMapData data(bytes.data(), bytes.size());
    if (!data.isValid() || !data.getFMap() || !data.getFMap()->sourceMap() ||
        !data.getFMap()->sourceMap()->keyframes())
        return stamps;
    for (const FileMap::Keyframe* k : *data.getFMap()->sourceMap()->keyframes())
        if (k->id()) stamps[std::string(k->id()->c_str(), k->id()->size())] = k->timestamp();
    return stamps;
}

// The primary keyframes of a saved map with truth at their stamps: id, stamp,
// camera-to-world pose in the map's world and cam0's true pose.
struct JudgedKeyframe {
    std::string id;
    int64_t tNs = 0;
    SE3d inMap, truth;
};

inline std::vector<JudgedKeyframe> judgedKeyframes(const FileMap::SourceMap& map, const VIO::EndToEnd::Run& run,
                                                   const SE3d& bodyToCam0, const MapRecordFilter& include,
                                                   const KeyframeStamps* stamps = nullptr) {
    std::vector<JudgedKeyframe> out;
    if (!map.keyframes()) return out;
    for (const FileMap::Keyframe* k : *map.keyframes()) {
        if (!k->isPrimary() || !k->pose() || !k->id()) continue;
        JudgedKeyframe j;
        j.id.assign(k->id()->c_str(), k->id()->size());
        if (include && !include(j.id)) continue;
        j.tNs = k->timestamp();
        if (stamps) {
            const auto at = stamps->find(j.id);
            if (at == stamps->end()) continue;
            j.tNs = at->second;
        }
        SE3d body;
        if (!AR::SceneGen::interpolatePose(run.truth, j.tNs, 10000000, body)) continue;
        j.truth = body * bodyToCam0;
        const SLAM::Pose p = FileMap::FMapData::deserializePose(*k->pose());
        Mat3 r;
        Vec3 t;
        for (int a = 0; a < 3; ++a) {
            t[a] = double(p.translation()[a]);
            for (int b = 0; b < 3; ++b) r(a, b) = double(p.rotation().matrix()(a, b));
        }
        j.inMap = SE3d(AR::Math::SO3<double>(r), t);
        out.push_back(j);
    }
    return out;
}

// truth ~ tie * map: the map's world tied to the truth's by its oldest primary
// keyframe among those taken (the map's world need not share the axes of the
// tracker's reported poses); none without such a keyframe.
inline std::optional<SE3d> tieAtOldestKeyframe(const std::vector<uint8_t>& bytes, const VIO::EndToEnd::Run& run,
                                               const SE3d& bodyToCam0, const MapRecordFilter& include = {}) {
    if (bytes.empty()) return std::nullopt;
    const FileMap::FMapData data(bytes.data(), bytes.size());
    if (!data.isValid() || !data.getFMap() || !data.getFMap()->sourceMap()) return std::nullopt;
    const std::vector<JudgedKeyframe> k = judgedKeyframes(*data.getFMap()->sourceMap(), run, bodyToCam0, include);
    if (k.empty()) return std::nullopt;
    const JudgedKeyframe& oldest =
        *std::min_element(k.begin(), k.end(), [](const JudgedKeyframe& a, const JudgedKeyframe& b) { return a.tNs < b.tNs; });
    return oldest.truth * oldest.inMap.inverse();
}

// include: which keyframes and points to judge; all when empty. stamps: the
// keyframes' stamps when not their own. Keyframes without truth at their
// stamp are left out.
inline MapAgainstTruth mapAgainstTruth(const std::vector<uint8_t>& bytes, const VIO::EndToEnd::Run& run,
                                       const SE3d& tie, const SE3d& bodyToCam0, const MapRecordFilter& include = {},
                                       const KeyframeStamps* stamps = nullptr) {
    MapAgainstTruth m;
    if (bytes.empty()) return m;
    const FileMap::FMapData data(bytes.data(), bytes.size());
    if (!data.isValid() || !data.getFMap() || !data.getFMap()->sourceMap()) return m;
    const FileMap::SourceMap& map = *data.getFMap()->sourceMap();
    double sum = 0.0;
    m.keyframeWorst = m.keyframeAngleWorst = 0.0;
    for (const JudgedKeyframe& k : judgedKeyframes(map, run, bodyToCam0, include, stamps)) {
        const SE3d inTruth = tie * k.inMap;
        const double e = AR::Math::length(inTruth.translation() - k.truth.translation());
        sum += e * e;
        m.keyframeWorst = std::max(m.keyframeWorst, e);
        m.keyframeAngleWorst =
            std::max(m.keyframeAngleWorst, angleBetween(inTruth.rotation().matrix(), k.truth.rotation().matrix()));
        ++m.keyframes;
    }
    if (m.keyframes) m.keyframeRmse = std::sqrt(sum / double(m.keyframes));
    // The room's geometry does not depend on its texture's cell size.
    const AR::SceneGen::Scene room = AR::SceneGen::defaultScene(0.1);
    std::vector<double> off;
    if (map.mapPoints())
        for (const FileMap::MapPoint* p : *map.mapPoints()) {
            if (!p->position() || !p->id()) continue;
            if (include && !include(std::string(p->id()->c_str(), p->id()->size()))) continue;
            off.push_back(room.distanceToSurface(tie * Vec3(p->position()->x(), p->position()->y(), p->position()->z())));
        }
    m.points = off.size();
    if (!off.empty()) {
        std::sort(off.begin(), off.end());
        m.pointMedian = off[off.size() / 2];
        m.pointP90 = off[std::min(off.size() - 1, size_t(0.9 * double(off.size())))];
    }
    m.read = m.keyframes > 0 && m.points > 0;
    return m;
}

// The map service's save into a buffer; empty when it saved nothing.
inline std::vector<uint8_t> savedMap(remote_call::MapsvcClient& mapsvc) {
    std::vector<uint8_t> buffer(size_t(16) << 20);
    int32_t ok = 0, size = 0;
    // A map that outgrew the buffer is saved again into one with room to grow
    // (the mapper's threads may add to it in between).
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (mapsvc.save_map(&ok, buffer.data(), uint32_t(buffer.size()), &size) != 0) return {};
        if (ok == 1 || size <= 0 || size_t(size) <= buffer.size()) break;
        buffer.resize(size_t(size) + size_t(size) / 4);
    }
    if (ok != 1 || size <= 0) return {};
    buffer.resize(size_t(size));
    return buffer;
}

} // namespace MappingScenarios
