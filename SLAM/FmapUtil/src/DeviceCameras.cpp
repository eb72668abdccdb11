/*
 * Compares the cameras recorded in a map file with those of the running device and returns the
 * first difference as text, empty when there is none. A record is first checked, then turned into
 * the remote-call form, then matched against the device's cameras by intrinsics and, where the
 * poses share a frame, by place and turn. That order is required, since the conversion
 * dereferences tables that a record may lack. The device ids are compared last, after the cameras
 * have matched. No state is kept between calls.
 */
#include "FileMap/DeviceCameras.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace FileMap {

namespace {

// The length is bounded because a name that fills description completely has no terminating zero.
std::string nameOf(const CameraCalibrationWQT& c) {
    return printableText(std::string(c.description, strnlen(c.description, sizeof c.description)));
}

// The angle between the two orientations, in radians.
double turnBetween(const XrQuaterniondWQT_t& a, const XrQuaterniondWQT_t& b) {
    const double na = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z + a.w * a.w);
    const double nb = std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z + b.w * b.w);
    // A quaternion and its negative are the same turn, hence the absolute value; dividing by both
    // lengths lets unnormalised input through. The dot product is the cosine of half the angle,
    // and rounding may lift it just above 1, where acos has no result.
    const double dot = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w) / (na * nb);
    return 2.0 * std::acos(std::min(1.0, dot));
}

double distanceBetween(const XrVector3dWQT_t& a, const XrVector3dWQT_t& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

// The allowed distance grows with the rig: an extent of 0.1 m allows 2 mm, and an extent of 0
// accepts an identical position only. The turn may differ by 0.02 radians, about 1.15 degrees.
bool samePlace(const CameraCalibrationWQT& mapCamera, const CameraCalibrationWQT& deviceCamera, double rigExtent) {
    return distanceBetween(mapCamera.extrinsic.position, deviceCamera.extrinsic.position) <=
               kSameCameraTolerance * rigExtent &&
           turnBetween(mapCamera.extrinsic.orientation, deviceCamera.extrinsic.orientation) <= kSameCameraTolerance;
}

// The description, and where the camera sits when places are compared.
std::string describeWithPlace(const CameraCalibrationWQT& c, bool withPlace) {
    std::string text = describeCamera(c);
    if (withPlace) {
        char place[96];
        std::snprintf(place, sizeof place, " at %.4f %.4f %.4f m", c.extrinsic.position.x, c.extrinsic.position.y,
                      c.extrinsic.position.z);
        text += place;
    }
    return text;
}

// The file's double as the record's integer. Nothing vouches for it (no
// check reads it): a value no writer makes, not finite or beyond the
// integer's range, becomes 0 instead of a conversion without a result.
template <class Integer> Integer integerOf(double v) {
    constexpr double kLimit = double(std::numeric_limits<Integer>::max()) + 1.0; // a power of two
    // Converting truncates, so the open bounds let in what truncates into range: for int32_t that
    // is everything between -2147483649 and 2147483648. NaN fails isfinite and gives 0.
    return std::isfinite(v) && v > -kLimit - 1.0 && v < kLimit ? Integer(v) : Integer(0);
}

} // namespace

CameraCalibrationWQT cameraRecordOf(const FileMap::Camera& camera) {
    CameraCalibrationWQT r;
    // Zeroing first ends a short name with zero bytes and leaves no stray memory in anything not
    // assigned below. A longer name is cut at the size of description.
    std::memset(&r, 0, sizeof r);
    const std::string name = camera.name() ? std::string(camera.name()->c_str()) : std::string();
    std::memcpy(r.description, name.data(), std::min(name.size(), sizeof r.description));
    const FileMap::Intrinsics& in = *camera.intrinsics();
    r.intrinsics.size[0] = int32_t(in.width());
    r.intrinsics.size[1] = int32_t(in.height());
    r.intrinsics.principal_point[0] = in.cx();
    r.intrinsics.principal_point[1] = in.cy();
    r.intrinsics.focal_length[0] = in.fx();
    r.intrinsics.focal_length[1] = in.fy();
    const double radial[6] = {in.k1(), in.k2(), in.k3(), in.k4(), in.k5(), in.k6()};
    std::copy(radial, radial + 6, r.intrinsics.radial_distortion);
    r.intrinsics.tangential_distortion[0] = in.p1();
    r.intrinsics.tangential_distortion[1] = in.p2();
    r.intrinsics.model = int32_t(in.distortionModel());
    const FileMap::Pose& p = *camera.pose();
    r.extrinsic.orientation = {p.qx(), p.qy(), p.qz(), p.qw()};
    r.extrinsic.position = {p.tx(), p.ty(), p.tz()};
    r.line_time = integerOf<int64_t>(camera.lineTime());
    r.timestamp_row = integerOf<int32_t>(camera.timestampRow());
    return r;
}

bool sameIntrinsics(const CameraCalibrationWQT& mapCamera, const CameraCalibrationWQT& deviceCamera) {
    const IntrinsicCameraCalibrationWQT& a = mapCamera.intrinsics;
    const IntrinsicCameraCalibrationWQT& b = deviceCamera.intrinsics;
    // One margin in pixels serves both focal lengths and the principal point: a device focal
    // length of 500 allows 10 pixels. It comes from the device's camera, so the map cannot widen
    // it.
    const double room = kSameCameraTolerance * std::max(std::fabs(b.focal_length[0]), std::fabs(b.focal_length[1]));
    return a.size[0] == b.size[0] && a.size[1] == b.size[1] && a.model == b.model &&
           std::fabs(a.focal_length[0] - b.focal_length[0]) <= room &&
           std::fabs(a.focal_length[1] - b.focal_length[1]) <= room &&
           std::fabs(a.principal_point[0] - b.principal_point[0]) <= room &&
           std::fabs(a.principal_point[1] - b.principal_point[1]) <= room;
}

std::string describeCamera(const CameraCalibrationWQT& c) {
    char text[160];
    std::snprintf(text, sizeof text, "%s %dx%d f %.2f %.2f c %.2f %.2f", nameOf(c).c_str(), c.intrinsics.size[0],
                  c.intrinsics.size[1], c.intrinsics.focal_length[0], c.intrinsics.focal_length[1],
                  c.intrinsics.principal_point[0], c.intrinsics.principal_point[1]);
    return text;
}

std::string otherCalibrationProblem(const FMapData& map, const DeviceCalibration& device) {
    double rigExtent = 0.0;
    for (const CameraCalibrationWQT& d : device.cameras)
        rigExtent = std::max(rigExtent, distanceBetween(d.extrinsic.position, XrVector3dWQT_t{0, 0, 0}));
    const FileMap::CameraData* data = map.getFMap()->cameraData();
    const auto* records = data ? data->cameras() : nullptr;
    for (flatbuffers::uoffset_t i = 0; records && i < records->size(); ++i) {
        const FileMap::Camera* record = records->Get(i);
        // The record's tables are read only once they are known to be there.
        const std::string unusable = FMapData::cameraRecordProblem(record);
        if (!unusable.empty())
            return unusable;
        const CameraCalibrationWQT camera = cameraRecordOf(*record);
        // One matching device camera is enough, and two map cameras may match the same one. Device
        // cameras that the map does not mention are not a problem, nor is a map without camera
        // records.
        const bool known =
            std::any_of(device.cameras.begin(), device.cameras.end(), [&](const CameraCalibrationWQT& d) {
                return sameIntrinsics(camera, d) && (!device.placesComparable || samePlace(camera, d, rigExtent));
            });
        if (known)
            continue;
        std::string cameras;
        for (const CameraCalibrationWQT& d : device.cameras)
            cameras += (cameras.empty() ? "" : "; ") + describeWithPlace(d, device.placesComparable);
        return "the map was made with another device calibration: its camera (" +
               describeWithPlace(camera, device.placesComparable) + ") is none of the device's (" +
               (cameras.empty() ? std::string("none") : cameras) + ")";
    }
    // An id missing on either side proves nothing, so it is passed over.
    const std::string mapDevice = map.getDeviceId();
    if (!mapDevice.empty() && !device.deviceId.empty() && mapDevice != device.deviceId)
        return "the map was made on device " + printableText(mapDevice) + ", not on this device " +
               printableText(device.deviceId);
    return std::string();
}

} // namespace FileMap
