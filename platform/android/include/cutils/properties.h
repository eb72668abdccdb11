/*
 * Host stand-in for Android's system properties: a process-wide map that
 * tests fill through android_test.h.
 */
#ifndef PLATFORM_CUTILS_PROPERTIES_H
#define PLATFORM_CUTILS_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

/* Copies the value of key (or default_value when unset or empty, or "" when
 * that is null) into value, cut to PROPERTY_VALUE_MAX - 1 characters; returns its length. */
int property_get(const char* key, char* value, const char* default_value);
/* 0 on success. */
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif
