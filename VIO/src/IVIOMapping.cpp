#include "VIO/IVIOMapping.h"

#include <cstring>
#include <new>

namespace VIO {

namespace {

// Zero-filled storage with every element built in place, so that padding and
// the words no constructor names read as 0 and the payload is the same bytes
// on every allocation.
template <class T>
T* allocZeroed() {
    void* memory = ::operator new(sizeof(T), std::nothrow);
    if (memory == nullptr)
        return nullptr;
    std::memset(memory, 0, sizeof(T));
    return new (memory) T;
}

template <class T>
void freeBuilt(T* data) {
    if (data == nullptr)
        return;
    data->~T();
    ::operator delete(data);
}

} // namespace

SLAMMapperData* IVIOMapping::allocMapperDataMemory() { return allocZeroed<SLAMMapperData>(); }

void IVIOMapping::freeMapperDataMemory(SLAMMapperData* data) { freeBuilt(data); }

FeatureDataVIOtoSLAMVector* IVIOMapping::allocFeatureDataMemory() { return allocZeroed<FeatureDataVIOtoSLAMVector>(); }

void IVIOMapping::freeFeatureDataMemory(FeatureDataVIOtoSLAMVector* data) { freeBuilt(data); }

bool IVIOMapping::saveMap(const std::string&, const std::string&) { return true; }

bool IVIOMapping::loadMap(const std::string&, const std::string&) { return true; }

} // namespace VIO
