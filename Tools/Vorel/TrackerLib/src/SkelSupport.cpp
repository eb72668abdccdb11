/*
 * Unpacks the open and close calls for either interface, checking the argument shape before any
 * buffer or handle is read, then forwards to the given entry function and returns its result code.
 */
#include "SkelSupport.h"

namespace TrackerLib {

int invokeOpen(const Invocation& call, OpenFn open) {
    if (!call.checkShape({2, 0, 0, 1, 4, 0}))
        return REMOTE_EBADPARAM;
    const uint32_t len = rd32(call.in(0));
    if (len == 0)
        return call.refuse("uri length 0"), REMOTE_EBADPARAM;
    if (len > call.inLen(1))
        return call.refuse("uri longer than its buffer"), REMOTE_EBADPARAM;
    const char* uri = reinterpret_cast<const char*>(call.in(1));
    // The announced length counts the terminating zero: "abc" comes with len 4 and needs uri[3] to
    // be 0. This keeps string reads in the entry function inside the buffer.
    if (uri[len - 1] != 0)
        return call.refuse("uri without terminating zero"), REMOTE_EBADPARAM;
    remote_handle64 handle = 0;
    const int rc = open(uri, &handle);
    if (rc == 0)
        call.setOutHandle(0, handle);
    return rc;
}

int invokeClose(const Invocation& call, CloseFn close) {
    if (!call.checkShape({0, 0, 1, 0, 0, 0}))
        return REMOTE_EBADPARAM;
    return close(call.inHandle(0));
}

} // namespace TrackerLib
