// New6DOF::Map: the back-end's map: its components by id, the active one
// (which the tracker adds keyframes to) and the relation between two
// components that loop-closure detection found (the relocation record).
// A new component is started at every tracker restart; old ones stay for
// relocation and loop closure until cleanupOldComponents erases them.
//
// Component ids come from one class-wide counter (Map::id: the newest id),
// so they never repeat, across map instances too. Changed on the tracking
// thread; background tasks hold components between setup and finish.
#pragma once

#include "New6DOF/IMUManager.h"
#include "New6DOF/MapComponent.h"

#include "AR/Common/FlatMap.h"

#include <memory>

namespace New6DOF {

// componentId1: the older component; componentId2: the one active when the
// relation was found; pose: between the two (identity when unset).
struct RegisteredComponents {
    int componentId1 = -1;
    int componentId2 = -1;
    OptimizablePose pose;
    // The pose's translation is in metres (the keyframes' depths scaled
    // it); false: a direction or none, only the rotation relates the frames.
    bool metricTranslation = false;

    bool isInit() const { return componentId1 >= 0 && componentId2 >= 0; }
    void reset() { *this = RegisteredComponents(); }
};

class Map {
public:
    explicit Map(const New6DOFParams& params) : params(params) {}

    // A new component with the next id becomes the active one; the previous
    // stays among the components.
    MapComponentPtr addNewMapComponent(const IMUManager& imuManager);
    // The relation's older component when one is stored and still present,
    // else the active component.
    const MapComponentPtr& getCandidateMapComp() const;
    // Stores a relation found for the newest component; one found for a
    // component that is no longer the newest is dropped (DEBUG).
    void setReloPose(const RegisteredComponents& registeredComp);
    const RegisteredComponents& getReloPose() const { return registeredComponent; }
    void resetReloPose() { registeredComponent.reset(); }
    // The component of that id, or null.
    MapComponentPtr getComponent(int componentId) const;
    // Makes an existing component the active one.
    void setActiveMapComp(const MapComponentPtr& component) { activeComponent = component; }
    const MapComponentPtr& getActiveMapComp() const { return activeComponent; }
    size_t numComponents() const { return components.size(); }

    // Bounds the active component, then erases or trims the old ones.
    void manageOldMap(const Cameras& cameras, TrackerCoreStatistics& stats, ExportMap* exportMap);
    void cleanupOldComponents(const Cameras& cameras, ExportMap* exportMap);
    void logFinalComponentStats(TrackerCoreStatistics& stats) const;

    // The newest component id handed out (0 before the first).
    static int lastComponentId();

    AR::Common::FlatMap<int, MapComponentPtr> components;
    const New6DOFParams& params;

private:
    MapComponentPtr activeComponent;
    RegisteredComponents registeredComponent;
};

} // namespace New6DOF
