// Test support: a type-0 descriptor whose strengths to other descriptors are
// scripted (a default for the others), for decisions independent of any
// real signature.
#pragma once

#include "New6DOF/Descriptor.h"

#include <map>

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
    std::map<const Descriptor*, float> strengths;
    float unscripted;
};

} // namespace Testing
} // namespace New6DOF
