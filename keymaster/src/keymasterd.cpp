// keymasterd: keeps the keymaster's restart service registered with the secure
// processor and clears the keymaster's restart flag after every restart.
#include "keymasterd.h"

#include <KeymasterUtils.h>
#include <android/log.h>
#include <hovl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#define KM_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define KM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

namespace {

const char kTag[] = "keymasterd";
const char kServiceName[] = "sp_keymaster_ssr";
// After a refused registration the secure processor may still be coming up;
// a second between attempts keeps the log quiet without leaving it unwatched long.
constexpr std::chrono::seconds kRegisterRetryDelay{1};

std::atomic<bool> sHandleSSRThreadOn{true};
std::mutex sRestartLock;
std::condition_variable sRestartCondition;
// Notices not yet handled, under sRestartLock. The condition keeps no record of
// a notice, so one arriving while the thread is not waiting would be lost.
unsigned sPendingRestarts = 0;
// Touched by the handling thread only.
void* sServiceHandle = nullptr;

// Registers until the library hands out a handle; false when stopped first.
bool registerService() {
    while (sHandleSSRThreadOn) {
        hovl_service_info info{};
        info.service_name = kServiceName;
        info.ssr_cb = hovl_notify_ssr_cb;
        sServiceHandle = hovl_register_service(&info);
        if (sServiceHandle != nullptr)
            return true;
        KM_LOGE("hovl server registration failed, retrying in %lld s",
                static_cast<long long>(kRegisterRetryDelay.count()));
        std::unique_lock<std::mutex> lock(sRestartLock);
        sRestartCondition.wait_for(lock, kRegisterRetryDelay, [] { return !sHandleSSRThreadOn; });
    }
    return false;
}

} // namespace

void SSRHandlingThreadActivity() {
    keymasterutils::KeymasterUtils utils(KM_SECURITY_LEVEL_STRONGBOX);
    while (sHandleSSRThreadOn) {
        if (sServiceHandle != nullptr)
            hovl_unregister_service(sServiceHandle);
        if (!registerService())
            break;
        KM_LOGD("hovl server re-registered after SSR");
        KM_LOGD("SSRHandlingThread is waiting");

        {
            std::unique_lock<std::mutex> lock(sRestartLock);
            sRestartCondition.wait(lock, [] { return sPendingRestarts > 0 || !sHandleSSRThreadOn; });
            if (!sHandleSSRThreadOn)
                break;
            --sPendingRestarts;
        }
        // Outside the lock: the callback takes it to count a notice, and the
        // library's notice thread must not wait for a call into the keymaster.
        int ret = utils.spu_ssr_reset_flags();
        if (ret == 0)
            KM_LOGD("SPU SSR flag is set to false");
        else
            KM_LOGE("Flag reset after SSR failed, KM operations will fail now, ret is %d", ret);
    }
}

void hovl_notify_ssr_cb() {
    {
        std::lock_guard<std::mutex> lock(sRestartLock);
        ++sPendingRestarts;
    }
    sRestartCondition.notify_one();
    KM_LOGD("SSR Occured");
}

int keymasterdMain() {
    KM_LOGD("keymaster daemon started");
    std::thread handler(SSRHandlingThreadActivity);
    handler.join();
    KM_LOGD("SSRHandling thread detached");
    return 0;
}

void keymasterdStop() {
    {
        std::lock_guard<std::mutex> lock(sRestartLock);
        sHandleSSRThreadOn = false;
    }
    sRestartCondition.notify_all();
}

void keymasterdRearm() {
    std::lock_guard<std::mutex> lock(sRestartLock);
    sHandleSSRThreadOn = true;
    sPendingRestarts = 0;
    sServiceHandle = nullptr;
}
