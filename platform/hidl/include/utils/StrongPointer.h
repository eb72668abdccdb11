// Host stand-in of android::sp, the strong pointer over RefBase objects.
#ifndef PLATFORM_UTILS_STRONGPOINTER_H
#define PLATFORM_UTILS_STRONGPOINTER_H

#include <cstddef>
#include <utility>

namespace android {

template <typename T>
class sp {
public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* other) : mPtr(other) { acquire(); }
    sp(const sp& other) : mPtr(other.mPtr) { acquire(); }
    sp(sp&& other) noexcept : mPtr(other.mPtr) { other.mPtr = nullptr; }
    template <typename U>
    sp(const sp<U>& other) : mPtr(other.get()) { acquire(); }
    ~sp() { release(); }

    sp& operator=(sp other) noexcept {
        std::swap(mPtr, other.mPtr);
        return *this;
    }

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    void clear() { release(); }

    bool operator==(const sp& o) const { return mPtr == o.mPtr; }
    bool operator!=(const sp& o) const { return mPtr != o.mPtr; }
    bool operator==(std::nullptr_t) const { return mPtr == nullptr; }
    bool operator!=(std::nullptr_t) const { return mPtr != nullptr; }

private:
    void acquire() {
        if (mPtr)
            mPtr->incStrong(this);
    }
    void release() {
        if (mPtr)
            mPtr->decStrong(this);
        mPtr = nullptr;
    }

    T* mPtr = nullptr;
};

} // namespace android

#endif
