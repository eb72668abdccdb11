/*
 * zoomxlate: zoom and crop-rectangle translation between the cameras of a
 * multi-camera set (an ultra-wide and a wide camera), driven through the
 * vendor's optical-zoom control library.
 *
 * The camera stack's override layer loads the library by file name and looks
 * the five functions up by name. Each QyxZoomTranslator_Init makes a new,
 * independent translator; one translator is used by one thread at a time.
 * Results: 0 success, 1 failure, 4 a null pointer or a failed allocation.
 */
#ifndef ZOOMXLATE_QYX_ZOOM_TRANSLATOR_H
#define ZOOMXLATE_QYX_ZOOM_TRANSLATOR_H

#include <stdint.h>

#include "vyx_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    QYX_ZOOM_OK = 0,
    QYX_ZOOM_FAILED = 1,
    QYX_ZOOM_NULL_POINTER = 4,
};

#define QYX_ZOOM_MAX_CAMERAS 8

/* One camera as the host describes it (200 bytes). */
typedef struct QyxZoomCameraInfo {
    int32_t cameraId;
    uint8_t reserved0[4];
    const void* pDualCalibData; /* read from the first record only */
    int32_t dualCalibDataLen;   /* first record only */
    int32_t dualCalibCameraId;
    uint8_t reserved1[128];
    int32_t sensorOutputWidth;
    int32_t sensorOutputHeight;
    int32_t activeArrayLeft;
    int32_t activeArrayTop;
    int32_t activeArrayWidth;
    int32_t activeArrayHeight;
    float focalLengthMm;
    float adjustedFovRatio; /* the translator keeps its own */
    float pixelSizeUm;
    int32_t horizontalBinning;
    int32_t verticalBinning;
    uint8_t reserved2[4];
} QyxZoomCameraInfo;

typedef struct QyxZoomInitParams {
    int32_t frameWidth;
    int32_t frameHeight;
    QyxZoomCameraInfo cameras[QYX_ZOOM_MAX_CAMERAS];
    uint32_t cameraCount;
    int32_t defaultAppCameraId;
    uint32_t reserved;
} QyxZoomInitParams;

typedef struct QyxUserZoom {
    int32_t left;
    int32_t top;
    int32_t width;
    int32_t height;
} QyxUserZoom;

/* Crop of every camera by its position in QyxZoomInitParams (416 bytes). */
typedef struct QyxTranslatedZoomHalf {
    VyxRect cropRegion[QYX_ZOOM_MAX_CAMERAS];
    VyxRect cropRegionCopy[QYX_ZOOM_MAX_CAMERAS];
    int32_t cameraId[QYX_ZOOM_MAX_CAMERAS];
    uint8_t reserved[128];
} QyxTranslatedZoomHalf;

typedef struct QyxTranslatedZoom {
    QyxTranslatedZoomHalf preview;
    QyxTranslatedZoomHalf snapshot;
} QyxTranslatedZoom;

typedef struct QyxSlaveCameraRequest {
    int32_t slaveCameraId;
    uint8_t reserved0[12];
    int32_t pixelShiftX;
    int32_t pixelShiftY;
    uint8_t reserved1[104];
    float mappedViewRatio;
} QyxSlaveCameraRequest;

/* left, top, right, bottom; right and bottom inclusive. */
typedef struct QyxCropRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} QyxCropRect;

typedef void* QyxZoomTranslatorHandle;

int32_t QyxZoomTranslator_Init(const QyxZoomInitParams* pParams, QyxZoomTranslatorHandle* phTranslator);
/* Ends both engines; the translator stays until QyxZoomTranslator_Destroy. */
int32_t QyxZoomTranslator_Deinit(QyxZoomTranslatorHandle hTranslator);
int32_t QyxZoomTranslator_Destroy(QyxZoomTranslatorHandle hTranslator);
int32_t QyxZoomTranslator_GetTranslatedZoom(QyxZoomTranslatorHandle hTranslator, const QyxUserZoom* pUserZoom,
                                            QyxTranslatedZoom* pTranslated);
int32_t QyxZoomTranslator_GetTranslatedRect(QyxZoomTranslatorHandle hTranslator, const QyxSlaveCameraRequest* pRequest,
                                            const VyxRect* pReference, const QyxCropRect* pIn, QyxCropRect* pOut);

#ifdef __cplusplus
}
#endif

#endif
