/*
 * Keeps the rotation that carries map coordinates into an output frame in which gravity points
 * along targetDirection. Gravity samples collect in the window data, their mean gives the goal
 * alignmentRotationNew, and alignmentRotation, the value handed out, follows the goal by a jump or
 * in small steps. The mutex guards both rotations and initialGravityDir_s but not data, so the
 * methods that feed or rotate samples must not run at the same time. A first sample has to arrive
 * before getAlignment or the frame conversions are called.
 */
#include "VIO/GravityFilter.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include "tracker_6dof.h"
#include "AR/Math/DirectionMean.h"

#include <algorithm>
#include <cmath>

namespace VIO {

namespace {

M3x3 expSO3(const V3& w) { return SO3Pose::exp(w).matrix(); }

// The comparison is exact, without tolerance. reset writes the exact identity, and updateAlignment
// takes that as the sign to jump straight to the goal.
bool isIdentity(const M3x3& r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (r(i, j) != (i == j ? 1.0f : 0.0f)) return false;
    return true;
}

// A zero or non-finite gravity estimate, with an error line.
bool refused(const V3& g) {
    // Zero has to be kept out because a zero initialGravityDir_s means that no sample has arrived
    // yet.
    if (!AR::Math::isZero(g) && std::isfinite(g(0)) && std::isfinite(g(1)) && std::isfinite(g(2))) return false;
    AR_LOG_ERROR("GravityFilter: gravity sample refused (zero or not finite): %f %f %f", double(g(0)), double(g(1)),
                 double(g(2)));
    return true;
}

} // namespace

// With initialGravityDir_s back at zero, the next sample counts as the first one and fixes a new
// reference. alignmentRotationNew keeps its value until that sample arrives.
void GravityFilter::reset() {
    data.clear();
    // getAlignment checks the first sample from the caller's thread.
    std::lock_guard<std::mutex> lock(mutex);
    initialGravityDir_s = V3();
    alignmentRotation = M3x3(AR::Math::IdentityMatrix(3));
}

// Works in two turns: mean onto the first sample's direction, then that direction onto the target.
// If mean equals the first sample, the inner turn is the identity and the initial transform comes
// out.
M3x3 GravityFilter::alignmentFromMean(const V3& mean) const {
    return M3x3(initialGravityAlignmentTransform * expSO3(AR::Math::makeso3FromTo(mean, initialGravityDir_s)));
}

void GravityFilter::addSample(const V3& s) {
    if (AR::Math::isZero(initialGravityDir_s)) {
        {
            // Only this write needs the lock. The read above runs on the thread that feeds
            // samples, which is also the one that writes.
            std::lock_guard<std::mutex> lock(mutex);
            initialGravityDir_s = s;
        }
        initialGravityAlignmentTransform = expSO3(AR::Math::makeso3FromTo(s, targetDirection));
        // For unit vectors a squared distance of 1e-3 is an angle of about 1.8 degrees. A miss is
        // logged and the sample is still used.
        if (!(AR::Math::squaredNorm(V3(initialGravityAlignmentTransform * AR::Math::unit(initialGravityDir_s)) -
                                    targetDirection) < SFType(1e-3)))
            AR::Common::logError("AR::Math::squaredNorm(initialGravityAlignmentTransform * "
                                 "AR::Math::unit(initialGravityDir_s) - targetDirection) < SFType(1e-3)",
                                 __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    data.push_back(s);
    if (int(data.size()) > MAX_SIZE) data.pop_front();
    AR_ASSERT(!data.empty());
    AR_ASSERT(data.size() <= size_t(MAX_SIZE));
    const V3 gravityDirection = AR::Math::L1_direction_mean(data.begin(), data.end(), 10);
    const M3x3 next = alignmentFromMean(gravityDirection);
    {
        // The mean is worked out before the lock is taken, so readers wait for one assignment
        // only.
        std::lock_guard<std::mutex> lock(mutex);
        alignmentRotationNew = next;
    }
    if (!(AR::Math::squaredNorm(V3(next * AR::Math::unit(gravityDirection)) - targetDirection) < SFType(1e-3)))
        AR::Common::logError("AR::Math::squaredNorm(alignmentRotationNew * AR::Math::unit(gravityDirection) - "
                             "targetDirection) < SFType(1e-3)",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

void GravityFilter::updateAlignment(const V3& g, const V3& v, const V3& w, const V3& var) {
    if (!AR_CHECK(parameters != nullptr)) return;
    if (refused(g)) return;
    const auto& p = parameters->GravityFilter;
    const float speed = AR::Math::length(v);
    // A sample taken in motion is skipped unless the window is empty, because the mean needs at
    // least one entry.
    if (speed < p.staticThr || data.empty()) addSample(g);
    // addSample locks the same non-recursive mutex, so taking the lock any earlier would deadlock.
    std::lock_guard<std::mutex> lock(mutex);
    const float maxVar = std::max(std::fabs(var(0)), std::max(std::fabs(var(1)), std::fabs(var(2))));
    // The jump is for the first alignment after a reset or a large variance on any axis. Otherwise
    // the correction advances only during motion, and at rest the handed-out rotation holds still.
    if (isIdentity(alignmentRotation) || maxVar > p.minGravityVarThreshForOneShotUpdate)
        alignmentRotation = alignmentRotationNew;
    else if (speed > p.velocityThr || AR::Math::length(w) > p.angVelocityThr)
        applyIncrementalCorrection();
}

// The caller holds the mutex. With a rotationStep of 0.01 and a gap of 0.035, three calls turn by
// 0.01 each and the fourth, with 0.005 left, lands exactly on the goal.
void GravityFilter::applyIncrementalCorrection() {
    V3 axis;
    float angle = 0.0f;
    AR::Math::matrix2AxisAngle(M3x3(alignmentRotationNew * alignmentRotation.T()), axis, angle);
    const float step = parameters->GravityFilter.rotationStep;
    if (angle <= step)
        alignmentRotation = alignmentRotationNew;
    else
        alignmentRotation = M3x3(expSO3(V3(axis * step)) * alignmentRotation);
}

void GravityFilter::replaceSamples(const V3& g) {
    if (refused(g)) return;
    if (AR::Math::isZero(initialGravityDir_s)) {
        // Only addSample sets the reference direction and the initial transform that
        // alignmentFromMean needs below.
        addSample(g);
    } else {
        data.clear();
        data.push_back(g);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Both rotations get the same value, so no gradual correction is left over.
    alignmentRotation = alignmentRotationNew = alignmentFromMean(g);
}

void GravityFilter::transformGravitySamplesInFilter(const SO3Pose& rotation) {
    if (data.empty()) return;  // nothing to re-express, no mean to align to
    // initialGravityDir_s stays as it is, since alignmentFromMean turns any mean onto it.
    for (V3& s : data) s = V3(rotation.matrix() * s);
    const V3 gravityDirection = AR::Math::L1_direction_mean(data.begin(), data.end(), 10);
    std::lock_guard<std::mutex> lock(mutex);
    alignmentRotation = alignmentRotationNew = alignmentFromMean(gravityDirection);
    if (!(AR::Math::squaredNorm(V3(alignmentRotation * AR::Math::unit(gravityDirection)) - targetDirection) <
          SFType(1e-3)))
        AR::Common::logError("AR::Math::squaredNorm(alignmentRotation * AR::Math::unit(gravityDirection) - "
                             "targetDirection) < SFType(1e-3)",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

SO3Pose GravityFilter::getAlignment() const {
    AR_ASSERT(parameters != nullptr);
    AR_ASSERT(!AR::Math::isZero(targetDirection));
    std::lock_guard<std::mutex> lock(mutex);
    AR_ASSERT(!AR::Math::isZero(initialGravityDir_s));
    return SO3Pose(alignmentRotation, AR::Math::detail::NoEnforce());
}

SE3Pose GravityFilter::toOutputFrame(const SE3Pose& mapPose) const {
    // One copy serves rotation and translation, so an update from another thread cannot mix two
    // alignments in one pose.
    const M3x3 a = getAlignment().matrix();
    return SE3Pose(SO3Pose(M3x3(a * mapPose.rotation().matrix()), AR::Math::detail::NoEnforce()),
                   V3(a * mapPose.translation()));
}

SE3Pose GravityFilter::toMapFrame(const SE3Pose& outputPose) const {
    // The transpose of a rotation is its inverse, so this undoes toOutputFrame as long as the
    // alignment has not changed in between.
    const M3x3 aT = getAlignment().matrix().T();
    return SE3Pose(SO3Pose(M3x3(aT * outputPose.rotation().matrix()), AR::Math::detail::NoEnforce()),
                   V3(aT * outputPose.translation()));
}

void GravityFilter::toOutputFrame(PointCloud& cloud) const {
    if (cloud.points == nullptr) cloud.numPoints = 0;
    if (cloud.numPoints > cloud.maxPoints) cloud.numPoints = cloud.maxPoints;
    // An empty cloud returns before getAlignment, so it does not need a first gravity sample.
    if (cloud.numPoints == 0) return;
    const M3x3 a = getAlignment().matrix();
    for (uint32_t i = 0; i < cloud.numPoints; ++i) {
        float* p = cloud.points[i].translation;
        // All three inputs are read before any is overwritten, because each output component
        // depends on all of them.
        const V3 aligned(a * V3(p[0], p[1], p[2]));
        for (int k = 0; k < 3; ++k) p[k] = aligned(k);
    }
}

SO3Pose GravityFilter::getAlignmentNew() const {
    std::lock_guard<std::mutex> lock(mutex);
    return SO3Pose(alignmentRotationNew, AR::Math::detail::NoEnforce());
}

} // namespace VIO
