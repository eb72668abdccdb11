// Hash set over one contiguous slot array (see FlatTable.h for the scheme).
#pragma once

#include "AR/Common/FlatTable.h"

namespace AR {
namespace Common {
namespace Internal {
struct FlatSetTraits {
    template <typename E>
    struct Visible {
        using type = const E;
    };
    static const char* name() { return "FlatSet"; }
};
template <typename T>
struct FlatSetKeyOf {
    const T& operator()(const T& entry) const { return entry; }
};
} // namespace Internal

template <typename T, typename Hash = hash<T>>
class FlatSet : public Internal::FlatTable<T, T, Internal::FlatSetKeyOf<T>, Hash, Internal::FlatSetTraits> {};

} // namespace Common
} // namespace AR
