// The hardware matching engine's interface. Detectors, trackers and stereo
// matchers accept and keep a pointer to one; no engine exists on this host,
// so the factory gives none and the software paths run.
#pragma once

namespace AR {
namespace Common {
class ConfigNode;
} // namespace Common
} // namespace AR

namespace Ilmo {

class IlmoInterface {
public:
    virtual ~IlmoInterface() = default;
    // Non-zero while the engine is in an error state.
    virtual int getErrorStatus() const { return 0; }
    // Converts the frame's input images for the engine (0: the default converter).
    virtual void runZeltConverter(int) {}
};

class IlmoInterfaceFactory {
public:
    // The engine for the configuration node; null: no engine on this platform.
    static IlmoInterface* create(const AR::Common::ConfigNode& config);
};

} // namespace Ilmo
