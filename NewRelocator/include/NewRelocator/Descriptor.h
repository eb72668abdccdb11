// Descriptors of keypoint observations: fixed-length vectors of bytes, floats
// or 64-bit words, compared by a normalised sum of squared differences (no
// square root) or by the fraction of differing bits.
//
// IDescriptor is the abstract face every observation, map file and vocabulary
// sees; DescriptorBase implements it once per kind. Two descriptors meet in
// getDistance or operator= only when they are of the same class: another class
// raises std::bad_cast and leaves the target unchanged.
//
// Descriptors are plain values without locks: distances, texts and copies may
// run on many threads on shared descriptors. resetRandom draws from one engine
// per class (MT19937, seed 5489, for the life of the process), created once
// under a guard but drawn from unguarded: one thread at a time per class.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>

namespace NewRelocator {

using SFType = float;

enum class DescriptorType : uint8_t {
    BASE = 0, // no kind yet (a vocabulary before it is built)
    QSD4 = 2,
    SIFT = 3,
    SURF = 4,
    DLNET = 5,
    FREAK = 6,
    PATCH = 8,
};

enum DistanceType { SSD = 0, HAMMING = 1 };

class IDescriptor {
public:
    virtual DescriptorType getType() const = 0;
    // Elements, not bytes.
    virtual uint32_t getSize() const = 0;
    virtual DistanceType getDistanceType() const = 0;
    virtual SFType getDistance(const IDescriptor& other) const = 0;
    // A new descriptor of the same class, all elements zero.
    virtual std::unique_ptr<IDescriptor> createInstance() const = 0;
    virtual IDescriptor& operator=(const IDescriptor& other) = 0;
    virtual void reset() = 0;
    virtual void resetRandom() = 0;
    // "(" elements joined by "," ")": integers in decimal, floats as "%f".
    virtual std::string to_string() const = 0;
    virtual ~IDescriptor() = default;

protected:
    IDescriptor() = default;
    IDescriptor(const IDescriptor&) = default;
};

using IDescriptorUPtr = std::unique_ptr<IDescriptor>;
using IDescriptorPtr = IDescriptor*;

template <typename FORMAT_, int SIZE, DescriptorType TYPE, DistanceType DIST, int DMIN_, int DMAX_>
class DescriptorBase final : public IDescriptor {
public:
    using Format = FORMAT_;
    using Elements = AR::Math::Vector<FORMAT_, SIZE>;
    static constexpr int Size = SIZE;
    static constexpr DescriptorType Type = TYPE;

    DescriptorBase() = default;
    // Inline elements: a copy cannot throw (lets containers of descriptors move).
    DescriptorBase(const DescriptorBase& other) noexcept : IDescriptor(), data(other.data) {}
    DescriptorBase& operator=(const DescriptorBase& other) noexcept {
        data = other.data;
        return *this;
    }

    DescriptorType getType() const override { return TYPE; }
    uint32_t getSize() const override { return uint32_t(SIZE); }
    DistanceType getDistanceType() const override { return DIST; }

    SFType getDistance(const IDescriptor& other) const override { return distance(sameClass(other)); }

    // The distance to a descriptor of this class, without the class check.
    SFType distance(const DescriptorBase& other) const {
        if constexpr (DIST == SSD) {
            return ssd(other);
        } else if constexpr (DIST == HAMMING) {
            // Counts of at most 64 * SIZE bits: the integer sum is the float sum.
            uint32_t sum = 0;
            for (int i = 0; i < SIZE; ++i)
                sum += popcount(uint64_t(data[i]) ^ uint64_t(other.data[i]));
            return SFType(sum) * (1.0f / SFType(64 * SIZE));
        } else {
            AR::Common::logError("false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            return 0.0f;
        }
    }

    std::unique_ptr<IDescriptor> createInstance() const override { return std::make_unique<DescriptorBase>(); }

    IDescriptor& operator=(const IDescriptor& other) override {
        data = sameClass(other).data;
        return *this;
    }

    void reset() override { data = AR::Math::ZeroVector; }

    void resetRandom() override {
        static std::mt19937 engine;
        static std::uniform_real_distribution<double> distribution{double(DMIN_), double(DMAX_) + 1.0};
        for (int i = 0; i < SIZE; ++i)
            data[i] = static_cast<FORMAT_>(distribution(engine));
    }

    std::string to_string() const override { return AR::Math::to_string(data); }

    // Each element from the float of the same index, converted toward zero.
    void setFromMathVector(const AR::Math::Vector<float, SIZE>& v) {
        for (int i = 0; i < SIZE; ++i)
            data[i] = static_cast<FORMAT_>(v[i]);
    }

    Elements data;

private:
    // The class is final, so an equal type is the only successful conversion.
    const DescriptorBase& sameClass(const IDescriptor& other) const {
        if (typeid(other) != typeid(DescriptorBase))
            throw std::bad_cast();
        return static_cast<const DescriptorBase&>(other);
    }

    // Bit count without the instruction (the DSP and baseline x86 lack it): a
    // library call per word would cost more than the whole distance.
    static uint32_t popcount(uint64_t x) {
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
        return uint32_t((x * 0x0101010101010101ull) >> 56);
    }

    SFType ssd(const DescriptorBase& other) const {
        constexpr SFType scale = 1.0f / (SFType(DMAX_ - DMIN_) * SFType(DMAX_ - DMIN_));
        if constexpr (std::is_integral<FORMAT_>::value && sizeof(FORMAT_) == 1) {
            // Every partial sum of byte differences is an integer below 2^24, so
            // summing in integers gives the single-precision sum exactly, in any
            // order: whole blocks of 16 let the compiler use vector lanes.
            constexpr int BLOCK = 16, FULL = SIZE / BLOCK * BLOCK;
            int32_t sum = 0;
            for (int b = 0; b < FULL; b += BLOCK)
                for (int i = b; i < b + BLOCK; ++i) {
                    const int32_t d = int32_t(data[i]) - int32_t(other.data[i]);
                    sum += d * d;
                }
            for (int i = FULL; i < SIZE; ++i) {
                const int32_t d = int32_t(data[i]) - int32_t(other.data[i]);
                sum += d * d;
            }
            return SFType(sum) * scale;
        } else {
            SFType sum = 0.0f;
            for (int i = 0; i < SIZE; ++i) {
                const SFType d = SFType(data[i]) - SFType(other.data[i]);
                sum += d * d;
            }
            return sum * scale;
        }
    }
};

using QSD4Descriptor = DescriptorBase<unsigned char, 36, DescriptorType::QSD4, SSD, 0, 255>;
using SIFTDescriptor = DescriptorBase<unsigned char, 128, DescriptorType::SIFT, SSD, 0, 255>;
using SURFDescriptor = DescriptorBase<float, 64, DescriptorType::SURF, SSD, -1, 1>;
using DLNETDescriptor = DescriptorBase<float, 128, DescriptorType::DLNET, SSD, -1, 1>;
using FREAKDescriptor = DescriptorBase<uint64_t, 8, DescriptorType::FREAK, HAMMING, 0, 255>;
using PATCHDescriptor = DescriptorBase<unsigned char, 64, DescriptorType::PATCH, SSD, 0, 255>;

// Calls f with a null pointer of the kind's class (f picks the class from the
// pointer's type); false, without a call, for a kind that has no class.
template <typename F>
bool forDescriptorClass(DescriptorType type, F&& f) {
    switch (type) {
    case DescriptorType::QSD4:
        f(static_cast<QSD4Descriptor*>(nullptr));
        return true;
    case DescriptorType::SIFT:
        f(static_cast<SIFTDescriptor*>(nullptr));
        return true;
    case DescriptorType::SURF:
        f(static_cast<SURFDescriptor*>(nullptr));
        return true;
    case DescriptorType::DLNET:
        f(static_cast<DLNETDescriptor*>(nullptr));
        return true;
    case DescriptorType::FREAK:
        f(static_cast<FREAKDescriptor*>(nullptr));
        return true;
    case DescriptorType::PATCH:
        f(static_cast<PATCHDescriptor*>(nullptr));
        return true;
    default:
        return false;
    }
}

// A new zeroed descriptor of the kind's class; empty for a kind without one.
IDescriptorUPtr createDescriptor(DescriptorType type);

} // namespace NewRelocator
