// The default filter tracker ("3.2") end to end through the remote-call
// surface: the client stubs over the in-process transport into the real
// dispatcher, entry functions and command thread, on the generator's pan
// (yaw +-65 degrees, features leaving the view all the time) seen by a
// rolling-shutter rig with the filter's correction on, with the pose
// records as the application processor reads them turned into accuracy
// figures against the generator's truth.
#include "EndToEnd.h"
#include "RemoteFeeder.h"

#include "AR/Common/Logger.h"
#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "remote_clients.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;

constexpr double kDegree = 3.14159265358979 / 180.0;

// The rolling-shutter pan of the back-end's own end-to-end test (noisy, seed
// 1; 30 us between rows) through the remote-call surface. Limits as there
// (about twice the worst of three noise seeds).
TEST(RemoteCallEndToEnd, TracksTheRollingShutterPan) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "a long end-to-end run: the plain build runs it";
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 12.0;
    c.variant = AR::SceneGen::Variant::Noisy;
    c.supersample = 1;
    c.trajectory = AR::SceneGen::SequenceConfig::panTrajectory();
    c.rig.lineTime = 30e-6;
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;

    VIO::EndToEnd::VectorUnits units;
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    VIO::EndToEnd::Run run;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(VIO::EndToEnd::configXml("<Stateinit outputGravityDirection=\"0 0 -1\"/>"), device.xml),
                  1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    AR::Common::Testing::resetLogger();
    dsp_sdk_test::setMinLevel(0);

    // Every call answered; from the first tracked record on (during the
    // still start) every record tracked, without failure bits.
    ASSERT_GT(run.frames.size(), 300u);
    size_t first = 0;
    while (first < run.frames.size() && !run.frames[first].poseValid) ++first;
    ASSERT_LT(first, run.frames.size()) << "never bootstrapped";
    EXPECT_LT(run.frames[first].tNs, c.startNs + int64_t(2e9));
    for (size_t i = 0; i < run.frames.size(); ++i) {
        EXPECT_TRUE(run.frames[i].returned) << "frame " << i;
        if (i >= first) {
            EXPECT_TRUE(run.frames[i].poseValid) << "frame " << i;
            EXPECT_EQ(run.frames[i].failBits, 0u) << "frame " << i;
        }
    }
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(run, c.startNs + int64_t(2e9));
    std::printf("remote-call rolling-shutter pan: %zu valid frames, ATE %.4f m, drift %.4f /m over %zu segments, gravity %.3f deg, "
                "cameraupdate median %.1f p95 %.1f ms\n",
                f.validFrames, f.trajectory.ateRmse, f.trajectory.driftPerMetre, f.trajectory.segments,
                f.trajectory.maxGravityErrorRad / kDegree, f.medianMs, f.p95Ms);
    ASSERT_TRUE(f.trajectoryOk);
    EXPECT_GT(f.trajectory.segments, 0u);
    EXPECT_LT(f.trajectory.ateRmse, 0.006);
    EXPECT_LT(f.trajectory.driftPerMetre, 0.01);
    EXPECT_LT(f.trajectory.maxGravityErrorRad, 0.7 * kDegree);
}

} // namespace
