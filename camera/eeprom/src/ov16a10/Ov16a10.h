/*
 * Wide camera module (ov16a10 sensor, gt9772 actuator driver): its 6876-byte
 * EEPROM image and the library-wide status record the format functions share.
 */
#ifndef CAMCAL_OV16A10_OV16A10_H
#define CAMCAL_OV16A10_OV16A10_H

#include "common/CalCommon.h"

#include <eeprom_library.h>

namespace camcal {

constexpr uint32_t kOv16a10ImageSize = 6876;

// Lives as long as the library is loaded.
CalibrationStatusRecord& ov16a10Status();

} // namespace camcal

CAMCAL_EXPORT void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table);
CAMCAL_EXPORT void zeb_ov16a10_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out);
CAMCAL_EXPORT void zeb_ov16a10_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out);
CAMCAL_EXPORT void zeb_ov16a10_format_afdata(const uint8_t* data, uint32_t size, AFData* out);
CAMCAL_EXPORT void zeb_ov16a10_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out);
CAMCAL_EXPORT void zeb_ov16a10_format_pdaf_data(const uint8_t* data, uint32_t size, PdafData* out);
CAMCAL_EXPORT void zeb_ov16a10_format_DualCameraCalData(const uint8_t* data, uint32_t size, DualCameraAecData* out);
CAMCAL_EXPORT void zeb_ov16a10_format_Pellix_DualCameradata(const uint8_t* data, uint32_t size,
                                                            StereoCalibrationData* out);
CAMCAL_EXPORT void zeb_ov16a10_get_cal_status(int32_t* status);

#endif
