// Interposes open() and ioctl() for the library under test (the executable
// exports them, so the loaded library binds to these).
#undef _FORTIFY_SOURCE
#include "TempDriverShim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

const char kNode[] = "/dev/kvz_sys_temp";

struct Shim {
    std::mutex lock;
    bool absent = false;
    int result = 0;
    int delayMs = 0;
    int opens = 0;
    int flags = 0;
    int fd = -1;
    std::vector<temp_driver::IoctlCall> calls;
};

Shim& shim() {
    static Shim* s = new Shim;
    return *s;
}

using OpenFn = int (*)(const char*, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);

OpenFn realOpen() {
    static OpenFn f = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "open"));
    return f;
}

IoctlFn realIoctl() {
    static IoctlFn f = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return f;
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    if (std::strcmp(path, kNode) != 0)
        return realOpen()(path, flags, mode);

    int delayMs;
    {
        Shim& s = shim();
        std::lock_guard<std::mutex> g(s.lock);
        ++s.opens;
        s.flags = flags;
        delayMs = s.delayMs;
    }
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    Shim& s = shim();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.absent) {
        errno = ENOENT;
        return -1;
    }
    int fd = realOpen()("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0)
        s.fd = fd;
    return fd;
}

extern "C" int ioctl(int fd, unsigned long request, ...) __THROW {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Shim& s = shim();
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (fd >= 0 && fd == s.fd) {
            temp_driver::IoctlCall call{request, {}};
            std::memcpy(call.record.data(), arg, call.record.size());
            s.calls.push_back(call);
            return s.result;
        }
    }
    return realIoctl()(fd, request, arg);
}

namespace temp_driver {

void reset() {
    Shim& s = shim();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    s.absent = false;
    s.result = 0;
    s.delayMs = 0;
    s.opens = 0;
    s.flags = 0;
    s.calls.clear();
}

void setNodeAbsent(bool absent) {
    std::lock_guard<std::mutex> g(shim().lock);
    shim().absent = absent;
}

void setIoctlResult(int result) {
    std::lock_guard<std::mutex> g(shim().lock);
    shim().result = result;
}

void setOpenDelayMs(int ms) {
    std::lock_guard<std::mutex> g(shim().lock);
    shim().delayMs = ms;
}

int opens() {
    std::lock_guard<std::mutex> g(shim().lock);
    return shim().opens;
}

int lastOpenFlags() {
    std::lock_guard<std::mutex> g(shim().lock);
    return shim().flags;
}

std::vector<IoctlCall> ioctls() {
    std::lock_guard<std::mutex> g(shim().lock);
    return shim().calls;
}

} // namespace temp_driver
