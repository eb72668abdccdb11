/*
 * aw3643 LED flash driver: current limits and the chip's current codes.
 *
 * The camera software loads the library and looks these functions up by their
 * C++ symbol names, so they stay global, non-overloaded functions with exactly
 * these parameter types. Nothing here keeps state, logs or reads files.
 */
#ifndef CAMERA_FLASH_FLASH_REGISTERS_H
#define CAMERA_FLASH_FLASH_REGISTERS_H

// Lowers both LED currents (mA) in proportion until their total is within limit.
void clamp_total_current(int* current1, int* current2, int limit);

// Current (mA) of one LED to its torch or flash code, -1 ... 127.
int current_to_torch_register(int current);
int current_to_flash_register(int current);

// Both LEDs: limit the total for the mode, then convert each current.
void compute_torch_register(int current1, int current2, int* code1, int* code2);
void compute_flash_register(int current1, int current2, int* code1, int* code2);

// Stores the two codes through the pointers of the kernel's flash settings record.
void set_flash_kernel_settings(int code1, int code2, void* kernelSettings);

#endif
