/*
 * In-process transport for tests: carries one call to a dispatcher the way the
 * framework does on the device. It puts the arguments in order, copies every
 * input into a fresh 16-byte-aligned block, fills every output block and
 * output handle with a poison byte, calls the dispatcher and copies the
 * outputs back (whatever the result, so a test sees what was left untouched).
 *
 * invoke() keeps no state: several threads may use one transport at once.
 * The fault switches let a test send calls no correct client would send.
 */
#ifndef PLATFORM_REMOTE_LOOPBACK_H
#define PLATFORM_REMOTE_LOOPBACK_H

#include "remote_call.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace remote_call {

struct InBuf {
    const void* data;
    uint32_t len;
};

struct OutBuf {
    void* data;
    uint32_t len;
};

struct Call {
    uint32_t method = 0;
    std::vector<InBuf> in;
    std::vector<OutBuf> out;
    std::vector<remote_handle64> inHandles;
    std::vector<remote_handle64*> outHandles;
};

enum Kind { IN_BUFS = 0, OUT_BUFS = 1, IN_HANDLES = 2, OUT_HANDLES = 3 };

struct Faults {
    // Every buffer starts this many bytes past a 16-byte boundary.
    uint32_t misalign = 0;
    // The buffer of that kind (IN_BUFS or OUT_BUFS) and index is announced
    // (and allocated) shortenBy bytes shorter; -1 for none.
    int shortenKind = -1;
    int shortenIndex = -1;
    uint32_t shortenBy = 1;
    // Added to the four counts of the scalars word. The argument array keeps
    // its order; when the announced total exceeds it, empty entries follow.
    int countDelta[4] = {0, 0, 0, 0};
    // The dispatcher's first allocation through the SDK's malloc wrapper fails.
    bool failAllocation = false;
};

class Loopback {
public:
    explicit Loopback(remote_dispatch_fn dispatch, remote_handle64 handle = 0x1234abcd5678ef01ull)
        : mDispatch(dispatch), mHandle(handle) {}

    Faults faults;
    uint8_t poison = 0xA5;

    int invoke(const Call& call) const;
    // The scalars word invoke() would announce for the call.
    uint32_t scalarsFor(const Call& call) const;

private:
    remote_dispatch_fn mDispatch;
    remote_handle64 mHandle;
};

} // namespace remote_call

#endif
