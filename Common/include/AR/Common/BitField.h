// A fixed number of bits over bytes, all clear at creation. Used for "already taken"
// marks indexed by identifier. An index at or past the bit count is reported and
// ignored (reads as clear), never touching memory past the bytes.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <cstring>

namespace AR {
namespace Common {

class BitField {
public:
    explicit BitField(uint32_t bits) : numBits(bits) {
        bytes.resize((bits + 7) / 8);
        clear();
    }

    uint32_t size() const { return numBits; }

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
