/*
 * Basic value types of the camera stack shared by its plug-in interfaces.
 */
#ifndef PLATFORM_CAMERA_NODE_VYX_TYPES_H
#define PLATFORM_CAMERA_NODE_VYX_TYPES_H

#include <stdint.h>

/* The camera stack's rectangle: origin and size. */
typedef struct VyxRect {
    int32_t left;
    int32_t top;
    uint32_t width;
    uint32_t height;
} VyxRect;

#endif
