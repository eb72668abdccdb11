/*
 * Records frames of tracking input and map output into two binary dumps and a text log, and reads
 * several of the same records back. The record functions take a Channel, which turns one field
 * list into either a write or a read, so both directions share one layout. In a frame, beginFrame
 * reserves a size in both binary dumps, the write calls append, and endFrame goes back to fill in
 * the sizes. Commands come before the pose in the tracker dump, with default ones put in when the
 * caller gave none. Field order and field width are the file format.
 */
#include "SLAM/SLAMWriter.h"

#include "SLAM/SourceMap.h"
#include "SLAM/TextRecords.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <vector>

namespace SLAM {

using AR::Common::IOHelpers;

namespace {

// The code placed before and after framed records. On reading, the pair is compared to notice a
// stream that has slipped out of step.
constexpr uint16_t MARKER = IOHelpers::errchkcode;

// One field at a time in either direction: writing when out is given,
// reading otherwise. A failed read leaves the value and fails the stream.
struct Channel {
    std::istream* in;
    std::ostream* out;
    // Reads add to this only when they succeed; writes add to it without looking at the stream
    // state.
    size_t bytes = 0;

    bool ok() const { return in ? bool(*in) : bool(*out); }
    template <typename T> void raw(T& value) {
        if (in) {
            // After one failed read the later ones are skipped, so a record function can run
            // through its whole field list and leave the check to its caller.
            if (*in && IOHelpers::readRaw(*in, value))
                bytes += sizeof(T);
        } else {
            IOHelpers::writeRaw(*out, value);
            bytes += sizeof(T);
        }
    }
    template <typename T, int N> void vec(AR::Math::Vector<T, N>& v) {
        for (int i = 0; i < N; ++i)
            raw(v[i]);
    }
    void mat(AR::Math::Matrix<float, 3, 3>& m) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                raw(m(r, c));
    }
    void byte(uint8_t& value) { raw(value); }
    void flag(bool& value) {
        // b starts from the current value, so when the read fails the flag is set back to what it
        // was.
        uint8_t b = value ? 1 : 0;
        raw(b);
        if (in)
            value = b != 0;
    }
    template <typename E> void enumByte(E& value) {
        // The enum takes one byte in the stream whatever its width in memory, so its values have
        // to fit in 0 to 255.
        uint8_t b = uint8_t(value);
        raw(b);
        if (in && *in)
            value = E(b);
    }
    void pose(Pose& pose) {
        // Twelve floats, 48 bytes: the rotation row by row, then the translation. They pass
        // through local copies, so a read replaces the pose only once all of them have arrived.
        AR::Math::Matrix<float, 3, 3> r = pose.rotation().matrix();
        AR::Math::Vec3F t = pose.translation();
        mat(r);
        vec(t);
        if (in && *in)
            pose = Pose(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()), t);
    }
    // The start code before an item; its end code is checked by close.
    void open(uint16_t& start) {
        // Preset for writing. A read overwrites it with the code found in the stream, which the
        // caller keeps and hands to close.
        start = MARKER;
        raw(start);
    }
    bool close(uint16_t start, const char* typeName) {
        // Writing cannot fail here. Reading gives false when the stream has failed or the two
        // codes do not pass the check, and the caller must then drop the record.
        uint16_t end = MARKER;
        raw(end);
        if (!in)
            return true;
        if (!*in)
            return false;
        return IOHelpers::checkCodes(*in, start, end, typeName);
    }
    // A count, then room for count items of itemBytes each (refused when the
    // stream cannot hold them).
    bool count(int32_t& n, uint64_t itemBytes, const char* typeName) {
        raw(n);
        if (!in)
            return true;
        if (!*in)
            return false;
        // The sign is tested before the cast: -1 as uint64_t would become the largest possible
        // count. Failing the stream also makes ok() false, which stops the loops and reads that
        // follow.
        if (n < 0 || !IOHelpers::countFits(*in, uint64_t(n), itemBytes, typeName)) {
            IOHelpers::fail(*in);
            return false;
        }
        return true;
    }
    template <typename T, typename F> void vector(AR::Common::Vector<T>& items, uint64_t itemBytes,
                                                  const char* typeName, F&& each) {
        // When writing this is the count that goes out; when reading, count() replaces it with the
        // one from the stream.
        int32_t n = int32_t(items.size());
        if (!count(n, itemBytes, typeName))
            return;
        // Resizing waits until count() has accepted n, so a damaged count cannot ask for memory
        // the stream has no data for.
        if (in)
            items.resize(size_t(n));
        // Stops at the first item that fails. The list may then be partly filled, so readers work
        // on a copy and discard it.
        for (int32_t i = 0; i < n && ok(); ++i)
            each(items[size_t(i)]);
    }
};

// raw() takes the width from the field's type, so changing a type in the calibration struct
// changes the record in the file too.
void cameraRecord(Channel& ch, IntrinsicCameraCalibrationWQT& r) {
    ch.raw(r.size[0]);
    ch.raw(r.size[1]);
    for (double* d : {&r.principal_point[0], &r.principal_point[1], &r.focal_length[0], &r.focal_length[1]})
        ch.raw(*d);
    for (double& d : r.radial_distortion)
        ch.raw(d);
    for (double& d : r.tangential_distortion)
        ch.raw(d);
    ch.raw(r.distortion_limit);
    ch.raw(r.undistortion_limit);
    ch.raw(r.model);
    // Four trailing bytes keep the record at its 128-byte remote layout.
    int32_t pad = 0;
    // On reading the four bytes are consumed and dropped, which leaves the stream at the end code.
    ch.raw(pad);
}

void observedPoint(Channel& ch, ObservedMapPoint& p) {
    // The wrapped id passes through a plain integer. If the read fails, the integer still holds
    // the old id and the assignment below changes nothing.
    uint32_t id = p.id.get();
    ch.raw(id);
    p.id = MapPointId::UniqueId(id);
    ch.vec(p.pixel);
    ch.vec(p.ideal);
    ch.enumByte(p.status);
    ch.raw(p.score);
    ch.vec(p.position);
}

void candidateRecord(Channel& ch, MapPointCandidate& c) {
    ch.vec(c.refPixel);
    ch.vec(c.refIdeal);
    ch.vec(c.pixel);
    ch.vec(c.ideal);
    ch.vec(c.position);
    ch.vec(c.normal);
    ch.mat(c.covariance);
    ch.byte(c.marker);
    ch.raw(c.refInverseDepth);
    ch.raw(c.inverseDepth);
    // Keyframe ids take two bytes here, while map point ids take four.
    uint16_t ref = c.refKeyframeId.get();
    ch.raw(ref);
    c.refKeyframeId = KeyframeId::UniqueId(ref);
    ch.byte(c.hasPosition);
    ch.raw(c.VIOid);
    ch.byte(c.kind);
}

// Holds the bare fields without start or end code; the caller puts those around it.
void initPointRecord(Channel& ch, InitTrackerPoint& p) {
    for (AR::Math::Vec2F* v : {&p.pixel, &p.ideal, &p.predicted, &p.refPixel, &p.refIdeal})
        ch.vec(*v);
    ch.vec(p.position);
    ch.mat(p.covariance);
    ch.byte(p.state);
    ch.vec(p.normal);
    ch.flag(p.tracked);
    ch.raw(p.firstId);
    ch.raw(p.score);
    ch.raw(p.pointId);
    ch.raw(p.depth);
    ch.vec(p.ray);
}

// A record without an image size stands for "no camera" (written as zeros).
// Intrinsics a camera cannot be built from fail the stream: a camera whose
// init failed would refuse every projection of the replay.
std::shared_ptr<AR::CV::Camera<float>> cameraFrom(const IntrinsicCameraCalibrationWQT& record, std::istream& in) {
    // Null comes back both for "no camera" and for a failed init, but only the latter fails the
    // stream. Callers have to test the stream to tell them apart.
    if (record.size[0] <= 0 || record.size[1] <= 0)
        return nullptr;
    CamModel::CameraModel<float> model(record);
    model.setupValidDistortionRange(180.f);
    auto camera = std::make_shared<AR::CV::Camera<float>>();
    if (!camera->init(model)) {
        IOHelpers::fail(in);
        return nullptr;
    }
    return camera;
}

// Handles both directions. The camera part has its own pair of codes; the scalars and lists after
// it follow directly, without codes around the whole record.
void trackingResultsRecord(Channel& ch, TrackingResults& t) {
    uint16_t start = 0;
    ch.open(start);
    // Zeroed, so without a camera the sizes go out as 0 and 0, which cameraFrom turns back into a
    // null pointer.
    IntrinsicCameraCalibrationWQT calibration{};
    if (!ch.in && t.camera)
        calibration = t.camera->toIDL();
    cameraRecord(ch, calibration);
    if (!ch.close(start, "IntrinsicCameraCalibrationWQT"))
        return;
    if (ch.in) {
        std::shared_ptr<AR::CV::Camera<float>> camera = cameraFrom(calibration, *ch.in);
        // Tested before the assignment, because a null camera is a valid result as long as the
        // stream is still good.
        if (!*ch.in)
            return;
        t.camera = camera;
    }
    ch.raw(t.auxIndex);
    ch.pose(t.pose);
    ch.raw(t.numTrackedMapPoints);
    ch.raw(t.meanTrackedDepth);
    ch.raw(t.numImagePtsTracked);
    ch.raw(t.meanCandidateDepth);
    ch.raw(t.relativeDistance);
    // The 41 bytes per item include the two-byte start and end codes, leaving 37 for the point
    // itself. A field added to observedPoint must be added to this number as well.
    ch.vector(t.observedMapPoints, 41, "SLAM::ObservedMapPoint", [&](ObservedMapPoint& p) {
        uint16_t s = 0;
        ch.open(s);
        observedPoint(ch, p);
        ch.close(s, "SLAM::ObservedMapPoint");
    });
    ch.vector(t.imagePoints, 8, "SLAM::TrackingResults::imagePoints", [&](AR::Math::Vec2F& v) { ch.vec(v); });
    ch.vector(t.mapPointIds, 4, "SLAM::TrackingResults::mapPointIds", [&](MapPointId::UniqueId& id) {
        uint32_t v = id.get();
        ch.raw(v);
        id = MapPointId::UniqueId(v);
    });
    // The 113 bytes again include four for the codes, so candidateRecord accounts for 109.
    ch.vector(t.mapPointCandidates, 113, "SLAM::MapPointCandidate", [&](MapPointCandidate& c) {
        uint16_t s = 0;
        ch.open(s);
        candidateRecord(ch, c);
        ch.close(s, "SLAM::MapPointCandidate");
    });
    ch.vector(t.secondaryImagePoints, 8, "SLAM::TrackingResults::secondaryImagePoints",
              [&](AR::Math::Vec2F& v) { ch.vec(v); });
}

// Both parts are needed: an empty id string or an instance of 0 makes the map id invalid.
bool mapIdValid(const MapId& id) {
    return !id.id.str().empty() && id.instance != 0;
}

void frameInfoRecord(Channel& ch, FrameInfo& info) {
    ch.raw(info.timestamp);
    ch.raw(info.frameNumber);
    ch.raw(info.sourceIndex);
}

// Writing only. Null results take a single 0 byte; others take a 1, then the record between two
// codes.
void trackingResultsItem(Channel& ch, const TrackingResults::Ptr& results) {
    uint8_t present = results ? 1 : 0;
    ch.raw(present);
    if (!results)
        return;
    uint16_t marker = MARKER;
    ch.raw(marker);
    // readWrite counts in a Channel of its own, so its result has to be added here or the returned
    // size would miss the whole record.
    ch.bytes += IOHelpers::readWrite<TrackingResults>(nullptr, ch.out, nullptr, results.get());
    ch.raw(marker);
}

// For single values outside a Channel. The type of the argument decides how many bytes go out,
// which is why callers cast, as in int32_t(state).
template <typename T> void writeRaw(std::ostream& os, T value) {
    IOHelpers::writeRaw(os, value);
}

} // namespace

// ---- record helpers

namespace IO {

size_t write(std::ostream& os, const KeyframeCreatorCommand_MapInitializer& command) {
    Channel ch{nullptr, &os};
    uint16_t marker = MARKER;
    ch.raw(marker);
    uint8_t type = uint8_t(command.requestType);
    ch.raw(type);
    // Of the map id only this validity byte is written, not the id itself.
    uint8_t valid = mapIdValid(command.mapId) ? 1 : 0;
    ch.raw(valid);
    // Opens the pair around the frame info, nested inside the pair around the whole command.
    ch.raw(marker);
    FrameInfo info = command.frameInfo;
    frameInfoRecord(ch, info);
    ch.raw(marker);
    // The byte keeps a missing list apart from an empty one: null gives a 0 alone, an empty list
    // gives a 1 followed by a count of 0.
    uint8_t present = command.modelCorrs ? 1 : 0;
    ch.raw(present);
    if (command.modelCorrs) {
        int32_t n = int32_t(command.modelCorrs->size());
        ch.raw(n);
        // Taken by value because the Channel functions need non-const references, even when
        // writing.
        for (Correspondence c : *command.modelCorrs) {
            ch.vec(c.obj());
            ch.vec(c.img());
            ch.raw(c.meta());
        }
    }
    for (bool b : {command.holdModelCorrsConstant, command.forceAddModelCorrs, command.addSynchronously})
        ch.flag(b);
    // Copied for the same reason: the command is const, and Channel::pose could write to its
    // argument.
    Pose pose = command.worldInCamera;
    ch.pose(pose);
    trackingResultsItem(ch, command.trackingResults);
    present = command.measuredPoints ? 1 : 0;
    ch.raw(present);
    if (command.measuredPoints) {
        int32_t n = int32_t(command.measuredPoints->size());
        ch.raw(n);
        for (const InitTrackerPoint& p : *command.measuredPoints) {
            ch.raw(marker);
            ch.bytes += AR::Common::IOHelpers::readWrite<InitTrackerPoint>(nullptr, &os, nullptr, &p);
            ch.raw(marker);
        }
    }
    // Closes the pair opened at the start of the command.
    ch.raw(marker);
    return ch.bytes;
}

size_t write(std::ostream& os, const KeyframeCreatorCommand_Selector& command) {
    Channel ch{nullptr, &os};
    uint16_t marker = MARKER;
    ch.raw(marker);
    uint8_t valid = mapIdValid(command.mapId) ? 1 : 0;
    ch.raw(valid);
    trackingResultsItem(ch, command.trackingResults);
    // The four vectors: the pose's translation and rotation vector, then the
    // camera velocity's angular and linear parts.
    AR::Math::Vec3F t = command.pose.translation();
    AR::Math::Vec3F axis;
    float angle = 0.f;
    AR::Math::matrix2AxisAngle(command.pose.rotation().matrix(), axis, angle);
    // The rotation vector points along the axis and its length is the angle. An angle of 0 gives
    // the zero vector for any finite axis.
    AR::Math::Vec3F w = axis * angle;
    AR::Math::Vec3F angular = command.cameraVelocity.angular;
    AR::Math::Vec3F linear = command.cameraVelocity.linear;
    for (AR::Math::Vec3F* v : {&t, &w, &angular, &linear})
        ch.vec(*v);
    ch.raw(marker);
    FrameInfo info = command.frameInfo;
    frameInfoRecord(ch, info);
    // The first of these two codes ends the frame info, the second ends the command.
    ch.raw(marker);
    ch.raw(marker);
    return ch.bytes;
}

// Writes four lists, each led by its own count: keyframe ids, keyframe poses, point ids, point
// positions. Two keyframes and three points take 4 + 2*4, 4 + 2*48, 4 + 3*8 and 4 + 3*12 bytes,
// 180 in all.
size_t writeMapperOutput(std::ostream& os, const SourceKeyframeSet& keyframes, const SourceMapPointSet& mapPoints) {
    Channel ch{nullptr, &os};
    int32_t numKeyframes = 0;
    // Null entries are left out of the count. The loops below must use the same test, or a count
    // would not match the items after it.
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes())
        numKeyframes += k ? 1 : 0;
    int32_t numPoints = 0;
    for (const SourceMapPoint::Ptr& p : mapPoints.getMapPoints())
        numPoints += p ? 1 : 0;
    ch.raw(numKeyframes);
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes())
        if (k) {
            uint16_t unique = k->getId().getUniqueId().get();
            uint16_t slot = k->getId().getSlot().get();
            ch.raw(unique);
            ch.raw(slot);
        }
    ch.raw(numKeyframes);
    // Same order as the ids above, so the n-th pose belongs to the n-th id.
    for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes())
        if (k) {
            Pose pose = k->getPose();
            ch.pose(pose);
        }
    ch.raw(numPoints);
    for (const SourceMapPoint::Ptr& p : mapPoints.getMapPoints())
        if (p) {
            // Both parts of a point id are widened to four bytes, against two each for keyframes.
            uint32_t unique = uint32_t(p->getId().getUniqueId().get());
            uint32_t slot = uint32_t(p->getId().getSlot().get());
            ch.raw(unique);
            ch.raw(slot);
        }
    ch.raw(numPoints);
    for (const SourceMapPoint::Ptr& p : mapPoints.getMapPoints())
        if (p) {
            AR::Math::Vec3F position = p->getPosition();
            ch.vec(position);
        }
    return ch.bytes;
}

} // namespace IO

// ---- the writer

SLAMWriter::~SLAMWriter() {
    // Closes the files without finishing a frame, so endFrame has to come first for the last frame
    // to get its size.
    closeFiles();
}

void SLAMWriter::closeFiles() {
    // The text line is opened by the initializer command and normally ended by write_Map. If no
    // map followed, the line is ended here.
    if (mTextLineOpen && mText.is_open())
        mText << "\n";
    mTextLineOpen = false;
    for (std::ofstream* f : {&mTracker, &mMapper, &mText})
        if (f->is_open())
            f->close();
}

bool SLAMWriter::init(const AR::Common::ConfigNode& node) {
    using AR::Common::ParseResult;
    // The settings are parsed into locals that start from the current values. A parse error in one
    // of them returns before anything is stored, so the writer stays as it was.
    bool enabled = mEnabled;
    AR::Common::Path tracker = mTrackerPath, mapper = mMapperPath;
    if (node.ifExistsGetDescendentAttribute("Dump.enabled", enabled, "SLAM writer") == ParseResult::ParseError ||
        node.ifExistsGetDescendentAttribute("Dump.Tracker.file", tracker, "SLAM writer tracker dump") ==
            ParseResult::ParseError ||
        node.ifExistsGetDescendentAttribute("Dump.Mapper.file", mapper, "SLAM writer mapper dump") ==
            ParseResult::ParseError)
        return false;
    mEnabled = enabled;
    mTrackerPath = tracker;
    mMapperPath = mapper;
    if (mEnabled) {
        // A second init starts the files again.
        closeFiles();
        struct File {
            std::ofstream& stream;
            std::string path;
            std::ios::openmode mode;
        } files[] = {{mTracker, mTrackerPath.getString(), std::ios::binary | std::ios::trunc},
                     {mMapper, mMapperPath.getString(), std::ios::binary | std::ios::trunc},
                     {mText, TEXT_DUMP, std::ios::trunc}};
        for (File& f : files) {
            // Removes error bits left from earlier use, so the state afterwards tells about this
            // open alone.
            f.stream.clear();
            f.stream.open(f.path, std::ios::out | f.mode);
            // A file that cannot be opened does not make init fail. Its stream stays in the failed
            // state, so output to it is dropped while the other files are still written.
            if (!f.stream.is_open()) {
                AR_LOG_ERROR("SLAMWriter::init(): cannot open '%s'", f.path.c_str());
                f.stream.setstate(std::ios::failbit);
            }
        }
    }
    // Zero means that no map has been written yet, which makes the next write_Map write its map in
    // full.
    mLastRevision = 0;
    mWriting = false;
    return true;
}

void SLAMWriter::beginFrame() {
    if (!mEnabled)
        return;
    if (mWriting) {
        AR::Common::logError("writing == false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        // Finishing the open frame first matters because the start positions below are about to be
        // overwritten, and endFrame needs the old ones.
        endFrame(); // the open frame keeps a correct size
    }
    // Taken before the placeholder is written: endFrame seeks back to exactly this position to
    // replace it.
    mTrackerStart = int64_t(mTracker.tellp());
    mMapperStart = int64_t(mMapper.tellp());
    writeRaw(mTracker, SIZE_PLACEHOLDER);
    writeRaw(mMapper, SIZE_PLACEHOLDER);
    mWriting = true;
    // Both flags are per frame. They tell ensureInitializer and ensureSelector whether a default
    // command is still needed.
    mInitializerWritten = false;
    mSelectorWritten = false;
}

void SLAMWriter::endFrame() {
    if (!recording())
        return;
    int64_t ends[2] = {0, 0};
    int32_t sizes[2] = {0, 0};
    std::ofstream* dumps[2] = {&mTracker, &mMapper};
    const int64_t starts[2] = {mTrackerStart, mMapperStart};
    for (int i = 0; i < 2; ++i) {
        std::ofstream& f = *dumps[i];
        ends[i] = int64_t(f.tellp());
        // The size includes the size field itself: a frame that starts at 100 and ends at 164 gets
        // 64. On a failed stream tellp gives -1 for both positions, so the size is 0. A frame has
        // to stay below 2 GiB to fit.
        sizes[i] = int32_t(ends[i] - starts[i]);
        if (!f)
            continue;
        f.seekp(starts[i]);
        writeRaw(f, sizes[i]);
        // Back to the end, otherwise the next frame would overwrite this one right after its size
        // field.
        f.seekp(ends[i]);
        f.flush();
    }
    mWriting = false;
    AR_LOG_INFO("SLAMWriter::endFrame() - size %d (%lld - %lld), %d (%lld - %lld)", sizes[0], (long long)ends[0],
                (long long)starts[0], sizes[1], (long long)ends[1], (long long)starts[1]);
}

void SLAMWriter::write_KeyframeCreatorCommand_MapInitializer(const KeyframeCreatorCommand_MapInitializer& command) {
    if (!recording())
        return;
    IO::write(mTracker, command);
    mTracker.flush();
    if (mText) {
        // Starts the text line of the frame with its number. The selector command is appended to
        // the same line, and write_Map ends it.
        mText << mFrameCounter << " " << command << " ||| ";
        mText.flush();
        mTextLineOpen = true;
    }
    mInitializerWritten = true;
}

void SLAMWriter::write_KeyframeCreatorCommand_Selector(const KeyframeCreatorCommand_Selector& command) {
    if (!recording())
        return;
    // In the dump the initializer command comes before the selector, so a missing one is filled in
    // first.
    ensureInitializer();
    IO::write(mTracker, command);
    mTracker.flush();
    if (mText) {
        mText << command << " ||| ";
        mText.flush();
    }
    mSelectorWritten = true;
}

// Writes a default-constructed command when the frame has none, so that the order of records stays
// the same from frame to frame.
void SLAMWriter::ensureInitializer() {
    if (!mInitializerWritten)
        write_KeyframeCreatorCommand_MapInitializer(KeyframeCreatorCommand_MapInitializer());
}

void SLAMWriter::ensureSelector() {
    ensureInitializer();
    if (!mSelectorWritten)
        write_KeyframeCreatorCommand_Selector(KeyframeCreatorCommand_Selector());
}

void SLAMWriter::write_Pose(const Pose& pose) {
    if (!recording())
        return;
    // The point where missing commands are filled in. The writes below do not check for them, so
    // write_Pose has to come before those calls in a frame.
    ensureSelector();
    Channel ch{nullptr, &mTracker};
    Pose p = pose;
    ch.pose(p);
    mTracker.flush();
}

void SLAMWriter::write_TrackingState(TRACKING_STATE state) {
    if (!recording())
        return;
    // Four bytes here, unlike the one-byte enums inside the records.
    writeRaw(mTracker, int32_t(state));
    mTracker.flush();
}

void SLAMWriter::write_MapPointRemovalList(const MapPointIdVector& ids) {
    if (!recording())
        return;
    writeRaw(mTracker, int32_t(ids.size()));
    // The ids in one write: long lists would otherwise cost a stream call each.
    std::vector<uint32_t> values;
    // Three ids give a count of 3 and one block of 12 bytes. An empty list gives the count 0 and a
    // block of no bytes.
    values.reserve(ids.size());
    for (const MapPointId& id : ids)
        values.push_back(uint32_t(id.getUniqueId().get()));
    mTracker.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * sizeof(uint32_t)));
    mTracker.flush();
}

void SLAMWriter::write_MapPointSightings(const SightingVector& sightings) {
    if (!recording())
        return;
    Channel ch{nullptr, &mTracker};
    int32_t n = int32_t(sightings.size());
    ch.raw(n);
    // Copied because the Channel needs non-const references; the caller's sightings stay
    // untouched.
    for (MapPoint::Sighting s : sightings) {
        uint16_t marker = MARKER;
        ch.raw(marker);
        ch.raw(s.mapPointUniqueId);
        ch.vec(s.direction);
        ch.raw(marker);
    }
    mTracker.flush();
}

void SLAMWriter::write_IMU(const IMU& imu) {
    if (!recording())
        return;
    Channel ch{nullptr, &mTracker};
    IMU v = imu;
    uint16_t marker = MARKER;
    ch.raw(marker);
    // The order of this list is the order in the file, followed by the covariance matrices, all
    // inside one pair of codes.
    for (AR::Math::Vec3F* x : {&v.gyroBias, &v.accBias, &v.velocity, &v.gravity, &v.gyroNoise, &v.accNoise,
                               &v.gyroBiasNoise, &v.accBiasNoise})
        ch.vec(*x);
    for (auto& m : v.covariances)
        ch.mat(m);
    ch.raw(marker);
    mTracker.flush();
}

void SLAMWriter::write_IMUMeasurements(const SensorMeasurementVector& measurements) {
    if (!recording())
        return;
    Channel ch{nullptr, &mTracker};
    int32_t n = int32_t(measurements.size());
    ch.raw(n);
    for (const AR::Common::SensorMeasurement<float>& m : measurements) {
        uint16_t marker = MARKER;
        ch.raw(marker);
        // The time goes out as a signed 64-bit number of nanoseconds, ahead of the three values
        // and their noise.
        int64_t ns = m.getNanoSeconds();
        ch.raw(ns);
        for (float f : {m.x, m.y, m.z})
            ch.raw(f);
        for (float f : m.noiseCov)
            ch.raw(f);
        uint8_t kind = uint8_t(m.type);
        ch.raw(kind);
        ch.raw(marker);
    }
    mTracker.flush();
}

void SLAMWriter::write_Map(const SourceMap& map) {
    if (!recording())
        return;
    const uint32_t revision = map.getMapRevision();
    // Revisions 5, 5, 6 in a row give a full map, the short form, and a full map. A map at
    // revision 0 is written in full, since 0 also stands for "nothing written yet".
    const bool unchanged = mLastRevision != 0 && revision == mLastRevision;
    if (unchanged) {
        // Four zero counts, 16 bytes, one for each list of writeMapperOutput, so the short form
        // has the same structure as a full one.
        for (int i = 0; i < 4; ++i)
            writeRaw(mMapper, int32_t(0));
    } else {
        IO::writeMapperOutput(mMapper, map.getKeyframeSet(), map.getMapPointSet());
    }
    mMapper.flush();
    if (mText) {
        if (unchanged)
            mText << "no change";
        else
            mText << map.getKeyframeSet().size() << " " << map.getMapPointSet().size();
        // Ends the line begun by the initializer command; clearing the flag keeps closeFiles from
        // adding a second line break.
        mText << "\n";
        mText.flush();
        mTextLineOpen = false;
    }
    mLastRevision = revision;
    // The number in the text log advances here and not in endFrame, so it counts maps written.
    ++mFrameCounter;
}

} // namespace SLAM

// ---- framed records and readers

namespace AR {
namespace Common {

using SLAM::Channel;

// A given input stream selects reading, and the output is then ignored. A missing pointer for the
// chosen direction returns 0 before any byte moves. The codes around the record are the caller's
// task.
template <>
size_t IOHelpers::readWrite<SLAM::TrackingResults>(std::istream* in, std::ostream* out, SLAM::TrackingResults* target,
                                                  const SLAM::TrackingResults* source) {
    Channel ch{in, in ? nullptr : out};
    if (in ? !target : (!out || !source))
        return 0;
    // Writing reads the record only; the channel's fields are shared with reading.
    if (!in) {
        SLAM::trackingResultsRecord(ch, const_cast<SLAM::TrackingResults&>(*source));
        return ch.bytes;
    }
    // Read into a copy: a truncated or corrupt record leaves the held one as it was.
    SLAM::TrackingResults value(*target);
    SLAM::trackingResultsRecord(ch, value);
    if (*in)
        *target = value;
    return ch.bytes;
}

template <>
size_t IOHelpers::readWrite<SLAM::MapPointCandidate>(std::istream* in, std::ostream* out,
                                                    SLAM::MapPointCandidate* target,
                                                    const SLAM::MapPointCandidate* source) {
    Channel ch{in, in ? nullptr : out};
    if (in ? !target : (!out || !source))
        return 0;
    // Reading starts from a default candidate and replaces the target only if the stream is still
    // good; writing works on a copy of the source.
    SLAM::MapPointCandidate value = in ? SLAM::MapPointCandidate() : *source;
    SLAM::candidateRecord(ch, value);
    if (in && *in)
        *target = value;
    return ch.bytes;
}

template <>
size_t IOHelpers::readWrite<SLAM::InitTrackerPoint>(std::istream* in, std::ostream* out,
                                                   SLAM::InitTrackerPoint* target,
                                                   const SLAM::InitTrackerPoint* source) {
    Channel ch{in, in ? nullptr : out};
    if (in ? !target : (!out || !source))
        return 0;
    // Same scheme as for the candidate: the target changes only after a complete read.
    SLAM::InitTrackerPoint value = in ? SLAM::InitTrackerPoint() : *source;
    SLAM::initPointRecord(ch, value);
    if (in && *in)
        *target = value;
    return ch.bytes;
}

namespace {
// Reads start code, body and end code into a copy, and replaces value only if the codes pass and
// the stream is good. The result includes the four code bytes, so a complete camera record gives
// 128 + 4 = 132.
template <typename T, typename F> size_t framedRead(std::istream& is, T& value, const char* typeName, F&& body) {
    Channel ch{&is, nullptr};
    uint16_t start = 0;
    ch.raw(start);
    T tmp = value;
    body(ch, tmp);
    if (ch.close(start, typeName) && is)
        value = tmp;
    return ch.bytes;
}
} // namespace

size_t IO<IntrinsicCameraCalibrationWQT>::read(std::istream& is, IntrinsicCameraCalibrationWQT& record) {
    return framedRead(is, record, "IntrinsicCameraCalibrationWQT", SLAM::cameraRecord);
}

size_t IO<std::shared_ptr<AR::CV::Camera<float>>>::read(std::istream& is,
                                                         std::shared_ptr<AR::CV::Camera<float>>& camera) {
    IntrinsicCameraCalibrationWQT record{};
    const size_t bytes = IO<IntrinsicCameraCalibrationWQT>::read(is, record);
    if (!is)
        return bytes;
    std::shared_ptr<AR::CV::Camera<float>> made = SLAM::cameraFrom(record, is);
    // A good stream with a null camera means "no camera" and clears the caller's pointer; a failed
    // one leaves the pointer alone.
    if (is)
        camera = made;
    return bytes;
}

size_t IO<SLAM::ObservedMapPoint>::read(std::istream& is, SLAM::ObservedMapPoint& point) {
    return framedRead(is, point, "SLAM::ObservedMapPoint", SLAM::observedPoint);
}

// Expects the codes around the record, while readWrite for the same type handles the bare fields.
size_t IO<SLAM::MapPointCandidate>::read(std::istream& is, SLAM::MapPointCandidate& candidate) {
    return framedRead(is, candidate, "SLAM::MapPointCandidate", SLAM::candidateRecord);
}

} // namespace Common
} // namespace AR
