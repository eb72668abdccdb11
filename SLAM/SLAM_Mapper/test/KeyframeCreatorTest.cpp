// The keyframe creator over the stand-in mapper: the commands it queues are
// caught by a recording scheduler, which may also answer a synchronous
// caller with a scripted result (as the command thread would after running).
#include "CommandFixtures.h"
#include "LogCapture.h"
#include "TempDir.h"

#include "SLAM/KeyframeReceiver.h"
#include "SLAM/Mapper/KeyframeCreator.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeWithDepth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
namespace M = SLAM::Mapper;
using RequestType = KeyframeCreatorCommand_MapInitializer::REQUEST_TYPE;

namespace {

// Keeps the commands without running them, so a test can look at what was queued. A waiting caller
// is answered from inside the scheduling call, so a synchronous request returns without a second
// thread.
class RecordingScheduler : public M::IMapCommandScheduler {
public:
    void scheduleMapCommand(const char* caller, std::unique_ptr<M::MapCommand> command) override {
        callers.push_back(caller);
        // A command without a subscriber is one that nobody waits for, so there is no one to
        // answer.
        if (M::MapCommandSubscriber* subscriber = command->getSubscriber()) {
            subscriber->mResult = result;
            subscriber->onMapCommandFinish(command.get(), result);
        }
        // Has to come after the answer, since the move leaves the local pointer empty.
        commands.push_back(std::move(command));
    }
    // Dropped on purpose, so the command counts in the tests cover real commands alone.
    void scheduleEmptyMapCommand(const char*, const MapId&) override {}

    // An index past the end throws, while a command of another type, such as the one with depth,
    // gives null; check for null before use when the type is in question.
    M::MapCommandAddKeyframe* addKeyframe(size_t i) const {
        return dynamic_cast<M::MapCommandAddKeyframe*>(commands.at(i).get());
    }
    // The scripted answer: 1 is success, and the tests use 0 and -6 as failures. Set it before the
    // call, because the answer is given during scheduling.
    int result = 1;
    std::vector<std::string> callers;
    std::vector<std::unique_ptr<M::MapCommand>> commands;
};

// Only the name matters here, as it decides which map's keyframes the receiver is attached to. Two
// receivers may share one.
class NamedReceiver : public KeyframeReceiver {
public:
    explicit NamedReceiver(std::string name) : mName(std::move(name)) {}
    std::string getMapName() const override { return mName; }
    void onKeyframe(const MapId&, SourceKeyframe*, const Vec2FVector&, float) override {}
    std::string mName;
};

AR::Common::ImageConstPtrVector greyLevels() {
    AR::Common::ImageConstPtrVector levels;
    levels.push_back(AR::Common::Image::create(AR::Math::Vec2I(64, 48), AR::Common::GRAYSCALE));
    return levels;
}

// A mapper with one map, a camera rig and a creator whose commands end up in the recorder. The
// creator is declared after the mapper it points to, so it is destroyed first. Tests change config
// after construction and expect the next call to follow, so settings must be read at call time.
struct CreatorScene : ConfiguredMapper {
    StandInMapper mapper{config};
    RecordingScheduler recorder;
    M::KeyframeCreator::Ptr creator;
    SourceMap* map = nullptr;
    MapId mapId;
    InputFrameImages images;

    CreatorScene() {
        // Set before the creator gets any request, so that its commands reach the recorder.
        mapper.scheduler = &recorder;
        map = mapper.createMap("kf");
        // Taken from the map itself, as an id built from the name alone need not match: the
        // selector test has "kf" with number 0 refused.
        mapId = map->getMapInfo().id;
        creator = new M::KeyframeCreator(&mapper, config, nullptr);
        creator->setCamera(mapper.rig);
        images.images0 = greyLevels();
        images.images1 = greyLevels();
        // Present in the shared frame so that the same images serve the calls with and without
        // depth.
        images.imgDepth = AR::Common::Image::create(AR::Math::Vec2I(64, 48), AR::Common::GRAYSCALE);
    }

    // One record per camera with its own pose and depth: camera 0 gets 2.5 and camera 1 gets 3.5,
    // so results given to the wrong camera show.
    M::KeyframeCreator::TrackingResultsVector results(uint32_t n) {
        M::KeyframeCreator::TrackingResultsVector r;
        for (uint32_t i = 0; i < n; ++i) {
            r.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
            r[i]->pose = poseAt(0.1f * float(i), 0.f, 0.f);
            r[i]->meanTrackedDepth = 2.5f + float(i);
        }
        return r;
    }
    // Gives n equal entries, none for n = 0, to fill the per-camera arguments whose values do not
    // matter.
    template <typename T> static AR::Common::SmallVector<T, 2> many(uint32_t n, const T& value = T()) {
        AR::Common::SmallVector<T, 2> v;
        for (uint32_t i = 0; i < n; ++i)
            v.push_back(value);
        return v;
    }
    // The form with everything open. The number of cameras n sets the length of the results, frame
    // infos, ids and velocities together, while the correspondence lists come from the caller and
    // may differ in length.
    KeyframeId add(uint32_t n, const M::KeyframeCreator::CorrespondenceVectors& corrs, bool hold, bool force,
                   bool sync, const MapId& id) {
        M::KeyframeCreator::RollingShutterCameraVelocities velocities;
        for (uint32_t i = 0; i < n; ++i)
            velocities.push_back(CameraVelocityF());
        return creator->addKeyframe(id, images, results(n), IMUPreintegrator::Ptr(newPreintegrator()), corrs, hold,
                                    force, many<FrameInfo>(n), sync, many<AR::Common::UUID>(n), velocities);
    }
    // The plain case: a known map, a null list per camera and neither switch set.
    KeyframeId add(uint32_t n, bool sync = false) {
        return add(n, many<const CorrespondenceVector*>(n, nullptr), false, false, sync, mapId);
    }
};

} // namespace

// Cameras of one call share a single command, a keyframe group and the depth image. The ids must
// follow one another, since the caller gets the first one alone.
TEST(KeyframeCreatorAdd, OneAndTwoCamerasMakeOneCommandWithConsecutiveIds) {
    for (uint32_t n : {1u, 2u}) {
        CreatorScene s;
        const KeyframeId id = s.add(n);
        ASSERT_EQ(s.recorder.commands.size(), 1u) << n;
        EXPECT_EQ(s.recorder.callers[0], "addKeyframeWithoutDepthMap");
        M::MapCommandAddKeyframe* command = s.recorder.addKeyframe(0);
        ASSERT_NE(command, nullptr);
        ASSERT_EQ(command->newKeyframes.size(), n);
        const SourceKeyframe& first = *command->newKeyframes[0];
        EXPECT_EQ(id.getUniqueId(), first.getId().getUniqueId());
        // The unique id is handed out at once, but the slot is not valid yet because the command
        // has only been queued.
        EXPECT_FALSE(id.isSlotValid());
        EXPECT_TRUE(first.getIMUPreintegrator());
        EXPECT_EQ(first.avgSceneDepth, 2.5f);
        // Does not run for one camera; for two it checks the second keyframe against the first.
        for (uint32_t i = 1; i < n; ++i) {
            const SourceKeyframe& k = *command->newKeyframes[i];
            EXPECT_EQ(k.getId().getUniqueId().get(), first.getId().getUniqueId().get() + i);
            EXPECT_FALSE(k.getId().isSlotValid());
            EXPECT_EQ(k.keyframeGroup, first.keyframeGroup);
            EXPECT_EQ(k.getDepthImage().get(), first.getDepthImage().get());
            EXPECT_FALSE(k.getIMUPreintegrator()); // camera 0 only
            EXPECT_EQ(k.getCameraIndex(), i);
            // The second camera's own depth, 2.5 + 1, and not a copy of the first one's.
            EXPECT_EQ(k.avgSceneDepth, 3.5f);
        }
        EXPECT_EQ(first.getDepthImage().get(), s.images.imgDepth.get());
        // The next call reserves the ids after these.
        const KeyframeId next = s.add(1);
        // With two cameras the first call takes ids 0 and 1, so the next call gets 2.
        EXPECT_EQ(next.getUniqueId().get(), first.getId().getUniqueId().get() + n);
    }
}

TEST(KeyframeCreatorAdd, UnknownOrInvalidMapIsRefusedWithItsName) {
    // A map id without a name is printed as INVALID, even if it carries a number like the 3 in the
    // last case.
    struct Case {
        MapId id;
        const char* text;
    } cases[] = {{namedMapId("nope", 1), "Could not find map with mapId 'nope'"},
                 {MapId(), "Could not find map with mapId 'INVALID'"},
                 {namedMapId("", 3), "Could not find map with mapId 'INVALID'"}};
    for (const Case& c : cases) {
        // A new scene for each case keeps the command list empty at the start.
        CreatorScene s;
        LogCapture capture(AR::Common::Logger::ERROR);
        const KeyframeId id = s.add(1, CreatorScene::many<const CorrespondenceVector*>(1, nullptr), false, false,
                                    false, c.id);
        EXPECT_FALSE(id.isUniqueIdValid()) << c.text;
        EXPECT_TRUE(capture.contains(c.text)) << c.text;
        EXPECT_TRUE(s.recorder.commands.empty());
    }
}

// No tracking results reserve no id: the call fails as for an unknown map.
TEST(KeyframeCreatorAdd, NoTrackingResultsAreRefusedAsAMapWithoutIds) {
    CreatorScene s;
    LogCapture capture(AR::Common::Logger::ERROR);
    const KeyframeId id =
        s.add(0, CreatorScene::many<const CorrespondenceVector*>(1, nullptr), false, false, false, s.mapId);
    EXPECT_FALSE(id.isUniqueIdValid());
    EXPECT_TRUE(capture.contains("KeyframeCreator::addKeyframeWithoutDepthMap(): Could not find map with mapId 'kf'"));
    EXPECT_TRUE(s.recorder.commands.empty());
    // Ids in a fresh scene start at 0, so getting 0 here shows that the refused call took none.
    EXPECT_EQ(s.add(1).getUniqueId().get(), 0) << "no id was reserved";
}

TEST(KeyframeCreatorAdd, MissingCamerasAreRefusedBeforeAnyIdIsReserved) {
    CreatorScene s;
    // Takes away the rig that the scene's constructor had set.
    s.creator->setCamera(CameraVectorPtr());
    LogCapture capture(AR::Common::Logger::ERROR);
    EXPECT_FALSE(s.add(2).isUniqueIdValid());
    EXPECT_TRUE(s.recorder.commands.empty());
    // With the rig back the next call works and still gets id 0, so the check for cameras has to
    // come before the reservation.
    s.creator->setCamera(s.mapper.rig);
    EXPECT_EQ(s.add(1).getUniqueId().get(), 0);
}

// Covers the rule for handing correspondences over: the first camera's list must exist, and either
// the setting or the force argument must ask for them. With the list missing, both switches
// together change nothing.
TEST(KeyframeCreatorAdd, CorrespondencesGoOnlyWhenTheFirstListExistsAndTheyAreWanted) {
    CorrespondenceVector list;
    list.push_back(Correspondence(AR::Math::Vec3F(1, 2, 3), AR::Math::Vec2F(4, 5), 6));
    struct Case {
        bool firstPresent;
        bool addTarget;
        bool force;
        bool expected;
    } cases[] = {{false, true, true, false}, {true, false, false, false}, {true, false, true, true},
                 {true, true, false, true}};
    for (const Case& c : cases) {
        CreatorScene s;
        s.config.SLAM.Mapper.KeyframeCreator.addTargetCorrespondencesToMap = c.addTarget;
        M::KeyframeCreator::CorrespondenceVectors corrs;
        // Camera 1 has a list in every case, so the first entry alone decides.
        corrs.push_back(c.firstPresent ? &list : nullptr);
        corrs.push_back(&list);
        s.add(2, corrs, true, c.force, false, s.mapId);
        M::MapCommandAddKeyframe* command = s.recorder.addKeyframe(0);
        // When they are handed over, the command holds one list per camera; otherwise the size is
        // not 2.
        const bool handed = command->modelCorrs.size() == 2;
        EXPECT_EQ(handed, c.expected) << c.firstPresent << c.addTarget << c.force;
        if (handed) {
            EXPECT_EQ(command->modelCorrs[1].size(), 1u);
            EXPECT_TRUE(command->holdModelCorrsConstant);
        }
    }
}

// Only a result of 1 counts. Zero is a failure just like a negative number, so testing for "not
// negative" would wrongly return a valid id.
TEST(KeyframeCreatorAdd, SynchronousCallFailsUnlessTheCommandSucceeded) {
    for (int result : {1, 0, -6}) {
        CreatorScene s;
        s.recorder.result = result;
        LogCapture capture(AR::Common::Logger::INFO);
        const KeyframeId id = s.add(1, true);
        EXPECT_EQ(id.isUniqueIdValid(), result == 1) << result;
        EXPECT_TRUE(capture.contains("KeyframeCreator::addKeyframeMono() executing synchronous map extension"));
        // The closing message appears on success alone, so the log does not claim a keyframe that
        // was refused.
        EXPECT_EQ(capture.contains("DONE: Timestamp"), result == 1) << result;
    }
}

// Receivers are picked by comparing their name with the map's, which leaves "other" out, and the
// two that remain keep the order in which they were added.
TEST(KeyframeCreatorAdd, ReceiversOfTheMapAreAttachedInOrder) {
    CreatorScene s;
    NamedReceiver first("kf"), other("other"), second("kf");
    s.creator->addKeyframeReceiver(&first);
    s.creator->addKeyframeReceiver(&other);
    s.creator->addKeyframeReceiver(&second);
    s.add(1);
    const auto& receivers = s.recorder.addKeyframe(0)->keyframeReceivers;
    ASSERT_EQ(receivers.size(), 2u);
    EXPECT_EQ(receivers[0], &first);
    EXPECT_EQ(receivers[1], &second);
}

// The two flags are opposites: if the mapper copies the images later, the keyframe must still be
// open when it is queued; if not, it has to be finalised before it leaves the creator.
TEST(KeyframeCreatorAdd, FinalisesHereOnlyWhenTheMapperDoesNotCopyImages) {
    for (bool copyInMapper : {true, false}) {
        CreatorScene s;
        s.config.SLAM.Mapper.KeyframeCreator.copyImagesInMapper = copyInMapper;
        s.add(2);
        // Both cameras' keyframes are checked, so finalising the first one alone would fail.
        for (const SourceKeyframe::Ptr& k : s.recorder.addKeyframe(0)->newKeyframes)
            EXPECT_EQ(k->finalized, !copyInMapper);
    }
}

TEST(KeyframeCreatorQueries, UnknownMapIsNotInitialisedAndTheSameRigWarns) {
    CreatorScene s;
    EXPECT_FALSE(s.creator->isSourceMapInitialized(namedMapId("nope", 1)));
    LogCapture capture(AR::Common::Logger::WARNING);
    // The scene's constructor has already set this rig, so setting it again warns but still
    // reports success.
    EXPECT_TRUE(s.creator->setCamera(s.mapper.rig));
    EXPECT_TRUE(capture.contains("Calling KeyframeCreator::setCameras with the same camera"));
}

// ---- requests

TEST(KeyframeCreatorRequests, SelectorsNeedAValidMapAndPassEveryCamera) {
    CreatorScene s;
    AR::Common::SmallVector<KeyframeCreatorCommand_Selector, 2> selectors;
    KeyframeCreatorCommand_Selector selector;
    // The name is right but the number is not that of the existing map, so the selector is refused
    // and nothing is queued.
    selector.mapId = namedMapId("kf", 0);
    selectors.push_back(selector);
    EXPECT_FALSE(s.creator->executeCommand(s.images, selectors, CreatorScene::many<AR::Common::UUID>(1))
                     .isUniqueIdValid());
    EXPECT_TRUE(s.recorder.commands.empty());

    // Drops the refused selector, which would otherwise still stand first in the list.
    selectors.clear();
    for (uint32_t i = 0; i < 2; ++i) {
        selector.mapId = s.mapId;
        selector.trackingResults = s.results(1)[0];
        // The motion data belongs to camera 0; the second selector gets a null pointer.
        selector.imuPreintegrator = i == 0 ? IMUPreintegrator::Ptr(newPreintegrator()) : IMUPreintegrator::Ptr();
        // Gives the cameras frame numbers 7 and 8, so the check below can tell that each one's
        // info was passed on.
        selector.frameInfo.frameNumber = 7 + int32_t(i);
        selectors.push_back(selector);
    }
    EXPECT_TRUE(s.creator->executeCommand(s.images, selectors, CreatorScene::many<AR::Common::UUID>(2))
                    .isUniqueIdValid());
    M::MapCommandAddKeyframe* command = s.recorder.addKeyframe(0);
    ASSERT_EQ(command->newKeyframes.size(), 2u);
    EXPECT_TRUE(command->newKeyframes[0]->getIMUPreintegrator());
    // Selectors bring no correspondences of their own, so the command must have none.
    EXPECT_TRUE(command->modelCorrs.empty());
    ASSERT_EQ(command->frameInfos.size(), 2u);
    EXPECT_EQ(command->frameInfos[1].frameNumber, 8);
}

// The assertion field tells whether the "exactly one request" check is expected in the log, and
// the commands field how many commands should be queued.
struct DispatchCase {
    const char* name;
    RequestType type;
    uint32_t count;
    bool assertion;
    size_t commands;
};

class KeyframeCreatorDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Sends c.count equal requests of one type. Results, pose and revision are filled in for all
// types, so the outcome depends on type and count alone.
TEST_P(KeyframeCreatorDispatch, TypeAndSizeDecide) {
    const DispatchCase& c = GetParam();
    CreatorScene s;
    AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2> requests;
    for (uint32_t i = 0; i < c.count; ++i) {
        KeyframeCreatorCommand_MapInitializer r;
        r.requestType = c.type;
        r.mapId = s.mapId;
        r.trackingResults = s.results(1)[0];
        r.worldInCamera = poseAt(float(i), 0.f, 0.f);
        r.lcRevision = 5;
        r.componentId = 3;
        requests.push_back(r);
    }
    LogCapture capture(AR::Common::Logger::ERROR);
    // The returned id is ignored here; the log and the number of commands are what the table
    // describes.
    s.creator->executeCommand(s.images, requests, CreatorScene::many<AR::Common::UUID>(c.count));
    EXPECT_EQ(capture.contains("requests.size() == 1"), c.assertion);
    EXPECT_EQ(s.recorder.commands.size(), c.commands);
}

// Two requests are an error for the types that handle one, but make a single shared command for
// TARGET. An empty list, NONE and a value outside the enumeration queue nothing and do not trip
// the check. The names become parts of test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyframeCreatorDispatch,
    ::testing::Values(DispatchCase{"TwoNone", RequestType::NONE, 2, false, 0},
                      DispatchCase{"TwoAddKeyframe", RequestType::ADD_KEYFRAME, 2, true, 0},
                      DispatchCase{"OneAddKeyframe", RequestType::ADD_KEYFRAME, 1, false, 1},
                      DispatchCase{"TwoInitial", RequestType::INITIAL_KEYFRAME, 2, true, 0},
                      DispatchCase{"OneInitial", RequestType::INITIAL_KEYFRAME, 1, false, 1},
                      DispatchCase{"TwoTarget", RequestType::TARGET, 2, false, 1},
                      DispatchCase{"Empty", RequestType::TARGET, 0, false, 0},
                      DispatchCase{"Unknown", RequestType(9), 1, false, 0}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// Requests of this type bring no tracking results, so the creator has to build one record per
// camera from the pose, revision and component id. The call waits for the command even though the
// requests say otherwise.
TEST(KeyframeCreatorRequests, TargetMakesOneRecordPerPoseSynchronously) {
    CreatorScene s;
    AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2> requests;
    for (uint32_t i = 0; i < 2; ++i) {
        KeyframeCreatorCommand_MapInitializer r;
        r.requestType = RequestType::TARGET;
        r.mapId = s.mapId;
        // Places the cameras at 1 and 2, so a swapped or repeated pose shows and neither equals a
        // default pose at the origin.
        r.worldInCamera = poseAt(float(i) + 1.f, 0.f, 0.f);
        r.lcRevision = 5;
        r.componentId = 3;
        r.addSynchronously = false; // not read on this path
        requests.push_back(r);
    }
    s.recorder.result = 1;
    EXPECT_TRUE(s.creator->executeCommand(s.images, requests, CreatorScene::many<AR::Common::UUID>(2))
                    .isUniqueIdValid());
    M::MapCommandAddKeyframe* command = s.recorder.addKeyframe(0);
    ASSERT_NE(command->getSubscriber(), nullptr); // waited for
    ASSERT_EQ(command->trackingResultsVector.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        const TrackingResults& r = *command->trackingResultsVector[i];
        EXPECT_EQ(r.lcRevision, 5u);
        EXPECT_EQ(r.currentComponentID, 3u);
        EXPECT_EQ(r.pose.translation(), poseAt(float(i) + 1.f, 0.f, 0.f).translation());
        // Compares addresses: the record has to point at the intrinsics of its own camera in the
        // rig, not at a copy or at camera 0.
        EXPECT_EQ(r.camera.get(), &(*s.mapper.rig)[i].getIntrinsics());
    }
}

// An initial keyframe is meant for an empty map, so a map with a keyframe in it refuses both the
// direct call and the request, and nothing is queued.
TEST(KeyframeCreatorRequests, InitialKeyframesRefuseAMapWithKeyframes) {
    CreatorScene s;
    KeyframeRecipe recipe;
    recipe.camera = keyframeCamera(s.mapper.rig, 0);
    addKeyframe(*s.map, recipe);
    // Done before the map is copied below, so the copy is taken from a map with current
    // statistics.
    s.map->getKeyframeSet().rebuildStats();
    // The copy that follows every change on the command thread records the keyframe.
    s.mapper.manager->updateMapCopy(s.mapId);
    EXPECT_FALSE(s.creator
                     ->createInitialKeyframe(s.mapId, s.images, Pose(), FrameInfo(),
                                             CreatorScene::many<AR::Common::UUID>(1),
                                             M::KeyframeCreator::RollingShutterCameraVelocities())
                     .isUniqueIdValid());
    AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2> requests;
    KeyframeCreatorCommand_MapInitializer r;
    r.requestType = RequestType::TARGET;
    r.mapId = s.mapId;
    requests.push_back(r);
    EXPECT_FALSE(s.creator->executeCommand(s.images, requests, CreatorScene::many<AR::Common::UUID>(1))
                     .isUniqueIdValid());
    EXPECT_TRUE(s.recorder.commands.empty());
}

// This request queues two keyframes: one from the earlier images, which is waited for, and a
// second from the current images whose candidates are made from the measured points. It runs once
// with the first keyframe succeeding and once with it failing.
TEST(KeyframeCreatorRequests, PairCopiesMeasuredPointsIntoCandidates) {
    for (int firstResult : {1, 0}) {
        CreatorScene s;
        s.recorder.result = firstResult;
        InitTrackerPoint p;
        // Numbers the fields upwards from 100 so that each checked value names its source: 106 and
        // 107 can come from refPixel alone, and 122 from the state.
        float v = 100.f;
        for (AR::Math::Vec2F* pair : {&p.pixel, &p.ideal, &p.predicted, &p.refPixel, &p.refIdeal})
            for (int k = 0; k < 2; ++k)
                (*pair)[k] = v++; // fields 0-9: 100..109
        for (int k = 0; k < 3; ++k)
            p.position[k] = v++; // 10-12: 110..112
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                p.covariance(r, c) = v++; // 13-21: 113..121
        p.state = 122;
        for (int k = 0; k < 3; ++k)
            p.normal[k] = 123.f + float(k); // 23-25
        AR::Common::Vector<InitTrackerPoint> points;
        points.push_back(p);
        TrackingResults::Ptr results = s.results(1)[0];
        results->mapPointCandidates.resize(3); // beyond the measured points: dropped
        // The request holds plain pointers to this frame and to the points, so both have to live
        // until the call returns.
        InputFrameImages earlier = s.images;
        AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2> requests;
        KeyframeCreatorCommand_MapInitializer r;
        r.requestType = RequestType::INITIAL_KEYFRAME_PAIR;
        r.mapId = s.mapId;
        r.initialFrameImages = &earlier;
        r.measuredPoints = &points;
        r.trackingResults = results;
        requests.push_back(r);
        const KeyframeId id = s.creator->executeCommand(s.images, requests, CreatorScene::many<AR::Common::UUID>(1));
        // The first keyframe is waited for; a failure adds no second one.
        ASSERT_EQ(s.recorder.commands.size(), firstResult == 1 ? 2u : 1u);
        // The caller gets a valid id only if the first keyframe succeeded.
        EXPECT_EQ(id.isUniqueIdValid(), firstResult == 1);
        // After a failure there is no second command to inspect, but the candidates were already
        // written into the results that the request shares with the test, so they can be read
        // there.
        const MapPointCandidateVector& candidates =
            firstResult == 1 ? s.recorder.addKeyframe(1)->candidates[0] : results->mapPointCandidates;
        ASSERT_EQ(candidates.size(), 1u);
        const MapPointCandidate& c = candidates[0];
        EXPECT_EQ(c.refPixel, AR::Math::Vec2F(106, 107));
        EXPECT_EQ(c.refIdeal, AR::Math::Vec2F(108, 109));
        EXPECT_EQ(c.pixel, AR::Math::Vec2F(100, 101));
        EXPECT_EQ(c.ideal, AR::Math::Vec2F(102, 103));
        EXPECT_EQ(c.position, AR::Math::Vec3F(110, 111, 112));
        EXPECT_EQ(c.normal, AR::Math::Vec3F(123, 124, 125));
        EXPECT_EQ(c.covariance(0, 0), 113.f);
        EXPECT_EQ(c.covariance(2, 2), 121.f);
        // The point's state is carried over into the candidate's marker.
        EXPECT_EQ(c.marker, 122);
        // This and the next two values have no source in the measured point, so they must be the
        // candidate's starting values.
        EXPECT_EQ(c.refInverseDepth, 0.f);
        EXPECT_EQ(c.hasPosition, 0);
        EXPECT_EQ(c.VIOid, -1);
        // Candidates refer to the keyframe made from the earlier images. If that one failed, the
        // reference must be the invalid id rather than one that was reserved and never used.
        const KeyframeId::UniqueId expectedRef =
            firstResult == 1 ? s.recorder.addKeyframe(0)->newKeyframes[0]->getId().getUniqueId()
                             : KeyframeId::INVALID_UNIQUEID;
        EXPECT_EQ(c.refKeyframeId, expectedRef);
    }
}

// ---- depth

TEST(KeyframeCreatorDepth, SynchronousMinimumDependsOnBothICPSwitches) {
    // A synchronous call asks for at least 50 new points unless both switches are on, which lowers
    // the minimum to 0. One switch alone is not enough. Without waiting the minimum is 0 as well.
    struct Case {
        bool enabled, standalone, synchronous;
        uint32_t minimum;
    } cases[] = {{true, true, true, 0},   {true, false, true, 50}, {false, true, true, 50},
                 {false, false, true, 50}, {false, false, false, 0}};
    for (const Case& c : cases) {
        CreatorScene s;
        // Set on the scene after the creator exists, so the switches have to be looked up for each
        // call.
        s.config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.enabled = c.enabled;
        s.config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.standaloneEnabled = c.standalone;
        const KeyframeId id = s.creator->addKeyframeWithDepthMap(s.mapId, s.images, s.results(1)[0],
                                                                 CreatorScene::many<FrameInfo>(1), c.synchronous,
                                                                 AR::Common::UUID());
        EXPECT_TRUE(id.isUniqueIdValid());
        ASSERT_EQ(s.recorder.commands.size(), 1u);
        EXPECT_EQ(s.recorder.callers[0], "addKeyframeWithDepthMap");
        // The depth path uses its own command type, which is why the recorder's addKeyframe helper
        // does not serve here.
        auto* command = dynamic_cast<M::MapCommandAddKeyframeWithDepth*>(s.recorder.commands[0].get());
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->minNumNewPoints, c.minimum) << c.enabled << c.standalone << c.synchronous;
    }
}

// Four calls each lack one thing: the depth image, the tracking results, the frame infos, or a
// known map. All must be turned down before an id is taken, which the last call proves by getting
// 0.
TEST(KeyframeCreatorDepth, RefusalsReserveNoId) {
    CreatorScene s;
    LogCapture capture(AR::Common::Logger::ERROR);
    // A copy, so that clearing its depth image leaves the scene's own frame usable for the later
    // calls.
    InputFrameImages noDepth = s.images;
    noDepth.imgDepth = nullptr;
    const auto infos = CreatorScene::many<FrameInfo>(1);
    EXPECT_FALSE(s.creator->addKeyframeWithDepthMap(s.mapId, noDepth, s.results(1)[0], infos, false, AR::Common::UUID())
                     .isUniqueIdValid());
    EXPECT_TRUE(capture.contains("inputFrame.imgDepth.get() != nullptr"));
    EXPECT_FALSE(s.creator->addKeyframeWithDepthMap(s.mapId, s.images, TrackingResults::Ptr(), infos, false,
                                                   AR::Common::UUID())
                     .isUniqueIdValid());
    EXPECT_FALSE(s.creator->addKeyframeWithDepthMap(s.mapId, s.images, s.results(1)[0],
                                                   M::KeyframeCreator::FrameInfoVector(), false, AR::Common::UUID())
                     .isUniqueIdValid());
    EXPECT_FALSE(s.creator->addKeyframeWithDepthMap(namedMapId("nope", 1), s.images, s.results(1)[0], infos, false,
                                                   AR::Common::UUID())
                     .isUniqueIdValid());
    EXPECT_TRUE(capture.contains("KeyframeCreator::addKeyframeWithDepthMap(): Could not find map with mapId 'nope'"));
    EXPECT_TRUE(s.recorder.commands.empty());
    // Nothing was reserved by the refusals.
    EXPECT_EQ(s.creator->addKeyframeWithDepthMap(s.mapId, s.images, s.results(1)[0], infos, false, AR::Common::UUID())
                  .getUniqueId()
                  .get(),
              0);
}

// ---- call recording ("serializeCalls"): files land in the working directory.

namespace {

// Adds recording to the scene and runs it inside a scratch folder. The destructor's body goes back
// to the old directory before the members, and with them the folder, are destroyed.
struct RecordingScene : CreatorScene {
    AR::Common::Testing::TempDir dir;
    // Initialised before the constructor's body runs, so it still sees the directory from before
    // the change.
    std::string oldDir = std::filesystem::current_path().string();
    RecordingScene() {
        std::filesystem::current_path(dir.path());
        config.SLAM.Mapper.KeyframeCreator.serializeCalls = true;
    }
    ~RecordingScene() { std::filesystem::current_path(oldDir); }

    // Reads the kind of call from the head of a file, or gives -1 if the file cannot be opened.
    // The name is relative, so this works only while the scratch folder is the working directory.
    // The opened stream belongs to the caller and must be closed.
    static int kindOf(size_t index) {
        M::KeyframeCreatorSerializer::FUNCTION_ID id{};
        FILE* file = M::KeyframeCreatorSerializer::openFuncFileForReading(index, "KeyframeCreatorCall_%03lu.bin", id,
                                                                          false);
        if (!file)
            return -1;
        std::fclose(file);
        return int(id);
    }
    // Counts the names that begin with the recording prefix; rfind from position 0 matches at the
    // start alone. Files written by anything else do not disturb the count.
    size_t files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            n += entry.path().filename().string().rfind("KeyframeCreatorCall_", 0) == 0;
        return n;
    }
};

} // namespace

// Creating an initial keyframe goes through addKeyframe internally, which would record a second
// file. That inner recording has to be held back while the setting ends up as it was, or later
// calls would go unrecorded.
TEST(KeyframeCreatorRecording, InitialKeyframeWritesOneCallAndKeepsTheSetting) {
    RecordingScene s;
    M::KeyframeCreator::RollingShutterCameraVelocities velocities;
    velocities.push_back(CameraVelocityF());
    const KeyframeId id = s.creator->createInitialKeyframe(s.mapId, s.images, poseAt(0.f, 0.f, 0.f), FrameInfo(),
                                                           CreatorScene::many<AR::Common::UUID>(1), velocities);
    EXPECT_TRUE(id.isUniqueIdValid());
    EXPECT_EQ(s.files(), 1u); // the nested addKeyframe is not recorded again
    EXPECT_EQ(RecordingScene::kindOf(0), int(M::KeyframeCreatorSerializer::CREATE_INITIAL_KEYFRAME));
    EXPECT_TRUE(s.config.SLAM.Mapper.KeyframeCreator.serializeCalls);
    EXPECT_EQ(s.creator->getSerializer().getCallCounter(), 1u);
}

// Writing comes before the checks, so a call that fails is on file as well and can be replayed to
// study the failure.
TEST(KeyframeCreatorRecording, AddKeyframeIsRecordedBeforeItsChecksAndResetRestartsTheNumbers) {
    RecordingScene s;
    s.add(2);
    EXPECT_EQ(RecordingScene::kindOf(0), int(M::KeyframeCreatorSerializer::ADD_KEYFRAME_WITHOUT_DEPTH_MAP));
    // An unknown map is refused, but the call is on file.
    LogCapture capture(AR::Common::Logger::ERROR);
    EXPECT_FALSE(s.add(1, CreatorScene::many<const CorrespondenceVector*>(1, nullptr), false, false, false,
                       namedMapId("nowhere", 3))
                     .isUniqueIdValid());
    EXPECT_EQ(RecordingScene::kindOf(1), int(M::KeyframeCreatorSerializer::ADD_KEYFRAME_WITHOUT_DEPTH_MAP));
    EXPECT_EQ(s.files(), 2u);
    // The setting is read at each call: switched off, the next keyframe leaves the number of files
    // at 2.
    s.config.SLAM.Mapper.KeyframeCreator.serializeCalls = false;
    s.add(1);
    EXPECT_EQ(s.files(), 2u);
    s.config.SLAM.Mapper.KeyframeCreator.serializeCalls = true;
    // The counter starts over, so the next call overwrites file 0; the old file 1 stays, which is
    // why there are still two files but the counter shows 1.
    s.creator->reset();
    s.add(1);
    EXPECT_EQ(s.files(), 2u); // file 0 again
    EXPECT_EQ(s.creator->getSerializer().getCallCounter(), 1u);
}

// Takes a call through the whole circle: the creator writes the file, the replay reads it and
// calls the same creator again, and the two keyframes are compared.
TEST(KeyframeCreatorRecording, ARecordedCallReplaysIntoTheCreator) {
    RecordingScene s;
    M::KeyframeCreator::TrackingResultsVector results = s.results(1);
    results[0]->pose = poseAt(0.25f, -0.5f, 1.f);
    // Differs from the 2.5 that the helper sets, so the replayed value can only have come through
    // the file.
    results[0]->meanTrackedDepth = 4.f;
    M::KeyframeCreator::RollingShutterCameraVelocities velocities;
    velocities.push_back(CameraVelocityF());
    s.creator->addKeyframe(s.mapId, s.images, results, IMUPreintegrator::Ptr(),
                           CreatorScene::many<const CorrespondenceVector*>(1, nullptr), false, false,
                           CreatorScene::many<FrameInfo>(1), false, CreatorScene::many<AR::Common::UUID>(1),
                           velocities);
    ASSERT_EQ(s.recorder.commands.size(), 1u);
    // Switched off so that the replay does not record itself as a further call.
    s.config.SLAM.Mapper.KeyframeCreator.serializeCalls = false;
    // Starts at the one recorded file; the success below moves it on to 1.
    size_t index = 0;
    ASSERT_TRUE(M::KeyframeCreatorSerializer::execute_addKeyframeWithoutDepthMap(
        s.mapId, index, "KeyframeCreatorCall_%03lu.bin", s.creator.get(), FrameInfo()));
    EXPECT_EQ(index, 1u);
    ASSERT_EQ(s.recorder.commands.size(), 2u); // the replay made a keyframe although it carries no velocities
    const SourceKeyframe& original = *s.recorder.addKeyframe(0)->newKeyframes[0];
    const SourceKeyframe& replayed = *s.recorder.addKeyframe(1)->newKeyframes[0];
    EXPECT_EQ(replayed.avgSceneDepth, 4.f);
    // EXPECT_FLOAT_EQ allows a difference of up to four units in the last place, so small rounding
    // on the way into the keyframe is accepted here, unlike in a comparison of the file's own
    // values.
    for (int r = 0; r < 3; ++r)
        EXPECT_FLOAT_EQ(replayed.getPose().translation()[r], original.getPose().translation()[r]);
}
