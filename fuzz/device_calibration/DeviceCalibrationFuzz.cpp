// The device text as device initialisation and the calibration query read it:
// a device XML built from the fuzzer's bytes element by element (cameras with
// both forms of intrinsics, rolling shutter, rig poses in both forms, capture
// details, time offsets, the IMU keys), with numbers drawn from the kinds that
// hurt (NaN, infinities, 1e30, 91 digits, denormals, raw floats, garbage), or
// the bytes taken as the XML text itself. A calibration the loader accepts
// must hold finite values only; the remote query never answers a success with
// a value that is not finite.
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "FuzzReader.h"
#include "VIO/CalibrationResult.h"
#include "tracker_6dof.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Text that stays inside an attribute value.
std::string text(FuzzReader& r, size_t most) {
    std::string t;
    // The length is taken modulo most + 1, so most itself can be reached: with most = 8, a byte of
    // 17 gives 17 % 9 = 8. The loop also stops once the reader is empty, since the zeros it then
    // returns would each turn into an 'x'.
    for (size_t k = r.byte() % (most + 1); k > 0 && r.n; --k) {
        const char c = char(r.byte());
        // A quote would end the value, '<' and '&' would be read as markup, and a NUL would cut
        // the document short where it is passed on as c_str(). Every other byte goes through,
        // including control characters and bytes that are not UTF-8.
        t += (c == '"' || c == '<' || c == '&' || c == '\0') ? 'x' : c;
    }
    return t;
}

// The first byte picks the kind. An empty reader returns 0 there, so a number drawn past the end
// of the input is "nan".
std::string number(FuzzReader& r) {
    char t[64];
    switch (r.byte() % 14) {
    case 0: return "nan";
    case 1: return "inf";
    case 2: return "-inf";
    case 3: return "1e30";
    case 4: return "-1e30";
    case 5: return "1e-30";
    case 6: return "0";
    // Gives 1 to 100 nines: a byte of 90 makes 91 digits.
    case 7: return std::string(size_t(r.byte() % 100) + 1, '9');
    case 8: return "1e300";
    case 9: return "1e-320";
    case 10: {
        // Four bytes taken as the bit pattern of a float, so denormals, infinities and NaNs all
        // occur; nine significant digits are enough to bring a finite one back unchanged.
        const uint32_t bits = r.word();
        float f;
        std::memcpy(&f, &bits, 4);
        std::snprintf(t, sizeof t, "%.9g", double(f));
        return t;
    }
    // May be empty or contain spaces, so one number in a list can read as none or as several.
    case 11: return text(r, 8);
    // Kinds 12 and 13 land here: a signed 16-bit value over a power of two from 1 to 32768, for
    // example 384 with a shift of 8 gives 1.5.
    default:
        // Ordinary values: a small range around those a real device has.
        std::snprintf(t, sizeof t, "%g", double(int16_t(r.word())) / double(1u << (r.byte() % 16)));
        return t;
    }
}

std::string numbers(FuzzReader& r, int n, const char* separator = " ") {
    std::string t;
    // When the choice byte is a multiple of 8, the count is drawn from 0 to n + 1, so empty, short
    // and overlong lists occur: n = 3 then gives 0 to 4 numbers.
    const int count = r.byte() % 8 == 0 ? int(r.byte() % (n + 2)) : n;
    for (int i = 0; i < count; ++i)
        t += (i ? separator : "") + number(r);
    return t;
}

// The value is inserted without escaping, so it must already be free of quotes and markup; text()
// and number() both keep to that.
void attribute(std::string& xml, const char* name, const std::string& value) {
    xml += std::string(" ") + name + "=\"" + value + "\"";
}

// camera() indexes this table modulo 8 and kNames modulo 6, so those literals must change along
// with the number of entries.
const char* const kModels[] = {"LINEAR", "RADIAL_2_PARAMETERS", "RADIAL_3_PARAMETERS", "RADIAL_6_PARAMETERS",
                               "FISHEYE_1_PARAMETER", "FISHEYE_4_PARAMETERS", "radial_3_parameters", ""};
const char* const kNames[] = {"cam0", "cam1", "left", "right", "default_cam_0", ""};

// Each optional part is decided by its own byte. With the reader empty, every choice is 0: the
// name, size and rig are left out, while a rolling shutter, an empty capture record and a time
// offset of "nan" are added.
std::string camera(FuzzReader& r) {
    std::string xml = "<Camera";
    if (r.byte() % 4 != 0)
        attribute(xml, "cam_name", r.byte() % 8 == 0 ? text(r, 80) : kNames[r.byte() % 6]);
    xml += "><Calibration";
    if (r.byte() % 8 != 0) {
        char size[32];
        std::snprintf(size, sizeof size, "%d %d", int(r.byte() % 2 ? r.byte() : 320), int(r.byte() % 2 ? r.byte() : 240));
        attribute(xml, "size", r.byte() % 16 == 0 ? numbers(r, 2) : size);
    }
    attribute(xml, "focal_length", r.byte() % 2 ? numbers(r, 2) : "224 224");
    attribute(xml, "principal_point", r.byte() % 2 ? numbers(r, 2) : "160 120");
    if (r.flag()) {
        attribute(xml, "model", kModels[r.byte() % 8]);
        attribute(xml, "radial_distortion", r.byte() % 2 ? numbers(r, 6) : "0 0 0 0 0 0");
        if (r.flag())
            attribute(xml, "tangential_distortion", numbers(r, 2));
    } else {
        // The name and the count come from separate flags, so the 8 form can carry four numbers
        // and the 4 form eight.
        attribute(xml, r.flag() ? "radial_distortion_8" : "radial_distortion_4", numbers(r, r.flag() ? 8 : 4));
        if (r.flag())
            attribute(xml, "fish_eye", r.flag() ? "true" : text(r, 5));
    }
    xml += "/>";
    if (r.byte() % 4 == 0) {
        xml += "<RollingShutter";
        attribute(xml, "isRollingShutter", r.flag() ? "True" : text(r, 5));
        if (r.byte() % 4 != 0)
            attribute(xml, "linetime", number(r));
        xml += "/>";
    }
    if (r.byte() % 4 != 0) {
        xml += "<Rig";
        switch (r.byte() % 4) {
        case 0: attribute(xml, r.flag() ? "stereoRig" : "stereo_rig", numbers(r, 6)); break;
        case 1: attribute(xml, "rowMajorRotationMat", numbers(r, 9)); break;
        // Choices 2 and 3 both come here, so the split translation and rotation pose is the most
        // frequent form; case 1 gives a rotation with no translation.
        default:
            attribute(xml, "translation", r.byte() % 2 ? numbers(r, 3, r.flag() ? ", " : ",") : "-0.1 0 0");
            attribute(xml, "rowMajorRotationMat", r.byte() % 2 ? numbers(r, 9) : "1 0 0 0 1 0 0 0 1");
            break;
        }
        xml += "/>";
    }
    if (r.byte() % 8 == 0) {
        xml += "<CaptureDetails";
        for (const char* key : {"nativeSensorWidth", "nativeSensorHeight", "cropL", "cropR", "cropT", "cropB",
                                "binningH", "binningV"})
            if (r.byte() % 16 != 0)
                attribute(xml, key, std::to_string(int32_t(r.word())));
        xml += "/>";
    }
    if (r.byte() % 4 == 0) {
        xml += "<TimeAlignment";
        attribute(xml, "delta", number(r));
        xml += "/>";
    }
    return xml + "</Camera>";
}

std::string device(FuzzReader& r) {
    std::string xml = "<DeviceConfiguration";
    if (r.flag())
        attribute(xml, "deviceUID", text(r, 70));
    xml += ">";
    // The count is drawn once, before the first camera. Each camera then picks its own name, so
    // duplicates can occur.
    for (int i = 0, cameras = 1 + r.byte() % 3; i < cameras; ++i)
        xml += camera(r);
    xml += "<SFConfig><Stateinit";
    for (const char* key : {"tbc", "ombc", "ka", "na", "kg", "ng", "ombg", "wBias", "aBias"}) {
        // tbc and ombc are left out for one choice byte in 16, the other keys for three in four,
        // so most documents get past a check for the first two.
        const bool required = std::strcmp(key, "tbc") == 0 || std::strcmp(key, "ombc") == 0;
        if (required ? r.byte() % 16 != 0 : r.byte() % 4 == 0)
            attribute(xml, key, r.byte() % 2 ? numbers(r, 3) : "0 0 0");
    }
    for (const char* key : {"delta", "accelDelta"})
        if (r.byte() % 4 == 0)
            attribute(xml, key, number(r));
    return xml + "/></SFConfig></DeviceConfiguration>";
}

bool finite(const AR::Math::Vector<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    FuzzReader r{data, size};
    const uint8_t mode = r.byte();
    const std::string text = (mode & 1) ? std::string(reinterpret_cast<const char*>(r.p), r.n) : device(r);
    AR::Common::ConfigNode node;
    if (!node.setFromXMLString(text.c_str()))
        return 0;

    const AR::CV::CamImageId named[2] = {AR::CV::CamImageId("cam0"), AR::CV::CamImageId("cam1")};
    const AR::CV::CamImageId defaults[2] = {AR::CV::CamImageId::makeDefaultId(0), AR::CV::CamImageId::makeDefaultId(1)};
    const AR::CV::CamImageId* ids[3] = {nullptr, named, defaults};
    // The bits above bit 0 pick the camera ids: mode 0 or 1 passes none, 2 or 3 the named pair, 4
    // or 5 the default pair, then the cycle repeats.
    const int which = (mode >> 1) % 3;
    VIO::CalibrationResult calibration;
    const VIO::CalibrationResult::CamIds camIds(ids[which], which ? 2u : 0u);
    // A refusal here is no failure; the run goes on to the remote query with the same text.
    if (calibration.loadCalibration(node, camIds)) {
        // What the loader accepts is finite and within the device limits.
        const VIO::IMUCalibration& imu = calibration.getImuCalibration();
        if (!imu.inRange() || !finite(imu.tbc) || !finite(imu.ombc))
            __builtin_trap();
        const auto& rig = calibration.getCameraCalibration();
        for (uint32_t i = 0; i < rig.size(); ++i)
            if (!isFinite(rig[i].toIdl(AR::Math::SE3<float>())))
                __builtin_trap();
    }
    // The remote query of the same text (the cache serves a repeated text).
    auto record = std::make_unique<DeviceCalibrationWQT>();
    // Starts at neither 0 nor 1, so a call that leaves it unwritten is not taken for a success.
    int successful = -1;
    tracker_6dof_get_device_calibration(0, &successful, reinterpret_cast<const uint8_t*>(text.data()),
                                        int(text.size()), record.get());
    if (successful == 1) {
        for (int i = 0; i < record->num_cameras && i < 6; ++i)
            if (!isFinite(record->cameras[i].calibration))
                __builtin_trap();
    }
    return 0;
}
