// The hardware matching engine's interface. Detectors, trackers and stereo
// matchers accept and keep a pointer to one; no engine exists on this host,
// so the factory gives none and the software paths run.
#pragma once

namespace Ilmo {

class IlmoInterface {
public:
    virtual ~IlmoInterface() = default;

    // Null: no engine on this platform.
    static IlmoInterface* create();
};

} // namespace Ilmo
