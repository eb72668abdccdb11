/*
 * Kernel flash settings record that the camera stack hands to a flash driver
 * library. Only the two code pointers a driver fills are named; every other
 * byte belongs to the stack.
 */
#ifndef PLATFORM_CAMERA_STACK_FLASH_LIBRARY_H
#define PLATFORM_CAMERA_STACK_FLASH_LIBRARY_H

#include <cstddef>
#include <cstdint>

struct FlashKernelSettings {
    uint8_t reserved0[80];
    uint32_t* led1Code; // receives the current code of LED 1
    uint8_t reserved88[48];
    uint32_t* led2Code; // receives the current code of LED 2
};

static_assert(offsetof(FlashKernelSettings, led1Code) == 80, "LED 1 code pointer at byte 80");
static_assert(offsetof(FlashKernelSettings, led2Code) == 136, "LED 2 code pointer at byte 136");
static_assert(sizeof(FlashKernelSettings) == 144, "flash settings record is 144 bytes");

#endif
