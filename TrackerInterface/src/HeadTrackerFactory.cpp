/*
 * Turns the configuration's switches into one tracking back-end, falling back to sensor fusion
 * when none is on. The outer functions call inwards, and the point-cloud wrapper is added on the
 * way out. The runtime version is process-wide state: it is set just before a back-end is made and
 * extended afterwards by the wrapper, so that order matters.
 */
#include "TrackerInterface/HeadTrackerFactory.h"

#include "BackendFactories.h"
#include "SyntheticTracker/TrackerCore.h"

#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"

#include <string>

namespace TrackerInterface {
namespace {

// Malformed is kept apart from Off so that a mistyped value does not silently select the fallback
// back-end.
enum class Switch { Off, On, Malformed };

// A missing key reads as Off, because the flag starts out false.
Switch readSwitch(const AR::Common::ConfigNode& config, const char* key) {
    bool on = false;
    const AR::Common::ParseResult r = config.ifExistsGetDescendentAttribute(key, on, "back-end switch");
    if (r == AR::Common::ParseResult::ParseError)
        return Switch::Malformed;
    return on ? Switch::On : Switch::Off;
}

} // namespace

HeadTrackerFactory::Ptr HeadTrackerFactory::create(const AR::Common::ConfigNode& config,
                                                   const VIO::CalibrationResult& calibration,
                                                   const CamIdView& camIds, SharedMemBlocks* sharedMem) {
    return createTracker(config, calibration, camIds, sharedMem);
}

HeadTrackerFactory::Ptr HeadTrackerFactory::createTracker(const AR::Common::ConfigNode& config,
                                                          const VIO::CalibrationResult& calibration,
                                                          const CamIdView& camIds, SharedMemBlocks* sharedMem) {
    Ptr tracker = createTrackerInternal(config, calibration, camIds, sharedMem);
    // Anything but a clear On returns the back-end unwrapped, null included.
    if (readSwitch(config, "PointCloud.enabled") != Switch::On)
        return tracker;
    if (!tracker) {
        AR_LOG_ERROR("At least one tracker configuration is needed. Please fix the configuration file.");
        return nullptr;
    }
    // Read after the back-end's own name was set, so that name appears inside.
    const std::string version = std::string("PointCloud_w_Tracker") + AR::Common::Version::get();
    // With the fallback back-end, the recorded name carries 3.2 after the prefix.
    AR::Common::Version::setRuntimeVersion(version.c_str());
    // Ownership of the back-end passes to the wrapper.
    return PointCloud::TrackerCore::createMethod(std::move(tracker), config, calibration, camIds);
}

HeadTrackerFactory::Ptr HeadTrackerFactory::createTrackerInternal(const AR::Common::ConfigNode& config,
                                                                  const VIO::CalibrationResult& calibration,
                                                                  const CamIdView& camIds,
                                                                  SharedMemBlocks* sharedMem) {
    // Tested ahead of the table, so a refusal here leaves the runtime version unchanged.
    if (config.getChild("VIOCalib")) {
        const Switch s = readSwitch(config, "VIOCalib.enabled");
        if (s == Switch::Malformed)
            return nullptr;
        if (s == Switch::On) {
            AR_LOG_ERROR("VIOCalib is not linked to vorel build at the moment as it causes problems on device");
            return nullptr;
        }
    }
    using Make = Ptr (*)(const AR::Common::ConfigNode&, const VIO::CalibrationResult&, const CamIdView&);
    // The order of the rows is the priority: with New6dof and Tracker3_5 both on, New6Dof is made.
    // A new row needs a factory with exactly the Make signature.
    static const struct {
        const char* key;
        const char* runtimeName;
        Make make;
    } backends[] = {
        {"SyntheticTracker.enabled", "SyntheticTracker", SyntheticTracker::TrackerCore::createMethod},
        {"New6dof.enabled", "New6Dof", New6DOF::TrackerCore::createMethod},
        {"Tracker3_5.enabled", "3.5", VIO::Tracker3_5Core::createMethod},
        {"NewRelocator.MapTracker.enabled", "NewRelocator_MapTracker",
         NewRelocator::NewRelocatorMapTrackerCore::createMethod},
    };
    for (const auto& b : backends) {
        // Switches after the first one that is on are not read, so a malformed value there goes
        // unnoticed.
        const Switch s = readSwitch(config, b.key);
        if (s == Switch::Malformed)
            return nullptr;
        if (s == Switch::On) {
            // Set before the factory runs, so the name stays recorded even if the factory returns
            // null.
            AR::Common::Version::setRuntimeVersion(b.runtimeName);
            return b.make(config, calibration, camIds);
        }
    }
    // No switch was on. This back-end also takes the shared memory, which does not fit the Make
    // signature, so it stands outside the table.
    AR::Common::Version::setRuntimeVersion("3.2");
    return VIO::SensorFusionCore::createMethod(config, calibration, camIds, sharedMem);
}

} // namespace TrackerInterface
