// A scripted mapper interface for the Tracker 3.5 back-end's map services. It
// records what it was asked and answers as told; its anchors reach the
// back-end's mapper data the way the mapper bridge publishes them: written
// into the half not published (prepareAnchors, the post-track side), then
// published by offset and size at the next retrieveMapperData.
#pragma once

#include "FileMap/FMapData.h"
#include "Tracker3_5/MapperInterface.h"

#include "AR/Common/UUID.h"

#include "tracker_6dof.h"

#include <mutex>
#include <vector>

namespace VIO {
namespace Testing {

struct FakeMapperInterface : MapperInterface {
    // --- answers
    bool refuseAnchors = false;
    bool removeResult = true;
    bool saveMapResult = true;
    bool loadMapResult = true;
    bool saveAnchorResult = true;
    bool pointCloudResult = true;
    std::vector<tracker_6dof_mappoint> cloud;
    int32_t cloudRevision = 7;

    // --- what was asked (map frame)
    mutable std::vector<AR::Math::SE3<float>> addedPoses;
    mutable std::vector<AR::Common::UUID> removedIds;
    mutable int getAnchorDataCalls = 0;
    const FileMap::FMapData* savedMap = nullptr;
    const FileMap::FMapData* loadedMap = nullptr;
    int loadMode = -1;
    int loadMapCalls = 0;
    AR::Common::UUID savedAnchorId;
    const FileMap::FMapData* savedAnchorMap = nullptr;

    // The map's anchors in the map frame, as the next publication carries them.
    mutable std::vector<AnchorPoint> mapAnchors;
    mutable AR::Common::UUIDGenerator ids;

    bool init(uint32_t, size_t, const AR::Common::ConfigNode&) override { return true; }
    MapperCondition getMapperCondition(const AR::Math::SE3<float>&, long long) override { return {}; }
    bool isMapperStereo() const override { return true; }

    void postTrack(bool, const ImgPyramids&, const Results&, const FeaturesDataVIOtoSLAMVector&,
                   const FrameIdSmallVector&, unsigned int, const AR::CV::FullStereoCameraCalibration<float>&) override {
        prepareAnchors();
    }

    // The map's anchors from now on (another thread may be publishing).
    void setMapAnchors(const std::vector<AnchorPoint>& anchors) {
        std::lock_guard<std::mutex> lock(mutex);
        mapAnchors = anchors;
    }

    // Fills the half that is not published, once per publication.
    void prepareAnchors() {
        std::vector<AnchorPoint> next;
        MapperData* data = nullptr;
        uint32_t offset = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (target == nullptr || prepared) return;
            next = mapAnchors;
            data = target;
            offset = writeOffset;
        }
        data->anchorData.resize(MapperData::MAX_ANCHORS);
        for (size_t i = 0; i < next.size() && i < MapperData::HALF_ANCHORS; ++i)
            data->anchorData.data()[offset + i] = next[i];
        std::lock_guard<std::mutex> lock(mutex);
        preparedCount = uint32_t(next.size());
        prepared = true;
    }

    void retrieveMapperData(MapperData* data) override {
        std::lock_guard<std::mutex> lock(mutex);
        target = data;
        if (!prepared) return;
        data->anchorDataOffset = int32_t(writeOffset);
        data->anchorDataSize = preparedCount;
        writeOffset = writeOffset == 0 ? MapperData::HALF_ANCHORS : 0;
        prepared = false;
    }

    bool saveMap(FileMap::FMapData& map) override {
        savedMap = &map;
        return saveMapResult;
    }
    bool loadMap(const FileMap::FMapData& map, int mode) override {
        loadedMap = &map;
        loadMode = mode;
        ++loadMapCalls;
        return loadMapResult;
    }
    bool saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& map) override {
        savedAnchorId = id;
        savedAnchorMap = &map;
        return saveAnchorResult;
    }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override {
        std::lock_guard<std::mutex> lock(mutex);
        addedPoses.push_back(pose);
        if (refuseAnchors) return AR::Common::UUID::nilUUID;
        AnchorPoint a;
        a.id = ids();
        a.revision = uint32_t(mapAnchors.size() + 1);
        a.pose = pose;
        mapAnchors.push_back(a);
        return a.id;
    }
    bool removeAnchor(const AR::Common::UUID& id) const override {
        std::lock_guard<std::mutex> lock(mutex);
        removedIds.push_back(id);
        for (auto it = mapAnchors.begin(); it != mapAnchors.end(); ++it)
            if (it->id == id) {
                mapAnchors.erase(it);
                return removeResult;
            }
        return false;
    }
    std::vector<AnchorPoint> getAnchorData() const override {
        std::lock_guard<std::mutex> lock(mutex);
        ++getAnchorDataCalls;
        return mapAnchors;
    }
    bool updatePointCloud(PointCloud& pc) const override {
        if (!pointCloudResult) return false;
        uint32_t n = 0;
        for (; n < cloud.size() && n < pc.maxPoints; ++n) pc.points[n] = cloud[n];
        pc.numPoints = n;
        pc.revision = cloudRevision;
        return true;
    }

private:
    mutable std::mutex mutex;
    MapperData* target = nullptr;
    uint32_t writeOffset = 0;
    uint32_t preparedCount = 0;
    bool prepared = false;
};

} // namespace Testing
} // namespace VIO
