// A pairing of two items with caller-defined metadata. For pose estimation the first
// item is a 3-D world point and the second its observation in normalised image
// coordinates of the observing camera (ray (x, y, 1)); estimators read the metadata
// by name. A plain value; copied freely.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {

template <class A, class B, class META>
class Correspondence {
public:
    Correspondence() = default;
    Correspondence(const A& first, const B& second, const META& metadata)
        : mFirst(first), mSecond(second), mMeta(metadata) {}

    const A& obj() const { return mFirst; }
    A& obj() { return mFirst; }
    const B& img() const { return mSecond; }
    B& img() { return mSecond; }
    const META& meta() const { return mMeta; }
    META& meta() { return mMeta; }

private:
    A mFirst{};
    B mSecond{};
    META mMeta{};
};

// Pinhole projection of a camera-frame point with its inverse depth. A point at or
// behind the camera is logged and still projected: the caller decides what to do.
template <class PREC>
Math::Vector<PREC, 2> project(const Math::Vector<PREC, 3>& p, PREC& invDepth) {
    if (!(p[2] > PREC(0))) AR_LOG_ERROR("Projecting point behind camera");
    invDepth = PREC(1) / p[2];
    return Math::Vector<PREC, 2>(p[0] * invDepth, p[1] * invDepth);
}

} // namespace CV
} // namespace AR
