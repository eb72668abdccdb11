/*
 * Builds a two-camera rig from a RigConfig, applies calibration errors to a camera, and writes the
 * rig as device XML. Both makeRig overloads share one template, which fills in defaults, checks
 * the ranges and gives the two cameras the same model. The pose of cam0 on the body is not stored
 * in the rig, so it travels separately as bodyToCam0 and is combined with the rig where needed.
 * deviceXml builds the text and saveDeviceXml puts it on disk.
 */
#include "AR/SceneGen/Rig.h"

#include "AR/Common/Logger.h"
#include "AR/Common/XML.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <cstdio>

namespace AR {
namespace SceneGen {

// Zero or negative values mean not given. The default fy also uses the width, which makes pixels
// square: 640x480 gives fx = fy = 448, cx = 320 and cy = 240.
RigConfig resolved(const RigConfig& c) {
    RigConfig r = c;
    if (r.fx <= 0.0) r.fx = 0.7 * r.width;
    if (r.fy <= 0.0) r.fy = 0.7 * r.width;
    if (r.cx <= 0.0) r.cx = 0.5 * r.width;
    if (r.cy <= 0.0) r.cy = 0.5 * r.height;
    return r;
}

namespace {

// The range and model checks run before rig is touched. If a camera then fails to initialise, rig
// has already been replaced and must not be used.
template <class P>
bool makeRigT(const RigConfig& config, CV::FullStereoCameraCalibration<P>& rig) {
    const RigConfig c = resolved(config);
    if (c.width < 8 || c.height < 8 || c.width > 8192 || c.height > 8192) {
        AR_LOG_ERROR("Rig refused: image size %dx%d", c.width, c.height);
        return false;
    }
    // Below a frame per 1000 s the frame period no longer fits a stamp in ns.
    if (!(c.rateHz >= 1e-3) || !std::isfinite(c.rateHz) || !(c.baseline > 0.0) || !std::isfinite(c.baseline) ||
        !std::isfinite(c.fx + c.fy + c.cx + c.cy + c.k1 + c.k2 + c.p1 + c.p2)) {
        AR_LOG_ERROR("Rig refused: rate %f Hz, baseline %f m", c.rateHz, c.baseline);
        return false;
    }
    // Reading out all rows has to fit into one frame period: 480 rows at 30 Hz allow at most about
    // 69 microseconds a line. A line time of zero means a global shutter.
    if (!(c.lineTime >= 0.0) || c.lineTime * c.height > 1.0 / c.rateHz) {
        AR_LOG_ERROR("Rig refused: line time %g s for %d rows at %f Hz", c.lineTime, c.height, c.rateHz);
        return false;
    }
    // Only the upper bounds need a test, since resolved() has already replaced values of zero or
    // less.
    if (c.cx >= c.width || c.cy >= c.height) {
        AR_LOG_ERROR("Rig refused: principal point (%f, %f) outside the image", c.cx, c.cy);
        return false;
    }
    using Camera = CV::Camera<P>;
    // With all four coefficients at zero, the linear model is used and no distortion is evaluated.
    const bool distorted = c.k1 != 0.0 || c.k2 != 0.0 || c.p1 != 0.0 || c.p2 != 0.0;
    const CamModel::CameraModel<P> model = Camera::makeModel(
        typename Camera::Vec2(P(c.width), P(c.height)), typename Camera::Vec2(P(c.fx), P(c.fy)),
        typename Camera::Vec2(P(c.cx), P(c.cy)), Math::Vector<P, 6>(P(c.k1), P(c.k2), P(0), P(0), P(0), P(0)),
        typename Camera::Vec2(P(c.p1), P(c.p2)), distorted ? CV::RADIAL_2_PARAMETERS : CV::LINEAR);
    if (!model.validateCoeffs()) {
        AR_LOG_ERROR("Rig refused: the camera model does not validate");
        return false;
    }
    rig = CV::FullStereoCameraCalibration<P>(CV::CalibrationInfo(CV::CalibrationInfo::UNIT_TEST));
    rig.resize(2);
    const CaptureDetails capture{{c.width, c.height}, 0, 0, 0, 0, 1, 1};
    const char* names[2] = {"cam0", "cam1"};
    for (int i = 0; i < 2; ++i) {
        // cam1 = cam0 shifted by +baseline along x: x_cam1 = x_cam0 - (b, 0, 0).
        const Math::SE3<P> referenceToLocal(Math::SO3<P>(),
                                            Math::Vector<P, 3>(i == 0 ? P(0) : P(-c.baseline), P(0), P(0)));
        rig[uint32_t(i)] = CV::FullCamera<P>(CV::CamImageId(names[i]));
        if (!rig[uint32_t(i)].init(model, referenceToLocal, CV::CamImageId(names[i]), c.lineTime > 0.0, P(c.lineTime),
                                     capture, 0.0)) {
            AR_LOG_ERROR("Rig refused: camera %s does not initialise", names[i]);
            return false;
        }
    }
    return true;
}

} // namespace

bool makeRig(const RigConfig& config, Rig& rig) { return makeRigT(config, rig); }

bool makeRig(const RigConfig& config, CV::FullStereoCameraCalibration<float>& rig) { return makeRigT(config, rig); }

// Scales the focal length, shifts the principal point in pixels and turns the camera. A focalScale
// of 1.01 makes 448 into 452.48. The rig changes only if every step succeeds.
bool perturbRig(Rig& rig, uint32_t index, const CameraError& error) {
    if (index >= rig.size()) {
        AR_LOG_ERROR("Rig not perturbed: no camera %u in a rig of %u", index, rig.size());
        return false;
    }
    CV::FullCamera<double>& camera = rig[index];
    CamModel::CameraModel<double> model = camera.getIntrinsics().getCamModel();
    model.mFocalLength = {model.mFocalLength[0] * error.focalScale, model.mFocalLength[1] * error.focalScale};
    model.mPrincipalPoint = {model.mPrincipalPoint[0] + error.cx, model.mPrincipalPoint[1] + error.cy};
    // The new principal point must stay inside the image and the focal lengths positive; the
    // negated comparisons also refuse NaN.
    if (!std::isfinite(error.focalScale + error.cx + error.cy + error.rotation[0] + error.rotation[1] +
                       error.rotation[2]) ||
        !(model.mFocalLength[0] > 0.0) || !(model.mFocalLength[1] > 0.0) || !(model.mPrincipalPoint[0] >= 0.0) ||
        !(model.mPrincipalPoint[1] >= 0.0) || model.mPrincipalPoint[0] >= double(model.mSize[0]) ||
        model.mPrincipalPoint[1] >= double(model.mSize[1])) {
        AR_LOG_ERROR("Rig not perturbed: camera %u would get focal length %f, principal point (%f, %f)", index,
                     model.mFocalLength[0], model.mPrincipalPoint[0], model.mPrincipalPoint[1]);
        return false;
    }
    // The turn about the camera's own centre: x' = dR x, so both R and t turn.
    const Math::SE3<double> turn(Math::SO3<double>::exp(error.rotation), Vec3(0.0, 0.0, 0.0));
    // Works on a copy, so a model that does not initialise leaves the rig's camera as it was.
    CV::FullCamera<double> changed = camera;
    if (!changed.initIntrinsics(model)) {
        AR_LOG_ERROR("Rig not perturbed: camera %u's changed model does not initialise", index);
        return false;
    }
    changed.setExtrinsics(turn * camera.getCamReferenceToLocal());
    camera = changed;
    return true;
}

// Goes from the body to cam0 and on to the chosen camera, which relies on cam0 being the rig's
// reference. In a rig from makeRig, cam1 adds the baseline along cam0's x axis.
Math::SE3<double> bodyToCamera(const RigConfig& config, const Rig& rig, int camera) {
    return config.bodyToCam0 * rig[uint32_t(camera)].getLocalToCamReference();
}

std::string deviceXml(const Rig& rig, const Math::SE3<double>& bodyToCam0) {
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    // Linked elements belong to the document, which frees them, so nothing created here is deleted
    // by hand.
    auto* root = new TiXmlElement("DeviceConfiguration");
    document.LinkEndChild(root);
    rig.saveCalibration(root, false, false, CV::Camera<double>::CURRENT_FORMAT);
    // The rig's saver leaves the rolling-shutter timing out; the loader reads it per camera.
    uint32_t index = 0;
    // Elements and rig cameras are matched by position, so this depends on the saver writing
    // cameras in rig order.
    for (TiXmlElement* camera = root->FirstChildElement("Camera"); camera && index < rig.size();
         camera = camera->NextSiblingElement("Camera"), ++index) {
        const auto& rs = rig[index].getRSCorrector();
        if (!rs.rsCorrectionEnable) continue;
        char lineTime[32];
        // Nine significant digits are enough to restore a float exactly.
        std::snprintf(lineTime, sizeof lineTime, "%.9g", double(rs.getLineTime()));
        auto* element = new TiXmlElement("RollingShutter");
        element->SetAttribute("isRollingShutter", "true");
        element->SetAttribute("linetime", lineTime);
        camera->LinkEndChild(element);
    }
    Vec3 axis;
    double angle = 0.0;
    // The rotation is written as a rotation vector, the unit axis times the angle in radians.
    Math::matrix2AxisAngle(bodyToCam0.rotation().matrix(), axis, angle);
    auto triple = [](const Vec3& v) {
        // A number in this format takes at most 16 characters, so three of them with two spaces
        // and the terminator fit easily.
        char t[96];
        std::snprintf(t, sizeof t, "%.9g %.9g %.9g", v[0], v[1], v[2]);
        return std::string(t);
    };
    auto* sf = new TiXmlElement("SFConfig");
    auto* init = new TiXmlElement("Stateinit");
    init->SetAttribute("tbc", triple(bodyToCam0.translation()));
    init->SetAttribute("ombc", triple(axis * angle));
    sf->LinkEndChild(init);
    root->LinkEndChild(sf);
    TiXmlPrinter printer;
    document.Accept(&printer);
    return printer.CStr();
}

bool saveDeviceXml(const Rig& rig, const Math::SE3<double>& bodyToCam0, const std::string& path) {
    const std::string text = deviceXml(rig, bodyToCam0);
    FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Buffered data may reach the disk only on closing, so a failed fclose counts as a failed
    // write even when fwrite reported success.
    if (f && std::fclose(f) != 0) {
        AR_LOG_ERROR("Device XML not written to %s", path.c_str());
        return false;
    }
    // Covers a file that did not open and a short write.
    if (!ok) AR_LOG_ERROR("Device XML not written to %s", path.c_str());
    return ok;
}

} // namespace SceneGen
} // namespace AR
