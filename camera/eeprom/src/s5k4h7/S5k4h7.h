/*
 * Front camera module (s5k4h7 sensor): its 6027-byte OTP image of three
 * redundant information pages and three lens-shading pages.
 */
#ifndef CAMCAL_S5K4H7_S5K4H7_H
#define CAMCAL_S5K4H7_S5K4H7_H

#include "common/CalCommon.h"

#include <eeprom_library.h>

CAMCAL_EXPORT void GetEEPROMLibraryAPIs(EEPROMLibraryTable* table);
CAMCAL_EXPORT void s5k4h7_front_otp_format_mnf_data(const uint8_t* data, uint32_t size, ManufacturingInfo* out);
CAMCAL_EXPORT void s5k4h7_front_otp_format_wbdata(const uint8_t* data, uint32_t size, WhiteBalanceData* out);
CAMCAL_EXPORT void s5k4h7_front_otp_format_lsc(const uint8_t* data, uint32_t size, LensShadingData* out);
CAMCAL_EXPORT void s5k4h7_front_otp_get_cal_status(int32_t* status);

#endif
