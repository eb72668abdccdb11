/*
 * Merges a list of descriptors into one representative. mergeDescriptors takes the class from the
 * first entry and picks the method: a majority vote per bit for FREAK, an element-wise mean for
 * the others. Both methods first filter the list through entriesOf, so entries of another class do
 * not contribute, and both return null when nothing is left.
 */
#include "NewRelocator/DescriptorTools.h"

#include "AR/Common/Logger.h"

#include <iostream>

namespace NewRelocator {

namespace {

// The entries that are of DESC's class, in list order; every other one is
// reported and left out, so nothing is read past an entry's own elements.
template <typename DESC>
std::vector<const DESC*> entriesOf(const DescriptorTools::DescriptorList& descs) {
    // The pointers are borrowed from the list and stay valid only as long as its descriptors do.
    std::vector<const DESC*> out;
    out.reserve(descs.size());
    for (const IDescriptorPtr desc : descs) {
        if (!desc) {
            AR::Common::logError("desc != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            continue;
        }
        const DESC* typed = dynamic_cast<const DESC*>(desc);
        if (!typed) {
            AR_LOG_ERROR("DescriptorTools: skipped a descriptor of type %u in a list of type %u",
                         unsigned(desc->getType()), unsigned(DESC::Type));
            continue;
        }
        out.push_back(typed);
    }
    return out;
}

// Expects at least one entry, which computeMean ensures, because the sums are divided by the
// count. An integer Format drops the fraction: 10 and 11 average to 10.
template <typename DESC>
std::unique_ptr<DESC> mean(const std::vector<const DESC*>& entries) {
    AR::Math::Vector<float, DESC::Size> sums(AR::Math::ZeroVector);
    for (const DESC* d : entries)
        for (int i = 0; i < DESC::Size; ++i)
            sums[i] += float(d->data[i]);
    const float n = float(entries.size());
    auto result = std::make_unique<DESC>();
    for (int i = 0; i < DESC::Size; ++i)
        result->data[i] = static_cast<typename DESC::Format>(sums[i] / n);
    return result;
}

} // namespace

template <typename DESC>
std::unique_ptr<DESC> DescriptorTools::computeMean(const DescriptorList& descs) {
    const std::vector<const DESC*> entries = entriesOf<DESC>(descs);
    if (entries.empty())
        return nullptr;
    return mean(entries);
}

template <typename DESC>
std::unique_ptr<DESC> DescriptorTools::computeBitwiseMean(const DescriptorList& descs) {
    const std::vector<const DESC*> entries = entriesOf<DESC>(descs);
    if (entries.empty())
        return nullptr;
    // Size counts 64-bit words here, and each bit gets a counter of its own.
    constexpr int BITS = 64 * DESC::Size;
    std::vector<int32_t> counters(BITS, 0);
    for (const DESC* d : entries)
        for (int w = 0; w < DESC::Size; ++w)
            for (int b = 0; b < 64; ++b)
                if ((uint64_t(d->data[w]) >> b) & 1u)
                    ++counters[size_t(w) * 64 + size_t(b)];
    // A bit is set only if more than this many entries have it. Three entries give 1, so two votes
    // suffice; four give 2, so a 2:2 tie leaves the bit clear. A single entry gives 0 and is
    // reproduced unchanged.
    const int32_t th = int32_t(entries.size() / 2);
    std::cout << "th " << th << std::endl;
    auto result = std::make_unique<DESC>();
    for (int w = 0; w < DESC::Size; ++w) {
        uint64_t word = 0;
        for (int b = 0; b < 64; ++b)
            if (counters[size_t(w) * 64 + size_t(b)] > th)
                word |= uint64_t(1) << b;
        result->data[w] = static_cast<typename DESC::Format>(word);
    }
    return result;
}

// These instantiations let other source files link against the templates defined above.
template std::unique_ptr<QSD4Descriptor> DescriptorTools::computeMean<QSD4Descriptor>(const DescriptorList&);
template std::unique_ptr<SIFTDescriptor> DescriptorTools::computeMean<SIFTDescriptor>(const DescriptorList&);
template std::unique_ptr<FREAKDescriptor>
DescriptorTools::computeBitwiseMean<FREAKDescriptor>(const DescriptorList&);

// The caller owns the result and must expect null: for an empty list, a null first entry, or a
// type that has no descriptor class.
IDescriptorUPtr DescriptorTools::mergeDescriptors(const DescriptorList& descs) {
    if (descs.empty()) {
        AR::Common::logError("descs.size() > 0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
    if (!descs.front()) {
        AR::Common::logError("desc != nullptr", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
    IDescriptorUPtr merged;
    const bool known = forDescriptorClass(descs.front()->getType(), [&](auto* tag) {
        using DESC = std::remove_pointer_t<decltype(tag)>;
        // FREAK words are sets of bits, so averaging them as numbers would mix unrelated bits. The
        // choice is made at compile time for each class.
        if constexpr (DESC::Type == DescriptorType::FREAK)
            merged = computeBitwiseMean<DESC>(descs);
        else
            merged = computeMean<DESC>(descs);
    });
    if (!known)
        AR::Common::logError("false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return merged;
}

} // namespace NewRelocator
