/*
 * Fills a calibration from the device configuration: the camera rig first, then the IMU values,
 * which are range-checked once their keys have been read. The first failure ends the load and is
 * returned as false, so later keys stay unread. Values are read straight into the members with no
 * rollback, so after a false return the object may hold a mix of new and former values.
 */
#include "VIO/CalibrationResult.h"

#include "AR/CV/Camera/CalibrationLimits.h"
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

// Values a real IMU calibration can have: finite everywhere, the lever arm
// and the time offsets within physical bounds, rotations at most one turn.
bool IMUCalibration::inRange() const {
    using AR::CV::CalibrationLimits;
    const char* owner = "IMU";
    // The range check takes a pointer to doubles and a count, so both time offsets are widened
    // into one array and then checked singly, each under its own key: deltas with count 1 is
    // delta, deltas + 1 is accelDelta.
    const double deltas[2] = {double(delta), double(accelDelta)};
    // The chain stops at the first value out of range. ka, na, kg, ng and the two biases have no
    // size limit here, they only have to be finite.
    return AR::CV::calibrationInRange(owner, "SFConfig.Stateinit.tbc", tbc, -CalibrationLimits::kMaxOffsetMetres,
                                      CalibrationLimits::kMaxOffsetMetres, "m") &&
           AR::CV::calibrationRotationVectorInRange(owner, "SFConfig.Stateinit.ombc", ombc) &&
           AR::CV::calibrationRotationVectorInRange(owner, "SFConfig.Stateinit.ombg", ombg) &&
           AR::CV::calibrationValuesInRange(owner, "SFConfig.Stateinit.delta", deltas, 1,
                                            -CalibrationLimits::kMaxTimeOffsetSeconds,
                                            CalibrationLimits::kMaxTimeOffsetSeconds, "s") &&
           AR::CV::calibrationValuesInRange(owner, "SFConfig.Stateinit.accelDelta", deltas + 1, 1,
                                            -CalibrationLimits::kMaxTimeOffsetSeconds,
                                            CalibrationLimits::kMaxTimeOffsetSeconds, "s") &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.ka", ka) &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.na", na) &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.kg", kg) &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.ng", ng) &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.wBias", wBias) &&
           AR::CV::calibrationFinite(owner, "SFConfig.Stateinit.aBias", aBias);
}

bool IMUCalibration::loadIMUCalibration(const AR::Common::ConfigNode& node) {
    // Only tbc and ombc must be present. The operands run left to right, so inRange comes last and
    // judges all members together, including those whose optional key was absent.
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
           readKey(node, "SFConfig.Stateinit.accelDelta", accelDelta, false) && inRange();
}

CalibrationResult CalibrationResult::clone() const {
    // The copy starts from a default object, so a part added to the class has to be handed over
    // here too or clones would lack it.
    CalibrationResult copy;
    copy.setImuCalibration(mImuCalibration);
    copy.setCameraCalibration(mCameraCalibration);
    return copy;
}

bool CalibrationResult::loadCalibration(const AR::Common::ConfigNode& deviceNode, const CamIds& camIds) {
    // When the cameras fail, the IMU keys are not read at all; when only the IMU part fails, the
    // cameras just loaded stay in place.
    if (!mCameraCalibration.loadCameraCalibFromDeviceConfig(deviceNode, Rig::SE3(), camIds))
        return false;
    return mImuCalibration.loadIMUCalibration(deviceNode);
}

bool CalibrationResult::loadCalibration(const AR::Common::ConfigNode& deviceNode) {
    return loadCalibration(deviceNode, CamIds());
}

} // namespace VIO
