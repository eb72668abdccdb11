// The filter's line-oriented debug text log and the JSON member writers.
//
// A text line is built in a fixed buffer by one opening write and any number
// of appends, then flushed to the process logger at INFO or VERBOSE. Once a
// line would run past the buffer it is marked overflowed (length -1) and
// further appends are refused until the next opening write. Every owner keeps
// its own helper and uses it on its own thread.
#pragma once

#include "VIO/FeatureInfo.h"
#include "VIO/State.h"

#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace VIO {

class ResetState;

// Rotation vector (unit axis times angle) of a rotation matrix, after one
// first-order step back toward a rotation; a matrix that is clearly no
// rotation is reported to the assertion sink first.
AR::Math::Vector<float, 3> invRodrigues(const AR::Math::Matrix<float, 3, 3>& R);
AR::Math::Vector<double, 3> invRodrigues(const AR::Math::Matrix<double, 3, 3>& R);

class DebugHelper {
public:
    static constexpr int BUFFER_SIZE = 12288;
    static constexpr int LINE_LIMIT = BUFFER_SIZE - 1;
    static constexpr int APPEND_LIMIT = BUFFER_SIZE - 41;  // a single append always fits below this
    static constexpr uint32_t OS_PIX_CHUNK = 25;

    DebugHelper() { mBuffer[0] = '\0'; }
    DebugHelper(const DebugHelper&) = delete;
    DebugHelper& operator=(const DebugHelper&) = delete;

    // Returns the formatter's result; nothing is written once the line overflowed.
    int appendToBuffer(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* text() const { return mBuffer; }
    int32_t length() const { return mLength; }

    // --- state and filter lines
    static void logPose(const char* name, ARTimestamp t, const SE3Pose& pose);
    // Three state lines, six with `full`, each flushed but the last (Tbc) group.
    void appendStateToLogString(const State::NavigationStates& ns, bool full);
    void logStateAndCovarianceDiag(const State& state, ARTimestamp t, bool full);
    // n is capped at the largest state.
    void logCorrection(const Vn& dx, size_t n, ARTimestamp t, bool valueFlag, int value);
    void logCorrection(const float* dx, size_t n, ARTimestamp t, bool valueFlag, int value);
    void logState(const char* prefix, const State::NavigationStates& ns);
    void logRESET(const ResetState& reset, ARTimestamp t);
    // Same text as the reset line: " SFLOG: RESET".
    void logRELOCATE(const State::NavigationStates& ns, ARTimestamp t);
    void logINERTIAL(TimeReal t, const V3& accel, const V3& gyro);
    void logIMUDelta(ARTimestamp t, const AR::Common::Vector<TimeReal>& gaps);
    void logMatrix(const char* name, const Mnxn& m, int rows, int cols);
    void logMatrixToFile(const char* fileName, const char* name, const Mnxn& m, int rows, int cols);
    void logStateToFile(const char* fileName, const char* name, const State& state, bool full);

    // --- feature, pixel and sliding-window lines. Features are read through
    // getId(), mCurrentTrack and (FeatInState) getAnchorIndex(); lists may
    // hold features or pointers to them.
    template <class Features>
    void logFeatInState(const Features& features, int count, ARTimestamp t);
    // Written even with non-finite values (reported first); an overflowing line is dropped.
    void logSFLOG_FEATINFO(const char* tag, const FeatureInfo& info, uint32_t number, ARTimestamp t);
    template <class Points, class Features>
    void logCAM(const Points& points, const Features& features, const FrameId& frameId);
    template <class Points, class Features>
    void logPIX(const Points& points, const Features& features, const FrameId& frameId);
    template <class Features>
    void logOutStatePIX(const Features& features, const FrameId& frameId);
    // Neither tests a level nor flushes; flushSlidingWindow writes the line at INFO.
    void logSlidingWindowBegin(unsigned featureCount, int freeSlots, ARTimestamp t);
    void logSlidingWindowAddWeight(float weight);
    void flushSlidingWindow();
    void logSlidingWindow(const State& state, ARTimestamp t);
    // Needs at least one window pose.
    void logSWDisplacement(const State& state, ARTimestamp t);

    // --- JSON members: `<prefix> "<name>" : <value>`. Non-finite numbers are written as null.
    static void serializell(FILE* f, const char* prefix, const char* name, long long value);
    static void serializeString(FILE* f, const char* prefix, const char* name, const std::string& value);
    static void serializeFloat(FILE* f, const char* prefix, const char* name, float value);
    // Seconds are formatted from the double, so milliseconds survive long sessions.
    static void serializeTimestamp(FILE* f, const char* prefix, const char* name, int64_t t, bool asSeconds);
    static void serializeM3x3(FILE* f, const char* prefix, const char* name, const M3x3& m);
    static void serializeRotation(FILE* f, const char* prefix, const char* name, const M3x3& r, bool axisAngle);
    static void serializeV3(FILE* f, const char* prefix, const char* name, const V3& v);
    static void serializeV3(FILE* f, const char* prefix, const char* name, const AR::Math::Vector<double, 3>& v);
    static void serializeFloatVector(FILE* f, const char* prefix, const char* name,
                                     const AR::Common::Vector<float>& v);
    static void serializeIntVector(FILE* f, const char* prefix, const char* name,
                                   const AR::Common::Vector<int32_t>& v);
    static void serializeSizetVector(FILE* f, const char* prefix, const char* name,
                                     const AR::Common::Vector<uint32_t>& v);
    static void serializeLlVector(FILE* f, const char* prefix, const char* name,
                                  const AR::Common::Vector<int64_t>& v);
    static void serializeI64Vector(FILE* f, const char* prefix, const char* name,
                                   const AR::Common::Vector<int64_t>& v);
    static void serializeStringVector(FILE* f, const char* prefix, const char* name,
                                      const AR::Common::Vector<std::string>& v);
    static void serializeString(FILE* f, const std::string& text);
    static void serializeFlush(FILE* f);

    // --- debug images (camera command thread only)

    // Per camera and feature, the last eight image positions at which the
    // feature was measured.
    class FeatureTracks {
    public:
        static constexpr int MAX_OBSERVATIONS = 8;
        static constexpr uint32_t NUM_CAMERAS = 2;

        struct TrackObservation {
            int32_t frameIdx = -1;
            AR::Math::Vec2I pos{0, 0};
            bool flag = false;
        };
        struct Track {
            int32_t count = 0;
            TrackObservation observations[MAX_OBSERVATIONS];
        };

        std::array<AR::Common::FlatMap<int32_t, Track>, NUM_CAMERAS> tracks;
    };

    // Per camera and pixel, how often a feature was measured there.
    class HeatMap {
    public:
        bool mSaveOnExit = false;
        std::string mFileName;
        AR::Common::Vector<AR::CV::Image<unsigned int>> counters;
        AR::Common::Vector<AR::CV::Image<unsigned char>> heatMaps;
    };

private:
    // Whether the logger's level reaches `level` (INFO lines need it above DEBUG).
    static bool enabled(AR::Common::Logger::LEVEL level);
    // The opening write of a line; its result becomes the length.
    int open(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void clear() {
        mLength = 0;
        mBuffer[0] = '\0';
    }
    void flush(AR::Common::Logger::LEVEL level);
    bool ok() const { return mLength >= 0; }
    bool appendTriple(const V3& v);
    bool appendSingle(float v);
    // The six-number text of a position and a rotation's rotation vector.
    bool appendPoseNumbers(const V3& p, const M3x3& r);
    void appendMatrixRow(const Mnxn& m, int row, int cols);
    bool appendResetLine(const State::NavigationStates& ns, ARTimestamp t);

    template <class T>
    static const T& deref(const T& x) {
        return x;
    }
    template <class T>
    static const T& deref(T* x) {
        return *x;
    }
    template <class F>
    static bool tracked(const F& f, const FrameId& frameId) {
        const int cam = frameId.getCamIdx();
        return cam >= 0 && uint32_t(cam) < f.mCurrentTrack.size() && f.mCurrentTrack[cam].getTrackStatus(frameId);
    }

    char mBuffer[BUFFER_SIZE];
    int32_t mLength = 0;
};

template <class Features>
void DebugHelper::logFeatInState(const Features& features, int count, ARTimestamp t) {
    if (!enabled(AR::Common::Logger::INFO)) return;
    // The count never reaches past the list.
    const int n = count < 0 ? 0 : (size_t(count) > features.size() ? int(features.size()) : count);
    if (open("FeatInState: %lld %d ", static_cast<long long>(t), count) < 0) return;
    for (int i = 0; i < n && ok(); ++i) {
        const auto& f = deref(features[uint32_t(i)]);
        appendToBuffer(" %d %d ", f.getId(), f.getAnchorIndex());
    }
    flush(AR::Common::Logger::INFO);
}

template <class Points, class Features>
void DebugHelper::logCAM(const Points& points, const Features& features, const FrameId& frameId) {
    if (!enabled(AR::Common::Logger::INFO)) return;
    if (open("CAM: %lld %zu", static_cast<long long>(frameId.getTimestamp()), size_t(points.size())) < 0) return;
    if (frameId.getCamIdx() == 0) {
        uint32_t j = 0;
        for (uint32_t i = 0; i < features.size() && ok(); ++i) {
            const auto& f = deref(features[i]);
            if (!tracked(f, frameId)) continue;
            if (j >= points.size()) break;  // one point per listed feature: stop when they run out
            appendToBuffer(" %d %.10e %.10e", f.getId(), double(points[j](0)), double(points[j](1)));
            ++j;
        }
    }
    flush(AR::Common::Logger::INFO);
}

template <class Points, class Features>
void DebugHelper::logPIX(const Points& points, const Features& features, const FrameId& frameId) {
    if (!enabled(AR::Common::Logger::INFO)) return;
    const long long t = frameId.getTimestamp();
    const int cam = frameId.getCamIdx();
    if (open("PIX: %lld %zu", t, size_t(points.size())) < 0) return;
    for (uint32_t i = 0; i < features.size() && ok(); ++i) {
        const auto& f = deref(features[i]);
        if (!tracked(f, frameId)) continue;
        const V2& p = f.mCurrentTrack[cam].getCurrentMeasurement().pix;
        appendToBuffer(" %d %.4e %.4e", f.getId(), double(p(0)), double(p(1)));
    }
    flush(AR::Common::Logger::INFO);
    if (open("PIX_pred: %lld %zu", t, size_t(points.size())) < 0) return;
    for (uint32_t i = 0; i < features.size() && ok(); ++i) {
        const auto& f = deref(features[i]);
        if (!tracked(f, frameId)) continue;
        const V2& p = f.mCurrentTrack[cam].getCurrentPredictedLocationPix();
        appendToBuffer(" %d %.4e %.4e", f.getId(), double(p(0)), double(p(1)));
    }
    flush(AR::Common::Logger::INFO);
}

template <class Features>
void DebugHelper::logOutStatePIX(const Features& features, const FrameId& frameId) {
    if (!enabled(AR::Common::Logger::INFO)) return;
    const long long t = frameId.getTimestamp();
    const int cam = frameId.getCamIdx();
    const size_t total = features.size();
    for (uint32_t begin = 0; begin < features.size(); begin += OS_PIX_CHUNK) {
        if (open("OS_PIX: %lld %zu", t, total) < 0) return;
        const uint32_t end = begin + OS_PIX_CHUNK < features.size() ? begin + OS_PIX_CHUNK : features.size();
        for (uint32_t i = begin; i < end && ok(); ++i) {
            const auto& f = deref(features[i]);
            if (!tracked(f, frameId)) continue;
            const V2& p = f.mCurrentTrack[cam].getCurrentMeasurement().pix;
            appendToBuffer(" %d %.7e %.7e", f.getId(), double(p(0)), double(p(1)));
        }
        flush(AR::Common::Logger::INFO);
    }
}

} // namespace VIO
