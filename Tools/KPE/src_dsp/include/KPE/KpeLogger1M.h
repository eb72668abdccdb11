// The kernel library's one-mebibyte text log, which the profiler's report fills.
//
// Writes stop once the buffer is full; dump copies the text out and empties it.
// Every member serialises on bufferLock, so any thread may log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>

class KpeLogger1M {
public:
    static constexpr size_t kSize = 1048576;

    static void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void vLog(const char* format, va_list args);
    // Appends "\n" when the last character written is not one.
    static void logAddNewLineIfNeeded();
    // Copies min(fill, size) bytes into buffer (nothing when buffer or size is 0),
    // empties the log in every case and returns the bytes copied.
    static int dump(char* buffer, int size);

    static char statsBuffer[kSize];
    // May pass kSize: a cut line still advances by its full length, which marks the log full.
    static size_t statsBufferCurr;
    static std::mutex bufferLock;
};
