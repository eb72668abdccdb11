// The one exported entry of sensordrv_s5k4h7; the stack looks it up by its plain name.
#include "S5k4h7Exposure.h"

#include <android/log.h>
#include <sensor_library.h>

extern "C" __attribute__((visibility("default"))) void GetSensorLibraryAPIs(SensorLibraryTable* table) {
    if (!table) {
        __android_log_print(ANDROID_LOG_ERROR, "S5K4H7", "[S5K4H7] GetSensorLibraryAPIs: null table");
        return;
    }
    table->versionMajor = 1;
    table->versionMinor = 0;
    table->calculateExposure = s5k4h7::CalculateExposure;
    table->fillExposureSettings = s5k4h7::FillExposureSettings;
    table->fillAutoWhiteBalanceSettings = s5k4h7::FillAutoWhiteBalanceSettings;
}
