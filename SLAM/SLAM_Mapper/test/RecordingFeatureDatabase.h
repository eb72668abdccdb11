// A feature database that keeps a copy of every package it is sent, for the
// relocaliser feed's tests. update may be called from any thread.
#pragma once

#include "Relocator/IFeatureDatabase.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace SLAM {
namespace Testing {

class RecordingFeatureDatabase : public Relocator::IFeatureDatabase {
public:
    void update(const UpdatePackage& package) override {
        std::lock_guard<std::mutex> lock(mutex);
        packages.push_back(package);
    }
    void createMap(const std::string& mapName) override { createdMaps.push_back(mapName); }
    void insertKeyframeImage(const AR::CV::Image8& image, const AR::Common::UUID& uuid) override {
        ++insertedImages;
        imageUUIDs.push_back(uuid);
        imageTimestamps.push_back(image.getDataTimestamp());
        imageWidths.push_back(image.width());
    }

    std::mutex mutex;
    std::vector<UpdatePackage> packages;
    std::vector<std::string> createdMaps;
    int insertedImages = 0;
    // Per inserted image, in call order.
    std::vector<AR::Common::UUID> imageUUIDs;
    std::vector<int64_t> imageTimestamps;
    std::vector<int> imageWidths;
};

} // namespace Testing
} // namespace SLAM
