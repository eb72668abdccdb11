#include "SLAM/KPI.h"

namespace SLAM {

void KPI::addMapCopyEvent(const MapCopyEvent& event) {
    mapCopyEventsMutex.lock();
    mapCopyEvents.push_back(event);
    mapCopyEventsMutex.unlock();
}

AR::Common::Vector<MapCopyEvent> KPI::getMapCopyEvents() const {
    mapCopyEventsMutex.lock();
    const AR::Common::Vector<MapCopyEvent> events(mapCopyEvents);
    mapCopyEventsMutex.unlock();
    return events;
}

} // namespace SLAM
