// What both dispatchers share: a view of the call's arguments by kind, byte-wise
// little-endian access to the primary buffers, the shape checks with their log
// line, and aligned stand-ins for record sequences that arrive misaligned.
//
// Counts are taken per kind (a call announcing enough arguments in total but
// too few inputs is refused) and every product is formed in 64 bits.
#pragma once

#include "remote_call.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"

#include <cstdint>
#include <cstring>

namespace TrackerLib {

inline uint32_t rd32(const uint8_t* p) { return remote_call::getLE32(p); }
inline uint64_t rd64(const uint8_t* p) { return remote_call::getLE64(p); }
inline void wr32(uint8_t* p, uint32_t v) { remote_call::putLE32(p, v); }

// A method's least arguments of each kind and least primary-buffer lengths
// (0: the method has no such primary buffer).
struct Shape {
    uint8_t inBufs, outBufs, inHandles, outHandles;
    uint32_t primaryIn, primaryOut;
};

class Invocation {
public:
    Invocation(const char* iface, uint32_t scalars, remote_arg* args)
        : mIface(iface), mMethod(remote_scalars_method(scalars)), mArgs(args),
          mIn(remote_scalars_inbufs(scalars)), mOut(remote_scalars_outbufs(scalars)),
          mInH(remote_scalars_inhandles(scalars)), mOutH(remote_scalars_outhandles(scalars)) {}

    uint32_t method() const { return mMethod; }
    uint32_t numIn() const { return mIn; }

    const uint8_t* in(uint32_t k) const { return static_cast<const uint8_t*>(mArgs[k].buf.pv); }
    uint32_t inLen(uint32_t k) const { return mArgs[k].buf.nLen; }
    uint8_t* out(uint32_t k) const { return static_cast<uint8_t*>(mArgs[mIn + k].buf.pv); }
    uint32_t outLen(uint32_t k) const { return mArgs[mIn + k].buf.nLen; }
    remote_handle64 inHandle(uint32_t k) const { return mArgs[mIn + mOut + k].h64; }
    void setOutHandle(uint32_t k, remote_handle64 h) const { mArgs[mIn + mOut + mInH + k].h64 = h; }

    // Steps 2 and 3 of every call: enough arguments (in total, then of each
    // kind) and primary buffers at least as long as the method needs.
    bool checkShape(const Shape& s) const {
        const uint32_t least = uint32_t(s.inBufs) + s.outBufs + s.inHandles + s.outHandles;
        if (mIn + mOut + mInH + mOutH < least)
            return refuse("too few arguments");
        if (mIn < s.inBufs || mOut < s.outBufs || mInH < s.inHandles || mOutH < s.outHandles)
            return refuse("too few arguments of one kind");
        if (s.primaryIn && inLen(0) < s.primaryIn)
            return refuse("primary input buffer too short");
        if (s.primaryOut && outLen(0) < s.primaryOut)
            return refuse("primary output buffer too short");
        return true;
    }

    // count records of recordSize bytes (or count bytes) fit into `available`
    // bytes, and the count fits the entry functions' int.
    bool checkFits(uint64_t count, uint64_t recordSize, uint32_t available, const char* what) const {
        return count * recordSize <= available && count <= uint64_t(INT32_MAX) ? true : refuse(what);
    }

    // Logs the failed check once and returns false; the caller returns REMOTE_EBADPARAM.
    bool refuse(const char* what) const {
        AR_LOG_ERROR("%s: method %u refused: %s", mIface, mMethod, what);
        return false;
    }

private:
    const char* mIface;
    uint32_t mMethod;
    remote_arg* mArgs;
    uint32_t mIn, mOut, mInH, mOutH;
};

// A record sequence handed to an entry function at an address that suits its
// alignment: the caller's bytes when they are aligned, else a heap copy (through
// the platform allocator). `toCaller` copies an output stand-in back.
class AlignedSpan {
public:
    AlignedSpan(uint8_t* bytes, uint64_t size, size_t alignment, bool copyIn) : mCaller(bytes), mSize(size) {
        if (size == 0 || reinterpret_cast<uintptr_t>(bytes) % alignment == 0) {
            mData = bytes;
            return;
        }
        mOwned = static_cast<uint8_t*>(AR::Common::OS::allocMemAligned(size_t(size), alignment));
        mData = mOwned;
        if (mOwned && copyIn)
            std::memcpy(mOwned, bytes, size_t(size));
    }
    ~AlignedSpan() {
        if (mOwned)
            AR::Common::OS::freeMemAligned(mOwned);
    }
    AlignedSpan(const AlignedSpan&) = delete;
    AlignedSpan& operator=(const AlignedSpan&) = delete;

    bool ok() const { return mData != nullptr || mSize == 0; }
    uint8_t* data() const { return mData; }
    void toCaller() const {
        if (mOwned)
            std::memcpy(mCaller, mOwned, size_t(mSize));
    }

private:
    uint8_t* mCaller;
    uint64_t mSize;
    uint8_t* mData = nullptr;
    uint8_t* mOwned = nullptr;
};

// The open (method 0) and close (method 1) calls, alike on both interfaces.
using OpenFn = int (*)(const char*, remote_handle64*);
using CloseFn = int (*)(remote_handle64);
int invokeOpen(const Invocation& call, OpenFn open);
int invokeClose(const Invocation& call, CloseFn close);

} // namespace TrackerLib
