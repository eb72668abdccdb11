// Anchors, map and anchor files and the point cloud of the Tracker 3.5
// back-end, through a scripted mapper interface. The gravity alignment is the
// quarter turn about y that takes +x onto -z, written out by hand below.
#include "Tracker3_5CoreTestAccess.h"
#include "Tracker3_5FakeMapper.h"

#include "../../SLAM/FmapUtil/test/FMapTestDocument.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using A = Tracker3_5CoreTestAccess;
using State = Tracker3_5Core::Tracker3P5StateType;
using AR::Common::Testing::LogCapture;

// Alignment and its transpose, by hand: A x = -z, A y = y, A z = x.
const M3x3 kAlign = [] {
    // Filled row by row, so the images of the axes are the columns: the first column (0, 0, -1) is
    // where +x goes.
    M3x3 m;
    const float v[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int i = 0; i < 9; ++i) m(i / 3, i % 3) = v[i];
    return m;
}();
// For a rotation the transpose is the inverse, so this takes output-frame vectors back to the map
// frame. It has to stay below kAlign, because constants in one source file are initialised in
// order of declaration.
const M3x3 kAlignT = kAlign.T();

// Logged when a service is called in TRACKER_UNINIT. The tests look for it in the log, and the
// call still returns normally afterwards.
const char* kUninit = "tracker3P5State != Tracker3P5StateType::TRACKER_UNINIT";

// Turned about all three axes and with three different offsets, so a swapped axis, a wrong sign or
// a missing alignment changes the result.
SE3Pose callerPose() { return SE3Pose(SO3Pose(V3(0.1f, -0.2f, 0.3f)), V3(1.0f, 2.0f, 3.0f)); }

void expectNear(const M3x3& a, const M3x3& b, float tol = 1e-5f) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}
void expectNear(const V3& a, const V3& b, float tol = 1e-5f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a(i), b(i), tol) << i;
}
// Rotations are compared as matrices, entry by entry, with the default tolerance.
void expectNear(const SE3Pose& a, const SE3Pose& b) {
    expectNear(a.rotation().matrix(), b.rotation().matrix());
    expectNear(a.translation(), b.translation());
}

// Brings a core into 6DoF tracking with a valid pose and a known, non-identity gravity alignment,
// so a service that forgets to apply the alignment, or applies it the wrong way round, gives
// visibly wrong numbers. Tests then change state, pose validity or the mapper's answers one at a
// time.
class Tracker3_5CoreMaps : public ::testing::Test {
protected:
    void SetUp() override {
        A::mapper(*core) = mapper;
        GravityFilter& gravity = A::gravityFilter(*core);
        gravity.setParameters(&A::parameters(*core));
        gravity.setTargetDirection(V3(0.0f, 0.0f, -1.0f));
        // Measured gravity along +x with a target of -z forces the quarter turn. The parameters
        // and target are set first, since the update works with both.
        gravity.updateAlignment(V3(9.81f, 0.0f, 0.0f), V3(), V3(), V3());
        // Confirms that the filter really arrived at the hand-written matrix; the expected values
        // in the tests below rest on it.
        expectNear(A::gravityFilter(*core).getAlignment().matrix(), kAlign, 1e-6f);
        A::setState(*core, State::SIX_DoF_MOVING);
        A::setPoseValidity(*core, true);
        A::retrieveMapperData(*core);  // binds the mapper to the record; nothing published yet
    }
    void TearDown() override {
        // AddAnchorRefusals also calls this inside its loop, so the pointer is cleared after
        // closing; otherwise the fixture's own teardown would close the same file twice.
        if (A::jsonFile(*core)) std::fclose(A::jsonFile(*core));
        A::jsonFile(*core) = nullptr;
    }
    // What one frame does for the services: the post-track side fills the free half, the
    // frame thread publishes it.
    void frame() {
        // The order matters: anchors prepared after the retrieval would show up only with the
        // following frame.
        mapper->prepareAnchors();
        A::retrieveMapperData(*core);
    }
    void logAnchorRequests() {
        // Recording needs both an open file and the switch. The handle is overwritten here, so a
        // file opened earlier has to be closed before calling this again.
        A::jsonFile(*core) = std::tmpfile();
        ASSERT_NE(A::jsonFile(*core), nullptr);
        A::parameters(*core).Logging.logAnchors = true;
    }

    std::unique_ptr<Tracker3_5Core> core = std::make_unique<Tracker3_5Core>();
    // Held by the test as well as by the core, so its recorded calls can be read and its answers
    // changed while the core uses it.
    std::shared_ptr<FakeMapperInterface> mapper = std::make_shared<FakeMapperInterface>();
};

// --- anchors

TEST_F(Tracker3_5CoreMaps, AnAddedAnchorIsKeptInTheMapFrameAndListedBackAtItsPose) {
    // The pose is given in the output frame; the mapper should receive it multiplied from the left
    // by the transposed alignment.
    const AR::Common::UUID id = core->addAnchor(callerPose());
    ASSERT_FALSE(id == AR::Common::UUID::nilUUID);
    ASSERT_EQ(mapper->addedPoses.size(), 1u);
    // A^T t with t = (1, 2, 3) is (-3, 2, 1).
    expectNear(mapper->addedPoses[0].translation(), V3(-3.0f, 2.0f, 1.0f));
    // Only a left multiplication is expected: the rotation gets the same A^T as the translation
    // and nothing on its right.
    expectNear(mapper->addedPoses[0].rotation().matrix(), M3x3(kAlignT * callerPose().rotation().matrix()));

    EXPECT_TRUE(core->getAnchorData().empty());  // not published yet
    frame();
    const std::vector<AnchorPoint> listed = core->getAnchorData();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].id == id);
    EXPECT_EQ(listed[0].revision, 1u);
    // Listing applies A to the stored A^T pose, and the two cancel, so the caller gets back the
    // pose passed in.
    expectNear(listed[0].pose, callerPose());
    EXPECT_EQ(mapper->getAnchorDataCalls, 0);  // listed from the mapper data
}

TEST_F(Tracker3_5CoreMaps, MapAnchorsAreListedInWindowOrderTurnedByTheAlignment) {
    LogCapture log(AR::Common::Logger::INFO);
    mapper->addAnchor(SE3Pose(SO3Pose(), V3(1.0f, 0.0f, 0.0f)));
    mapper->addAnchor(SE3Pose(SO3Pose(), V3(0.0f, 0.0f, 2.0f)));
    frame();
    std::vector<AnchorPoint> listed = core->getAnchorData();
    ASSERT_EQ(listed.size(), 2u);
    // The first publication uses the lower half of the anchor records.
    EXPECT_EQ(A::mapperData(*core).anchorDataOffset, 0);
    // A (1, 0, 0) = (0, 0, -1) and, for the second anchor, A (0, 0, 2) = (2, 0, 0).
    expectNear(listed[0].pose.translation(), V3(0.0f, 0.0f, -1.0f));
    expectNear(listed[1].pose.translation(), V3(2.0f, 0.0f, 0.0f));
    // The anchor was stored with an identity rotation, so the alignment itself is what remains.
    expectNear(listed[1].pose.rotation().matrix(), kAlign);
    EXPECT_EQ(log.count("pose before gravity alignment"), 2u);
    EXPECT_EQ(log.count("pose after gravity alignment"), 2u);
    EXPECT_TRUE(log.contains("Tracker3_5Core::getAnchorData()  #anchors: 2"));

    // Removal reaches the listing with the next publication, from the other half.
    EXPECT_TRUE(core->removeAnchor(listed[0].id));
    // The removal has reached the mapper, but the published half still holds both anchors until
    // the next frame().
    EXPECT_EQ(core->getAnchorData().size(), 2u);
    frame();
    // Publications alternate between the halves, so a reader of the current half is not disturbed
    // while the other is refilled.
    EXPECT_EQ(A::mapperData(*core).anchorDataOffset, int32_t(MapperData::HALF_ANCHORS));
    listed = core->getAnchorData();
    ASSERT_EQ(listed.size(), 1u);
    expectNear(listed[0].pose.translation(), V3(2.0f, 0.0f, 0.0f));
}

TEST_F(Tracker3_5CoreMaps, AddAnchorRefusals) {
    // The first six cases have a valid pose and fail on the state alone; the last two are in 6DoF
    // and fail on the pose alone. Only TRACKER_UNINIT also logs the assertion.
    struct Case {
        State state;
        bool valid;
        const char* message;
        bool uninitAssertion;
    };
    const char* wrongState = "Tracker3_5Core::addAnchor failed.  Incorrect tracker3P5State";
    const char* badPose = "Tracker3_5Core::addAnchor failed because of bad pose_quality";
    for (const Case& c : {Case{State::THREE_DoF_MOVING, true, wrongState, false},
                          Case{State::THREE_DoF_STATIONARY, true, wrongState, false},
                          Case{State::FILTER_UNINIT, true, wrongState, false},
                          Case{State::TRACKING_SUSPENDED, true, wrongState, false},
                          Case{State::TRACKING_RESUMED, true, wrongState, false},
                          Case{State::TRACKER_UNINIT, true, wrongState, true},
                          Case{State::SIX_DoF_MOVING, false, badPose, false},
                          Case{State::SIX_DoF_STATIONARY, false, badPose, false}}) {
        SCOPED_TRACE(int(c.state));
        A::setState(*core, c.state);
        A::setPoseValidity(*core, c.valid);
        // Recording is switched on so that an empty list of created anchors proves the refusal
        // came before the record, not that logging was off.
        logAnchorRequests();
        LogCapture log;
        EXPECT_TRUE(core->addAnchor(callerPose()) == AR::Common::UUID::nilUUID);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_EQ(log.contains(kUninit), c.uninitAssertion);
        EXPECT_TRUE(mapper->addedPoses.empty());
        EXPECT_TRUE(A::createdAnchors(*core).empty());
        // Closes this round's temporary file before the next round opens another.
        TearDown();
    }
}

TEST_F(Tracker3_5CoreMaps, AnchorRequestsAreLoggedForTheJSONRecordWhateverTheMapperAnswers) {
    // Without the open log and the switch, nothing is recorded.
    A::parameters(*core).Logging.logAnchors = true;
    // The switch is on here but no file is open, so neither request may leave a trace.
    core->addAnchor(callerPose());
    core->removeAnchor(AR::Common::UUID::nilUUID);
    EXPECT_TRUE(A::createdAnchors(*core).empty());
    EXPECT_TRUE(A::removedAnchors(*core).empty());

    logAnchorRequests();
    mapper->refuseAnchors = true;
    EXPECT_TRUE(core->addAnchor(callerPose()) == AR::Common::UUID::nilUUID);
    // Records are keyed by the id the mapper returned, so a refused request appears under the nil
    // id.
    ASSERT_EQ(A::createdAnchors(*core).count(AR::Common::UUID::nilUUID), 1u);
    expectNear(A::createdAnchors(*core).at(AR::Common::UUID::nilUUID), callerPose());  // the caller's frame

    AR::Common::UUIDGenerator ids;
    const AR::Common::UUID unknown = ids();
    // The same unknown id is removed twice to show that failed requests are recorded and repeats
    // are not merged.
    EXPECT_FALSE(core->removeAnchor(unknown));
    EXPECT_FALSE(core->removeAnchor(unknown));
    ASSERT_EQ(A::removedAnchors(*core).size(), 2u);
    EXPECT_TRUE(A::removedAnchors(*core)[1] == unknown);
}

// An uninitialised tracker logs its assertion, yet the request still goes through to the mapper
// and its answer comes back.
TEST_F(Tracker3_5CoreMaps, RemovalNeedsNeitherStateNorPose) {
    const AR::Common::UUID id = core->addAnchor(callerPose());
    A::setState(*core, State::TRACKER_UNINIT);
    A::setPoseValidity(*core, false);
    LogCapture log;
    EXPECT_TRUE(core->removeAnchor(id));
    EXPECT_TRUE(log.contains(kUninit));
    ASSERT_EQ(mapper->removedIds.size(), 1u);
    EXPECT_TRUE(mapper->removedIds[0] == id);
}

TEST_F(Tracker3_5CoreMaps, ListingBeforeBootstrapAsksTheMapperAndDoesNotRotate) {
    // No frame() follows, so the published records are empty and the anchor can be found only by
    // asking the mapper directly.
    mapper->addAnchor(SE3Pose(SO3Pose(), V3(1.0f, 0.0f, 0.0f)));
    A::setState(*core, State::FILTER_UNINIT);
    A::setPoseValidity(*core, false);
    LogCapture log;
    const std::vector<AnchorPoint> listed = core->getAnchorData();
    ASSERT_EQ(listed.size(), 1u);
    // Unrotated: with the alignment applied this would read (0, 0, -1). The invalid pose does not
    // block the listing in this state either.
    expectNear(listed[0].pose.translation(), V3(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(mapper->getAnchorDataCalls, 1);
    EXPECT_TRUE(log.contains("Tracker3_5Core::getAnchorData()  bootstrap hasn't completed"));
}

TEST_F(Tracker3_5CoreMaps, ListingWithABadPoseOrWindowGivesNothing) {
    mapper->addAnchor(callerPose());
    frame();
    // Once past FILTER_UNINIT, an invalid pose empties the listing whatever the tracking state,
    // even though an anchor has been published.
    for (State s : {State::SIX_DoF_MOVING, State::THREE_DoF_MOVING, State::TRACKING_SUSPENDED}) {
        A::setState(*core, s);
        A::setPoseValidity(*core, false);
        LogCapture log;
        EXPECT_TRUE(core->getAnchorData().empty());
        EXPECT_TRUE(log.contains("Tracker3_5Core::getAnchorData called with bad pose_quality"));
    }
    A::setState(*core, State::SIX_DoF_MOVING);
    A::setPoseValidity(*core, true);
    MapperData& data = A::mapperData(*core);
    // An offset of 101 with 100 records ends at 201, one past the 200 available, so the whole
    // window is rejected rather than shortened.
    data.anchorDataOffset = int32_t(MapperData::HALF_ANCHORS) + 1;
    data.anchorDataSize = MapperData::HALF_ANCHORS;
    LogCapture log;
    EXPECT_TRUE(core->getAnchorData().empty());
    EXPECT_TRUE(log.contains("anchor window (offset 101, size 100) outside the 200 records"));
    // With a size of 0 nothing is read, so the result is an empty list even though the offset is
    // negative.
    data.anchorDataOffset = -1;
    data.anchorDataSize = 0;
    EXPECT_TRUE(core->getAnchorData().empty());
    EXPECT_TRUE(log.contains("Tracker3_5Core::getAnchorData()  #anchors: 0"));
}

TEST_F(Tracker3_5CoreMaps, SuspensionClearsThePoseTheServicesSee) {
    TrackingStatus::TrackingQuality quality;
    // Validity is not touched by hand here; the suspension itself must clear it, which the refused
    // point cloud request then shows.
    ASSERT_TRUE(core->suspendTracking(quality));
    ASSERT_EQ(A::state(*core), State::TRACKING_SUSPENDED);
    LogCapture log;
    PointCloud cloud;
    EXPECT_FALSE(core->getPointCloud(cloud));
    EXPECT_TRUE(log.contains("Tracker3_5Core::getPointCloud called with bad pose_quality"));
    FileMap::FMapData file;
    EXPECT_FALSE(core->saveAnchor(AR::Common::UUID::nilUUID, file));
}

// --- map and anchor files

TEST_F(Tracker3_5CoreMaps, MapFilesPassThroughWhateverThePose) {
    A::setPoseValidity(*core, false);
    FileMap::FMapData file;
    for (bool answer : {true, false}) {
        mapper->saveMapResult = mapper->loadMapResult = answer;
        EXPECT_EQ(core->saveMap(file), answer);
        EXPECT_EQ(core->loadMap(file), answer);
        // Comparing addresses shows that the caller's own object reaches the mapper, not a copy.
        EXPECT_EQ(mapper->savedMap, &file);
        EXPECT_EQ(mapper->loadedMap, &file);
    }
    A::setState(*core, State::TRACKER_UNINIT);
    LogCapture log;
    core->saveMap(file);
    core->loadMap(file);
    // One assertion for saving and one for loading.
    EXPECT_EQ(log.count(kUninit), 2u);
}

TEST_F(Tracker3_5CoreMaps, LoadMapAsksForThePyramidLevelCount) {
    struct Case {
        int tracking, detection, levels;
    };
    FileMap::FMapData file;
    // The expected values fit max(tracking, detection + 1): 3 and 3 give 4, 3 and 4 give 5, 3 and
    // 0 give 3, and 0 and 0 still give 1.
    for (const Case& c : {Case{3, 3, 4}, Case{3, 4, 5}, Case{3, 0, 3}, Case{0, 0, 1}}) {
        A::parameters(*core).Tracker.numTrackingLevels = c.tracking;
        A::parameters(*core).KeypointDetector.numDetectionLevels = c.detection;
        core->loadMap(file);
        EXPECT_EQ(mapper->loadMode, c.levels) << c.tracking << " " << c.detection;
    }
}

TEST_F(Tracker3_5CoreMaps, SaveAnchorNeedsAGoodPose) {
    FileMap::FMapData file;
    const AR::Common::UUID id = core->addAnchor(callerPose());
    for (bool answer : {true, false}) {
        mapper->saveAnchorResult = answer;
        EXPECT_EQ(core->saveAnchor(id, file), answer);
        EXPECT_TRUE(mapper->savedAnchorId == id);
        EXPECT_EQ(mapper->savedAnchorMap, &file);
    }
    // Cleared so that a pointer still null at the end proves the refused call never reached the
    // mapper.
    mapper->savedAnchorMap = nullptr;
    A::setPoseValidity(*core, false);
    LogCapture log;
    EXPECT_FALSE(core->saveAnchor(id, file));
    EXPECT_TRUE(log.contains("Tracker3_5Core::saveAnchor failed because of bad pose_quality"));
    EXPECT_EQ(mapper->savedAnchorMap, nullptr);
}

// A map file as the saver writes one, with the first n anchors of the test map.
std::unique_ptr<FileMap::FMapData> mapFileWithAnchors(size_t n, AR::Common::UUID* first = nullptr) {
    FileMap::Testing::TestMap m = FileMap::Testing::makeRoundTripMap();
    m.anchors.resize(n);
    // Left unwritten when the file has no anchors, so a caller must not rely on it for n = 0.
    if (first && n > 0) *first = m.anchors[0].id;
    auto data = std::make_unique<FileMap::FMapData>();
    FileMap::Testing::writeTestMap(m, *data);
    return data;
}

// A file is accepted only if it parses, holds exactly one anchor and that anchor has the requested
// id. Each of the first four cases breaks one of these, and the last meets all three.
TEST_F(Tracker3_5CoreMaps, LoadAnchorChecksTheFileBeforeLoadingIt) {
    AR::Common::UUID id;
    const auto single = mapFileWithAnchors(1, &id);
    AR::Common::UUIDGenerator ids;
    struct Case {
        // Points at files owned by the test body, which outlive the loop over the cases.
        const FileMap::FMapData* file;
        AR::Common::UUID id;
        const char* message;  // null: loaded
    };
    const auto none = mapFileWithAnchors(0);
    const auto two = mapFileWithAnchors(2);
    const std::vector<uint8_t> junk(64, 0xa5);
    // The bytes are declared before the map data built from them, so they remain valid for as long
    // as it is used.
    const FileMap::FMapData corrupt(junk.data(), junk.size());
    for (const Case& c : {Case{none.get(), id, "Tracker3_5Core::loadAnchor failed.  fmap has 0 anchors."},
                          Case{two.get(), id, "Tracker3_5Core::loadAnchor failed.  fmap has 2 anchors."},
                          Case{single.get(), ids(), "Tracker3_5Core::loadAnchor failed.  anchorId mismatch."},
                          Case{&corrupt, id, "Tracker3_5Core::loadAnchor failed.  invalid fmap."},
                          Case{single.get(), id, nullptr}}) {
        // Each file is tried without and with a pose; the outcome is expected to be the same.
        for (const std::optional<SE3Pose>& pose : {std::optional<SE3Pose>(), std::optional<SE3Pose>(callerPose())}) {
            mapper->loadMapCalls = 0;
            mapper->loadedMap = nullptr;
            LogCapture log;
            const bool loaded = core->loadAnchor(c.id, *c.file, pose);
            if (c.message) {
                EXPECT_FALSE(loaded);
                EXPECT_TRUE(log.contains(c.message)) << c.message;
                // No load call at all: a bad file must be turned away before the mapper could
                // start changing its map.
                EXPECT_EQ(mapper->loadMapCalls, 0);
            } else {
                EXPECT_TRUE(loaded);
                EXPECT_EQ(mapper->loadedMap, c.file);
                // The level count for the default parameters, passed on in the same way as by
                // loadMap().
                EXPECT_EQ(mapper->loadMode, 4);
                EXPECT_TRUE(log.contains("Tracker3_5Core::loadAnchor  anchorId: " + id.str() +
                                         "  (fmap #kf: 4  #mappoints: 4)"));
            }
        }
    }
    // The file is good from here on, so the first failure can come only from the mapper's own
    // answer.
    mapper->loadMapResult = false;
    EXPECT_FALSE(core->loadAnchor(id, *single, std::nullopt));
    A::setPoseValidity(*core, false);
    // The mapper is still set to refuse, so a false result alone would not show that the pose
    // check worked; the zero call count and the message do.
    mapper->loadMapCalls = 0;
    LogCapture log;
    EXPECT_FALSE(core->loadAnchor(id, *single, std::nullopt));
    EXPECT_TRUE(log.contains("Tracker3_5Core::loadAnchor failed because of bad pose_quality"));
    EXPECT_EQ(mapper->loadMapCalls, 0);
}

// --- point cloud

tracker_6dof_mappoint point(float x, float y, float z, int32_t id) { return tracker_6dof_mappoint{{x, y, z}, id}; }

TEST_F(Tracker3_5CoreMaps, PointCloudComesBackTurnedIntoTheOutputFrame) {
    mapper->cloud = {point(1, 2, 3, 11), point(0, 0, 1, 12)};
    // Filled with -9 and one entry larger than the cloud, so a write past the two reported points
    // would be noticed.
    std::vector<tracker_6dof_mappoint> room(3, point(-9, -9, -9, -9));
    PointCloud cloud;
    // The caller owns the storage; points are delivered and rotated in place in this buffer.
    cloud.points = room.data();
    cloud.maxPoints = 3;
    ASSERT_TRUE(core->getPointCloud(cloud));
    EXPECT_EQ(cloud.numPoints, 2u);
    EXPECT_EQ(cloud.revision, 7);
    // A (1, 2, 3) = (3, 2, -1); A (0, 0, 1) = (1, 0, 0).
    expectNear(V3(room[0].translation[0], room[0].translation[1], room[0].translation[2]), V3(3, 2, -1));
    expectNear(V3(room[1].translation[0], room[1].translation[1], room[1].translation[2]), V3(1, 0, 0));
    EXPECT_EQ(room[0].id, 11);
    EXPECT_EQ(room[1].id, 12);
    EXPECT_EQ(room[2].translation[0], -9.0f);
}

TEST_F(Tracker3_5CoreMaps, PointCloudRefusals) {
    mapper->cloud = {point(1, 2, 3, 11)};
    std::vector<tracker_6dof_mappoint> room(2, point(-9, -9, -9, -9));
    PointCloud cloud;
    cloud.points = room.data();
    cloud.maxPoints = 2;
    // A stale count, so reading 0 after the refusal shows that it was reset and a caller will not
    // read old points.
    cloud.numPoints = 5;
    A::setPoseValidity(*core, false);
    {
        LogCapture log;
        EXPECT_FALSE(core->getPointCloud(cloud));
        EXPECT_TRUE(log.contains("Tracker3_5Core::getPointCloud called with bad pose_quality"));
        EXPECT_EQ(cloud.numPoints, 0u);
        EXPECT_EQ(room[0].translation[0], -9.0f);
    }
    // Made valid again so that the second refusal can come only from the mapper.
    A::setPoseValidity(*core, true);
    mapper->pointCloudResult = false;
    LogCapture log;
    EXPECT_FALSE(core->getPointCloud(cloud));
    EXPECT_TRUE(log.contains("Tracker3_5Core::getPointCloud: Failed getting point cloud."));
}

// A mapper that breaks its promise and reports more points than the caller has room for.
struct OverReportingMapper : FakeMapperInterface {
    bool updatePointCloud(PointCloud& pc) const override {
        // Writes stay within the caller's room; only the reported count is too high, at 3 + 5 = 8.
        for (uint32_t i = 0; i < pc.maxPoints; ++i) pc.points[i] = point(0, 0, 1, int32_t(i));
        pc.numPoints = pc.maxPoints + 5;
        return true;
    }
};

TEST_F(Tracker3_5CoreMaps, PointCountBeyondTheCallersRoomIsCutDown) {
    // Swapping the mapper after SetUp is enough, because the point cloud is requested from it
    // during the call.
    A::mapper(*core) = std::make_shared<OverReportingMapper>();
    std::vector<tracker_6dof_mappoint> room(3);
    PointCloud cloud;
    cloud.points = room.data();
    cloud.maxPoints = 3;
    LogCapture log;
    ASSERT_TRUE(core->getPointCloud(cloud));
    EXPECT_EQ(cloud.numPoints, 3u);
    EXPECT_TRUE(log.contains("8 points reported for room of 3"));
    // The last entry that fits is rotated too, A (0, 0, 1) = (1, 0, 0). The count has to be cut
    // before the rotation loop, or the loop would run past the end of the buffer.
    expectNear(V3(room[2].translation[0], room[2].translation[1], room[2].translation[2]), V3(1, 0, 0));
}

} // namespace
} // namespace Testing
} // namespace VIO
