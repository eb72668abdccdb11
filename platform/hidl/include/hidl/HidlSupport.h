// Host stand-in of the HIDL vector. Owns a copy of its elements, except after
// setToExternal(..., false), when it refers to the caller's memory, which must
// outlive it.
#ifndef PLATFORM_HIDL_HIDLSUPPORT_H
#define PLATFORM_HIDL_HIDLSUPPORT_H

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace android {
namespace hardware {

template <typename T>
class hidl_vec {
public:
    hidl_vec() = default;
    hidl_vec(const std::vector<T>& v) { assign(v.data(), v.size()); }
    hidl_vec(std::initializer_list<T> list) { assign(list.begin(), list.size()); }
    hidl_vec(const hidl_vec& other) { assign(other.mBuffer, other.mSize); }
    hidl_vec(hidl_vec&& other) noexcept { swap(other); }
    ~hidl_vec() { clear(); }

    hidl_vec& operator=(hidl_vec other) noexcept {
        swap(other);
        return *this;
    }

    // Refers to (or with shouldOwn takes over, as from new T[]) size elements at data.
    void setToExternal(T* data, size_t size, bool shouldOwn = false) {
        clear();
        mBuffer = data;
        mSize = data ? size : 0;
        mOwns = shouldOwn;
    }

    T* data() { return mBuffer; }
    const T* data() const { return mBuffer; }
    size_t size() const { return mSize; }
    T& operator[](size_t i) { return mBuffer[i]; }
    const T& operator[](size_t i) const { return mBuffer[i]; }
    const T* begin() const { return mBuffer; }
    const T* end() const { return mBuffer + mSize; }

    operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

private:
    void assign(const T* data, size_t size) {
        if (size == 0)
            return;
        mBuffer = new T[size];
        for (size_t i = 0; i < size; ++i)
            mBuffer[i] = data[i];
        mSize = size;
        mOwns = true;
    }
    void clear() {
        if (mOwns)
            delete[] mBuffer;
        mBuffer = nullptr;
        mSize = 0;
        mOwns = true;
    }
    void swap(hidl_vec& o) noexcept {
        std::swap(mBuffer, o.mBuffer);
        std::swap(mSize, o.mSize);
        std::swap(mOwns, o.mOwns);
    }

    T* mBuffer = nullptr;
    size_t mSize = 0;
    bool mOwns = true;
};

} // namespace hardware
} // namespace android

#endif
