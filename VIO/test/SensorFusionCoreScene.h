// A sensor-fusion core on the scene generator's stereo rig in front of a
// textured wall 2 m away (TrackingScene), initialised from a configuration
// text, fed 1 kHz IMU pairs through imuUpdate and rendered frames through the
// pipeline's own first steps (pyramids, sensor hand-over, prediction).
#pragma once

#include "ImuSample.h"
#include "LogCapture.h"
#include "SensorFusionCoreTestAccess.h"
#include "TrackingScene.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

namespace VIO {
namespace Testing {

using Access = SensorFusionCoreTestAccess;
using AR::Common::Testing::LogCapture;

class CoreScene {
public:
    // Specific force at rest in the body (camera axes: y points down).
    static V3 restAccel() { return V3(0.0f, -9.81f, 0.0f); }

    // sfConfig goes inside <SFConfig>; the mapper and relocaliser stay off.
    explicit CoreScene(const std::string& sfConfig = "") {
        const std::string xml = "<Root><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>" +
                                sfConfig + "</SFConfig></Root>";
        AR::Common::ConfigNode config;
        EXPECT_TRUE(config.setFromXMLString(xml.c_str()));
        CalibrationResult calibration;
        calibration.setCameraCalibration(scene.rig);
        IMUCalibration imu;
        imu.tbc = V3(-0.05f, 0.0f, 0.0f);  // cam0 5 cm to the body's left, axes as the body's
        calibration.setImuCalibration(imu);
        const AR::CV::CamImageId ids[2] = {scene.rig[0].getCamId(), scene.rig[1].getCamId()};
        core = std::make_unique<SensorFusionCore>();
        initialised = core->init(config, calibration, TrackerInterface::CamIdView(ids, 2), nullptr);
        EXPECT_TRUE(initialised);
    }

    // seconds of 1 kHz pairs at rest from now on.
    void feedImu(double seconds) {
        const int n = int(seconds * 1000.0 + 0.5);
        for (int i = 0; i < n; ++i) {
            t += 1000000;
            HRpose pose;
            core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, restAccel(), 0), pose);
        }
    }

    // Renders the body pose at the current time in numCameras cameras (the
    // right slot stays empty with one) and runs setupPyramids, the sensor
    // processor's frame hand-over and the prediction. Returns stationary.
    bool frame(const AR::Math::SE3<double>& body, int numCameras = 2) {
        RenderedFrame& f = frames[next++ % 2];
        scene.render(body, t, f, numCameras);
        ImgPtrVector v;
        v.mImages.push_back(f.images[0].get());
        v.mImages.push_back(numCameras > 1 ? f.images[1].get() : nullptr);
        Access::setupPyramids(*core, v);
        Access::sensorProcessor(*core).initFrame(Access::ekf(*core), Access::resetState(*core),
                                                 Access::detectZVFromIMU(*core), t);
        // Without IMU samples the prediction fails; the steps after it still run here.
        bool stationary = false;
        Access::predict(*core, stationary);
        Access::ekf(*core).setFrameTimestamp(t);
        return stationary;
    }

    // Feeds still IMU for a second and bootstraps on a still frame.
    bool bootstrap() {
        feedImu(1.0);
        frame(TrackingScene::bodyPose(0, 0, 0));
        Access::bootstrapFilter(*core);
        return Access::stateVectorInitialized(*core);
    }

    VectorUnits units;  // the patch matcher's vector units
    // 4 x 4 rays a pixel: the filter steps need no sub-pixel edges.
    TrackingScene scene{4};
    std::unique_ptr<SensorFusionCore> core;
    bool initialised = false;
    int64_t t = 1000000000;  // ns

private:
    RenderedFrame frames[2];
    int next = 0;
};

} // namespace Testing
} // namespace VIO
