/*
 * Test controls of the optical-zoom stand-in: forced results and answers of
 * the engines, by the mode they were started with, and the record of every
 * call. Without a forced answer the engines compute (qyx_bluvan.h).
 */
#ifndef PLATFORM_QYX_BLUVAN_TEST_H
#define PLATFORM_QYX_BLUVAN_TEST_H

#include "qyx_bluvan.h"

#include <cstdint>
#include <vector>

namespace qyx_bluvan_test {

struct InitCall {
    QYX_BLUVAN_INIT_PARAM param;
    unsigned char raw[sizeof(QYX_BLUVAN_INIT_PARAM)];
    int32_t mode;
};

struct ZoomCall {
    int32_t mode; // of the engine, -1 for a null handle
    __tag_rect zoom;
};

struct MinViewRatioCall {
    int32_t mode;
    float ratio;
};

struct ZoomAnswer {
    int32_t result = 0;
    __tag_rect rects[2] = {};
    int32_t flags[2] = {};
    bool nullRects = false; // leave the rectangle pointers null
};

// Forgets all calls and forced answers; ends every engine still running.
void reset();

// The calibration data the stand-in reads (four little-endian int32).
std::vector<unsigned char> caliData(const QYX_BLUVAN_CALI_INFO& info);

void setInitResult(int32_t mode, int32_t result);
void setMinViewRatioResult(int32_t mode, int32_t result);
// Replaces the computed crops of engines of this mode.
void setZoomAnswer(int32_t mode, const ZoomAnswer& answer);
// Replaces the computed field-of-view ratios of engines of this mode.
void setFovRatios(int32_t mode, float ratio0, float ratio1);
void setVersion(bool present);
// Minimum view ratio last accepted by the engine, 0 for no running engine.
float minViewRatio(QYX_BLUVAN_HANDLE engine);

std::vector<QYX_BLUVAN_CALI_INPUT> caliInfoCalls();
std::vector<InitCall> initCalls();
std::vector<ZoomCall> zoomCalls();
std::vector<MinViewRatioCall> minViewRatioCalls();
int fovRatioCalls();
int uninitCalls();
// Engines started and not yet ended.
int liveEngines();

} // namespace qyx_bluvan_test

#endif
