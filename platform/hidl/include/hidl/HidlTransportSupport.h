// Host stand-in of the HIDL RPC thread pool. With callerWillJoin the thread
// that calls joinRpcThreadpool serves the incoming calls, one at a time.
// On a device the join never returns; here it returns when a test ends the
// pool (hidl_test::endPool).
#ifndef PLATFORM_HIDL_HIDLTRANSPORTSUPPORT_H
#define PLATFORM_HIDL_HIDLTRANSPORTSUPPORT_H

#include <cstddef>

namespace android {
namespace hardware {

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin);
void joinRpcThreadpool();

} // namespace hardware
} // namespace android

#endif
