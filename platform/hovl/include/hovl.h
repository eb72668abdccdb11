/*
 * Host stand-in of the secure-processor communication library: services
 * register a name and a callback that the library calls, on a thread of its
 * own, whenever the secure processor restarts. Test controls: hovl_test.h.
 */
#ifndef PLATFORM_HOVL_H
#define PLATFORM_HOVL_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*hovl_ssr_cb_t)(void);

typedef struct hovl_service_info {
    const char* service_name;
    hovl_ssr_cb_t ssr_cb; /* called after each secure-processor restart */
} hovl_service_info;

/* Registers the service; the library copies name and callback, so the record
 * may be reused once the call returns. Returns the registration's handle, or
 * null when the registration failed. */
void* hovl_register_service(hovl_service_info* info);

/* Ends a registration. 0 on success, -1 for an unknown or null handle. */
int hovl_unregister_service(void* handle);

#ifdef __cplusplus
}
#endif

#endif
