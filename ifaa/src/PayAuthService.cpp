#include "PayAuthService.h"

#include "IFAADevice.h"

#include <android/log.h>
#include <hidl/HidlTransportSupport.h>

using ::vendor::zvw::hardware::ifaa::V1_0::IIFAADevice;
using ::vendor::zvw::hardware::ifaa::V1_0::implementation::IFAADevice;

int payauthdMain() {
    const char* tag = "payauthd";
    __android_log_print(ANDROID_LOG_ERROR, tag, "IFAA Hardware service is starting");
    ::android::sp<IIFAADevice> device = new IFAADevice();

    // One thread, and it is this one: calls are served one at a time.
    ::android::hardware::configureRpcThreadpool(1, true);
    ::android::status_t status = device->registerAsService("default");
    if (status == ::android::OK) {
        __android_log_print(ANDROID_LOG_ERROR, tag, "IFAA HAL Ready.");
        ::android::hardware::joinRpcThreadpool();
    } else {
        __android_log_print(ANDROID_LOG_ERROR, tag, "Could not register service (%d).", status);
    }
    __android_log_print(ANDROID_LOG_ERROR, tag, "IFAA Hardware service is shutting down");
    device.clear();
    return 1;
}
