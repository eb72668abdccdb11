/*
 * Host stand-in for the remote-call framework's dispatch contract: the argument
 * array a call carries, the scalars word that describes it, and the two result
 * codes the dispatchers give for a malformed or unknown call.
 *
 * On the DSP a buffer is a 32-bit pointer and a 32-bit length; here the
 * pointer is native. Only the contents of the buffers are a wire format.
 */
#ifndef PLATFORM_REMOTE_CALL_H
#define PLATFORM_REMOTE_CALL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t remote_handle64;

typedef struct {
    void* pv;
    uint32_t nLen;
} remote_buf;

typedef union {
    remote_buf buf;
    remote_handle64 h64;
} remote_arg;

/* One dispatcher per interface: interface handle, scalars word, arguments
 * ordered input buffers, output buffers, input handles, output handles. */
typedef int (*remote_dispatch_fn)(remote_handle64 handle, uint32_t scalars, remote_arg* args);

#define REMOTE_EBADPARAM ((int)0x8000040e)
#define REMOTE_EUNSUPPORTED ((int)0x80000414)

#ifdef __cplusplus
}

/* Scalars word: bits 24-28 method, 16-23 input buffers, 8-15 output buffers,
 * 4-7 input handles, 0-3 output handles. */
inline constexpr uint32_t remote_scalars_method(uint32_t sc) { return (sc >> 24) & 0x1fu; }
inline constexpr uint32_t remote_scalars_inbufs(uint32_t sc) { return (sc >> 16) & 0xffu; }
inline constexpr uint32_t remote_scalars_outbufs(uint32_t sc) { return (sc >> 8) & 0xffu; }
inline constexpr uint32_t remote_scalars_inhandles(uint32_t sc) { return (sc >> 4) & 0x0fu; }
inline constexpr uint32_t remote_scalars_outhandles(uint32_t sc) { return sc & 0x0fu; }
inline constexpr uint32_t remote_scalars_make(uint32_t method, uint32_t inBufs, uint32_t outBufs, uint32_t inHandles,
                                              uint32_t outHandles) {
    return (method & 0x1fu) << 24 | (inBufs & 0xffu) << 16 | (outBufs & 0xffu) << 8 | (inHandles & 0x0fu) << 4 |
           (outHandles & 0x0fu);
}

namespace remote_call {

// Little-endian byte access at any address, as the far side packs.
inline void putLE32(void* at, uint32_t v) {
    auto* p = static_cast<uint8_t*>(at);
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void putLE64(void* at, uint64_t v) {
    auto* p = static_cast<uint8_t*>(at);
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t getLE32(const void* at) {
    auto* p = static_cast<const uint8_t*>(at);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    return v;
}
inline uint64_t getLE64(const void* at) {
    auto* p = static_cast<const uint8_t*>(at);
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace remote_call
#endif

#endif
