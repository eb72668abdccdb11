// A sensor-fusion core initialised on the scene generator's stereo rig with
// the scripted mapper and relocaliser of FakeMapper.h behind it (either may be
// left out), and flat grey frames as its pyramids: for tests that drive the
// update finish, the relocalisation state machine, the scene and the JSON log
// step by step through SensorFusionCoreTestAccess.
#pragma once

#include "FakeMapper.h"
#include "SensorFusionCoreTestAccess.h"

#include "VIO/VIOMapping.h"

#include "AR/Common/ConfigNode.h"
#include "AR/SceneGen/Rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace VIO {
namespace Testing {

using Access = SensorFusionCoreTestAccess;

class FakesCore {
public:
    static constexpr int W = 64;
    static constexpr int H = 48;

    struct Options {
        bool mapper = true;
        bool relocator = true;
        std::string sfConfig;  // more keys inside <SFConfig>
    };
    using MapperFactory = std::function<std::unique_ptr<IVIOMapper>(VIOMapping&)>;

    // slamMapper, when given, replaces the scripted SLAM mapper (`mapper` then stays null).
    explicit FakesCore(const Options& options, const MapperFactory& slamMapper = MapperFactory()) {
        mSavedFactories = getMappingFactories();
        MappingFactories factories;
        factories.slamMapper = [this](VIOMapping&) {
            auto m = std::make_unique<testing::FakeMapper>();
            mapper = m.get();
            return std::unique_ptr<IVIOMapper>(std::move(m));
        };
        if (slamMapper) factories.slamMapper = slamMapper;
        factories.slamRelocator = [this](VIOMapping&) {
            auto r = std::make_unique<testing::FakeRelocator>();
            relocator = r.get();
            return std::unique_ptr<IVIORelocator>(std::move(r));
        };
        setMappingFactories(factories);

        const std::string xml = std::string("<Root><SFConfig><SliceMapping enabled=\"") +
                                (options.mapper ? "true" : "false") + "\"/><Relocator enabled=\"" +
                                (options.relocator ? "true" : "false") + "\" asynchronousMode=\"false\"/>" +
                                options.sfConfig + "</SFConfig></Root>";
        AR::Common::ConfigNode config;
        EXPECT_TRUE(config.setFromXMLString(xml.c_str()));
        AR::SceneGen::RigConfig rigConfig;
        rigConfig.width = W;
        rigConfig.height = H;
        EXPECT_TRUE(AR::SceneGen::makeRig(rigConfig, rig));
        CalibrationResult calibration;
        calibration.setCameraCalibration(rig);
        const AR::CV::CamImageId ids[2] = {rig[0].getCamId(), rig[1].getCamId()};
        core = std::make_unique<SensorFusionCore>();
        initialised = core->init(config, calibration, TrackerInterface::CamIdView(ids, 2), nullptr);
        EXPECT_TRUE(initialised);
        setFrame(128);
    }
    ~FakesCore() {
        core.reset();
        setMappingFactories(mSavedFactories);
    }
    FakesCore(const FakesCore&) = delete;
    FakesCore& operator=(const FakesCore&) = delete;

    // Both cameras see a uniform grey image at the next frame time; the frame
    // clock advances to it.
    void setFrame(unsigned char grey) {
        t += 33333333;
        ImgPtrVector v;
        TaskPerCameraVector tasks;
        for (int c = 0; c < 2; ++c) {
            images[c] = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(W, H), grey);
            images[c]->setCamId(rig[uint32_t(c)].getCamId());
            images[c]->setDataTimestamp(t);
            v.mImages.push_back(images[c].get());
            tasks.push_back({c, 1, true, true, true});
        }
        Access::pyramids(*core).setImages(v, tasks, true);
        FrameTime& clock = Access::frameTime(*core);
        if (clock.mFrameIdx < 0)
            clock.setFirstFrameTime(t);
        else
            clock.newFrameUpdate(t);
    }

    // One update finish on a new frame.
    TrackingStatus finish(bool stationary = false) {
        setFrame(128);
        TrackingStatus status;
        Access::updateFinish(*core, status, stationary);
        return status;
    }

    FullStereoCameraCalibration rig{AR::CV::CalibrationInfo()};
    std::unique_ptr<SensorFusionCore> core;
    testing::FakeMapper* mapper = nullptr;
    testing::FakeRelocator* relocator = nullptr;
    bool initialised = false;
    int64_t t = 1000000000;  // ns
    std::unique_ptr<AR::CV::Image8> images[2];

private:
    MappingFactories mSavedFactories;
};

// R_x(90 deg), which takes y onto z and z onto -y.
inline M3x3 rotX90() {
    M3x3 r;
    r(0, 0) = 1.0f;
    r(1, 2) = -1.0f;
    r(2, 1) = 1.0f;
    return r;
}

// The gravity filter's first sample along +y with +z as the target: its
// alignment becomes rotX90().
inline void alignQuarterTurnAboutX(SensorFusionCore& core) {
    GravityFilter& gf = Access::gravityFilter(core);
    gf.setTargetDirection(V3(0.0f, 0.0f, 1.0f));
    gf.updateAlignment(V3(0.0f, 9.81f, 0.0f), V3(), V3(), V3());
}

inline void expectNear(const V3& a, const V3& b, float tol = 1e-5f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a(i), b(i), tol) << i;
}
inline void expectNear(const M3x3& a, const M3x3& b, float tol = 1e-5f) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

} // namespace Testing
} // namespace VIO
