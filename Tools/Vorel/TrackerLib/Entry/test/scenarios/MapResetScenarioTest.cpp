// Cameras covered for longer than the tracker's recovery time, the IMU going
// on, through the remote-call surface with the default back-end's mapper and
// relocaliser on their threads: after "SFConfig.Reset.maxInRecoveryTimeMs"
// (10 s) of recovery the tracker asks for a map reset, the mapping bridge
// destroys the map it was building (its anchor goes with it) and starts a new
// one, and once the cover is lifted the tracker starts again and the new map
// takes keyframes and anchors (the old map's anchor is no longer listed), and
// the old map's keyframe images are given back. A deinit leaves none of the
// mapper's, the relocaliser's or the post-track handler's threads.
#include "MappingScenarios.h"
#include "ProcessThreads.h"
#include "RemoteFeeder.h"

#include "TempDir.h"
#include "mapsvcCmd.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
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

// The statistics logs go to jsonFile (the tracker's) and its "Mapper.json"
// sibling (the mapping bridge's, with the source map's size at each frame).
std::string mappingConfig(const std::string& jsonFile) {
    return "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
           "<Stateinit outputGravityDirection=\"0 0 -1\"/><Logging logToJSON=\"true\" JSONfilename=\"" +
           jsonFile + "\"/></SFConfig></Config>";
}

// The source map's keyframe count in the last of the bridge's records
// stamped before tNs; -1 when no record is.
long keyframesBefore(const std::string& bridgeLog, int64_t tNs) {
    std::ifstream in(bridgeLog);
    long keyframes = -1;
    size_t at = SIZE_MAX;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_object())
            continue;
        const auto names = record.find("CountingKPIsVIOMappingnames");
        if (names != record.end() && names->is_array())
            for (size_t i = 0; i < names->size(); ++i)
                if ((*names)[i] == "keyframes in Source Map") at = i;
        const auto t = record.find("t");
        const auto counts = record.find("CountingKPIsVIOMapping");
        if (t == record.end() || !t->is_number_integer() || counts == record.end() || !counts->is_array() ||
            at >= counts->size() || !(*counts)[at].is_number_integer())
            continue;
        if (t->get<int64_t>() < tNs) keyframes = long((*counts)[at].get<int64_t>());
    }
    return keyframes;
}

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
    AR::Common::Testing::TempDir dir;
    remote_call::Loopback mapsvcTransport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(mapsvcTransport);

    VIO::EndToEnd::Run run;
    std::vector<int32_t> statuses;
    uint8_t oldId[wire::kAnchorId] = {}, newId[wire::kAnchorId] = {};
    int32_t oldAdded = -1, newAdded = -1, listed = -1;
    uint8_t anchors[wire::kAnchorData] = {};
    size_t threadsWhileRunning = 0;
    // Large blocks (each keyframe's image among them) made while the old map
    // was built: held at the cover, and after the new map has worked a while;
    // their count in every build, their bytes where they have mappings of
    // their own.
    int oldMapGeneration = -1;
    bool covered = false;
    size_t oldMapBlocksAtCover = 0, oldMapBlocksAfter = 0, oldMapBytesAtCover = 0, oldMapBytesAfter = 0;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(mappingConfig(dir.file("run.json")), device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (oldMapGeneration < 0) oldMapGeneration = dsp_sdk_test::startMappingGeneration();
            if (f.tNs >= coverFrom && !covered) {
                covered = true;
                oldMapBlocksAtCover = dsp_sdk_test::largeBlocks(oldMapGeneration);
                oldMapBytesAtCover = dsp_sdk_test::ownMappedBytes(oldMapGeneration);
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
        oldMapBlocksAfter = dsp_sdk_test::largeBlocks(oldMapGeneration);
        oldMapBytesAfter = dsp_sdk_test::ownMappedBytes(oldMapGeneration);
        EXPECT_EQ(mapsvc.get_anchors(&listed, anchors), 0);
        feeder.finish();
        statuses = feeder.statuses;
    }
    const std::vector<VIO::EndToEnd::FrameResult>& frames = run.frames;
    ASSERT_EQ(statuses.size(), frames.size());
    size_t coveredFrames = 0, lostInCover = 0, after = 0, trackedAfter = 0, firstAfter = frames.size(),
           firstBack = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        const VIO::EndToEnd::FrameResult& f = frames[i];
        EXPECT_TRUE(f.returned) << "frame " << i;
        if (f.tNs >= coverFrom && f.tNs < coverTo) {
            ++coveredFrames;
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
                lostInCover, coveredFrames, firstBack - firstAfter, trackedAfter, after, threadsWhileRunning);
    const long oldKeyframes = keyframesBefore(dir.file("runMapper.json"), coverFrom);
    std::printf("map reset: %ld keyframes in the old map; large blocks made while it was built: %zu at the cover, "
                "%zu at the end",
                oldKeyframes, oldMapBlocksAtCover, oldMapBlocksAfter);
    if (dsp_sdk_test::largeBlocksHaveOwnMappings())
        std::printf(" (%.1f MB, %.1f MB)", double(oldMapBytesAtCover) / 1048576.0,
                    double(oldMapBytesAfter) / 1048576.0);
    std::printf("\n");
    ASSERT_EQ(oldAdded, 1) << "no map before the cover";
    EXPECT_GT(lostInCover, coveredFrames * 9 / 10) << "covered frames tracked";
    ASSERT_LT(firstBack, frames.size()) << "tracking never came back";
    EXPECT_GT(trackedAfter, after / 2);
    // A new map, which takes anchors; the old one went with its anchor.
    ASSERT_EQ(newAdded, 1) << "the new map took no anchor";
    ASSERT_EQ(listed, 1);
    EXPECT_TRUE(listedAnchor(anchors, newId)) << "the new map's anchor is not listed";
    EXPECT_FALSE(listedAnchor(anchors, oldId)) << "the old map's anchor is still listed: no map reset";
    EXPECT_EQ(remote_call::getLE32(anchors + 4), 1u);
    // The old map's keyframe images are given back: each keyframe's is one
    // large block (its stack's first level), which the map, the relocaliser's
    // target and the mapper tasks' copies share (the tasks let theirs go at
    // their next run, on the new map). So at least one large block per
    // keyframe of the old map goes between the cover and the end. What stays
    // is not the map's: the copies in the relocaliser's keyframe-image cache
    // (two a keyframe step, kept until a newer 400 push them out) and the
    // tracker's work buffers. Clean, in the plain and the ASan build: 16
    // keyframes, 75 blocks at the cover, 54 at the end (21 given back: the
    // 16 images, the generator's frame buffers and a task's work buffer); 5
    // to 9 given back with the relocaliser keeping the old map's target, 4
    // without the destroy command (of 14 keyframes in the ASan build; the
    // anchor checks pass with it, since the new map takes the old one's
    // name).
    EXPECT_GT(oldKeyframes, 0) << "no bridge record of the old map's size";
    EXPECT_GE(long(oldMapBlocksAtCover) - long(oldMapBlocksAfter), oldKeyframes)
        << "the old map's images are still held";
    // Every thread of the mapping joined by the deinit.
    EXPECT_EQ(threadsWhileRunning, std::size(kMappingThreads));
    for (int i = 0; i < 10000 && mappingThreads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(mappingThreads(), 0u) << "a thread of the mapping is left after deinit";
}

} // namespace
