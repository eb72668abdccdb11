// NewRelocator::NewRelocatorMapTrackerCore: the benchmark back-end
// "NewRelocator_MapTracker". It tracks nothing: init loads one relocaliser map
// ("NewRelocator.MapTracker.loadMap", else mapPath + the data set's file name
// + "_" + descriptor + ".bin"), builds a relocaliser core with the extractor
// and vocabulary of the configured descriptor and indexes the map; then every
// "MapTracker.subsampleFrames"-th camera frame (0, N, 2N, ...) is relocalised
// against it on the first camera's image. Poses and tracking status are never
// written: the results are the log, the core's vocabulary file and the
// estimator's statistics, ROC, grid and debug files.
//
// init refuses (false, so the factory gives no back-end) an unknown or
// unsupported descriptor, a map that is missing, damaged or holds another
// descriptor type, a vocabulary that is missing or of another type, a
// configuration that does not parse, a subsample of 0 and a rig without the
// selected cameras. Nothing raised inside a relocalisation leaves
// cameraUpdate: the frame is logged and dropped.
//
// cameraUpdate runs on the front's command thread; imuUpdate does nothing and
// touches no state, so the two may overlap.
#pragma once

#include "NewRelocator/IRelocatorCore.h"
#include "NewRelocator/NewRelocatorParams.h"

#include "TrackerInterface/HeadTrackerInterface.h"

#include <cstdint>
#include <memory>
#include <string>

namespace NewRelocator {

class NewRelocatorMapTrackerCore : public TrackerInterface::HeadTrackerInterface {
public:
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds);

    NewRelocatorMapTrackerCore() = default;
    ~NewRelocatorMapTrackerCore() override = default;

    bool init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
              const TrackerInterface::CamIdView& camIds, TrackerInterface::SharedMemBlocks* sharedMem) override;
    bool imuUpdate(const TrackerInterface::Measurement&, const TrackerInterface::Measurement&, VIO::HRpose&) override {
        return true;
    }
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override;

    // The map file init reads for a configuration; absent keys count as empty.
    static std::string mapFileName(const AR::Common::ConfigNode& config);

    bool isInitialised() const { return initialised; }
    const IRelocatorCore* getCore() const { return core.get(); }
    uint32_t getFrameCounter() const { return frameCounter; }

private:
    bool build(ExtractorType type, const std::string& descriptor);

    Rig rig{AR::CV::CalibrationInfo()};
    NewRelocatorParams params;
    std::unique_ptr<IRelocatorCore> core;
    bool initialised = false;
    uint32_t frameCounter = 0;
};

} // namespace NewRelocator
