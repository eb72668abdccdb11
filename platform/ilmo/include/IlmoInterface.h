// The hardware matching engine's interface. Detectors, trackers and stereo
// matchers accept and keep a pointer to one; no engine exists on this host,
// so the factory gives none and the software paths run.
#pragma once

#include <cstddef>

namespace AR {
namespace Common {
class ConfigNode;
} // namespace Common
} // namespace AR

namespace VIO {
class SensorFusionParameters;
class ImgPyramids;
struct TaskPerCamera;
} // namespace VIO

namespace Ilmo {

class IlmoInterface {
public:
    virtual ~IlmoInterface() = default;

    // Brings the engine up for images of width x height, on one camera or two;
    // it reads the parameters' TarqConfig section. False: the engine is unusable.
    virtual bool init(bool stereo, const VIO::SensorFusionParameters& parameters, int width, int height) = 0;
    // Lets the engine build the pyramids of the listed camera tasks with the
    // given number of octaves. False: the pyramids cannot be built by the engine.
    virtual bool setupPyramidsForTARQ(const VIO::TaskPerCamera* tasks, size_t numTasks, VIO::ImgPyramids& pyramids,
                                      int octaves) = 0;
};

class IlmoInterfaceFactory {
public:
    // The engine for the configuration node; null: no engine on this platform.
    static IlmoInterface* create(const AR::Common::ConfigNode& config);
};

} // namespace Ilmo
