// The JSON log: one record per line with its fields in order, the device pose
// of the newest keyframe, the far-away sanity value, the final record (time
// + 1 ns, statistics names and values of equal length) and nothing for a
// component without keyframes.
#include "New6DOF/LogJson.h"

#include "ComponentFixture.h"
#include "TempDir.h"

#include "New6DOF/HighRatePose.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace New6DOF {
namespace {

using Testing::ComponentFixture;
using Testing::kMs;
using Testing::poseAt;

struct JsonRun {
    AR::Common::Testing::TempDir dir;
    ComponentFixture f;
    std::unique_ptr<HighRatePose> hrp = HighRatePose::makeHighRatePose(f.params.HRP);

    std::vector<std::string> write(const std::vector<bool>& finals) {
        New6DOFParams::Config_Logging logging = f.params.Logging;
        logging.logJson = true;
        logging.jsonOutputPath = dir.file("vio.json");
        TrackerCoreStatistics stats(f.params, "Tracker", "ncc");
        // Whole-run values set directly: no frame ends, so no statistics files.
        Stats::Stat iters;
        iters.sum = 8.0f;
        iters.count = 2;
        stats.performanceStats.totalStats["Opt-Iters"] = iters;
        stats.performanceStats.setLabel("MapSize", 12.0f);
        {
            LogJson log(logging);
            for (bool final : finals)
                log.saveJSON(f.map, OptimizablePose(), *hrp, final, stats);
        }
        std::ifstream in(logging.jsonOutputPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST(LogJson, RecordsInFieldOrderWithTheNewestPose) {
    JsonRun run;
    run.f.add(100 * kMs, poseAt(0.0f));
    run.f.add(200 * kMs, poseAt(0.5f, 10.0f));
    const std::vector<std::string> lines = run.write({false});
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("{ \"t\" : [ 200000000], \"Tsc\" : [ 0.5, 0, 0]", 0), 0u) << line;
    const char* order[] = {"\"t\"",         "\"Tsc\"",           "\"Rsc\"",          "\"ReloTsc\"",
                           "\"ReloNoofInliers\"", "\"ReloInlierRatio\"", "\"ReloRsc\"", "\"Nfeat\"",
                           "\"TimingKPI\"", "\"CountingKPI\"",   "\"numResets\"",    "\"relocatorActive\"",
                           "\"testingRelocatedPose\"", "\"relocated\"", "\"ErrorCodes\""};
    size_t at = 0;
    for (const char* key : order) {
        const size_t next = line.find(key, at);
        ASSERT_NE(next, std::string::npos) << key;
        at = next;
    }
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(j["TimingKPI"].size(), 25u);
    EXPECT_EQ(j["numResets"], 0);
    EXPECT_FALSE(j.contains("Statistics"));
    // The rotation of the newest camera pose, row by row.
    const AR::Math::Matrix<float, 3, 3> R = poseAt(0.5f, 10.0f).rotation().matrix();
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(j["Rsc"][size_t(i)].get<double>(), R(i / 3, i % 3), 1e-5) << i;
}

TEST(LogJson, TheFinalRecordAddsOneNanosecondAndTheStatistics) {
    JsonRun run;
    run.f.add(100 * kMs);
    const std::vector<std::string> lines = run.write({false, true});
    ASSERT_EQ(lines.size(), 2u);
    const nlohmann::json j = nlohmann::json::parse(lines[1], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << lines[1];
    EXPECT_EQ(j["t"][0], 100000001);
    ASSERT_TRUE(j["StatisticNames"].is_array());
    EXPECT_EQ(j["StatisticNames"].size(), j["Statistics"].size());
    bool sawIters = false, sawMapSize = false;
    for (size_t i = 0; i < j["StatisticNames"].size(); ++i) {
        if (j["StatisticNames"][i] == "Opt-Iters") {
            sawIters = true;
            EXPECT_DOUBLE_EQ(j["Statistics"][i].get<double>(), 4.0);
        }
        if (j["StatisticNames"][i] == "MapSize") {
            sawMapSize = true;
            EXPECT_DOUBLE_EQ(j["Statistics"][i].get<double>(), 12.0);
        }
    }
    EXPECT_TRUE(sawIters);
    EXPECT_TRUE(sawMapSize);
}

TEST(LogJson, FarAwayPosesAreWrittenAsTheSanityValueAndEmptyComponentsNotAtAll) {
    JsonRun far;
    far.f.add(100 * kMs, poseAt(0.0f));
    far.f.add(200 * kMs, poseAt(600.0f));
    const std::vector<std::string> lines = far.write({false});
    ASSERT_EQ(lines.size(), 1u);
    const nlohmann::json j = nlohmann::json::parse(lines[0], nullptr, false);
    EXPECT_EQ(j["Tsc"], nlohmann::json::array({100, 0, 0}));

    JsonRun empty;
    EXPECT_TRUE(empty.write({false, true}).empty());
}

// The correction is the error cut to a step of a tenth of the reference's
// size plus a fortieth of what the error exceeds 0.05 by, about the error's
// own axis and along its own direction; the maxima keep the uncut error.
TEST(LogJson, RelPoseCorrectionIsLimitedToTheStep) {
    const V3 axis = V3(1.0f, 2.0f, 2.0f) * (1.0f / 3.0f);
    const struct {
        float angle, refAngle, length, refLength;
        float expectedAngle, expectedLength;
    } table[] = {
        {0.2f, 0.5f, 0.3f, 1.0f, 0.05375f, 0.10625f}, // both cut, above 0.05
        {0.005f, 0.02f, 0.01f, 0.05f, 0.002f, 0.005f}, // both cut, below 0.05 (series branch)
        {0.01f, 1.0f, 0.02f, 1.0f, 0.01f, 0.02f},      // within the step: unchanged
        {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f},          // no error, no correction
    };
    New6DOFParams::Config_Logging off;
    off.logJson = false;
    for (const auto& row : table) {
        LogJson log(off);
        const OptimizablePose error(AR::Math::SO3<float>(axis * row.angle), V3(0.0f, row.length, 0.0f));
        const OptimizablePose reference(AR::Math::SO3<float>(V3(row.refAngle, 0.0f, 0.0f)),
                                        V3(row.refLength, 0.0f, 0.0f));
        const OptimizablePose c = log.computeRelPoseCorrection(error, reference);
        const AR::Math::Matrix<float, 3, 3> expected = AR::Math::SO3<float>(axis * row.expectedAngle).matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(c.rotation().matrix()(i, j), expected(i, j), 2e-6f) << row.angle << " " << i << j;
        EXPECT_NEAR(c.translation()[0], 0.0f, 1e-7f);
        EXPECT_NEAR(c.translation()[1], row.expectedLength, 1e-6f) << row.length;
        EXPECT_NEAR(c.translation()[2], 0.0f, 1e-7f);
        EXPECT_NEAR(log.maxCorrectionAngle, row.angle, 1e-6f);
        EXPECT_NEAR(log.maxCorrectionLength, row.length, 1e-7f);
    }
}

} // namespace
} // namespace New6DOF
