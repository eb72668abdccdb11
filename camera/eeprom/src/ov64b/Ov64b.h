/*
 * Main camera module (ov64b sensor, gt9767 actuator driver): its 7432-byte
 * EEPROM image, the library-wide status record and debug switch.
 */
#ifndef CAMCAL_OV64B_OV64B_H
#define CAMCAL_OV64B_OV64B_H

#include "common/CalCommon.h"

#include <eeprom_library.h>

namespace camcal {

constexpr uint32_t kOv64bImageSize = 7432;

// Both live as long as the library is loaded.
CalibrationStatusRecord& ov64bStatus();
bool& ov64bDebug();

} // namespace camcal

// Replaces "/data/vendor/camera/" + name with size bytes of data.
void ov64b_otp_dump_bin(const char* name, uint32_t size, const uint8_t* data);

CAMCAL_EXPORT void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table);
CAMCAL_EXPORT void zeb_ov64b_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out);
CAMCAL_EXPORT void zeb_ov64b_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out);
CAMCAL_EXPORT void zeb_ov64b_format_afc(const uint8_t* data, uint32_t size, AFData* out);
CAMCAL_EXPORT void zeb_ov64b_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out);
CAMCAL_EXPORT void zeb_ov64b_format_pdaf(const uint8_t* data, uint32_t size, PdafData* out);
CAMCAL_EXPORT void zeb_ov64b_format_ovpdc(const uint8_t* data, uint32_t size, SensorSettingList* out);
CAMCAL_EXPORT void zeb_ov64b_format_ovxtalk(const uint8_t* data, uint32_t size, SensorSettingList* out);
CAMCAL_EXPORT void zeb_ov64b_get_cal_status(int32_t* status);

#endif
