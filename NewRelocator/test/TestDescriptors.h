// Descriptors for tests: every element one value.
#pragma once

#include "NewRelocator/Descriptor.h"

namespace NewRelocator {
namespace Testing {

template <typename DESC>
DESC filled(typename DESC::Format value) {
    DESC d;
    for (int i = 0; i < DESC::Size; ++i)
        d.data[i] = value;
    return d;
}

} // namespace Testing
} // namespace NewRelocator
