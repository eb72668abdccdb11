/*
 * Makes a default-constructed descriptor of the class matching a type, or null if none matches.
 */
#include "NewRelocator/Descriptor.h"

namespace NewRelocator {

IDescriptorUPtr createDescriptor(DescriptorType type) {
    IDescriptorUPtr made;
    forDescriptorClass(type, [&](auto* tag) { made = std::make_unique<std::remove_pointer_t<decltype(tag)>>(); });
    return made;
}

} // namespace NewRelocator
