/*
 * thermioctl: passes named system temperatures to the temperature driver
 * ("/dev/kvz_sys_temp"). The host looks both functions up by name.
 *
 * sys_temp_ioctl_init opens the device once for the life of the process; it
 * may be called from any thread and again after a failure. sys_temp_ioctl_set
 * sends one value and may be called from several threads at once.
 */
#ifndef THERMAL_SYS_TEMP_IOCTL_H
#define THERMAL_SYS_TEMP_IOCTL_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the device is open (now or already), -1 when it cannot be opened. */
int sys_temp_ioctl_init(void);

/* Sends temperature with name (cut after 19 characters). Returns the driver's
 * result (0 on success), or -1 when the device is not open or name is null. */
int sys_temp_ioctl_set(const char* name, int temperature);

#ifdef __cplusplus
}
#endif

#endif
