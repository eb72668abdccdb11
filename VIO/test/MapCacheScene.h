// Fixtures of the map cache tests: a pinhole rig, keyframes and map points
// at chosen places, and a fake mapper that publishes a scripted map into the
// mapper data the way the bridge does (two windows of 2000 records, one
// update id per publication).
#pragma once

#include "SliceScene.h"

#include "Tracker3_5/MapCache/MapCache.h"
#include "Tracker3_5/MapCache/MapCacheManager.h"
#include "Tracker3_5/MapperInterface.h"
#include "Tracker3_5/MapCache/Map.h"
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"
#include "Tracker3_5/MapPointData.h"

#include "SLAM/Keyframe.h"
#include "SLAM/MapPoint.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace VIO {
namespace Testing {

constexpr float kWidth = 640.f, kHeight = 480.f, kFocal = 400.f;

inline SliceRig makeCacheRig(int cameras = 2) {
    SliceRigOptions o;
    o.numCameras = cameras;
    o.pinhole = true;
    o.fx = kFocal;
    return makeSliceRig(o);
}

// Camera to world: a camera at centre looking along world +z, turned by the
// rotation vector w.
inline SE3Pose cameraAt(const V3& centre, const V3& w = V3(0.f, 0.f, 0.f)) {
    return SE3Pose(AR::Math::SO3<float>(w), centre);
}

// A keyframe with a small image (time stamp t) at a camera-to-world pose.
inline SLAM::Keyframe makeKeyframe(unsigned short id, const SE3Pose& cameraToWorld, int64_t t = 1000,
                                   uint32_t camera = 0, uint32_t revision = 1) {
    SLAM::Keyframe k;
    k.uniqueId = SLAM::KeyframeId::UniqueId(id);
    k.revision = revision;
    k.inversePose = cameraToWorld;
    k.pose = cameraToWorld.inverse();
    k.cameraIndex = camera;
    k.flags = SLAM::KEYFRAME_PRIMARY;
    AR::CV::Image8 image(AR::Math::Vec2I(16, 12), 0);
    image.setDataTimestamp(t);
    k.cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
    return k;
}

inline SLAM::MapPoint::Observation observation(unsigned short keyframe, float x, float y, unsigned short id = 0) {
    SLAM::MapPoint::Observation o;
    o.location = AR::Math::Vec2F(x, y);
    o.undistortedLocation = AR::Math::Vec2F(0.f, 0.f);
    o.observationId = SLAM::ObservationId::UniqueId(id);
    o.keyframeId = SLAM::KeyframeId::UniqueId(keyframe);
    return o;
}

inline MapPointData makePoint(uint32_t id, const V3& pos, std::vector<SLAM::MapPoint::Observation> observations) {
    MapPointData p;
    p.id = id;
    p.pos3D = pos;
    p.observationRevision = 1;
    p.positionRevision = 1;
    for (const auto& o : observations)
        p.observations.push_back(o);
    return p;
}

// The arguments of one post-track call for a keyframe of both cameras at time t.
struct StereoKeyframeFrame {
    ImgPyramids pyramids;
    Results results;
    FeaturesDataVIOtoSLAMVector features;
    FrameIdSmallVector frames;

    explicit StereoKeyframeFrame(int64_t t) {
        pyramids.setup(2);
        results.isKeyframe = true;
        features.resize(2);
        frames.push_back(FrameId(t, 0));
        frames.push_back(FrameId(t, 1));
    }
};

// What the fake mapper publishes on its next retrieveMapperData.
struct MapperScript {
    std::vector<MapPointData> points;
    std::vector<SLAM::Keyframe> keyframes;
    std::vector<uint32_t> sliceIds;
    SE3Pose transform;
    uint32_t version = 0;
    bool publish = true; // false: nothing new, the record stays as it is
};

class FakeMapper : public MapperInterface {
public:
    bool init(uint32_t a, size_t b, const AR::Common::ConfigNode&) override {
        initArgs = {a, uint32_t(b)};
        return initResult;
    }
    MapperCondition getMapperCondition(const AR::Math::SE3<float>&, long long) override { return MapperCondition(); }
    void retrieveMapperData(MapperData* d) override {
        if (!script.publish)
            return;
        const uint32_t offset = nextOffset;
        nextOffset = nextOffset == 0 ? 2000 : 0;
        d->mapPointsData.resize(4000);
        for (size_t i = 0; i < script.points.size(); ++i)
            d->mapPointsData[uint32_t(offset + i)] = script.points[i];
        d->mapPointsDataOffset = int32_t(offset);
        d->mapPointsDataSize = uint32_t(script.points.size());
        d->keyframes.clear();
        for (const auto& k : script.keyframes)
            d->keyframes.push_back(k);
        d->idSet.clear();
        for (uint32_t id : script.sliceIds)
            d->idSet.insert(int32_t(id));
        d->alignmentPose = script.transform;
        d->lcRevision = script.version;
        ++d->updateCount;
    }
    void postTrack(bool flag, const ImgPyramids&, const Results& results, const FeaturesDataVIOtoSLAMVector& features,
                   const FrameIdSmallVector& frameIds, uint32_t value,
                   const AR::CV::FullStereoCameraCalibration<float>&) override {
        ++postTrackCalls;
        lastFlag = flag;
        lastValue = value;
        lastKeyframe = results.isKeyframe;
        lastFeatureCameras = uint32_t(features.size());
        lastFrameIds = uint32_t(frameIds.size());
    }
    bool isMapperStereo() const override { return stereo; }
    bool saveMap(FileMap::FMapData&) override { return false; }
    bool loadMap(const FileMap::FMapData&, int) override { return false; }
    bool saveAnchor(const AR::Common::UUID&, FileMap::FMapData&) override { return false; }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>&) const override { return AR::Common::UUID(); }
    bool removeAnchor(const AR::Common::UUID&) const override { return false; }
    std::vector<AnchorPoint> getAnchorData() const override { return {}; }
    bool updatePointCloud(PointCloud&) const override { return false; }

    MapperScript script;
    bool stereo = true;
    bool initResult = true;
    std::vector<uint32_t> initArgs;
    int postTrackCalls = 0;
    bool lastFlag = false, lastKeyframe = false;
    uint32_t lastValue = 0, lastFeatureCameras = 0, lastFrameIds = 0;

private:
    uint32_t nextOffset = 0;
};

// A factory that hands out one fake mapper the test keeps a hold of.
inline SLAM::MapCacheManager::MapperFactory factoryOf(const std::shared_ptr<FakeMapper>& mapper) {
    return [mapper](const AR::CV::FullStereoCameraCalibration<float>&) {
        return std::static_pointer_cast<MapperInterface>(mapper);
    };
}

} // namespace Testing
} // namespace VIO
