// SLAM::KPI: the mapper's record of key performance indicators. The mapping
// bridge that owns it hands it to the mapper; the mapper's threads append
// their events, each list under its own mutex. So far it keeps the events of
// map copies.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"

namespace SLAM {

// One copy of the source map into a tracker's map copy.
struct MapCopyEvent {
    const char* name = nullptr; // the copier's entry point, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;       // milliseconds, as the copier measures them
};

class KPI {
public:
    KPI() = default;
    KPI(const KPI&) = delete;
    KPI& operator=(const KPI&) = delete;

    // Any thread.
    void addMapCopyEvent(const MapCopyEvent& event);
    // The events collected so far, in order.
    AR::Common::Vector<MapCopyEvent> getMapCopyEvents() const;

private:
    AR::Common::Vector<MapCopyEvent> mapCopyEvents; // collecting
    mutable AR::Common::Mutex mapCopyEventsMutex;
};

} // namespace SLAM
