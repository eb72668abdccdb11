// The camera rig: AR::CV::FullCamera (intrinsics with their tables, rolling
// shutter, pose from the rig's camera-reference frame, identifier, capture
// details, time offset) and AR::CV::FullStereoCameraCalibration, up to six of
// them with the device UID and the calibration's provenance.
//
// A rig is built once (from the device XML, from remote-call records, or set
// up empty) and then passed around by copy or selection, never shared. It has
// no lock; getCamIds fills a cache on first use, so the first call on a rig
// must not race another. Checks are assertions that log and go on.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/Quaternion.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace AR {
namespace Common {
class ConfigNode;
}

namespace CV {

// Where a rig calibration came from; online calibrations carry a version.
class CalibrationInfo {
public:
    enum Origin : uint8_t {
        EXT_CALIB = 0,
        ONLINE_CALIBRATION = 1,
        MAP_LOAD = 2,
        VIOCALIB = 3,
        UNIT_TEST = 4,
        API = 5,
        RECTIFICATION = 6,
        UNKNOWN = 7,
    };

    explicit CalibrationInfo(Origin origin = UNKNOWN, int32_t version = 0);
    CalibrationInfo(const CalibrationInfo&) = default;
    CalibrationInfo& operator=(const CalibrationInfo&) = default;
    ~CalibrationInfo();

    Origin getOrigin() const { return origin; }
    int32_t getVersion() const { return version; }
    static const char* originName(Origin origin);

private:
    Origin origin;
    int32_t version;
};

template <class P>
class FullCamera {
public:
    using SE3 = AR::Math::SE3<P>;
    using Vec2 = AR::Math::Vector<P, 2>;
    using Vec3 = AR::Math::Vector<P, 3>;

    FullCamera() : FullCamera(CamImageId()) {}
    explicit FullCamera(const CamImageId& camId) : mCamId(camId) {}
    FullCamera(const FullCamera&) = default;
    FullCamera& operator=(const FullCamera&) = default;
    // Takes the other camera's tables; its velocity list ends empty.
    FullCamera& operator=(FullCamera&& other) {
        if (this == &other) return *this;
        mIntrinsics = std::move(other.mIntrinsics);
        mRSCorrector = other.mRSCorrector;
        other.mRSCorrector.velocities().clear();
        mCamReferenceToLocal = other.mCamReferenceToLocal;
        mCamId = other.mCamId;
        mCaptureDetails = other.mCaptureDetails;
        mDelta = other.mDelta;
        return *this;
    }
    FullCamera clone() const { return *this; }

    bool init(const CamModel::CameraModel<P>& model, const SE3& camReferenceToLocal, const CamImageId& camId,
              const bool isRollingShutter, const P lineTime, const CaptureDetails& captureDetails, const double delta);

    void setExtrinsics(const SE3& camReferenceToLocal) {
        AR_ASSERT(isInitialized());
        mCamReferenceToLocal = camReferenceToLocal;
    }

    const Camera<P>& getIntrinsics() const { return mIntrinsics; }
    // Rebuilds the intrinsics from model; on failure the camera keeps its old ones.
    bool initIntrinsics(const CamModel::CameraModel<P>& model) {
        Camera<P> intrinsics;
        if (!intrinsics.init(model)) return false;
        mIntrinsics = std::move(intrinsics);
        return true;
    }
    bool hasIntrinsics() const { return true; }
    void clearIntrinsics() { mIntrinsics.reset(); }

    const RollingShutterCorrector<P>& getRSCorrector() const { return mRSCorrector; }
    RollingShutterCorrector<P>& getRSCorrector() { return mRSCorrector; }

    const SE3& getCamReferenceToLocal() const {
        AR_ASSERT(isInitialized());
        return mCamReferenceToLocal;
    }
    SE3 getLocalToCamReference() const {
        AR_ASSERT(isInitialized());
        return mCamReferenceToLocal.inverse();
    }
    SE3 getWorldInCamLocal(const SE3& worldInCamReference) const {
        return getCamReferenceToLocal() * worldInCamReference;
    }

    void setCamId(const CamImageId& camId) { mCamId = camId; }
    const CamImageId& getCamId() const { return mCamId; }
    std::string_view getName() const { return mCamId.getName(); }
    std::string getNameStr() const { return std::string(mCamId.getName()); }
    const CaptureDetails& getCaptureDetails() const { return mCaptureDetails; }
    double getDelta() const { return mDelta; }
    bool isInitialized() const { return mCamId.isInit(); }

    // A point of the camera-reference frame to a pixel of this camera; the
    // image bounds are not checked.
    bool projectCameraToDevicePix(const Vec3& objPos_c, Vec2& camPos) const;

    // The intrinsics hash continued over the 12 pose values (R row by row, t).
    unsigned long long getHash(unsigned long long seed) const;

    // The record of this camera with its pose taken relative to reference.
    CameraCalibrationWQT toIdl(const SE3& reference) const;
    void setFromIdl(const CameraCalibrationWQT& record);

    // A new "Camera" element owned by the caller.
    AR::Common::TiXmlElement* toXMLNode(bool lieForm, typename Camera<P>::XMLFormat format, bool nameAndIndex,
                                        int index) const;

private:
    Camera<P> mIntrinsics;
    RollingShutterCorrector<P> mRSCorrector;
    SE3 mCamReferenceToLocal;
    CamImageId mCamId;
    CaptureDetails mCaptureDetails{};
    double mDelta = 0.0;
};

// The record quaternion made unit length (the float camera computes in float).
template <class P>
AR::Math::Quaternion<P> idl2quat(const XrQuaterniondWQT_t& q) {
    using std::sqrt;
    const P x = P(q.x), y = P(q.y), z = P(q.z), w = P(q.w);
    const P n = sqrt(P(0) + x * x + y * y + z * z + w * w);
    const P inv = P(1) / n;
    return AR::Math::Quaternion<P>(x * inv, y * inv, z * inv, w * inv);
}

template <class P>
class FullStereoCameraCalibration : public AR::Common::SmallVector<FullCamera<P>, 6> {
public:
    using Base = AR::Common::SmallVector<FullCamera<P>, 6>;
    using SE3 = AR::Math::SE3<P>;
    using CamIds = AR::Common::ArrayView<const CamImageId>;

    explicit FullStereoCameraCalibration(CalibrationInfo info) : info(info) {}

    const CalibrationInfo& getInfo() const { return info; }
    const std::string& getDeviceUID() const { return deviceUID; }
    void setDeviceUID(const std::string& uid) { deviceUID = uid; }
    bool isInitialized() const;

    void setupEmptyCalibrationWithDefaultIds(size_t count);
    void trySetupEmptyCalibration(const CamIds& camIds);

    FullStereoCameraCalibration selectCameras(const CamIds& camIds) const;
    FullStereoCameraCalibration selectCameras(const CamImageId& camId) const;
    FullStereoCameraCalibration clone() const { return selectCameras(CamIds()); }

    CamIds getCamIds() const;

    // The first camera with that identifier. An unknown identifier is
    // reported and answered with the first slot, which always exists.
    const FullCamera<P>& operator[](const CamImageId& camId) const { return findCamera(camId); }
    FullCamera<P>& operator[](const CamImageId& camId) {
        return const_cast<FullCamera<P>&>(static_cast<const FullStereoCameraCalibration*>(this)->findCamera(camId));
    }
    using Base::operator[];

    static bool noCameraIdsProvided(const CamIds& camIds);

    // Device XML (the "Camera" elements of the device node).
    bool loadCameraCalibFromDeviceConfig(const AR::Common::ConfigNode& deviceNode, const SE3& reference,
                                         const CamIds& camIds);
    bool loadOneCamera(const AR::Common::ConfigNode& cameraNode, const SE3& reference, const CamIds& camIds);
    bool loadRollingShutterConfig(const AR::Common::ConfigNode& cameraNode, bool& isRollingShutter, P& lineTime);
    static bool loadStereoExtrinsics(const AR::Common::ConfigNode& rigNode, SE3& extrinsics);
    static bool loadCaptureDetails(const AR::Common::ConfigNode& cameraNode, CaptureDetails& captureDetails);
    static bool loadTimeAlignment(const AR::Common::ConfigNode& cameraNode, double& delta);
    static CamModel::CameraModel<P> initIntrinsics(const AR::Math::Vector<P, 8>& distortion, bool fishEye,
                                                   const AR::Math::Vec2I& size, const AR::Math::Vector<P, 2>& focal,
                                                   const AR::Math::Vector<P, 2>& principalPoint);

    // Writing: a whole document to a file, or "Camera" elements into a caller's element.
    bool saveCalibration(const std::string& filename) const;
    void saveCalibration(AR::Common::TiXmlElement* deviceConfig, bool lieForm, bool nameAndIndex,
                         typename Camera<P>::XMLFormat format) const;

    // Camera i takes record i; a different count rebuilds the rig with default names first.
    void setFromIdl(const AR::Common::ArrayView<const CameraCalibrationWQT>& records, const CalibrationInfo& info);

private:
    const FullCamera<P>& findCamera(const CamImageId& camId) const;
    bool holds(const CamImageId& camId) const;

    std::string deviceUID;
    CalibrationInfo info;
    mutable std::vector<CamImageId> camIdCache;
};

extern template class FullCamera<float>;
extern template class FullCamera<double>;
extern template class FullStereoCameraCalibration<float>;
extern template class FullStereoCameraCalibration<double>;

} // namespace CV
} // namespace AR
