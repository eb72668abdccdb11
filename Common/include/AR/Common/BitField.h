// A number of bits over bytes, all clear at creation. Used for "already taken"
// marks indexed by identifier. An index at or past the bit count is reported and
// ignored (reads as clear), never touching memory past the bytes. resize keeps
// the bits below the new count; bits it adds are clear. The byte storage only
// grows, so a field sized again every cycle stops allocating.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <cstring>

namespace AR {
namespace Common {

class BitField {
public:
    BitField() : numBits(0) {}
    explicit BitField(uint32_t bits) : numBits(bits) {
        bytes.resize((bits + 7) / 8);
        clear();
    }

    uint32_t size() const { return numBits; }

    void resize(uint32_t bits) {
        const uint32_t oldBytes = bytes.size();
        const uint32_t newBytes = (bits + 7) / 8;
        bytes.resize(newBytes);
        if (bytes.size() != newBytes) // the storage could not grow
            return;
        for (uint32_t i = oldBytes; i < newBytes; ++i)
            bytes[i] = 0;
        // The bits of a kept last byte past the new count must read clear if the field grows again.
        if (bits < numBits && (bits & 7) != 0)
            bytes[bits >> 3] &= static_cast<unsigned char>((1u << (bits & 7)) - 1u);
        numBits = bits;
    }

    void clear() {
        if (!bytes.empty()) std::memset(bytes.data(), 0, bytes.size());
    }

    void setBit(uint32_t idx) {
        if (!AR_CHECK(idx<numBits)) return;
        bytes[idx >> 3] |= static_cast<unsigned char>(1u << (idx & 7));
    }

    bool isBitSet(uint32_t idx) const {
        if (!AR_CHECK(idx<numBits)) return false;
        return (bytes[idx >> 3] >> (idx & 7)) & 1u;
    }

private:
    uint32_t numBits;
    Vector<unsigned char> bytes;
};

} // namespace Common
} // namespace AR
