// The optional paths of the default back-end's mapper, relocaliser and
// mapping bridge, each switched on by its configuration file in
// Tools/Replay/configs/ and replayed through the driver (the remote-call
// client stubs) on a short generated recording: every frame but the first
// (which starts the filter) tracked near the generator's trajectory (on the
// blackout recording every frame but the blackout's and those of the half
// second after it, in which the relocaliser brings tracking back), and the
// path seen at work in the library's statistics logs or its log lines. The
// mapper's commands and tasks, the bundle adjustment and the relocaliser run
// in step with the frames, so a run gives the same figures on any machine and
// under any load, and each bound is a margin over its case's one clean value.
// Under ThreadSanitizer, where a run is about ten times slower, one mapping
// and one relocaliser case run (AR_LONG_END_TO_END=1 runs all).
#include "BackendRuns.h"
#include "Sanitizers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::Replay::Testing::recording;
using AR::Replay::Testing::replay;
using AR::Replay::Testing::Result;
using AR::Replay::Testing::shipped;

// 6 s of noisy 640 x 480 stereo (2 s still, then the head motion): the
// mapper makes some twenty keyframes.
const std::string& mappingRecording() {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 6.0;
    c.variant = AR::SceneGen::Variant::Noisy;
    c.supersample = 1;
    return recording("mapping", c);
}

// The blackout recording's cover from its start (s), and how long after the
// cover a frame may still be without a pose.
constexpr double kBlackoutAt = 7.0, kBlackoutSeconds = 2.0, kBackWithinSeconds = 0.5;

// Two seconds of black frames while the head comes back round its loop to
// the mapped start, in the room of random cell greys: tracking is lost and
// comes back only by relocalisation against the map.
const std::string& blackoutRecording() {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 11.0;
    c.variant = AR::SceneGen::Variant::Blackout;
    c.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    c.texture = AR::SceneGen::Texture::Random;
    c.supersample = 1;
    AR::SceneGen::FaultPlan plan;
    plan.blackoutAt = kBlackoutAt;
    plan.blackoutSeconds = kBlackoutSeconds;
    c.faults = plan;
    return recording("blackout", c);
}

// The mapper's task events as the bridge's log records them (kind "Sync" or
// "Async"): per task name, its runs and the sum of each positive counter.
struct TaskEvents {
    std::map<std::string, size_t> runs;
    std::map<std::string, std::map<std::string, double>> sums;
    double sum(const std::string& task, const std::string& counter) const {
        const auto t = sums.find(task);
        if (t == sums.end()) return 0.0;
        const auto c = t->second.find(counter);
        return c == t->second.end() ? 0.0 : c->second;
    }
};

TaskEvents readTaskEvents(const std::string& mapperLog, const std::string& kind) {
    TaskEvents tasks;
    std::ifstream in(mapperLog);
    std::vector<std::string> names;
    const std::string counting = "CountingKPI" + kind + "Events", timing = "TimingKPI" + kind + "Events";
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;
        if (record.contains(counting + "names")) names = record[counting + "names"].get<std::vector<std::string>>();
        if (!record.contains(timing) || !record.contains(counting)) continue;
        const std::string task = record[timing][0].get<std::string>();
        ++tasks.runs[task];
        const nlohmann::json& counts = record[counting];
        for (size_t i = 0; i < counts.size() && i < names.size(); ++i)
            if (counts[i].is_number() && counts[i].get<double>() > 0)
                tasks.sums[task][names[i]] += counts[i].get<double>();
    }
    return tasks;
}

// The tracker's per-frame counters ("CountingKPI"), summed over the frames.
std::map<std::string, double> readTrackerCounts(const std::string& trackerLog) {
    std::map<std::string, double> sums;
    std::ifstream in(trackerLog);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;
        if (record.contains("CountingKPInames")) names = record["CountingKPInames"].get<std::vector<std::string>>();
        if (!record.contains("CountingKPI")) continue;
        const nlohmann::json& counts = record["CountingKPI"];
        for (size_t i = 0; i < counts.size() && i < names.size(); ++i)
            if (counts[i].is_number()) sums[names[i]] += counts[i].get<double>();
    }
    return sums;
}

// The two counts of each log line carrying the tag, read with format (two
// unsigned longs), in the order of the lines.
std::vector<std::pair<unsigned long, unsigned long>> countsAfter(const std::string& text, const std::string& tag,
                                                                 const char* format) {
    std::vector<std::pair<unsigned long, unsigned long>> counts;
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + tag.size())) {
        unsigned long a = 0, b = 0;
        if (std::sscanf(text.c_str() + at + tag.size(), format, &a, &b) == 2) counts.push_back({a, b});
    }
    return counts;
}

// The DWO task's windows as its INFO lines give them: the measurements of
// the projection window and the pose-to-pose measurements, summed over runs.
struct DWOWindows {
    double projections = 0, poseToPose = 0;
    size_t runs = 0;
};

DWOWindows readDWOWindows(const std::string& text) {
    DWOWindows w;
    for (const auto& c : countsAfter(text, "[BundleAdjusterSyncTask] DWO : inner: ", "%lu, outer: %lu")) {
        w.projections += double(c.first);
        w.poseToPose += double(c.second);
        ++w.runs;
    }
    return w;
}

// The relocaliser's centre-point votes as its INFO lines give them: the
// targets whose votes found a peak cell, and the discarded matches that
// fitted it, added back, out of those looked at.
struct VotesFor {
    size_t peaks = 0;
    double added = 0, discarded = 0;
};

VotesFor readVotes(const std::string& text) {
    VotesFor v;
    for (const auto& c : countsAfter(text, " Num added ", "%lu out of %lu")) {
        ++v.peaks;
        v.added += double(c.first);
        v.discarded += double(c.second);
    }
    return v;
}

// The driver's frame log: each frame's time stamp (s) and whether it got a
// valid pose, in the order sent.
struct FrameRow {
    double t = 0.0;
    bool valid = false;
};

std::vector<FrameRow> readFrameLog(const std::string& path) {
    std::vector<FrameRow> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        FrameRow row;
        int successful = 0, valid = 0;
        if (std::sscanf(line.c_str(), "%lf,%d,%d", &row.t, &successful, &valid) != 3) continue;
        row.valid = valid != 0;
        rows.push_back(row);
    }
    return rows;
}

size_t linesContaining(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct Logs {
    TaskEvents sync, async;
    std::map<std::string, double> tracker;
    double trackerCount(const std::string& name) const {
        const auto at = tracker.find(name);
        return at == tracker.end() ? 0.0 : at->second;
    }
};

struct Case {
    const char* config;
    const std::string& (*recording)();
    double ateBound;      // m, against the generator's trajectory
    double endPointBound; // m
    // What shows the path at work.
    std::function<void(const Result&, const Logs&)> atWork;
    // Replayed with the library's INFO lines in Result::err.
    bool infoLines = false;
    // One of the cases that also run under ThreadSanitizer.
    bool threadSanitized = false;
};

bool onBlackout(const Case& c) { return c.recording == blackoutRecording; }

TEST(ReplayOptionalPaths, EachPathTracksNearTheTruthWithThePathAtWork) {
    const auto relocalised = [](const Result& r, const Logs&) {
        EXPECT_GT(r.summary.map.relocalisations, 0u) << "never relocalised";
    };
    // Each bound 1.4 to 2 times the case's clean figure (in step, the same
    // on every run and in the sanitizer builds).
    const Case cases[] = {
        {"inertial-ba.xml", mappingRecording, 0.0015, 0.0026,
         [](const Result&, const Logs& l) {
             EXPECT_GT(l.sync.sum("BundleAdjusterSyncTask_Local", "BA_numInertialConstraintsUsed"), 0.0)
                 << "no inertial constraint in any local bundle adjustment";
         },
         false, true},
        // Every measurement of both windows is a constraint of the problem
        // solved (the projections by automatic differentiation, one each).
        {"dwo.xml", mappingRecording, 0.0015, 0.0006,
         [](const Result& r, const Logs& l) {
             EXPECT_GT(l.sync.runs.count("BundleAdjusterSyncTask_DWO"), 0u) << "the DWO task never ran";
             EXPECT_GT(l.sync.sum("BundleAdjusterSyncTask_DWO", "BA_numIterations"), 0.0) << "nothing solved";
             const DWOWindows w = readDWOWindows(r.err);
             EXPECT_GT(w.poseToPose, 0.0) << "the pose window stayed empty";
             EXPECT_EQ(l.sync.sum("BundleAdjusterSyncTask_DWO", "BA_numConstraints"), w.projections + w.poseToPose)
                 << "a window's measurements did not all enter the problem (" << w.runs << " runs, "
                 << w.projections << " projections, " << w.poseToPose << " pose-to-pose)";
         },
         true},
        // With ESM the observation finder locates points by ESM alone: what
        // it adds, ESM found.
        {"esm-finder.xml", mappingRecording, 0.0020, 0.0008,
         [](const Result&, const Logs& l) {
             EXPECT_GT(l.async.sum("MapPointObservationFinder", "mappointObservFinder_numObservationAdded"), 100.0)
                 << "ESM located no map point in another keyframe";
         }},
        // The densifier's candidate keypoints come from the robust detector
        // alone when it is switched on.
        {"robust-detector.xml", mappingRecording, 0.0015, 0.0010,
         [](const Result&, const Logs& l) {
             EXPECT_GT(l.async.sum("MapPointsDensifier", "mappointDensifier_numMappointsCandidate"), 1000.0)
                 << "the robust detector found no keypoint for the densifier";
             EXPECT_GT(l.async.sum("MapPointsDensifier", "mappointDensifier_numMappointsAdded"), 0.0)
                 << "no map point from the robust detector's keypoints";
         }},
        // The map manager logs each removal list it applies.
        {"removal-list.xml", mappingRecording, 0.0013, 0.0007,
         [](const Result& r, const Logs&) {
             EXPECT_GT(linesContaining(r.err, "MapManager::applyMapPointRemovalList(): Making"), 0u)
                 << "no removal list reached the map manager";
         },
         true},
        // The map features are the feature mapper's alone with the SLAM
        // mapper off.
        {"mapless.xml", mappingRecording, 0.0016, 0.0012,
         [](const Result& r, const Logs& l) {
             EXPECT_FALSE(r.summary.map.mapperRan) << "the SLAM mapper ran";
             EXPECT_GT(l.trackerCount("Map Features"), 0.0) << "the feature mapper kept no feature";
             EXPECT_GT(l.trackerCount("Map Features Matching"), 100.0) << "no map feature tracked again";
         }},
        // A voted centre cell brings discarded matches that fit it back in.
        {"relocaliser-voting.xml", blackoutRecording, 0.012, 0.010,
         [&](const Result& r, const Logs& l) {
             relocalised(r, l);
             const VotesFor v = readVotes(r.err);
             std::printf("centre-point voting: %zu peaks, %.0f of %.0f discarded matches added back\n", v.peaks,
                         v.added, v.discarded);
             EXPECT_GT(v.peaks, 0u) << "no target's votes met in a cell";
             EXPECT_GT(v.added, 0.0) << "no discarded match fitted a voted centre";
         },
         true, true},
        {"relocaliser-duplicates.xml", blackoutRecording, 0.012, 0.0095, relocalised},
    };
    const bool everything = !VIO::EndToEnd::kThreadSanitized || VIO::EndToEnd::runEverything();
    for (const Case& c : cases) {
        if (!everything && !c.threadSanitized) continue;
        SCOPED_TRACE(c.config);
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> set = {
            {"SFConfig.Logging.logToJSON", "true"},
            {"SFConfig.Logging.logReloState", "true"},
            {"SFConfig.Logging.logCountingKPI", "true"},
            {"SFConfig.Logging.JSONfilename", dir.file("vio.json")},
            // The mapper's commands, tasks and the relocaliser's attempts in
            // step with the frames, the bundle adjustment and the outlier
            // detector without their wall-clock budgets or workers.
            {"Vesk.SLAM.Mapper.synchronousMode", "true"},
            {"Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun", "false"},
            {"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut", "0"},
            {"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.multithreading", "false"},
            {"SFConfig.Relocator.asynchronousMode", "false"}};
        AR::Replay::Options o;
        o.logFile = dir.file("frames.csv");
        if (c.infoLines) {
            set.push_back({"SFConfig.Logging.level", "4"});
            o.verbose = true;
        }
        const Result r = replay(dir, c.recording(), shipped(c.config, set), o);
        ASSERT_TRUE(r.code == AR::Replay::EXIT_TRACKED || r.code == AR::Replay::EXIT_FRAMES_FAILED)
            << r.err.substr(0, 20000);
        // Frames are lost only where the cameras see nothing.
        if (!onBlackout(c)) {
            EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << "a frame after the first valid pose got none";
        }
        std::printf("%s: %zu of %zu frames tracked, ATE %.5f m, end-point error %.5f m, %zu keyframes, %zu map "
                    "points, %zu relocalisations\n",
                    c.config, r.summary.tracked, r.summary.frames, r.summary.ateRmse, r.summary.endPointError,
                    r.summary.map.keyframes, r.summary.map.mapPoints, r.summary.map.relocalisations);
        const std::vector<FrameRow> rows = readFrameLog(o.logFile);
        ASSERT_EQ(rows.size(), r.summary.frames);
        ASSERT_FALSE(rows.empty());
        size_t untracked = 0, withoutPose = 0;
        double firstUntracked = -1.0, firstWithout = -1.0, lastWithout = -1.0;
        for (size_t i = 1; i < rows.size(); ++i) {
            const double s = rows[i].t - rows[0].t;
            if (rows[i].valid) continue;
            if (!withoutPose++) firstWithout = s;
            lastWithout = s;
            const bool dark =
                onBlackout(c) && s >= kBlackoutAt - 1e-6 && s < kBlackoutAt + kBlackoutSeconds + kBackWithinSeconds;
            if (dark) continue;
            if (!untracked++) firstUntracked = s;
        }
        if (withoutPose)
            std::printf("  after the first frame, %zu without a pose, from %.3f to %.3f s\n", withoutPose, firstWithout,
                        lastWithout);
        EXPECT_EQ(untracked, 0u) << "frames without a pose where the cameras see the room, the first at "
                                 << firstUntracked << " s";
        EXPECT_EQ(r.summary.backend, "3.2");
        ASSERT_TRUE(r.summary.hasTruth);
        EXPECT_LT(r.summary.ateRmse, c.ateBound);
        EXPECT_LT(r.summary.endPointError, c.endPointBound);
        Logs logs;
        logs.sync = readTaskEvents(dir.file("vioMapper.json"), "Sync");
        logs.async = readTaskEvents(dir.file("vioMapper.json"), "Async");
        logs.tracker = readTrackerCounts(dir.file("vio.json"));
        if (c.atWork) c.atWork(r, logs);
    }
}

} // namespace
