// NewRelocator::DescriptorTools: one representative descriptor for a list of
// descriptors of one kind: the element-wise mean (bytes truncated toward zero)
// or, for bit strings, the bitwise majority. Stateless; the lists are read only
// and the results belong to the caller.
#pragma once

#include "NewRelocator/Descriptor.h"

#include <vector>

namespace NewRelocator {

class DescriptorTools {
public:
    using DescriptorList = std::vector<IDescriptorPtr>;

    // Of the class of the first entry. Entries of another class and empty ones
    // are logged and left out; an empty list or a kind without a merge rule
    // gives an empty pointer.
    static IDescriptorUPtr mergeDescriptors(const DescriptorList& descs);

    template <typename DESC>
    static std::unique_ptr<DESC> computeMean(const DescriptorList& descs);

    // A bit is set when it is set in more than half the list (rounded down);
    // writes "th <threshold>" to standard output on every call.
    template <typename DESC>
    static std::unique_ptr<DESC> computeBitwiseMean(const DescriptorList& descs);
};

} // namespace NewRelocator
