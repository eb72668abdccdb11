// The relative pose estimators on synthetic scenes with known poses: against
// the maps of a database and against the keyframes of a map, their
// correspondences, statistics rows, grids, debug pictures and bad input.
#include "NewRelocator/RelativePoseEstimator.h"

#include "EstimatorScene.h"
#include "KpiRows.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

using namespace NewRelocator;
using namespace NewRelocator::Testing;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using Config = NewRelocatorParams::RelativePoseEstimatorConfig;

// The abstract estimator made whole: its database overload runs its own map body.
class Probe : public RelativePoseEstimator {
public:
    using RelativePoseEstimator::RelativePoseEstimator;
    using RelativePoseEstimator::estimatePose;
    // Declaring this one overload would hide the inherited ones of the same name; the using
    // declaration above keeps the keyframe overload callable on a Probe.
    bool estimatePose(const std::vector<ObservationUPtr>& o, const MapDatabaseUPtr& db, const Camera& c,
                      const std::vector<UUID>& ids, const std::vector<TentativeCorrs>& t,
                      const CV::Image8* image) override {
        return estimatePoseAgainstMaps(o, db, c, ids, t, image);
    }
    using RelativePoseEstimatorBase::buildKeyframeCorrespondences;
    using RelativePoseEstimatorBase::buildMapCorrespondences;
    using RelativePoseEstimatorBase::computeCamCoords;
    using RelativePoseEstimatorBase::evaluateKeyframe;
    using RelativePoseEstimatorBase::evaluateTarget;
    using RelativePoseEstimatorBase::mapColour;
    using RelativePoseEstimatorBase::QueryKeyframeSide;
    using RelativePoseEstimatorBase::setupGrids;
};

// The tables go into the scratch working directory every test changes into.
Config config() { return Config(); }

// Value of a column for the frame estimated last, the mean over what its targets recorded: 300,
// 300, 22 and 300 correspondences give 230.5. at() throws std::out_of_range for a name that is no
// column.
float frameStat(const RelativePoseEstimatorBase& e, const std::string& key) {
    return e.getKPI().getStats().at(key).frameAverage;
}

// Maps A (true, 40 % of its matches wrong), B (every position wrong), C (22
// features) and their tentative lists: observation i names feature i of each.
struct MapScene {
    Scene scene = Scene::make(300);
    MapDatabaseUPtr db = std::make_unique<MapDatabase>();
    std::vector<TentativeCorrs> tentative;
    UUID a, b, c;

    MapScene() {
        const Scene& s = scene;
        // i % 5 < 2 picks the first two of every five, so 120 of the 300 points are wrong and 180
        // are left as the inliers the tests count. The second function says which features the map
        // gets, here all of them.
        a = db->addMap(featureMap(s, 1, [&](size_t i) { return i % 5 < 2 ? s.wrongPoint(i) : s.points[i]; },
                                  [](size_t) { return true; }))
                ->getID();
        // A fixed seed repeats the same false points from run to run. They spread up to 3 to
        // either side and over depths 1 to 7, so B has a match for each observation, yet the
        // search is expected to find fewer than 20 that agree.
        std::mt19937 rng(4);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        b = db->addMap(featureMap(s, 2, [&](size_t) { return Vec3(u(rng), u(rng), 4.0f + u(rng)); },
                                  [](size_t) { return true; }))
                ->getID();
        // C has true points but only 22 of them, one fewer than a search needs, so it is refused
        // for its number and not for its quality.
        c = db->addMap(featureMap(s, 3, [&](size_t i) { return s.points[i]; }, [](size_t i) { return i < 22; }))
                ->getID();
        // One entry per observation, by index, and inside it one list per map id. The i < 22
        // condition matters: naming a feature that C does not hold would bring the error that
        // BadInputIsReportedAndLeftOut looks for.
        tentative.resize(s.observations.size());
        for (size_t i = 0; i < s.observations.size(); ++i) {
            tentative[i][a] = {uid(1, i + 1)};
            tentative[i][b] = {uid(2, i + 1)};
            if (i < 22)
                tentative[i][c] = {uid(3, i + 1)};
        }
    }
};

// Every estimation writes beside the working directory: a scratch one per test.
class InScratch : public ::testing::Test {
protected:
    TempDir dir;
    // Members are destroyed in reverse order, so the process leaves the folder before dir goes.
    // Estimators are locals of the test body and write their tables as they end, while both
    // members are still alive.
    ScopedWorkingDirectory cwd{dir.path()};
};
class MapEstimation : public InScratch {
protected:
    MapScene m;
};

// Reads the number right behind prefix in the first line that contains it; std::stoul stops at the
// first character that is no digit and throws if no number stands there. size_t(-1) means that no
// line matched.
size_t loggedInliers(const LogCapture& log, const std::string& prefix) {
    for (const std::string& line : log.lines()) {
        const size_t at = line.find(prefix);
        if (at != std::string::npos)
            return size_t(std::stoul(line.substr(at + prefix.size())));
    }
    return size_t(-1);
}

TEST_F(MapEstimation, RelocatesTheTrueMapOnly) {
    RelativePoseEstimatorAgainstMap estimator(config());
    LogCapture log;
    // A stands in the list twice: it counts as two relocated targets, but poses are kept by map
    // id, so one entry results.
    const std::vector<UUID> ids = {m.a, m.b, m.c, m.a};
    EXPECT_TRUE(estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, ids, m.tentative, nullptr));
    const auto& poses = estimator.getRelocatedPoses();
    ASSERT_EQ(poses.size(), 1u);
    ASSERT_EQ(poses.count(m.a), 1u);
    float angle, distance;
    poseError(poses.at(m.a), m.scene.truth, angle, distance);
    EXPECT_LT(angle, 1e-3f);
    EXPECT_LT(distance, 1e-3f);
    EXPECT_TRUE(log.contains("insufficient number of correspondences (22)"));
    const std::string failPrefix = "RelativePoseEstimatorAgainstMap::estimatePose - Ransac failed  - w.r.t map " +
                                   std::to_string(m.b.asUint64().first) + ", ";
    // How many of B's random points agree depends on the search, so the count is read from the log
    // and only bounded. The expected average below then uses whatever it was.
    const size_t bInliers = loggedInliers(log, failPrefix);
    ASSERT_NE(bInliers, size_t(-1));
    EXPECT_LT(bInliers, 20u);
    EXPECT_EQ(frameStat(estimator, "relocated_targets"), 2.0f);
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 1.0f);
    EXPECT_EQ(frameStat(estimator, "num_features"), 300.0f);
    EXPECT_EQ(frameStat(estimator, "num_correspondences"), (300.0f + 300.0f + 22.0f + 300.0f) / 4.0f);
    // 180 true matches of A; the wrong 40 % project over 30 px away.
    EXPECT_EQ(frameStat(estimator, "num_inliers"), (180.0f + float(bInliers) + 0.0f + 180.0f) / 4.0f);
    // The numbered columns count successes, not list positions: A at position 3 fills slot 1, and
    // slot 2 stays empty although a third and a fourth target were in the list.
    EXPECT_EQ(frameStat(estimator, "num_inliers0"), 180.0f);
    EXPECT_EQ(frameStat(estimator, "num_inliers1"), 180.0f);
    EXPECT_FALSE(estimator.getKPI().getStrings().at("pose0").empty());
    EXPECT_FALSE(estimator.getKPI().getStrings().at("pose1").empty());
    EXPECT_TRUE(estimator.getKPI().getStrings().at("pose2").empty());
    EXPECT_TRUE(log.contains("RelativePoseEstimatorAgainstMap::estimatePose - # relocation succeeded from 2 maps"));
    // Score lists after the loop: the correspondences of the last map, A.
    EXPECT_EQ(estimator.getInlierSSDs().size(), 180u);
    EXPECT_EQ(estimator.getOutlierSSDs().size(), 120u);
    EXPECT_EQ(estimator.getFrameCounter(), 1);
}

TEST_F(MapEstimation, PlainMemberUsesItsOwnTexts) {
    Probe estimator(config());
    LogCapture log;
    // Calls the map body directly and not through an override, so the texts must carry the base
    // class's name.
    EXPECT_TRUE(estimator.estimatePoseAgainstMaps(m.scene.observations, m.db, m.scene.camera, {m.a}, m.tentative,
                                                  nullptr));
    EXPECT_EQ(estimator.getRelocatedPoses().size(), 1u);
    EXPECT_TRUE(log.contains("RelativePoseEstimator::estimatePoseAgainstMap cam size (640.000000,480.000000)"));
    EXPECT_TRUE(log.contains("RelativePoseEstimator::estimatePoseAgainstMap - 0, queryImage"));
    EXPECT_TRUE(log.contains("Ransac success - w.r.t map "));
    EXPECT_TRUE(log.contains("# relocation succeeded from 1 maps"));
    EXPECT_FALSE(log.contains("RelativePoseEstimatorAgainstMap"));
}

TEST_F(MapEstimation, EachCallReplacesThePosesAndCountsAFrame) {
    RelativePoseEstimatorAgainstMap estimator(config());
    estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a}, m.tentative, nullptr);
    ASSERT_EQ(estimator.getRelocatedPoses().size(), 1u);
    LogCapture log;
    // True means that the call ran, not that anything relocated. The empty list must still clear
    // the poses of the first call, which could otherwise pass for results of this frame.
    EXPECT_TRUE(estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {}, m.tentative, nullptr));
    EXPECT_TRUE(estimator.getRelocatedPoses().empty());
    EXPECT_EQ(estimator.getFrameCounter(), 2);
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 0.0f);
    EXPECT_EQ(frameStat(estimator, "relocated_targets"), 0.0f);
    EXPECT_TRUE(log.contains("# relocation succeeded from 0 maps"));
    // The keyframe overload is not served.
    const MapUPtr none;
    EXPECT_FALSE(estimator.estimatePose(m.scene.observations, none, m.scene.camera, {}, nullptr));
    // The refused call is no frame, so the counter stays at 2.
    EXPECT_EQ(estimator.getFrameCounter(), 2);
}

TEST_F(MapEstimation, PoseColumnsFollowSuccessesAmongTheFirstTargets) {
    RelativePoseEstimatorAgainstMap estimator(config());
    // Successes at positions 1, 3 and 7 (of targets B and A).
    const std::vector<UUID> ids = {m.b, m.a, m.b, m.a, m.b, m.b, m.b, m.a};
    estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, ids, m.tentative, nullptr);
    // All three successes count here, but a numbered column is filled only by those among the
    // first five positions: 1 and 3 take slots 0 and 1, while 7 comes too late for slot 2.
    EXPECT_EQ(frameStat(estimator, "relocated_targets"), 3.0f);
    EXPECT_EQ(frameStat(estimator, "num_inliers0"), 180.0f);
    EXPECT_EQ(frameStat(estimator, "num_inliers1"), 180.0f);
    EXPECT_EQ(estimator.getKPI().getStats().at("num_inliers2").frameCount, 0u);
    EXPECT_FALSE(estimator.getKPI().getStrings().at("pose1").empty());
    EXPECT_TRUE(estimator.getKPI().getStrings().at("pose2").empty());
    EXPECT_EQ(estimator.getRelocatedPoses().size(), 1u);
}

// The solver needs its minimum of 20 inliers plus 3: 22 true matches are
// refused unsampled, 23 are searched and relocate on the truth.
TEST_F(InScratch, TwentyThreeCorrespondencesAreTheLeastSearched) {
    const Scene s = Scene::make(23);
    for (const size_t n : {size_t(22), size_t(23)}) {
        MapDatabaseUPtr db = std::make_unique<MapDatabase>();
        const UUID id =
            db->addMap(featureMap(s, 1, [&](size_t i) { return s.points[i]; }, [&](size_t i) { return i < n; }))
                ->getID();
        std::vector<TentativeCorrs> tentative(s.observations.size());
        // Only the first n observations get a candidate, so num_correspondences is n although the
        // scene has 23 observations both times.
        for (size_t i = 0; i < n; ++i)
            tentative[i][id] = {uid(1, i + 1)};
        RelativePoseEstimatorAgainstMap estimator(config());
        LogCapture log(AR::Common::Logger::INFO);
        estimator.estimatePose(s.observations, db, s.camera, {id}, tentative, nullptr);
        EXPECT_EQ(frameStat(estimator, "num_correspondences"), float(n));
        // This line and the next compare with a condition on n, so they also prove the opposite:
        // no refusal at 23 and no search at 22.
        EXPECT_EQ(log.contains("insufficient number of correspondences (" + std::to_string(n) + ")"), n == 22) << n;
        EXPECT_EQ(log.contains("calling ransacInternal with 23 number of correspondences"), n == 23) << n;
        ASSERT_EQ(estimator.getRelocatedPoses().size(), n == 23 ? 1u : 0u) << n;
        if (n == 23) {
            float angle, distance;
            poseError(estimator.getRelocatedPoses().at(id), s.truth, angle, distance);
            EXPECT_LT(angle, 1e-3f);
            EXPECT_LT(distance, 1e-3f);
            EXPECT_EQ(frameStat(estimator, "num_inliers"), 23.0f);
        }
    }
}

TEST_F(MapEstimation, RefusedTargetAfterOneWithInliersRecordsNone) {
    RelativePoseEstimatorAgainstMap estimator(config());
    LogCapture log;
    // The order matters: C follows a map that left 180 inliers. If those survived into C's
    // refusal, the count would be wrong, and their indices, which reach up to 299, would point
    // past C's 22 correspondences when the scores are split.
    estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a, m.c}, m.tentative, nullptr);
    EXPECT_TRUE(log.contains("Ransac failed  - w.r.t map " + std::to_string(m.c.asUint64().first) + ", 0 inliers"));
    EXPECT_EQ(frameStat(estimator, "num_inliers"), (180.0f + 0.0f) / 2.0f);
    // Scores: the last map's 22 correspondences, none an inlier.
    EXPECT_EQ(estimator.getInlierSSDs().size(), 0u);
    EXPECT_EQ(estimator.getOutlierSSDs().size(), 22u);
}

TEST_F(MapEstimation, BadInputIsReportedAndLeftOut) {
    // A tentative feature the map lacks, an observation without descriptor,
    // a short tentative list and a map id the database lacks.
    m.tentative[0][m.a].insert(m.tentative[0][m.a].begin(), uid(77, 77));
    m.scene.observations[1]->releaseDescriptor();
    m.tentative.resize(250);
    RelativePoseEstimatorAgainstMap estimator(config());
    LogCapture log(AR::Common::Logger::ERROR);
    const std::vector<UUID> ids = {uid(9, 9), m.a};
    EXPECT_TRUE(estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, ids, m.tentative, nullptr));
    EXPECT_TRUE(log.contains("is not in the database"));
    EXPECT_TRUE(log.contains(uid(9, 9).str()));
    EXPECT_TRUE(log.contains("lacks 1 tentative features (first " + uid(77, 77).str() + ")"));
    EXPECT_TRUE(log.contains("250 tentative correspondence lists for 300 observations"));
    EXPECT_EQ(estimator.getRelocatedPoses().size(), 1u);
    // 250 lists serve observations 0 to 249, and observation 1 has no descriptor, which leaves
    // 249. Observation 0 still counts, because its real feature follows the unknown one in the
    // list. The missing map records no value of its own, or the average would be 124.5.
    EXPECT_EQ(frameStat(estimator, "num_correspondences"), 249.0f);
    const MapDatabaseUPtr none;
    EXPECT_FALSE(estimator.estimatePose(m.scene.observations, none, m.scene.camera, ids, m.tentative, nullptr));
}

TEST_F(MapEstimation, WarningLevelLogsNothingAndKeepsTheRow) {
    std::vector<float> rows[2];
    for (int level = 0; level < 2; ++level) {
        // The first round runs at WARNING and the second at DEBUG, both with a new estimator.
        // Equal rows show that the numbers do not depend on what is logged and that the search
        // gives the same result for the same input.
        LogCapture log(level ? AR::Common::Logger::DEBUG : AR::Common::Logger::WARNING);
        RelativePoseEstimatorAgainstMap estimator(config());
        estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a, m.b, m.c}, m.tentative, nullptr);
        for (const char* key : {"num_inliers", "num_correspondences", "relocated_targets", "ransac_success"})
            rows[level].push_back(frameStat(estimator, key));
        if (!level) {
            // front() is evaluated only when the expectation fails, and then there is a line to
            // show; on an empty list the call would be undefined.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        }
    }
    EXPECT_EQ(rows[0], rows[1]);
}

// Names of the timing sections one call opened; each must be closed again.
std::vector<std::string> timedSections(const TimingKPI& timing) {
    std::vector<std::string> names;
    for (const auto& kv : timing.getStats()) {
        EXPECT_FALSE(kv.second.active) << kv.first << " left open";
        names.push_back(kv.first);
    }
    return names;
}

TEST_F(MapEstimation, TimingSectionsAreNamedAndClosed) {
    auto timing = std::make_shared<TimingKPI>();
    timing->init(false);
    RelativePoseEstimatorAgainstMap estimator(config());
    estimator.setTimingKPI(timing);
    estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a, m.c}, m.tentative, nullptr);
    // Sections are kept by name, so two maps still give five entries. The names are compared
    // letter for letter, the spelling prepare_correspondecnes included.
    const std::vector<std::string> expected = {
        "RelativePoseEstimator::estimatePose",
        "RelativePoseEstimator::estimatePoseAgainstMap::compute_cam_coords",
        "RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe",
        "RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe::prepare_correspondecnes",
        "RelativePoseEstimator::estimatePoseAgainstMap::process_keyframe::ransac_p3p"};
    EXPECT_EQ(timedSections(*timing), expected);
    // An early refusal closes the whole-call section too.
    const MapDatabaseUPtr none;
    estimator.estimatePose(m.scene.observations, none, m.scene.camera, {m.a}, m.tentative, nullptr);
    EXPECT_EQ(timedSections(*timing), expected);
}

// ---------------------------------------------------------------------------
// Correspondences from tentative matches.

struct Candidate {
    float distance;
    float z; // of the feature's position; 0 marks no 3-D point
    // Files the candidate under a foreign map id, where the search in this map must not find it.
    bool otherMap = false;
};

// A scripted distance per feature: the query's descriptor holds 0, feature
// k's 36 equal bytes give a chosen SSD.
TEST(RelativePoseEstimatorAgainstMap, CandidateTable) {
    struct Case {
        const char* what;
        std::vector<Candidate> candidates;
        int chosen;       // -1: no correspondence
        uint32_t strength;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The nearest candidate may be at most 0.8 times the second: 4 against 5 passes, as 0.8 * 5 =
    // 4, while 4.1 fails; 3 against 3 fails, as 3 > 2.4, and 0 against 0 passes. A candidate with
    // z = 0 or a NaN distance leaves before this test, so the 7 behind it stands alone. Strength
    // is 2048 minus the distance, cut to a whole number: 1.5 gives 2046, and a distance past 2048
    // gives 0.
    const std::vector<Case> cases = {
        {"single", {{3.0f, 1.0f}}, 0, 2045},
        {"equal distances", {{3.0f, 1.0f}, {3.0f, 1.0f}}, -1, 0},
        {"both 0", {{0.0f, 1.0f}, {0.0f, 1.0f}}, 0, 2048},
        {"exactly 0.8 of the second", {{4.0f, 1.0f}, {5.0f, 1.0f}}, 0, 2044},
        {"0.8 fails", {{4.1f, 1.0f}, {5.0f, 1.0f}}, -1, 0},
        {"NaN ignored", {{nan, 1.0f}, {7.0f, 1.0f}}, 1, 2041},
        {"z = 0 skipped", {{0.0f, 0.0f}, {7.0f, 1.0f}}, 1, 2041},
        {"z = -0 skipped", {{0.0f, -0.0f}, {7.0f, 1.0f}}, 1, 2041},
        {"NaN z kept", {{1.0f, nan}}, 0, 2047},
        {"other map only", {{1.0f, 1.0f, true}}, -1, 0},
        {"strength truncates", {{1.5f, 1.0f}}, 0, 2046},
        {"over 2048 gives 0", {{2048.5f, 1.0f}}, 0, 0},
        {"far over 2048 gives 0", {{1e9f, 1.0f}}, 0, 0},
    };
    TempDir dir;
    ScopedWorkingDirectory cwd(dir.path());
    for (const Case& c : cases) {
        // Distances come from the 36-byte SSD: with every byte v the distance
        // to zeros is 36 v^2 / 255^2, so scripted values go through a table instead.
        struct Scripted : IDescriptor {
            float distanceTo = 0.0f;
            DescriptorType getType() const override { return DescriptorType::BASE; }
            uint32_t getSize() const override { return 1; }
            DistanceType getDistanceType() const override { return SSD; }
            // Answers with the value scripted on the argument, so the query's descriptor has to be
            // asked about the feature's. The other way round the query's own 0 would come back and
            // each candidate would look perfect.
            SFType getDistance(const IDescriptor& o) const override {
                return static_cast<const Scripted&>(o).distanceTo;
            }
            std::unique_ptr<IDescriptor> createInstance() const override { return std::make_unique<Scripted>(); }
            // Copies nothing, so an assignment through the interface cannot change a scripted
            // distance.
            IDescriptor& operator=(const IDescriptor&) override { return *this; }
            void reset() override {}
            void resetRandom() override {}
            std::string to_string() const override { return ""; }
        };
        Map map(uid(1, 1000));
        std::vector<ObservationUPtr> obs;
        obs.push_back(std::make_unique<Observation>(uid(1, 1)));
        obs[0]->setDescriptor(std::make_unique<Scripted>());
        // Set by hand because computeCamCoords(), which fills it in the other tests, is not run
        // here. The correspondence has to carry it unchanged as its image point.
        obs[0]->setPosCam(Vec2(0.25f, -0.5f));
        std::vector<TentativeCorrs> tentative(1);
        for (size_t k = 0; k < c.candidates.size(); ++k) {
            const FeatureUPtr& f = map.createAddFeature(uid(2, k + 1));
            f->setPosition(Vec3(1.0f, 2.0f, c.candidates[k].z));
            auto d = std::make_unique<Scripted>();
            d->distanceTo = c.candidates[k].distance;
            f->setMeanDescriptor(std::move(d));
            tentative[0][c.candidates[k].otherMap ? uid(5, 5) : map.getID()].push_back(f->getID());
        }
        Probe probe(config());
        ImageWriter writer;
        RelativePoseEstimatorBase::Correspondences corrs;
        // {0} is the list of usable observation indices, of the kind that computeCamCoords()
        // reports through its callback. The writer was not given to init(), so no picture is
        // drawn.
        probe.buildMapCorrespondences(map, obs, {0}, tentative, writer, corrs);
        if (c.chosen < 0) {
            EXPECT_EQ(corrs.size(), 0u) << c.what;
            continue;
        }
        ASSERT_EQ(corrs.size(), 1u) << c.what;
        EXPECT_EQ(corrs[0].meta().strength, c.strength) << c.what;
        EXPECT_EQ(corrs[0].meta().descDistance, c.candidates[size_t(c.chosen)].distance) << c.what;
        EXPECT_EQ(corrs[0].img(), Vec2(0.25f, -0.5f)) << c.what;
        EXPECT_EQ(corrs[0].meta().queryIndex, 0u);
        EXPECT_EQ(corrs[0].meta().pointId, size_t(-1));
        EXPECT_EQ(corrs[0].meta().relPose, nullptr);
        // NaN is unequal to itself, so the case with a NaN depth cannot compare positions.
        if (!std::isnan(c.candidates[size_t(c.chosen)].z)) {
            EXPECT_EQ(corrs[0].obj(), Vec3(1.0f, 2.0f, c.candidates[size_t(c.chosen)].z)) << c.what;
        }
    }
}

TEST_F(InScratch, DuplicateCandidateIsATie) {
    Scene s = Scene::make(2);
    MapUPtr map = featureMap(s, 1, [&](size_t i) { return s.points[i]; }, [](size_t) { return true; });
    std::vector<TentativeCorrs> tentative(2);
    tentative[0][map->getID()] = {uid(1, 1), uid(1, 1)};
    tentative[1][map->getID()] = {uid(1, 2)};
    Probe probe(config());
    ImageWriter writer;
    RelativePoseEstimatorBase::Correspondences corrs;
    // Fills the camera positions that the correspondences take as image points. The callback has
    // nothing to collect, since both indices are passed by hand below.
    probe.computeCamCoords(s.observations, s.camera, [](size_t) {});
    probe.buildMapCorrespondences(*map, s.observations, {0, 1}, tentative, writer, corrs);
    // Observation 0's candidate at distance 0 twice passes (0 >= 0); both are kept in index order.
    ASSERT_EQ(corrs.size(), 2u);
    EXPECT_EQ(corrs[0].meta().queryIndex, 0u);
    EXPECT_EQ(corrs[1].meta().queryIndex, 1u);
}

// ---------------------------------------------------------------------------
// Against keyframes.

// A map of three keyframes for the scene: kf 1 sees every point with z = 0
// (no 3-D point), kf 2 sees the true points (40 % of its matches wrong).
struct KeyframeScene {
    Scene scene = Scene::make(300);
    MapUPtr map = std::make_unique<Map>(uid(1, 1000));
    UUID flat = uid(11, 1), real = uid(12, 1), unknown = uid(13, 1);

    KeyframeScene() {
        for (int k = 0; k < 2; ++k) {
            // Both keyframes carry the query's descriptors and pixels; what sets them apart is the
            // position of the features behind their observations.
            const KeyframeUPtr& kf = map->createAddKeyframe(k == 0 ? flat : real);
            for (size_t i = 0; i < scene.points.size(); ++i) {
                const FeatureUPtr& f = map->createAddFeature(uid(20 + k, i + 1));
                // A depth of exactly 0 means no 3-D point, so the flat keyframe ends with 0
                // correspondences although its 300 descriptors match. In the other one 120 points
                // are wrong and 180 right, as in map A.
                f->setPosition(k == 0 ? Vec3(scene.points[i][0], scene.points[i][1], 0.0f)
                                      : (i % 5 < 2 ? scene.wrongPoint(i) : scene.points[i]));
                const ObservationUPtr& o = map->createAddObservation(uid(30 + k, i + 1));
                o->setPosPix(scene.pixels[i]);
                o->setDescriptor(descriptor(uint32_t(i + 1)));
                // The observation is linked to both: the keyframe lists what can be matched, and
                // the feature holds the 3-D position that a match leads to.
                kf->addObservation(o);
                f->addObservation(o);
            }
        }
    }
};

class KeyframeEstimation : public InScratch {
protected:
    KeyframeScene k;
};

TEST_F(KeyframeEstimation, StopsAtTheFirstKeyframeThatRelocates) {
    RelativePoseEstimatorAgainstKeyframe estimator(config());
    LogCapture log;
    // The flat keyframe is refused, the real one relocates, and the third id, which the map lacks,
    // must not even be looked up. The averages below therefore divide by the two keyframes tried:
    // 300 / 2 = 150 correspondences and 180 / 2 = 90 inliers.
    EXPECT_TRUE(estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {k.flat, k.real, k.unknown},
                                       nullptr));
    // Poses kept by id belong to the map estimation; after a keyframe estimation the pose is read
    // from the pose0 text.
    EXPECT_TRUE(estimator.getRelocatedPoses().empty());
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 1.0f);
    EXPECT_EQ(frameStat(estimator, "relocated_targets"), 1.0f);
    EXPECT_EQ(frameStat(estimator, "num_correspondences"), (0.0f + 300.0f) / 2.0f);
    EXPECT_EQ(frameStat(estimator, "num_inliers"), (0.0f + 180.0f) / 2.0f);
    EXPECT_FALSE(log.contains(k.unknown.str()));
    EXPECT_FALSE(log.contains("matching kf " + std::to_string(k.unknown.asUint64().first)));
    // Grids belong to the map estimation only, though enabled.
    EXPECT_FALSE(estimator.getReprojectionErrorGrid().isInitialized());
    EXPECT_FALSE(estimator.getInlierRatioGrid().isInitialized());
    EXPECT_TRUE(log.contains("RelativePoseEstimatorAgainstKeyframe::estimatePose - # relocation succeeded 1"));
    EXPECT_TRUE(log.contains("insufficient number of correspondences (0)"));
    // "pose0" is the text of the found pose, which is the truth.
    std::istringstream text(estimator.getKPI().getStrings().at("pose0"));
    // The text is six numbers, the logarithm of the pose. exp() turns them back into rotation and
    // translation, which are then compared with the truth.
    AR::Math::Vector<float, 6> xi;
    for (int i = 0; i < 6; ++i)
        text >> xi[i];
    float angle, distance;
    poseError(Pose::exp(xi), k.scene.truth, angle, distance);
    EXPECT_LT(angle, 1e-3f);
    EXPECT_LT(distance, 1e-3f);
    // Scores of both keyframes: kf 1 gave none, kf 2 its 300.
    EXPECT_EQ(estimator.getInlierSSDs().size(), 180u);
    EXPECT_EQ(estimator.getOutlierSSDs().size(), 120u);
}

TEST_F(KeyframeEstimation, MissingKeyframeIsSkippedAndLaterOnesRun) {
    RelativePoseEstimatorAgainstKeyframe estimator(config());
    LogCapture log(AR::Common::Logger::ERROR);
    // Here the unknown id comes first: it is reported and passed over, and the real keyframe still
    // runs. A null map, in contrast, ends the call with false.
    EXPECT_TRUE(estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {k.unknown, k.real}, nullptr));
    EXPECT_TRUE(log.contains("keyframe " + k.unknown.str() + " is not in the map"));
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 1.0f);
    const MapUPtr none;
    EXPECT_FALSE(estimator.estimatePose(k.scene.observations, none, k.scene.camera, {k.real}, nullptr));
    const MapDatabaseUPtr db;
    EXPECT_FALSE(estimator.estimatePose(k.scene.observations, db, k.scene.camera, {}, {}, nullptr));
}

TEST_F(KeyframeEstimation, EmptyListStillCountsAFrame) {
    RelativePoseEstimatorAgainstKeyframe estimator(config());
    LogCapture log;
    estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {}, nullptr);
    estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {}, nullptr);
    EXPECT_EQ(estimator.getFrameCounter(), 2);
    EXPECT_TRUE(log.contains("RelativePoseEstimatorAgainstKeyframe::estimatePose frame 2, matching keyframes 0"));
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 0.0f);
    // The frame's row is recorded although no keyframe was tried: no success, but the number of
    // query observations is there.
    EXPECT_EQ(frameStat(estimator, "num_features"), 300.0f);
}

TEST_F(KeyframeEstimation, TimingSectionsAreNamedAndClosed) {
    auto timing = std::make_shared<TimingKPI>();
    timing->init(false);
    RelativePoseEstimatorAgainstKeyframe estimator(config());
    estimator.setTimingKPI(timing);
    // Three ways through the loop: an id the map lacks, a refusal for too few correspondences and
    // a full search. Each of them must close the sections it opened.
    estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {k.unknown, k.flat, k.real}, nullptr);
    const std::vector<std::string> expected = {
        "RelativePoseEstimator::estimatePose", "RelativePoseEstimator::estimatePose::compute_cam_coords",
        "RelativePoseEstimator::estimatePose::process_keyframe",
        "RelativePoseEstimator::estimatePose::process_keyframe::prepare_correspondecnes",
        "RelativePoseEstimator::estimatePose::process_keyframe::ransac_p3p"};
    EXPECT_EQ(timedSections(*timing), expected);
}

TEST_F(KeyframeEstimation, KeyframeEstimationWithItsOwnTexts) {
    Probe estimator(config());
    LogCapture log;
    // Probe overrides only the database overload, so this runs the base class's keyframe
    // estimation, whose texts lack the AgainstKeyframe in the class name.
    EXPECT_TRUE(estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, {k.real}, nullptr));
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 1.0f);
    EXPECT_TRUE(log.contains("RelativePoseEstimator::estimatePose frame 1, matching keyframes 1"));
    EXPECT_TRUE(log.contains("Ransac result - success - w.r.t kf"));
    EXPECT_FALSE(log.contains("RelativePoseEstimatorAgainstKeyframe"));
}

// The abstract estimator's keyframe estimation, 30 % of the matches wrong:
// a keyframe of 22 matches is refused, the next relocates near the truth and
// the one after it is never tried; the score lists split by the solver's inliers.
TEST_F(InScratch, AbstractEstimatorThroughATestSubclass) {
    Scene s = Scene::make(200, 5);
    MapUPtr map = std::make_unique<Map>(uid(1, 1000));
    const UUID few = uid(41, 1), good = uid(42, 1), never = uid(43, 1);
    // The first keyframe holds 22 descriptors twice: their queries match at
    // distance 0 (0 >= 0.8 * 0), every other query meets two equal nearest
    // ones and is refused.
    for (const UUID& k : {few, good}) {
        const KeyframeUPtr& kf = map->createAddKeyframe(k);
        // The first keyframe gets 44 observations over 22 descriptors: j % 22 makes observations j
        // and j + 22 twins with the same descriptor, pixel and point.
        const size_t n = k == few ? 44u : s.points.size();
        for (size_t j = 0; j < n; ++j) {
            const size_t i = k == few ? j % 22 : j;
            // Ids are built from the keyframe's number: 41000 to 41043 for the first and 42000 to
            // 42199 for the second, so the two share no feature or observation.
            const FeatureUPtr& f = map->createAddFeature(uid(k.asUint64().first * 1000 + j, 2));
            // The first three of every ten points are wrong: 60 of 200, which leaves the 140
            // inliers expected below.
            f->setPosition(i % 10 < 3 ? s.wrongPoint(i) : s.points[i]);
            const ObservationUPtr& o = map->createAddObservation(uid(k.asUint64().first * 1000 + j, 3));
            o->setPosPix(s.pixels[i]);
            o->setDescriptor(descriptor(uint32_t(i + 1)));
            kf->addObservation(o);
            f->addObservation(o);
        }
    }
    // In the map but without observations: if it were tried, the log would show it as matching kf
    // 43.
    map->createAddKeyframe(never);
    Probe estimator(config());
    LogCapture log;
    EXPECT_TRUE(estimator.estimatePose(s.observations, map, s.camera, {few, good, never}, nullptr));
    EXPECT_TRUE(log.contains("insufficient number of correspondences (22)"));
    EXPECT_FALSE(log.contains("matching kf 43"));
    EXPECT_EQ(frameStat(estimator, "ransac_success"), 1.0f);
    EXPECT_EQ(frameStat(estimator, "num_inliers"), (0.0f + 140.0f) / 2.0f);
    AR::Math::SE3<float> pose;
    ASSERT_TRUE(poseOfText(estimator.getKPI().getStrings().at("pose0"), pose));
    float angle, distance;
    poseError(pose, s.truth, angle, distance);
    EXPECT_LT(angle, 1e-3f);
    EXPECT_LT(distance, 1e-3f);
    // 22 refused (all outliers), then 140 inliers and 60 outliers.
    EXPECT_EQ(estimator.getInlierSSDs().size(), 140u);
    EXPECT_EQ(estimator.getOutlierSSDs().size(), 22u + 60u);
}

TEST_F(InScratch, CorrespondencesFollowTheMatchTable) {
    Scene s = Scene::make(6);
    Map map(uid(1, 1000));
    const KeyframeUPtr& kf = map.createAddKeyframe(uid(10, 1));
    for (size_t i = 0; i < 3; ++i) {
        const FeatureUPtr& f = map.createAddFeature(uid(20, i + 1));
        f->setPosition(s.points[i]);
        const ObservationUPtr& o = map.createAddObservation(uid(30, i + 1));
        o->setPosPix(s.pixels[i]);
        o->setDescriptor(descriptor(uint32_t(i + 1)));
        kf->addObservation(o);
        f->addObservation(o);
    }
    // Query 3 copies keyframe observation 0's descriptor: two queries on one
    // keyframe observation; query 4 repeats query 1's id.
    s.observations[3]->setDescriptor(descriptor(1));
    // Takes query 1's id and descriptor but another pixel, so the position shows which of the two
    // a correspondence used.
    s.observations[4] = std::make_unique<Observation>(s.observations[1]->getID());
    s.observations[4]->setPosPix(s.pixels[4]);
    s.observations[4]->setDescriptor(descriptor(2));
    s.observations[5]->releaseDescriptor();
    Probe probe(config());
    Probe::QueryKeyframeSide query;
    probe.computeCamCoords(s.observations, s.camera, [&](size_t i) {
        query.valid.push_back(s.observations[i].get());
        // A later observation of the same id replaces the earlier one here, while valid keeps
        // both. Query 1's id therefore leads to observation 4.
        query.byUUID[s.observations[i]->getID()] = s.observations[i].get();
    });
    BruteForceMatcherMT matcher(0.8f);
    // The same matcher, run separately, gives the expected table. It is keyed by query id, so
    // queries 1 and 4 share an entry and the five valid queries give four. The correspondences
    // must follow the table's iteration order, as the loop below compares them one by one.
    const auto table = matcher.match(query.valid, {map.getObservations().at(uid(30, 1)).get(),
                                                   map.getObservations().at(uid(30, 2)).get(),
                                                   map.getObservations().at(uid(30, 3)).get()});
    ImageWriter writer;
    RelativePoseEstimatorBase::Correspondences corrs;
    probe.buildKeyframeCorrespondences(*kf, query, matcher, writer, corrs);
    ASSERT_EQ(corrs.size(), table.size());
    size_t j = 0;
    for (const auto& e : table) {
        EXPECT_EQ(corrs[j].meta().queryObsId, e.first);
        EXPECT_EQ(corrs[j].meta().targetObsId, e.second.trainId);
        // Each matched query has an equal descriptor in the keyframe, so the distance is 0 and the
        // strength the full 2048.
        EXPECT_EQ(corrs[j].meta().strength, 2048u);
        ++j;
    }
    size_t onFirst = 0;
    for (size_t i = 0; i < corrs.size(); ++i)
        onFirst += corrs[i].meta().targetObsId == uid(30, 1) ? 1 : 0;
    EXPECT_EQ(onFirst, 2u); // queries 0 and 3
    // Query 1's id: one record, with the position of the last observation of that id.
    for (size_t i = 0; i < corrs.size(); ++i)
        if (corrs[i].meta().queryObsId == s.observations[1]->getID()) {
            EXPECT_EQ(corrs[i].img(), s.observations[4]->getPosCam());
        }
    EXPECT_EQ(corrs.size(), 4u); // queries 0, 1 (as 4), 2 and 3
}

// A keyframe picture: every keyframe observation is marked blue in the
// keyframe's lower panel, also those without a 3-D point; after a success the
// inliers get green radius-6 rings on both lower panels.
TEST_F(InScratch, KeyframePictureMarksAllKeyframeObservationsAndTheInliers) {
    Scene s = Scene::make(40, 3);
    Map map(uid(1, 1000));
    const KeyframeUPtr& kf = map.createAddKeyframe(uid(10, 1));
    for (size_t i = 0; i < 40; ++i) {
        const FeatureUPtr& f = map.createAddFeature(uid(20, i + 1));
        // The last ten have depth 0: they can give no correspondence, so they show the blue marks
        // with no green ring around them.
        f->setPosition(i < 30 ? s.points[i] : Vec3(s.points[i][0], s.points[i][1], 0.0f));
        const ObservationUPtr& o = map.createAddObservation(uid(30, i + 1));
        o->setPosPix(s.pixels[i]);
        o->setDescriptor(descriptor(uint32_t(i + 1)));
        kf->addObservation(o);
        f->addObservation(o);
    }
    Config cfg = config();
    cfg.writeDebugImage = true;
    Probe probe(cfg);
    Probe::QueryKeyframeSide query;
    probe.computeCamCoords(s.observations, s.camera, [&](size_t i) {
        query.valid.push_back(s.observations[i].get());
        query.byUUID[s.observations[i]->getID()] = s.observations[i].get();
    });
    const AR::CV::Image8 black(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(0));
    ImageWriter writer;
    // Two 640 x 480 images side by side, the query left and the keyframe right. The lower row
    // starts at y = 480, so the keyframe's lower panel begins at (640, 480).
    writer.init({&black, &black}, "kf.png", -1);
    BruteForceMatcherMT matcher(0.8f);
    RelativePoseEstimatorBase::Correspondences corrs;
    probe.buildKeyframeCorrespondences(*kf, query, matcher, writer, corrs);
    // The 30 true matches (a query of no 3-D point may meet another by chance).
    RelativePoseEstimatorBase::Solver solver;
    // No search is run; the inlier list is put together from the pairs known to be true, so the
    // drawing is tested apart from the solver.
    for (unsigned j = 0; j < corrs.size(); ++j)
        for (size_t i = 0; i < 30; ++i)
            if (corrs[j].meta().queryObsId == s.observations[i]->getID() && corrs[j].meta().targetObsId == uid(30, i + 1))
                solver.bestInliers.push_back(j);
    ASSERT_EQ(solver.bestInliers.size(), 30u);
    probe.evaluateKeyframe(true, corrs, solver, query, *kf, writer);
    size_t blue = 0, green = 0, notGreen = 0, inside = 0;
    for (size_t i = 0; i < 40; ++i) {
        const int x = int(s.pixels[i][0]), y = int(s.pixels[i][1]) + 480;
        // Leaves out points whose rings could cross a panel edge: about 6 pixels of room are kept
        // on each side of the lower panel.
        if (x < 6 || x >= 634 || y < 486 || y >= 954)
            continue;
        // Three pixels to the right of the centre lies on the outline of the small ring, and five
        // to the right, below, on that of the radius-6 ring.
        const AR::CV::Pixel24 ring4 = colourAt(writer.canvas, x + 640 + 3, y);
        const AR::CV::Pixel24 ring6q = colourAt(writer.canvas, x + 5, y),
                              ring6k = colourAt(writer.canvas, x + 640 + 5, y);
        if (i >= 30) {
            ++inside;
            blue += isColour(ring4, 0, 0, 255) ? 1 : 0;
            notGreen += !isColour(ring6q, 0, 255, 0) && !isColour(ring6k, 0, 255, 0) ? 1 : 0;
        } else {
            green += isColour(ring6q, 0, 255, 0) && isColour(ring6k, 0, 255, 0) ? 1 : 0;
        }
    }
    ASSERT_GT(inside, 5u);
    EXPECT_EQ(blue, inside);
    EXPECT_EQ(notGreen, inside);
    // Not all 30: a few inliers may lie in the skipped margin or under a neighbour's ring.
    EXPECT_GE(green, 26u);
    writer.initialised = false;
}

// ---------------------------------------------------------------------------
// Query observations in camera coordinates.

TEST(RelativePoseEstimator, PixelToIdealRoundTripsThroughTheCamera) {
    for (const bool tangential : {false, true}) {
        const Camera camera = makeCamera(tangential);
        const auto& intrinsics = camera.getIntrinsics();
        std::vector<ObservationUPtr> obs;
        std::vector<Vec2> ideal;
        // Steps of 0.25 are exact in float, so y really reaches 0.5 and takes five values from
        // edge to edge.
        for (float y = -0.5f; y <= 0.5f; y += 0.25f)
            for (float x = -0.7f; x <= 0.7f; x += 0.35f) {
                Vec2 px;
                // The ideal point goes forward through the camera model to a pixel.
                // computeCamCoords() then has to bring that pixel back to the same point, so the
                // two directions are checked against each other.
                ASSERT_TRUE(intrinsics.tryIdeal2pixel(Vec2(x, y), px));
                obs.push_back(std::make_unique<Observation>(uid(obs.size() + 1, 0)));
                obs.back()->setPosPix(px);
                ideal.push_back(Vec2(x, y));
            }
        // The principal point is the origin of the camera plane.
        obs.push_back(std::make_unique<Observation>(uid(99, 0)));
        obs.back()->setPosPix(intrinsics.getPrincipalPoint());
        ideal.push_back(Vec2(0, 0));
        std::vector<size_t> done;
        Probe::computeCamCoords(obs, camera, [&](size_t i) { done.push_back(i); });
        ASSERT_EQ(done.size(), obs.size()) << tangential;
        for (size_t i = 0; i < obs.size(); ++i) {
            // At a focal length of 400, 2e-5 on the camera plane is 0.008 pixels.
            EXPECT_NEAR(obs[i]->getPosCam()[0], ideal[i][0], 2e-5f) << tangential << " " << i;
            EXPECT_NEAR(obs[i]->getPosCam()[1], ideal[i][1], 2e-5f) << tangential << " " << i;
        }
        EXPECT_EQ(obs.back()->getPosCam(), Vec2(0, 0));
    }
}

TEST(RelativePoseEstimator, FailedConversionsAreDroppedAndKeepTheirPosition) {
    const Camera camera = makeCamera();
    std::vector<ObservationUPtr> obs;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Vec2 pixels[5] = {Vec2(100, 100), Vec2(1e5f, 1e5f), Vec2(320, 240), Vec2(nan, 10), Vec2(500, 400)};
    for (int i = 0; i < 5; ++i) {
        obs.push_back(std::make_unique<Observation>(uid(uint64_t(i + 1), 0)));
        obs.back()->setPosPix(pixels[i]);
        // A marker value: a failed conversion has to leave it as it is, which the checks on
        // observations 1 and 3 rely on.
        obs.back()->setPosCam(Vec2(7, 7));
    }
    LogCapture log(AR::Common::Logger::VERBOSE);
    std::vector<size_t> done;
    Probe::computeCamCoords(obs, camera, [&](size_t i) { done.push_back(i); });
    // The callback gets the index in the full list and not a running count, because
    // buildMapCorrespondences() uses such indices to find both the observation and its tentative
    // lists.
    EXPECT_EQ(done, (std::vector<size_t>{0, 2, 4}));
    EXPECT_EQ(obs[1]->getPosCam(), Vec2(7, 7));
    EXPECT_EQ(obs[3]->getPosCam(), Vec2(7, 7));
    EXPECT_TRUE(log.contains("- ob 1 id 2 pixel 2 ideal failed"));
    EXPECT_TRUE(log.contains("- ob 3 id 4 pixel 2 ideal failed"));
}

// ---------------------------------------------------------------------------
// Grids.

TEST_F(InScratch, GridsHoldTheReprojectionErrorsOfAKnownOffset) {
    const Camera camera = makeCamera(false, false);
    // Points at depth 4 on a grid of pixels; the pose is off by 0.02 m along x,
    // so every inlier lands 400 * 0.02 / 4 = 2 px to the right.
    std::vector<ObservationUPtr> obs;
    RelativePoseEstimatorBase::Correspondences corrs;
    RelativePoseEstimatorBase::Solver solver;
    for (int i = 0; i < 40; ++i) {
        // Ten columns and four rows, x from 25 to 475 and y from 35 to 335, so no two points share
        // a 10-pixel grid cell and each cell can be checked for one point alone.
        const Vec2 px(25.0f + 50.0f * float(i % 10), 35.0f + 100.0f * float(i / 10));
        obs.push_back(std::make_unique<Observation>(uid(uint64_t(i + 1), 0)));
        obs.back()->setPosPix(px);
        Vec2 ideal;
        ASSERT_TRUE(camera.getIntrinsics().tryPixel2ideal(px, ideal));
        RelativePoseEstimatorBase::CorrespondenceMetadata meta;
        meta.queryIndex = size_t(i);
        // Behind the camera under the pose: one inlier that is skipped.
        const float z = i == 5 ? -1.0f : 4.0f;
        // The ideal point times its depth lies on the ray of the pixel, so at depth 4 and without
        // the offset it would project exactly onto px. The whole error measured below then comes
        // from the offset.
        corrs.push_back(RelativePoseEstimatorBase::Correspondence(Vec3(ideal[0] * z, ideal[1] * z, z), ideal, meta));
        // Three of every four are inliers, 30 in all, and number 5, the one behind the camera, is
        // among them.
        if (i % 4 != 3)
            solver.bestInliers.push_back(unsigned(i));
    }
    const Pose offset(AR::Math::SO3<float>(), Vec3(0.02f, 0.0f, 0.0f));
    Config cfg = config();
    cfg.logFilePostfix = "_g";
    {
        Probe probe(cfg);
        probe.setupGrids(camera);
        ImageWriter a, b;
        // Neither writer was given to init(), so the call draws nothing and only feeds the grids.
        probe.evaluateTarget(corrs, solver, offset, obs, camera, a, b, AR::CV::Pixel24{{0, 0, 0}});
        const auto& err = probe.getReprojectionErrorGrid().getAccumulated();
        const auto& ratio = probe.getInlierRatioGrid().getAccumulated();
        for (int i = 0; i < 40; ++i) {
            // 640 pixels make 64 cells of 10 per row. The first point, at (25, 35), lies in column
            // 2 of row 3, so its index is 2 + 64 * 3 = 194. The cell is that of the observed
            // pixel, not of the reprojected one.
            const size_t cell = size_t(obs[size_t(i)]->getPosPix()[0] / 10) + 64 * size_t(obs[size_t(i)]->getPosPix()[1] / 10);
            if (i == 5) {
                EXPECT_EQ(ratio.count[cell], 0) << i;
                EXPECT_EQ(err.count[cell], 0) << i;
            } else if (i % 4 == 3) {
                // An outlier enters the ratio grid as a 0 and is left out of the error grid, while
                // an inlier adds a 1 and its error. Sum over count is thus the share of inliers in
                // a cell, and errors are averaged over inliers alone.
                EXPECT_EQ(ratio.count[cell], 1) << i;
                EXPECT_EQ(ratio.sum[cell], 0.0f) << i;
                EXPECT_EQ(err.count[cell], 0) << i;
            } else {
                EXPECT_EQ(ratio.sum[cell], 1.0f) << i;
                EXPECT_EQ(err.count[cell], 1) << i;
                EXPECT_NEAR(err.sum[cell], 2.0f, 1e-3f) << i;
            }
        }
    }
    // The grid pictures are there once the Probe has been destroyed at the end of the block; the
    // postfix stands between the base name and the kind.
    EXPECT_FALSE(readFile(dir.file("grid_reproj_err_g_Avg.png")).empty());
    EXPECT_FALSE(readFile(dir.file("grid_inlier_ratio_g_Count.png")).empty());
}

TEST_F(MapEstimation, GridsAreSetUpOnceAndOnlyWhenEnabled) {
    {
        Config cfg = config();
        cfg.enableGridStat = false;
        RelativePoseEstimatorAgainstMap estimator(cfg);
        estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a}, m.tentative, nullptr);
        EXPECT_FALSE(estimator.getReprojectionErrorGrid().isInitialized());
    }
    EXPECT_TRUE(readFile(dir.file("grid_reproj_err_Avg.png")).empty());
    {
        RelativePoseEstimatorAgainstMap estimator(config());
        estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a}, m.tentative, nullptr);
        // The second call brings a larger camera, but the grids keep the 64 columns of the first
        // instead of the 80 that a width of 800 would need.
        const Camera larger = makeCamera(true, true, 800, 600);
        estimator.estimatePose(m.scene.observations, m.db, larger, {m.a}, m.tentative, nullptr);
        EXPECT_EQ(estimator.getReprojectionErrorGrid().getAccumulated().cellsX, 64);
        int total = 0;
        for (int n : estimator.getInlierRatioGrid().getAccumulated().count)
            total += n;
        EXPECT_GE(total, 300);
    }
    EXPECT_FALSE(readFile(dir.file("grid_reproj_err_Avg.png")).empty());
    EXPECT_FALSE(readFile(dir.file("grid_inlier_ratio_Avg.png")).empty());
}

// ---------------------------------------------------------------------------
// Debug pictures.

std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    // directory_iterator gives its entries in no set order, so they are sorted to compare with a
    // list sorted the same way.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(RelativePoseEstimatorAgainstMap, MapColoursFollowTheJetRampInFloat) {
    struct Case {
        size_t index, count;
        unsigned char r, g, b;
    };
    // 255 * (2/3 in float) truncates to 169 on the first ramp, 170 on the next.
    for (const Case& c : std::vector<Case>{{0, 3, 255, 0, 0}, {1, 3, 169, 255, 0}, {2, 3, 0, 255, 170},
                                           {0, 1, 255, 0, 0}, {1, 2, 0, 255, 0}}) {
        const AR::CV::Pixel24 p = Probe::mapColour(c.index, c.count);
        // Cast to int so that a failure prints numbers and not characters.
        EXPECT_EQ(int(p.c[0]), int(c.r)) << c.index << " of " << c.count;
        EXPECT_EQ(int(p.c[1]), int(c.g)) << c.index << " of " << c.count;
        EXPECT_EQ(int(p.c[2]), int(c.b)) << c.index << " of " << c.count;
    }
}

TEST(RelativePoseEstimatorAgainstMap, DebugPicturesFollowTheInterval) {
    struct Case {
        int interval;
        std::vector<int> mapFrames; // frames with a map picture
    };
    for (const Case& c : std::vector<Case>{{3, {3, 6}}, {0, {1, 2, 3, 4, 5, 6}}, {1, {1, 2, 3, 4, 5, 6}}}) {
        TempDir dir;
        ScopedWorkingDirectory cwd(dir.path());
        MapScene m;
        Config cfg = config();
        cfg.writeDebugImage = true;
        cfg.debugImageInterval = c.interval;
        // A folder of its own keeps the tables, which go to the working directory, out of the
        // listing compared below.
        cfg.debugImageFilnameBase = "pic/frame";
        std::filesystem::create_directory(dir.file("pic"));
        RelativePoseEstimatorAgainstMap estimator(cfg);
        const AR::CV::Image8 query = blockImage(640, 480, 3);
        // The counter is 1 after the first call, so call and frame number agree, and interval 3
        // keeps frames 3 and 6.
        for (int call = 1; call <= 6; ++call)
            estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a, m.c}, m.tentative, &query);
        std::vector<std::string> want;
        for (int f = 1; f <= 6; ++f) {
            char frame[16];
            std::snprintf(frame, sizeof frame, "frame%05d", f);
            // The picture of all maps does not follow the interval: it is expected for each of the
            // six frames, also with interval 3.
            want.push_back(std::string(frame) + "_inliers.jpg");
            if (std::find(c.mapFrames.begin(), c.mapFrames.end(), f) != c.mapFrames.end()) {
                want.push_back(std::string(frame) + "_" + m.a.str() + ".jpg");
                // With 22 correspondences C fails each time. The digit is its position in the
                // target list, 1 here, and 0 where C is the only target.
                want.push_back(std::string(frame) + "_" + m.c.str() + "_fail1.jpg");
            }
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files(dir.file("pic")), want) << c.interval;
    }
}

TEST_F(MapEstimation, DebugPictureNamesTakeBaseAndPostfix) {
    std::filesystem::create_directory(dir.file("a.jpgdir"));
    std::filesystem::create_directory(dir.file("a_fail0.jpgdir"));
    Config cfg = config();
    cfg.writeDebugImage = true;
    cfg.debugImageFilnameBase = "a.jpgdir/x";
    cfg.logFilePostfix = ".png";
    {
        RelativePoseEstimatorAgainstMap estimator(cfg);
        estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.c}, m.tentative, nullptr);
    }
    // "_fail" replaces the first ".jpg", inside the folder name.
    const std::string failed = "a_fail0.jpgdir/x00001_" + m.c.str() + ".png.jpg";
    EXPECT_FALSE(readFile(dir.file(failed)).empty()) << failed;
    const std::string all = readFile(dir.file("a.jpgdir/x00001_inliers.png.jpg"));
    // A PNG file opens with one byte and then the letters PNG, so the content tells the format
    // although the name ends in .jpg. The length is asserted first because substr() throws when
    // its start lies past the end.
    ASSERT_GE(all.size(), 4u);
    EXPECT_EQ(all.substr(1, 3), "PNG"); // ".png" in the name
    // Null query: both rows black, the markers still drawn.
    // The reader goes by the extension: a copy under a ".png" name.
    std::filesystem::copy_file(dir.file("a.jpgdir/x00001_inliers.png.jpg"), dir.file("all.png"));
    const auto im = readColour(dir.file("all.png"));
    // One image wide and two rows high, 2 * 480 = 960, so the markers of the lower row are found
    // at y + 480.
    ASSERT_EQ(im.width(), 640);
    ASSERT_EQ(im.height(), 960);
    EXPECT_TRUE(isColour(colourAt(im, 0, 0), 0, 0, 0));
    const Vec2 p = m.scene.pixels[5];
    const int x = int(p[0]), y = int(p[1]) + 480;
    // Either side of the centre will do, since a neighbouring mark may cover one of them.
    EXPECT_TRUE(isColour(colourAt(im, x + 1, y), 0, 0, 255) || isColour(colourAt(im, x - 1, y), 0, 0, 255));
}

// Map pictures (PNG through a ".png" postfix): the converted observations
// marked red, the inliers' reprojections green, and the inliers again in the
// map's colour on the all-maps picture (map A, first of three: red); the grids
// take part only when enabled, the drawing either way.
TEST(RelativePoseEstimatorAgainstMap, PicturesMarkCorrespondencesAndInliers) {
    for (const bool grids : {true, false}) {
        TempDir dir;
        ScopedWorkingDirectory cwd(dir.path());
        MapScene m;
        Config cfg = config();
        cfg.writeDebugImage = true;
        cfg.enableGridStat = grids;
        cfg.logFilePostfix = ".png";
        {
            RelativePoseEstimatorAgainstMap estimator(cfg);
            const AR::CV::Image8 query = blockImage(640, 480, 3);
            estimator.estimatePose(m.scene.observations, m.db, m.scene.camera, {m.a}, m.tentative, &query);
            EXPECT_EQ(estimator.getRelocatedPoses().size(), 1u);
            EXPECT_EQ(estimator.getInlierRatioGrid().isInitialized(), grids);
        }
        std::filesystem::copy_file(dir.file("frame00001_" + m.a.str() + ".png.jpg"), dir.file("map.png"));
        std::filesystem::copy_file(dir.file("frame00001_inliers.png.jpg"), dir.file("all.png"));
        const auto mapPicture = readColour(dir.file("map.png"));
        const auto allPicture = readColour(dir.file("all.png"));
        ASSERT_EQ(mapPicture.height(), 960);
        ASSERT_EQ(allPicture.height(), 960);
        size_t outliers = 0, inliers = 0, red = 0, green = 0, allRed = 0, allOther = 0;
        for (size_t i = 0; i < m.scene.pixels.size(); ++i) {
            // The right-hand pixel of the radius-4 ring (7 x 7 without corners), lower row.
            const int x = int(m.scene.pixels[i][0]) + 3, y = int(m.scene.pixels[i][1]) + 480;
            // x already includes the 3 pixels to the ring's edge. Points near the border of the
            // lower row are passed over, where a ring could be cut off.
            if (x < 7 || x >= 636 || y < 484 || y >= 956)
                continue;
            if (i % 5 < 2) {
                ++outliers;
                red += isColour(colourAt(mapPicture, x, y), 255, 0, 0) ? 1 : 0;
                // On the picture of all maps an outlier must not appear in the map's colour,
                // because only inliers are marked there with it.
                allOther += isColour(colourAt(allPicture, x, y), 255, 0, 0) ? 0 : 1;
            } else {
                ++inliers;
                green += isColour(colourAt(mapPicture, x, y), 0, 255, 0) ? 1 : 0;
                allRed += isColour(colourAt(allPicture, x, y), 255, 0, 0) ? 1 : 0;
            }
        }
        // A few rings overlap a neighbour's drawing.
        ASSERT_GT(outliers, 100u);
        ASSERT_GT(inliers, 150u);
        // A share of 95 % in whole numbers, without rounding: of 120 outliers at least 114 must be
        // red, since 114 * 20 = 120 * 19 = 2280.
        EXPECT_GE(red * 20, outliers * 19) << grids;
        EXPECT_GE(allOther * 20, outliers * 19) << grids;
        EXPECT_GE(green * 20, inliers * 19) << grids;
        EXPECT_GE(allRed * 20, inliers * 19) << grids;
    }
}

TEST_F(KeyframeEstimation, DebugPicturesNamedByFrameAndFailure) {
    Config cfg = config();
    cfg.writeDebugImage = true;
    RelativePoseEstimatorAgainstKeyframe estimator(cfg);
    // Eleven calls without keyframes only raise the frame counter. The twelfth makes it 12, a
    // frame that the default interval keeps, and brings two refusals and a success.
    for (int call = 0; call < 12; ++call) // frame 12 on the last call
        estimator.estimatePose(k.scene.observations, k.map, k.scene.camera, call == 11
                                                                                 ? std::vector<UUID>{k.flat, k.flat, k.real}
                                                                                 : std::vector<UUID>{},
                               nullptr);
    // The digit is the keyframe's position in the list: the flat one stands at 0 and 1, and the
    // real one at 2 relocates and gets no suffix.
    EXPECT_FALSE(readFile(dir.file("00012_fail0.jpg")).empty());
    EXPECT_FALSE(readFile(dir.file("00012_fail1.jpg")).empty());
    EXPECT_FALSE(readFile(dir.file("00012.jpg")).empty());
    // The success at the end of the same frame clears the streak that the two refusals began.
    EXPECT_EQ(estimator.getFailureStreak(), 0);
}

} // namespace

// Maps whose points are mirrored behind the camera (same image points), not
// finite, or all one point never give a pose.
TEST_F(InScratch, DegenerateMapsAreNeverRelocated) {
    const Scene s = Scene::make(100);
    // Takes camera coordinates back to the map. The first map below negates each point in camera
    // coordinates and returns it this way: (1, 2, 4) becomes (-1, -2, -4), which has the same x /
    // z = 0.25 and y / z = 0.5 and so the same image point, but lies behind the camera. Image fit
    // alone would accept it.
    const Pose toMap = s.truth.inverse();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    MapDatabaseUPtr db = std::make_unique<MapDatabase>();
    const auto all = [](size_t) { return true; };
    // Besides the mirrored points there are three broken maps: NaN throughout, an infinite x in
    // turn with NaN, and one single point 100 times, from which no three can span a triangle.
    const std::vector<UUID> ids = {
        db->addMap(featureMap(s, 1, [&](size_t i) { return toMap * (Vec3(0, 0, 0) - s.truth * s.points[i]); }, all))
            ->getID(),
        db->addMap(featureMap(s, 2, [&](size_t) { return Vec3(nan, nan, nan); }, all))->getID(),
        db->addMap(featureMap(s, 3, [&](size_t i) { return i % 2 ? Vec3(inf, 0, 1) : Vec3(s.points[i] * nan); }, all))
            ->getID(),
        db->addMap(featureMap(s, 4, [&](size_t) { return s.points[0]; }, all))->getID()};
    std::vector<TentativeCorrs> tentative(s.observations.size());
    for (size_t i = 0; i < s.observations.size(); ++i)
        for (uint64_t k = 0; k < ids.size(); ++k)
            tentative[i][ids[k]] = {uid(k + 1, i + 1)};
    RelativePoseEstimatorAgainstMap estimator(config());
    LogCapture log;
    // The call itself succeeds: a target without a pose is a result and not an error.
    EXPECT_TRUE(estimator.estimatePose(s.observations, db, s.camera, ids, tentative, nullptr));
    EXPECT_TRUE(estimator.getRelocatedPoses().empty());
    EXPECT_EQ(frameStat(estimator, "relocated_targets"), 0.0f);
    // All 100 matches count in each map, since a NaN depth does not drop a candidate. That is well
    // above 23, so these maps fail in the search and not for their number.
    EXPECT_EQ(frameStat(estimator, "num_correspondences"), 100.0f);
}
