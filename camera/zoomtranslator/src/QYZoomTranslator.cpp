/*
 * Translates zoom and crop rectangles between cameras with different views, using two engines of
 * the optical-zoom library, one for preview and one for snapshot. Init checks the host's records,
 * derives a fetch window per camera and starts both engines from one record. Later calls depend on
 * the slot-to-position table it builds: engines count cameras by width of view, the host by its
 * own order. Zoom requests go through both engines and are written back at host positions, while
 * rectangle mapping is done here with view ratios fetched from the preview engine. Deinit ends the
 * engines but keeps the camera data.
 */
#include "QYZoomTranslator.h"

#include "pellix/PellixLog.h"
#include "pellix/Saturate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace {

// The library's own messages are level 0; traces (levels 2 and 3) are dropped.
constexpr int kLogThreshold = QYX_DBG_ERROR;
// Offered to both engines as the last step of Init; a nonzero answer from either one fails Init.
constexpr float kMinViewRatio = 0.502f;
constexpr int32_t kPreviewModeLarge = 10;
constexpr int32_t kPreviewMode = 5;
constexpr int32_t kSnapshotMode = 3;

// A macro, not a function, so that __func__ and __LINE__ name the place that logs.
#define QYZ_LOG(level, ...) itg_err_msg(kLogThreshold, level, __FILE__, __func__, __LINE__, __VA_ARGS__)

using pellix::saturateToInt32;

// 1125 becomes 1126 and 1126 stays. The sum is taken in 64 bits because INT32_MAX + 1 would
// overflow; its result, 2147483648, is then saturated back into int32.
int32_t roundUpEven(int32_t x) {
    return saturateToInt32(static_cast<double>((static_cast<int64_t>(x) + 1) / 2 * 2));
}

// Pixel size over 1000 turns the pixel diagonal into millimetres, and half of that over the focal
// length is the tangent of half the angle. 4000 x 3000 pixels of 1 um behind 2.5 mm: diagonal 5
// mm, tangent 2.5 / 2.5 = 1, so 2 * 45 = 90 degrees. ValidSizes must have accepted the camera,
// since a zero focal length would divide by zero.
float diagonalFovDegrees(const QyxZoomCameraInfo& c) {
    uint32_t w = static_cast<uint32_t>(c.activeArrayWidth);
    uint32_t h = static_cast<uint32_t>(c.activeArrayHeight);
    float diagonal = std::sqrt(static_cast<float>(w * w + h * h));
    float half = std::atan(c.pixelSizeUm / 1000.0f * diagonal * 0.5f / c.focalLengthMm);
    float product = 2.0f * half * 180.0f;
    return static_cast<float>(static_cast<double>(product) / 3.14159265);
}

} // namespace

// Works after an explicit Deinit too, because that leaves both handles null.
QYZoomTranslator::~QYZoomTranslator() {
    Deinit();
}

// Moves the indexes and leaves the angles where they are: angles {46, 119} turn indexes {0, 1}
// into {1, 0}. The angles must not be NaN, which would break the ordering std::stable_sort relies
// on; ValidSizes keeps such optics out before Init gets here.
void QYZoomTranslator::SortFromLargest2Smallest(const float* angles, int32_t* indexes, uint32_t count) {
    std::stable_sort(indexes, indexes + count, [angles](int32_t a, int32_t b) { return angles[a] > angles[b]; });
}

// Init must have copied the records and checked the camera count first, since the loop indexes
// m_cameras by that count. The optics tests are written as !(x > 0) so that NaN, which compares
// false, is refused together with zero and negative values. Binning factors are not tested here;
// the crop calculation saturates instead.
bool QYZoomTranslator::ValidSizes() const {
    // The aspect ratios and the fetch window divide by these.
    if (m_frameWidth <= 0 || m_frameHeight <= 0) {
        QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator] Init invalid frame size %dx%d", m_frameWidth, m_frameHeight);
        return false;
    }
    for (uint32_t i = 0; i < m_cameraCount; ++i) {
        const QyxZoomCameraInfo& c = m_cameras[i];
        if (c.sensorOutputWidth <= 0 || c.sensorOutputHeight <= 0 || c.activeArrayWidth <= 0 ||
            c.activeArrayHeight <= 0) {
            QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator] Init invalid size of camera %d: sensor %dx%d, active %dx%d",
                    c.cameraId, c.sensorOutputWidth, c.sensorOutputHeight, c.activeArrayWidth, c.activeArrayHeight);
            return false;
        }
        // The field of view divides by the focal length; NaN or negative angles would not order.
        if (!(c.focalLengthMm > 0.0f) || !std::isfinite(c.focalLengthMm) || !(c.pixelSizeUm > 0.0f) ||
            !std::isfinite(c.pixelSizeUm)) {
            QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator] Init invalid optics of camera %d: focal length %f, pixel size %f",
                    c.cameraId, static_cast<double>(c.focalLengthMm), static_cast<double>(c.pixelSizeUm));
            return false;
        }
    }
    return true;
}

void QYZoomTranslator::CalcIfeFOVCropRegion() {
    QYZ_LOG(QYX_DBG_WARN, "[QYZoomTranslator] CalcIfeFOVCropRegion (IN)");
    float frameRatio = static_cast<float>(m_frameWidth) / static_cast<float>(m_frameHeight);
    for (uint32_t i = 0; i < m_cameraCount; ++i) {
        const QyxZoomCameraInfo& c = m_cameras[i];
        int32_t width = c.sensorOutputWidth;
        int32_t height = c.sensorOutputHeight;
        float sensorRatio = static_cast<float>(width) / static_cast<float>(height);
        float diff = frameRatio - sensorRatio;
        if (std::fabs(diff) < 0.01f) {
            // the sensor already has the frame's shape
        } else if (diff > 0.1f) {
            height = roundUpEven(saturateToInt32(static_cast<float>(width) / frameRatio));
        } else {
            // Taken for a narrower frame, and also for one wider by no more than 0.1. In the
            // second case the width grows past the sensor output: a 2100 x 1500 frame on a 2000 x
            // 1500 sensor gives 1500 * 1.4 = 2100.
            width = roundUpEven(saturateToInt32(frameRatio * static_cast<float>(height)));
        }
        Crop& crop = m_ifeCrop[i];
        // Multiplied in double, because the host's binning factor has no upper limit here and an
        // int32 product could overflow.
        crop.width = saturateToInt32(static_cast<double>(width) * c.horizontalBinning);
        crop.height = saturateToInt32(static_cast<double>(height) * c.verticalBinning);
        // A host binning factor can push the crop to either int32 limit.
        crop.left = saturateToInt32(static_cast<double>((int64_t(c.activeArrayWidth) - crop.width) / 2));
        // The subtraction needs 64 bits: with a crop saturated to INT32_MIN, the active size minus
        // the crop no longer fits int32. A crop larger than the active array gives a negative
        // origin.
        crop.top = saturateToInt32(static_cast<double>((int64_t(c.activeArrayHeight) - crop.height) / 2));
        QYZ_LOG(QYX_DBG_INFO, "[QYZoomTranslator] CalcIfeFOVCropRegion camera %d crop (%d,%d,%d,%d)", c.cameraId,
                crop.left, crop.top, crop.width, crop.height);
    }
}

// Runs once on a new translator; it does not end engines left by an earlier run. The engines are
// started after the checks of sizes, calibration and primary camera, so those failures have
// nothing to undo. Once an engine has started, a failure leaves its handle in the member, and the
// destructor ends it when the caller deletes the translator.
int32_t QYZoomTranslator::Init(const QyxZoomInitParams& params) {
    m_cameraCount = params.cameraCount;
    m_defaultAppCameraID = params.defaultAppCameraId;
    m_reserved = params.reserved;
    m_frameWidth = params.frameWidth;
    m_frameHeight = params.frameHeight;
    // Must come before the copy loop: the host's array has room for 8 cameras, m_cameras for 3,
    // and the engine slots need at least 2.
    if (m_cameraCount != 2 && m_cameraCount != 3)
        return QYX_ZOOM_FAILED;
    for (uint32_t i = 0; i < m_cameraCount; ++i) {
        // The structure copy takes over the host's pDualCalibData pointer, not the bytes behind
        // it, so the host's buffer has to stay valid while Init uses it.
        m_cameras[i] = params.cameras[i];
        // Refreshed from the preview engine before each rectangle mapping.
        m_cameras[i].adjustedFovRatio = 0.0f;
    }
    if (!ValidSizes())
        return QYX_ZOOM_FAILED;

    CalcIfeFOVCropRegion();

    // Maps an engine slot to a position in the host's list. With the wide camera at position 0 and
    // the ultra-wide at 1 it ends as {1, 0}, so slot 0 means position 1.
    m_originalIndexes.reset(new (std::nothrow) int32_t[m_cameraCount]);
    if (!m_originalIndexes) {
        QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator]%s:%d  errCode = %d: NULL POINTER!", "Init", __LINE__,
                QYX_ZOOM_NULL_POINTER);
        return QYX_ZOOM_NULL_POINTER;
    }
    // Indexed by host position, unlike the arrays in the engine record, which are indexed by slot.
    float fov[kMaxCameras] = {};
    for (uint32_t i = 0; i < m_cameraCount; ++i) {
        fov[i] = diagonalFovDegrees(m_cameras[i]);
        m_originalIndexes[i] = static_cast<int32_t>(i);
    }
    SortFromLargest2Smallest(fov, m_originalIndexes.get(), m_cameraCount);

    QYX_BLUVAN_INIT_PARAM record;
    // Words that are not filled in below reach the engines as zero.
    std::memset(&record, 0, sizeof record);
    // With three cameras the loop stops after the two widest, which leaves the narrowest out of
    // the engine record.
    for (uint32_t k = 0; k < kEngineSlots; ++k) {
        int32_t p = m_originalIndexes[k];
        record.fFov[k] = fov[p];
        record.i32CameraId[k] = m_cameras[p].cameraId;
        record.window[k].i32ActiveWidth = m_cameras[p].activeArrayWidth;
        record.window[k].i32ActiveHeight = m_cameras[p].activeArrayHeight;
        record.i32FrameWidth[k] = m_frameWidth;
        record.i32FrameHeight[k] = m_frameHeight;
    }
    record.i32Width = m_frameWidth;
    record.i32Height = m_frameHeight;
    // Position 0 of the host's list, not slot 0: sorting does not change which record carries the
    // calibration data.
    record.pCaliData = m_cameras[0].pDualCalibData;
    record.i32CaliLen = m_cameras[0].dualCalibDataLen;

    QYX_BLUVAN_CALI_INPUT caliIn;
    std::memset(&caliIn, 0, sizeof caliIn);
    caliIn.pCaliData = m_cameras[0].pDualCalibData;
    caliIn.i32CaliLen = m_cameras[0].dualCalibDataLen;
    QYX_BLUVAN_CALI_INFO caliOut;
    std::memset(&caliOut, 0, sizeof caliOut);
    QYZ_LOG(QYX_DBG_INFO, "[QYZoomTranslator] calibration data of camera %d, %d bytes", m_cameras[0].dualCalibCameraId,
            caliIn.i32CaliLen);
    if (QYX_BLUVAN_GetCaliInfo(&caliIn, &caliOut) != 0) {
        QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator] CalcDynamicFetchWindow res = %d", 1);
        return QYX_ZOOM_FAILED;
    }
    // Slot 0 holds the widest view, so the ultra-wide resolution has to go first to match the slot
    // order. The fetch windows below read it from there.
    record.caliResolution[0] = {caliOut.i32UltraWideCaliWidth, caliOut.i32UltraWideCaliHeight};
    record.caliResolution[1] = {caliOut.i32WideCaliWidth, caliOut.i32WideCaliHeight};

    QYZ_LOG(QYX_DBG_WARN, "[QYZoomTranslator] CalcDynamicFetchWindow (IN)");
    for (uint32_t k = 0; k < kEngineSlots; ++k) {
        const Crop& crop = m_ifeCrop[m_originalIndexes[k]];
        QYX_BLUVAN_CAMERA_WINDOW& win = record.window[k];
        const QYX_BLUVAN_SIZE& cali = record.caliResolution[k];
        // Converts active-array pixels to calibration pixels. The width ratio serves both sides: a
        // 4000 x 2250 crop with calibration width 2304 on an active width of 4608 has ratio 0.5,
        // giving 2000 x 1125, rounded up to 2000 x 1126.
        float ratio = static_cast<float>(cali.i32Width) / static_cast<float>(win.i32ActiveWidth);
        int32_t fetchWidth = roundUpEven(saturateToInt32(static_cast<float>(crop.width) * ratio));
        int32_t fetchHeight = roundUpEven(saturateToInt32(static_cast<float>(crop.height) * ratio));
        // The limits come after the rounding, so rounding up cannot push the window past the
        // calibration resolution or the active array. They also catch a crop enlarged by binning:
        // a height saturated to INT32_MAX ends at 3456 when that is the active height.
        fetchWidth = std::min(std::min(fetchWidth, cali.i32Width), win.i32ActiveWidth);
        fetchHeight = std::min(std::min(fetchHeight, cali.i32Height), win.i32ActiveHeight);
        win.i32FetchWidth = fetchWidth;
        win.i32FetchHeight = fetchHeight;
        QYZ_LOG(QYX_DBG_INFO, "QYZoomTranslator fetchWindow(%d,%d)", fetchWidth, fetchHeight);
    }

    // Only the engines' two slots can hold the primary camera.
    int primary = -1;
    // The engines want a slot, not a host position. If two slots had the same camera id, the
    // first, wider one would be taken.
    for (uint32_t k = 0; k < kEngineSlots && primary < 0; ++k)
        if (record.i32CameraId[k] == m_defaultAppCameraID)
            primary = static_cast<int>(k);
    if (primary < 0) {
        QYZ_LOG(QYX_DBG_FATAL, "[QYZoomTranslator] %s:%d: (no cameraId match primary-cameraId)", "Init", __LINE__);
        return QYX_ZOOM_FAILED;
    }
    record.i32PrimaryCameraIndex = primary;
    // Not an error. It is logged at this level because the threshold would drop it as a trace.
    QYZ_LOG(QYX_DBG_FATAL, "QYZoomTranslator (primaryCameraId = %d ) (primaryCameraIndex = %d )", m_defaultAppCameraID,
            primary);

    // Both sides must match: 4032 x 3024 shares its width with the first size and still gets
    // kPreviewMode.
    bool largeFrame =
        (m_frameWidth == 4032 && m_frameHeight == 2268) || (m_frameWidth == 3840 && m_frameHeight == 2160);
    // Preview and snapshot are started from the same record and differ in the mode alone.
    QYX_BLUVAN_Init(&m_hZoomPreview, &record, largeFrame ? kPreviewModeLarge : kPreviewMode);
    int32_t rc = QYX_BLUVAN_Init(&m_hZoomSnapshot, &record, kSnapshotMode);
    if (rc != 0) {
        QYZ_LOG(QYX_DBG_FATAL, "QYZoomTranslator::Init Qyx Engine for snapshot return error =%ld",
                static_cast<long>(rc));
        return QYX_ZOOM_FAILED;
    }
    if (const QYX_BLUVAN_VERSION* version = QYX_BLUVAN_GetVersion())
        QYZ_LOG(QYX_DBG_FATAL, "pellix BLUVAN version:%s BuildDate:%s", version->pVersion ? version->pVersion : "",
                version->pBuildDate ? version->pBuildDate : "");

    // Both engines are offered the ratio; the first refusal is the one reported.
    rc = QYX_BLUVAN_SetMinViewRatio(m_hZoomPreview, kMinViewRatio);
    int32_t snapshotRc = QYX_BLUVAN_SetMinViewRatio(m_hZoomSnapshot, kMinViewRatio);
    // With 6 from preview and 8 from snapshot, 6 is logged; with 0 and 8, 8 is.
    if (rc == 0)
        rc = snapshotRc;
    if (rc != 0) {
        QYZ_LOG(QYX_DBG_FATAL, "dlSetMinViewRatio ret =%ld", static_cast<long>(rc));
        return QYX_ZOOM_FAILED;
    }
    QYZ_LOG(QYX_DBG_WARN, "Using the customized zoom translation implementation");
    return QYX_ZOOM_OK;
}

// Can be called repeatedly: clearing each handle makes the next call skip it. The camera data and
// slot table stay, so a later zoom request still reaches the library, with null engine handles.
void QYZoomTranslator::Deinit() {
    QYZ_LOG(QYX_DBG_WARN, "QYZoomTranslator::Deinit");
    if (m_hZoomPreview) {
        QYX_BLUVAN_Uninit(&m_hZoomPreview);
        m_hZoomPreview = nullptr;
    }
    if (m_hZoomSnapshot) {
        QYX_BLUVAN_Uninit(&m_hZoomSnapshot);
        m_hZoomSnapshot = nullptr;
    }
}

// Engine edges are inclusive, hence the + 1: {100, 50, 1099, 849} becomes 1000 x 800 at (100, 50).
// What is tested is a non-negative left edge, the order of the edges, and the size against the
// active array of the camera at position. A negative top is accepted as it is.
void QYZoomTranslator::QyxRect2VyxRect(const __tag_rect& rect, VyxRect& out, int position) const {
    const QyxZoomCameraInfo& c = m_cameras[position];
    // 64-bit, since the edges come from the engine and their distance plus one may not fit int32.
    int64_t width = static_cast<int64_t>(rect.right) - rect.left + 1;
    int64_t height = static_cast<int64_t>(rect.bottom) - rect.top + 1;
    bool accepted = rect.left >= 0 && rect.right >= rect.left && rect.bottom >= rect.top &&
                    static_cast<uint64_t>(width) <= static_cast<uint32_t>(c.activeArrayWidth) &&
                    static_cast<uint64_t>(height) <= static_cast<uint32_t>(c.activeArrayHeight);
    if (accepted) {
        out = {rect.left, rect.top, static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
        return;
    }
    out = {0, 0, static_cast<uint32_t>(c.activeArrayWidth), static_cast<uint32_t>(c.activeArrayHeight)};
    QYZ_LOG(QYX_DBG_FATAL, "QYZoomTranslator::QyxRect2VyxRect wrong Rect from Qyx: %d,%d,%d,%d, no crop: %d,%d,%d,%d",
            rect.left, rect.top, static_cast<int32_t>(width), static_cast<int32_t>(height), out.left, out.top,
            static_cast<int32_t>(out.width), static_cast<int32_t>(out.height));
}

// Asks one engine for its two crops and stores them by host position. Both failure returns come
// before the first write, so a refused request leaves the half as it was. Entries without an
// engine slot, such as the narrowest of three cameras, keep the caller's bytes. The flags are used
// for the trace alone.
int32_t QYZoomTranslator::FillHalf(QYX_BLUVAN_HANDLE engine, const char* engineName, const __tag_rect& zoom,
                                   __tag_rect** rects, int32_t** flags, QyxTranslatedZoomHalf& half) {
    int32_t rc = QYX_BLUVAN_GetZoomVal(engine, zoom, rects, flags);
    if (rc != 0) {
        QYZ_LOG(QYX_DBG_WARN, "QYZoomTranslator::GetTranslatedZoom dlGetZoomCropRegion(%s) res =%ld", engineName,
                static_cast<long>(rc));
        return QYX_ZOOM_FAILED;
    }
    // A result of 0 is not enough: both pointers are dereferenced below.
    if (!rects[0] || !rects[1]) {
        QYZ_LOG(QYX_DBG_FATAL, "QYZoomTranslator::GetTranslatedZoom no crop rectangle from %s", engineName);
        return QYX_ZOOM_FAILED;
    }
    for (uint32_t k = 0; k < kEngineSlots; ++k) {
        int32_t p = m_originalIndexes[k];
        VyxRect crop = {0, 0, 0, 0};
        QyxRect2VyxRect(*rects[k], crop, p);
        half.cropRegion[p] = crop;
        half.cropRegionCopy[p] = crop;
        half.cameraId[p] = m_cameras[p].cameraId;
        QYZ_LOG(QYX_DBG_INFO, "QYZoomTranslator %s slot %u bNeedFullBuffers %d", engineName, k,
                flags[k] ? *flags[k] : 0);
    }
    return QYX_ZOOM_OK;
}

// Sends the same zoom to the preview and then to the snapshot engine. If the snapshot engine
// fails, the preview half has already been written and stays so.
int32_t QYZoomTranslator::GetTranslatedZoom(const QyxUserZoom* userZoom, QyxTranslatedZoom& translated) {
    // Also stops a translator whose Init has not run: its count is 0 and it has no slot table.
    if (m_cameraCount != 2 && m_cameraCount != 3)
        return QYX_ZOOM_FAILED;
    if (!userZoom) {
        QYZ_LOG(QYX_DBG_WARN, "QYZoomTranslator::GetTranslatedZoom invalid userZoom = %p",
                static_cast<const void*>(userZoom));
        return QYX_ZOOM_FAILED;
    }
    __tag_rect zoom;
    zoom.left = userZoom->left;
    zoom.top = userZoom->top;
    // Width to inclusive edge: left 0 and width 4000 give right 3999. A width of 0 at left 10
    // gives 9, an edge before the left one, which is passed to the engine unchanged.
    zoom.right = saturateToInt32(static_cast<double>(static_cast<int64_t>(userZoom->left) + userZoom->width - 1));
    zoom.bottom = saturateToInt32(static_cast<double>(static_cast<int64_t>(userZoom->top) + userZoom->height - 1));

    __tag_rect* rects[kEngineSlots] = {nullptr, nullptr};
    int32_t* flags[kEngineSlots] = {nullptr, nullptr};
    int32_t rc = FillHalf(m_hZoomPreview, "m_hZoomPreview", zoom, rects, flags, translated.preview);
    if (rc != QYX_ZOOM_OK)
        return rc;
    return FillHalf(m_hZoomSnapshot, "m_hZoomSnapshot", zoom, rects, flags, translated.snapshot);
}

// Returns the host position, the first one if an id occurs twice, or -1.
int QYZoomTranslator::FindCamera(int32_t cameraId) const {
    for (uint32_t i = 0; i < m_cameraCount; ++i)
        if (m_cameras[i].cameraId == cameraId)
            return static_cast<int>(i);
    return -1;
}

// Maps a rectangle from the slave camera's active array through the primary camera's into the
// reference rectangle. The view ratios are fetched again on each call and stored in the camera
// records. The output is written at the very end, so a refused request leaves it unchanged.
int32_t QYZoomTranslator::GetTranslatedRect(const QyxSlaveCameraRequest& request, const VyxRect& reference,
                                            const QyxCropRect& in, QyxCropRect& out) {
    QYZ_LOG(QYX_DBG_WARN, "QYZoomTranslator AdjustFovRatio (IN)");
    float ratios[kEngineSlots] = {1.0f, 1.0f};
    QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(m_hZoomPreview, &ratios[0], &ratios[1]);
    // A third camera has no slot, so it keeps the 0 that Init stored and is refused as a slave by
    // the ratio check below.
    for (uint32_t k = 0; k < kEngineSlots && m_originalIndexes; ++k)
        m_cameras[m_originalIndexes[k]].adjustedFovRatio = ratios[k];

    int slave = FindCamera(request.slaveCameraId);
    int primary = FindCamera(m_defaultAppCameraID);
    if (slave < 0 || primary < 0) {
        QYZ_LOG(QYX_DBG_FATAL, "QYZoomTranslator::GetTranslatedRect unknown camera: slave %d, primary %d",
                request.slaveCameraId, m_defaultAppCameraID);
        return QYX_ZOOM_FAILED;
    }
    const QyxZoomCameraInfo& S = m_cameras[slave];
    const QyxZoomCameraInfo& P = m_cameras[primary];
    float m = request.mappedViewRatio;
    float a = S.adjustedFovRatio;
    // These three values are divisors further down: the reference width in viewRatio, m in
    // scaleRatio and the offsets, and a in kx and ky.
    if (reference.width == 0 || m == 0.0f || a == 0.0f) {
        QYZ_LOG(QYX_DBG_FATAL,
                "QYZoomTranslator::GetTranslatedRect invalid ratio: reference width %u, mapped view ratio %f, "
                "fov ratio %f",
                reference.width, static_cast<double>(m), static_cast<double>(a));
        return QYX_ZOOM_FAILED;
    }
    float wP = static_cast<float>(P.activeArrayWidth);
    float hP = static_cast<float>(P.activeArrayHeight);
    float viewRatio = wP / static_cast<float>(reference.width);
    // Primary pixels per reference pixel after the mapped view ratio is taken out: 4000 / 2000 =
    // 2, and with m = 2 the result is 1. It is derived from the widths and used for both axes.
    float scaleRatio = viewRatio / m;
    // Binning turns the shift into active-array pixels: a shift of 10 with binning 2 moves by 20.
    int64_t sx = static_cast<int64_t>(S.horizontalBinning) * request.pixelShiftX;
    int64_t sy = static_cast<int64_t>(S.verticalBinning) * request.pixelShiftY;
    // Margin cut off on one side by the mapped view ratio: width 4000 and m = 2 give (4000 - 2000)
    // / 2 = 1000.
    int32_t ox = saturateToInt32(wP - wP / m) / 2;
    int32_t oy = saturateToInt32(hP - hP / m) / 2;
    // Margin between the primary's edge and the slave's view centred in it. With a = 0.5 and width
    // 4000 it is 1000; with a above 1 it is negative.
    int32_t ax = saturateToInt32((wP - a * wP) * 0.5f);
    int32_t ay = saturateToInt32((hP - a * hP) * 0.5f);
    float kx = static_cast<float>(S.activeArrayWidth) / (a * wP);
    float ky = static_cast<float>(S.activeArrayHeight) / (a * hP);

    // Stages (A) to (F): shift, scale, align, offset, view ratio, reference origin.
    auto map = [scaleRatio](int32_t v, int64_t shift, float scale, int32_t align, int32_t offset, int32_t origin) {
        // With kx = 2, ax = 1000, ox = 1000, scaleRatio 1 and origin 100, x = 400 runs 400, 200,
        // 1200, 200, 200, 300. Each stage returns to int32, so fractions are dropped along the
        // way, and merging stages could move a result by a pixel.
        int32_t a1 = saturateToInt32(static_cast<double>(v - shift));
        int32_t b1 = saturateToInt32(static_cast<float>(a1) / scale);
        int32_t c1 = saturateToInt32(static_cast<double>(static_cast<int64_t>(b1) + align));
        int32_t d1 = saturateToInt32(static_cast<double>(static_cast<int64_t>(c1) - offset));
        int32_t e1 = saturateToInt32(static_cast<float>(d1) / scaleRatio);
        return saturateToInt32(static_cast<double>(static_cast<int64_t>(e1) + origin));
    };
    out.left = map(in.left, sx, kx, ax, ox, reference.left);
    out.top = map(in.top, sy, ky, ay, oy, reference.top);
    // The inclusive corner is mapped as a point, just like left and top, so scaling up by 2 puts
    // it one pixel short of the scaled area's last pixel.
    out.right = map(in.right, sx, kx, ax, ox, reference.left);
    out.bottom = map(in.bottom, sy, ky, ay, oy, reference.top);
    QYZ_LOG(QYX_DBG_INFO, "QYZoomTranslator (F) (%d,%d,%d,%d)", out.left, out.top, out.right, out.bottom);
    return QYX_ZOOM_OK;
}
