// Host stand-in of the HIDL transport result of a method.
#ifndef PLATFORM_HIDL_STATUS_H
#define PLATFORM_HIDL_STATUS_H

namespace android {
namespace hardware {

template <typename T>
class Return;

template <>
class Return<void> {
public:
    Return() = default;
    // In process the transport cannot fail.
    bool isOk() const { return true; }
};

inline Return<void> Void() {
    return Return<void>();
}

} // namespace hardware
} // namespace android

#endif
