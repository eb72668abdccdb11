// The chain of IMU constraints between consecutive keyframes when one goes.
#include "New6DOF/IMUConstraint.h"
#include "New6DOF/MapComponent.h"

#include "AR/Common/Logger.h"

namespace New6DOF {

namespace {

// A new constraint equal to c, with a sample vector of its own.
IMUConstraintPtr copyIMUConstraint(const PreintIMUConstraint& c) {
    IMUMeasVecPtr samples = makeIMUMeasurements();
    if (c.localImuData) {
        const unsigned n = unsigned(c.localImuData->meas.size());
        for (unsigned i = 0; i < n; ++i)
            samples->meas.push_back(c.localImuData->meas[i]);
    }
    IMUConstraintPtr copy =
        makePreintIMUConstraint(samples, c.t1_camTimeStamp, c.t2_camTimeStamp, c.imuManager, c.params, c.paramSet);
    copy->dR_preint_b = c.dR_preint_b;
    copy->dv_preint_b = c.dv_preint_b;
    copy->dp_preint_b = c.dp_preint_b;
    return copy;
}

} // namespace

void MapComponent::eraseOrJoinIMUConstraints(Keyframe& kf) {
    const IMUConstraintPtr E = kf.earlierConstraint;
    const IMUConstraintPtr L = kf.laterConstraint;
    const KeyframePtr previous = E ? lookup(E->t1_camTimeStamp, "keyframes.find(E->t1_camTimeStamp)") : nullptr;
    const KeyframePtr next = L ? lookup(L->t2_camTimeStamp, "keyframes.find(L->t2_camTimeStamp)") : nullptr;
    IMUConstraintPtr joined = E;
    if (E && !L) {
        if (previous)
            previous->laterConstraint.reset();
        kf.earlierConstraint.reset();
        return;
    }
    if (E && L) {
        const double D = toSeconds(E->t2_camTimeStamp - E->t1_camTimeStamp) +
                         toSeconds(L->t2_camTimeStamp - L->t1_camTimeStamp);
        // In double: a float sum would let anything within half a microsecond
        // of the limit through.
        if (D > double(params.IMU.maxDuration)) {
            if (previous)
                previous->laterConstraint.reset();
            if (next)
                next->earlierConstraint.reset();
            kf.earlierConstraint.reset();
            kf.laterConstraint.reset();
            return;
        }
        // A background task may still read E: the join works on a copy.
        joined = copyIMUConstraint(*E);
        joined->append(*L);
        if (previous)
            previous->laterConstraint = joined;
    }
    if (L && next) {
        next->earlierConstraint = joined;
        if (next->earlierConstraint && next->earlierConstraint->t2_camTimeStamp != next->getTimeStamp())
            AR_REPORT("!nextKf1.earlierConstraint || nextKf1.earlierConstraint->t2_camTimeStamp == nextKf1.getTimeStamp()");
    }
}

} // namespace New6DOF
