#include "Relocator/ConfigDefault.h"
#include "Relocator/Relocator.h"

#include "LogCapture.h"
#include "RelocatorScenes.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::IFeatureDatabase;
using Relocator::TargetIdentifier;
using RelocatorTesting::angleBetween;
using RelocatorTesting::defaults;
using RelocatorTesting::Pose;
using RelocatorTesting::SceneRelocator;
using RelocatorTesting::Scene;
using RelocatorTesting::SceneKeyframe;
using RelocatorTesting::Vec3F;
using RelocatorTesting::viewAt;

// Holds the first thread that logs a line with the text until release (the
// logger's level raised to INFO meanwhile): a way to stop a loop test at a
// known step, with the feature set held.
class StopAtLine : public AR::Common::LogTarget {
public:
    explicit StopAtLine(std::string text) : mText(std::move(text)), mOldLevel(AR::Common::Logger::getInstance().getLevel()) {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::INFO);
        AR::Common::Logger::getInstance().addTarget(this);
    }
    ~StopAtLine() override {
        release();
        AR::Common::Logger::getInstance().removeTarget(this);
        AR::Common::Logger::getInstance().setLevel(mOldLevel);
    }
    void write(const char* line) override {
        std::unique_lock<std::mutex> lock(mMutex);
        if (mReached || std::string(line).find(mText) == std::string::npos)
            return;
        mReached = true;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return mReleased; });
    }
    bool reached(std::chrono::seconds within) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, within, [this] { return mReached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReleased = true;
        mChanged.notify_all();
    }

private:
    const std::string mText;
    const AR::Common::Logger::LEVEL mOldLevel;
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReached = false, mReleased = false;
};

IFeatureDatabase::UpdatePackage packageOf(const Scene& scene, const SceneKeyframe& k, uint16_t mapId = 1,
                                          const std::string& name = "map") {
    return scene.package(k, mapId, name);
}

TEST(Relocator, ANovelViewIsRelocalised) {
    struct Variant {
        const char* name;
        bool voting, duplicates;
    };
    for (const Variant& v : {Variant{"plain", false, false}, Variant{"voting", true, false},
                             Variant{"duplicates", false, true}}) {
        Relocator::Config_Vesk config = defaults();
        config.Relocator.Features.useCenterPointVoting = v.voting;
        config.Relocator.Features.filterDuplicates = v.duplicates;
        SceneRelocator s(config);
        // The voting needs the map's centre, which the rebuild sets: the centroid of the scene.
        if (v.voting) {
            Vec3F sum(0, 0, 0);
            for (const auto& p : s.scene.points())
                sum = sum + p.position;
            s.target()->mCenter = sum * (1.0f / float(s.scene.points().size()));
        }
        const Pose truth = viewAt(Vec3F(0.07f, -0.05f, 0.25f), Vec3F(0.03f, -0.04f, 0.02f));
        const AR::CV::Image8 image = s.scene.render(truth);
        auto pyramid = RelocatorTesting::pyramidOf(image, 3);
        ASSERT_TRUE(s.relocator->relocate(pyramid)) << v.name;
        const auto& poses = s.relocator->getRelocatedPoses();
        ASSERT_EQ(poses.size(), 1u);
        EXPECT_EQ(poses.begin()->first, TargetIdentifier::createdByName());
        // The solver's pose maps the map into the camera; observations are
        // whole pixels: 2 cm, 1 degree.
        const Pose cameraToMap = poses.begin()->second.inverse();
        EXPECT_LT(AR::Math::length(cameraToMap.translation() - truth.translation()), 0.02f) << v.name;
        EXPECT_LT(angleBetween(cameraToMap, truth), 1.0f * 3.14159f / 180.0f) << v.name;
        const auto& ids = s.relocator->getPoseEstimationInliers();
        const auto& positions = s.relocator->getPoseEstimationInlierPos3Ds();
        ASSERT_EQ(ids.size(), positions.size());
        EXPECT_GT(ids.size(), 30u);
        EXPECT_GT(s.relocator->getInlierRatio(), 0.1f);
        // The ratio is of distinct keypoints of the matches with a map point,
        // also when the duplicate filter has put the matches in distance
        // order: each keypoint counts once.
        std::vector<long> keypoints;
        for (const auto& entry : s.relocator->correspondencesPerTarget())
            for (const Relocator::FeatureCorrespondence& m : entry.second) {
                Relocator::Relocator::PoseCorrespondence c;
                if (s.relocator->convertCorrespondence(m, c, *s.target())) keypoints.push_back(long(c.meta().camId));
            }
        std::sort(keypoints.begin(), keypoints.end());
        keypoints.erase(std::unique(keypoints.begin(), keypoints.end()), keypoints.end());
        ASSERT_FALSE(keypoints.empty());
        EXPECT_LE(ids.size(), keypoints.size()) << v.name;
        EXPECT_FLOAT_EQ(s.relocator->getInlierRatio(), float(ids.size()) / float(keypoints.size())) << v.name;
        for (uint32_t i = 0; i < positions.size(); ++i) {
            AR::CV::Camera<float>::Vec2 pixel;
            ASSERT_TRUE(s.scene.camera->tryProjectToPix(poses.begin()->second * positions[i], pixel));
            EXPECT_TRUE(pixel[0] >= 0 && pixel[0] < 640 && pixel[1] >= 0 && pixel[1] < 480) << "the inliers are seen";
        }
        EXPECT_EQ(s.relocator->getLastTargetName(), "map");
    }
}

// Each match as (camera feature index, database keyframe, feature index):
// the same in two relocalisers fed alike.
using MatchKey = std::tuple<long, uint16_t, uint16_t>;
std::vector<MatchKey> matchesOf(const Relocator::Relocator& r, const Relocator::FeatureCorrespondenceVector& list) {
    std::vector<MatchKey> out;
    for (const Relocator::FeatureCorrespondence& m : list)
        out.emplace_back(long(m.img() - r.getCameraFeatures().data()), m.obj()->id.keyframeId,
                         m.obj()->id.featureIndex);
    return out;
}

// The four matching jobs take the frame's features in turns and finish in
// any order; the matches still come in camera-feature order, as one job alone
// makes them, and the same frame against the same map gets the same pose and
// inliers, bit for bit (each run on a fresh relocaliser: the pose solver's
// random engine goes on from run to run).
TEST(Relocator, TheMatchesAndThePoseDoNotDependOnTheMatchingJobs) {
    const Pose view = viewAt(Vec3F(0.07f, -0.05f, 0.25f), Vec3F(0.03f, -0.04f, 0.02f));
    struct Outcome {
        std::vector<MatchKey> matches, voting;
        Pose pose;
        std::vector<uint32_t> inliers;
    };
    const auto run = [&](SceneRelocator& s, Outcome& out) {
        auto pyramid = RelocatorTesting::pyramidOf(s.scene.render(view), 3);
        ASSERT_TRUE(s.relocator->relocate(pyramid));
        out.matches = matchesOf(*s.relocator, s.relocator->getCorrespondences());
        out.voting = matchesOf(*s.relocator, s.relocator->getVotingCorrespondences());
        out.pose = s.relocator->getRelocatedPoses().begin()->second;
        const auto& inliers = s.relocator->getPoseEstimationInliers();
        out.inliers.assign(inliers.begin(), inliers.end());
    };
    // One pool thread: the first job matches every feature, in order.
    dsp_sdk_test::setWorkerPoolThreads(1);
    SceneRelocator alone;
    Outcome first;
    run(alone, first);
    dsp_sdk_test::setWorkerPoolThreads(4);
    ASSERT_GT(first.matches.size(), 100u);
    for (int k = 0; k < 4; ++k) {
        SceneRelocator s;
        Outcome again;
        run(s, again);
        EXPECT_EQ(again.matches, first.matches) << k;
        EXPECT_EQ(again.voting, first.voting) << k;
        for (int e = 0; e < 9; ++e)
            EXPECT_EQ(again.pose.rotation().matrix()(e / 3, e % 3), first.pose.rotation().matrix()(e / 3, e % 3)) << k;
        for (int e = 0; e < 3; ++e)
            EXPECT_EQ(again.pose.translation()[e], first.pose.translation()[e]) << k;
        EXPECT_EQ(again.inliers, first.inliers) << k;
    }
    dsp_sdk_test::setWorkerPoolThreads(0);
}

TEST(Relocator, TheUnrelatedViewAndTheRefusedOptionsFail) {
    SceneRelocator s;
    Scene other(77);
    auto pyramid = RelocatorTesting::pyramidOf(other.render(viewAt(Vec3F(0, 0, 0))), 3);
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_FALSE(s.relocator->relocate(pyramid));
    EXPECT_TRUE(s.relocator->getRelocatedPoses().empty());

    Relocator::Config_Vesk off = defaults();
    off.Relocator.Features.useQSD4Features = false;
    SceneRelocator noMatching(off);
    auto good = RelocatorTesting::pyramidOf(noMatching.scene.render(viewAt(Vec3F(0, 0, 0))), 3);
    log.clear();
    EXPECT_FALSE(noMatching.relocator->relocate(good));
    EXPECT_TRUE(log.contains("matchFeatures failed"));

    Relocator::Config_Vesk dump = defaults();
    dump.Relocator.Features.dumpCorrespondenceData = true; // with ransacFilterById at its default
    SceneRelocator dumping(dump);
    log.clear();
    EXPECT_FALSE(dumping.relocator->relocate(good));
    EXPECT_TRUE(log.contains("Relocator::relocate() - tried to generate pruning data with incompatible options"));

    Relocator::Relocator bare;
    bare.init(defaults());
    log.clear();
    EXPECT_FALSE(bare.relocate(good)) << "no camera";
    EXPECT_TRUE(log.contains("mCamera && mCamera->isInitialized()"));
}

// The inlier bar is read unchecked from the configuration: the largest values are a bar
// no target reaches, not an overflow into no bar at all.
TEST(Relocator, TheLargestInlierBarsRefuseEveryTarget) {
    for (uint32_t bar : {2147483645u, 2147483647u, 4294967295u}) {
        Relocator::Config_Vesk c = defaults();
        c.Relocator.PoseEstimator.minInliers = bar;
        SceneRelocator s(c);
        auto pyramid = RelocatorTesting::pyramidOf(s.scene.render(viewAt(Vec3F(0, 0, 0))), 3);
        EXPECT_FALSE(s.relocator->relocate(pyramid)) << bar;
        EXPECT_TRUE(s.relocator->getRelocatedPoses().empty()) << bar;
    }
}

// Random database features in one keyframe; camera features copying the first n.
TEST(Relocator, MatchingNeedsTwentyFiveCorrespondences) {
    Relocator::Relocator r;
    ASSERT_TRUE(r.init(defaults()));
    r.createMap("m");
    Relocator::FeatureSet& set = *r.getFeatureSet();
    Relocator::Target* target = set.getTarget(TargetIdentifier::createdByName());
    set.deactivateTarget(TargetIdentifier::createdByName());
    auto* k = new Relocator::Keyframe();
    k->keyframeId = 1;
    std::mt19937 engine(9);
    for (int i = 0; i < 30; ++i) {
        Relocator::FeatureDB f;
        for (int8_t& b : f.descriptor)
            b = int8_t(int(engine() % 200) - 100);
        f.invNorm = AR::CV::inverseLength<36>(f.descriptor);
        f.mapPointId = uint32_t(i + 1);
        k->features.push_back(f);
    }
    target->addKeyframe(1, k);
    set.activateTarget(TargetIdentifier::createdByName());
    for (int n : {24, 25}) {
        Relocator::FeatureCamVector& cams = r.cameraFeatures();
        cams.clear();
        for (int i = 0; i < n; ++i) {
            Relocator::FeatureCam c{};
            std::memcpy(c.descriptor, k->features[uint32_t(i)].descriptor, 36);
            c.invNorm = k->features[uint32_t(i)].invNorm;
            c.index = uint32_t(i);
            cams.push_back(c);
        }
        set.getMutex().lock();
        const bool ok = r.matchFeatures(set);
        set.getMutex().unlock();
        EXPECT_EQ(r.getCorrespondences().size(), uint32_t(n));
        EXPECT_EQ(ok, n == 25);
    }
}

TEST(Relocator, PoseEstimationSettingsAndCounts) {
    EXPECT_EQ(Relocator::Relocator::guidedCount(100), 60u);
    EXPECT_EQ(Relocator::Relocator::guidedCount(1000), 125u);
    EXPECT_EQ(Relocator::Relocator::guidedCount(40), 40u);
    SceneRelocator s;
    IntrinsicCameraCalibrationWQT rec = s.scene.camera->toIDL();
    rec.focal_length[0] = 400.0f;
    rec.focal_length[1] = 500.0f;
    s.relocator->setCamera(rec);
    // Matches of the map's own features: 10 are not tried, 11 are.
    Relocator::Target* target = s.target();
    const Relocator::Keyframe* k = target->getKeyframe(1);
    std::vector<Relocator::FeatureCam> cams(11);
    for (int n : {10, 11}) {
        auto& map = s.relocator->correspondencesPerTarget();
        map.clear();
        auto& list = map[TargetIdentifier::createdByName()];
        for (int i = 0; i < n; ++i) {
            cams[size_t(i)].index = uint32_t(i);
            list.push_back(Relocator::FeatureCorrespondence(&k->features[uint32_t(i)], &cams[size_t(i)],
                                                            Relocator::FeatureCorrInfo{0.05f, 0, 1}));
        }
        LogCapture log(AR::Common::Logger::VERBOSE);
        s.relocator->getFeatureSet()->getMutex().lock();
        s.relocator->getPose(s.relocator->getCamera());
        s.relocator->getFeatureSet()->getMutex().unlock();
        EXPECT_FLOAT_EQ(s.relocator->poseSolver().inlierThreshold, 5.0f / 450.0f);
        EXPECT_EQ(s.relocator->poseSolver().confidence, 0.98f);
        if (n == 10) {
            EXPECT_TRUE(log.contains("insufficient number of correspondences (10) input to ransac"));
        } else {
            EXPECT_TRUE(log.contains("calling ransacInternal with 11 number of correspondences"));
        }
    }
}

TEST(Relocator, PackagesAreAppliedOrIgnored) {
    SceneRelocator s;
    Relocator::Target* target = s.target();
    const size_t features = target->getNumFeatures();
    LogCapture log(AR::Common::Logger::DEBUG);
    // An empty name changes nothing; an unknown name is refused and does not block.
    IFeatureDatabase::UpdatePackage empty = packageOf(s.scene, s.keyframes[0]);
    empty.mapName.clear();
    s.relocator->update(empty);
    EXPECT_EQ(target->getNumFeatures(), features);
    IFeatureDatabase::UpdatePackage unknown = packageOf(s.scene, s.keyframes[0], 1, "elsewhere");
    s.relocator->update(unknown);
    EXPECT_TRUE(log.contains("Relocator::update() : Target could not be found"));
    // Two messages of one keyframe id: the earlier time stamp is taken.
    IFeatureDatabase::UpdatePackage two;
    two.mapName = "map";
    two.mapId = 1;
    auto late = s.scene.keyframeMessage(s.keyframes[1], Pose(), 900);
    late.keyframeId = 40;
    late.revision = 2;
    auto early = late;
    early.timeStamp = 800;
    early.revision = 1;
    two.keyframesNew.push_back(late);
    two.keyframesNew.push_back(early);
    IFeatureDatabase::MsgPointOutlier far;
    far.pointId = 1u << 20;
    two.pointsOutlier.push_back(far);
    s.relocator->update(two);
    ASSERT_NE(target->getKeyframe(40), nullptr);
    EXPECT_EQ(target->getKeyframe(40)->revision, 1u);
    EXPECT_TRUE(log.contains("Relocator::processNewKeyframes() : keyframe 40 already exists for target 'map'"));
    EXPECT_EQ(target->mSourcePoints.record(far.pointId), nullptr) << "an outlier the target does not hold";
    // Without images: the cached image by UUID (a 4-level stack), or skipped.
    IFeatureDatabase::UpdatePackage imageless;
    imageless.mapName = "map";
    imageless.mapId = 1;
    auto cached = s.scene.keyframeMessage(s.keyframes[2], Pose(), 1200);
    cached.keyframeId = 41;
    cached.images = nullptr;
    cached.uuid = AR::Common::UUIDGenerator()();
    auto missing = cached;
    missing.keyframeId = 42;
    missing.uuid = AR::Common::UUIDGenerator()();
    s.relocator->insertKeyframeImage(s.keyframes[2].image, cached.uuid);
    imageless.keyframesNew.push_back(cached);
    imageless.keyframesNew.push_back(missing);
    s.relocator->update(imageless);
    ASSERT_NE(target->getKeyframe(41), nullptr);
    EXPECT_EQ(target->getKeyframe(41)->images->numLevels(), 4u);
    EXPECT_EQ(target->getKeyframe(42), nullptr);
    EXPECT_TRUE(log.contains("Relocator::processNewKeyframes() : couldn't get the image of keyframe 42 for target 'map'"));
    // A new map id empties the target before the package applies.
    EXPECT_EQ(target->mMapId, 1u) << "the first id sent is taken";
    s.relocator->update(packageOf(s.scene, s.keyframes[3], 2));
    EXPECT_EQ(target->getNumKeyframes(), 1u);
    EXPECT_TRUE(target->isActive());
    EXPECT_EQ(target->mMapId, 2u);
    EXPECT_NE(target->getKeyframe(s.keyframes[3].id), nullptr);
    // Removed keyframes leave the tree with their features.
    IFeatureDatabase::UpdatePackage removal;
    removal.mapName = "map";
    removal.mapId = 2;
    removal.keyframesRemoved.push_back(IFeatureDatabase::MsgKeyframeRemove{uint16_t(s.keyframes[3].id)});
    s.relocator->update(removal);
    EXPECT_EQ(target->getNumKeyframes(), 0u);
    EXPECT_EQ(target->getNumFeatures(), 0u);
    // createMap by name again replaces the map.
    s.relocator->createMap("other");
    EXPECT_EQ(s.relocator->getFeatureSet()->getTarget(std::string("map")), nullptr);
    EXPECT_NE(s.relocator->getFeatureSet()->getTarget(std::string("other")), nullptr);
    EXPECT_STREQ(s.relocator->getTargetName(TargetIdentifier(1, 2)), "SLAMMap");
}

// A target the mapper's packages build is never rebuilt from the map: its
// centre, what centre-point voting votes for, is the mean of the inlier
// points it has been sent.
// A point that has left the map leaves the point storage with the last
// keyframe of the target that has features of it: a map kept in one place
// holds as many records as points, whatever ids it has handed out. One still
// observed by a kept keyframe keeps its position, and is matched, until that
// keyframe goes.
TEST(Relocator, PointsThatLeftTheMapAreForgottenWithTheirLastKeyframe) {
    SceneRelocator s;
    Relocator::Target* target = s.target();
    std::map<uint32_t, std::set<uint16_t>> keyframesOf; // by the features held
    for (const auto& entry : target->getKeyframes())
        for (const Relocator::FeatureDB& f : entry.second->features) keyframesOf[f.mapPointId].insert(entry.first);
    std::vector<uint32_t> onlyFirst, shared;
    for (const auto& entry : keyframesOf)
        if (entry.second.count(1))
            (entry.second.size() == 1 ? onlyFirst : shared).push_back(entry.first);
    ASSERT_FALSE(onlyFirst.empty());
    ASSERT_FALSE(shared.empty());
    const uint32_t held = target->mSourcePoints.size();
    for (const auto& entry : keyframesOf) ASSERT_NE(target->mSourcePoints.find(entry.first), nullptr);

    // Keyframe 1 goes, with every point it sees (the shared ones as the map
    // drops them in other ways, while the other keyframes keep their features).
    IFeatureDatabase::UpdatePackage removal;
    removal.mapName = "map";
    removal.mapId = 1;
    removal.keyframesRemoved.push_back(IFeatureDatabase::MsgKeyframeRemove{1});
    for (const std::vector<uint32_t>* ids : {&onlyFirst, &shared})
        for (const uint32_t id : *ids) removal.pointsRemoved.push_back({id});
    s.relocator->update(removal);
    for (const uint32_t id : onlyFirst) EXPECT_EQ(target->mSourcePoints.record(id), nullptr) << id;
    for (const uint32_t id : shared) EXPECT_NE(target->mSourcePoints.find(id), nullptr) << id;
    EXPECT_EQ(target->mSourcePoints.size(), held - onlyFirst.size());

    // The others go too: the shared points with them; the rest, still in the
    // map as far as the target was told, stay.
    IFeatureDatabase::UpdatePackage rest = removal;
    rest.keyframesRemoved.clear();
    rest.pointsRemoved.clear();
    for (uint16_t k = 2; k <= 5; ++k) rest.keyframesRemoved.push_back(IFeatureDatabase::MsgKeyframeRemove{k});
    s.relocator->update(rest);
    EXPECT_EQ(target->getNumKeyframes(), 0u);
    for (const uint32_t id : shared) EXPECT_EQ(target->mSourcePoints.record(id), nullptr) << id;
    EXPECT_EQ(target->mSourcePoints.size(), held - onlyFirst.size() - shared.size());
    uint32_t kept = 0;
    for (const auto& entry : keyframesOf)
        if (!entry.second.count(1)) {
            EXPECT_NE(target->mSourcePoints.find(entry.first), nullptr) << entry.first;
            kept = entry.first;
        }
    // A package with nothing but a point's removal is applied too.
    IFeatureDatabase::UpdatePackage lone = removal;
    lone.keyframesRemoved.clear();
    lone.pointsRemoved.clear();
    lone.pointsRemoved.push_back({kept});
    s.relocator->update(lone);
    EXPECT_EQ(target->mSourcePoints.record(kept), nullptr);
}

TEST(Relocator, TheTargetCentreFollowsTheInlierPointsSent) {
    Relocator::Relocator r;
    ASSERT_TRUE(r.init(defaults()));
    r.createMap("m");
    Relocator::Target* target = r.getFeatureSet()->getTarget(TargetIdentifier::createdByName());
    ASSERT_NE(target, nullptr);
    target->mCenter = Vec3F(-9.f, -9.f, -9.f);
    IFeatureDatabase::UpdatePackage points;
    points.mapName = "m";
    points.mapId = 1;
    const Vec3F at[] = {{1.f, 2.f, 3.f}, {3.f, 0.f, 5.f}, {-1.f, 4.f, 1.f}, {20.f, 20.f, 20.f}};
    for (uint32_t i = 0; i < 4; ++i) points.pointsNew.push_back(IFeatureDatabase::MsgPointNew{10 + i, at[i]});
    points.pointsOutlier.push_back(IFeatureDatabase::MsgPointOutlier{13});
    r.update(points);
    EXPECT_NEAR(target->mCenter[0], 1.f, 1e-6f);
    EXPECT_NEAR(target->mCenter[1], 2.f, 1e-6f);
    EXPECT_NEAR(target->mCenter[2], 3.f, 1e-6f);
    // A moved point moves it; a package without points leaves it.
    IFeatureDatabase::UpdatePackage moved;
    moved.mapName = "m";
    moved.mapId = 1;
    moved.pointsUpdated.push_back(IFeatureDatabase::MsgPointUpdate{12, Vec3F(-1.f, 4.f, 4.f)});
    r.update(moved);
    EXPECT_NEAR(target->mCenter[2], 4.f, 1e-6f);
    IFeatureDatabase::UpdatePackage none;
    none.mapName = "m";
    none.mapId = 1;
    none.keyframesRemoved.push_back(IFeatureDatabase::MsgKeyframeRemove{7});
    r.update(none);
    EXPECT_NEAR(target->mCenter[2], 4.f, 1e-6f);
}

TEST(Relocator, ObservationsOfMoreThan512KeyframesAreAllApplied) {
    Relocator::Relocator r;
    ASSERT_TRUE(r.init(defaults()));
    r.createMap("m");
    const AR::CV::Image8 image = RelocatorTesting::blocks(96, 96, 3);
    // A corner of the texture that gives a feature.
    Relocator::FeatureSet probe{Relocator::Config_Vesk::Config_Relocator()};
    Relocator::FeatureCamVector corners;
    probe.getFeaturesCam(RelocatorTesting::pyramidOf(image, 3), nullptr, false, corners);
    ASSERT_GT(corners.size(), 0u);
    IFeatureDatabase::UpdatePackage p;
    p.mapName = "m";
    p.mapId = 1;
    for (uint16_t k = 1; k <= 513; ++k) {
        IFeatureDatabase::MsgKeyframeNew m;
        m.keyframeId = k;
        AR::CV::Image8 copy = image;
        m.images = AR::CV::ImageStackT::createWithOwnership(copy, 3);
        p.keyframesNew.push_back(m);
        for (uint32_t c = 0; c < corners.size() && c < 4; ++c) {
            IFeatureDatabase::MsgObsNew o;
            o.pointId = 1 + c;
            o.keyframeId = k;
            o.inlier = 1;
            o.x = uint16_t(corners[c].x);
            o.y = uint16_t(corners[c].y);
            p.observationsNew.push_back(o);
        }
    }
    LogCapture log(AR::Common::Logger::ERROR);
    r.update(p);
    EXPECT_EQ(log.count("slot<newObsKeyframes.size()"), 1u);
    const Relocator::Target* target = r.getFeatureSet()->getTarget(TargetIdentifier::createdByName());
    ASSERT_EQ(target->getNumKeyframes(), 513u);
    EXPECT_GT(target->getKeyframe(1)->getNumFeatures(), 0u);
    EXPECT_EQ(target->getKeyframe(513)->getNumFeatures(), target->getKeyframe(1)->getNumFeatures());
}

// An update files, keyframe by keyframe, what adding each keyframe's
// observations straight into a feature set files: the same features in the
// same order with the same indices, whichever package brought them, also when
// one package interleaves the observations of two keyframes.
TEST(Relocator, UpdatesFileTheFeaturesOfAddingEachKeyframeDirectly) {
    SceneRelocator s;
    s.keyframes.push_back(s.scene.makeKeyframe(6, viewAt(Vec3F(-0.3f, 0.05f, -0.1f), Vec3F(0.0f, 0.04f, 0.0f))));
    s.keyframes.push_back(s.scene.makeKeyframe(7, viewAt(Vec3F(0.3f, -0.05f, -0.1f), Vec3F(0.0f, -0.04f, 0.0f))));
    IFeatureDatabase::UpdatePackage both = s.scene.package(s.keyframes[5]);
    const IFeatureDatabase::UpdatePackage second = s.scene.package(s.keyframes[6]);
    both.keyframesNew.append(second.keyframesNew.begin(), second.keyframesNew.end());
    both.pointsNew.append(second.pointsNew.begin(), second.pointsNew.end());
    AR::Common::Vector<IFeatureDatabase::MsgObsNew> mixed;
    for (uint32_t i = 0; i < std::max(both.observationsNew.size(), second.observationsNew.size()); ++i) {
        if (i < both.observationsNew.size())
            mixed.push_back(both.observationsNew[i]);
        if (i < second.observationsNew.size())
            mixed.push_back(second.observationsNew[i]);
    }
    both.observationsNew = mixed;
    s.relocator->update(both);

    Relocator::FeatureSet reference{Relocator::Config_Vesk::Config_Relocator()};
    ASSERT_TRUE(reference.loadTree());
    Relocator::Target* direct = reference.addTarget(TargetIdentifier(0, 1), "map");
    ASSERT_TRUE(reference.activateTarget(TargetIdentifier(0, 1)));
    for (const SceneKeyframe& k : s.keyframes)
        RelocatorTesting::fileKeyframe(reference, *direct, s.scene, k, Pose(), 0);

    const Relocator::Target* updated = s.target();
    ASSERT_EQ(updated->getNumKeyframes(), s.keyframes.size());
    EXPECT_EQ(updated->getNumFeatures(), direct->getNumFeatures());
    for (const SceneKeyframe& k : s.keyframes) {
        const Relocator::Keyframe* a = updated->getKeyframe(k.id);
        const Relocator::Keyframe* b = direct->getKeyframe(k.id);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_GT(a->features.size(), 20u) << k.id;
        ASSERT_EQ(a->features.size(), b->features.size()) << k.id;
        for (uint32_t i = 0; i < a->features.size(); ++i) {
            const Relocator::FeatureDB& x = a->features[i];
            const Relocator::FeatureDB& y = b->features[i];
            EXPECT_EQ(std::memcmp(x.descriptor, y.descriptor, sizeof x.descriptor), 0) << k.id << " " << i;
            EXPECT_EQ(std::make_tuple(x.mapPointId, x.x, x.y, x.scale, x.orientation, x.leafIndex, x.id.featureIndex),
                      std::make_tuple(y.mapPointId, y.x, y.y, y.scale, y.orientation, y.leafIndex, y.id.featureIndex))
                << k.id << " " << i;
        }
        std::vector<std::vector<uint32_t>> ea, eb;
        for (const auto& e : a->mapPointIndices)
            ea.push_back({e.first, e.second[0], e.second[1], e.second[2], e.second[3]});
        for (const auto& e : b->mapPointIndices)
            eb.push_back({e.first, e.second[0], e.second[1], e.second[2], e.second[3]});
        EXPECT_EQ(ea, eb) << k.id;
    }
}

TEST(Relocator, RelocalisationUpdatesAndLoopTestsAtOnce) {
    SceneRelocator s;
    auto pyramid = RelocatorTesting::pyramidOf(s.scene.render(viewAt(Vec3F(0.05f, 0.0f, 0.1f))), 3);
    std::atomic<int> relocated{0};
    std::thread relocating([&] {
        for (int i = 0; i < 3; ++i)
            relocated += s.relocator->relocate(pyramid) ? 1 : 0;
    });
    // New keyframes too: their observations are described while the others read the set.
    std::vector<SceneKeyframe> more;
    for (int i = 0; i < 3; ++i)
        more.push_back(s.scene.makeKeyframe(uint16_t(20 + i), viewAt(Vec3F(-0.2f + 0.2f * i, 0.03f, -0.05f))));
    std::thread updating([&] {
        for (int i = 0; i < 3; ++i) {
            IFeatureDatabase::UpdatePackage p = s.scene.package(more[uint32_t(i)]);
            for (const auto& o : s.keyframes[0].observations)
                p.observationsUpdated.push_back(IFeatureDatabase::MsgObsUpdate{o.pointId, 1, uint16_t(i % 2)});
            s.relocator->update(p);
        }
    });
    std::thread looping([&] {
        Relocator::ILoopDetector::LoopDetectorTestKeyframeInput in;
        in.keyframeIds.push_back(3);
        in.primaryKeyframeId = 3;
        in.cameraToReference[3] = Pose();
        for (int i = 0; i < 2; ++i) {
            Relocator::ILoopDetector::Report report;
            report.resetForTest();
            s.relocator->testKeyframe("map", in, report);
            EXPECT_NE(report.status, 0);
        }
    });
    relocating.join();
    updating.join();
    looping.join();
    EXPECT_EQ(relocated.load(), 3);
}

// The mapper's thread sends a package while the loop closer's thread tests a
// keyframe, which holds the feature set for the whole test (seconds on a
// repetitive texture): the sender goes on at once, and the package is applied
// when the test ends. Were the sender to wait, it would be let go after 30 s.
TEST(Relocator, APackageSentDuringALoopTestWaitsForTheTestNotForItsSender) {
    SceneRelocator s;
    const SceneKeyframe late = s.scene.makeKeyframe(30, viewAt(Vec3F(0.1f, 0.02f, -0.04f)));
    std::promise<void> sent;
    std::future<void> returned = sent.get_future();
    bool senderWent = false;
    {
        StopAtLine stop("LoopDetector::testKeyframe(): Found keyframe 3");
        std::thread looping([&] {
            Relocator::ILoopDetector::LoopDetectorTestKeyframeInput in;
            in.keyframeIds.push_back(3);
            in.primaryKeyframeId = 3;
            in.cameraToReference[3] = Pose();
            Relocator::ILoopDetector::Report report;
            report.resetForTest();
            s.relocator->testKeyframe("map", in, report);
            EXPECT_NE(report.status, 0);
        });
        ASSERT_TRUE(stop.reached(std::chrono::seconds(30))) << "the loop test did not start";
        std::thread sending([&] {
            s.relocator->update(s.scene.package(late));
            sent.set_value();
        });
        senderWent = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        stop.release();
        looping.join();
        sending.join();
    }
    EXPECT_TRUE(senderWent) << "the sender waited for the loop test";
    const Relocator::Target* target = s.target();
    ASSERT_NE(target, nullptr);
    EXPECT_NE(target->getKeyframe(30), nullptr) << "the package was not applied";
    // Nothing waits once the test is over: the next package applies at once.
    const SceneKeyframe later = s.scene.makeKeyframe(31, viewAt(Vec3F(0.2f, 0.0f, -0.04f)));
    s.relocator->update(s.scene.package(later));
    EXPECT_NE(target->getKeyframe(31), nullptr);
}

} // namespace
