// Whether a map file was made with this device's calibration. A map's camera
// records hold the cameras its keyframes were taken with, in the remote-call
// camera record's form (FullCamera::toIdl of the identity reference); a map
// of another calibration would put keyframes of other cameras into the
// running map. The library's map load and the replay driver's --load-map
// check both ask here.
#pragma once

#include "FileMap/FMapData.h"

#include "AR/CV/Camera/CameraCalibrationWQT.h"

#include <string>
#include <vector>

namespace FileMap {

// Online calibration refines the cameras a map is saved with: a map of this
// device differs from its calibration by far less than this share of the
// focal length (of the rig's extent for a camera's place, in radians for its
// turn).
constexpr double kSameCameraTolerance = 0.02;

// A camera record of a map file as the remote-call record it was written
// from: name, size, principal point, focal length, distortion and pose. Call
// on a record that FMapData::checkCamera accepts.
CameraCalibrationWQT cameraRecordOf(const FileMap::Camera& camera);

// Same image size and distortion model; principal point and focal lengths
// within kSameCameraTolerance of the device camera's larger focal length.
bool sameIntrinsics(const CameraCalibrationWQT& mapCamera, const CameraCalibrationWQT& deviceCamera);

// "<name> <w>x<h> f <fx> <fy> c <cx> <cy>".
std::string describeCamera(const CameraCalibrationWQT& camera);

// What the device is: its cameras and its id (empty when it has none).
// placesComparable: the cameras' poses are in the map's frame (toIdl of the
// identity reference, as the mapper's own cameras give them), so a camera's
// place and turn in the rig are compared too.
struct DeviceCalibration {
    std::vector<CameraCalibrationWQT> cameras;
    std::string deviceId;
    bool placesComparable = false;
};

// Empty when every camera record of the document is one of the device's
// cameras and the map's device id (when both give one) is the device's; else
// the reason, naming the map's camera and the device's (or the two ids), or
// the camera record that FMapData::cameraRecordProblem refuses. Call on a
// document that isValid accepts.
std::string otherCalibrationProblem(const FMapData& map, const DeviceCalibration& device);

} // namespace FileMap
