// The default back-end with its SLAM mapper and relocaliser on, through the
// remote-call surface as the phone's service drives it, on short generated
// sequences: the scenarios the running system must get right (anchor round
// trip, blackout regained by relocalisation). Truth is the generator's.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"
#include "ScenarioDigest.h"

#include "AR/Replay/Replay.h"
#include "TempDir.h"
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
// blackout scenario's outcome varies with the load), with the statistics logs
// written to jsonFile (the tracker's) and its "Mapper.json" sibling, for the
// map's counts.
std::string mappingInStepConfig(const std::string& jsonFile) {
    std::string config = steppedDefaultConfig();
    config.insert(config.rfind("</SFConfig>"),
                  "<Logging logToJSON=\"true\" logReloState=\"true\" JSONfilename=\"" + jsonFile + "\"/>");
    return config;
}

// The counts of a run's statistics logs in dir (run.json and runMapper.json).
AR::Replay::MapCounts mapCounts(const AR::Common::Testing::TempDir& dir) {
    AR::Replay::MapCounts counts;
    AR::Replay::readMapperLog(dir.file("runMapper.json"), counts);
    AR::Replay::readTrackerLog(dir.file("run.json"), counts);
    return counts;
}

// An anchor added at a chosen pose of the map's world comes back from the
// anchor list at that pose, while the mapper goes on adding and adjusting
// keyframes around it. In step with the frames, so where the add falls among
// the adjustments is the same in every run, and its figures go to the digest.
TEST(MappingScenarios, AnchorAddedAtAPoseComesBackThere) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(4.5);
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    AR::Common::Testing::TempDir dir;
    // Whatever the library writes beside its logs stays in the scratch folder.
    AR::Common::Testing::InFolder inside(dir.path());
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
        ASSERT_EQ(feeder.init(mappingInStepConfig(dir.file("run.json")), device.xml), 1);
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
    // It comes back 1.3 cm and 0.21 degrees off, as the keyframes it hangs on are adjusted.
    EXPECT_LT(shift, 0.02);
    EXPECT_LT(angle, 1.0 * 3.14159265358979 / 180.0);
    const AR::Replay::MapCounts counts = mapCounts(dir);
    EXPECT_TRUE(counts.mapperRan);
    size_t valid = 0;
    for (const VIO::EndToEnd::FrameResult& f : run.frames) valid += f.poseValid;
    ScenarioDigest::Figures digest("anchor");
    digest.count("frames", run.frames.size());
    digest.count("valid", valid);
    digest.length("anchorShift", shift);
    digest.length("anchorAngle", angle);
    digest.count("keyframes", counts.keyframes);
    digest.count("mapPoints", counts.mapPoints);
    digest.hash("poses", ScenarioDigest::poseHash(run));
    digest.check();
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
    // From the regained frame on: frames without a pose, and the position
    // errors (through the tie of the first tracked frame) of the others.
    size_t missing = 0;
    double first = 0.0, median = 0.0, worst = 0.0;
    AR::Replay::MapCounts counts;
};

void runBlackout(const std::string& config, const AR::Common::Testing::TempDir& dir, Blackout& b,
                 AR::SceneGen::Texture texture = AR::SceneGen::Texture::Random, double blackoutAt = 7.0) {
    b.c = VIO::EndToEnd::noisySequence(12.0);
    b.c.variant = AR::SceneGen::Variant::Blackout;
    b.c.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    b.c.texture = texture;
    AR::SceneGen::FaultPlan plan;
    plan.blackoutAt = blackoutAt;
    plan.blackoutSeconds = 2.0;
    b.c.faults = plan;
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(b.c)) << device.xml;
    {
        QuietLibrary quiet;
        RemoteFeeder feeder(b.run);
        ASSERT_EQ(feeder.init(config, device.xml), 1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(b.c, feeder));
        feeder.finish();
        b.statuses = feeder.statuses;
    }
    b.counts = mapCounts(dir);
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
    std::vector<double> errors;
    for (size_t i = b.regained; i < frames.size(); ++i) {
        if (!frames[i].poseValid) {
            ++b.missing;
            continue;
        }
        errors.push_back(positionError(b.run, *b.tie, frames[i]));
    }
    if (!errors.empty()) {
        b.first = errors.front();
        b.worst = *std::max_element(errors.begin(), errors.end());
        std::sort(errors.begin(), errors.end());
        b.median = errors[errors.size() / 2];
    }
}

void printBlackout(const char* what, const Blackout& b) {
    std::printf("%s: %zu of %zu black frames reported lost, regained %zu frames after it, then %zu poses (%zu frames "
                "without), error without alignment: first %.4f m, median %.4f m, worst %.4f m; %zu frames "
                "relocalised, %zu keyframes, %zu map points\n",
                what, b.lostInBlack, b.black, b.regained - b.firstAfter, b.run.frames.size() - b.regained - b.missing,
                b.missing, b.first, b.median, b.worst, b.counts.relocalisations, b.counts.keyframes,
                b.counts.mapPoints);
}

// An in-step blackout's figures against the digest section.
void checkBlackoutDigest(const std::string& section, const Blackout& b) {
    ScenarioDigest::Figures digest(section);
    digest.count("frames", b.run.frames.size());
    digest.count("lostInBlack", b.lostInBlack);
    digest.count("framesToRegain", b.regained - b.firstAfter);
    digest.count("missingAfter", b.missing);
    digest.length("firstError", b.first);
    digest.length("medianError", b.median);
    digest.length("worstError", b.worst);
    digest.count("relocalised", b.counts.relocalisations);
    digest.count("keyframes", b.counts.keyframes);
    digest.count("mapPoints", b.counts.mapPoints);
    digest.hash("poses", ScenarioDigest::poseHash(b.run));
    digest.check();
}

// In step with the frames: tracking is reported lost during the blackout and
// regained by relocalisation within 12 frames after it (8 in the clean run),
// and from then on every pose is in the world of before, within 14 mm of the
// truth (11.2 mm at worst in the clean run, the first pose after the return).
// Its figures go to the digest.
TEST(MappingScenarios, BlackoutIsRegainedByRelocalisation) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    AR::Common::Testing::TempDir dir;
    // Whatever the library writes beside its logs stays in the scratch folder.
    AR::Common::Testing::InFolder inside(dir.path());
    Blackout b;
    ASSERT_NO_FATAL_FAILURE(runBlackout(mappingInStepConfig(dir.file("run.json")), dir, b));
    const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
    printBlackout("blackout", b);
    EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
    ASSERT_LE(b.regained - b.firstAfter, 12u) << "not regained within 12 frames";
    EXPECT_EQ(b.missing, 0u);
    ASSERT_LT(b.regained, frames.size());
    EXPECT_LT(b.worst, 0.014);
    EXPECT_GE(b.counts.relocalisations, 1u) << "no frame reported relocalised";
    checkBlackoutDigest("blackout", b);
}

// The same blackout on the tiled texture (one random tile of 5 x 5 cells
// repeated over each surface, Texture::Tiled): every corner the relocaliser
// sees has identical twins in the map, and most of its matches are to a twin
// (where it relocalised, 0.30 and 0.35 of the keypoints it matched were
// inliers; it takes a pose from 0.25 up). It must find the pose the right
// matches agree on to within its inlier threshold, and take it only where
// enough of them agree: tracking comes back within 25 frames of the light (15
// and 12 in the clean runs, against 8 on the random texture), and from then
// on every pose is in the world of before, within 3 cm of the truth (15 and
// 8 mm at worst). With the threshold ten times looser wrong matches pass for
// inliers: a relocalised pose 0.63 m off was taken and reported valid
// (blackout from 6.8 s), or no pose was found that tracking could go on from
// (from 7 s). Two ends of the blackout: which frame the relocaliser
// finds agreement in follows what the head sees when the light comes back.
// Figures to the digest.
TEST(MappingScenarios, BlackoutOnARepetitiveTextureIsRegainedInTheWorldOfBefore) {
    // No path the random texture's blackout does not take under the sanitizers.
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    struct Case {
        const char* digest;
        double blackoutAt; // s
    };
    const Case cases[] = {{"tiledBlackout.6800ms", 6.8}, {"tiledBlackout.7000ms", 7.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.digest);
        AR::Common::Testing::TempDir dir;
        AR::Common::Testing::InFolder inside(dir.path());
        Blackout b;
        ASSERT_NO_FATAL_FAILURE(
            runBlackout(mappingInStepConfig(dir.file("run.json")), dir, b, AR::SceneGen::Texture::Tiled, k.blackoutAt));
        printBlackout(k.digest, b);
        const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
        EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
        EXPECT_LE(b.regained - b.firstAfter, 25u) << "not regained within 25 frames";
        EXPECT_LT(b.regained, frames.size());
        EXPECT_EQ(b.missing, 0u);
        EXPECT_LT(b.worst, 0.03) << "a pose off the truth after the blackout";
        EXPECT_GE(b.counts.relocalisations, 1u) << "no frame reported relocalised";
        checkBlackoutDigest(k.digest, b);
    }
}

// The same blackout in step with the frames, the relocaliser's answer held
// back a number of its calls (as a relocaliser thread that lags answers): the
// answer names the frame that started the request, frames before the current
// one. An answer a tenth of a second old starts the filter at the current
// frame, at the relocaliser's precision, and tracking comes back within a
// centimetre (5 mm; 2 cm when the start took the initial attitude and position
// variances, which the first frames' map features pulled it along); an older
// one would start the filter tens of centimetres off (0.16 m after 0.3 s) and
// is not taken. Whatever the delay, every pose reported after the blackout is
// near the truth.
struct HeldBackAnswer {
    const char* name;
    bool asynchronous;
    int calls;       // the answer comes with this call of the request
    bool regains;    // the answer is young enough to be taken
    double worst;    // m, every pose after the blackout within this of the truth
};

TEST(MappingScenarios, BlackoutWithTheRelocalisersAnswerHeldBackReportsNoPoseOffTheTruth) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const HeldBackAnswer cases[] = {
        {"in step, 4 calls (0.1 s)", false, 4, true, 0.01},
        {"in step, 10 calls (0.3 s)", false, 10, false, 0.03},
        {"on its thread, 10 calls", true, 10, false, 0.03},
    };
    for (const HeldBackAnswer& h : cases) {
        SCOPED_TRACE(h.name);
        AR::Common::Testing::TempDir dir;
        AR::Common::Testing::InFolder inside(dir.path());
        std::string config = mappingInStepConfig(dir.file("run.json"));
        const std::string stepped = "<Relocator enabled=\"true\" asynchronousMode=\"false\"/>";
        const size_t at = config.find(stepped);
        ASSERT_NE(at, std::string::npos);
        config.replace(at, stepped.size(),
                       std::string("<Relocator enabled=\"true\" asynchronousMode=\"") +
                           (h.asynchronous ? "true" : "false") + "\" minWaitDelayBeforeRelocatorReturns=\"" +
                           std::to_string(h.calls) + "\"/>");
        Blackout b;
        ASSERT_NO_FATAL_FAILURE(runBlackout(config, dir, b));
        printBlackout(h.name, b);
        const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
        EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
        double worst = 0.0;
        size_t valid = 0;
        for (size_t i = b.firstAfter; i < frames.size(); ++i)
            if (frames[i].poseValid) {
                ++valid;
                worst = std::max(worst, positionError(b.run, *b.tie, frames[i]));
            }
        std::printf("%s: %zu poses after the blackout, worst error %.4f m\n", h.name, valid, worst);
        EXPECT_LT(worst, h.worst);
        if (h.regains) {
            EXPECT_LE(b.regained - b.firstAfter, 20u) << "not regained within 20 frames";
            EXPECT_GE(b.counts.relocalisations, 1u) << "no frame reported relocalised";
        }
    }
}

// The same blackout with the mapper and the relocaliser on their own
// threads: the black frames are reported lost and tracking comes back after
// them. Which frame the relocaliser's thread answers, and what the map holds
// by then, vary with the load, so how soon it comes back is printed, not
// asserted; whenever it does, its poses are in the world of before, within
// 10 cm of the truth (3.7 cm at worst in 720 runs, sixty at once on the
// machine). When the mapper's thread hands over the map around the
// relocalised pose late, the new filter runs on the IMU alone from no
// velocity: kept after four such frames, it settled up to 0.31 m off (5 of
// 720 runs); the relocaliser is asked again instead.
TEST(MappingScenarios, BlackoutOnTheMappersThreadsIsReportedLostAndTrackingComesBack) {
    AR::Common::Testing::TempDir dir;
    AR::Common::Testing::InFolder inside(dir.path());
    Blackout b;
    ASSERT_NO_FATAL_FAILURE(runBlackout(kMappingConfig, dir, b));
    const std::vector<VIO::EndToEnd::FrameResult>& frames = b.run.frames;
    printBlackout("blackout on threads", b);
    EXPECT_EQ(b.returned, frames.size());
    EXPECT_GT(b.lostInBlack, b.black / 2) << "black frames tracked";
    EXPECT_LT(b.regained, frames.size()) << "tracking never came back";
    EXPECT_TRUE(frames.back().poseValid);
    EXPECT_EQ(b.statuses.back(), 3);
    EXPECT_LT(b.worst, 0.10);
}

} // namespace
