// A growable, always NUL-terminated character buffer for assembling text piece
// by piece. The block comes from the platform allocator; its capacity is at
// least 16 and doubles when an append does not fit. When a larger block cannot
// be had, the builder keeps its text and drops that append. Not thread-safe.
#pragma once

#include <cstddef>

namespace AR {
namespace Common {

class StringBuilder {
public:
    explicit StringBuilder(unsigned capacity = 16);
    ~StringBuilder();
    StringBuilder(const StringBuilder&) = delete;
    StringBuilder& operator=(const StringBuilder&) = delete;

    // Doubles the capacity until it is at least n.
    void grow(unsigned n);

    StringBuilder& append(char ch);
    // length 0 appends the whole NUL-terminated text.
    StringBuilder& append(const char* text, size_t length = 0);
    // A null format prints with "%d", "%f" or "%lf"; at most 127 characters.
    StringBuilder& append(int value, const char* format);
    StringBuilder& append(float value, const char* format);
    StringBuilder& append(double value, const char* format);
    // "true"/"false", or "TRUE"/"FALSE" when upperCase.
    StringBuilder& append(bool value, bool upperCase);
    StringBuilder& appendFormated(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Length 0, keeping the storage for the next text.
    void clear() {
        mLength = 0;
        if (mBuffer) mBuffer[0] = '\0';
    }

    // The text (empty when the first allocation failed).
    const char* getBuffer() const { return mBuffer ? mBuffer : ""; }
    unsigned getLength() const { return mLength; }
    unsigned getCapacity() const { return mCapacity; }

private:
    // Makes room for needed characters plus the NUL; false when memory ran out.
    bool reserve(size_t needed);
    StringBuilder& appendScratch(int printed);

    char* mBuffer;
    char mScratch[128];
    unsigned mLength;
    unsigned mCapacity;
};

} // namespace Common
} // namespace AR
