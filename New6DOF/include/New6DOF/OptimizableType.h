// New6DOF::OptimizableType<T>: a value the sliding-window optimiser may change
// (keyframe pose and velocity, map-feature position). It is the value itself
// (derived from T, so it reads and converts as one) plus the mapper's working
// copy, the tracker's reset copy and a locked flag.
//
// The tracker's optimiser saves the value into the reset copy and optimises
// the value in place (reset restores it); the mapper's optimiser copies the
// value into the working copy, sets the flag and optimises the working copy,
// which writeBack later copies into the value. The tracking thread owns the
// value; the mapper thread touches only working copies of locked values.
#pragma once

#include "AR/Common/Logger.h"

namespace New6DOF {

template <class T>
class OptimizableType : public T {
public:
    OptimizableType() : T(), working(), resetCopy() {}
    OptimizableType(const T& v) : T(v), working(), resetCopy() {} // NOLINT: reads as the value
    OptimizableType(const OptimizableType&) = default;
    OptimizableType& operator=(const OptimizableType&) = default;
    OptimizableType& operator=(const T& v) {
        T::operator=(v);
        return *this;
    }
    ~OptimizableType() {
        if (locked) AR_REPORT("!locked");
    }

    T& value() { return *this; }
    const T& value() const { return *this; }
    // The value (false) or, for the mapper, the working copy (true).
    const T& get(bool workingCopy) const {
        if (!workingCopy) return *this;
        AR_ASSERT(locked);
        return working;
    }
    // The object an optimisation of this thread changes: the value after the
    // reset copy was taken (tracker), or the working copy taken from the value
    // with the flag set (mapper).
    T& prepare(bool isMapperThread) {
        if (!isMapperThread) {
            resetCopy = *this;
            return *this;
        }
        working = *this;
        locked = true;
        return working;
    }
    // Tracker only: the value from before the optimisation.
    void reset(bool isMapperThread) {
        if (isMapperThread) AR_REPORT("!isMapperThread");
        T::operator=(resetCopy);
    }
    // The working copy becomes the value and the flag is cleared; an unlocked
    // value is reported and left.
    void writeBack() {
        if (!locked) {
            AR_REPORT("locked");
            AR_LOG_ERROR("Map feat active but not locked");
            return;
        }
        T::operator=(working);
        locked = false;
    }
    void unlock() { locked = false; }
    bool debugIsLocked() const { return locked; }

private:
    T working;
    T resetCopy;
    bool locked = false;
};

} // namespace New6DOF
