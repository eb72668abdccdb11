/*
 * Fixed device paths ("/data/vendor/camera/...", "/vendor/...") on the host.
 *
 * On a device the path is used as given. On the host, a test fixture may set a
 * root directory under which every fixed path resolves, so tests never touch
 * the machine's real directories. Only test code sets the root: no environment
 * variable or property can steer it.
 */
#ifndef PLATFORM_HOST_FS_H
#define PLATFORM_HOST_FS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the host path of fixed_path into buf (size bytes) and returns buf,
 * or null when it does not fit or an argument is null. */
const char* host_fs_path(const char* fixed_path, char* buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
