// The command classes' scheme: type identity, describe texts, result texts and
// properties, one row per class.
#include "SLAM/Mapper/MapCommands/MapCommandActivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeGroup.h"
#include "SLAM/Mapper/MapCommands/MapCommandDeactivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandDestroyMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandEmpty.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetAnchorData.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetPointCloud.h"
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframeColorImages.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveOnlineKeyframes.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemovePoints.h"
#include "SLAM/Mapper/MapCommands/MapCommandResetMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandSetMapCamera.h"

#include "CommandFixtures.h"
#include "LogCapture.h"
#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM::Mapper;

// One expected result set per command class. The row owns its command, which makes it movable but
// not copyable, so loops over rows have to take references.
struct Row {
    std::unique_ptr<MapCommand> command;
    const char* typeName;
    std::string describe;
    // Texts for 1, -1, 0, 7 and -2.
    const char* outputs[5];
    unsigned properties;
};


// Builds the table that both family tests walk through. A new command class is covered by adding
// one row here, with its texts in the order of Row::outputs.
std::vector<Row> family() {
    const char* nd = "No Description";
    const char* uv = "Undefined value";
    std::vector<Row> rows;
    // Takes ownership of the raw command pointer and moves the finished row into the table. The
    // caller must pass at least five output texts, because the copy loop indexes them without a
    // check.
    auto add = [&](MapCommand* c, const char* type, std::string describe, std::vector<const char*> out, unsigned p) {
        Row r;
        r.command.reset(c);
        // Every command gets the same id, so the classes that print their map id have a fixed text
        // to match: name 'room', generation 3.
        r.command->mMapId = SLAM::Testing::namedMapId("room", 3);
        r.typeName = type;
        r.describe = std::move(describe);
        for (int i = 0; i < 5; ++i)
            r.outputs[i] = out[size_t(i)];
        r.properties = p;
        rows.push_back(std::move(r));
    };
    add(new MapCommandActivateMap(), "MapCommandActivateMap", "MapCommandActivateMap: id 'room' (generation 3)",
        {"Succeeded activating Source Map", "Could not Activate Source Map", uv, uv, uv}, 1);
    add(new MapCommandDeactivateMap(), "MapCommandDeactivateMap", "MapCommandDeactivateMap: id 'room' (generation 3)",
        {"Succeeded deactivating Source Map", "Could not deactivate Source Map", uv, uv, uv}, 1);
    add(new MapCommandDestroyMap(), "MapCommandDestroyMap", "MapCommandDestroyMap",
        {"Map destroyed successfully", "Failed to destroy Map", uv, uv, uv}, 9);
    // The reset command has a text of its own for -2, the last column. The other rows repeat their
    // fallback there, so this row shows why -2 is probed at all.
    add(new MapCommandResetMap(), "MapCommandResetMap", "MapCommandResetMap",
        {"Map reset successfully", "Map is not initialized yet", uv, uv, "Failed to retrieve Map"}, 5);
    add(new MapCommandSetMapCamera(SLAM::Testing::stereoRig()), "MapCommandSetMapCamera",
        "MapCommandSetMapCamera: setting camera for map",
        {"Map camera successfully set", "Setting map camera failed", uv, uv, uv}, 1);
    add(new MapCommandAddKeyframeGroup(), "MapCommandAddKeyframeGroup",
        "MapCommandAddKeyframeGroup: adding a new keyframe group",
        {"Added a new keyframe group successfully", "Failed to add a new keyframe group", uv, uv, uv}, 1);
    // Classes with "No Description" give that text for success and failure alike, so the same
    // string fills the five columns.
    add(new MapCommandAddAnchor(), "MapCommandAddAnchor", "MapCommandAddAnchor", {nd, nd, nd, nd, nd}, 1);
    add(new MapCommandRemoveAnchor(), "MapCommandRemoveAnchor", "MapCommandRemoveAnchor",
        {"Succeeded removing anchor", "Failed to remove anchor", uv, uv, uv}, 1);
    add(new MapCommandGetAnchorData(), "MapCommandGetAnchorData", "MapCommandGetAnchorData",
        {"Succeeded get anchor data", "Failed to get anchor data", uv, uv, uv}, 1);
    add(new MapCommandGetPointCloud(), "MapCommandGetPointCloud", "MapCommandGetPointCloud", {nd, nd, nd, nd, nd},
        17);
    // Only the number of planes matters, since it appears in the describe text. The planes'
    // contents are not set, and the command is never executed here.
    MapCommandRemovePoints::PlaneVector planes;
    planes.resize(2);
    add(new MapCommandRemovePoints(planes), "MapCommandRemovePoints", "MapCommandRemovePoints: 2 cut planes",
        {"Success", "Failure", uv, uv, uv}, 0);
    // This text does not begin with the type name, so describe() cannot be relied on to identify a
    // command's class. getTypeName() is the one to use for that.
    add(new MapCommandRemoveOnlineKeyframes(), "MapCommandRemoveOnlineKeyframes",
        "Removing all keyframes created at runtime", {nd, nd, nd, nd, nd}, 2);
    add(new MapCommandRemoveKeyframeColorImages(), "MapCommandRemoveKeyframeColorImages",
        "Removing color images from all but the most recent keyframe", {nd, nd, nd, nd, nd}, 0);
    add(new MapCommandPruneTrackingKeyframe(), "MapCommandPruneTrackingKeyframe",
        "MapCommandPruneTrackingKeyframe: id 'room' (generation 3)",
        {"Succeeded pruning tracking keyframe", "Failed to prune tracking keyframe", uv, uv, uv}, 2);
    return rows;
}

TEST(MapCommandFamily, TextsResultsAndProperties) {
    // The table is a temporary that the range-for keeps alive until the loop ends, so the
    // reference to its command stays valid in the body.
    for (Row& r : family()) {
        MapCommand& c = *r.command;
        EXPECT_STREQ(c.getTypeName(), r.typeName);
        EXPECT_EQ(c.describe(), r.describe) << r.typeName;
        // The order must match the columns of Row::outputs. Index 4, for example, pairs the result
        // -2 with the last text.
        const int results[5] = {1, -1, 0, 7, -2};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(c.describeOutput(results[i]), r.outputs[i]) << r.typeName << " " << results[i];
        EXPECT_EQ(c.getProperties(), r.properties) << r.typeName;
        // Success for these classes means exactly 1. Even the positive result 2 is not an expected
        // one.
        for (int result : {1, 0, -1, 2})
            EXPECT_EQ(c.isExpectedResult(result), result == 1) << r.typeName;
    }
}

// Each class is of its own type, of its bases' and of no other class's.
TEST(MapCommandFamily, TypeIdentityIsTheClassThenItsBases) {
    // The rows stay in one vector because every command is compared with every other one, which
    // makes 14 x 13 = 182 ordered pairs.
    std::vector<Row> rows = family();
    const void* removeBase = MapCommandRemoveKeyframesBase::getClassType();
    for (const Row& r : rows) {
        const MapCommand& c = *r.command;
        // The type handle is an untyped pointer to the class name's characters, so it can be read
        // back as a string.
        EXPECT_STREQ(static_cast<const char*>(c.getType()), r.typeName);
        EXPECT_TRUE(c.isOfType(c.getType()));
        EXPECT_TRUE(c.isOfType(MapCommand::getClassType())) << r.typeName;
        EXPECT_TRUE(c.isOfType(AR::Common::BaseType::getClassType())) << r.typeName;
        // Among these rows only the online keyframe command derives from the keyframe removal
        // base. Removing color images does not make a command part of that branch.
        const bool removesKeyframes = std::string(r.typeName) == "MapCommandRemoveOnlineKeyframes";
        EXPECT_EQ(c.isOfType(removeBase), removesKeyframes) << r.typeName;
        for (const Row& other : rows) {
            // Rows are told apart by address, which skips the comparison of a command with itself.
            // This works because both loops refer to elements of the same vector.
            if (&other != &r) {
                EXPECT_FALSE(c.isOfType(other.command->getType())) << r.typeName << " " << other.typeName;
            }
        }
    }
    // The empty command is tested apart from the table. It reports the base command's type, so as
    // a row it would break the rule that no command is of another row's type.
    MapCommandEmpty empty;
    for (const Row& r : rows)
        EXPECT_FALSE(empty.isOfType(r.command->getType())) << r.typeName;
    EXPECT_STREQ(MapCommandRemoveKeyframesBase::getClassTypeName(), "MapCommandRemoveKeyframesBase");
}

// A map id that is not valid prints as "INVALID".
TEST(MapCommandFamily, DescribeTextsOfAnInvalidId) {
    // The generation is printed even when the id is invalid: 4 as set here, and 0 for the prune
    // command below, whose id is left as constructed.
    MapCommandActivateMap activate;
    activate.mMapId = SLAM::Testing::namedMapId("", 4);
    EXPECT_EQ(activate.describe(), "MapCommandActivateMap: id 'INVALID' (generation 4)");
    MapCommandPruneTrackingKeyframe prune;
    EXPECT_EQ(prune.describe(), "MapCommandPruneTrackingKeyframe: id 'INVALID' (generation 0)");
}

} // namespace
