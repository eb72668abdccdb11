// thermioctl: one process-wide descriptor of the temperature driver and the
// 24-byte record it takes per value.
#include "sys_temp_ioctl.h"

#include <android/log.h>
#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

const char kTag[] = "Sys-Temp-IOCTL";
const char kDevice[] = "/dev/kvz_sys_temp";

// Layout the driver reads: little-endian int32, then a NUL-terminated name.
struct SysTempRecord {
    int32_t temperature;
    char name[20];
};
static_assert(sizeof(SysTempRecord) == 24, "driver record is 24 bytes");

constexpr unsigned long kSetTemperature = 0x4018DF00;
static_assert(_IOW(0xDF, 0, SysTempRecord) == kSetTemperature, "write, type 0xDF, number 0, 24 bytes");

std::atomic<int> gFd{-1};
// Two host threads racing through their first init must not open the node twice.
std::mutex gInitLock;

} // namespace

extern "C" int sys_temp_ioctl_init(void) {
    std::lock_guard<std::mutex> guard(gInitLock);
    if (gFd.load() >= 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "system temp ioctl already open\n");
        return 0;
    }
    int fd = open(kDevice, O_RDWR);
    gFd.store(fd);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: Error in opening IOCTL file [%s]: %d\n",
                            "sys_temp_ioctl_init", kDevice, fd);
        return -1;
    }
    return 0;
}

extern "C" int sys_temp_ioctl_set(const char* name, int temperature) {
    if (name == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "Error setting temperature: no name given\n");
        return -1;
    }
    SysTempRecord record;
    std::memset(&record, 0, sizeof record);
    record.temperature = temperature;
    // The last byte stays the NUL; never read past what fits.
    std::memcpy(record.name, name, strnlen(name, sizeof record.name - 1));

    int fd = gFd.load();
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "System Temp IOCTL not initialized\n");
        return -1;
    }
    int ret = ioctl(fd, kSetTemperature, &record);
    if (ret != 0)
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "Error setting %s temperature: error=%d\n", name, ret);
    return ret;
}
