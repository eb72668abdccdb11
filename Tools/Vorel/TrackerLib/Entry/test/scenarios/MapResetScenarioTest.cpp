// Cameras covered for longer than the tracker's recovery time, the IMU going
// on, through the remote-call surface with the default back-end's mapper and
// relocaliser on their threads: after "SFConfig.Reset.maxInRecoveryTimeMs"
// (10 s) of recovery the tracker asks for a map reset, the mapping bridge
// destroys the map it was building (its anchor goes with it) and starts a new
// one, and once the cover is lifted the tracker starts again and the new map
// takes keyframes and anchors (the old map's anchor is no longer listed), and
// the old map's images are given back. A deinit leaves none of the mapper's,
// the relocaliser's or the post-track handler's threads.
#include "MappingScenarios.h"
#include "ProcessThreads.h"
#include "RemoteFeeder.h"

#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <thread>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace wire = remote_call::wire;
using EntryTesting::RemoteFeeder;
using namespace MappingScenarios;

const char* const kMappingConfig = "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
                                   "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

// The threads each map's mapper, relocaliser and post-track handler start,
// by the names they give themselves.
const char* const kMappingThreads[] = {"Mapper_SyncTask", "Mapper_AsyncTas", "SLAMRelocator", "MprPostTrkHdlr"};

size_t mappingThreads() {
    const std::multiset<std::string> names = EntryTesting::threadNames();
    size_t n = 0;
    for (const char* name : kMappingThreads) n += names.count(name);
    return n;
}

TEST(MapResetScenario, TwelveCoveredSecondsResetTheMapAndTrackingStartsAgainInANewOne) {
    // 4 s of mapping (2 s still, then the head motion), 12 s covered, 5 s after.
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(21.0);
    c.variant = AR::SceneGen::Variant::Blackout;
    AR::SceneGen::FaultPlan plan;
    plan.blackoutAt = 4.0;
    plan.blackoutSeconds = 12.0;
    c.faults = plan;
    const int64_t coverFrom = c.startNs + int64_t(4e9), coverTo = c.startNs + int64_t(16e9);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback mapsvcTransport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(mapsvcTransport);

    VIO::EndToEnd::Run run;
    std::vector<int32_t> statuses;
    uint8_t oldId[wire::kAnchorId] = {}, newId[wire::kAnchorId] = {};
    int32_t oldAdded = -1, newAdded = -1, listed = -1;
    uint8_t anchors[wire::kAnchorData] = {};
    size_t threadsWhileRunning = 0;
    // Large blocks (the keyframes' images among them) made while the old map
    // was built: held at the cover, and after the new map has worked a while.
    int oldMapGeneration = -1;
    size_t oldMapBlocksAtCover = 0, oldMapBlocksAfter = 0;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kMappingConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (oldMapGeneration < 0) oldMapGeneration = dsp_sdk_test::startMappingGeneration();
            if (f.tNs >= coverFrom && !oldMapBlocksAtCover) {
                oldMapBlocksAtCover = dsp_sdk_test::ownMappedBytes(oldMapGeneration);
                dsp_sdk_test::startMappingGeneration();
            }
            uint8_t loc[wire::kLocation];
            putLocation(loc, anchorPlacement());
            // The old map's anchor, on a tracked frame just before the cover.
            if (oldAdded < 0 && f.poseValid && f.tNs >= coverFrom - int64_t(200e6) && f.tNs < coverFrom) {
                EXPECT_EQ(mapsvc.add_anchor(&oldAdded, oldId, loc), 0);
                threadsWhileRunning = mappingThreads();
            }
            // A new map's anchor once tracking has been back for a while.
            if (newAdded < 0 && f.poseValid && f.tNs >= coverTo + int64_t(4e9)) {
                EXPECT_EQ(mapsvc.add_anchor(&newAdded, newId, loc), 0);
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        oldMapBlocksAfter = dsp_sdk_test::ownMappedBytes(oldMapGeneration);
        EXPECT_EQ(mapsvc.get_anchors(&listed, anchors), 0);
        feeder.finish();
        statuses = feeder.statuses;
    }
    const std::vector<VIO::EndToEnd::FrameResult>& frames = run.frames;
    ASSERT_EQ(statuses.size(), frames.size());
    size_t covered = 0, lostInCover = 0, after = 0, trackedAfter = 0, firstAfter = frames.size(),
           firstBack = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        const VIO::EndToEnd::FrameResult& f = frames[i];
        EXPECT_TRUE(f.returned) << "frame " << i;
        if (f.tNs >= coverFrom && f.tNs < coverTo) {
            ++covered;
            lostInCover += !f.poseValid;
        } else if (f.tNs >= coverTo) {
            firstAfter = std::min(firstAfter, i);
            ++after;
            const bool tracking = f.poseValid && statuses[i] == 3;
            trackedAfter += tracking;
            if (tracking && firstBack == frames.size()) firstBack = i;
        }
    }
    std::printf("map reset: %zu of %zu covered frames without a pose, tracking back %zu frames after the cover, "
                "%zu of %zu frames after it tracked, %zu mapping threads while running\n",
                lostInCover, covered, firstBack - firstAfter, trackedAfter, after, threadsWhileRunning);
    std::printf("map reset: large blocks made while the old map was built: %.1f MB at the cover, %.1f MB at the end\n",
                double(oldMapBlocksAtCover) / 1048576.0, double(oldMapBlocksAfter) / 1048576.0);
    ASSERT_EQ(oldAdded, 1) << "no map before the cover";
    EXPECT_GT(lostInCover, covered * 9 / 10) << "covered frames tracked";
    ASSERT_LT(firstBack, frames.size()) << "tracking never came back";
    EXPECT_GT(trackedAfter, after / 2);
    // A new map, which takes anchors; the old one went with its anchor.
    ASSERT_EQ(newAdded, 1) << "the new map took no anchor";
    ASSERT_EQ(listed, 1);
    EXPECT_TRUE(listedAnchor(anchors, newId)) << "the new map's anchor is not listed";
    EXPECT_FALSE(listedAnchor(anchors, oldId)) << "the old map's anchor is still listed: no map reset";
    EXPECT_EQ(remote_call::getLE32(anchors + 4), 1u);
    // The old map's memory is returned: its keyframes' images, which the map,
    // the relocaliser's target and the mapper tasks' copies share (the tasks
    // let theirs go at their next run, on the new map), all but the copies in
    // the relocaliser's keyframe-image cache, which are kept until a newer
    // 400 push them out (12.3 MB here), and the feeder's own buffers. Clean:
    // 23.9 MB at the cover, 15.8 MB at the end; 18.2 MB with the relocaliser
    // keeping the old map's target, 21.0 MB without the destroy command.
    if (dsp_sdk_test::largeBlocksHaveOwnMappings()) {
        EXPECT_GT(double(oldMapBlocksAtCover) - double(oldMapBlocksAfter), 6.0 * 1048576.0)
            << "the old map's images are still held";
    }
    // Every thread of the mapping joined by the deinit.
    EXPECT_EQ(threadsWhileRunning, std::size(kMappingThreads));
    for (int i = 0; i < 10000 && mappingThreads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mappingThreads(), 0u) << "a thread of the mapping is left after deinit";
}

} // namespace
