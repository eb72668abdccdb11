// Test controls of the temperature driver played by this executable: open() of
// "/dev/kvz_sys_temp" and ioctl() on the descriptor it hands out are answered
// here; every other path and descriptor goes to the C library.
#ifndef THERMAL_TEST_TEMP_DRIVER_SHIM_H
#define THERMAL_TEST_TEMP_DRIVER_SHIM_H

#include <array>
#include <cstdint>
#include <vector>

namespace temp_driver {

struct IoctlCall {
    unsigned long request;
    std::array<uint8_t, 24> record; // the first 24 bytes behind the argument
};

// Node present, ioctl answers 0, no delay, nothing recorded; closes the old descriptor.
void reset();
void setNodeAbsent(bool absent);
void setIoctlResult(int result);
// Held inside each open() of the node, to let racing callers meet there.
void setOpenDelayMs(int ms);

int opens();          // open() calls on the node, failed ones included
int lastOpenFlags();
std::vector<IoctlCall> ioctls();

} // namespace temp_driver

#endif
