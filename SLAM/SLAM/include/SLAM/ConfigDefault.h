// SLAM::ConfigDefault: writes the default of every field of the record, the
// values its fields are constructed with. Two texts that only their owners
// set ("Vesk.SLAM.DataSender.ip" and the keypoint detector's static-mask file
// name) and the ICP keyframe tracker's sensorNoisePlusMisalignment, which only
// the XML reader derives, are left as they are.
#pragma once

#include "SLAM/ConfigSetter.h"

namespace SLAM {

class ConfigDefault : public ConfigSetter {
public:
    // Logs "SLAM::ConfigDefault::set()" at INFO; never fails.
    bool set(Config_Vesk& config) override;
};

} // namespace SLAM
