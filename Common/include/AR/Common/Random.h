// Seedable 32-bit pseudo-random numbers (MT19937) behind the abstract
// RandEngine, and the bounded draws and shuffle that sampling code uses.
// An engine is not guarded: each user keeps its own.
#pragma once

#include "AR/Common/Logger.h"

#include <cstdint>
#include <utility>

namespace AR {
namespace Common {

class RandEngine {
public:
    virtual ~RandEngine() = default;
    virtual void seed(uint32_t value) = 0;
    // Seeds from the clock and returns the seed used.
    virtual uint32_t seed() = 0;
    virtual uint32_t operator()() = 0;
    virtual uint32_t maxValue() const = 0;
};

class RandEngine32_Private {
public:
    virtual ~RandEngine32_Private() = default;
};

class RandEngine32 : public RandEngine {
public:
    explicit RandEngine32(uint32_t value);
    // Seeded from the clock: results are not repeatable.
    RandEngine32();
    ~RandEngine32() override;
    RandEngine32(const RandEngine32&) = delete;
    RandEngine32& operator=(const RandEngine32&) = delete;

    void seed(uint32_t value) override;
    uint32_t seed() override;
    uint32_t operator()() override;
    uint32_t maxValue() const override { return 0xFFFFFFFFu; }

private:
    RandEngine32_Private* mPrivate;
};

// Integers from 0 to mMaxValue - 1, scaled from one engine output.
template <typename DISTPREC>
class RandDistributionUniform {
public:
    RandDistributionUniform(RandEngine& engine, DISTPREC maxValue)
        : mEngine(engine), mMaxValue(maxValue), mFactor(1.0 / (double(engine.maxValue()) + 1.0)) {}

    DISTPREC operator()() {
        const double u = double(mEngine());
        const DISTPREC res = static_cast<DISTPREC>(u * double(mMaxValue) * mFactor);
        AR_ASSERT(res<=mMaxValue);
        AR_ASSERT(res<mMaxValue);
        return res;
    }

private:
    RandEngine& mEngine;
    DISTPREC mMaxValue;
    double mFactor;
};

template <typename IT>
void random_shuffle(IT first, IT last, RandEngine& engine) {
    for (IT p = first; p != last; ++p) {
        const auto remaining = last - p;
        RandDistributionUniform<unsigned int> draw(engine, static_cast<unsigned int>(remaining));
        const unsigned int j = draw();
        using std::swap;
        swap(*p, *(p + j));
    }
}

} // namespace Common
} // namespace AR
