/*
 * Gathers printf-style text in one static buffer behind one lock until dump copies it out and
 * starts again from empty.
 */
#include "KPE/KpeLogger1M.h"

#include "KpeSdkLog.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

char KpeLogger1M::statsBuffer[KpeLogger1M::kSize];
size_t KpeLogger1M::statsBufferCurr = 0;
std::mutex KpeLogger1M::bufferLock;

void KpeLogger1M::log(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vLog(format, ap);
    va_end(ap);
}

void KpeLogger1M::vLog(const char* format, va_list args) {
    std::lock_guard<std::mutex> g(bufferLock);
    if (statsBufferCurr >= kSize || !format)
        return;
    // vsnprintf returns the full length even when it cut the text, so the position can pass kSize;
    // later text is then dropped until the next dump.
    int n = vsnprintf(statsBuffer + statsBufferCurr, kSize - statsBufferCurr, format, args);
    if (n >= 0)
        statsBufferCurr += static_cast<size_t>(n);
}

void KpeLogger1M::logAddNewLineIfNeeded() {
    std::lock_guard<std::mutex> g(bufferLock);
    if (statsBufferCurr > 0 && statsBufferCurr < kSize && statsBuffer[statsBufferCurr - 1] != '\n')
        statsBuffer[statsBufferCurr++] = '\n';
}

int KpeLogger1M::dump(char* buffer, int size) {
    std::lock_guard<std::mutex> g(bufferLock);
    kpeSdkLog(2, "kpeMathVIO_cxx", 1007, "dump:size %d curr %d\n", size, static_cast<int>(statsBufferCurr));
    size_t copied = 0;
    if (buffer && size > 0) {
        // The fill position can pass the buffer's end; never read past it.
        copied = std::min({statsBufferCurr, kSize, static_cast<size_t>(size)});
        std::memcpy(buffer, statsBuffer, copied);
    }
    // The text is discarded even if the caller's buffer was null or too small to take it whole.
    statsBufferCurr = 0;
    return static_cast<int>(copied);
}
