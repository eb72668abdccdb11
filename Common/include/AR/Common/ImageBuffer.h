/*
 * The platform layer's image record: width, height, pixel format, an unused
 * word, the pixel data, its size in bytes and the row stride in bytes.
 * One definition for every user of the record.
 */
#ifndef AR_COMMON_IMAGEBUFFER_H
#define AR_COMMON_IMAGEBUFFER_H

#include <stdint.h>

struct ARImageSize {
    int32_t x;
    int32_t y;
};
struct ARImageInfo {
    struct ARImageSize size;
    uint32_t format;
};

typedef struct ARImageBuffer_ {
    struct ARImageInfo imgInfo;
    uint32_t reserved;
    unsigned char* buffer;
    uint32_t bufferSize; /* bytes of pixel data at buffer */
    int32_t stride;      /* bytes from one row to the next */
} ARImageBuffer;

#endif
