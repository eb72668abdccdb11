// New6DOF::OptimizableType: a value the optimisers may change (a keyframe's
// pose or velocity, a map feature's position), with two copies beside it.
//  - The tracker-thread optimiser changes the value in place; before it does,
//    it takes the reset copy, and reset(false) puts that copy back.
//  - The mapper-thread optimiser never touches the value: it takes the working
//    copy (the value copied, locked set), optimises that, and the tracker's
//    writeBack, after the background task has finished, copies it into the
//    value and unlocks.
// So the tracker may read and change the value while a background job runs.
#pragma once

#include "AR/Common/Logger.h"

namespace New6DOF {

template <typename T>
class OptimizableType {
public:
    OptimizableType() = default;
    OptimizableType(const OptimizableType&) = default;
    OptimizableType& operator=(const OptimizableType&) = default;
    ~OptimizableType() { AR_ASSERT(!locked); }

    // The value, or with true the working copy (which must be locked).
    const T& get(bool mapper) const {
        if (!mapper)
            return value;
        AR_ASSERT(locked);
        return working;
    }
    // The copy an optimiser changes: the value in place for the tracker,
    // the working copy for the mapper.
    T& getMutable(bool mapper) { return mapper ? working : value; }
    void set(const T& v) { value = v; }

    // The mapper's optimiser takes the value over.
    void takeWorkingCopy() {
        working = value;
        locked = true;
    }
    // The tracker's optimiser keeps what it is about to change.
    void takeResetCopy() { resetCopy = value; }
    // Back to the reset copy; only the tracker resets.
    void reset(bool isMapperThread) {
        AR_ASSERT(!isMapperThread);
        value = resetCopy;
    }
    // The working copy becomes the value; an unlocked value stays as it is,
    // with the report and the ERROR line.
    void writeBack() {
        if (!locked) {
            AR::Common::logError("locked", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            AR_LOG_ERROR("Map feat active but not locked");
            return;
        }
        value = working;
        locked = false;
    }
    bool debugIsLocked() const { return locked; }

private:
    T value{};
    T working{};
    T resetCopy{};
    bool locked = false;
};

} // namespace New6DOF
