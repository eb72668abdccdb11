// Host stand-in of Android's reference-counted base: an object dies when its
// last strong reference (android::sp) goes away. Counting is thread-safe.
#ifndef PLATFORM_UTILS_REFBASE_H
#define PLATFORM_UTILS_REFBASE_H

#include <atomic>
#include <cstdint>

namespace android {

class RefBase {
public:
    void incStrong(const void* id) const;
    void decStrong(const void* id) const;
    int32_t getStrongCount() const { return mStrong.load(); }

protected:
    RefBase() = default;
    virtual ~RefBase() = default;

private:
    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

    mutable std::atomic<int32_t> mStrong{0};
};

} // namespace android

#include <utils/StrongPointer.h>

#endif
