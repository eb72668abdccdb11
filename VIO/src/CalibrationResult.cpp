#include "VIO/CalibrationResult.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

namespace VIO {

namespace {

// A required key must be present; any key must parse. The first offence ends
// the read, so the ERROR names the one key at fault.
template <typename T>
bool readKey(const AR::Common::ConfigNode& node, const char* key, T& field, bool required) {
    using AR::Common::ParseResult;
    const ParseResult r = node.ifExistsGetDescendentAttribute(key, field, "IMU calibration");
    if (r == ParseResult::Exists || (r == ParseResult::DoesNotExist && !required))
        return true;
    AR_LOG_ERROR("IMU calibration key \"%s\" %s", key,
                 r == ParseResult::DoesNotExist ? "is missing" : "does not parse");
    return false;
}

} // namespace

bool IMUCalibration::loadIMUCalibration(const AR::Common::ConfigNode& node) {
    return readKey(node, "SFConfig.Stateinit.tbc", tbc, true) &&
           readKey(node, "SFConfig.Stateinit.ombc", ombc, true) &&
           readKey(node, "SFConfig.Stateinit.ka", ka, false) &&
           readKey(node, "SFConfig.Stateinit.na", na, false) &&
           readKey(node, "SFConfig.Stateinit.kg", kg, false) &&
           readKey(node, "SFConfig.Stateinit.ng", ng, false) &&
           readKey(node, "SFConfig.Stateinit.ombg", ombg, false) &&
           readKey(node, "SFConfig.Stateinit.wBias", wBias, false) &&
           readKey(node, "SFConfig.Stateinit.aBias", aBias, false) &&
           readKey(node, "SFConfig.Stateinit.delta", delta, false) &&
           readKey(node, "SFConfig.Stateinit.accelDelta", accelDelta, false);
}

CalibrationResult CalibrationResult::clone() const {
    CalibrationResult copy;
    copy.setImuCalibration(mImuCalibration);
    copy.setCameraCalibration(mCameraCalibration);
    return copy;
}

bool CalibrationResult::loadCalibration(const AR::Common::ConfigNode& deviceNode, const CamIds& camIds) {
    if (!mCameraCalibration.loadCameraCalibFromDeviceConfig(deviceNode, Rig::SE3(), camIds))
        return false;
    return mImuCalibration.loadIMUCalibration(deviceNode);
}

bool CalibrationResult::loadCalibration(const AR::Common::ConfigNode& deviceNode) {
    return loadCalibration(deviceNode, CamIds());
}

} // namespace VIO
