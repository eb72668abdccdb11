// The per-frame JSON log of the sensor-fusion core: the exact minimal record,
// member order with every switch on, name lists in the first record only,
// time and rotation formats, nulls for non-finite values and the suspended
// frame's failure codes. Every line is parsed back with nlohmann-json.
#include "JsonLogSwitches.h"
#include "SensorFusionCoreFakes.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using AR::Common::Testing::TempDir;
using Json = nlohmann::ordered_json;

// The record's members in the log's order with every switch on and the
// default calibration states (Ka, Kg and gravity estimated, Na and Ng not).
std::vector<std::string> allMembers(bool firstRecord) {
    // Order matters here: the test compares this list element by element with the parsed keys, so
    // a member moved in the log must be moved here too.
    std::vector<std::string> names = {"t",        "delta",     "Tsb",          "ReloTsc",   "ReloNoofInliers",
                                      "ReloInlierRatio", "ReloRsc", "Rsb",     "Velocity",  "speed",
                                      "displacement", "Vcov",   "Tsc",          "Rsc",       "Nfeat",
                                      "GyroBias", "AccelBias", "Gravity",      "ZUPT",      "stopUpdates",
                                      "Tbc",      "Rbc"};
    // Each name list sits directly before the values it labels. The same flag guards all three
    // lists, so a later record differs from the first by exactly these three keys.
    if (firstRecord) names.push_back("TimingKPInames");
    names.push_back("TimingKPI");
    if (firstRecord) names.push_back("CountingKPInames");
    for (const char* n : {"CountingKPI", "numResets", "relocatorActive", "testingRelocatedPose", "relocated",
                          "pose_quality", "ps_overall", "ps_isCovariancePD", "ps_numDepthVarMin", "ps_numFeatTrack",
                          "ps_numMapFeatTrack", "ps_numGNSucceed", "quasiStat", "isFilterDiverged", "numImu", "Ka",
                          "Kg", "Na", "Ng", "accelBias_sd", "gyroBias_sd", "Ka_sd", "Kg_sd", "Gravity_sd",
                          "imageTimestampsMapFeatsTracked", "numMapFeatsTracked"})
        names.push_back(n);
    if (firstRecord) names.push_back("ErrorCodesNames");
    names.push_back("ErrorCodes");
    names.push_back("jumpInHRP");
    return names;
}

class JsonLog {
public:
    // The logging argument is pasted unescaped into the XML element, so it must be empty or hold
    // complete name="value" attributes. Building the path already uses dir, which therefore has to
    // be constructed before fx.
    explicit JsonLog(const std::string& logging)
        : fx({true, true, "<Logging logToJSON=\"true\" JSONfilename=\"" + dir.file("vio.json") + "\" " + logging +
                              "/>"}) {
        // These are EXPECT checks because the ASSERT macros return from the function, which a
        // constructor does not allow. A failure is reported, but the test body still runs.
        EXPECT_TRUE(fx.initialised);
        EXPECT_NE(Access::jsonFile(*fx.core), nullptr);
    }

    void record(bool stopUpdates = false) { Access::logResultsToJSON(*fx.core, stopUpdates); }
    // Reads the file from disk on each call while the core is still alive, so a record counts only
    // once it has reached the file.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(AR::Common::Testing::readFile(dir.file("vio.json")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::vector<Json> records() const {
        std::vector<Json> out;
        for (const std::string& line : lines()) {
            // A line that does not parse is reported with its text and adds nothing, leaving the
            // result shorter than lines(). Callers therefore assert the size before indexing.
            EXPECT_NO_THROW(out.push_back(Json::parse(line))) << line;
        }
        return out;
    }

    // Must stay declared before fx: members are built in declaration order and destroyed in
    // reverse, so the directory object outlives the core that logs into it.
    TempDir dir;
    FakesCore fx;
};

TEST(SensorFusionCoreJSON, MinimalRecordIsTheFrameTimeAlone) {
    JsonLog log("");
    Access::frameTime(*log.fx.core).mFrameTime = 1234567890123;
    log.record();
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Compares the raw text, since parsing would hide changes in spacing or number format.
    EXPECT_EQ(lines[0], "{ \"t\" : 1234567890123}");
    EXPECT_EQ(Access::numJSONRecords(*log.fx.core), 1);
}

TEST(SensorFusionCoreJSON, EveryMemberInOrderAndNameListsOnlyFirst) {
    JsonLog log(allJsonLogSwitches());
    // Only the middle record gets stopUpdates = true, so records 0 and 1 show both values.
    for (int i = 0; i < 3; ++i) log.record(i == 1);
    const std::vector<Json> records = log.records();
    ASSERT_EQ(records.size(), 3u);
    for (size_t r = 0; r < records.size(); ++r) {
        SCOPED_TRACE(r);
        std::vector<std::string> keys;
        // ordered_json iterates in the order of the text; the default json type would sort the
        // keys and hide a wrong order.
        for (auto it = records[r].begin(); it != records[r].end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, allMembers(r == 0));
    }
    // The flag has to be logged as a number: a JSON true would not compare equal to 1.0.
    EXPECT_EQ(records[1].at("stopUpdates"), 1.0);
    EXPECT_EQ(records[0].at("stopUpdates"), 0.0);
    const Json& names = records[0].at("ErrorCodesNames");
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "LOW_FEATURE_COUNT_ERROR");
    EXPECT_EQ(names[4], "IN_RECOVERY");
    EXPECT_EQ(names[5], "TRACKING_SUSPENDED");
    EXPECT_EQ(records[0].at("TimingKPInames").size(), KPI::NUM_TIMINGS);
}

TEST(SensorFusionCoreJSON, FormatsOfTimesRotationsAndNonFiniteValues) {
    JsonLog log("logTimeAsSeconds=\"true\" logRodriguesRotations=\"true\" logRsb=\"true\" logDelta=\"true\" "
                "logVelocity=\"true\" logSpeed=\"true\"");
    // In nanoseconds this is 1.5 s, expected as 1.50000000 with eight decimals.
    Access::frameTime(*log.fx.core).mFrameTime = 1500000000;
    Results& r = Access::results(*log.fx.core);
    r.pose = SE3Pose();
    r.delta = 0.25f;
    // A 3-4-5 triangle, so the speed is exactly sqrt(9 + 16) = 5.
    r.velocity = V3(3.0f, 4.0f, 0.0f);
    log.record();
    r.delta = NAN;
    // JSON has no literal for NaN or infinity. Nulls are expected per component, so the middle
    // value stays 1.0, while the speed computed from all three becomes null.
    r.velocity = V3(NAN, 1.0f, INFINITY);
    // Half a radian about z, so the rotation vector's third component should read back as 0.5.
    r.pose = SE3Pose(SO3Pose(V3(0.0f, 0.0f, 0.5f)), V3());
    log.record();

    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The trailing comma pins the number of decimals; without it a longer number would match too.
    EXPECT_NE(lines[0].find("{ \"t\" : 1.50000000,"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"delta\" : 0.25000000"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"Rsb\" : [ 0.000000000000000,0.000000000000000,0.000000000000000 ]"),
              std::string::npos)
        << lines[0];
    const std::vector<Json> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_DOUBLE_EQ(records[0].at("speed").get<double>(), 5.0);
    EXPECT_TRUE(records[1].at("delta").is_null());
    EXPECT_TRUE(records[1].at("Velocity")[0].is_null());
    EXPECT_EQ(records[1].at("Velocity")[1], 1.0);
    EXPECT_TRUE(records[1].at("Velocity")[2].is_null());
    EXPECT_TRUE(records[1].at("speed").is_null());
    EXPECT_NEAR(records[1].at("Rsb")[2].get<double>(), 0.5, 1e-6);
}

TEST(SensorFusionCoreJSON, SuspendedFramesAreLoggedWithTheSuspendedCode) {
    JsonLog log("logTrackFailStatus=\"true\"");
    TrackingStatus::TrackingQuality quality;
    ASSERT_TRUE(log.fx.core->suspendTracking(quality));
    const CamImageMap noImages;
    // No call to record() here: each cameraUpdate on the suspended core writes its own record,
    // even with an empty image map.
    for (int i = 0; i < 2; ++i) {
        TrackingStatus status;
        EXPECT_TRUE(log.fx.core->cameraUpdate(noImages, status));
        EXPECT_FALSE(status.quality.pose_valid);
    }
    const std::vector<Json> records = log.records();
    ASSERT_EQ(records.size(), 2u);
    // The 1 is at index 5, the position of TRACKING_SUSPENDED in ErrorCodesNames.
    for (const Json& rec : records) EXPECT_EQ(rec.at("ErrorCodes"), Json::parse("[0,0,0,0,0,1]"));
    EXPECT_TRUE(records[0].contains("ErrorCodesNames"));
    EXPECT_FALSE(records[1].contains("ErrorCodesNames"));
}

} // namespace
} // namespace Testing
} // namespace VIO
