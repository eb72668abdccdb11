/*
 * Tests the calls that turn map operations into queued commands. Some tests put a recording
 * scheduler in the mapper's place for one, so that they can inspect the queued commands without
 * running them. Others keep the mapper's scheduler, run the queue themselves with
 * executeMapCommands() and then look at the result and the synthetic map. The scheduler has to be
 * chosen before the first call, because each operation schedules its command during that call.
 */
#include "SLAM/Mapper/MapCommandTools.h"

#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetPointCloud.h"
#include "SLAM/Mapper/MapCommands/MapCommandPruneTrackingKeyframe.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemovePoints.h"
#include "SLAM/Mapper/MapCommands/MapCommandSetMapCamera.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::MapCommand;

// Keeps what the tools queue.
struct RecordingScheduler : SLAM::Mapper::IMapCommandScheduler {
    // Takes ownership, so a command stays readable until the test clears the vector. The caller
    // name is stored as a std::string, which compares by content and does not depend on how long
    // the pointer stays good.
    void scheduleMapCommand(const char* caller, std::unique_ptr<MapCommand> command) override {
        callers.push_back(caller);
        commands.push_back(std::move(command));
    }
    // Counted only, so that a test can tell that no operation fell back on an empty command.
    void scheduleEmptyMapCommand(const char*, const MapId&) override { ++empties; }
    std::vector<std::string> callers;
    std::vector<std::unique_ptr<MapCommand>> commands;
    int empties = 0;
};

// ConfiguredMapper is a base class and is therefore built before the members, which is why config
// can be used to create the mapper here. Each test gets a fixture, and so a mapper and a recorder,
// of its own.
struct ToolsTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};
    RecordingScheduler recorder;
    const SLAM::Mapper::MapCommandTools& tools() const { return mapper->tools; }
};


// Every operation queues one command under its caller name, with the map id
// and the subscriber.
TEST_F(ToolsTest, EachOperationQueuesOneCommand) {
    mapper->scheduler = &recorder;
    // The name and the generation are both checked on each command below, so an operation that
    // passed on only the name "room" would fail.
    const MapId id = SLAM::Testing::namedMapId("room", 2);
    SLAM::Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber());
    SLAM::Mapper::MapCommandSubscriber* s = subscriber.get();
    PointCloudData cloud;
    // The expected caller is the exact string passed to the scheduler, which need not match the
    // method: cutMapBehindPlanes() reports "cutMapBehindPlane". Command types need not match
    // either: both cut operations queue MapCommandRemovePoints, and removeKeyframeLossy() queues
    // MapCommandPruneTrackingKeyframe. withSubscriber is false just for
    // removeKeyframeColorImages(), which is given no subscriber.
    const struct {
        std::function<void()> call;
        const char* caller;
        const char* type;
        bool withSubscriber;
    } cases[] = {
        {[&] { tools().cutMapBehindPlanes(id, AR::Common::Vector<SLAM::Mapper::MapCommandTools::Plane>(), false, s); },
         "cutMapBehindPlane", "MapCommandRemovePoints", true},
        {[&] { tools().cutMapPointsOutlier(AR::Common::Vector<AR::Math::Vector<float, 3>>(), 1.f, false, id, s); },
         "cutMapPointsOutlier", "MapCommandRemovePoints", true},
        {[&] { tools().resetMap(&id, s); }, "resetMap", "MapCommandResetMap", true},
        {[&] { tools().activateMap(id, s); }, "activateMap", "MapCommandActivateMap", true},
        {[&] { tools().deactivateMap(id, s); }, "deactivateMap", "MapCommandDeactivateMap", true},
        {[&] { tools().destroyMap(id, s); }, "destroyMap", "MapCommandDestroyMap", true},
        {[&] { tools().removeOnlineKeyframes(id, s); }, "removeOnlineKeyframes", "MapCommandRemoveOnlineKeyframes",
         true},
        {[&] { tools().removeKeyframeColorImages(id); }, "removeKeyframeColorImages",
         "MapCommandRemoveKeyframeColorImages", false},
        {[&] { tools().addKeyframeGroup(&id, s); }, "addKeyframeGroup", "MapCommandAddKeyframeGroup", true},
        {[&] { tools().setMapCamera(stereoRig(), id, s); }, "setMapCamera", "MapCommandSetMapCamera", true},
        {[&] { tools().removeKeyframeLossy(id, s); }, "removeKeyframeLossy", "MapCommandPruneTrackingKeyframe", true},
        {[&] { tools().addAnchor(id, Pose(), 100, s); }, "addAnchor", "MapCommandAddAnchor", true},
        {[&] { tools().removeAnchor(id, AR::Common::UUID(), s); }, "removeAnchor", "MapCommandRemoveAnchor", true},
        {[&] { tools().getAnchorData(id, s); }, "getAnchorData", "MapCommandGetAnchorData", true},
        {[&] { tools().getPointCloud(id, &cloud, s); }, "getPointCloud", "MapCommandGetPointCloud", true},
    };
    for (const auto& c : cases) {
        // Clearing both vectors first makes index 0 and the count of one refer to this case alone.
        recorder.callers.clear();
        recorder.commands.clear();
        c.call();
        // Stops the test when nothing was queued, since the checks below read element 0.
        ASSERT_EQ(recorder.commands.size(), 1u) << c.caller;
        EXPECT_EQ(recorder.callers[0], c.caller);
        const MapCommand& command = *recorder.commands[0];
        EXPECT_STREQ(command.getTypeName(), c.type) << c.caller;
        EXPECT_EQ(command.mMapId.id.str(), "room") << c.caller;
        EXPECT_EQ(command.mMapId.instance, 2) << c.caller;
        EXPECT_EQ(command.getSubscriber(), c.withSubscriber ? s : nullptr) << c.caller;
    }
    EXPECT_EQ(recorder.empties, 0);

    // The null ids of resetMap and addKeyframeGroup give the empty id.
    recorder.commands.clear();
    // These two operations take the id by pointer, so null is a legal way to name no map. The
    // command is queued all the same, with an id that is not valid.
    tools().resetMap(nullptr, s);
    tools().addKeyframeGroup(nullptr, nullptr);
    for (const auto& command : recorder.commands) {
        EXPECT_FALSE(command->mMapId.isValid());
        EXPECT_TRUE(command->mMapId.id.str().empty());
    }
}

// Calls six operations in a fixed order and then reads the commands back by index. The
// static_casts below rely on that order, so a call added in between shifts the indexes and casts
// to the wrong class.
TEST_F(ToolsTest, ArgumentsReachTheCommands) {
    mapper->scheduler = &recorder;
    const MapId id = SLAM::Testing::namedMapId("room", 1);
    AR::Common::Vector<SLAM::Mapper::MapCommandTools::Plane> planes;
    SLAM::Mapper::MapCommandTools::Plane plane;
    // Six different numbers, so that swapped components or a swapped point and normal are noticed.
    plane.point = AR::Math::Vec3F(1.f, 2.f, 3.f);
    plane.normal = AR::Math::Vec3F(4.f, 5.f, 6.f);
    planes.push_back(plane);
    tools().cutMapBehindPlanes(id, planes, true, nullptr);
    AR::Common::Vector<AR::Math::Vector<float, 3>> locations;
    locations.push_back(AR::Math::Vector<float, 3>(7.f, 8.f, 9.f));
    // The outlier flag is false here and true in the plane cut, so a value fixed inside the tools
    // would fail one of the two checks.
    tools().cutMapPointsOutlier(locations, 0.25f, false, id, nullptr);
    const Pose pose = poseAt(1.f, 2.f, 3.f);
    // The id is returned before the command has run. It must be the one the queued command
    // carries, since the caller uses it to name the anchor later, as the removal below does.
    const AR::Common::UUID anchor = tools().addAnchor(id, pose, 42, nullptr);
    tools().removeAnchor(id, anchor, nullptr);
    const CameraVectorPtr rig = stereoRig();
    tools().setMapCamera(rig, id, nullptr);
    PointCloudData cloud;
    tools().getPointCloud(id, &cloud, nullptr);
    ASSERT_EQ(recorder.commands.size(), 6u);

    auto& cut = static_cast<SLAM::Mapper::MapCommandRemovePoints&>(*recorder.commands[0]);
    ASSERT_EQ(cut.mPlanes.size(), 1u);
    EXPECT_EQ(cut.mPlanes[0].point, plane.point);
    EXPECT_EQ(cut.mPlanes[0].normal, plane.normal);
    EXPECT_TRUE(cut.mMarkAsOutliers);
    auto& near = static_cast<SLAM::Mapper::MapCommandRemovePoints&>(*recorder.commands[1]);
    ASSERT_EQ(near.mLocationPoints.size(), 1u);
    EXPECT_EQ(near.mLocationPoints[0], locations[0]);
    EXPECT_EQ(near.mLocationDistance, 0.25f);
    EXPECT_FALSE(near.mMarkAsOutliers);
    // One command class serves both kinds of cut, and the fields that are filled tell them apart:
    // planes for the first, locations with a distance for the second.
    EXPECT_TRUE(near.mPlanes.empty());
    auto& add = static_cast<SLAM::Mapper::MapCommandAddAnchor&>(*recorder.commands[2]);
    EXPECT_EQ(add.mAnchorId, anchor);
    EXPECT_EQ(add.mMaxNumAnchors, 42);
    EXPECT_EQ(add.mPose.translation(), pose.translation());
    EXPECT_EQ(static_cast<SLAM::Mapper::MapCommandRemoveAnchor&>(*recorder.commands[3]).mAnchorId, anchor);
    // Comparing the pointers shows that the command refers to the very calibration it was given,
    // not to an equal one.
    EXPECT_EQ(static_cast<SLAM::Mapper::MapCommandSetMapCamera&>(*recorder.commands[4]).getCameras(), rig);
    // The command keeps the caller's pointer, so the cloud has to outlive the queued command.
    EXPECT_EQ(static_cast<SLAM::Mapper::MapCommandGetPointCloud&>(*recorder.commands[5]).mPointCloud, &cloud);
}

// A fresh id on every call, also for an anchor the map then refuses.
TEST_F(ToolsTest, AddAnchorReturnsAFreshIdWhateverTheOutcome) {
    SyntheticMap synthetic(*mapper);
    const MapId id = synthetic.map->getMapInfo().id;
    std::vector<AR::Common::UUID> ids;
    std::vector<int> results;
    // The same pose is added three times with limits of 100, 100 and 0 anchors. The first two fit
    // and give 1, and the limit of 0 refuses the third, which gives -1.
    for (int max : {100, 100, 0}) {
        SLAM::Mapper::MapCommandSyncWait::Ptr wait(new SLAM::Mapper::MapCommandSyncWait());
        ids.push_back(tools().addAnchor(id, poseAt(2.1f, 0.f, 2.5f), max, wait.get()));
        // The test runs the queue on its own thread and must do so before waiting, because nothing
        // else would run the command that the wait is for.
        mapper->commands.executeMapCommands();
        wait->wait(true);
        results.push_back(wait->mResult);
    }
    EXPECT_EQ(results, (std::vector<int>{1, 1, -1}));
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    // The refused anchor still got a real id, so the id says nothing about success. That is known
    // only from the subscriber's result.
    EXPECT_NE(ids[2], AR::Common::UUID::nilUUID);
    EXPECT_EQ(synthetic.map->getNumAnchors(), 2u);

    // The list comes back empty and holds the anchors after the finish.
    SLAM::Mapper::MapCommandSyncWait::Ptr wait(new SLAM::Mapper::MapCommandSyncWait());
    // The returned list is shared with the queued command, which fills it when it runs. Reading it
    // before the finish gives an empty list, not an error.
    const auto list = tools().getAnchorData(id, wait.get());
    EXPECT_EQ(list->size(), 0u);
    mapper->commands.executeMapCommands();
    wait->wait(true);
    EXPECT_EQ(wait->mResult, 1);
    ASSERT_EQ(list->size(), 2u);
    // The anchors are listed in the order in which they were added.
    EXPECT_EQ((*list)[0].uuid, ids[0]);
    EXPECT_EQ((*list)[1].uuid, ids[1]);
}

// The null id becomes an empty id that names no map, so the command finishes with 0 and the
// synthetic map keeps its 5 keyframes and its generation 1.
TEST_F(ToolsTest, ResetWithoutAMapIdChangesNothing) {
    SyntheticMap synthetic(*mapper);
    SLAM::Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber());
    tools().resetMap(nullptr, subscriber.get());
    mapper->commands.executeMapCommands();
    // The subscriber is told of the finish even though nothing was reset, so a caller waiting for
    // it is not left hanging.
    EXPECT_EQ(static_cast<RecordingSubscriber*>(subscriber.get())->finishes, 1);
    EXPECT_EQ(subscriber->mResult, 0);
    EXPECT_EQ(synthetic.map->getNumKeyframes(), 5u);
    EXPECT_EQ(synthetic.map->getMapInfo().id.instance, 1);
}

TEST_F(ToolsTest, ACalibrationWithoutCamerasIsReportedAndQueued) {
    mapper->scheduler = &recorder;
    LogCapture log(AR::Common::Logger::ERROR);
    tools().setMapCamera(std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo()),
                         SLAM::Testing::namedMapId("room", 1), nullptr);
    // The failed assertion is logged and execution goes on, so the command still reaches the
    // queue.
    EXPECT_EQ(log.count("AR_ASSERT cameras->size() > 0"), 1u);
    EXPECT_EQ(recorder.commands.size(), 1u);
}

// Covers two ways of having no scheduler: a mapper whose scheduler is null, and tools built on a
// null pointer. Both drop the command with an error that names the operation, and neither may
// crash.
TEST_F(ToolsTest, WithoutASchedulerTheCommandIsDroppedAndLogged) {
    mapper->scheduler = nullptr;
    LogCapture log(AR::Common::Logger::ERROR);
    tools().destroyMap(SLAM::Testing::namedMapId("room", 1), nullptr);
    EXPECT_EQ(log.count("AR ERROR: MapCommandTools::destroyMap(): No map command scheduler - command dropped"), 1u);
    SLAM::Mapper::MapCommandTools orphan(nullptr);
    orphan.activateMap(SLAM::Testing::namedMapId("room", 1), nullptr);
    EXPECT_EQ(log.count("MapCommandTools::activateMap(): No map command scheduler"), 1u);
}

} // namespace
