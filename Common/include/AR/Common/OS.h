// Static functions over the platform layer through which the library
// allocates memory (with counts of live buffers), opens files by Path, swaps
// byte order and reads the clock. Beside it: the record of the largest block
// the growable arrays asked for, and the library's version text.
//
// The buffer counts are atomic; the largest-allocation record and the version
// text are not locked (the version changes only while the back-end is built).
#pragma once

#include "AR/Common/PL/ARPlatform.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace AR {
namespace Common {

class Path;

class OS {
public:
    // Mode word of the open functions.
    enum FileMode : unsigned {
        FILE_MODE_APPEND = 1,   // the file objects then call openFileForAppending
        FILE_MODE_TRUNCATE = 2, // create or truncate when opening for writing
        FILE_MODE_TEXT = 4,     // text rather than binary
    };

    static void* allocMem(size_t size);
    static void freeMem(void* ptr);
    static void* allocMemAligned(size_t size, size_t alignment);
    static void freeMemAligned(void* ptr);
    static unsigned getNumUnalignedBuffers();
    static unsigned getNumAlignedBuffers();
    // The largest power of two from 1 to 128 dividing the address.
    static size_t getAlignment(const void* ptr);
    // Each byte widened to 16 bits, then a 16-bit NUL; free with freeMem.
    static uint16_t* createUnicodeString(const char* text);

    static ARFileHandle openFileForReading(const Path& path, unsigned mode);
    static ARFileHandle openFileForWriting(const Path& path, unsigned mode);
    static ARFileHandle openFileForAppending(const Path& path, unsigned mode);

    // in and out may be the same.
    static void byteSwapInt(const int* in, int* out);
    static void byteSwapFloat(const float* in, float* out);
    static void byteSwapDouble(const double* in, double* out);

    static float getTime();
    // Wraps every 4.295 s (the low 32 bits of the nanoseconds); Time::getTimeMS does not.
    static unsigned getTimeMS();
    // "YYYY-MM-DD hh:mm:ss"; out is left unchanged when the clock gives nothing.
    static void getTimeString(std::string& out);
    static bool isDebug() { return false; }
};

// Records bytes when they exceed the largest allocation seen and logs it.
void logAllocation(unsigned elements, unsigned bytes, const char* origin);
void printMaxAllocation();

class Version {
public:
    static const char* get();
    // The load-time text followed by " (name)"; each call starts from the load-time text.
    static void setRuntimeVersion(const char* name);
};

} // namespace Common
} // namespace AR
