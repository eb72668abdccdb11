/*
 * The translator behind zoomxlate's exported functions: it owns a preview and
 * a snapshot engine of the vendor's optical-zoom library and the host's camera
 * descriptions. The engines know two camera slots, widest field of view first;
 * with three cameras only the two widest take part.
 *
 * No lock: one thread at a time per translator.
 */
#ifndef ZOOMXLATE_QY_ZOOM_TRANSLATOR_H
#define ZOOMXLATE_QY_ZOOM_TRANSLATOR_H

#include "QyxZoomTranslator.h"
#include "qyx_bluvan.h"

#include <cstdint>
#include <memory>

class QYZoomTranslator {
public:
    static constexpr uint32_t kMaxCameras = 3;
    static constexpr uint32_t kEngineSlots = 2;

    QYZoomTranslator() = default;
    // Ends the engines that are still running.
    virtual ~QYZoomTranslator();
    QYZoomTranslator(const QYZoomTranslator&) = delete;
    QYZoomTranslator& operator=(const QYZoomTranslator&) = delete;

    // Result 0, 1 or 4; on failure the caller destroys the translator.
    int32_t Init(const QyxZoomInitParams& params);
    void Deinit();
    int32_t GetTranslatedZoom(const QyxUserZoom* userZoom, QyxTranslatedZoom& translated);
    int32_t GetTranslatedRect(const QyxSlaveCameraRequest& request, const VyxRect& reference, const QyxCropRect& in,
                              QyxCropRect& out);
    // Engine rectangle to camera-stack rectangle for the camera at position;
    // a rectangle the camera cannot hold becomes its whole active array.
    void QyxRect2VyxRect(const __tag_rect& rect, VyxRect& out, int position) const;

    // Permutes indexes so that angles run from the largest to the smallest;
    // equal angles keep their order.
    static void SortFromLargest2Smallest(const float* angles, int32_t* indexes, uint32_t count);

private:
    struct Crop {
        int32_t left, top, width, height;
    };

    bool ValidSizes() const;
    void CalcIfeFOVCropRegion();
    // One engine's crops into one half; rects and flags stay with the caller across both engines.
    int32_t FillHalf(QYX_BLUVAN_HANDLE engine, const char* engineName, const __tag_rect& zoom, __tag_rect** rects,
                     int32_t** flags, QyxTranslatedZoomHalf& half);
    int FindCamera(int32_t cameraId) const;

    QYX_BLUVAN_HANDLE m_hZoomPreview = nullptr;
    QYX_BLUVAN_HANDLE m_hZoomSnapshot = nullptr;
    std::unique_ptr<int32_t[]> m_originalIndexes;
    Crop m_ifeCrop[kMaxCameras] = {};
    QyxZoomCameraInfo m_cameras[kMaxCameras] = {};
    uint32_t m_cameraCount = 0;
    int32_t m_defaultAppCameraID = 0;
    uint32_t m_reserved = 0;
    int32_t m_frameWidth = 0;
    int32_t m_frameHeight = 0;
};

#endif
