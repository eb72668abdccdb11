// FileMap::FMapData: the container a map file travels in, between the map
// saver and loader, the remote-call entry layer and the file system.
//
// It owns one finished document (mBuffer) and beside it the FlatBuffers
// builder in which the saver writes the next one. A container takes one save:
// the saver builds its records in builder() and hands over the three table
// offsets, setDeviceId may add the device id, and updateBuffer finishes the
// builder once and makes the result the buffer. Nothing resets the builder.
//
// Reading: a document is read only after isValid answered true (or
// loadFMapFile returned true). isValid runs the FlatBuffers verifier before it
// looks at any field, so every offset, vector and string of a valid document
// lies inside the buffer; before that it refuses groups whose secondary lists,
// counted per group (they may be shared), name more ids than the buffer holds.
// A buffer is one document: one cut short or followed by other bytes (a map
// written twice) is not valid. The values are not vouched for: a reader checks
// each record with the check* functions below and leaves out the ones they
// refuse; contentProblem checks them all at once, for a load that takes the
// document whole or not at all.
//
// Threads: construction from a buffer, updateBuffer, loadFMapFile and
// saveFMapFile hold mMutex while they replace or write out the buffer; every
// other member takes no lock. A container is used by one party at a time.
#pragma once

#include "FileMap/FMap_generated.h"

#include "SLAM/Types.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/Path.h"
#include "AR/Common/UUID.h"
#include "AR/Math/SE3.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace FileMap {

// A text taken from a map file as it may stand in one log or console line:
// every byte below 0x20 or from 0x7f on written as \xNN.
std::string printableText(const std::string& text);

class FMapData {
public:
    FMapData();
    // Copies size bytes in (none from a null pointer). The bytes are kept
    // whatever they hold and nothing is logged: they are a caller's, and
    // isValid or problem says whether they are a document.
    FMapData(const void* srcFmapBuffer, size_t size);
    ~FMapData();
    FMapData(const FMapData&) = delete;
    FMapData& operator=(const FMapData&) = delete;

    bool isValid() const;
    bool validateSourceMap(const FileMap::SourceMap* sMap) const;
    // What isValid refuses, as one text and without a log line; empty for a
    // valid document.
    std::string problem() const;
    // Why the document must not go into a running map, as one text naming the
    // record and the missing field or the value ("keyframe 2: no image"),
    // without a log line; empty when it may. After
    // problem(): every record passes its check* function; keyframe, anchor and
    // camera poses are rotations (the quaternion's own matrix, as
    // AR::Math::isRotationMatrix takes it); keyframe and anchor translations
    // and map points lie within kMaxCoordinate; cameras lie within the
    // device calibration's limits (AR::CV::CalibrationLimits: image size,
    // focal length, principal point, place in the rig) with a distortion
    // model the camera model knows; every keyframe names a camera record and
    // holds an image of that camera's size; keyframe, map point and anchor ids
    // are unique; observations lie in their keyframe's image; the map holds a
    // keyframe.
    std::string contentProblem() const;
    // No map of a head-worn device spans more: beyond it a float coordinate
    // cannot tell points a centimetre apart.
    static constexpr double kMaxCoordinate = 1e5;

    // Finishes the pending document (version 1, the pending tables and device
    // id) and copies it into the buffer. Only the first call does anything.
    void updateBuffer();

    // The root table of the buffer; null for a buffer too short to hold a
    // root offset. Call only after isValid.
    const FileMap::FMap* getFMap() const;
    // The anchor records of a document that passed isValid: how many there
    // are (0 without anchor data), and the id of one taken from its key up to
    // the first zero byte (none for an index out of range or a key that is
    // not a UUID text).
    int numAnchors() const;
    std::optional<AR::Common::UUID> anchorId(int index) const;
    const uint8_t* addr() const { return mBuffer.data(); }
    size_t size() const { return mBuffer.size(); }

    // Takes effect at the next updateBuffer; not while a table is open in the builder.
    void setDeviceId(const std::string& deviceId);
    // FMap.deviceId of the buffer; empty when the buffer holds no (verifiable) id.
    std::string getDeviceId() const;

    // A directory means "<dir>/map.fmap"; any other path is the file itself.
    bool loadFMapFile(const AR::Common::Path& path);
    // The same naming for the map file; keyframe images go to "<path>/<uuid>.pgm".
    bool saveFMapFile(const AR::Common::Path& path, bool saveKeyframeImages);

    // The saver's side: records are built straight into the builder, children
    // before parents, and the three tables of the root are handed over here.
    flatbuffers::FlatBufferBuilder& builder() { return mBuilder; }
    void setCameraData(flatbuffers::Offset<FileMap::CameraData> cameraData) { mCameraData = cameraData; }
    void setAnchorData(flatbuffers::Offset<FileMap::AnchorData> anchorData) { mAnchorData = anchorData; }
    void setSourceMap(flatbuffers::Offset<FileMap::SourceMap> sourceMap) { mSourceMap = sourceMap; }

    // Single precision: the quaternion is normalised, turned into a matrix and
    // re-orthonormalised by one step. Check the record (checkPose) first.
    static SLAM::Pose deserializePose(const FileMap::Pose& pose);
    // The writer's form: the unit quaternion of R by the trace method, in
    // single precision, widened to double.
    static FileMap::Pose serializePose(const SLAM::Pose& pose);
    // Empty when the record cannot be turned into a camera.
    static SLAM::FullCameraPtr getCameraCalibration(const FileMap::Camera* camera);
    static bool exists(const AR::Common::Path& path);
    // The id of the one anchor of the map file at path; none otherwise.
    static std::optional<AR::Common::UUID> getAnchorId(const AR::Common::Path& path);

    // Record checks of a verified document: exact key lengths, fields the
    // reader needs present, finite values (as the floats the reader makes),
    // non-zero quaternions, images with all their pixels. Each refusal logs
    // one ERROR line; the reader leaves that record out.
    // Every table and field is optional on the wire: a reader asks one of
    // these (or contentProblem) before it reads a record's fields.
    static bool checkPose(const FileMap::Pose* pose);
    static bool checkCamera(const FileMap::Camera* camera);
    // What checkCamera refuses, as "camera <name>: <what>" naming the missing
    // or unusable field ("no intrinsics"), without a log line; empty for a
    // usable record.
    static std::string cameraRecordProblem(const FileMap::Camera* camera);
    static bool checkAnchor(const FileMap::Anchor* anchor);
    static bool checkMapPoint(const FileMap::MapPoint* mapPoint);
    static bool checkKeyframe(const FileMap::Keyframe* keyframe);
    static bool checkObservation(const FileMap::Observation* observation);
    static bool checkEdge(const FileMap::ConnectivityGraphEdge* edge);
    static bool checkKeyframeGroup(const FileMap::PrimaryAndSecondaryKeyframeGroup* group);

private:
    // isValid's message for the first thing it refuses (empty when none), and
    // before it the line of validateSourceMap for a missing list.
    std::string validity(std::string* listLine) const;
    // The FlatBuffers verifier over the buffer, without a log line.
    bool isVerified() const;
    static AR::Common::Path mapFilePath(const AR::Common::Path& path);

    std::vector<uint8_t> mBuffer;
    mutable std::mutex mMutex;
    flatbuffers::Offset<FileMap::CameraData> mCameraData;
    flatbuffers::Offset<FileMap::AnchorData> mAnchorData;
    flatbuffers::Offset<FileMap::SourceMap> mSourceMap;
    flatbuffers::Offset<flatbuffers::String> mDeviceId;
    flatbuffers::FlatBufferBuilder mBuilder;
    bool mFinished = false;
};

} // namespace FileMap
