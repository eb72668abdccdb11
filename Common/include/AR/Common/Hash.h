// Hash functors of the flat hash tables (FlatMap, FlatSet).
//
// Every functor returns a 32-bit value that the table masks with its bucket
// count, so the low bits must carry the spread. Integers take one FNV-1a step
// over a 32-bit word (64-bit keys over their low half only); pointers are
// divided by the size of what they point to first. Other types plug in by
// specialising AR::Common::hash next to their definition.
#pragma once

#include "AR/Common/Time.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace AR {
namespace Common {

constexpr uint32_t kFnvOffsetBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 16777619u;

constexpr uint32_t fnv1aStep(uint32_t hash, uint32_t word) {
    return (hash ^ word) * kFnvPrime;
}

template <typename K, typename Enable = void>
struct hash;

template <>
struct hash<int> {
    uint32_t operator()(int key) const { return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(key)); }
};
template <>
struct hash<unsigned int> {
    uint32_t operator()(unsigned int key) const { return fnv1aStep(kFnvOffsetBasis, key); }
};
template <>
struct hash<unsigned short> {
    uint32_t operator()(unsigned short key) const { return fnv1aStep(kFnvOffsetBasis, key); }
};
template <>
struct hash<long long> {
    uint32_t operator()(long long key) const {
        return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(static_cast<unsigned long long>(key)));
    }
};
template <>
struct hash<unsigned long long> {
    uint32_t operator()(unsigned long long key) const {
        return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(key));
    }
};
// long and unsigned long are 64-bit on the host and hash like their long long twins.
template <>
struct hash<long> : hash<long long> {};
template <>
struct hash<unsigned long> : hash<unsigned long long> {};

template <>
struct hash<TimeStamp> {
    uint32_t operator()(const TimeStamp& key) const {
        return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(key.getAsNanoSeconds()));
    }
};

// Grid cells: a sum of the coordinates times three large primes (no XOR),
// in unsigned arithmetic so that negative cells wrap instead of overflowing.
template <>
struct hash<Math::Vec3I> {
    uint32_t operator()(const Math::Vec3I& key) const {
        return static_cast<uint32_t>(key[0]) * 73856093u + static_cast<uint32_t>(key[1]) * 19349669u +
               static_cast<uint32_t>(key[2]) * 83492791u;
    }
};

template <>
struct hash<void*> {
    uint32_t operator()(const void* key) const {
        // The four bytes of a 32-bit DSP address, lowest first.
        const uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
        uint32_t h = kFnvOffsetBasis;
        for (int i = 0; i < 4; ++i)
            h = fnv1aStep(h, (address >> (8 * i)) & 0xFFu);
        return h;
    }
};

template <typename T>
struct hash<T*> {
    uint32_t operator()(const T* key) const {
        return fnv1aStep(kFnvOffsetBasis, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) / sizeof(T)));
    }
};

template <typename T>
struct hash<std::shared_ptr<T>> {
    uint32_t operator()(const std::shared_ptr<T>& key) const { return hash<T*>()(key.get()); }
};

} // namespace Common
} // namespace AR
