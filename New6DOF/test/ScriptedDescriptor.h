// Test support: a type-0 descriptor whose strengths to other descriptors are
// scripted (a default for the others), for decisions independent of any
// real signature; an orientation when one is given.
#pragma once

#include "New6DOF/Descriptor.h"

#include <map>
#include <optional>

namespace New6DOF {
namespace Testing {

struct Scripted : Descriptor {
    Scripted(const PointWithSqrtInfo& loc, const KeyframePtr& kf, float otherwise)
        : Descriptor(loc, kf), unscripted(otherwise) {}
    int type() const override { return 0; }
    SFType matchVectors(const Descriptor& other) const override {
        auto it = strengths.find(&other);
        return it == strengths.end() ? unscripted : it->second;
    }
    bool hasOrientation() const override { return orientation.has_value(); }
    SFType getOrientation() const override { return orientation.value_or(0.0f); }
    std::map<const Descriptor*, float> strengths;
    float unscripted;
    std::optional<float> orientation;
};

} // namespace Testing
} // namespace New6DOF
