// The mapping bridge's services with the real mapper: anchors, the point
// cloud, and the per-frame JSON log's line structure.
#include "VIOMappingTestSupport.h"

#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace VIO {
namespace {

using Access = VIOMappingFlowAccess;
using Testing::BridgeFixture;

using Testing::populate;
using Testing::sourceMapOf;

// The anchor is checked from both sides, by the id that addAnchor returns and by what the source
// map then holds, so an id that does not belong to the stored anchor shows up.
TEST(VIOMappingAnchors, AddedAnchorsCanBeRemovedOnceAndUnknownOnesAreRefused) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    populate(f, 5);
    AR::Math::SE3<float> pose;
    pose.translation() = AR::Math::Vec3F(1.0f, 2.0f, 3.0f);
    const AR::Common::UUID id = f.mapping.addAnchor(pose);
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    // This is a snapshot, so it still holds the anchor after the removal; the last check therefore
    // fetches a new copy.
    const SLAM::SourceMap::AnchorVector anchors = sourceMapOf(f)->getAnchorsCopy();
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0]->getId(), id);
    // Index 2 is z. The three coordinates differ, so a swapped axis cannot pass as 3.
    EXPECT_EQ(anchors[0]->getWorldPose().translation()(2), 3.0f);
    EXPECT_TRUE(f.mapping.removeAnchor(id));
    EXPECT_FALSE(f.mapping.removeAnchor(id)) << "the command's result is not 1 for an unknown anchor";
    EXPECT_TRUE(sourceMapOf(f)->getAnchorsCopy().empty());
}

TEST(VIOMappingAnchors, TheHundredthAnchorIsTheLastAndNoCommandIsPostedBeyond) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    populate(f, 5);
    // Fills the map exactly to the limit. An assertion stops at the first refusal, because the
    // checks below mean nothing unless the map is full.
    for (int i = 0; i < VIOMapping::MAX_ANCHORS; ++i)
        ASSERT_NE(f.mapping.addAnchor(AR::Math::SE3<float>()), SLAM::SourceAnchor::InvalidId) << i;
    EXPECT_EQ(f.mapping.addAnchor(AR::Math::SE3<float>()), SLAM::SourceAnchor::InvalidId);
    // The count shows that the refused call left no extra anchor in the map.
    EXPECT_EQ(sourceMapOf(f)->getAnchorsCopy().size(), size_t(VIOMapping::MAX_ANCHORS));
}

TEST(VIOMappingPointCloud, TheCloudGetsTheSmallerOfItsCapacityAndThePointCount) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    SLAM::SourceMap* source = sourceMapOf(f);
    const std::vector<uint32_t> ids = populate(f, 40);

    struct Case {
        uint32_t capacity;
        uint32_t expected;
    };
    // The capacities cover no room, too little, an exact fit and room to spare for 40 points: 10
    // gives min(10, 40) = 10 and 100 gives min(100, 40) = 40.
    for (const Case& c : {Case{0, 0}, Case{10, 10}, Case{40, 40}, Case{100, 40}}) {
        SCOPED_TRACE(c.capacity);
        // The extra element is a guard behind the usable part. It also keeps the vector non-empty
        // at capacity 0, so there is still an element to inspect.
        std::vector<tracker_6dof_mappoint> buffer(c.capacity + 1);
        buffer.back().id = -7; // beyond the capacity: never written
        PointCloud cloud;
        cloud.points = buffer.data();
        cloud.maxPoints = c.capacity;
        // A starting value that the call has to replace with the map's revision, even when there
        // is no room for a point.
        cloud.revision = -5;
        ASSERT_TRUE(f.mapping.updatePointCloud(cloud));
        EXPECT_EQ(cloud.numPoints, c.expected);
        EXPECT_EQ(cloud.revision, int32_t(source->getMapRevision()));
        EXPECT_EQ(buffer.back().id, -7);
        for (uint32_t i = 0; i < c.expected; ++i) {
            // Inverts the x that populate gives point i, -0.9 + 0.045 * i. For i = 7, x is -0.585
            // and (-0.585 + 0.9) / 0.045 = 7; lround absorbs the float error. Working back from
            // the position leaves open in which order, and which, points are delivered.
            const int index = int(std::lround((buffer[i].translation[0] + 0.9f) / 0.045f));
            // Both bounds are asserted because the index is used on ids just below.
            ASSERT_GE(index, 0);
            ASSERT_LT(index, 40);
            EXPECT_EQ(uint32_t(buffer[i].id), ids[uint32_t(index)]) << "each point keeps its own id";
            EXPECT_EQ(buffer[i].translation[1], 0.25f);
            EXPECT_EQ(buffer[i].translation[2], 2.0f);
        }
    }
}

// An empty text gives no lines, which the unset time stamp test relies on, and a final newline
// adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A bridge logging to a file, whose mapper is gone so no task adds events.
struct JSONBridge {
    // Must stay before f, whose initialiser uses the folder's path. Members are destroyed in
    // reverse, so the bridge also goes before the folder of its log.
    AR::Common::Testing::TempDir dir;
    BridgeFixture f;
    std::string file;
    JSONBridge()
        : f("<Root><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"" + dir.path() + "/run.json\"/></SFConfig>"
            "</Root>") {
        // The bridge puts Mapper before the extension of the configured name, so run.json becomes
        // runMapper.json.
        file = dir.path() + "/runMapper.json";
        f.mapping.reset();
        // Comes after the reset, when no mapper task can add an event any more; the tests count
        // lines from a state without pending events.
        Access::kpi(f.mapping).fillSLAMKPIBuffers();
        Access::kpi(f.mapping).fillSLAMKPIBuffers();
    }
    // The order of the names matters, since the log test expects the lines in the same order.
    void syncEvents(const std::vector<const char*>& names) {
        for (const char* name : names) {
            SLAM::SyncEvent e;
            e.name = name;
            Access::kpi(f.mapping).addSyncEvent(e);
        }
    }
    std::vector<std::string> lines() const { return linesOf(AR::Common::Testing::readFile(file)); }
};

TEST(VIOMappingJSONLog, HeaderOnceThenOneLinePerEventAndAnAnchorLineAfterEachLocalBundleAdjustment) {
    JSONBridge b;
    ASSERT_TRUE(b.f.initialised);
    ASSERT_TRUE(b.f.mapping.isLoggingToJSON());
    b.f.mapping.logResultsToJSON(111);
    std::vector<std::string> lines = b.lines();
    ASSERT_EQ(lines.size(), 2u) << "header and one line without events";
    EXPECT_EQ(lines[0].find("{ \"t\" : 111"), 0u) << lines[0];
    EXPECT_NE(lines[0].find("\"TimingKPIsVIOMappingnames\""), std::string::npos);
    EXPECT_NE(lines[0].find("\"CountingKPIAsyncEventsnames\""), std::string::npos);
    EXPECT_EQ(lines[0].find("QualityKPIsVIOMappingnames"), std::string::npos) << "off by default";
    EXPECT_NE(lines[1].find("\"CountingKPIsVIOMapping\""), std::string::npos);
    EXPECT_NE(lines[1].find("\"SliceKfIds\""), std::string::npos);

    // The local bundle adjustment is in the middle so that its anchor line must fall between event
    // lines. After the two earlier lines come the events at 2 and 3, the anchors at 4 and the last
    // event at 5, six in all.
    b.syncEvents({"KeyframeRemoverSyncTask", "BundleAdjusterSyncTask_Local", "RelocatorSyncTask"});
    b.f.mapping.logResultsToJSON(222);
    lines = b.lines();
    ASSERT_EQ(lines.size(), 6u) << "no second header; three event lines and one anchor line";
    EXPECT_EQ(lines[2].find("{ \"t\" : 222"), 0u);
    EXPECT_EQ(lines[3].find("\"Anchors\""), std::string::npos);
    // The anchor line is written even with no anchors, as an empty list.
    EXPECT_NE(lines[4].find(", \"Anchors\" : []}"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[4].find("{ \"t\" : 222"), 0u);
    EXPECT_EQ(lines[5].find("\"Anchors\""), std::string::npos);
}

TEST(VIOMappingJSONLog, AnUnsetTimeStampWritesNothing) {
    JSONBridge b;
    ASSERT_TRUE(b.f.initialised);
    b.f.mapping.logResultsToJSON(-1);
    // Not even the header is written.
    EXPECT_TRUE(b.lines().empty());
}

// Uses its own bridge instead of JSONBridge, because addAnchor needs a mapper that has not been
// reset.
TEST(VIOMappingJSONLog, TheAnchorLineListsEachAnchorWithItsInversePose) {
    AR::Common::Testing::TempDir dir;
    BridgeFixture f("<Root><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"" + dir.path() +
                    "/run.json\"/></SFConfig></Root>");
    ASSERT_TRUE(f.initialised);
    populate(f, 5);
    AR::Math::SE3<float> pose;
    pose.translation() = AR::Math::Vec3F(1.0f, -2.0f, 4.0f);
    const AR::Common::UUID id = f.mapping.addAnchor(pose);
    ASSERT_NE(id, SLAM::SourceAnchor::InvalidId);
    // Adding the event by hand asks for the anchor line without waiting for a real bundle
    // adjustment.
    SLAM::SyncEvent e;
    e.name = "BundleAdjusterSyncTask_Local";
    Access::kpi(f.mapping).addSyncEvent(e);
    f.mapping.logResultsToJSON(5);
    // Lines without anchors are skipped, so without this flag a log lacking the anchor line would
    // pass unnoticed.
    bool found = false;
    for (const std::string& line : linesOf(AR::Common::Testing::readFile(dir.path() + "/runMapper.json"))) {
        const size_t at = line.find(", \"Anchors\" : [");
        if (at == std::string::npos)
            continue;
        found = true;
        EXPECT_NE(line.find("{\"id\" : \"" + id.str() + "\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"Tsa\""), std::string::npos) << line;
        // Cuts out the text from Tsa up to Rsa, so that digits in the id or the rotation cannot
        // satisfy or spoil the number checks. This relies on Tsa being written first.
        const std::string tsa = line.substr(line.find("\"Tsa\""), line.find("\"Rsa\"") - line.find("\"Tsa\""));
        EXPECT_NE(tsa.find("-1"), std::string::npos) << "the inverse translation is -1, 2, -4: " << tsa;
        EXPECT_NE(tsa.find("-4"), std::string::npos) << tsa;
        // The pose's y is -2 and its inverse is 2, so a -2 here would mean the pose was written
        // without being inverted.
        EXPECT_EQ(tsa.find("-2"), std::string::npos) << tsa;
        EXPECT_NE(line.find("\"Rsa\""), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 2), "]}");
    }
    EXPECT_TRUE(found);
}

} // namespace
} // namespace VIO
