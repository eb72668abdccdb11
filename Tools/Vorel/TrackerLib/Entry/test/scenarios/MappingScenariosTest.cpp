// The default back-end with its SLAM mapper and relocaliser on, through the
// remote-call surface as the phone's service drives it, on short generated
// sequences: the scenarios the running system must get right (anchor round
// trip, blackout regained by relocalisation). Truth is the generator's.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace wire = remote_call::wire;
using AR::SceneGen::Mat3;
using AR::SceneGen::Vec3;
using EntryTesting::RemoteFeeder;
using VIO::EndToEnd::SE3d;
using namespace MappingScenarios;

const char* const kMappingConfig = "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
                                   "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

// The same in step with the frames (on their threads and budgets the
// blackout scenario's outcome varies with the load).
const std::string kMappingInStepConfig = steppedDefaultConfig();

// An anchor added at a chosen pose of the map's world comes back from the
// anchor list at that pose, while the mapper goes on adding and adjusting
// keyframes around it. In step with the frames, so where the add falls among
// the adjustments is the same in every run.
TEST(MappingScenarios, AnchorAddedAtAPoseComesBackThere) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(4.5);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback mapsvcTransport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(mapsvcTransport);

    const SE3d placed = anchorPlacement();
    uint8_t id[wire::kAnchorId] = {};
    int32_t added = -1;
    bool triedAdd = false;
    VIO::EndToEnd::Run run;
    uint8_t anchors[wire::kAnchorData] = {};
    int32_t listed = -1;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kMappingInStepConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            // Once the head moves and the map has keyframes.
            if (!triedAdd && f.poseValid && f.tNs >= c.startNs + int64_t(3.2e9)) {
                triedAdd = true;
                uint8_t loc[wire::kLocation];
                putLocation(loc, placed);
                EXPECT_EQ(mapsvc.add_anchor(&added, id, loc), 0);
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        EXPECT_EQ(mapsvc.get_anchors(&listed, anchors), 0);
    }
    ASSERT_TRUE(triedAdd) << "never tracked after 3.2 s";
    ASSERT_EQ(added, 1);
    EXPECT_NE(std::string(reinterpret_cast<const char*>(id), 36), "00000000-0000-0000-0000-000000000000");
    ASSERT_EQ(listed, 1);
    const int32_t count = int32_t(remote_call::getLE32(anchors + 4));
    const std::optional<SE3d> found = listedAnchor(anchors, id);
    ASSERT_TRUE(found) << count << " anchors listed, not the added one";
    const double angle = angleBetween(found->rotation().matrix(), placed.rotation().matrix());
    const double shift = AR::Math::length(found->translation() - placed.translation());
    std::printf("anchor round trip: %d anchors listed, back %.4f m and %.4f deg from where it was added\n", count,
                shift, angle * 180.0 / 3.14159265358979);
    // It comes back 1.3 cm off, as the keyframes it hangs on are adjusted.
    EXPECT_LT(shift, 0.02);
    EXPECT_LT(angle, 1.0 * 3.14159265358979 / 180.0);
}

// The same round trip with the map service on its own thread, as the phone's
// service calls it: the add and a listing run while the frames, the mapper's
// threads and the relocaliser's go on. Whatever the timing, the add is taken,
// the listing answers, and after the run the anchor is listed where it was
// placed. (Whether the listing right after the add holds it already follows
// the mapper's thread.)
TEST(MappingScenarios, AnchorAddedFromTheServiceThreadComesBackThere) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(4.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback mapsvcTransport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(mapsvcTransport);

    const SE3d placed = anchorPlacement();
    uint8_t id[wire::kAnchorId] = {};
    int32_t added = -1, addRc = -1, listedWhileRunning = -1, listedRc = -1;
    uint8_t anchorsWhileRunning[wire::kAnchorData] = {};
    int calls = 0;
    VIO::EndToEnd::Run run;
    uint8_t anchors[wire::kAnchorData] = {};
    int32_t listed = -1;
    {
        ServiceThread service;
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kMappingConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (calls == 0 && f.poseValid && f.tNs >= c.startNs + int64_t(3.0e9)) {
                calls = 1;
                service.start([&] {
                    uint8_t loc[wire::kLocation];
                    putLocation(loc, placed);
                    addRc = mapsvc.add_anchor(&added, id, loc);
                });
            } else if (calls == 1 && service.answered()) {
                // The listing after the add's answer; the frames never wait for either.
                calls = 2;
                service.start([&] { listedRc = mapsvc.get_anchors(&listedWhileRunning, anchorsWhileRunning); });
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        service.join();
        // An add that answered only after the last frame is listed now, the tracker still up.
        if (calls == 1) {
            calls = 2;
            service.start([&] { listedRc = mapsvc.get_anchors(&listedWhileRunning, anchorsWhileRunning); });
            service.join();
        }
        feeder.finish();
        EXPECT_EQ(mapsvc.get_anchors(&listed, anchors), 0);
    }
    ASSERT_EQ(calls, 2) << "never tracked after 3 s";
    EXPECT_EQ(addRc, 0);
    ASSERT_EQ(added, 1);
    EXPECT_EQ(listedRc, 0);
    EXPECT_EQ(listedWhileRunning, 1);
    ASSERT_EQ(listed, 1);
    const std::optional<SE3d> found = listedAnchor(anchors, id);
    ASSERT_TRUE(found) << "not listed after the run";
    const double angle = angleBetween(found->rotation().matrix(), placed.rotation().matrix());
    const double shift = AR::Math::length(found->translation() - placed.translation());
    size_t valid = 0;
    for (const VIO::EndToEnd::FrameResult& f : run.frames) valid += f.poseValid;
    std::printf("anchor from the service thread: back %.4f m and %.4f deg from where it was added; %zu of %zu "
                "frames tracked\n",
                shift, angle * 180.0 / 3.14159265358979, valid, run.frames.size());
    // Where the add falls among the adjustments of the keyframes around it
    // moves it by up to centimetres (from 0.2 mm to 1.7 cm seen), so the
    // bound is the map's accuracy rather than the in-order run's.
    EXPECT_LT(shift, 0.05);
    EXPECT_LT(angle, 2.0 * 3.14159265358979 / 180.0);
}

// Two seconds of black frames with the IMU going on, while the head comes
// back round its loop towards the mapped start, on the random texture (on the
// checker its corners all look alike to the relocaliser's descriptors and no
// relocalisation is found). The lap is back at its start at 10 s; ending the
// blackout later (9.6 s and after) leaves the relocaliser's inlier ratio below
// its threshold.
struct Blackout {
    AR::SceneGen::SequenceConfig c;
    VIO::EndToEnd::Run run;
    std::vector<int32_t> statuses;
    std::optional<AR::SceneGen::YawAlignment> tie;
    size_t black = 0, lostInBlack = 0, returned = 0;
    size_t firstAfter = 0; // the first frame after the black ones
    size_t regained = 0;   // the first frame after them tracking again (status 3); the frame count if none
};

void runBlackout(const std::string& config, Blackout& b) {
    b.c = VIO::EndToEnd::noisySequence(12.0);
    b.c.variant = AR::SceneGen::Variant::Blackout;
    b.c.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    b.c.texture = AR::SceneGen::Texture::Random;
    AR::SceneGen::FaultPlan plan;
    plan.blackoutAt = 7.0;
    plan.blackoutSeconds = 2.0;
    b.c.faults = plan;
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(b.c)) << device.xml;
    QuietLibrary quiet;
    {
        RemoteFeeder feeder(b.run);
        ASSERT_EQ(feeder.init(config, device.xml), 1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(b.c, feeder));
        feeder.finish();
        b.statuses = feeder.statuses;
    }
    const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
    ASSERT_EQ(b.statuses.size(), frames.size());
    b.tie = tieAtFirstFrame(b.run);
    ASSERT_TRUE(b.tie) << "never tracked";
    const int64_t blackFrom = b.c.startNs + int64_t(std::llround(plan.blackoutAt * 1e9));
    const int64_t blackTo = blackFrom + int64_t(std::llround(plan.blackoutSeconds * 1e9));
    // Lost: no valid pose and the record in recovery (status 1).
    b.firstAfter = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        const VIO::EndToEnd::FrameResult& f = frames[i];
        b.returned += f.returned;
        if (f.tNs >= blackFrom && f.tNs < blackTo) {
            ++b.black;
            b.lostInBlack += !f.poseValid && b.statuses[i] == 1;
        }
        if (f.tNs >= blackTo && b.firstAfter == frames.size()) b.firstAfter = i;
    }
    ASSERT_LT(b.firstAfter, frames.size());
    b.regained = frames.size();
    for (size_t i = b.firstAfter; i < frames.size() && b.regained == frames.size(); ++i)
        if (frames[i].poseValid && b.statuses[i] == 3) b.regained = i;
}

// In step with the frames: tracking is reported lost during the blackout and
// regained by relocalisation within 20 frames after it, and from then on
// every pose is in the world of before, within 5 cm of the truth.
TEST(MappingScenarios, BlackoutIsRegainedByRelocalisation) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    Blackout b;
    ASSERT_NO_FATAL_FAILURE(runBlackout(kMappingInStepConfig, b));
    const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
    double worst = 0.0;
    std::vector<double> errors;
    size_t after = 0, missing = 0;
    for (size_t i = b.regained; i < frames.size(); ++i) {
        if (!frames[i].poseValid) {
            ++missing;
            continue;
        }
        const double e = positionError(b.run, *b.tie, frames[i]);
        worst = std::max(worst, e);
        errors.push_back(e);
        ++after;
    }
    std::sort(errors.begin(), errors.end());
    std::printf("blackout: %zu of %zu black frames reported lost, regained %zu frames after it, then %zu poses "
                "(%zu frames without), error without alignment: first %.4f m, median %.4f m, worst %.4f m\n",
                b.lostInBlack, b.black, b.regained - b.firstAfter, after, missing,
                b.regained < frames.size() ? positionError(b.run, *b.tie, frames[b.regained]) : 0.0,
                errors.empty() ? 0.0 : errors[errors.size() / 2], worst);
    EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
    ASSERT_LE(b.regained - b.firstAfter, 20u) << "not regained within 20 frames";
    EXPECT_EQ(missing, 0u);
    ASSERT_FALSE(errors.empty());
    EXPECT_LT(worst, 0.05);
}

// The same blackout with the mapper and the relocaliser on their own
// threads: the black frames are reported lost and tracking comes back after
// them. Which frame the relocaliser's thread answers, and what the map holds
// by then, vary with the load, so how soon and how near the truth it comes
// back are printed, not asserted.
TEST(MappingScenarios, BlackoutOnTheMappersThreadsIsReportedLostAndTrackingComesBack) {
    Blackout b;
    ASSERT_NO_FATAL_FAILURE(runBlackout(kMappingConfig, b));
    const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
    std::printf("blackout on threads: %zu of %zu black frames reported lost, tracking back %zu frames after it "
                "(%zu frames after it), last error without alignment %.4f m\n",
                b.lostInBlack, b.black, b.regained - b.firstAfter, frames.size() - b.firstAfter,
                frames.back().poseValid ? positionError(b.run, *b.tie, frames.back()) : HUGE_VAL);
    EXPECT_EQ(b.returned, frames.size());
    EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
    EXPECT_LT(b.regained, frames.size()) << "tracking never came back";
    EXPECT_TRUE(frames.back().poseValid);
    EXPECT_EQ(b.statuses.back(), 3);
}

} // namespace
