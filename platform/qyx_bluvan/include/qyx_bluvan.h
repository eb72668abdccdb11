/*
 * Host stand-in of the vendor's multi-camera optical-zoom control library
 * (QYX_BLUVAN_*). The vendor's own zoom policy is not known here; the engines
 * compute the plain geometry of two centred cameras instead:
 * - a slot's field-of-view ratio against the primary camera is
 *   tan(fov_k / 2) / tan(fov_primary / 2) of the diagonal angles;
 * - a zoom rectangle, in the primary camera's active-array pixels, maps into
 *   slot k's active array by x_k = (x_P - (1 - a_k) * W_P / 2) * W_k / (a_k * W_P)
 *   (y likewise), edges rounded to the nearest pixel; the slot's flag is 1
 *   when the crop lies inside its active array;
 * - the calibration data starts with four little-endian int32: wide
 *   calibration width and height, ultra-wide width and height.
 * Tests can force results and answers per engine mode (qyx_bluvan_test.h);
 * every call is recorded.
 */
#ifndef PLATFORM_QYX_BLUVAN_H
#define PLATFORM_QYX_BLUVAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The vendor's rectangle; right and bottom are inclusive. */
struct __tag_rect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

typedef void* QYX_BLUVAN_HANDLE;

typedef struct QYX_BLUVAN_CALI_INPUT {
    const void* pCaliData;
    int32_t i32CaliLen;
    int32_t reserved;
} QYX_BLUVAN_CALI_INPUT;

typedef struct QYX_BLUVAN_CALI_INFO {
    int32_t i32WideCaliWidth;
    int32_t i32WideCaliHeight;
    int32_t i32UltraWideCaliWidth;
    int32_t i32UltraWideCaliHeight;
} QYX_BLUVAN_CALI_INFO;

typedef struct QYX_BLUVAN_CAMERA_WINDOW {
    int32_t i32ActiveWidth;
    int32_t i32ActiveHeight;
    int32_t i32FetchWidth;
    int32_t i32FetchHeight;
} QYX_BLUVAN_CAMERA_WINDOW;

typedef struct QYX_BLUVAN_SIZE {
    int32_t i32Width;
    int32_t i32Height;
} QYX_BLUVAN_SIZE;

/* Engine set-up; every per-camera array has two slots, widest camera first. */
typedef struct QYX_BLUVAN_INIT_PARAM {
    int32_t i32PrimaryCameraIndex;
    float fFov[2];
    int32_t i32CameraId[2];
    int32_t reserved0;
    const void* pCaliData;
    int32_t i32CaliLen;
    int32_t reserved1;
    QYX_BLUVAN_CAMERA_WINDOW window[2];
    int32_t i32FrameWidth[2];
    int32_t i32FrameHeight[2];
    int32_t i32Width;
    int32_t i32Height;
    QYX_BLUVAN_SIZE caliResolution[2];
} QYX_BLUVAN_INIT_PARAM;

typedef struct QYX_BLUVAN_VERSION {
    uint8_t reserved[32];
    const char* pVersion;
    const char* pBuildDate;
} QYX_BLUVAN_VERSION;

int32_t QYX_BLUVAN_GetCaliInfo(const QYX_BLUVAN_CALI_INPUT* pInput, QYX_BLUVAN_CALI_INFO* pOutput);
int32_t QYX_BLUVAN_Init(QYX_BLUVAN_HANDLE* phHandle, const QYX_BLUVAN_INIT_PARAM* pParam, int32_t i32Mode);
const QYX_BLUVAN_VERSION* QYX_BLUVAN_GetVersion(void);
int32_t QYX_BLUVAN_SetMinViewRatio(QYX_BLUVAN_HANDLE hHandle, float fRatio);
/* Sets ppRects[0..1] and ppFlags[0..1], one per camera slot. */
int32_t QYX_BLUVAN_GetZoomVal(QYX_BLUVAN_HANDLE hHandle, struct __tag_rect zoom, struct __tag_rect** ppRects,
                              int32_t** ppFlags);
int32_t QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(QYX_BLUVAN_HANDLE hHandle, float* pfRatio0, float* pfRatio1);
int32_t QYX_BLUVAN_Uninit(QYX_BLUVAN_HANDLE* phHandle);

#ifdef __cplusplus
}
#endif

#endif
