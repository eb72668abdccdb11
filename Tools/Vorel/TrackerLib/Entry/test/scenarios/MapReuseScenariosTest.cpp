// Map reuse with the Tracker 3.5 back-end through the remote-call surface, as
// the phone's service drives it: a run A saves its map with an anchor in it,
// a new tracker B on another path through the same room loads that map and
// joins it, and map files that are no maps are refused while B goes on.
// Truth is the generator's: A's anchor is placed where A's first tracked
// frame ties A's world to the truth, and B's anchor is read through B's own tie.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

#include "mapsvcCmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;
using namespace MappingScenarios;

// Tracker 3.5 in step with the frames, online calibration on as tracker35.xml
// ships it: when the loaded map joins B's follows B's frames, not the
// machine's load.
const std::string kTracker35Config = steppedTracker35Config(true);
// And on its own threads, as the device runs it.
const std::string kThreadedConfig = threadedTracker35Config(true);

// The room of random cell greys: on the checker every corner looks alike to
// the loop detector's descriptors.
AR::SceneGen::SequenceConfig roomSequence(double seconds) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(seconds);
    c.texture = AR::SceneGen::Texture::Random;
    return c;
}

// B: the same room (same seed), starting 0.42 m aside and turned by 15 degrees.
AR::SceneGen::SequenceConfig otherPathSequence(double seconds) {
    AR::SceneGen::SequenceConfig c = roomSequence(seconds);
    const AR::Math::SO3<double> turn = AR::Math::SO3<double>::exp(Vec3(0.0, 0.0, 15.0 * 3.14159265358979 / 180.0));
    c.trajectory.start = SE3d(turn * c.trajectory.start.rotation(), Vec3(0.3, 0.3, 1.5));
    return c;
}

// Whether the tracker's own map holds points, which come with its first keyframes.
bool mapHasPoints(remote_call::Tracker6dofClient& client) {
    std::vector<uint8_t> points(size_t(10000) * wire::kMapPoint);
    int32_t ok = 0, revision = 0, count = 0;
    client.get_point_cloud(&ok, &revision, &count, points.data(), 10000);
    return ok == 1 && count > 0;
}

// Run A: its map, the anchor in it and where the anchor is in truth.
struct SavedRun {
    std::vector<uint8_t> map;
    uint8_t anchorId[wire::kAnchorId] = {};
    SE3d anchorInTruth;
    bool made = false;
    // A's frames and truth, and its saved map against that truth.
    VIO::EndToEnd::Run run;
    MapAgainstTruth saved;
    // The ids of the map's keyframes and points (16 raw bytes each).
    std::set<std::string> ids;
};

std::set<std::string> recordIds(const std::vector<uint8_t>& bytes) {
    std::set<std::string> ids;
    const FileMap::FMapData data(bytes.data(), bytes.size());
    if (!data.isValid() || !data.getFMap() || !data.getFMap()->sourceMap()) return ids;
    const FileMap::SourceMap& map = *data.getFMap()->sourceMap();
    if (map.keyframes())
        for (const FileMap::Keyframe* k : *map.keyframes())
            if (k->id()) ids.insert(std::string(k->id()->c_str(), k->id()->size()));
    if (map.mapPoints())
        for (const FileMap::MapPoint* p : *map.mapPoints())
            if (p->id()) ids.insert(std::string(p->id()->c_str(), p->id()->size()));
    return ids;
}

void printMap(const char* what, const MapAgainstTruth& m) {
    std::printf("%s: %zu primary keyframes %.4f m rms from the truth (worst %.4f m, %.3f deg), %zu points off the "
                "surfaces by %.4f m (median), %.4f m (90 %%)\n",
                what, m.keyframes, m.keyframeRmse, m.keyframeWorst, m.keyframeAngleWorst * 180.0 / 3.14159265358979,
                m.points, m.pointMedian, m.pointP90);
}

SavedRun makeRunA(const std::string& config, double seconds) {
    SavedRun saved;
    const AR::SceneGen::SequenceConfig c = roomSequence(seconds);
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    const SE3d placed = anchorPlacement();
    int32_t added = 0;
    VIO::EndToEnd::Run& run = saved.run;
    {
        RemoteFeeder feeder(run);
        EXPECT_EQ(feeder.init(config, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (added != 1 && f.poseValid && f.tNs >= c.startNs + int64_t(3.0e9)) {
                uint8_t loc[wire::kLocation];
                putLocation(loc, placed);
                EXPECT_EQ(mapsvc.add_anchor(&added, saved.anchorId, loc), 0);
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        if (added == 1) saved.map = savedMap(mapsvc);
    }
    const std::optional<AR::SceneGen::YawAlignment> tie = tieAtFirstFrame(run);
    EXPECT_TRUE(tie) << "run A never tracked";
    EXPECT_EQ(added, 1) << "no anchor added in run A";
    EXPECT_FALSE(saved.map.empty()) << "run A saved no map";
    if (!tie || added != 1 || saved.map.empty()) return saved;
    saved.anchorInTruth = SE3d(AR::Math::SO3<double>(yawTurn(*tie) * placed.rotation().matrix(),
                                                     AR::Math::detail::NoEnforce()),
                               yawTurn(*tie) * placed.translation() + tie->translation);
    saved.made = true;
    saved.ids = recordIds(saved.map);
    const std::optional<SE3d> mapTie = tieAtOldestKeyframe(saved.map, run, c.rig.bodyToCam0);
    if (mapTie) saved.saved = mapAgainstTruth(saved.map, run, *mapTie, c.rig.bodyToCam0);
    std::printf("run A: %zu frames, map of %zu bytes with its anchor\n", run.frames.size(), saved.map.size());
    printMap("run A's saved map", saved.saved);
    return saved;
}

// Once for the suite, in step with the frames.
const SavedRun& runA() {
    static const SavedRun saved = makeRunA(kTracker35Config, 6.0);
    return saved;
}

// Once for the suite, shorter, the mapper on its own threads.
const SavedRun& runAOnThreads() {
    static const SavedRun saved = makeRunA(kThreadedConfig, 4.5);
    return saved;
}

// Where B's tie puts an anchor pose of B's world, against where A placed it.
struct AnchorError {
    double shift = HUGE_VAL, angle = HUGE_VAL;
};

AnchorError anchorError(const SE3d& inB, const AR::SceneGen::YawAlignment& tieB, const SE3d& truth) {
    AnchorError e;
    e.shift = AR::Math::length(yawTurn(tieB) * inB.translation() + tieB.translation - truth.translation());
    e.angle = angleBetween(yawTurn(tieB) * inB.rotation().matrix(), truth.rotation().matrix());
    return e;
}

// B's frames with a pose, and the largest error of their positions in B's world.
struct TrackedFigures {
    size_t valid = 0;
    double worst = 0.0;
};

TrackedFigures trackedFigures(const VIO::EndToEnd::Run& run, const AR::SceneGen::YawAlignment& tie) {
    TrackedFigures t;
    for (const VIO::EndToEnd::FrameResult& f : run.frames) {
        if (!f.poseValid) continue;
        ++t.valid;
        t.worst = std::max(t.worst, positionError(run, tie, f));
    }
    return t;
}

// A's map loaded into a new tracker on B's path, once B's own map has keyframes:
// the loaded part of the room is joined to B's and comes into B's world, with
// A's anchor where A placed it in the room, and A's keyframes and points,
// saved again by B, where they are in the room. B's world stays its own (the
// live component survives a merge), so B's poses keep their accuracy through
// it. In step, but its figures vary by millimetres from one process to the
// next (the map file orders its records by their random ids), so they are
// bounds, not digest entries.
TEST(MapReuseScenarios, MapOfAnEarlierRunIsJoinedWithItsAnchor) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const SavedRun& a = runA();
    ASSERT_TRUE(a.made);
    const AR::SceneGen::SequenceConfig c = otherPathSequence(6.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    int32_t loaded = -1;
    size_t loadedAt = 0;
    std::vector<std::optional<SE3d>> anchorAfter; // per frame from the load on
    std::vector<uint8_t> mapB;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kTracker35Config, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (loaded == -1 && f.poseValid && mapHasPoints(feeder.client())) {
                EXPECT_EQ(mapsvc.load_map(&loaded, a.map.data(), uint32_t(a.map.size())), 0);
                loadedAt = run.frames.size() - 1;
            }
            if (loaded != 1) return;
            uint8_t anchors[wire::kAnchorData] = {};
            int32_t listed = 0;
            EXPECT_EQ(mapsvc.get_anchors(&listed, anchors), 0);
            anchorAfter.push_back(listed == 1 ? listedAnchor(anchors, a.anchorId) : std::nullopt);
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        mapB = savedMap(mapsvc);
    }
    ASSERT_EQ(loaded, 1) << "B never loaded A's map";
    const std::optional<AR::SceneGen::YawAlignment> tieB = tieAtFirstFrame(run);
    ASSERT_TRUE(tieB);
    // The round trip itself: B's map after the run, its own records tied to
    // B's truth, A's records in it (by their ids) against A's truth.
    const auto own = [&](const std::string& id) { return a.ids.count(id) == 0; };
    const auto fromA = [&](const std::string& id) { return a.ids.count(id) != 0; };
    const std::optional<SE3d> mapTieB = tieAtOldestKeyframe(mapB, run, c.rig.bodyToCam0, own);
    ASSERT_TRUE(mapTieB) << "B saved no map of its own keyframes";
    const MapAgainstTruth ownB = mapAgainstTruth(mapB, run, *mapTieB, c.rig.bodyToCam0, own);
    const KeyframeStamps stampsA = keyframeStamps(a.map);
    const MapAgainstTruth loadedB = mapAgainstTruth(mapB, a.run, *mapTieB, c.rig.bodyToCam0, fromA, &stampsA);
    printMap("B's own records", ownB);
    printMap("A's records in B", loadedB);
    // The first frame from which A's anchor stays within 5 cm of its place in the room.
    size_t joined = anchorAfter.size();
    for (size_t i = anchorAfter.size(); i-- > 0;) {
        if (!anchorAfter[i] || anchorError(*anchorAfter[i], *tieB, a.anchorInTruth).shift >= 0.05) break;
        joined = i;
    }
    const TrackedFigures b = trackedFigures(run, *tieB);
    ASSERT_FALSE(anchorAfter.empty());
    ASSERT_TRUE(anchorAfter.back()) << "A's anchor is not listed in B";
    const AnchorError atEnd = anchorError(*anchorAfter.back(), *tieB, a.anchorInTruth);
    std::printf("map reuse: loaded at frame %zu; A's anchor within 5 cm of its place from %zu frames later on, at "
                "the end %.4f m and %.3f deg from it; B: %zu of %zu frames tracked, worst %.4f m\n",
                loadedAt, joined, atEnd.shift, atEnd.angle * 180.0 / 3.14159265358979, b.valid,
                run.frames.size(), b.worst);
    EXPECT_LT(joined, anchorAfter.size()) << "the loaded map never joined B's";
    // In step the loop detector tests one keyframe per frame, A's loaded ones
    // among B's, so the join comes with B's first keyframe after the load,
    // some 80 frames on, or, when that one was tested before A's were in,
    // with its second, some 130 frames on (86-136 over the image-noise seeds
    // 1 to 6; the threaded mapper of the replay driver joins within 6-36
    // frames).
    EXPECT_LE(joined, 165u) << "joined late";
    EXPECT_LT(atEnd.shift, 0.05);
    EXPECT_LT(atEnd.angle, 2.0 * 3.14159265358979 / 180.0);
    EXPECT_EQ(b.valid, run.frames.size() - MappingScenarios::kTracker35StartFramesNotValid);
    EXPECT_LT(b.worst, 0.05);
    // The maps themselves, against the truth (clean: A's 9 primary keyframes
    // 1.2 mm rms, its points 14 mm off the surfaces (median); in B 4 of A's
    // primaries and 610 of its 689 points, 2.5 mm and 12-14 mm).
    EXPECT_LT(a.saved.keyframeRmse, 0.006);
    EXPECT_LT(a.saved.pointMedian, 0.025);
    EXPECT_GE(loadedB.keyframes, 2u) << "A's keyframes left B's map";
    EXPECT_GT(loadedB.points, a.saved.points / 2) << "A's points left B's map";
    EXPECT_LT(loadedB.keyframeRmse, 0.01);
    EXPECT_LT(loadedB.keyframeAngleWorst, 0.5 * 3.14159265358979 / 180.0);
    EXPECT_LT(loadedB.pointMedian, 0.025);
    EXPECT_LT(ownB.keyframeRmse, 0.01);
}

// B on the mapper's own threads loads a map that A made on its threads, the
// load and the anchor listings made from the map service's thread while B's
// frames go on. Whatever the timing, the map is taken, A's anchor is listed,
// and B tracks every frame after its start's first two within 5 cm of the
// truth in its own world. When the loaded part joins B's follows the load,
// but by the end it has: A's anchor is within 10 cm and 5 degrees of its
// place in the room (4 mm and 0.1 degrees in clean runs; not joined, it would
// be 0.42 m and 15 degrees off).
TEST(MapReuseScenarios, MapLoadedFromTheServiceThreadIsTakenWhileTrackingGoesOn) {
    const SavedRun& a = runAOnThreads();
    ASSERT_TRUE(a.made);
    const AR::SceneGen::SequenceConfig c = otherPathSequence(4.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    int32_t loaded = -1, loadRc = -1;
    bool asked = false;
    size_t askedAt = 0, listings = 0;
    uint8_t anchors[wire::kAnchorData] = {};
    int32_t listed = -1, listedRc = -1;
    const auto list = [&] { listedRc = mapsvc.get_anchors(&listed, anchors); };
    {
        ServiceThread service;
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kThreadedConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (!asked && f.poseValid && mapHasPoints(feeder.client())) {
                asked = true;
                askedAt = run.frames.size() - 1;
                service.start([&] {
                    loadRc = mapsvc.load_map(&loaded, a.map.data(), uint32_t(a.map.size()));
                });
            } else if (asked && service.answered() && loaded == 1) {
                // Listings one after another while the loaded map is merged.
                service.start(list);
                ++listings;
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        service.join();
        // The last listing after the frames, the tracker still up.
        service.start(list);
        service.join();
        feeder.finish();
    }
    ASSERT_TRUE(asked) << "never a tracked frame with a map";
    EXPECT_EQ(loadRc, 0);
    ASSERT_EQ(loaded, 1) << "B refused A's map";
    EXPECT_EQ(listedRc, 0);
    ASSERT_EQ(listed, 1);
    const std::optional<SE3d> anchor = listedAnchor(anchors, a.anchorId);
    ASSERT_TRUE(anchor) << "A's anchor is not listed in B";
    const std::optional<AR::SceneGen::YawAlignment> tieB = tieAtFirstFrame(run);
    ASSERT_TRUE(tieB);
    const TrackedFigures b = trackedFigures(run, *tieB);
    const AnchorError atEnd = anchorError(*anchor, *tieB, a.anchorInTruth);
    std::printf("map reuse on threads: load asked at frame %zu, %zu listings while the frames went on; A's anchor "
                "at the end %.4f m and %.3f deg from its place; B: %zu of %zu frames tracked, worst %.4f m\n",
                askedAt, listings, atEnd.shift, atEnd.angle * 180.0 / 3.14159265358979, b.valid, run.frames.size(),
                b.worst);
    EXPECT_EQ(b.valid, run.frames.size() - MappingScenarios::kTracker35StartFramesNotValid);
    EXPECT_LT(b.worst, 0.05);
    EXPECT_LT(atEnd.shift, 0.10);
    EXPECT_LT(atEnd.angle, 5.0 * 3.14159265358979 / 180.0);
}

// Buffers made from a good map that are no map: empty, cut short, random bytes.
struct NoMap {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<NoMap> buffersThatAreNoMap(const std::vector<uint8_t>& map) {
    std::mt19937 random(52);
    std::vector<uint8_t> noise(map.size());
    for (uint8_t& b : noise) b = uint8_t(random());
    return {
        {"empty", {}},
        {"a header only", std::vector<uint8_t>(map.begin(), map.begin() + 64)},
        {"cut in half", std::vector<uint8_t>(map.begin(), map.begin() + long(map.size() / 2))},
        {"its last 4 kB cut", std::vector<uint8_t>(map.begin(), map.end() - 4096)},
        {"random bytes", noise},
    };
}

// What a tracker answers to the buffers that are no map, offered one after
// another, and to the whole map offered after them.
struct Refusals {
    std::vector<int32_t> answers;
    int32_t anchorsListed = -1, anchorCount = -1, whole = -1;

    void offerBroken(remote_call::MapsvcClient& mapsvc, const std::vector<NoMap>& cases) {
        for (const NoMap& k : cases) {
            int32_t ok = -1;
            EXPECT_EQ(mapsvc.load_map(&ok, k.bytes.empty() ? nullptr : k.bytes.data(), uint32_t(k.bytes.size())),
                      0);
            answers.push_back(ok);
        }
        uint8_t anchors[wire::kAnchorData] = {};
        EXPECT_EQ(mapsvc.get_anchors(&anchorsListed, anchors), 0);
        anchorCount = int32_t(remote_call::getLE32(anchors + 4));
    }
    void offerWhole(remote_call::MapsvcClient& mapsvc, const std::vector<uint8_t>& map) {
        EXPECT_EQ(mapsvc.load_map(&whole, map.data(), uint32_t(map.size())), 0);
    }
    // Each broken buffer refused, no anchor of one in the map.
    void expectBrokenRefused(const std::vector<NoMap>& cases) const {
        ASSERT_EQ(answers.size(), cases.size());
        for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], 0) << cases[i].name;
        EXPECT_EQ(anchorsListed, 1);
        EXPECT_EQ(anchorCount, 0) << "an anchor of a refused buffer reached the map";
    }
};

size_t framesWithoutPoseFrom(const VIO::EndToEnd::Run& run, size_t first) {
    size_t lost = 0;
    for (size_t i = first; i < run.frames.size(); ++i) lost += !run.frames[i].poseValid;
    return lost;
}

// Buffers that are no map (empty, cut short, random bytes) are refused while
// the tracker runs, nothing of them reaches the map, tracking goes on, and the
// whole map is taken afterwards.
TEST(MapReuseScenarios, BuffersThatAreNoMapAreRefusedAndTrackingGoesOn) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const SavedRun& a = runA();
    ASSERT_TRUE(a.made);
    const std::vector<NoMap> cases = buffersThatAreNoMap(a.map);
    const AR::SceneGen::SequenceConfig c = otherPathSequence(4.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    bool tried = false;
    size_t triedAt = 0;
    Refusals r;
    {
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kTracker35Config, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (!tried && f.poseValid && mapHasPoints(feeder.client())) {
                tried = true;
                triedAt = run.frames.size() - 1;
                r.offerBroken(mapsvc, cases);
            }
            // Well after the refusals, the whole map.
            if (tried && r.whole == -1 && run.frames.size() >= triedAt + 30) r.offerWhole(mapsvc, a.map);
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    ASSERT_TRUE(tried) << "never a tracked frame with a map";
    ASSERT_NO_FATAL_FAILURE(r.expectBrokenRefused(cases));
    EXPECT_EQ(framesWithoutPoseFrom(run, triedAt), 0u) << "frames without a pose after the refusals";
    EXPECT_EQ(r.whole, 1) << "the whole map refused after the broken ones";
}

// The same refusals made from the map service's thread while B's frames, the
// mapper's threads and the relocaliser's go on, and the whole map after them.
TEST(MapReuseScenarios, BuffersThatAreNoMapAreRefusedFromTheServiceThreadAndTrackingGoesOn) {
    const SavedRun& a = runAOnThreads();
    ASSERT_TRUE(a.made);
    const std::vector<NoMap> cases = buffersThatAreNoMap(a.map);
    const AR::SceneGen::SequenceConfig c = otherPathSequence(4.0);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
    remote_call::MapsvcClient mapsvc(transport);
    VIO::EndToEnd::Run run;
    bool tried = false, wholeAsked = false;
    size_t triedAt = 0;
    Refusals r;
    const auto refusals = [&] { r.offerBroken(mapsvc, cases); };
    const auto loadWhole = [&] { r.offerWhole(mapsvc, a.map); };
    {
        ServiceThread service;
        RemoteFeeder feeder(run);
        ASSERT_EQ(feeder.init(kThreadedConfig, device.xml), 1);
        feeder.afterFrame = [&](const VIO::EndToEnd::FrameResult& f) {
            if (!tried && f.poseValid && mapHasPoints(feeder.client())) {
                tried = true;
                triedAt = run.frames.size() - 1;
                service.start(refusals);
            } else if (tried && !wholeAsked && service.answered() && run.frames.size() >= triedAt + 30) {
                wholeAsked = true;
                service.start(loadWhole);
            }
        };
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        service.join();
        // Refusals that answered only near the last frame: the whole map now, the tracker still up.
        if (tried && !wholeAsked) {
            service.start(loadWhole);
            service.join();
        }
        feeder.finish();
    }
    ASSERT_TRUE(tried) << "never a tracked frame with a map";
    ASSERT_NO_FATAL_FAILURE(r.expectBrokenRefused(cases));
    const size_t lostAfter = framesWithoutPoseFrom(run, triedAt);
    std::printf("refusals on threads: asked at frame %zu, the whole map %s; %zu of %zu frames without a pose after "
                "them\n",
                triedAt, wholeAsked ? "while the frames went on" : "after the last frame", lostAfter,
                run.frames.size() - triedAt);
    EXPECT_EQ(lostAfter, 0u) << "frames without a pose after the refusals";
    EXPECT_EQ(r.whole, 1) << "the whole map refused after the broken ones";
}

} // namespace
