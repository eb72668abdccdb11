/*
 * Exposure and white-balance settings of the front camera's s5k4h7 sensor.
 *
 * The camera stack reaches these through the table GetSensorLibraryAPIs fills
 * and calls them for every exposure change. They keep no state and return 1
 * for success, 0 for failure (a failure writes nothing).
 */
#ifndef CAMERA_SENSOR_S5K4H7_EXPOSURE_H
#define CAMERA_SENSOR_S5K4H7_EXPOSURE_H

#include <sensor_library.h>

namespace s5k4h7 {

// Splits the requested total gain into analog and digital gain codes.
int CalculateExposure(ExposureInfo* info, const ExposureRequest* request);

// Register writes of one exposure: the map's settings before, frame length,
// coarse time and gains, the line timing, the map's settings after.
int FillExposureSettings(RegisterSettingList* list, const ExposureFillRequest* request);

// Register writes of the three white-balance channel gains.
int FillAutoWhiteBalanceSettings(RegisterSettingList* list, float gain1, float gain2, float gain3);

} // namespace s5k4h7

#endif
