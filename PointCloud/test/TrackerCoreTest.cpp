/*
 * Checks TrackerCore as a wrapper that adds a point cloud to another head tracker, here a scripted
 * one that records the calls reaching it. Tracking and anchor calls go through to the wrapped
 * tracker, while the wrapper answers the map calls and the suspended state itself. Its
 * cameraUpdate also feeds the point cloud, provided that the tracker succeeded and its pose is
 * valid. The fixture gives the scripted tracker away to the wrapper, keeps a raw pointer for
 * changing its answers, and holds the call record outside both.
 */
#include "PointCloud/TrackerCore.h"

#include "FileMap/FMapData.h"
#include "LogCapture.h"
#include "PointCloudScene.h"
#include "tracker_6dof.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Common::Testing::TempDir;
using PointCloudTesting::RenderedPair;

// Records what reaches it and answers as scripted; the map calls say yes, so
// that the wrapper's own answers show.
struct Recording : TrackerInterface::HeadTrackerInterface {
    // Lives in the fixture rather than in the tracker, so that it can still be read once the
    // wrapper has destroyed the tracker.
    struct Log {
        std::vector<std::string> calls;
        bool destroyed = false;
    };
    explicit Recording(Log& log) : log(log) {}
    ~Recording() override {
        // Runs first in the destructor, while the members still exist, so the hook sees the moment
        // at which the tracker goes.
        if (onDestroy) onDestroy();
        log.destroyed = true;
    }

    bool imuUpdate(const TrackerInterface::Measurement&, const TrackerInterface::Measurement&,
                   VIO::HRpose& pose) override {
        log.calls.push_back("imu");
        // A value that the test looks for in its own HRpose, to show that the wrapper passes the
        // output argument through.
        pose.timeStamp = 4.5;
        return true;
    }
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override {
        log.calls.push_back("camera " + std::to_string(images.size()));
        // The status is filled in even when the scripted result is false. A valid pose can thus
        // come with a failed update, and the wrapper has to look at both.
        status.quality.pose_valid = poseValid;
        status.pose = pose;
        return cameraResult;
    }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) const override {
        // A const method can still record here, because log is a reference and the object behind
        // it is not const.
        log.calls.push_back("addAnchor");
        return AR::Common::UUID(std::make_pair(uint64_t(1), uint64_t(2)));
    }
    bool removeAnchor(const AR::Common::UUID&) const override {
        log.calls.push_back("removeAnchor");
        return true;
    }
    std::vector<VIO::AnchorPoint> getAnchorData() const override {
        log.calls.push_back("getAnchorData");
        return std::vector<VIO::AnchorPoint>(3);
    }
    bool saveMap(FileMap::FMapData&) override { return true; }
    bool loadMap(const FileMap::FMapData&) override { return true; }
    bool saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) override { return true; }
    bool loadAnchor(const AR::Common::UUID&, const FileMap::FMapData&, std::optional<AR::Math::SE3<float>>) override {
        return true;
    }
    int32_t writeDebugData(VIO::DebugDataBuffer&) const override {
        log.calls.push_back("debug");
        return debugBytes;
    }
    bool suspendTracking(VIO::TrackingStatus::TrackingQuality& q) override {
        log.calls.push_back("suspend");
        q.pose_valid = true;
        return true;
    }
    bool resumeTracking(VIO::TrackingStatus::TrackingQuality&) override {
        log.calls.push_back("resume");
        // Differs from suspendTracking, which returns true, so a wrapper that gave one fixed
        // answer for both would be noticed.
        return false;
    }
    bool isTrackingSuspended() const override { return true; }

    Log& log;
    bool cameraResult = true;
    bool poseValid = true;
    AR::Math::SE3<float> pose;
    int32_t debugBytes = 0;
    std::function<void()> onDestroy;
};

struct WrapperFixture : testing::Test {
    TempDir dir;
    const RenderedPair& pair = RenderedPair::get();
    Recording::Log calls;
    // Does not own the tracker and is valid just as long as the wrapper from make lives.
    Recording* inner = nullptr;

    std::unique_ptr<TrackerInterface::HeadTrackerInterface> make(bool withCameras = true, const std::string& more = "",
                                                                 const std::string& sfConfig = "<SFConfig/>") {
        auto rec = std::make_unique<Recording>(calls);
        rec->pose = pair.pose;
        // Taken before the move into createMethod, after which rec is empty.
        inner = rec.get();
        AR::Common::ConfigNode root;
        EXPECT_TRUE(PointCloudTesting::makeConfig(
            root, "<PointCloudConfig runFrequency=\"2\" logDir=\"" + dir.file("log") + "\"/>" + more, sfConfig));
        const std::vector<AR::CV::CamImageId> none;
        // Both branches are const lvalues of the same type, so ids refers to the chosen vector and
        // copies nothing. none is declared outside the expression to keep the view valid during
        // createMethod.
        const auto& ids = withCameras ? pair.camIds : none;
        testing::internal::CaptureStdout();
        auto w = PointCloud::TrackerCore::createMethod(std::move(rec), root, pair.calibration,
                                                       TrackerInterface::CamIdView(ids.data(), uint32_t(ids.size())));
        testing::internal::GetCapturedStdout();
        return w;
    }
    static const PointCloud::PointCloudThread& thread(const TrackerInterface::HeadTrackerInterface& w) {
        // Casting to a reference throws std::bad_cast if w is not a TrackerCore, so a wrong type
        // cannot go unnoticed.
        return dynamic_cast<const PointCloud::TrackerCore&>(w).pointCloud();
    }
    uint32_t read(TrackerInterface::HeadTrackerInterface& w, VIO::PointCloud& cloud) {
        // The fixture owns the storage, so cloud.points stays usable after this returns, until the
        // next read refills the vector. getPointCloud is expected to return true even when there
        // are no points.
        points.assign(1000, tracker_6dof_mappoint{});
        cloud.points = points.data();
        cloud.maxPoints = uint32_t(points.size());
        EXPECT_TRUE(w.getPointCloud(cloud));
        return cloud.numPoints;
    }
    std::vector<tracker_6dof_mappoint> points;
};

TEST_F(WrapperFixture, ForwardsTrackingAndKeepsTheMapDefaults) {
    auto w = make();
    const TrackerInterface::Measurement gyro, accel;
    VIO::HRpose hr;
    EXPECT_TRUE(w->imuUpdate(gyro, accel, hr));
    EXPECT_EQ(hr.timeStamp, 4.5);
    EXPECT_EQ(w->addAnchor(AR::Math::SE3<float>()), AR::Common::UUID(std::make_pair(uint64_t(1), uint64_t(2))));
    EXPECT_TRUE(w->removeAnchor(AR::Common::UUID()));
    EXPECT_EQ(w->getAnchorData().size(), 3u);
    VIO::TrackingStatus::TrackingQuality q;
    EXPECT_TRUE(w->suspendTracking(q));
    EXPECT_TRUE(q.pose_valid);
    EXPECT_FALSE(w->resumeTracking(q));
    // The exact list shows that each call arrived once and in order.
    EXPECT_EQ(calls.calls,
              (std::vector<std::string>{"imu", "addAnchor", "removeAnchor", "getAnchorData", "suspend", "resume"}));

    FileMap::FMapData map;
    // The scripted tracker would say true to these calls and to isTrackingSuspended, so each false
    // must come from the wrapper.
    EXPECT_FALSE(w->saveMap(map));
    EXPECT_FALSE(w->loadMap(map));
    EXPECT_FALSE(w->saveAnchor(AR::Common::UUID(), map));
    EXPECT_FALSE(w->loadAnchor(AR::Common::UUID(), map, std::nullopt));
    EXPECT_FALSE(w->isTrackingSuspended());
}

TEST_F(WrapperFixture, OnlyValidPosesOfSuccessfulUpdatesFeedTheCloud) {
    LogCapture log(Logger::ERROR);  // before the worker starts
    auto w = make();
    VIO::PointCloud cloud;
    // Differs from the expected 1, which shows that the call writes the revision even when it
    // delivers no points.
    cloud.revision = 9;
    EXPECT_EQ(read(*w, cloud), 0u);
    EXPECT_EQ(cloud.revision, 1);

    VIO::TrackingStatus status;
    inner->cameraResult = false;
    // Each frame is a temporary that dies with its statement. That is enough here, since neither a
    // failed update nor an invalid pose passes the images on.
    for (int k = 0; k < 2; ++k) EXPECT_FALSE(w->cameraUpdate(pair.frame(k)->map, status));
    EXPECT_TRUE(log.contains("Tracker->cameraUpdate() failed"));
    inner->cameraResult = true;
    inner->poseValid = false;
    for (int k = 0; k < 2; ++k) EXPECT_TRUE(w->cameraUpdate(pair.frame(k)->map, status));
    EXPECT_EQ(thread(*w).frameTime().mFrameIdx, -1);  // nothing reached the point cloud
    // Two failed updates and two with an invalid pose: all four reached the tracker although none
    // reached the cloud.
    EXPECT_EQ(calls.calls.size(), 4u);

    inner->poseValid = true;
    // These frames do go to the point cloud, so they are kept until the test ends.
    std::vector<std::unique_ptr<RenderedPair::Frame>> frames;
    for (int k = 0; k < 2; ++k) {
        frames.push_back(pair.frame(k));
        EXPECT_TRUE(w->cameraUpdate(frames.back()->map, status));
    }
    // The four refused frames did not count, so these two have indices 0 and 1. With frequency 2,
    // index 1 is the one sampled.
    EXPECT_EQ(thread(*w).frameTime().mFrameIdx, 1);
    EXPECT_GT(read(*w, cloud), 20u);
    EXPECT_EQ(cloud.revision, 1);
    for (uint32_t i = 0; i < cloud.numPoints; ++i)
        EXPECT_NEAR(points[i].translation[2], PointCloudTesting::kPlaneDepth, 0.1);
}

TEST_F(WrapperFixture, DebugDataSumsBothWriters) {
    LogCapture log(Logger::ERROR);  // before the worker starts
    // Visualize is switched on in the PointCloud node and in the tracker section.
    auto w = make(true, "<Visualize enabled=\"true\"/>", "<SFConfig><Visualize enabled=\"true\"/></SFConfig>");
    std::vector<uint8_t> bytes(1 << 20);
    VIO::DebugDataBuffer request{VIO::DebugDataBuffer::kGltfSceneBit, bytes.data(), int32_t(bytes.size())};
    inner->debugBytes = 10;
    EXPECT_EQ(w->writeDebugData(request), 10);  // no sampled frame yet: the cloud writes nothing
    EXPECT_EQ(calls.calls.back(), "debug");

    VIO::TrackingStatus status;
    auto f0 = pair.frame(0), f1 = pair.frame(1);
    w->cameraUpdate(f0->map, status);
    w->cameraUpdate(f1->map, status);
    VIO::PointCloud cloud;
    // The read waits for the worker, so that the points of frame 1 are ready for the scene.
    ASSERT_GT(read(*w, cloud), 0u);
    const int32_t sum = w->writeDebugData(request);
    // More than 110 in total means that the scene alone takes more than 100 bytes. The scripted
    // tracker reports its 10 without touching the buffer, so the opening brace checked next comes
    // from the point cloud.
    EXPECT_GT(sum, 10 + 100);  // the scene and the tracker's 10 bytes
    EXPECT_EQ(bytes[0], '{');
}

TEST_F(WrapperFixture, AFailedPointCloudStillTracks) {
    LogCapture log(Logger::ERROR);
    // Without camera ids the point cloud fails to initialise. That is logged, and createMethod
    // still returns a usable wrapper.
    auto w = make(false);
    EXPECT_TRUE(log.contains("mPointCloud->init(config, calibration, camIds)"));
    VIO::TrackingStatus status;
    std::vector<std::unique_ptr<RenderedPair::Frame>> frames;
    // With frequency 2, frames 1 and 3 would be due for sampling, so the idle state and the empty
    // read below show that nothing was handed over.
    for (int k = 0; k < 4; ++k) {
        frames.push_back(pair.frame(k));
        EXPECT_TRUE(w->cameraUpdate(frames.back()->map, status));
    }
    EXPECT_EQ(thread(*w).getWorkState(), PointCloud::ConditionVble::NoWork);
    VIO::PointCloud cloud;
    EXPECT_EQ(read(*w, cloud), 0u);
    EXPECT_EQ(calls.calls.size(), 4u);
}

TEST_F(WrapperFixture, ThePointCloudStopsBeforeTheWrappedTracker) {
    const std::string json = dir.file("pc.json");
    auto w = make(true, "<Logging logToJSON=\"true\" JSONfilename=\"" + json + "\"/>");
    // The thread's last line is written when it stops: the wrapped tracker
    // must find it there when it goes.
    std::string lastLineSeenByTracker;
    // The hook refers to local variables, and the string is declared after w, so at the end of the
    // scope it would be gone before the tracker. The explicit w.reset() below runs the hook while
    // both still exist.
    inner->onDestroy = [&] { lastLineSeenByTracker = PointCloudTesting::lines(json).back(); };
    VIO::TrackingStatus status;
    auto f0 = pair.frame(0), f1 = pair.frame(1);
    w->cameraUpdate(f0->map, status);
    w->cameraUpdate(f1->map, status);  // a frame in progress, most likely
    w.reset();
    EXPECT_TRUE(calls.destroyed);
    // An empty string fails this check too, so it also proves that the hook ran.
    EXPECT_NE(lastLineSeenByTracker.find("status: Exiting"), std::string::npos) << lastLineSeenByTracker;
}

} // namespace
