// Checks against NaN, huge and tiny values, used inside assertions on positions,
// translations and velocities. They only log and report; they never abort.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <cmath>
#include <string>

namespace AR {
namespace Math {

// The type names as the log lines spell them ("AR::Math::Vector<float, 3, ...>").
template <class X>
struct TypeName;
// The primary template has no body, so using a type without a specialisation stops the build
// instead of logging a wrong name. The argument is stringised exactly as typed, which is why the
// layout and owner tags are listed with their full namespace.
#define AR_MATH_TYPE_NAME(type)                                                                    \
    template <>                                                                                    \
    struct TypeName<type> {                                                                        \
        static std::string get() { return #type; }                                                 \
    };
AR_MATH_TYPE_NAME(float)
AR_MATH_TYPE_NAME(double)
AR_MATH_TYPE_NAME(int)
AR_MATH_TYPE_NAME(short)
AR_MATH_TYPE_NAME(unsigned int)
AR_MATH_TYPE_NAME(unsigned char)
AR_MATH_TYPE_NAME(AR::Math::Linear)
AR_MATH_TYPE_NAME(AR::Math::VectorOwner)
AR_MATH_TYPE_NAME(AR::Math::VectorReference)
AR_MATH_TYPE_NAME(AR::Math::VectorBufferedOwner)
#undef AR_MATH_TYPE_NAME
template <class X>
struct TypeName<const X> {
    static std::string get() { return "const " + TypeName<X>::get(); }
};
template <int S>
struct TypeName<VectorSlice<S>> {
    static std::string get() { return "AR::Math::VectorSlice<" + std::to_string(S) + ">"; }
};
// The name is built recursively, so the element, layout and owner types need a specialisation too.
// A Vector of 3 floats with Linear and VectorOwner gives "AR::Math::Vector<float, 3,
// AR::Math::Linear, AR::Math::VectorOwner>".
template <class Type, int N, class L, class O>
struct TypeName<Vector<Type, N, L, O>> {
    static std::string get() {
        return "AR::Math::Vector<" + TypeName<Type>::get() + ", " + std::to_string(N) + ", " + TypeName<L>::get() +
               ", " + TypeName<O>::get() + ">";
    }
};

namespace detail {
constexpr const char* kMathDebuggingFile = "Math/src/../include/AR/Math/MathDebugging";
}

// Bad: NaN, |x| > 1e15 (infinities included) or, unless allowTiny, 0 < |x| < 1e-30.
template <class TFloat>
bool isGoodNum(const TFloat x, const bool allowTiny = false) {
    const TFloat a = std::fabs(x);
    // isnan needs its own test because a NaN compares false with both bounds. Zero is exempt from
    // the lower bound: 0 passes, while 1e-35 is bad unless allowTiny is set.
    const bool bad = std::isnan(x) || a > TFloat(1e15) || (!allowTiny && x != TFloat(0) && a < TFloat(1e-30));
    if (!bad) return true;
    Common::Logger& logger = Common::Logger::getInstance();
    // With logging off, the message and the one-time building of the name string are skipped, but
    // the result is still false.
    if (logger.getLevel() != Common::Logger::OFF) {
        static const std::string function =
            "bool AR::Math::isGoodNum(const TFloat, const bool) [TFloat = " + TypeName<TFloat>::get() + "]";
        // %a prints the value in hexadecimal, so no digits are lost to decimal rounding.
        logger.logEx2(Common::Logger::ERROR, detail::kMathDebuggingFile, function.c_str(), 35,
                      "Bad float: %a is nan or inf or denormal or uninitialised", double(x));
    }
    return false;
}

// Checks the elements in index order and stops at the first bad one.
template <class TVector>
bool isGoodVector(const TVector& v, const bool allowTiny = false) {
    // An empty vector passes, since there is no element to reject.
    for (size_t i = 0; i < v.size(); ++i) {
        if (isGoodNum(v[i], allowTiny)) continue;
        Common::Logger& logger = Common::Logger::getInstance();
        if (logger.getLevel() != Common::Logger::OFF) {
            static const std::string function =
                "bool AR::Math::isGoodVector(const TVector &, const bool) [TVector = " + TypeName<TVector>::get() +
                "]";
            // isGoodNum has already logged the value itself; this second line adds its index.
            logger.logEx2(Common::Logger::ERROR, detail::kMathDebuggingFile, function.c_str(), 68,
                          "(element %zu in vector)", i);
        }
        return false;
    }
    return true;
}

} // namespace Math
} // namespace AR
