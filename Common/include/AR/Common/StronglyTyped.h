// Integers made distinct types by a tag, so that keyframe ids, map-point ids
// and their slots cannot be mixed up. Copying, comparing and hashing act on
// the value.
#pragma once

#include "AR/Common/Hash.h"

#include <cstdint>

namespace AR {
namespace Common {

template <typename T, typename TAG, typename = int>
class StronglyTyped {
public:
    using value_type = T;

    constexpr StronglyTyped() : mValue() {}
    constexpr explicit StronglyTyped(T value) : mValue(value) {}

    constexpr T get() const { return mValue; }
    constexpr explicit operator T() const { return mValue; }

    constexpr bool operator==(const StronglyTyped& o) const { return mValue == o.mValue; }
    constexpr bool operator!=(const StronglyTyped& o) const { return mValue != o.mValue; }
    constexpr bool operator<(const StronglyTyped& o) const { return mValue < o.mValue; }
    constexpr bool operator<=(const StronglyTyped& o) const { return mValue <= o.mValue; }
    constexpr bool operator>(const StronglyTyped& o) const { return mValue > o.mValue; }
    constexpr bool operator>=(const StronglyTyped& o) const { return mValue >= o.mValue; }

private:
    T mValue;
};

// One FNV-1a step over the value, as for the plain integers.
template <typename T, typename TAG, typename X>
struct hash<StronglyTyped<T, TAG, X>> {
    uint32_t operator()(const StronglyTyped<T, TAG, X>& key) const {
        return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(key.get()));
    }
};

// The value itself: ids handed out in sequence already spread over the buckets.
struct StronglyTypedHash {
    template <typename T, typename TAG, typename X>
    uint32_t operator()(const StronglyTyped<T, TAG, X>& key) const {
        return static_cast<uint32_t>(key.get());
    }
};

} // namespace Common
} // namespace AR
