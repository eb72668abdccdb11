// NewRelocator::Observation: one keypoint: pixel and camera position,
// orientation, size, response, octave and the descriptor it owns, seen in at
// most one keyframe and belonging to at most one feature (both non-owning back
// pointers; the map owns every object). Observations made by the detectors and
// extractors live outside any map, in the caller's list.
//
// IDGenerator gives every new observation its identity: one process-wide
// counter, incremented before each use (the first identity is the pair (1, 0)).
//
// No locks: a map and its objects are used by one thread at a time.
#pragma once

#include "NewRelocator/Descriptor.h"
#include "NewRelocator/MapTypes.h"

#include "AR/Math/Vector.h"

#include <atomic>
#include <cstdint>

namespace NewRelocator {

template <typename T>
class IObservation {
public:
    using Vec2 = AR::Math::Vector<T, 2>;

    virtual T getOrientation() const = 0;
    virtual void setOrientation(T v) = 0;
    virtual T getSize() const = 0;
    virtual void setSize(T v) = 0;
    virtual T getResponse() const = 0;
    virtual void setResponse(T v) = 0;
    virtual int getOctave() const = 0;
    virtual void setOctave(int v) = 0;
    virtual const Vec2& getPosPix() const = 0;
    virtual void setPosPix(const Vec2& v) = 0;
    virtual const Vec2& getPosCam() const = 0;
    virtual void setPosCam(const Vec2& v) = 0;
    virtual void setDescriptor(IDescriptorUPtr& d) = 0;
    virtual const IDescriptorUPtr& getDescriptor() const = 0;
    virtual void releaseDescriptor() = 0;

protected:
    ~IObservation() = default;
};

class Observation : public Identifiable, private IObservation<float> {
public:
    using Vec2 = IObservation<float>::Vec2;

    explicit Observation(const UUID& id) : Identifiable(id) {}

    float getOrientation() const override { return orientation; }
    void setOrientation(float v) override { orientation = v; }
    float getSize() const override { return size; }
    void setSize(float v) override { size = v; }
    float getResponse() const override { return response; }
    void setResponse(float v) override { response = v; }
    int getOctave() const override { return octave; }
    void setOctave(int v) override { octave = v; }
    const Vec2& getPosPix() const override { return posPix; }
    void setPosPix(const Vec2& v) override { posPix = v; }
    const Vec2& getPosCam() const override { return posCam; }
    void setPosCam(const Vec2& v) override { posCam = v; }
    // Takes the descriptor out of d (left empty) and destroys the one held before.
    void setDescriptor(IDescriptorUPtr& d) override { descriptor = std::move(d); }
    void setDescriptor(IDescriptorUPtr&& d) { descriptor = std::move(d); }
    const IDescriptorUPtr& getDescriptor() const override { return descriptor; }
    void releaseDescriptor() override { descriptor.reset(); }

    // INVALID_UUID when there is none.
    UUID getFeatureID() const;
    UUID getKeyframeID() const;
    // Reports "ownerFeature_Ptr" when there is none.
    FeaturePtr getFeature() const;
    KeyframePtr getKeyframe() const { return ownerKeyframe_Ptr; }

    // A second owner replaces the first after the report.
    void setFeature(FeaturePtr f);
    void setKeyframe(KeyframePtr k);
    void detachFromFeature();

private:
    FeaturePtr ownerFeature_Ptr = nullptr;
    KeyframePtr ownerKeyframe_Ptr = nullptr;
    IDescriptorUPtr descriptor;
    float orientation = 0.0f;
    float size = 0.0f;
    float response = 0.0f;
    Vec2 posPix{0.0f, 0.0f};
    Vec2 posCam{0.0f, 0.0f};
    int32_t octave = 0;
};

class IDGenerator {
public:
    // A fresh identity (counter, 0) per call. Atomic, so producers on several
    // threads still get distinct identities (the values are those of a plain
    // counter on one thread).
    template <typename T>
    static UUID gen() {
        static std::atomic<uint64_t> counter{0};
        return UUID(std::make_pair(counter.fetch_add(1, std::memory_order_relaxed) + 1, uint64_t(0)));
    }
};

} // namespace NewRelocator
