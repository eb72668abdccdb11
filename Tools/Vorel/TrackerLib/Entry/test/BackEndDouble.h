// A back-end double for the entry tests: anchors kept in a list, map images
// built from them, scripted refusals, and the poses it was handed.
#pragma once

#include "FileMap/FMapData.h"
#include "TrackerInterface/HeadTrackerInterface.h"

#include <functional>
#include <string>
#include <vector>

namespace EntryTesting {

// The test owns the script and the double holds a reference to it, so a test can change answers
// and read results after the double has been moved into the tracker. The script must therefore
// outlive the double.
struct BackEndScript {
    std::vector<VIO::AnchorPoint> anchors;
    AR::Common::UUID nextId;
    std::vector<AR::Math::SE3<float>> posesReceived;
    int anchorsInSavedImage = 1;
    // Turns the answers of imuUpdate, cameraUpdate, saveMap, loadMap, loadAnchor and getPointCloud
    // to false. addAnchor, removeAnchor and saveAnchor ignore it and go by nextId and the anchor
    // list instead.
    bool refuse = false;
    int loadMapCalls = 0;
    // Run inside loadMap, on the caller's thread: a call a test keeps in flight.
    std::function<void()> duringLoadMap;
};

// A valid map image holding the given number of anchors and no keyframes.
inline void buildImage(FileMap::FMapData& d, int anchors) {
    flatbuffers::FlatBufferBuilder& b = d.builder();
    std::vector<flatbuffers::Offset<FileMap::Anchor>> list;
    // Anchor i gets an id of 16 equal letters: i = 0 gives sixteen 'a', i = 1 sixteen 'b'. The ids
    // differ and the bytes are the same on each run, so two images with the same count can be
    // compared byte by byte.
    for (int i = 0; i < anchors; ++i)
        list.push_back(FileMap::CreateAnchor(b, b.CreateString(std::string(16, char('a' + i)))));
    d.setAnchorData(FileMap::CreateAnchorData(b, b.CreateVectorOfSortedTables(&list)));
    // The vectors are created empty rather than left out, so the fields are present in the table.
    // They are built as arguments because FlatBuffers does not allow a vector to be started while
    // a table is open.
    d.setSourceMap(FileMap::CreateSourceMap(
        b, 0, b.CreateVector(std::vector<flatbuffers::Offset<FileMap::MapPoint>>()),
        b.CreateVector(std::vector<flatbuffers::Offset<FileMap::Keyframe>>()),
        b.CreateVector(std::vector<flatbuffers::Offset<FileMap::Observation>>()), 0,
        b.CreateVector(std::vector<flatbuffers::Offset<FileMap::PrimaryAndSecondaryKeyframeGroup>>())));
    d.updateBuffer();
}

class BackEndDouble : public TrackerInterface::HeadTrackerInterface {
public:
    explicit BackEndDouble(BackEndScript& s) : mS(s) {}
    bool imuUpdate(const TrackerInterface::Measurement&, const TrackerInterface::Measurement&, VIO::HRpose&) override {
        return !mS.refuse;
    }
    bool cameraUpdate(const VIO::CamImageMap&, VIO::TrackingStatus& status) override {
        status.quality.pose_valid = true;
        return !mS.refuse;
    }
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override {
        mS.posesReceived.push_back(pose);
        // A nil nextId scripts a refusal: the pose is still recorded, but no anchor joins the
        // list.
        if (mS.nextId == AR::Common::UUID::nilUUID)
            return mS.nextId;
        mS.anchors.push_back({mS.nextId, 1, pose});
        return mS.nextId;
    }
    bool removeAnchor(const AR::Common::UUID& id) const override {
        for (size_t i = 0; i < mS.anchors.size(); ++i)
            if (mS.anchors[i].id == id) {
                // The erase shifts the later elements, so the loop returns at once instead of
                // going on with an outdated index.
                mS.anchors.erase(mS.anchors.begin() + long(i));
                return true;
            }
        return false;
    }
    std::vector<VIO::AnchorPoint> getAnchorData() const override { return mS.anchors; }
    bool saveMap(FileMap::FMapData& map) override {
        if (mS.refuse)
            return false;
        buildImage(map, mS.anchorsInSavedImage);
        return true;
    }
    bool loadMap(const FileMap::FMapData&) override {
        // Counted before the hook runs, so a call held in flight is already included.
        ++mS.loadMapCalls;
        if (mS.duringLoadMap)
            mS.duringLoadMap();
        return !mS.refuse;
    }
    bool saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& map) override {
        for (const auto& a : mS.anchors)
            if (a.id == id) {
                buildImage(map, 1);
                return true;
            }
        return false;
    }
    bool loadAnchor(const AR::Common::UUID&, const FileMap::FMapData&, std::optional<AR::Math::SE3<float>> pose) override {
        if (pose)
            mS.posesReceived.push_back(*pose);
        return !mS.refuse;
    }
    bool getPointCloud(VIO::PointCloud&) const override { return !mS.refuse; }

private:
    BackEndScript& mS;
};

} // namespace EntryTesting
