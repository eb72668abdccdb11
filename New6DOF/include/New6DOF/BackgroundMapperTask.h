// New6DOF::BackgroundMapperTask: work done on the mapper thread. Each task
// has its own setup (tracking side, mapper idle), then runAsync (mapper
// thread), then finish (tracking thread, the only step that writes map data).
#pragma once

namespace New6DOF {

class BackgroundMapperTask {
public:
    virtual void runAsync() = 0;
    virtual void finish() = 0;
    // Tracker frames the work may take before the deterministic tracker waits.
    virtual int estimateNumFrames() const = 0;
    virtual ~BackgroundMapperTask() = default;
};

} // namespace New6DOF
