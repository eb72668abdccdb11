// The estimator base: its statistics columns and path, the ROC and distance
// tables written when it is destroyed, the debug-picture rule and the solver
// settings.
#include "NewRelocator/RelativePoseEstimator.h"

#include "EstimatorScene.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TestFiles.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using namespace NewRelocator;
using namespace NewRelocator::Testing;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using Config = NewRelocatorParams::RelativePoseEstimatorConfig;

// Distances put straight into the score lists, as the estimations would.
class Scores : public RelativePoseEstimatorAgainstMap {
public:
    using RelativePoseEstimatorAgainstMap::RelativePoseEstimatorAgainstMap;
    // Builds the correspondences as a finished search would leave them: inliers first and named in
    // bestInliers, outliers behind and named nowhere. appendScores() then splits the distances by
    // that list; add({0.5f}, {1.0f}) makes two correspondences with bestInliers {0}.
    void add(const std::vector<float>& inliers, const std::vector<float>& outliers) {
        Correspondences corrs;
        Solver solver;
        for (float v : inliers) {
            CorrespondenceMetadata m;
            m.descDistance = v;
            // Taken before the push, so size() is the index this correspondence is about to get.
            solver.bestInliers.push_back(corrs.size());
            corrs.push_back(with(m));
        }
        for (float v : outliers) {
            CorrespondenceMetadata m;
            m.descDistance = v;
            corrs.push_back(with(m));
        }
        appendScores(corrs, solver);
    }
    // The counter is raised by running estimations, so an n at or below the current count changes
    // nothing, and the loop ends because bump() counts a frame even without targets.
    void setFrame(int n) {
        while (getFrameCounter() < n)
            bump();
    }

private:
    static Correspondence with(const CorrespondenceMetadata& m) {
        Correspondence c;
        c.meta() = m;
        return c;
    }
    void bump() {
        const std::vector<ObservationUPtr> none;
        // An empty database, not a null one: a null one makes estimatePose() return false.
        const MapDatabaseUPtr db = std::make_unique<MapDatabase>();
        estimatePose(none, db, camera, {}, {}, nullptr);
    }
    Camera camera = makeCamera();
};

using NewRelocator::Testing::readLines;
const auto& lines = readLines;

TEST(RelativePoseEstimatorBase, ColumnsAndPathOfTheStatistics) {
    TempDir dir;
    // The output names are relative, so the tables land in dir. Declared after dir, this object is
    // destroyed first, and the process has left the folder before dir goes.
    ScopedWorkingDirectory cwd(dir.path());
    {
        RelativePoseEstimatorAgainstMap e{Config()};
        ASSERT_TRUE(e.getKPI().isEnabled());
        std::vector<std::string> numeric, text;
        for (const auto& s : e.getKPI().getStats())
            numeric.push_back(s.first);
        for (const auto& s : e.getKPI().getStrings())
            text.push_back(s.first);
        // Five slots, 0 to 4, hold the inlier counts, ids and poses of single targets. The
        // expected lists are alphabetical, the order in which iteration gives the names.
        EXPECT_EQ(numeric, (std::vector<std::string>{"num_correspondences", "num_features", "num_inliers",
                                                     "num_inliers0", "num_inliers1", "num_inliers2", "num_inliers3",
                                                     "num_inliers4", "ransac_success", "relocated_targets"}));
        EXPECT_EQ(text, (std::vector<std::string>{"ID0", "ID1", "ID2", "ID3", "ID4", "pose0", "pose1", "pose2",
                                                  "pose3", "pose4"}));
    }
    // Destroyed without a frame: totals only.
    EXPECT_FALSE(readFile(dir.file("relposeest_Total.csv")).empty());
    Config off;
    off.enableNumericKPI = false;
    RelativePoseEstimatorAgainstMap quiet(off);
    EXPECT_FALSE(quiet.getKPI().isEnabled());
    EXPECT_TRUE(quiet.getKPI().getStats().empty());
}

TEST(RelativePoseEstimatorBase, GeneralPostfixNamesEveryFile) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    NewRelocatorParams params;
    AR::Common::ConfigNode root;
    // Two postfixes compete: the general one under Log wins over the estimator's own, so no roc
    // table ends in _a.
    ASSERT_TRUE(root.setFromXMLString("<Config><NewRelocator><Log logFilePostfix=\"_b\"/>"
                                      "<RelativePoseEstimator logFilePostfix=\"_a\"/></NewRelocator></Config>"));
    ASSERT_TRUE(params.init(root));
    {
        Scores e(params);
        EXPECT_EQ(e.getConfig().logFilePostfix, "_b");
        e.setFrame(1);
        e.add({0.5f}, {1.0f});
    }
    // The tables exist only now, after the closing brace destroyed the estimator.
    EXPECT_FALSE(readFile(dir.file("roc_b.csv")).empty());
    EXPECT_FALSE(readFile(dir.file("ssds_b.csv")).empty());
    EXPECT_FALSE(readFile(dir.file("relposeest_b_Frames.csv")).empty());
    EXPECT_TRUE(readFile(dir.file("roc_a.csv")).empty());
}

TEST(RelativePoseEstimatorBase, ConfiguredOutputNamesAreUsedAsGiven) {
    // An absolute statistics name and one that climbs out of the working
    // directory both land where they point.
    TempDir dir;
    const std::string sub = dir.file("run");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // Working one level below dir keeps the climbing name ../up_relposeest inside the temporary
    // folder.
    ScopedWorkingDirectory cwd(sub);
    for (const std::string& base : {dir.file("abs_relposeest"), std::string("../up_relposeest")}) {
        Config cfg;
        cfg.nKPIFilnameBase = base;
        {
            Scores e(cfg);
            EXPECT_TRUE(e.getKPI().isEnabled()) << base;
            e.setFrame(1);
            e.add({0.5f}, {1.0f});
        }
    }
    EXPECT_FALSE(readFile(dir.file("abs_relposeest_Total.csv")).empty());
    EXPECT_FALSE(readFile(dir.file("up_relposeest_Total.csv")).empty());
}

// Thresholds start with 0 and 0.001 and then grow by a factor of 1.2. The inlier at 0.0005 counts
// from 0.001 on; the outlier at 0.002 is still above 0.001728 and first counts at 0.0020736, which
// makes FPR 1 and ends the sweep.
TEST(RelativePoseEstimatorBase, RocSweepsThresholdsUntilEveryOutlierCounts) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    {
        Scores e{Config()};
        e.add({0.0005f}, {0.002f});
    }
    EXPECT_EQ(lines(dir.file("roc.csv")),
              (std::vector<std::string>{"Threshold,FPR,TPR", "0,0,0", "0.001,0,1", "0.0012,0,1", "0.00144,0,1",
                                        "0.001728,0,1", "0.0020736,1,1"}));
    EXPECT_EQ(lines(dir.file("ssds.csv")), (std::vector<std::string>{"Inlier,Outlier", "0.0005,0.002"}));
}

TEST(RelativePoseEstimatorBase, RocLeavesOutDistancesThatAreNotFinite) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    {
        Scores e{Config()};
        // Only 0.002 is a usable outlier, so the sweep ends at 0.0020736 as in the test above,
        // with a header and six rows. Were inf counted, no finite threshold could bring FPR to 1.
        e.add({0.0005f, 0.0001f, 0.0002f}, {0.002f, nan, inf});
    }
    const std::vector<std::string> roc = lines(dir.file("roc.csv"));
    ASSERT_EQ(roc.size(), 7u);
    EXPECT_EQ(roc.back(), "0.0020736,1,1");
    // Three inlier and three outlier distances: every row has both fields.
    const std::vector<std::string> ssds = lines(dir.file("ssds.csv"));
    ASSERT_EQ(ssds.size(), 4u);
    // Rows keep the order in which the distances were added, unsorted, and nan is written as text.
    EXPECT_EQ(ssds[2], "0.0001,nan");
}

TEST(RelativePoseEstimatorBase, DistanceTableLeavesMissingFieldsEmpty) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    {
        Scores e{Config()};
        e.add({1.0f, 2.0f, 3.0f}, {4.0f});
    }
    // The table is as long as the longer list; the comma stays where the outlier is missing.
    EXPECT_EQ(lines(dir.file("ssds.csv")), (std::vector<std::string>{"Inlier,Outlier", "1,4", "2,", "3,"}));
    // No outliers: one row, its FPR 0 / 0.
    {
        Scores e{Config()};
        e.add({1.0f}, {});
    }
    const auto roc = lines(dir.file("roc.csv"));
    // A header and one row also show that the second estimator replaced the table of the first
    // instead of adding to it.
    ASSERT_EQ(roc.size(), 2u);
    // Only the threshold field is compared, because the printed form of NaN differs between
    // platforms.
    EXPECT_EQ(roc[1].substr(0, 2), "0,");
}

TEST(RelativePoseEstimatorBase, NoTablesWithoutStatisticsOrDistances) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    {
        Scores e{Config()};
    }
    EXPECT_TRUE(readFile(dir.file("roc.csv")).empty());
    Config off;
    off.enableNumericKPI = false;
    {
        Scores e(off);
        // With statistics off appendScores() keeps nothing, so the destructor has no table to
        // write even though distances were given.
        e.add({1.0f}, {2.0f});
        EXPECT_TRUE(e.getInlierSSDs().empty());
    }
    EXPECT_TRUE(readFile(dir.file("roc.csv")).empty());
}

TEST(RelativePoseEstimatorBase, DebugPictureRule) {
    struct Case {
        int interval;
        int frame;
        bool success;
        bool kept;
        const char* name;
    };
    // A picture is kept when the frame is a multiple of the interval: 6 for 3, but not 4.
    // Intervals 0 and 1 keep frame 5, and -2 acts as 2, keeping 4 and dropping 3. A kept failure
    // gets _fail and the text passed in, here 2. The 00001 comes from the number given to the
    // writer's init(), not from the frame counter.
    const std::vector<Case> cases = {
        {3, 4, true, false, ""},          {3, 4, false, false, ""},
        {3, 6, false, true, "00001_fail2.jpg"}, {3, 6, true, true, "00001.jpg"},
        {0, 5, false, true, "00001_fail2.jpg"}, {1, 5, true, true, "00001.jpg"},
        {-2, 4, false, true, "00001_fail2.jpg"}, {-2, 3, true, false, ""},
    };
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    for (const Case& c : cases) {
        Config cfg;
        cfg.writeDebugImage = true;
        cfg.debugImageInterval = c.interval;
        cfg.enableNumericKPI = false;
        Scores e(cfg);
        e.setFrame(c.frame);
        const AR::CV::Image8 image(AR::Math::Vec2I(8, 8), 0);
        ImageWriter w;
        w.init({&image}, "", 1);
        LogCapture log;
        e.writeDebugImageEnd(c.success, w, "2");
        EXPECT_EQ(w.initialised, c.kept) << c.interval << " " << c.frame;
        if (c.kept) {
            EXPECT_EQ(w.fileName, c.name) << c.interval << " " << c.frame;
        }
        EXPECT_EQ(e.getFailureStreak(), c.success ? 0 : 1);
        // writeDebugImageEnd() drops a picture by clearing initialised; a kept one is put into the
        // same state by hand here.
        w.initialised = false;
    }
}

TEST(RelativePoseEstimatorBase, FailureStreakAndItsLogLine) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    Config cfg;
    cfg.writeDebugImage = true;
    cfg.enableNumericKPI = false;
    cfg.debugImageInterval = 2;
    Scores e(cfg);
    e.setFrame(2);
    const AR::CV::Image8 image(AR::Math::Vec2I(8, 8), 0);
    LogCapture log;
    // Interval 2 keeps frame 2, so the pictures are due. The success that follows two failures
    // sets the streak back to 0.
    for (const bool success : {false, false, true}) {
        ImageWriter w;
        w.init({&image}, "x.jpg", -1);
        e.writeDebugImageEnd(success, w, "0");
        w.initialised = false;
    }
    EXPECT_TRUE(log.contains("RelativePoseEstimator::writeDebugImageEnd 0 (2): 0 0 1 | 1 0"));
    EXPECT_TRUE(log.contains("RelativePoseEstimator::writeDebugImageEnd 0 (2): 0 0 1 | 0 1"));
    EXPECT_TRUE(log.contains("RelativePoseEstimator::writeDebugImageEnd 1 (2): 1 0 1 | 0 1"));
    EXPECT_TRUE(log.contains("RelativePoseEstimator::writeDebugImageEnd 1 (2): 1 0 1 "));
    EXPECT_EQ(e.getFailureStreak(), 0);
    // Debug pictures off, or an idle writer: nothing changes.
    Config quiet = cfg;
    quiet.writeDebugImage = false;
    Scores q(quiet);
    // Without init() this stands for a call that has no picture: a failure reported with it leaves
    // the streak alone.
    ImageWriter idle;
    q.writeDebugImageEnd(false, idle, "0");
    EXPECT_EQ(q.getFailureStreak(), 0);
    e.writeDebugImageEnd(false, idle, "0");
    EXPECT_EQ(e.getFailureStreak(), 0);
}

// The interval comes from the configuration: its log line wraps like the
// DSP's int instead of overflowing.
TEST(RelativePoseEstimatorBase, LargestIntervalLogsWithoutOverflow) {
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    Config cfg;
    cfg.writeDebugImage = true;
    cfg.enableNumericKPI = false;
    cfg.debugImageInterval = std::numeric_limits<int>::max();
    Scores e(cfg);
    // The logged number is interval plus frame, wrapped at 32 bits: 2147483647 + 3 - 4294967296 =
    // -2147483646. Frame 3 is no multiple of the interval, so the picture is dropped.
    e.setFrame(3);
    const AR::CV::Image8 image(AR::Math::Vec2I(8, 8), 0);
    ImageWriter w;
    w.init({&image}, "", 1);
    LogCapture log;
    e.writeDebugImageEnd(true, w, "0");
    EXPECT_TRUE(log.contains("-2147483646"));
    EXPECT_FALSE(w.initialised);
}

TEST(RelativePoseEstimatorBase, SolverSettings) {
    const Camera camera = makeCamera();
    RelativePoseEstimatorBase::Solver solver;
    RelativePoseEstimatorBase::configureSolver(solver, camera);
    // Five pixels as a distance on the camera plane at depth 1: 5 / 400 = 0.0125. The solver's
    // limit is in these units and not in pixels, so it shifts with the focal length.
    const float threshold = 5.0f * camera.getIntrinsics().getInvFocalLength();
    EXPECT_EQ(solver.inlierThreshold, threshold);
    EXPECT_NEAR(threshold, 5.0f / 400.0f, 1e-5f);
    EXPECT_EQ(solver.minSampleDistance, threshold);
    EXPECT_EQ(solver.confidence, 0.98f);
    EXPECT_EQ(solver.initialOutlierRatio, 0.75f);
    EXPECT_EQ(solver.minIterations, 50u);
    EXPECT_EQ(solver.maxIterations, 1000u);
    // Three more than this, 23, is the smallest number of correspondences that the estimators
    // search at all.
    EXPECT_EQ(solver.minInliers, 20u);
    EXPECT_EQ(solver.refineAfterTriplets, 2u);
    EXPECT_FALSE(solver.uniqueCorrespondences);
    EXPECT_FALSE(solver.stereo);
    EXPECT_TRUE(solver.shuffle);
}

} // namespace
