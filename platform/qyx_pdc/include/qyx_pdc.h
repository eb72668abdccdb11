/*
 * Host stand-in of the vendor's portrait distortion-correction library
 * (QYX_PDC_*). Process resamples an NV12/NV21 frame of a wide-angle
 * rectilinear lens towards a stereographic projection, which undoes the
 * stretching of faces near the frame's edges:
 *
 *   r_dst = (1 - a) f tan(t) + a 2 f tan(t / 2),   r_src = f tan(t)
 *
 * for the ray at angle t from the optical axis (the frame's centre), with
 * f = (width / 2) / tan(fov / 2) in pixels and a the intensity in [0, 1].
 * The field of view is the one given to QYX_PDC_SET_SizeAndFov (120 degrees
 * before that). Luma and each chroma channel are sampled bilinearly, edges
 * clamped. Faces, region and calibration data are checked and recorded but
 * do not change the result. Every call is recorded and every result can be
 * scripted (qyx_pdc_test.h).
 */
#ifndef PLATFORM_QYX_PDC_H
#define PLATFORM_QYX_PDC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QYX_PAF_NV12 0x801
#define QYX_PAF_NV21 0x802

typedef void* QYX_PDC_HANDLE;

typedef struct __tag_TQIM_OFFSCREEN {
    uint32_t u32PixelArrayFormat;
    int32_t i32Width;
    int32_t i32Height;
    uint8_t* ppu8Plane[4];
    int32_t pi32Pitch[4];
} TQIM_OFFSCREEN;

typedef struct QYX_PDC_RECT {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} QYX_PDC_RECT;

typedef struct QYX_PDC_FACE_INFO {
    int32_t i32FaceNum;
    QYX_PDC_RECT* pFaceRects;
    uint32_t* pu32FaceOrients;
} QYX_PDC_FACE_INFO;

typedef struct QYX_PDC_PROCESS_PARAM {
    QYX_PDC_FACE_INFO* pFaceInfo;
    QYX_PDC_RECT* pRegion;
    void* pReserved1;
    void* pReserved2;
} QYX_PDC_PROCESS_PARAM;

typedef struct QYX_PDC_CALI_SIZE {
    int32_t i32CaliWidth;
    int32_t i32CaliHeight;
} QYX_PDC_CALI_SIZE;

typedef struct QYX_PDC_VERSION {
    int32_t lCodebase;
    int32_t lMajor;
    int32_t lMinor;
    int32_t lBuild;
    const char* Version;
    const char* BuildDate;
} QYX_PDC_VERSION;

int32_t QYX_PDC_Init(QYX_PDC_HANDLE* phHandle, int32_t i32Mode);
const QYX_PDC_VERSION* QYX_PDC_GetVersion(void);
int32_t QYX_PDC_GET_CaliSize(QYX_PDC_HANDLE hHandle, QYX_PDC_CALI_SIZE* pSize);
int32_t QYX_PDC_SET_CaliData(QYX_PDC_HANDLE hHandle, const void* pData, int32_t i32Size);
int32_t QYX_PDC_SET_SizeAndFov(QYX_PDC_HANDLE hHandle, int32_t i32Width, int32_t i32Height, float fFov);
int32_t QYX_PDC_Process(QYX_PDC_HANDLE hHandle, const TQIM_OFFSCREEN* pSrc, TQIM_OFFSCREEN* pDst,
                        const QYX_PDC_PROCESS_PARAM* pParam, float fIntensity);
int32_t QYX_PDC_Uninit(QYX_PDC_HANDLE* phHandle);

#ifdef __cplusplus
}
#endif

#endif
