// The New6DOF back-end ("New6dof.enabled", made by the back-end factory) end
// to end on a rendered stereo + 1 kHz IMU sequence with known truth, in the
// descriptor mode (the default) and the patch-correlation mode; an IMU gap;
// a first frame that has no IMU yet.
#include "EndToEnd.h"

#include "TempDir.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using AR::SceneGen::Variant;
using VIO::EndToEnd::FrameResult;
using VIO::EndToEnd::Run;

const double kStill = 2.0;

int64_t at(const AR::SceneGen::SequenceConfig& c, double seconds) {
    return c.startNs + int64_t(std::llround(seconds * 1e9));
}

// Accuracy runs: 4 s of motion after the still start, with IMU noise and
// biases, so that the IMU alone drifts and the visual update must correct
// it. Fault runs: 2 s of noise-free motion.
AR::SceneGen::SequenceConfig sequence(double seconds = 4.0, Variant variant = Variant::NoiseFree) {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = seconds;
    c.variant = variant;
    c.supersample = 1;
    return c;
}

// Drops the IMU samples in [fromNs, toNs) before they reach the feeder.
class GapSink : public AR::SceneGen::SequenceSink {
public:
    GapSink(VIO::EndToEnd::Feeder& feeder, int64_t fromNs, int64_t toNs) : mFeeder(feeder), mFrom(fromNs), mTo(toNs) {}
    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        return mFeeder.frame(camera, tNs, image);
    }
    bool imu(const AR::SceneGen::ImuSample& s) override {
        return s.tNs >= mFrom && s.tNs < mTo ? true : mFeeder.imu(s);
    }
    bool groundTruth(const AR::SceneGen::GroundTruthState& g) override { return mFeeder.groundTruth(g); }

private:
    VIO::EndToEnd::Feeder& mFeeder;
    int64_t mFrom, mTo;
};

struct Outcome {
    Run run;
    VIO::EndToEnd::Figures figures;
    bool created = false;
};

// One run inside a scratch working directory (the back-end writes its JSON
// log and statistics relative to it), the New6dof element
// with `children` as its elements.
Outcome runSequence(const AR::SceneGen::SequenceConfig& c, const std::string& children, int64_t gapFromNs = 0,
                    int64_t gapToNs = 0) {
    Outcome out;
    VIO::EndToEnd::VectorUnits units;
    AR::Common::Testing::TempDir dir;
    char old[4096];
    EXPECT_NE(getcwd(old, sizeof(old)), nullptr);
    EXPECT_EQ(chdir(dir.path().c_str()), 0);
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    AR::Common::ConfigNode config;
    const std::string xml = "<Config><New6dof enabled=\"true\">" + children + "</New6dof></Config>";
    EXPECT_TRUE(config.setFromXMLString(xml.c_str())) << xml;
    AR::Common::Logger& logger = AR::Common::Logger::getInstance();
    const auto level = logger.getLevel();
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    logger.setLevel(AR::Common::Logger::ERROR);
    dsp_sdk_test::setMinLevel(1000);
    {
        auto tracker = TrackerInterface::HeadTrackerFactory::create(config, device.calibration, device.camIdView(),
                                                                    nullptr);
        out.created = tracker != nullptr;
        if (tracker) {
            VIO::EndToEnd::Feeder feeder(*tracker, device, out.run);
            GapSink sink(feeder, gapFromNs, gapToNs);
            EXPECT_TRUE(AR::SceneGen::generateSequence(c, sink));
            feeder.finish();
        }
    }
    logger.setLevel(level);
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, true);
    dsp_sdk_test::setMinLevel(0);
    EXPECT_EQ(chdir(old), 0);
    out.figures = VIO::EndToEnd::evaluate(out.run, at(c, kStill));
    return out;
}

void report(const char* name, const VIO::EndToEnd::Figures& f) {
    std::printf("%s: %zu valid frames, ATE %.4f m, drift %.4f /m, cameraUpdate median %.1f p95 %.1f max %.1f ms\n",
                name, f.validFrames, f.trajectory.ateRmse, f.trajectory.driftPerMetre, f.medianMs, f.p95Ms, f.maxMs);
}

// The detectors and extractors this host builds: the default keypoint
// detector and the relocaliser's descriptor need libraries that are not here.
// The output frame's up is the generator's +z (the back-end's own default is
// +x, which a yaw-only alignment to the truth cannot undo).
const char* const kDescriptorMode = "<IMU gravityDirection_s=\"0 0 1\"/><KeypointDetector kpDetector=\"0\"/>"
                                    "<Descriptor useNewRelocatorDescriptor=\"false\"/>";
const char* const kNCCMode = "<IMU gravityDirection_s=\"0 0 1\"/><NCC enabled=\"true\" useIlmo=\"false\"/>"
                             "<KeypointDetector kpDetector=\"0\"/>";

struct Case {
    const char* name;
    const char* children;
    double ate;
};
const Case kCases[] = {
    // ATE 21 cm (29 cm with the sliding-window update switched off, the IMU
    // alone): matches one texture cell off pull under the default Huber weight.
    // No longer the shipped mode: the bound keeps 29 % above the clean figure.
    {"Descriptors", kDescriptorMode, 0.27},
    // ATE 1.7 cm (28 cm with the update switched off).
    {"NCC", kNCCMode, 0.04},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class New6DOFEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(New6DOFEndToEnd, ReachesTrackingWithinTheFigures) {
    const AR::SceneGen::SequenceConfig c = sequence(6.0, Variant::Noisy);
    const Outcome o = runSequence(c, GetParam().children);
    ASSERT_TRUE(o.created);
    report(GetParam().name, o.figures);
    ASSERT_FALSE(o.run.frames.empty());
    for (const FrameResult& f : o.run.frames)
        EXPECT_TRUE(f.returned);
    EXPECT_TRUE(o.run.frames.back().poseValid);
    ASSERT_TRUE(o.figures.trajectoryOk);
    EXPECT_GT(o.figures.validFrames, o.run.frames.size() / 3);
    EXPECT_LT(o.figures.trajectory.ateRmse, GetParam().ate);
}

INSTANTIATE_TEST_SUITE_P(Modes, New6DOFEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// 300 ms without IMU samples in the motion: the frames in the gap report no
// valid pose (nothing to predict with), tracking comes back afterwards.
TEST(New6DOFEndToEndFaults, AnImuGapInvalidatesItsFramesThenTrackingRecovers) {
    const AR::SceneGen::SequenceConfig c = sequence();
    const int64_t from = at(c, 2.5), to = at(c, 2.8);
    const Outcome o = runSequence(c, kNCCMode, from, to);
    ASSERT_TRUE(o.created);
    size_t inGap = 0;
    for (const FrameResult& f : o.run.frames) {
        EXPECT_TRUE(f.returned);
        if (f.tNs > from + 10000000 && f.tNs < to) {
            ++inGap;
            EXPECT_FALSE(f.poseValid) << f.tNs;
        }
    }
    EXPECT_GT(inGap, 5u);
    EXPECT_TRUE(o.run.frames.back().poseValid);
}

// The first frames come before any IMU sample: they are answered, and
// tracking starts once the IMU arrives.
TEST(New6DOFEndToEndFaults, FramesBeforeTheFirstImuSampleDoNotStopTheStart) {
    const AR::SceneGen::SequenceConfig c = sequence();
    const Outcome o = runSequence(c, kNCCMode, c.startNs - 1000000000, at(c, 0.2));
    ASSERT_TRUE(o.created);
    ASSERT_FALSE(o.run.frames.empty());
    for (const FrameResult& f : o.run.frames)
        EXPECT_TRUE(f.returned);
    EXPECT_FALSE(o.run.frames.front().poseValid);
    EXPECT_TRUE(o.run.frames.back().poseValid);
}

} // namespace

namespace {

// Map-feature and component ids run on across back-ends of one process: a
// second run of the same sequence starts from other ids and must still give
// the same poses, bit for bit.
TEST(New6DOFEndToEndRepeat, ASecondRunInTheProcessGivesTheSamePoses) {
    const AR::SceneGen::SequenceConfig c = sequence(1.5, Variant::Noisy);
    const Outcome first = runSequence(c, kDescriptorMode);
    const Outcome second = runSequence(c, kDescriptorMode);
    ASSERT_TRUE(first.created && second.created);
    ASSERT_EQ(second.run.frames.size(), first.run.frames.size());
    size_t differing = 0, valid = 0;
    for (size_t i = 0; i < first.run.frames.size(); ++i) {
        const FrameResult &a = first.run.frames[i], &b = second.run.frames[i];
        valid += a.poseValid;
        bool same = a.poseValid == b.poseValid && a.failBits == b.failBits;
        for (int r = 0; r < 3; ++r) {
            same = same && a.pose.translation()[r] == b.pose.translation()[r];
            for (int k = 0; k < 3; ++k) same = same && a.pose.rotation().matrix()(r, k) == b.pose.rotation().matrix()(r, k);
        }
        differing += !same;
    }
    EXPECT_GT(valid, first.run.frames.size() / 3);
    EXPECT_EQ(differing, 0u) << "of " << first.run.frames.size() << " frames";
}

} // namespace
