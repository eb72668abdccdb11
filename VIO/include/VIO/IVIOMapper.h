// The filter tracker's view of its mapping bridge and of its relocaliser:
// what the sensor-fusion core calls on them. The bridge's adapters implement
// these; the core holds them by pointer and may run without either.
#pragma once

#include "Common/VIO/AnchorPoint.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/VIOTypes.h"
#include "VIO/StateManager.h"

#include "AR/Common/UUID.h"

#include <cstdint>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

class ImgPyramids;
class SensorFusionParameters;

class IVIOMapper {
public:
    virtual ~IVIOMapper() = default;

    // False on failure.
    virtual bool init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
                      const AR::Common::ConfigNode& config) = 0;
    virtual void reset() = 0;
    virtual void resetIMUPreintegrator() = 0;

    virtual bool isSourceMapInitialized() const = 0;
    // Map features tracked in one camera image, and in the whole frame.
    virtual int countTracked(const FrameId& frameId) const = 0;
    virtual int countTracked(const ImgPyramids& pyramids) const = 0;

    // The new anchor's id, or an invalid id without a usable map or at the anchor limit.
    virtual AR::Common::UUID addAnchor(const SE3Pose& pose) = 0;
    virtual bool removeAnchor(const AR::Common::UUID& id) = 0;
    virtual const AnchorPoint* getAnchorData(uint32_t& count) const = 0;
    // Copies at most maxPoints map points, sets numPoints and revision.
    virtual bool getPointCloud(PointCloud& cloud) = 0;
};

class IVIORelocator {
public:
    // 0 success; 1 and 2 are the two ways a relocalisation does not succeed.
    enum Result : int32_t { SUCCESS = 0, FAILED = 1, FAILED_OTHER = 2 };

    virtual ~IVIORelocator() = default;

    virtual bool init(const SensorFusionParameters& params, const StateManager::Rig& rig,
                      const AR::Common::ConfigNode& config) = 0;
    // Clears the pending relocalisation.
    virtual void reset() = 0;
    // 0 without a relocaliser map.
    virtual int getNumKeyframes() const = 0;
};

} // namespace VIO
