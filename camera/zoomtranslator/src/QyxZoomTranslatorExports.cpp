// The five functions the camera stack looks up by name.
#include "QYZoomTranslator.h"

#include <cstddef>
#include <new>

// C linkage keeps the names unmangled and default visibility exports them; a lookup by name needs
// both.
#define QYX_ZOOM_EXPORT extern "C" __attribute__((visibility("default")))

// These records cross a binary boundary to the host or the engine, so a field moved or resized by
// accident must stop the build. The camera count, for example, sits after two int32 and eight
// cameras: 8 + 8 * 200 = 1608.
static_assert(sizeof(QyxZoomCameraInfo) == 200, "host camera record");
static_assert(offsetof(QyxZoomCameraInfo, sensorOutputWidth) == 152, "host camera record");
static_assert(offsetof(QyxZoomCameraInfo, horizontalBinning) == 188, "host camera record");
static_assert(offsetof(QyxZoomInitParams, cameraCount) == 1608, "host init record");
static_assert(offsetof(QyxZoomInitParams, reserved) == 1616, "host init record");
static_assert(sizeof(QyxTranslatedZoomHalf) == 416, "translated zoom half");
static_assert(offsetof(QyxTranslatedZoom, snapshot) == 416, "snapshot half");
// Sixteen rectangles of 16 bytes come first: 2 * 8 * 16 = 256.
static_assert(offsetof(QyxTranslatedZoomHalf, cameraId) == 256, "translated zoom half");
static_assert(offsetof(QyxSlaveCameraRequest, pixelShiftX) == 16, "slave request");
static_assert(offsetof(QyxSlaveCameraRequest, mappedViewRatio) == 128, "slave request");
static_assert(sizeof(QYX_BLUVAN_INIT_PARAM) == 112, "engine init record");

// The handle is written on success alone; after a failure the caller's variable keeps its old
// value. On success the caller owns the translator and must end it with QyxZoomTranslator_Destroy.
QYX_ZOOM_EXPORT int32_t QyxZoomTranslator_Init(const QyxZoomInitParams* pParams,
                                               QyxZoomTranslatorHandle* phTranslator) {
    if (!pParams || !phTranslator)
        return QYX_ZOOM_NULL_POINTER;
    QYZoomTranslator* translator = new (std::nothrow) QYZoomTranslator;
    if (!translator)
        return QYX_ZOOM_NULL_POINTER;
    int32_t rc = translator->Init(*pParams);
    if (rc != QYX_ZOOM_OK) {
        // Also ends any engine this call had started.
        delete translator;
        return rc;
    }
    *phTranslator = translator;
    return QYX_ZOOM_OK;
}

// The handle stays valid afterwards and still has to be destroyed.
QYX_ZOOM_EXPORT int32_t QyxZoomTranslator_Deinit(QyxZoomTranslatorHandle hTranslator) {
    if (!hTranslator)
        return QYX_ZOOM_NULL_POINTER;
    static_cast<QYZoomTranslator*>(hTranslator)->Deinit();
    return QYX_ZOOM_OK;
}

QYX_ZOOM_EXPORT int32_t QyxZoomTranslator_Destroy(QyxZoomTranslatorHandle hTranslator) {
    if (!hTranslator)
        return QYX_ZOOM_NULL_POINTER;
    QYZoomTranslator* translator = static_cast<QYZoomTranslator*>(hTranslator);
    // The destructor calls Deinit again and then finds both handles null, so the engines are ended
    // once.
    translator->Deinit();
    delete translator;
    return QYX_ZOOM_OK;
}

QYX_ZOOM_EXPORT int32_t QyxZoomTranslator_GetTranslatedZoom(QyxZoomTranslatorHandle hTranslator,
                                                            const QyxUserZoom* pUserZoom,
                                                            QyxTranslatedZoom* pTranslated) {
    if (!hTranslator)
        return QYX_ZOOM_NULL_POINTER;
    QYZoomTranslator* translator = static_cast<QYZoomTranslator*>(hTranslator);
    if (!pTranslated)
        return QYX_ZOOM_NULL_POINTER;
    // A null pUserZoom is left to the translator, which answers 1, whereas a null handle or output
    // gives 4 here.
    return translator->GetTranslatedZoom(pUserZoom, *pTranslated);
}

QYX_ZOOM_EXPORT int32_t QyxZoomTranslator_GetTranslatedRect(QyxZoomTranslatorHandle hTranslator,
                                                            const QyxSlaveCameraRequest* pRequest,
                                                            const VyxRect* pReference, const QyxCropRect* pIn,
                                                            QyxCropRect* pOut) {
    // Tested together before the call, so a null argument leaves *pOut untouched.
    if (!hTranslator || !pRequest || !pReference || !pIn || !pOut)
        return QYX_ZOOM_NULL_POINTER;
    return static_cast<QYZoomTranslator*>(hTranslator)->GetTranslatedRect(*pRequest, *pReference, *pIn, *pOut);
}
