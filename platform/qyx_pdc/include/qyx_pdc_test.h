/*
 * Test controls of the distortion-correction stand-in: scripted results and
 * the record of every call.
 */
#ifndef PLATFORM_QYX_PDC_TEST_H
#define PLATFORM_QYX_PDC_TEST_H

#include "qyx_pdc.h"

#include <cstdint>
#include <vector>

namespace qyx_pdc_test {

enum Call { kInit, kCaliSize, kCaliData, kSizeAndFov, kProcess, kCallCount };

struct SizeAndFovCall {
    int32_t width, height;
    float fov;
};

struct ProcessCall {
    TQIM_OFFSCREEN src, dst;
    int32_t faceNum;
    std::vector<QYX_PDC_RECT> faces; // faceNum entries
    std::vector<uint32_t> orients;   // faceNum entries
    QYX_PDC_RECT region;
    bool reservedNull;
    float intensity;
};

// The library's correction of src into dst, without an engine and unrecorded:
// 0, or the status Process returns for images it refuses.
int32_t correct(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst, float fovDegrees, float intensity);
constexpr float kDefaultFov = 120.0f;

// Forgets scripts and records; ends every engine still running.
void reset();
// The result of every later call of that kind (0: success).
void setResult(Call call, int32_t result);
// Init fails with result but still sets the handle, as a half-started engine would.
void setInitLeavesHandle(bool leaves);
// The calibration size of running engines and of later ones until they are calibrated.
void setCaliSize(int32_t width, int32_t height);

std::vector<int32_t> initModes();
std::vector<std::vector<uint8_t>> caliData();
std::vector<SizeAndFovCall> sizeAndFovCalls();
std::vector<ProcessCall> processCalls();
int uninitCalls();
int liveEngines();

} // namespace qyx_pdc_test

#endif
