// The optional paths of the default back-end's mapper, relocaliser and
// mapping bridge, each switched on by its configuration file in
// Tools/Replay/configs/ and replayed through the driver (the remote-call
// client stubs) on a short generated recording: every frame tracked near the
// generator's trajectory, and the path seen at work in the mapping bridge's
// statistics log. The mapper and the relocaliser run on their own threads, as
// shipped, so the bounds hold under any thread timing (and the program runs
// under ThreadSanitizer as well as the memory checker).
#include "BackendRuns.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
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
    plan.blackoutAt = 7.0;
    plan.blackoutSeconds = 2.0;
    c.faults = plan;
    return recording("blackout", c);
}

// The mapper's synchronous tasks as the bridge's log records them: per task
// name, its runs and the sum of each positive counter.
struct SyncTasks {
    std::map<std::string, size_t> runs;
    std::map<std::string, std::map<std::string, double>> sums;
    double sum(const std::string& task, const std::string& counter) const {
        const auto t = sums.find(task);
        if (t == sums.end()) return 0.0;
        const auto c = t->second.find(counter);
        return c == t->second.end() ? 0.0 : c->second;
    }
};

SyncTasks readSyncTasks(const std::string& mapperLog) {
    SyncTasks tasks;
    std::ifstream in(mapperLog);
    std::vector<std::string> names;
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) continue;
        if (record.contains("CountingKPISyncEventsnames"))
            names = record["CountingKPISyncEventsnames"].get<std::vector<std::string>>();
        if (!record.contains("TimingKPISyncEvents") || !record.contains("CountingKPISyncEvents")) continue;
        const std::string task = record["TimingKPISyncEvents"][0].get<std::string>();
        ++tasks.runs[task];
        const nlohmann::json& counts = record["CountingKPISyncEvents"];
        for (size_t i = 0; i < counts.size() && i < names.size(); ++i)
            if (counts[i].is_number() && counts[i].get<double>() > 0)
                tasks.sums[task][names[i]] += counts[i].get<double>();
    }
    return tasks;
}

struct Case {
    const char* config;
    const std::string& (*recording)();
    double ateBound;      // m, against the generator's trajectory
    double endPointBound; // m
    // What shows the path at work.
    std::function<void(const Result&, const SyncTasks&)> atWork;
};

TEST(ReplayOptionalPaths, EachPathTracksNearTheTruthWithThePathAtWork) {
    const auto relocalised = [](const Result& r, const SyncTasks&) {
        EXPECT_GT(r.summary.map.relocalisations, 0u) << "never relocalised";
        EXPECT_LT(r.summary.lostAfterStart, 100u) << "tracking not back after the blackout";
    };
    const Case cases[] = {
        {"inertial-ba.xml", mappingRecording, 0.006, 0.006,
         [](const Result&, const SyncTasks& t) {
             EXPECT_GT(t.sum("BundleAdjusterSyncTask_Local", "BA_numInertialConstraintsUsed"), 0.0)
                 << "no inertial constraint in any local bundle adjustment";
         }},
        {"dwo.xml", mappingRecording, 0.006, 0.006,
         [](const Result&, const SyncTasks& t) {
             EXPECT_GT(t.runs.count("BundleAdjusterSyncTask_DWO"), 0u) << "the DWO task never ran";
             EXPECT_GT(t.sum("BundleAdjusterSyncTask_DWO", "BA_numIterations"), 0.0) << "nothing solved";
         }},
        {"esm-finder.xml", mappingRecording, 0.006, 0.006, nullptr},
        {"robust-detector.xml", mappingRecording, 0.006, 0.006, nullptr},
        {"removal-list.xml", mappingRecording, 0.006, 0.006, nullptr},
        {"mapless.xml", mappingRecording, 0.006, 0.006,
         [](const Result& r, const SyncTasks&) { EXPECT_FALSE(r.summary.map.mapperRan) << "the SLAM mapper ran"; }},
        // After the relocalisation the error varies with the threads' timing
        // (3.8 to 35 mm seen): the bounds hold under any of it.
        {"relocaliser-voting.xml", blackoutRecording, 0.06, 0.08, relocalised},
        {"relocaliser-duplicates.xml", blackoutRecording, 0.06, 0.08, relocalised},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        TempDir dir;
        // The mapper's commands, tasks and the relocaliser's attempts in step
        // with the frames: what the map holds, and so the error, then follow
        // the frames and not the machine's load.
        const Result r = replay(dir, c.recording(),
                                shipped(c.config, {{"SFConfig.Logging.logToJSON", "true"},
                                                   {"SFConfig.Logging.logReloState", "true"},
                                                   {"SFConfig.Logging.JSONfilename", dir.file("vio.json")},
                                                   {"Vesk.SLAM.Mapper.synchronousMode", "true"},
                                                   {"Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector."
                                                    "maxTimeBasedRun",
                                                    "false"},
                                                   {"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.timeOut",
                                                    "0"},
                                                   {"Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask."
                                                    "multithreading",
                                                    "false"},
                                                   {"SFConfig.Relocator.asynchronousMode", "false"}}));
        ASSERT_TRUE(r.code == AR::Replay::EXIT_TRACKED || r.code == AR::Replay::EXIT_FRAMES_FAILED) << r.err;
        std::printf("%s: %zu of %zu frames tracked, ATE %.4f m, end-point error %.4f m, %zu keyframes, %zu map "
                    "points, %zu relocalisations\n",
                    c.config, r.summary.tracked, r.summary.frames, r.summary.ateRmse, r.summary.endPointError,
                    r.summary.map.keyframes, r.summary.map.mapPoints, r.summary.map.relocalisations);
        EXPECT_EQ(r.summary.backend, "3.2");
        ASSERT_TRUE(r.summary.hasTruth) << r.err;
        EXPECT_LT(r.summary.ateRmse, c.ateBound) << r.err;
        EXPECT_LT(r.summary.endPointError, c.endPointBound) << r.err;
        if (c.atWork) c.atWork(r, readSyncTasks(dir.file("vioMapper.json")));
    }
}

} // namespace
