/*
 * Resets the whole configuration, yet carries three settings across: the sender ip, the static
 * mask file name and the ICP noise sum.
 */
#include "SLAM/ConfigDefault.h"

#include "SLAM/Config.h"

#include "AR/Common/Logger.h"

#include <string>
#include <utility>

namespace SLAM {

bool ConfigDefault::set(Config_Vesk& config) {
    AR_LOG_INFO("SLAM::ConfigDefault::set()");
    Config_SLAM& slam = config.SLAM;
    std::string ip = std::move(slam.DataSender.ip);
    std::string maskFile = std::move(slam.KeypointDetector.staticMaskFileName);
    const float noisePlusMisalignment = slam.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment;

    // Overwrites the object slam refers to, so the three values had to be taken out beforehand.
    config = Config_Vesk();

    slam.DataSender.ip = std::move(ip);
    slam.KeypointDetector.staticMaskFileName = std::move(maskFile);
    slam.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment = noisePlusMisalignment;
    return true;
}

} // namespace SLAM
