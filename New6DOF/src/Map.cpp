/*
 * Owns the map components by id and decides which of them is active, which is the candidate for
 * relocation and which are dropped. A new component becomes the active one while older ones stay
 * in the table. An accepted registration links an older component to the newest, and while it is
 * set that older component is protected from cleanup. Housekeeping treats the active component
 * first and then erases or trims the others.
 */
#include "New6DOF/Map.h"

#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/Logger.h"

#include <atomic>
#include <vector>

namespace New6DOF {

namespace {

// The newest component id of the process: ids never repeat, whichever map
// makes the component.
std::atomic<int>& componentCounter() {
    static std::atomic<int> id{0};
    return id;
}

bool debugOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG; }

} // namespace

int Map::lastComponentId() { return componentCounter().load(); }

MapComponentPtr Map::addNewMapComponent(const IMUManager& imuManager) {
    // fetch_add returns the value before the increment, so the first id is 1 and 0 is never given
    // to a component.
    const int id = componentCounter().fetch_add(1) + 1;
    auto component = std::make_shared<MapComponent>(id, imuManager.getInitParams(), params);
    activeComponent = component;
    components[id] = component;
    return component;
}

// Returns a reference into the table or to the active pointer, so it must not be kept across calls
// that change either.
const MapComponentPtr& Map::getCandidateMapComp() const {
    if (registeredComponent.isInit()) {
        auto it = components.find(registeredComponent.componentId1);
        if (it != components.end())
            return it->second;
    }
    return activeComponent;
}

MapComponentPtr Map::getComponent(int componentId) const {
    auto it = components.find(componentId);
    return it == components.end() ? nullptr : it->second;
}

void Map::setReloPose(const RegisteredComponents& registeredComp) {
    const int id = lastComponentId();
    // A registration names the component that was current when its search began. If the newest id
    // has moved on since, for example from 4 to 5, the result is dropped.
    if (registeredComp.componentId2 != id) {
        if (debugOn())
            AR_LOG_DEBUG("Active component has changed %d to %d during relocation.", registeredComp.componentId2, id);
        return;
    }
    // One registration is held at a time, so the previous one must be cleared before another is
    // set.
    AR_ASSERT(!registeredComponent.isInit());
    AR_ASSERT(registeredComp.isInit());
    AR_ASSERT(registeredComp.componentId1 != id);
    AR_ASSERT(registeredComp.componentId2 == id);
    registeredComponent = registeredComp;
}

void Map::manageOldMap(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap) {
    if (activeComponent)
        activeComponent->manageOldMap(cameras, stats, exportMap);
    cleanupOldComponents(cameras, exportMap);
}

void Map::cleanupOldComponents(const Cameras& cameras, ExportMap* exportMap) {
    std::vector<int> toErase;
    // By id, oldest first: the ids come from a counter of the process, so the
    // table's own order would change with the runs before.
    for (const auto& entry : AR::Common::entriesInKeyOrder(components)) {
        const MapComponentPtr& component = entry.second;
        if (!component || component == activeComponent)
            continue;
        if (registeredComponent.isInit() && component->id == registeredComponent.componentId1)
            continue;
        // Active keyframes are not counted, because a component that stays loses them in the other
        // branch; the test is on what would remain.
        if (component->numInactiveKeyframes() < size_t(params.Map.minComponentSize))
            toErase.push_back(entry.first);
        else
            component->clearActiveKeyframes(cameras, exportMap);
    }
    // Erasing waits until the walk is over, so the table does not change under it.
    for (int id : toErase) {
        auto it = components.find(id);
        if (it == components.end())
            continue;
        if (debugOn())
            AR_LOG_DEBUG("Erase component %d with %zu keyframes", id, it->second ? it->second->numKeyframes() : 0);
        components.erase(it);
    }
}

void Map::logFinalComponentStats(TrackerCoreStatistics& stats) const {
    for (const auto& entry : AR::Common::entriesInKeyOrder(components))
        if (entry.second)
            entry.second->logComponentStats(stats);
}

} // namespace New6DOF
