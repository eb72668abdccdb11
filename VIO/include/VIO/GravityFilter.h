// Alignment of the tracker's output frame with a configured gravity direction.
// While the device is nearly still the filter's gravity estimates are
// collected; the rotation that turns their robust mean onto the target is
// applied at once or, while the device moves, in small steps hidden in the
// motion. The camera thread feeds it; output paths read the applied rotation.
#pragma once

#include "Common/VIO/PointCloud.h"
#include "VIO/State.h"

#include <deque>
#include <mutex>

namespace VIO {

class SensorFusionParameters;

class GravityFilter {
public:
    static constexpr int MAX_SIZE = 100;

    void setParameters(const SensorFusionParameters* params) { parameters = params; }
    // A unit vector.
    void setTargetDirection(const V3& direction) { targetDirection = direction; }
    // No first sample, identity applied; target and parameters stay.
    void reset();

    // A zero or non-finite gravity estimate is refused with an error line.
    void updateAlignment(const V3& gravity, const V3& velocity, const V3& angularVelocity, const V3& gravityVariance);
    void addSample(const V3& sample);
    // The samples so far dropped for one gravity estimate, and the alignment
    // taken from it at once (the first sample's reference stays): for an
    // owner that finds them taken while the device accelerated. A zero or
    // non-finite estimate is refused with an error line, nothing changed.
    void replaceSamples(const V3& gravity);
    void transformGravitySamplesInFilter(const SO3Pose& rotation);
    SO3Pose getAlignment() const;

    // The map frame and the output frame differ by the alignment, a rotation
    // about the origin. Each call reads the alignment once.
    SE3Pose toOutputFrame(const SE3Pose& mapPose) const;
    SE3Pose toMapFrame(const SE3Pose& outputPose) const;
    // Turns the cloud's positions into the output frame. A count beyond the
    // caller's room, or with no room at all, is cut down to what the room holds.
    void toOutputFrame(PointCloud& cloud) const;

    SO3Pose getAlignmentNew() const;
    const V3& getInitialGravityDir() const { return initialGravityDir_s; }
    const V3& getTargetDirection() const { return targetDirection; }
    size_t numSamples() const { return data.size(); }

private:
    // Called with the mutex held.
    void applyIncrementalCorrection();
    M3x3 alignmentFromMean(const V3& mean) const;

    V3 targetDirection;
    V3 initialGravityDir_s;
    M3x3 initialGravityAlignmentTransform = M3x3(AR::Math::IdentityMatrix(3));
    M3x3 alignmentRotation = M3x3(AR::Math::IdentityMatrix(3));
    mutable std::mutex mutex;
    M3x3 alignmentRotationNew = M3x3(AR::Math::IdentityMatrix(3));
    std::deque<V3> data;
    const SensorFusionParameters* parameters = nullptr;
};

} // namespace VIO
