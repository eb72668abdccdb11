/*
 * Builds a terminated string in one heap buffer that grows by doubling. Numbers are printed into
 * mScratch and then appended, while appendFormated prints straight into the free tail; both get
 * their room from reserve. While mBuffer is set, mLength stays below mCapacity and
 * mBuffer[mLength] is zero. If growth fails, the existing text stays as it was.
 */
#include "AR/Common/StringBuilder.h"

#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace AR {
namespace Common {

StringBuilder::StringBuilder(unsigned capacity)
    : mBuffer(nullptr), mScratch(), mLength(0), mCapacity(0) {
    // The minimum also keeps the capacity above zero, without which the doubling in reserve would
    // never end.
    const unsigned wanted = capacity < 16 ? 16 : capacity;
    mBuffer = static_cast<char*>(arMemoryAlloc(wanted));
    if (mBuffer) {
        mBuffer[0] = '\0';
        mCapacity = wanted;
    }
}

StringBuilder::~StringBuilder() {
    arMemoryFree(mBuffer);
}

// Here n includes the terminator, while reserve counts characters only: grow(32) asks for 31.
void StringBuilder::grow(unsigned n) {
    reserve(n ? n - 1 : 0);
}

// Needing 40 characters from a capacity of 16 goes through 32 to 64, as 41 bytes must fit.
bool StringBuilder::reserve(size_t needed) {
    if (!mBuffer)
        return false;
    if (needed + 1 <= mCapacity)
        return true;
    size_t capacity = mCapacity;
    while (capacity < needed + 1) {
        // Checked before doubling, so the result still fits the unsigned mCapacity.
        if (capacity > UINT_MAX / 2)
            return false;
        capacity *= 2;
    }
    char* block = static_cast<char*>(arMemoryAlloc(capacity));
    if (!block)
        return false;
    std::memcpy(block, mBuffer, mLength + 1);
    arMemoryFree(mBuffer);
    mBuffer = block;
    mCapacity = static_cast<unsigned>(capacity);
    return true;
}

StringBuilder& StringBuilder::append(char ch) {
    return append(&ch, 1);
}

// A length of 0 means "measure it", so the text must then be terminated.
StringBuilder& StringBuilder::append(const char* text, size_t length) {
    if (!text || !mBuffer)
        return *this;
    if (length == 0)
        length = std::strlen(text);
    const size_t newLen = static_cast<size_t>(mLength) + length;
    // The text may be our own: growth frees the block it lies in.
    const bool own = text >= mBuffer && text < mBuffer + mCapacity;
    const size_t offset = own ? static_cast<size_t>(text - mBuffer) : 0;
    if (newLen >= UINT_MAX || !reserve(newLen))
        return *this;
    if (own)
        text = mBuffer + offset;
    const size_t curCapacity = mCapacity;
    if (!AR_CHECK(curCapacity>=newLen+1))
        return *this;
    std::memmove(mBuffer + mLength, text, length);
    mLength = static_cast<unsigned>(newLen);
    mBuffer[mLength] = '\0';
    return *this;
}

// snprintf returns the length it wanted, which may exceed what it wrote, so the count is clipped
// to the scratch buffer. Zero must stop here, since append would take it as a request to measure.
StringBuilder& StringBuilder::appendScratch(int printed) {
    if (printed <= 0)
        return *this;
    const size_t n = static_cast<size_t>(printed) < sizeof mScratch ? static_cast<size_t>(printed)
                                                                   : sizeof mScratch - 1;
    return append(mScratch, n);
}

StringBuilder& StringBuilder::append(int value, const char* format) {
    return appendScratch(std::snprintf(mScratch, sizeof mScratch, format ? format : "%d", value));
}

StringBuilder& StringBuilder::append(float value, const char* format) {
    return appendScratch(std::snprintf(mScratch, sizeof mScratch, format ? format : "%f", static_cast<double>(value)));
}

StringBuilder& StringBuilder::append(double value, const char* format) {
    return appendScratch(std::snprintf(mScratch, sizeof mScratch, format ? format : "%lf", value));
}

StringBuilder& StringBuilder::append(bool value, bool upperCase) {
    if (upperCase)
        return append(value ? "TRUE" : "FALSE");
    return append(value ? "true" : "false");
}

// Arguments must not point into this builder's own buffer, because the output is written over its
// terminator while they are read.
StringBuilder& StringBuilder::appendFormated(const char* format, ...) {
    if (!format || !mBuffer)
        return *this;
    // At most two attempts: the first tells how much room the text needs.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const size_t room = mCapacity - mLength;
        va_list args;
        // Restarted on each attempt, as vsnprintf uses the list up.
        va_start(args, format);
        const int printed = std::vsnprintf(mBuffer + mLength, room, format, args);
        va_end(args);
        if (printed < 0) {
            mBuffer[mLength] = '\0';
            return *this;
        }
        if (static_cast<size_t>(printed) < room) {
            mLength += static_cast<unsigned>(printed);
            return *this;
        }
        // Drops the truncated output, so the old text stands if growing fails.
        mBuffer[mLength] = '\0';
        const size_t newLen = static_cast<size_t>(mLength) + static_cast<size_t>(printed);
        if (newLen >= UINT_MAX || !reserve(newLen))
            return *this;
    }
    return *this;
}

} // namespace Common
} // namespace AR
