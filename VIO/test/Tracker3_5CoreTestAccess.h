// Test access to the Tracker 3.5 back-end's members and private steps (the
// class names this struct its friend). One definition for every test program.
#pragma once

#include "Tracker3_5/Tracker3_5Core.h"

namespace VIO {

struct Tracker3_5CoreTestAccess {
    using Core = Tracker3_5Core;

    static SensorFusionParameters& parameters(Core& c) { return c.mParameters; }
    static std::shared_ptr<MapperInterface>& mapper(Core& c) { return c.mMapperInterface; }
    static std::atomic<Core::Tracker3P5StateType>& state(Core& c) { return c.tracker3P5State; }
    static GravityFilter& gravityFilter(Core& c) { return c.mGravityFilter; }
    static MapperData& mapperData(Core& c) { return c.mapperData; }
    static FILE*& jsonFile(Core& c) { return c.mJSONFile; }
    static FullStereoCameraCalibration& cameras(Core& c) { return c.mCameras; }
    static MapPointFeatureManager& features(Core& c) { return c.mMapPointFeatureManager; }
    static std::unordered_map<AR::Common::UUID, AR::Math::SE3<float>, AR::Common::UUIDHash>& createdAnchors(Core& c) {
        return c.mCreatedAnchors;
    }
    static std::vector<AR::Common::UUID>& removedAnchors(Core& c) { return c.mRemovedAnchors; }

    // The frame thread's side of the map services.
    static void retrieveMapperData(Core& c) { c.retrieveMapperDataForServices(); }
    static void setPoseValidity(Core& c, bool valid) { c.setPoseValidity(valid); }
};

} // namespace VIO
