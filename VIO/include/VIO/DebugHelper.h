// The filter's line-oriented debug text log, the JSON member writers and the
// debug images: recent feature tracks, per-pixel feature heat maps and the
// side-by-side feature overlay of both cameras (DebugImageWriterSFC).
//
// A text line is built in a fixed buffer by one opening write and any number
// of appends, then flushed to the process logger at INFO or VERBOSE. Once a
// line would run past the buffer it is marked overflowed (length -1) and
// further appends are refused until the next opening write. Every owner keeps
// its own helper and uses it on its own thread.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/FeatureInfo.h"
#include "VIO/State.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

namespace VIO {

class ResetState;

// Rotation vector (unit axis times angle) of a rotation matrix, after one
// first-order step back toward a rotation; a matrix that is clearly no
// rotation is reported to the assertion sink first.
AR::Math::Vector<float, 3> invRodrigues(const AR::Math::Matrix<float, 3, 3>& R);
AR::Math::Vector<double, 3> invRodrigues(const AR::Math::Matrix<double, 3, 3>& R);

class DebugHelper {
    // Feature lists hold features or pointers to them.
    template <class T>
    static const T& deref(const T& x) {
        return x;
    }
    template <class T>
    static const T& deref(T* x) {
        return *x;
    }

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

    // File names from configuration are printf patterns. Only a pattern with
    // exactly one conversion of the expected kind (isFilenamePattern: an int
    // conversion, or %s) besides any "%%" is formatted; any other is refused
    // with an ERROR line and false.
    static bool formatFilename(const std::string& pattern, int number, std::string& name);
    static bool formatFilename(const std::string& pattern, const char* text, std::string& name);
    // canvas = the grey image as (g, g, g), with its time stamp and camera
    // id; false (canvas empty) when it cannot be allocated.
    static bool makeColourCanvas(const AR::CV::Image8& grey, AR::CV::Image<AR::CV::Pixel24>& canvas);
    // A float location as a pixel, truncated toward zero; false (p untouched)
    // for values that are not finite or beyond +-2^30, which no int conversion
    // may see.
    static bool toPixel(const V2& v, AR::CV::PixelPos& p) {
        const float limit = float(1 << 30);
        if (!(v(0) > -limit && v(0) < limit && v(1) > -limit && v(1) < limit))
            return false;
        p = AR::CV::PixelPos(int(v(0)), int(v(1)));
        return true;
    }

    // Read-only view of one feature list, whatever holds it: the in-state
    // features by value, the out-of-state features or the map features by
    // pointer. It refers to the list, which must outlive it.
    class FeatureListView {
    public:
        template <class Features,
                  class = std::enable_if_t<std::is_convertible<
                      decltype(deref(std::declval<const Features&>()[0u])), const FeatureBase&>::value>>
        FeatureListView(const Features& features)  // NOLINT: converts implicitly on purpose
            : mList(&features), mSize(uint32_t(features.size())), mAt(&at<Features>) {}

        uint32_t size() const { return mSize; }
        const FeatureBase& operator[](uint32_t i) const { return mAt(mList, i); }

    private:
        template <class Features>
        static const FeatureBase& at(const void* list, uint32_t i) {
            return deref((*static_cast<const Features*>(list))[i]);
        }

        const void* mList;
        uint32_t mSize;
        const FeatureBase& (*mAt)(const void*, uint32_t);
    };

    // Per camera and feature, the last eight image positions at which the
    // feature was measured, for the overlay's trails. Tracks not extended for
    // more than MAX_TRAIL_AGE frames are dropped by add(): no trail of theirs
    // would be drawn any more.
    class FeatureTracks {
    public:
        static constexpr int MAX_OBSERVATIONS = 8;
        static constexpr int MAX_TRAIL_AGE = 8;
        static constexpr uint32_t NUM_CAMERAS = 2;

        struct TrackObservation {
            int32_t frameIdx = -1;
            AR::CV::PixelPos pos{0, 0};
            bool flag = false;
        };
        struct Track {
            int32_t count = 0;
            TrackObservation observations[MAX_OBSERVATIONS];
        };

        // The stored track, or an empty one (count 0, frame indices -1).
        const Track& getFeatureTrack(int featureId, int cameraIdx) const;
        void addFeatureObservation(int featureId, int frameIdx, int cameraIdx, const AR::CV::PixelPos& pos,
                                   bool flag);
        // Every feature measured (or rejected as outlier) in this frame, both cameras.
        void add(const ImgPyramids& pyramids, int frameIdx, const FeatureListView& features);

        std::array<AR::Common::FlatMap<int32_t, Track>, NUM_CAMERAS> tracks;
    };

    // Per camera and pixel, how often a feature was measured there; written
    // as one 8-bit image with the cameras side by side.
    class HeatMap {
    public:
        HeatMap() = default;
        // Writes the stitched image to the stored name when asked to.
        ~HeatMap();
        HeatMap(const HeatMap&) = delete;
        HeatMap& operator=(const HeatMap&) = delete;

        void init(const AR::Math::Vec2I& size, int numCameras);
        void setSaveOnExit(bool saveOnExit, const std::string& fileName);
        // A position outside the camera's image is not counted.
        void add(int cameraIdx, const AR::CV::PixelPos& pos);
        void add(const ImgPyramids& pyramids, const FeatureListView& features);
        // 0 -> 0, 1..29 -> 55 + 200 n / 30, 30 and more -> 255; ".png" or
        // ".pgm" (any case), other names write nothing. Cameras of different
        // sizes are refused.
        void saveStitch(const std::string& fileName);

        bool mSaveOnExit = false;
        std::string mFileName;
        AR::Common::Vector<AR::CV::Image<unsigned int>> counters;
        AR::Common::Vector<AR::CV::Image<unsigned char>> heatMaps;
    };

    // One frame's feature overlay: both cameras side by side (camera 1 on
    // the right) with the features drawn on top, written when it goes out of
    // scope as PNG or PGM by the pattern's extension. The pattern is printf
    // text with one integer conversion for the process-wide image number,
    // which only enabled writers with usable pyramids consume.
    class DebugImageWriterSFC {
    public:
        DebugImageWriterSFC(bool enabled, const ImgPyramids& pyramids, const std::string& filenamePattern);
        ~DebugImageWriterSFC();
        DebugImageWriterSFC(const DebugImageWriterSFC&) = delete;
        DebugImageWriterSFC& operator=(const DebugImageWriterSFC&) = delete;

        // Trails of the three kinds; frameIdx is the numbering the tracks store.
        void draw(const FeatureTracks& tracks, int frameIdx, const FeatureListView& inStateFeatures,
                  const FeatureListView& outStateFeatures, const FeatureListView& mapFeatures);
        void draw(const ImgPyramids& pyramids, const FeatureListView& inStateFeatures);
        // Features whose id is in `highlighted` (new this frame) stand out.
        void draw(const ImgPyramids& pyramids, const FeatureListView& outStateFeatures,
                  const AR::Common::FlatSet<int>& highlighted);
        void draw(const ImgPyramids& pyramids, const FeatureListView& mapFeatures,
                  const FeatureListView& selectedMapFeatures);

        bool isEnabled() const { return mEnabled; }
        const std::string& getFilename() const { return mFilename; }

        static int getFrameIndex() {
            static int frameIndex = 0;
            return frameIndex++;
        }

    private:
        struct Kind;
        void drawMarks(const ImgPyramids& pyramids, const FeatureListView& features, const Kind& kind,
                       const AR::Common::FlatSet<int>* highlighted);

        bool mEnabled = false;
        AR::Common::SmallVector<AR::CV::Image<AR::CV::Pixel24>, 2> mImages;
        std::string mFilename;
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
