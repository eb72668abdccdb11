/*
 * Checks how planFrames pairs the rows of two cameras by time stamp, and which recordings it
 * refuses with what message. Each case builds a Fixture, which puts the image files in a temporary
 * folder but keeps the frame, IMU and ground-truth tables in memory; the plan is made from both. A
 * case that needs a faulty recording edits the tables or the folder after construction and before
 * plan(). The pairing cases compare row numbers and unpaired counts, the refusal cases the exact
 * error text.
 */
#include "AR/Replay/FramePlan.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::Replay::FramePlan;
using AR::SceneGen::AslFrame;
using AR::SceneGen::AslRecording;

// A recording of the given stamps (ms) per camera whose images all exist
// (empty files: the plan only looks for them).
struct Fixture {
    TempDir dir;
    AslRecording r;
    Fixture(const std::vector<int64_t>& cam0, const std::vector<int64_t>& cam1) {
        const std::vector<int64_t>* stamps[2] = {&cam0, &cam1};
        for (int c = 0; c < 2; ++c) {
            const std::string folder = dir.path() + "/mav0/cam" + std::to_string(c) + "/data";
            std::filesystem::create_directories(folder);
            for (size_t k = 0; k < stamps[c]->size(); ++k) {
                AslFrame f;
                // The cases give milliseconds, the tables hold nanoseconds: 50 becomes 50000000.
                f.tNs = (*stamps[c])[k] * 1000000;
                // Named by row, not by stamp, so rows with a repeated stamp still have a file
                // each: rows 1 and 2 of {0, 50, 50, 100} get 1.png and 2.png.
                f.file = std::to_string(k) + ".png";
                std::ofstream(folder + "/" + f.file) << "";
                r.frames[size_t(c)].push_back(f);
            }
        }
        // Samples at 0 to 9 ms, strictly rising, so that the IMU checks pass unless a case damages
        // them.
        for (int k = 0; k < 10; ++k) {
            AR::SceneGen::ImuSample s;
            s.tNs = int64_t(k) * 1000000;
            r.imu.push_back(s);
        }
    }
    bool plan(FramePlan& p, std::string& error) { return AR::Replay::planFrames(dir.path(), r, p, error); }
};

// The cam0 and cam1 row numbers of each pair, in the plan's order, so that comparing them checks
// the order as well.
std::vector<std::pair<size_t, size_t>> rowsOf(const FramePlan& p) {
    std::vector<std::pair<size_t, size_t>> rows;
    for (const auto& pair : p.pairs)
        rows.emplace_back(pair.rows[0], pair.rows[1]);
    return rows;
}

TEST(FramePlan, RowsPairByTimeStampNeverAcrossInstants) {
    struct Case {
        const char* name;
        std::vector<int64_t> cam0, cam1; // ms
        // Expected {cam0 row, cam1 row}. With cam0 at {10} and cam1 at {9, 10}, both cam1 rows lie
        // within 1 ms; the equal stamp wins, giving {0, 1} and leaving cam1's row 0 unpaired.
        std::vector<std::pair<size_t, size_t>> rows;
        size_t unpaired0, unpaired1;
    } cases[] = {
        {"same stamps", {0, 50, 100}, {0, 50, 100}, {{0, 0}, {1, 1}, {2, 2}}, 0, 0},
        {"cam1 row missing", {0, 50, 100, 150}, {0, 100, 150}, {{0, 0}, {2, 1}, {3, 2}}, 1, 0},
        {"cam0 row missing", {0, 100}, {0, 50, 100}, {{0, 0}, {1, 2}}, 0, 1},
        {"within a millisecond", {0, 50}, {1, 49}, {{0, 0}, {1, 1}}, 0, 0},
        {"repeated stamp pairs in table order", {0, 50, 50, 100}, {0, 50, 50, 100},
         {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, 0, 0},
        {"stamps that go back keep cam0's order", {100, 0, 50}, {0, 50, 100}, {{0, 2}, {1, 0}, {2, 1}}, 0, 0},
        {"nearest of two candidates", {10}, {9, 10}, {{0, 1}}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fx(c.cam0, c.cam1);
        FramePlan p;
        std::string error;
        ASSERT_TRUE(fx.plan(p, error)) << error;
        EXPECT_EQ(rowsOf(p), c.rows);
        EXPECT_EQ(p.unpaired[0], c.unpaired0);
        EXPECT_EQ(p.unpaired[1], c.unpaired1);
        // The note is empty exactly when both cameras have no unpaired row.
        EXPECT_EQ(AR::Replay::unpairedNote(p).empty(), c.unpaired0 + c.unpaired1 == 0);
    }
    Fixture fx({0, 50, 100}, {0, 100});
    FramePlan p;
    std::string error;
    ASSERT_TRUE(fx.plan(p, error));
    EXPECT_EQ(AR::Replay::unpairedNote(p), "1 row of cam0 without a cam1 row at its time stamp (the first at "
                                           "0.050000 s): skipped, never paired with another instant");
}

TEST(FramePlan, WhatCannotBeReplayedIsRefusedWithOneMessage) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas below can capture nothing and work only on the
        // fixture they are handed.
        void (*damage)(Fixture&);
        const char* message;
    } cases[] = {
        {"no cam0 rows", [](Fixture& f) { f.r.frames[0].clear(); }, "cam0/data.csv has no frame rows"},
        {"no imu", [](Fixture& f) { f.r.imu.clear(); }, "imu0/data.csv has no samples"},
        {"imu back in time", [](Fixture& f) { f.r.imu[4].tNs = f.r.imu[3].tNs; },
         "imu0/data.csv: sample 5 (3000000 ns) is not after sample 4 (3000000 ns): IMU samples must be in time order"},
        {"ground truth back in time",
         [](Fixture& f) {
             // The message counts rows from 1: index 3 (15 ms) follows index 2 (20 ms), hence row
             // 4 after row 3.
             f.r.hasGroundTruth = true;
             for (int64_t t : {0, 10, 20, 15, 30}) {
                 AR::SceneGen::GroundTruthState g;
                 g.tNs = t * 1000000;
                 f.r.groundTruth.push_back(g);
             }
         },
         "state_groundtruth_estimate0/data.csv: row 4 (15000000 ns) is not after row 3 (20000000 ns): ground-truth "
         "rows must be in time order"},
        {"ground truth stamp repeated",
         [](Fixture& f) {
             f.r.hasGroundTruth = true;
             f.r.groundTruth.resize(2);
         },
         "state_groundtruth_estimate0/data.csv: row 2 (0 ns) is not after row 1 (0 ns): ground-truth rows must be in "
         "time order"},
        {"nothing pairs",
         [](Fixture& f) {
             // Moves cam1 to 2, 52 and 102 ms, each 2 ms from its nearest cam0 row and so outside
             // the 1 ms limit.
             for (AslFrame& a : f.r.frames[1])
                 a.tNs += 2000000;
         },
         "no cam0 row has a cam1 row within 1 ms of its time stamp: the cameras cannot be paired"},
        {"images missing",
         [](Fixture& f) {
             // Two files go, but the message names one and counts the other. Row 1's image is
             // named before row 2's, although it belongs to cam1.
             std::filesystem::remove(f.dir.path() + "/mav0/cam1/data/1.png");
             std::filesystem::remove(f.dir.path() + "/mav0/cam0/data/2.png");
         },
         "cam1/data/1.png does not exist (nor 1 more images the tables name)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Undamaged, these stamps give three pairs, as the "same stamps" case above shows, so a
        // refusal comes from the damage alone.
        Fixture fx({0, 50, 100}, {0, 50, 100});
        c.damage(fx);
        FramePlan p;
        std::string error;
        EXPECT_FALSE(fx.plan(p, error));
        EXPECT_EQ(error, c.message);
    }
}

} // namespace
