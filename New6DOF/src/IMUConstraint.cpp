/*
 * Turns the inertial samples between two camera times into a weighted constraint on two poses and
 * two velocities. The base constructor checks the sample times against the interval and derives
 * weights from its length; the pre-integrated kind then condenses the samples into a rotation,
 * velocity and position delta that evaluate's Jacobians are built from. Appending joins a directly
 * following interval: the base part takes over end time and samples and recomputes the weights,
 * the derived part composes the two deltas. IMUParamSet lays out the optimised biases, and its
 * offsets must be set before a parameter vector is filled.
 */
#include "New6DOF/IMUConstraint.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/OrnelTypePool.h"
#include "AR/Common/SmartObjectPool.h"

#include <cstdio>

namespace New6DOF {

namespace {

using AR::Common::Logger;
using Mat3 = AR::Math::Matrix<float, 3, 3>;

} // namespace

std::string timeText(TimeStamp t) {
    // -1 marks an unset time and must be caught before the conversion, or it would print as an
    // ordinary number.
    if (t == -1) return "Time?";
    char text[64];
    std::snprintf(text, sizeof text, "Time=%.3fs", toSeconds(t));
    return text;
}

// ------------------------------------------------------------------ parameter set

void IMUParamSet::setupIndices() {
    // The offsets are handed out from zero, so a set that already has a dimension is reported and
    // then laid out afresh.
    if (dimension != 0) AR_REPORT("dimension==0");
    dimension = 0;
    // Enabled groups are packed without gaps, abias first. With both enabled the offsets are 0 and
    // 3 and the dimension is 6; with only wbias they are -1 and 0 and the dimension is 3.
    abiasOffset = optimizeAbias ? dimension : -1;
    if (optimizeAbias) dimension += 3;
    wbiasOffset = optimizeWbias ? dimension : -1;
    if (optimizeWbias) dimension += 3;
    AR_ASSERT(dimension <= MAX_DIMENSION);
}

// Needs the offsets from setupIndices. The flag tests keep the offset -1 of a disabled group from
// being used as an index, and entries outside the enabled groups keep weight 0.
IMUParamSet::Params IMUParamSet::setupWeights() const {
    Params w(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
        if (optimizeAbias) w[abiasOffset + k] = 10.0f;
        if (optimizeWbias) w[wbiasOffset + k] = 1000.0f;
    }
    return w;
}

// ------------------------------------------------------------------ pools

IMUMeasVecPtr makeIMUMeasurements() {
    // Never destroyed: a sample vector may be released by whichever thread
    // drops the last constraint, also during exit.
    static auto* const pool = new AR::Common::SmartObjectPool<IMUMeasurements, AR::Common::Mutex>("IMUMeasVec");
    return IMUMeasVecPtr(pool->initNewObject());
}

IMUConstraintPtr makePreintIMUConstraint(const IMUMeasVecPtr& meas, TimeStamp t1, TimeStamp t2,
                                         const IMUManager& imuManager, const IMUParams<SFType>& params,
                                         const IMUParamSet& paramSet) {
    // Created once, on the first call, even when several threads arrive together. Only a pointer
    // is static, so no destructor runs at exit while constraints may still be handed back.
    static auto* const pool =
        new AR::Common::SmartTypePool<PreintIMUConstraint, AR::Common::Mutex>("PreintIMUConstraint");
    return IMUConstraintPtr(pool->constructNewObject(meas, t1, t2, imuManager, params, paramSet));
}

// ------------------------------------------------------------------ IMU constraint

IMUConstraint::IMUConstraint(const IMUMeasVecPtr& data, TimeStamp t1, TimeStamp t2, const IMUManager& manager,
                             const IMUParams<SFType>& imuParams, const IMUParamSet& set)
    : t1_camTimeStamp(t1), t2_camTimeStamp(t2), localImuData(data), imuManager(manager), params(imuParams),
      paramSet(set) {
    if (!(t1_camTimeStamp < t2_camTimeStamp)) AR_REPORT("t1_camTimeStamp < t2_camTimeStamp");
    // Tested first because front() and back() below need at least one sample.
    const bool any = localImuData && localImuData->meas.size() > 0;
    if (!any) {
        AR_REPORT("localImuData->meas.size()>0");
    } else {
        // Written so that a NaN time fails.
        if (!(localImuData->meas.front().timestamp >= toSeconds(t1_camTimeStamp) - MAX_DELTA))
            AR_REPORT("localImuData->meas.front().timestamp >= t1_camTimeStamp.getAsSeconds()-MAX_DELTA");
        if (!(localImuData->meas.back().timestamp <= toSeconds(t2_camTimeStamp) + MAX_DELTA))
            AR_REPORT("localImuData->meas.back().timestamp <= t2_camTimeStamp.getAsSeconds()+MAX_DELTA");
    }
    // Comes last since it needs both time stamps and the manager, which the initialiser list has
    // set.
    setupWeights();
}

// Must run again whenever either time stamp changes. A longer interval lowers the weights:
// rotation and velocity fall with the square root of the duration, translation with the duration
// itself. For 0.04 s, weightR and weightV are divided by 0.2 and weightT by 0.04, that is
// multiplied by 5 and by 25.
void IMUConstraint::setupWeights() {
    // The time stamps are subtracted before the narrowing to float. Near 100000 s neighbouring
    // floats are about 0.008 s apart, too coarse for the gap between two camera frames.
    const float dt = float(toSeconds(t2_camTimeStamp - t1_camTimeStamp));
    const float s = std::sqrt(dt);
    const New6DOFParams::Config_IMU& c = imuManager.getConfig();
    rotationWeight = c.weightAll * (c.weightR / s);
    translationWeight = c.weightAll * (c.weightT / dt);
    velWeight = c.weightAll * (c.weightV / s);
    // Negated so that a NaN, which the square root of a negative duration gives, is reported too.
    // An infinite weight from a zero duration passes here and is caught by usable().
    if (!(rotationWeight > 0.0f)) AR_REPORT("rotationWeight > 0");
}

// False without samples or when a weight is zero, negative, NaN or infinite, as happens when the
// interval has no positive length.
bool IMUConstraint::usable() const {
    if (!localImuData || localImuData->meas.size() == 0) return false;
    for (float w : {rotationWeight, translationWeight, velWeight})
        if (!(w > 0.0f) || !std::isfinite(w)) return false;
    return true;
}

void IMUConstraint::append(const IMUConstraint& imuConstraint) {
    // The intervals must meet exactly: a gap would leave time without samples, an overlap would
    // count motion twice.
    if (!(imuConstraint.t1_camTimeStamp == t2_camTimeStamp)) AR_REPORT("imuConstraint.t1_camTimeStamp == t2_camTimeStamp");
    const bool laterHas = imuConstraint.localImuData && imuConstraint.localImuData->meas.size() > 0;
    if (!localImuData) localImuData = makeIMUMeasurements();
    const bool thisHas = localImuData->meas.size() > 0;
    // Strictly later, so a sample sitting on the common border and present in both vectors is
    // reported as well.
    if (laterHas && thisHas &&
        !(imuConstraint.localImuData->meas.front().timestamp > localImuData->meas.back().timestamp))
        AR_REPORT("imuConstraint.localImuData->meas.front().timestamp > localImuData->meas.back().timestamp");
    const TimeStamp oldT2 = t2_camTimeStamp;
    // The end moves even when the later constraint brings no samples, and it must move before
    // setupWeights reads the duration.
    t2_camTimeStamp = imuConstraint.t2_camTimeStamp;
    if (laterHas) {
        auto& mine = localImuData->meas;
        const auto& theirs = imuConstraint.localImuData->meas;
        const size_t total = size_t(mine.size()) + size_t(theirs.size());
        // Resizes up front only when the total is more than twice the capacity; smaller growth is
        // left to push_back. With capacity 100, a total of 150 skips this and 250 takes it.
        if (total > 2 * size_t(mine.capacity())) mine.adjustBlock(unsigned(total));
        // Fixed before the loop: if both constraints share one sample vector, theirs grows with
        // each push_back and a live size would never be reached.
        const unsigned count = unsigned(theirs.size());
        for (unsigned i = 0; i < count; ++i) {
            // By value: with a shared sample vector the source may move while it grows.
            const IMUMeasurement m = theirs[i];
            mine.push_back(m);
        }
    }
    setupWeights();
    if (Logger::getInstance().getLevel() >= Logger::INFO)
        AR_LOG_INFO("Appended imuConstraints: t1 %.3fs, old t2 %.3fs, new t2 %.3fs, # meas %zu",
                    toSeconds(t1_camTimeStamp), toSeconds(oldT2), toSeconds(t2_camTimeStamp),
                    size_t(localImuData->meas.size()));
}

// The prefix is the start of the whole interval, not of the step, so all steps of one constraint
// carry the same time.
void IMUConstraint::logStep(const V3& alpha, float h) const {
    AR::Common::logMultilineString(timeText(t1_camTimeStamp) + " integrating a=" + AR::Math::to_string(alpha) +
                                       " dt = " + std::to_string(h),
                                   Logger::VERBOSE);
}

void IMUConstraint::logPrediction(const V3& vel1, const V3& vel2) const {
    AR::Common::logMultilineString(timeText(t1_camTimeStamp) + " v1_p   =" + AR::Math::to_string(vel1),
                                   Logger::VERBOSE);
    AR::Common::logMultilineString(timeText(t1_camTimeStamp) + " v2_pred=" + AR::Math::to_string(vel2),
                                   Logger::VERBOSE);
}

// ------------------------------------------------------------------ pre-integrated

PreintIMUConstraint::PreintIMUConstraint(const IMUMeasVecPtr& data, TimeStamp t1, TimeStamp t2,
                                         const IMUManager& manager, const IMUParams<SFType>& imuParams,
                                         const IMUParamSet& set)
    : IMUConstraint(data, t1, t2, manager, imuParams, set) {
    // Runs after the base constructor because it reads the parameters and the parameter set stored
    // there.
    reintegrate();
}

// Packs the current biases into the layout of setupIndices and recomputes all three deltas. They
// stay tied to the biases read here until the next call.
void PreintIMUConstraint::reintegrate() {
    // Entries of a disabled group stay unread: integrateImuOnly takes that
    // group from the parameters.
    Params x(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    for (int k = 0; k < 3; ++k) {
        if (paramSet.optimizeAbias) x[paramSet.abiasOffset + k] = params.getAbias()[k];
        if (paramSet.optimizeWbias) x[paramSet.wbiasOffset + k] = params.getWbias()[k];
    }
    integrateImuOnly(x, dR_preint_b, dv_preint_b, dp_preint_b);
}

// The residual has 15 rows: 0 to 8 for the rotation matrix entries, 9 to 11 for velocity, 12 to 14
// for position. Pose Jacobians have translation in columns 0 to 2 and rotation in 3 to 5, for a
// small motion applied on the left of the pose. A null Jacobian pointer means that block is not
// wanted.
void PreintIMUConstraint::evaluate(Residual& r, const OptimizablePose& pose1, const OptimizablePose& pose2,
                                   const V3& vel1, const V3& vel2, Jacobian6* jPose1, Jacobian6* jPose2,
                                   Jacobian3* jVel1, Jacobian3* jVel2) const {
    OptimizablePose P;
    V3 velPred;
    integrate(static_cast<const AR::Math::Vector<float, 6>*>(nullptr), pose1.inverse(), vel1, P, velPred);
    computeResidual(r, pose2, P, vel2, velPred);
    // Callers that need only the residual stop here and skip the matrix products.
    if (!jPose1 && !jPose2 && !jVel1 && !jVel2) return;

    const float wR = rotationWeight, wv = velWeight, wp = translationWeight, dt = duration();
    const Mat3 R1t = pose1.rotation().matrix().T();
    const Mat3& R2 = pose2.rotation().matrix();
    const V3& t2 = pose2.translation();
    const Mat3& Rhat = P.rotation().matrix();
    const Mat3& dR = dR_preint_b.matrix();
    // Writes a 3 x 3 block M (times s) at rows 3 row0.., column col of J, or
    // the nine entries of M row by row into one column.
    const auto putBlock = [](auto& J, int row0, int col0, const Mat3& M, float s) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) J(row0 + i, col0 + j) = M(i, j) * s;
    };
    // Entry (i, j) lands in row 3 * i + j, so (1, 2) goes to row 5; the residual must flatten its
    // rotation part in the same order.
    const auto putColumn9 = [](auto& J, int col, const Mat3& M, float s) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) J(3 * i + j, col) = M(i, j) * s;
    };
    const auto putColumn3 = [](auto& J, int row0, int col, const V3& v, float s) {
        for (int i = 0; i < 3; ++i) J(row0 + i, col) = v[i] * s;
    };
    const auto zero = [](auto& J) {
        for (int i = 0; i < int(J.rows()); ++i)
            for (int j = 0; j < int(J.cols()); ++j) J(i, j) = 0.0f;
    };
    if (jPose1) {
        // Cleared first because only the non-zero blocks are written below.
        zero(*jPose1);
        putBlock(*jPose1, 12, 0, R1t, -wp);
        // The second translation carried through the pre-integrated motion, before the first
        // pose's inverse rotation. Turning the first pose swings this point, hence its use in the
        // position rows.
        const V3 lever = dR * t2 + dp_preint_b;
        for (int k = 0; k < 3; ++k) {
            const Mat3 R1tG = R1t * rotationGenerator(k);
            putColumn9(*jPose1, 3 + k, R1tG * dR * R2, -wR);
            // Positive although the pose enters inverted: the prediction is subtracted from vel2,
            // and the two minus signs cancel.
            putColumn3(*jPose1, 9, 3 + k, R1tG * dv_preint_b, wv);
            putColumn3(*jPose1, 12, 3 + k, R1tG * lever, -wp);
        }
    }
    if (jPose2) {
        zero(*jPose2);
        putBlock(*jPose2, 12, 0, Rhat, wp);
        for (int k = 0; k < 3; ++k) {
            const Mat3 RhatG = Rhat * rotationGenerator(k);
            putColumn9(*jPose2, 3 + k, RhatG * R2, wR);
            putColumn3(*jPose2, 12, 3 + k, RhatG * t2, wp);
        }
    }
    const Mat3 I(AR::Math::IdentityMatrix(3));
    if (jVel1) {
        zero(*jVel1);
        putBlock(*jVel1, 9, 0, I, -wv);
        // The first velocity moves the predicted position by velocity times duration; with wp 4
        // and dt 0.5 the diagonal is 2.
        putBlock(*jVel1, 12, 0, I, wp * dt);
    }
    if (jVel2) {
        zero(*jVel2);
        // The second velocity appears only in the velocity rows, so the position rows stay zero.
        putBlock(*jVel2, 9, 0, I, wv);
    }
}

void PreintIMUConstraint::append(const IMUConstraint& imuConstraint) {
    // Both sets of deltas and the later duration are copied before anything is changed, so the
    // composition below works on the old values even if the argument is this object.
    const AR::Math::SO3<float> Ra = dR_preint_b;
    const V3 va = dv_preint_b, pa = dp_preint_b;
    const AR::Math::SO3<float> Rb = imuConstraint.dR_preint_b;
    const V3 vb = imuConstraint.dv_preint_b, pb = imuConstraint.dp_preint_b;
    const float Tb = imuConstraint.duration();
    IMUConstraint::append(imuConstraint);
    dR_preint_b = Ra * Rb;
    dv_preint_b = va + Ra.matrix() * vb;
    // The velocity gained in the first part carries on through the second. With Ra the identity
    // and, along one axis, pa 0.2, va 1, Tb 0.5 and pb 0.1, the result is 0.2 + 0.5 + 0.1 = 0.8.
    dp_preint_b = pa + va * Tb + Ra.matrix() * pb;
}

} // namespace New6DOF
