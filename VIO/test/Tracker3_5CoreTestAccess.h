// What the Tracker 3.5 back-end's tests reach inside it.
#pragma once

#include "Tracker3_5/Tracker3_5Core.h"

namespace VIO {

struct Tracker3_5CoreTestAccess {
    using Core = Tracker3_5Core;
    using StateType = Core::Tracker3P5StateType;

    static StateType state(const Core& c) { return c.tracker3P5State.load(); }
    static void setState(Core& c, StateType s) { c.tracker3P5State.store(s); }
    static ResetState& resetState(Core& c) { return c.mResetState; }
    static SensorFusionParameters& parameters(Core& c) { return c.mParameters; }
    static MapperInterface* mapperInterface(Core& c) { return c.mMapperInterface.get(); }
    static bool hasPostTrackHandler(const Core& c) { return c.mPostTrackHandler != nullptr; }
    static PropHighRatePose& highRatePose(Core& c) { return *c.mPropHighRatePose; }
    static SensorProcessor& sensorProcessor(Core& c) { return c.mSensorProcessor; }
    static DetectZVFromIMU& detectZVFromIMU(Core& c) { return c.mDetectZVFromIMU; }
    static Results& results(Core& c) { return c.mResults; }
    static GravityFilter& gravityFilter(Core& c) { return c.mGravityFilter; }
    static bool stoppedTrackingFromMap(const Core& c) { return c.mStoppedTrackingFromMap; }
    static const FullStereoCameraCalibration& cameras(const Core& c) { return c.mCameras; }
    static size_t numTasksPerCamera(const Core& c) { return c.mTasksPerCamera.size(); }
    static size_t numFeatureRecords(const Core& c) { return c.mFeaturesDataVIOtoSLAM.size(); }

    // Map services and the debug scene.
    static std::shared_ptr<MapperInterface>& mapper(Core& c) { return c.mMapperInterface; }
    static MapperData& mapperData(Core& c) { return c.mapperData; }
    static FILE*& jsonFile(Core& c) { return c.mJSONFile; }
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
