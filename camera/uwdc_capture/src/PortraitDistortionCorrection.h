/*
 * Wrapper of the vendor's distortion-correction library for one node.
 *
 * Built when the stack announces the finished pipeline; owns the library
 * handle, the 256-byte calibration read from the sensor's file and the face
 * arrays handed to the library on every correction. The calibration mutex
 * serialises reads of the calibration file; the per-request face arrays are
 * used on the stack's request thread without a lock.
 */
#ifndef DEWARPNODE_PORTRAIT_DISTORTION_CORRECTION_H
#define DEWARPNODE_PORTRAIT_DISTORTION_CORRECTION_H

#include "qyx_pdc.h"
#include "vyx_node.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// What one request's metadata says about the frame.
struct DCMetadataInfo {
    static constexpr uint32_t kMaxFaces = 10;
    int32_t region[4];           // left, top, right, bottom
    uint32_t orientation;        // degrees
    uint32_t faceCount;          // at most kMaxFaces
    int32_t faces[kMaxFaces][4]; // left, top, right, bottom in input pixels
    uint64_t frameNum;
};

class PortraitDistortionCorrection {
public:
    static constexpr size_t kCalibrationSize = 256;
    static constexpr float kIntensity = 0.65f;

    explicit PortraitDistortionCorrection(int32_t mode);
    ~PortraitDistortionCorrection();
    PortraitDistortionCorrection(const PortraitDistortionCorrection&) = delete;
    PortraitDistortionCorrection& operator=(const PortraitDistortionCorrection&) = delete;

    // Starts the library; false (with the handle released) when it refuses.
    bool init();
    // Picks the calibration row of the sensor (exact name); none for an unknown sensor.
    void fillCalibrationInfo(const char* sensorName);
    // Reads the row's calibration file and hands it to the library.
    void setCalibration();

    // 0, or -1 for an image list the library cannot take.
    static int32_t PrepareImage(const VyxImageList* list, TQIM_OFFSCREEN& image);
    // Status of the correction of src into dst.
    int32_t Process(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst, const DCMetadataInfo& meta);
    // Writes the image to a file when "persist.vendor.camera.pellix.uwdc.dumpyuv" is set.
    static void dumpYUVBuffer(const TQIM_OFFSCREEN& image, const char* name, uint64_t frameNum, uint32_t mode);

    int32_t mode() const { return mMode; }

private:
    struct CalibrationRow {
        const char* sensorName;
        uint32_t width;
        uint32_t height;
        float fov;
        const char* file;
    };
    static const CalibrationRow kCalibrationTable[];

    bool ReadDCCalibrationDataFromFile(const char* file);

    QYX_PDC_HANDLE mHandle = nullptr;
    pthread_mutex_t mCalibrationMutex;
    bool mInitialised = false;
    std::unique_ptr<uint8_t[]> mCalibration;
    std::unique_ptr<QYX_PDC_RECT[]> mFaceRects;
    std::unique_ptr<uint32_t[]> mFaceOrients;
    QYX_PDC_FACE_INFO mFaceInfo = {0, nullptr, nullptr};
    int32_t mMode;
    uint32_t mWidth = 0;
    uint32_t mHeight = 0;
    float mFov = 0.0f;
    const char* mFile = nullptr;
};

#endif
