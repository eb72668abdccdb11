// Hand-written stand-in of the generated interface vendor.zvw.hardware.ifaa@1.0::IIFAADevice.
#ifndef PLATFORM_VENDOR_ZVW_HARDWARE_IFAA_V1_0_IIFAADEVICE_H
#define PLATFORM_VENDOR_ZVW_HARDWARE_IFAA_V1_0_IIFAADEVICE_H

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vendor {
namespace zvw {
namespace hardware {
namespace ifaa {
namespace V1_0 {

// The service's 32-bit result; values are passed through as numbers.
enum class ErrorCode : int32_t {};

struct IIFAADevice : virtual public ::android::RefBase {
    static constexpr const char* descriptor = "vendor.zvw.hardware.ifaa@1.0::IIFAADevice";

    using processCmd_cb = std::function<void(ErrorCode, const ::android::hardware::hidl_vec<uint8_t>&)>;
    using getIDList_cb = std::function<void(ErrorCode, const ::android::hardware::hidl_vec<uint8_t>&)>;

    virtual ::android::hardware::Return<void> processCmd(const ::android::hardware::hidl_vec<uint8_t>& cmd,
                                                         processCmd_cb _hidl_cb) = 0;
    virtual ::android::hardware::Return<void> getIDList(getIDList_cb _hidl_cb) = 0;

    // Publishes this object in the service registry under descriptor/serviceName.
    ::android::status_t registerAsService(const std::string& serviceName = "default");
};

} // namespace V1_0
} // namespace ifaa
} // namespace hardware
} // namespace zvw
} // namespace vendor

#endif
