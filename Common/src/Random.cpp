/*
 * Produces 32-bit pseudo-random numbers with a Mersenne Twister kept in a heap object that
 * RandEngine32 owns. Both constructors seed it before any draw, and each draw replaces one state
 * word. Equal seeds give equal sequences. Nothing locks here, so threads sharing an engine need
 * their own lock.
 */
#include "AR/Common/Random.h"

#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"

namespace AR {
namespace Common {

namespace {

constexpr uint32_t kStateSize = 624;

class RandEngine32_PrivateTwister : public RandEngine32_Private {
public:
    RandEngine32_PrivateTwister() { state.resize(kStateSize); }

    void seed(uint32_t value) {
        state[0] = value;
        // Each word derives from the one before, with the product wrapping modulo 2^32 by design.
        for (uint32_t i = 1; i < kStateSize; ++i)
            state[i] = i + 1812433253u * (state[i - 1] ^ (state[i - 1] >> 30));
        index = 0;
    }

    // One state word per call, tempered.
    uint32_t next() {
        const uint32_t i = index;
        const uint32_t y = (state[i] & 0x80000000u) | (state[(i + 1) % kStateSize] & 0x7FFFFFFFu);
        // The index wraps: from i = 227 on, 227 + 397 = 624 becomes 0, a word already renewed in
        // this round.
        uint32_t w = state[(i + 397) % kStateSize] ^ (y >> 1);
        if (y & 1u)
            w ^= 0x9908B0DFu;
        state[i] = w;
        uint32_t z = w ^ (w >> 11);
        z ^= (z << 7) & 0x9D2C5680u;
        z ^= (z << 15) & 0xEFC60000u;
        z ^= z >> 18;
        index = (i + 1) % kStateSize;
        return z;
    }

private:
    SmallVector<uint32_t, kStateSize> state;
    uint32_t index = 0;
};

RandEngine32_PrivateTwister& twister(RandEngine32_Private* p) {
    return *static_cast<RandEngine32_PrivateTwister*>(p);
}

} // namespace

RandEngine32::RandEngine32(uint32_t value) : mPrivate(new RandEngine32_PrivateTwister()) {
    seed(value);
}

RandEngine32::RandEngine32() : mPrivate(new RandEngine32_PrivateTwister()) {
    seed();
}

RandEngine32::~RandEngine32() {
    delete mPrivate;
}

void RandEngine32::seed(uint32_t value) {
    twister(mPrivate).seed(value);
}

// Folds both halves of the clock into the seed and returns it, so a run can be repeated through
// seed(value).
uint32_t RandEngine32::seed() {
    AR_LOG_DEBUG("Seeding random number generator with time, NONDETERMINISTIC results expected");
    const uint64_t t = Time::getTimeNanoSeconds();
    const uint32_t value = (static_cast<uint32_t>(t) ^ static_cast<uint32_t>(t >> 32)) ^ 0xBEEFu;
    seed(value);
    return value;
}

uint32_t RandEngine32::operator()() {
    return twister(mPrivate).next();
}

} // namespace Common
} // namespace AR
