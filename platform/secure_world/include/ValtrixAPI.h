/*
 * Host stand-in of the secure-world communication library. Loading an
 * application allocates its shared buffer; commands and answers are exchanged
 * through buffers inside it. The application itself is played by the test
 * (secure_world_test.h). Every call returns 0 on success.
 */
#ifndef PLATFORM_VALTRIX_API_H
#define PLATFORM_VALTRIX_API_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Valtrix_handle {
    unsigned char* shared_buf; /* the application's shared buffer; first member by contract */
};

/* Loads application name from path with a shared buffer of sb_size bytes and
 * sets *handle. */
int Valtrix_start_app(struct Valtrix_handle** handle, const char* path, const char* name, uint32_t sb_size);

/* Unloads the application and sets *handle to null. */
int Valtrix_shutdown_app(struct Valtrix_handle** handle);

/* Hands the request to the application and lets it write its answer; both
 * buffers must lie inside the shared buffer. */
int Valtrix_send_cmd(struct Valtrix_handle* handle, void* send_buf, uint32_t sbuf_len, void* rsp_buf,
                     uint32_t rbuf_len);

/* Raises (high) or lowers the secure world's bus bandwidth. */
int Valtrix_set_bandwidth(struct Valtrix_handle* handle, bool high);

#ifdef __cplusplus
}
#endif

#endif
