/*
 * Corrects lens distortion for one node through the vendor library: it starts the library, loads
 * the sensor's calibration, describes image buffers in the library's terms and corrects one frame
 * per call. The calls build on each other: init() makes the handle, fillCalibrationInfo() picks
 * the sensor's row, setCalibration() reads that row's file and hands it over, and then Process()
 * can run. For a frame, PrepareImage() turns the source and destination lists into descriptors,
 * and Process() adds the faces and the region before calling the library. Failures in a frame come
 * back as a non-zero status, on which the caller can fall back to a copy.
 */
#include "PortraitDistortionCorrection.h"

#include "DCLog.h"
#include "pellix/Saturate.h"

#include <cutils/properties.h>
#include "host_fs.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Looked up by exact sensor name. The size and field of view go to the library together with the
// contents of the row's file, so the values of a row belong together and have to be changed
// together.
const PortraitDistortionCorrection::CalibrationRow PortraitDistortionCorrection::kCalibrationTable[] = {
    {"zeb_ov16a10", 4608, 3456, 119.0f, "/vendor/etc/camera/pellix_calibration_u_dc.bin"},
    {"zeb_s5k4h7_front", 3264, 2448, 99.4f, "/vendor/etc/camera/pellix_standalone_calibration_u_dc.bin"},
};

namespace {

// Used for differences of two times: 2 s and 500000 us give 2500.0.
double milliseconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
}

} // namespace

// A constructor cannot return a failure, so the allocations do not throw and init() checks them
// for null. The trailing parentheses zero the arrays, which gives the face codes a defined value
// before the first frame.
PortraitDistortionCorrection::PortraitDistortionCorrection(int32_t mode)
    : mCalibration(new (std::nothrow) uint8_t[kCalibrationSize]()),
      mFaceRects(new (std::nothrow) QYX_PDC_RECT[DCMetadataInfo::kMaxFaces]()),
      mFaceOrients(new (std::nothrow) uint32_t[DCMetadataInfo::kMaxFaces]()), mMode(mode) {
    pthread_mutex_init(&mCalibrationMutex, nullptr);
    // mFaceInfo keeps pointing into these two arrays for the object's life. Process() rewrites
    // their contents but must not replace the arrays.
    mFaceInfo.pFaceRects = mFaceRects.get();
    mFaceInfo.pu32FaceOrients = mFaceOrients.get();
}

// The library is stopped only if init() succeeded; a failed init() has already released its
// handle. The mutex goes last and in both cases, since the constructor makes it without regard to
// init().
PortraitDistortionCorrection::~PortraitDistortionCorrection() {
    if (mInitialised) {
        mInitialised = false;
        if (mHandle) {
            QYX_PDC_Uninit(&mHandle);
            mHandle = nullptr;
        }
    }
    pthread_mutex_destroy(&mCalibrationMutex);
}

bool PortraitDistortionCorrection::init() {
    // A missing array counts as status 1, so the library is not started without the memory that
    // later calls need.
    long rc = mCalibration && mFaceRects && mFaceOrients ? QYX_PDC_Init(&mHandle, mMode) : 1;
    if (rc != 0) {
        // The library may have set the handle before failing. Releasing and clearing it here lets
        // Process() take a null handle as "not started".
        if (mHandle) {
            QYX_PDC_Uninit(&mHandle);
            mHandle = nullptr;
        }
        DCC_LOG(QYX_DBG_FATAL, "[QYX_DCC] init failed, reson: %ld.", rc);
        return false;
    }
    const QYX_PDC_VERSION* version = QYX_PDC_GetVersion();
    // The version pointer and both strings are checked because %s must not be given null.
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] distortion correction algorithm Version %s, BuildDate %s",
            version && version->Version ? version->Version : "",
            version && version->BuildDate ? version->BuildDate : "");
    mInitialised = true;
    return true;
}

void PortraitDistortionCorrection::fillCalibrationInfo(const char* sensorName) {
    // Cleared first, so a later call with an unknown sensor does not keep the previous sensor's
    // row. mFile then stays null, which setCalibration() meets as a failed read.
    mWidth = 0;
    mHeight = 0;
    mFov = 0.0f;
    mFile = nullptr;
    for (const CalibrationRow& row : kCalibrationTable) {
        if (sensorName && std::strcmp(sensorName, row.sensorName) == 0) {
            mWidth = row.width;
            mHeight = row.height;
            mFov = row.fov;
            mFile = row.file;
            break;
        }
    }
    DCC_LOG(QYX_DBG_DEBUG, "camera sensor: %s, w:%d, h:%d, fov:%f, file:%s", sensorName ? sensorName : "",
            static_cast<int>(mWidth), static_cast<int>(mHeight), static_cast<double>(mFov), mFile ? mFile : "");
}

// True only when all 256 bytes have replaced the stored calibration. Once the lock is taken, each
// outcome runs on to the single unlock at the end, so an early return must not be added in
// between.
bool PortraitDistortionCorrection::ReadDCCalibrationDataFromFile(const char* file) {
    if (!file || !mCalibration) {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] failed, invalid parameter when reading.");
        return false;
    }
    int rc = pthread_mutex_lock(&mCalibrationMutex);
    if (rc != 0) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] lock calibration bin file failed, %d.", -rc);
        return false;
    }
    bool ok = false;
    char path[PATH_MAX];
    // The check for existence comes before the open so that the log can tell a missing file from
    // one that cannot be opened. Messages name the path from the table, not the mapped one.
    if (!host_fs_path(file, path, sizeof path) || access(path, F_OK) != 0) {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] %s is not exist, may use the otp data", file);
    } else if (FILE* f = std::fopen(path, "rb")) {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] Open calibration bin file success.");
        // Read aside so that a short file leaves the previous calibration whole.
        uint8_t data[kCalibrationSize];
        // At most 256 bytes are taken, so the rest of a longer file is ignored. A file of 200
        // bytes is reported as short and mCalibration keeps what it had.
        size_t n = std::fread(data, 1, sizeof data, f);
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] Read %d size of bin file", static_cast<int>(n));
        if (n < kCalibrationSize) {
            DCC_LOG(QYX_DBG_ERROR,
                    "[QYX_DCC] failed, truncate or other error when reading a file, dcCalibSize = %d, readSize = %d.",
                    static_cast<int>(kCalibrationSize), static_cast<int>(n));
        } else {
            std::memcpy(mCalibration.get(), data, kCalibrationSize);
            DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] finished read calibration bin file.");
            ok = true;
        }
        std::fclose(f);
    } else {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] Unable to open %s, %s.", file, std::strerror(errno));
    }
    pthread_mutex_unlock(&mCalibrationMutex);
    return ok;
}

// Needs a started library and a row from fillCalibrationInfo(). The steps depend on each other: no
// size is set without calibration bytes, and no calibration is handed over unless the library took
// the size and field of view. Failures are only logged.
void PortraitDistortionCorrection::setCalibration() {
    if (!ReadDCCalibrationDataFromFile(mFile)) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] read DC calibration file failed.");
        return;
    }
    long rc = QYX_PDC_SET_SizeAndFov(mHandle, static_cast<int32_t>(mWidth), static_cast<int32_t>(mHeight), mFov);
    if (rc != 0) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] set size and fov failed, reson: %ld", rc);
        return;
    }
    rc = QYX_PDC_SET_CaliData(mHandle, mCalibration.get(), static_cast<int32_t>(kCalibrationSize));
    if (rc != 0)
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] set calibration failed, reson: %ld", rc);
}

// The descriptor is written only after all checks have passed, so a return of -1 leaves it as the
// caller set it.
int32_t PortraitDistortionCorrection::PrepareImage(const VyxImageList* list, TQIM_OFFSCREEN& image) {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    if (!list)
        return -1;
    // Only a list of one image of at most two planes is described; any other leaves the
    // descriptor as the caller set it (zeroed) for the library to judge.
    if (list->imageCount != 1 || list->numberOfPlanes > 2) {
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
        return 0;
    }
    DCC_LOG(QYX_DBG_DEBUG,
            "[QYX_DCC] image Info : format: %u, w: %d, h: %d, planeStride: %d, pAddr[0]: %p, pAddr[1]: %p",
            list->format.format, static_cast<int>(list->format.width), static_cast<int>(list->format.height),
            static_cast<int>(list->format.planes[0].planeStride), static_cast<void*>(list->pImageAddr[0][0]),
            static_cast<void*>(list->pImageAddr[0][1]));
    uint32_t format;
    if (list->format.format == VYX_FORMAT_NV21) {
        format = QYX_PAF_NV21;
    } else if (list->format.format == VYX_FORMAT_NV12) {
        format = QYX_PAF_NV12;
    } else {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] unsupported format:%d.", static_cast<int>(list->format.format));
        return -1;
    }
    // The library reads every plane at plane 0's stride: each must hold its rows.
    const uint64_t width = list->format.width, height = list->format.height;
    // Held in 64 bits so that stride * (rows - 1) below does not wrap at 32.
    const uint64_t stride = list->format.planes[0].planeStride;
    for (uint32_t p = 0; p < list->numberOfPlanes; ++p) {
        const uint64_t rows = p == 0 ? height : height / 2;
        // The last row needs its pixels but not its padding. For 1920 x 1080 at stride 2048, luma
        // needs 2048 * 1079 + 1920 = 2211712 bytes, and chroma with 540 rows needs 1105792.
        const uint64_t needed = rows == 0 ? 0 : stride * (rows - 1) + width;
        // Width is at most the stride and the stride at most INT32_MAX, so these tests also make
        // the casts to int32 below exact.
        if (!list->pImageAddr[0][p] || stride < width || stride > INT32_MAX || height > INT32_MAX ||
            list->planeSize[p] < needed) {
            DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] plane %u of %zu bytes cannot hold %llu rows of %llu at stride %llu.", p,
                    list->planeSize[p], static_cast<unsigned long long>(rows), static_cast<unsigned long long>(width),
                    static_cast<unsigned long long>(stride));
            return -1;
        }
    }
    image.u32PixelArrayFormat = format;
    image.i32Width = static_cast<int32_t>(list->format.width);
    image.i32Height = static_cast<int32_t>(list->format.height);
    for (uint32_t p = 0; p < list->numberOfPlanes; ++p) {
        image.ppu8Plane[p] = list->pImageAddr[0][p];
        image.pi32Pitch[p] = static_cast<int32_t>(list->format.planes[0].planeStride);
    }
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
    return 0;
}

// Returns the library's status, 0 for success, or 1 when there is no handle. The face arrays are
// shared members rewritten on each call, so two calls on one object must not overlap.
int32_t PortraitDistortionCorrection::Process(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst,
                                              const DCMetadataInfo& meta) {
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (IN)");
    if (!mHandle) {
        DCC_LOG(QYX_DBG_ERROR, "[QYX_DCC] init failed, reson: %ld.", 1L);
        return 1;
    }
    QYX_PDC_CALI_SIZE caliSize = {0, 0};
    // The size is only logged, but a library that cannot report it ends the correction here,
    // before the destination is touched.
    int32_t rc = QYX_PDC_GET_CaliSize(mHandle, &caliSize);
    if (rc != 0)
        return rc;
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] QYX_PDC_GET_CaliSize, i32CaliWidth= %d, i32CaliHeight= %d", caliSize.i32CaliWidth,
            caliSize.i32CaliHeight);

    // Limits the count to the ten entries that the face arrays hold.
    uint32_t faces = meta.faceCount < DCMetadataInfo::kMaxFaces ? meta.faceCount : DCMetadataInfo::kMaxFaces;
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] total faces: %d", static_cast<int>(faces));
    for (uint32_t i = 0; i < faces; ++i) {
        mFaceRects[i] = {meta.faces[i][0], meta.faces[i][1], meta.faces[i][2], meta.faces[i][3]};
        // The codes do not follow the order of the angles: 270 is 3 and 180 is 4. An angle outside
        // the four leaves the code of an earlier frame in that slot, or 0 if none was ever set.
        switch (meta.orientation) {
        case 0:
            mFaceOrients[i] = 1;
            break;
        case 90:
            mFaceOrients[i] = 2;
            break;
        case 270:
            mFaceOrients[i] = 3;
            break;
        case 180:
            mFaceOrients[i] = 4;
            break;
        default:
            break; // the face keeps its previous code
        }
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] face[%d] region: [%d, %d, %d, %d]", static_cast<int>(i), mFaceRects[i].left,
                mFaceRects[i].top, mFaceRects[i].right, mFaceRects[i].bottom);
    }
    mFaceInfo.i32FaceNum = static_cast<int32_t>(faces);

    QYX_PDC_RECT region = {meta.region[0], meta.region[1], meta.region[2], meta.region[3]};
    // 64-bit: a descriptor of the smallest int32 width has no width - 1.
    if (region.right == 0)
        region.right = pellix::saturateToInt32(static_cast<double>(int64_t(src.i32Width) - 1));
    if (region.bottom == 0)
        region.bottom = pellix::saturateToInt32(static_cast<double>(int64_t(src.i32Height) - 1));
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] final distortion correction region: [%d, %d, %d, %d]", region.left, region.top,
            region.right, region.bottom);
    QYX_PDC_PROCESS_PARAM param = {&mFaceInfo, &region, nullptr, nullptr};
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] distortion intensity: %f", static_cast<double>(kIntensity));

    // Both dumps lie outside the two time stamps, so writing files does not count as processing
    // time. The output is dumped before the status is looked at, so a failed correction can be
    // inspected too.
    dumpYUVBuffer(src, "uwdc_input", meta.frameNum, static_cast<uint32_t>(mMode));
    timeval start = {0, 0}, end = {0, 0};
    gettimeofday(&start, nullptr);
    rc = QYX_PDC_Process(mHandle, &src, &dst, &param, kIntensity);
    gettimeofday(&end, nullptr);
    dumpYUVBuffer(dst, "uwdc_output", meta.frameNum, static_cast<uint32_t>(mMode));

    if (rc != 0)
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] algorithm process failed, reson: %ld", static_cast<long>(rc));
    else
        DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] pellix distortion correction Process(with mode: %d) total time: %lfms",
                static_cast<int>(mMode), milliseconds(end) - milliseconds(start));
    DCC_LOG(QYX_DBG_DEBUG, "[QYX_DCC] (OUT)");
    return rc;
}

void PortraitDistortionCorrection::dumpYUVBuffer(const TQIM_OFFSCREEN& image, const char* name, uint64_t frameNum,
                                                 uint32_t mode) {
    char value[PROPERTY_VALUE_MAX];
    // Read on each call, so dumping can be switched while the camera runs. An unset or non-numeric
    // value counts as 0.
    property_get("persist.vendor.camera.pellix.uwdc.dumpyuv", value, "0");
    if (std::atoi(value) == 0)
        return;
    const char* extension;
    if (image.u32PixelArrayFormat == QYX_PAF_NV12)
        extension = "nv12";
    else if (image.u32PixelArrayFormat == QYX_PAF_NV21)
        extension = "nv21";
    else
        return;
    timeval now = {0, 0};
    gettimeofday(&now, nullptr);
    char file[256];
    // Name and mode run together: mode 1, frame 42 of a 3264 x 2448 NV21 input ends in
    // "uwdc_input01_frame42_3264x2448.nv21". The seconds and microseconds in front keep successive
    // dumps apart.
    std::snprintf(file, sizeof file, "/data/vendor/camera/%ld%ld_%s%02d_frame%lld_%dx%d.%s",
                  static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec), name ? name : "",
                  static_cast<int>(mode), static_cast<long long>(frameNum), image.i32Width, image.i32Height, extension);
    char path[PATH_MAX];
    if (!host_fs_path(file, path, sizeof path))
        return;
    FILE* f = std::fopen(path, "wb");
    if (!f)
        return;
    // Rows are written without their stride padding, so the file is tightly packed and the size in
    // its name is enough to read it. The row index is widened before it is multiplied by the
    // pitch.
    if (image.ppu8Plane[0] && image.i32Width > 0)
        for (int32_t r = 0; r < image.i32Height; ++r)
            std::fwrite(image.ppu8Plane[0] + static_cast<size_t>(r) * image.pi32Pitch[0], 1,
                        static_cast<size_t>(image.i32Width), f);
    // Interleaved chroma has half the rows but as many bytes per row as luma, so a 3264 x 2448
    // dump takes 7990272 + 3995136 bytes.
    if (image.i32Height > 1 && image.ppu8Plane[1] && image.i32Width > 0)
        for (int32_t r = 0; r < image.i32Height / 2; ++r)
            std::fwrite(image.ppu8Plane[1] + static_cast<size_t>(r) * image.pi32Pitch[1], 1,
                        static_cast<size_t>(image.i32Width), f);
    std::fclose(f);
}
