// The camera records of the tracker's remote-call interface: fixed binary
// layouts shared with the application processor, so every offset is pinned.
#pragma once

#include <cstddef>
#include <cstdint>

struct IntrinsicCameraCalibrationWQT {
    int32_t size[2];               // width, height in pixels
    double principal_point[2];     // cx, cy
    double focal_length[2];        // fx, fy
    double radial_distortion[6];   // c0..c5 of the camera model
    double tangential_distortion[2];
    double distortion_limit;       // largest valid ideal radius (not squared)
    double undistortion_limit;     // largest valid distorted radius (not squared)
    int32_t model;                 // DistortionModel
};

struct XrQuaterniondWQT_t {
    double x, y, z, w;
};

struct XrVector3dWQT_t {
    double x, y, z;
};

struct XrPosedWQT_t {
    XrQuaterniondWQT_t orientation;
    XrVector3dWQT_t position;
};

struct CaptureDetails {
    int32_t nativeSensorSize[2];
    int32_t cropL;
    int32_t cropR;
    int32_t cropT;
    int32_t cropB;
    int32_t binningH;
    int32_t binningV;
};

struct CameraCalibrationWQT {
    char description[64];
    IntrinsicCameraCalibrationWQT intrinsics;
    XrPosedWQT_t extrinsic;
    int64_t line_time;     // nanoseconds
    int32_t timestamp_row;
    CaptureDetails capture_details;
};

// Every double of the record (intrinsics, limits, extrinsic) is finite.
bool isFinite(const CameraCalibrationWQT& record);
bool isFinite(const XrPosedWQT_t& pose);

static_assert(sizeof(IntrinsicCameraCalibrationWQT) == 128, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, principal_point) == 8, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, focal_length) == 24, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, radial_distortion) == 40, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, tangential_distortion) == 88, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, distortion_limit) == 104, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, undistortion_limit) == 112, "remote-call layout");
static_assert(offsetof(IntrinsicCameraCalibrationWQT, model) == 120, "remote-call layout");
static_assert(sizeof(XrQuaterniondWQT_t) == 32, "remote-call layout");
static_assert(sizeof(CaptureDetails) == 32, "remote-call layout");
static_assert(sizeof(CameraCalibrationWQT) == 296, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, intrinsics) == 64, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, extrinsic) == 192, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, extrinsic.position) == 224, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, line_time) == 248, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, timestamp_row) == 256, "remote-call layout");
static_assert(offsetof(CameraCalibrationWQT, capture_details) == 260, "remote-call layout");
