/*
 * Holds the calibration of a camera rig and moves it between device XML, remote-call records and
 * memory. FullCamera joins one camera's intrinsics, its pose in the rig and its rolling-shutter
 * settings; FullStereoCameraCalibration is a bounded container of such cameras plus their origin
 * and device id. Loading from XML walks the Camera elements, picks an identifier for each, checks
 * the values and appends a slot, then verifies the rig as a whole. Records instead fill slots by
 * index on worker threads. Saving builds an XML tree from the same fields. Cameras need to be
 * initialised before projecting or saving.
 */
#include "AR/CV/Camera/StereoCamera.h"

#include "AR/CV/Camera/CalibrationLimits.h"
#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Common/XML.h"
#include "AR/Math/MathDebugging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

bool allFinite(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

} // namespace

// Flattens the pose into seven doubles, so one NaN or infinity in either the rotation or the
// position rejects it. It does not check that the quaternion has unit length.
bool isFinite(const XrPosedWQT_t& p) {
    const double v[7] = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w,
                         p.position.x,    p.position.y,    p.position.z};
    return allFinite(v, 7);
}

// Covers the floating-point intrinsics, both distortion limits and the pose. Finite is not the
// same as usable: a zero focal length passes here.
bool isFinite(const CameraCalibrationWQT& c) {
    const IntrinsicCameraCalibrationWQT& in = c.intrinsics;
    const double limits[2] = {in.distortion_limit, in.undistortion_limit};
    return allFinite(in.principal_point, 2) && allFinite(in.focal_length, 2) && allFinite(in.radial_distortion, 6) &&
           allFinite(in.tangential_distortion, 2) && allFinite(limits, 2) && isFinite(c.extrinsic);
}

namespace AR {
namespace CV {

// ---- CalibrationInfo -------------------------------------------------------

CalibrationInfo::CalibrationInfo(Origin origin, int32_t version) : origin(origin), version(version) {
    // A non-zero version is accepted for online calibration alone; the other origins have to pass
    // 0.
    AR_ASSERT(origin == CalibrationInfo::ONLINE_CALIBRATION || version == 0);
}

// Temporaries log here too, so assigning a freshly built CalibrationInfo to a member produces a
// message for the temporary when the level is above 3.
CalibrationInfo::~CalibrationInfo() {
    AR::Common::Logger& logger = AR::Common::Logger::getInstance();
    if (logger.getLevel() > 3)
        logger.logEx2(AR::Common::Logger::INFO, __FILE__, __PRETTY_FUNCTION__, __LINE__,
                      "~CalibrationOrigin: origin=%s version=%d", originName(origin), version);
}

// There is no default case, which lets a compiler warn when an enumerator is added without a name.
// The text for ONLINE_CALIBRATION is shortened to ONLINE_CALIB, so these strings are not a
// spelling of the enumerators.
const char* CalibrationInfo::originName(Origin origin) {
    switch (origin) {
    case EXT_CALIB: return "EXT_CALIB";
    case ONLINE_CALIBRATION: return "ONLINE_CALIB";
    case MAP_LOAD: return "MAP_LOAD";
    case VIOCALIB: return "VIOCALIB";
    case UNIT_TEST: return "UNIT_TEST";
    case API: return "API";
    case RECTIFICATION: return "RECTIFICATION";
    case UNKNOWN: return "UNKNOWN";
    }
    AR_ASSERT(0 && "unhandled enum");
    return "";
}

namespace {
constexpr const char kDefaultPrefix[] = "default_cam_";
// sizeof counts the terminating NUL, hence the subtraction: 13 bytes give a prefix of 12
// characters.
constexpr size_t kDefaultPrefixLength = sizeof(kDefaultPrefix) - 1;

// Tests the prefix alone: "default_cam_3" and the bare "default_cam_" both match, while the
// shorter "default_ca" does not.
bool hasDefaultName(std::string_view name) {
    return name.size() >= kDefaultPrefixLength && name.compare(0, kDefaultPrefixLength, kDefaultPrefix) == 0;
}

using AR::Common::ParseResult;
} // namespace

// ---- FullCamera ------------------------------------------------------------

template <class P>
bool FullCamera<P>::init(const CamModel::CameraModel<P>& model, const SE3& camReferenceToLocal,
                         const CamImageId& camId, const bool isRollingShutter, const P lineTime,
                         const CaptureDetails& captureDetails, const double delta) {
    // The identifier is stored before the intrinsics are tried, so it changes even when init()
    // returns false. The pose, rolling-shutter settings and capture details keep their earlier
    // values in that case.
    mCamId = camId;
    if (!mIntrinsics.init(model)) return false;
    mRSCorrector.rsCorrectionEnable = isRollingShutter;
    mRSCorrector.setLineTime(lineTime);
    // Row times are counted from the middle of the image: a height of 480 gives reference row 240,
    // and an odd height of 481 gives 240.5.
    mRSCorrector.setReferenceRow(model.mSize[1] * P(0.5));
    mRSCorrector.velocities().resize(1);
    setExtrinsics(camReferenceToLocal);
    mCaptureDetails = captureDetails;
    mDelta = delta;
    AR_ASSERT(isInitialized());
    return true;
}

// Moves the point from the rig's reference frame into this camera's own frame, then lets the
// intrinsics project it. A false return means that the point has no projection under this model,
// and camPos should then not be used. The assertions on both sides separate a bad input point from
// a bad pose or a bad projection.
template <class P>
bool FullCamera<P>::projectCameraToDevicePix(const Vec3& objPos_c, Vec2& camPos) const {
    AR_ASSERT(isInitialized());
    AR_ASSERT(AR::Math::isGoodVector(objPos_c));
    const Vec3 objPos_l = getCamReferenceToLocal() * objPos_c;
    AR_ASSERT(AR::Math::isGoodVector(objPos_l));
    if (!mIntrinsics.tryProjectToPix(objPos_l, camPos)) return false;
    AR_ASSERT(AR::Math::isGoodVector(camPos));
    return true;
}

// Chains two hashes: the intrinsics are hashed with the seed, and that result seeds the hash of
// the pose. Identifier, line time, capture details and delta are not added here. The pose is
// hashed by its bytes, so the float and double instances give different input for the same rig,
// and the smallest change in a value counts.
template <class P>
unsigned long long FullCamera<P>::getHash(unsigned long long seed) const {
    const unsigned long long h = mIntrinsics.getHash(seed);
    P values[12];
    const auto& r = mCamReferenceToLocal.rotation().matrix();
    // Rotation fills slots 0 to 8 row by row, so r(1, 2) lands in slot 5; translation takes slots
    // 9 to 11. Copying into a plain array fixes the order and leaves out any padding the matrix
    // types may have.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) values[i * 3 + j] = r(i, j);
    for (int i = 0; i < 3; ++i) values[9 + i] = mCamReferenceToLocal.translation()[i];
    std::array<unsigned char, sizeof(values)> bytes;
    memcpy(bytes.data(), values, sizeof(values));
    return AR::Common::fnv1(bytes, h);
}

// Packs the camera into a flat record that setFromIdl() can read back. The pose is expressed
// relative to the given reference, so with an identity reference it is the stored pose itself.
template <class P>
CameraCalibrationWQT FullCamera<P>::toIdl(const SE3& reference) const {
    CameraCalibrationWQT rec;
    // Clears the whole record first, so the unused tail of description reads as NUL and fields not
    // set below are zero.
    memset(&rec, 0, sizeof(rec));
    const std::string_view name = mCamId.getName();
    // A name as long as the field or longer is cut to fit and then has no terminating NUL. Readers
    // must bound their reads by the field size, as setFromIdl() does.
    memcpy(rec.description, name.data(), std::min(name.size(), sizeof(rec.description)));
    const SE3 t = getCamReferenceToLocal() * reference.inverse();
    rec.extrinsic.position = {double(t.translation()[0]), double(t.translation()[1]), double(t.translation()[2])};
    // Single precision in both instances, as the record's consumers expect.
    const AR::Math::Quaternion<float> q(t.rotation().matrix());
    rec.extrinsic.orientation = {double(q.x), double(q.y), double(q.z), double(q.w)};
    rec.intrinsics = mIntrinsics.getCamModel().toIDL();
    rec.line_time =
        int64_t(AR::Common::TimeStamp::fromSeconds(double(mRSCorrector.getLineTime())).getAsNanoSeconds());
    // The cast drops a fraction: a reference row of 240.5, from an image of 481 rows, is sent as
    // 240.
    rec.timestamp_row = int32_t(mRSCorrector.getReferenceRow());
    rec.capture_details = mCaptureDetails;
    return rec;
}

// Overwrites this camera from a record, field by field, rather than resetting it. An unusable
// orientation keeps the old pose, translation included, and a negative line time keeps the old
// rolling-shutter settings; the other fields are still taken. The parts are independent, so a
// refused one does not stop the rest.
template <class P>
void FullCamera<P>::setFromIdl(const CameraCalibrationWQT& record) {
    char name[sizeof(record.description) + 1];
    memcpy(name, record.description, sizeof(record.description));
    name[sizeof(record.description)] = '\0'; // a full field has no NUL of its own
    mCamId = CamImageId(name);

    const XrQuaterniondWQT_t& o = record.extrinsic.orientation;
    // Computed in P, the type the pose is stored in. A component of 1e30 is finite in a double
    // record, but its square overflows to infinity in the float instance and is refused. The
    // negated test below also catches NaN, because a comparison with NaN is false.
    const P n2 = P(0) + P(o.x) * P(o.x) + P(o.y) * P(o.y) + P(o.z) * P(o.z) + P(o.w) * P(o.w);
    if (!(n2 > P(0) && std::isfinite(n2))) {
        // Normalising would divide by zero and leave a NaN pose.
        AR_LOG_ERROR("FullCamera::setFromIdl() - orientation (%f %f %f %f) is no rotation; camera pose kept", o.x,
                     o.y, o.z, o.w);
    } else {
        const AR::Math::Quaternion<P> q = idl2quat<P>(o);
        AR::Math::Matrix<P, 3, 3> r;
        q.toMatrix(r);
        const Vec3 t(P(record.extrinsic.position.x), P(record.extrinsic.position.y), P(record.extrinsic.position.z));
        // Rotation and translation are replaced together, so the pose never mixes an old rotation
        // with a new position.
        mCamReferenceToLocal = SE3(AR::Math::SO3<P>(r), t);
    }

    const CamModel::CameraModel<P> model(record.intrinsics);
    const bool result = mIntrinsics.init(model);
    // There is no error return, so a record whose intrinsics the model refuses shows up only
    // through this assertion.
    AR_ASSERT(result);

    if (record.line_time < 0) {
        // Read as unsigned nanoseconds it would become centuries per row.
        AR_LOG_ERROR("FullCamera::setFromIdl() - negative line_time %lld ns refused; rolling-shutter settings kept",
                     static_cast<long long>(record.line_time));
    } else if (!(record.line_time == 0 && mRSCorrector.getLineTime() != P(0))) {
        // Reached unless the record says 0 while a line time is already known; such a 0 is read as
        // "not given" and keeps the configured settings, reference row included. A record of 20000
        // ns sets 0.00002 s.
        mRSCorrector.setLineTime(P(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(record.line_time)).getAsSeconds()));
        // A record can switch the correction on but not off: an enabled camera stays enabled
        // whatever the line time is.
        mRSCorrector.rsCorrectionEnable = mRSCorrector.rsCorrectionEnable || record.line_time != 0;
        // Doubling and halving give the row itself, 240 becoming 480 and then 240 again. The
        // doubling is done in 64 bits so that a row near the int32 limit does not overflow.
        mRSCorrector.setReferenceRow(P(2 * int64_t(record.timestamp_row)) * P(0.5));
        mRSCorrector.velocities().resize(1);
    }
    mCaptureDetails = record.capture_details;
}

// Builds a detached Camera element that the caller owns until it is linked into a document. The
// intrinsics write themselves in the requested format, and the pose goes into a Rig child in one
// of two forms that loadStereoExtrinsics() reads.
template <class P>
AR::Common::TiXmlElement* FullCamera<P>::toXMLNode(bool lieForm, typename Camera<P>::XMLFormat format,
                                                   bool nameAndIndex, int index) const {
    AR_ASSERT(mCamId.isInit());
    auto* camera = new TiXmlElement("Camera");
    const std::string name = getNameStr();
    // A default name is only a position, so it is left out. On loading, an element without
    // cam_name gets its identifier from the list passed in or from its place in the rig.
    if (!hasDefaultName(name)) camera->SetAttribute("cam_name", name);
    if (nameAndIndex) {
        camera->SetAttribute("name", name);
        camera->SetAttribute("id", index);
    }
    camera->LinkEndChild(mIntrinsics.toXMLNode(format));
    auto* rig = new TiXmlElement("Rig");
    // Write one form only: loadStereoExtrinsics() refuses a Rig that has both the six-vector and
    // the matrix with translation. SE3::ln here is undone by SE3::exp there.
    if (lieForm) {
        rig->SetAttribute("stereo_rig", vecToXMLString(SE3::ln(mCamReferenceToLocal)));
    } else {
        rig->SetAttribute("translation", vecToXMLString(mCamReferenceToLocal.translation()));
        rig->SetAttribute("rowMajorRotationMat", matrixToRowMajorXMLString(mCamReferenceToLocal.rotation().matrix()));
    }
    camera->LinkEndChild(rig);
    return camera;
}

// ---- FullStereoCameraCalibration: container --------------------------------

template <class P>
bool FullStereoCameraCalibration<P>::isInitialized() const {
    if (this->empty()) return false;
    for (const FullCamera<P>& cam : *this)
        if (!cam.isInitialized()) return false;
    return true;
}

// Linear search by identifier; unlike findCamera(), a miss is an ordinary answer and is neither
// logged nor asserted.
template <class P>
bool FullStereoCameraCalibration<P>::holds(const CamImageId& camId) const {
    return std::find_if(this->begin(), this->end(),
                        [&camId](const FullCamera<P>& cam) { return cam.getCamId() == camId; }) != this->end();
}

// Expects an empty rig and gives slot i the default identifier for i. The cameras have identifiers
// but no intrinsics or pose yet, so they still have to be filled.
template <class P>
void FullStereoCameraCalibration<P>::setupEmptyCalibrationWithDefaultIds(size_t count) {
    AR_ASSERT(this->empty());
    // More than six cameras is refused by the container, which logs it.
    if (count > Base::MAX_SIZE) {
        // The container takes a 32-bit size, so larger counts are clamped. A plain cast would turn
        // 2^32 + 2 into 2, and the refusal would become a silent rig of two cameras.
        this->resize(uint32_t(count > 0xffffffffu ? 0xffffffffu : count));
        return;
    }
    this->resize(uint32_t(count));
    for (size_t i = 0; i < count; ++i) this->at(uint32_t(i)) = FullCamera<P>(CamImageId::makeDefaultId(unsigned(i)));
}

// Creates one unfilled camera per identifier, in list order, if the rig is empty. A rig that
// already has cameras is not changed; the call then only asserts that each requested identifier is
// there. Extra cameras in the rig are accepted.
template <class P>
void FullStereoCameraCalibration<P>::trySetupEmptyCalibration(const CamIds& camIds) {
    if (this->empty()) {
        if (camIds.size() > Base::MAX_SIZE) {
            this->resize(camIds.size()); // refused and logged
        } else {
            this->resize(camIds.size());
            for (uint32_t i = 0; i < camIds.size(); ++i) this->at(i) = FullCamera<P>(camIds[i]);
        }
    }
    using PREC = P; // the assertion below reads as the check a maintainer knows
    for (const CamImageId& camId : camIds) {
        AR_ASSERT(std::find_if(this->begin(), this->end(), [&camId](const FullCamera<PREC> & cam){ return cam.getCamId() == camId; }) != this->end());
    }
}

// Copies the requested cameras together with the origin info and device id. The result keeps the
// order of this rig, not that of camIds: asking a rig of left, right for right, left returns left,
// right. An empty list selects the whole rig.
template <class P>
FullStereoCameraCalibration<P> FullStereoCameraCalibration<P>::selectCameras(const CamIds& camIds) const {
    FullStereoCameraCalibration cameraSubset(info);
    cameraSubset.deviceUID = deviceUID;
    for (const FullCamera<P>& cam : *this) {
        const bool taken = camIds.empty() || std::find(camIds.begin(), camIds.end(), cam.getCamId()) != camIds.end();
        if (!taken) continue;
        cameraSubset.resize(cameraSubset.size() + 1);
        cameraSubset.back() = cam;
    }
    // Catches identifiers that are not in the rig, and also repeated ones: asking for left twice
    // yields one camera against a count of two.
    AR_ASSERT(camIds.empty() || cameraSubset.size() == camIds.size());
    return cameraSubset;
}

// Wraps the identifier in a one-element view without copying it; the caller's object stays alive
// for the whole call.
template <class P>
FullStereoCameraCalibration<P> FullStereoCameraCalibration<P>::selectCameras(const CamImageId& camId) const {
    return selectCameras(CamIds(&camId, 1u));
}

// Returns a view into camIdCache, not a copy. It must not be kept across a change in the number of
// cameras, because the next call then rebuilds the cache and may move its storage.
template <class P>
typename FullStereoCameraCalibration<P>::CamIds FullStereoCameraCalibration<P>::getCamIds() const {
    // Rebuilt when the cameras changed in number, so every read stays inside the cache.
    if (camIdCache.size() != this->size()) {
        camIdCache.clear();
        for (const FullCamera<P>& cam : *this) camIdCache.push_back(cam.getCamId());
    }
    const std::vector<CamImageId>& camIdVec = camIdCache;
    // The rebuild is triggered by size alone, so this checks that the cached identifiers still
    // match the cameras slot by slot.
    for (uint32_t i = 0; i < this->size(); ++i) AR_ASSERT(this->at(i).getCamId() == camIdVec[i]);
    return CamIds(camIdCache.data(), uint32_t(camIdCache.size()));
}

// Precondition: the camera is in the rig. The reference return leaves no way to report a miss, so
// a miss is logged and asserted, and slot 0 is only there to satisfy the signature. Use holds()
// when the identifier may be absent.
template <class P>
const FullCamera<P>& FullStereoCameraCalibration<P>::findCamera(const CamImageId& camId) const {
    for (const FullCamera<P>& cam : *this)
        if (cam.getCamId() == camId) return cam;
    AR_LOG_ERROR("camId %s not found in FullStereoCameraCalibration", std::string(camId.getName()).c_str());
    AR_ASSERT(0);
    return this->data()[0];
}

// True for an empty list, and also as soon as one identifier carries the default prefix: the list
// "left", "default_cam_1" counts as not provided. Callers then treat the whole list as carrying no
// real names.
template <class P>
bool FullStereoCameraCalibration<P>::noCameraIdsProvided(const CamIds& camIds) {
    if (camIds.empty()) return true;
    for (const CamImageId& id : camIds)
        if (hasDefaultName(id.getName())) return true;
    return false;
}

// ---- remote-call records ---------------------------------------------------

template <class P>
void FullStereoCameraCalibration<P>::setFromIdl(const AR::Common::ArrayView<const CameraCalibrationWQT>& records,
                                                const CalibrationInfo& newInfo) {
    if (records.size() > Base::MAX_SIZE) {
        // Nothing beyond the sixth slot may be written: the whole set is refused.
        this->resize(records.size());
        return;
    }
    // Slots must exist before the tasks start, since resizing while workers write would pull the
    // storage from under them. With an equal count the cameras are updated in place, so the values
    // that FullCamera::setFromIdl() keeps come from the earlier calibration.
    if (records.size() != this->size()) setupEmptyCalibrationWithDefaultIds(records.size());
    FullStereoCameraCalibration* rig = this;
    // Task i reads record i and writes slot i only, so the tasks need no lock between them. The
    // lambda holds records by reference, so the caller's view has to outlive the tasks.
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [rig, &records](unsigned i) { rig->at(i).setFromIdl(records[i]); }, records.size(),
        AR::Common::WORKERPOOL_MULTI_THREADED);
    info = newInfo;
}

// ---- device XML ------------------------------------------------------------

template <class P>
CamModel::CameraModel<P> FullStereoCameraCalibration<P>::initIntrinsics(const AR::Math::Vector<P, 8>& d, bool fishEye,
                                                                        const AR::Math::Vec2I& size,
                                                                        const AR::Math::Vector<P, 2>& focal,
                                                                        const AR::Math::Vector<P, 2>& principalPoint) {
    using V2 = AR::Math::Vector<P, 2>;
    using V6 = AR::Math::Vector<P, 6>;
    auto nonZero = [&d](int i) { return !(d[i] == P(0)); };
    DistortionModel model = LINEAR;
    V6 radial = AR::Math::ZeroVector;
    V2 tangential = AR::Math::ZeroVector;
    if (fishEye) {
        model = FISHEYE_4_PARAMETERS;
        radial = V6(d[0], d[1], d[2], d[3], P(0), P(0));
    } else if (nonZero(5) || nonZero(6) || nonZero(7)) {
        model = RADIAL_6_PARAMETERS;
        // Tangential terms sit in the middle of the combined vector, at 2 and 3, so the radial
        // ones are gathered from 0, 1 and 4 to 7.
        radial = V6(d[0], d[1], d[4], d[5], d[6], d[7]);
        tangential = V2(d[2], d[3]);
    } else if (nonZero(4)) {
        // For d = (0.1, -0.02, 0, 0, 0.003, 0, 0, 0) the tests on 5 to 7 fail and this one
        // matches, giving radial (0.1, -0.02, 0.003, 0, 0, 0) and zero tangential.
        model = RADIAL_3_PARAMETERS;
        radial = V6(d[0], d[1], d[4], P(0), P(0), P(0));
        tangential = V2(d[2], d[3]);
    } else if (nonZero(1)) {
        model = RADIAL_2_PARAMETERS;
        radial = V6(d[0], d[1], P(0), P(0), P(0), P(0));
        tangential = V2(d[2], d[3]);
    } else if (nonZero(0)) {
        // A lone first coefficient selects the one-parameter fish-eye model, even though fishEye
        // is false here.
        model = FISHEYE_1_PARAMETER;
        radial = V6(d[0], P(0), P(0), P(0), P(0), P(0));
    }
    return Camera<P>::makeModel(V2(P(size[0]), P(size[1])), focal, principalPoint, radial, tangential, model);
}

// A true return means "nothing wrong", not "rolling shutter found". Without a RollingShutter
// child, or without a flag that reads as true, the outputs keep the caller's values, so the caller
// has to preset them to a global shutter. Once the flag is set, a positive line time is required.
template <class P>
bool FullStereoCameraCalibration<P>::loadRollingShutterConfig(const AR::Common::ConfigNode& cameraNode,
                                                              bool& isRollingShutter, P& lineTime) {
    const AR::Common::ConfigNode* rs = cameraNode.getChild("RollingShutter");
    if (!rs) return true;
    bool flag = false;
    if (rs->ifExistsGetDescendentAttribute("isRollingShutter", flag, nullptr) != ParseResult::Exists || !flag)
        return true;
    P value(0);
    if (rs->ifExistsGetDescendentAttribute("linetime", value, nullptr) != ParseResult::Exists) {
        AR_LOG_ERROR("FullStereoCameraCalibration::loadRollingShutterConfig() - Unable to determine linetime of "
                     "rolling shutter camera.");
        return false;
    }
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(value > P(0))) {
        AR_LOG_ERROR("FullStereoCameraCalibration::loadRollingShutterConfig() - Rolling shutter is enabled but line "
                     "time is set to <= 0. Set isRollingShutter = false in Camera Configuration");
        return false;
    }
    // Both outputs are written together after the last check, so a failed load does not leave the
    // flag set without a line time.
    isRollingShutter = true;
    lineTime = value;
    return true;
}

// Reads the pose from exactly one of two forms: a six-value Lie vector, or a row-major rotation
// matrix with a translation. A value that is present but does not parse ends the read, rather than
// counting as absent. The output is written only on success, which lets loadOneCamera() decide
// what a false return means.
template <class P>
bool FullStereoCameraCalibration<P>::loadStereoExtrinsics(const AR::Common::ConfigNode& rigNode, SE3& extrinsics) {
    AR::Math::Vector<P, 6> lie;
    ParseResult lieRead = rigNode.ifExistsGetDescendentAttribute("stereoRig", lie, nullptr);
    // The second spelling is the one toXMLNode() writes. It is tried only if the first is absent,
    // so a malformed stereoRig is not covered up by a valid stereo_rig.
    if (lieRead == ParseResult::DoesNotExist) lieRead = rigNode.ifExistsGetDescendentAttribute("stereo_rig", lie, nullptr);
    if (lieRead == ParseResult::ParseError) return false;
    AR::Math::Matrix33F rotation;
    const ParseResult rotationRead = rigNode.ifExistsGetDescendentAttribute("rowMajorRotationMat", rotation, nullptr);
    if (rotationRead == ParseResult::ParseError) return false;
    AR::Math::Vec3F translation;
    const ParseResult translationRead = rigNode.ifExistsGetDescendentAttribute("translation", translation, nullptr);
    if (translationRead == ParseResult::ParseError) return false;
    const bool hasRotation = rotationRead == ParseResult::Exists;
    const bool hasTranslation = translationRead == ParseResult::Exists;
    if (lieRead == ParseResult::Exists) {
        // One leftover matrix or translation beside the Lie vector is enough to refuse the
        // element, since nothing says which pose would be the right one.
        if (hasRotation || hasTranslation) {
            AR_LOG_ERROR("Stereo calibration given twice in config--only specify either Lie element or [rotation and "
                         "translation]");
            AR_ASSERT(0);
            return false;
        }
        extrinsics = SE3::exp(lie);
        return true;
    }
    if (!hasRotation || !hasTranslation) {
        AR_LOG_ERROR("Incomplete stereo calibration in config--no extrinsics (SFConfig.Rig.stereoRig)");
        AR_ASSERT(0);
        return false;
    }
    // R^T R - I, element by element, in single precision.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            float d = 0.0f;
            // Dot product of columns i and j: it should be 1 on the diagonal and 0 elsewhere. A
            // column of length 1.0001 gives 1.0002 - 1 = 0.0002, which is over the limit of
            // 0.0001, so saved matrices need enough digits. The negated comparison also refuses
            // NaN.
            for (int k = 0; k < 3; ++k) d += rotation(k, i) * rotation(k, j);
            if (i == j) d -= 1.0f;
            if (!(std::fabs(d) < 0.0001f)) {
                AR_LOG_ERROR("Stereo calibration is not a 3x3 rotation matrix");
                AR_ASSERT(0);
                return false;
            }
        }
    // Orthonormal with determinant -1 is a mirror, not a rig pose.
    if (!(AR::Math::determinant(rotation) > 0.0f)) {
        AR_LOG_ERROR("Stereo calibration is not a 3x3 rotation matrix");
        AR_ASSERT(0);
        return false;
    }
    extrinsics = SE3(AR::Math::SO3<P>(AR::Math::Matrix<P, 3, 3>(rotation)), AR::Math::Vector<P, 3>(translation));
    return true;
}

// The element is optional, but its attributes are not: one missing or malformed value out of the
// eight fails the load. Values are collected locally first, so captureDetails stays unchanged on
// failure.
template <class P>
bool FullStereoCameraCalibration<P>::loadCaptureDetails(const AR::Common::ConfigNode& cameraNode,
                                                        CaptureDetails& captureDetails) {
    const AR::Common::ConfigNode* node = cameraNode.getChild("CaptureDetails");
    if (!node) return true;
    // The order here has to match the aggregate initialisation below, which picks the values by
    // index.
    const char* names[8] = {"nativeSensorWidth", "nativeSensorHeight", "cropL", "cropR",
                            "cropT",             "cropB",              "binningH", "binningV"};
    int32_t values[8] = {};
    for (int i = 0; i < 8; ++i)
        if (node->ifExistsGetDescendentAttribute(names[i], values[i], nullptr) != ParseResult::Exists) return false;
    captureDetails = {{values[0], values[1]}, values[2], values[3], values[4], values[5], values[6], values[7]};
    return true;
}

// Without a TimeAlignment child, delta keeps the caller's preset. If the child is there, a
// readable delta is required.
template <class P>
bool FullStereoCameraCalibration<P>::loadTimeAlignment(const AR::Common::ConfigNode& cameraNode, double& delta) {
    const AR::Common::ConfigNode* node = cameraNode.getChild("TimeAlignment");
    if (!node) return true;
    return node->ifExistsGetDescendentAttribute("delta", delta, nullptr) == ParseResult::Exists;
}

namespace {

// The values of a "Rig" element that parse must be ones a real rig can have;
// the form checks stay with loadStereoExtrinsics.
template <class P>
bool rigValuesInRange(const AR::Common::ConfigNode& rig, const char* owner) {
    using Limits = CalibrationLimits;
    // Both spellings are checked, although the loader uses just one, so an out-of-range value is
    // refused under either key. Absent or malformed values are skipped and left to the loader.
    for (const char* key : {"stereoRig", "stereo_rig"}) {
        AR::Math::Vector<P, 6> lie;
        if (rig.ifExistsGetDescendentAttribute(key, lie, nullptr) != ParseResult::Exists) continue;
        // The first three values are bounded as an offset in metres and the last three as a
        // rotation vector, because the two halves have different units.
        const AR::Math::Vector<P, 3> u(lie[0], lie[1], lie[2]), w(lie[3], lie[4], lie[5]);
        if (!calibrationInRange(owner, key, u, -Limits::kMaxOffsetMetres, Limits::kMaxOffsetMetres, "m") ||
            !calibrationRotationVectorInRange(owner, key, w))
            return false;
    }
    AR::Math::Matrix33F rotation;
    if (rig.ifExistsGetDescendentAttribute("rowMajorRotationMat", rotation, nullptr) == ParseResult::Exists) {
        double values[9];
        // Row-major unpacking: i = 5 reads rotation(1, 2). Only finiteness is tested here;
        // orthonormality is left to loadStereoExtrinsics().
        for (int i = 0; i < 9; ++i) values[i] = double(rotation(i / 3, i % 3));
        if (!calibrationValuesFinite(owner, "rowMajorRotationMat", values, 9)) return false;
    }
    AR::Math::Vec3F translation;
    if (rig.ifExistsGetDescendentAttribute("translation", translation, nullptr) == ParseResult::Exists &&
        !calibrationInRange(owner, "translation", translation, -Limits::kMaxOffsetMetres, Limits::kMaxOffsetMetres,
                            "m"))
        return false;
    return true;
}

} // namespace

// Reads one Camera element, checks it and appends it to the rig. The identifier is settled first
// because the range messages name the camera. Returning false ends the whole load in
// loadCameraCalibFromDeviceConfig().
template <class P>
bool FullStereoCameraCalibration<P>::loadOneCamera(const AR::Common::ConfigNode& cameraNode, const SE3& reference,
                                                   const CamIds& camIds) {
    std::string camName;
    cameraNode.ifExistsGetDescendentAttribute("cam_name", camName, nullptr);
    // Number of cameras loaded so far, and so the slot this one will take. Unnamed cameras get
    // their identifier from it: with two already loaded, k = 2 selects the default identifier for
    // 2, or camIds[2].
    const size_t k = this->size();
    CamImageId camId;
    bool givenName = true;
    if (!camName.empty()) {
        camId = CamImageId(camName.c_str());
    } else if (camIds.empty()) {
        AR_LOG_WARNING("FullStereoCameraCalibration::loadOneCamera:  Use default camera name as the loaded camId.  "
                       "camIds.size:%zu",
                       size_t(0));
        camId = CamImageId::makeDefaultId(unsigned(k));
        // Records that the identifier was made up from the position, which turns off the duplicate
        // check further down.
        givenName = false;
    } else if (noCameraIdsProvided(camIds)) {
        for (uint32_t i = 0; i < camIds.size(); ++i)
            AR_LOG_DEBUG("FullStereoCameraCalibration::loadOneCamera:  camIds[%zu].name: %s", size_t(i),
                         std::string(camIds[i].getName()).c_str());
        AR_LOG_WARNING("FullStereoCameraCalibration::loadOneCamera:  Use default camera name as the loaded camId.  "
                       "camIds.size:%zu",
                       size_t(camIds.size()));
        camId = CamImageId::makeDefaultId(unsigned(k));
        givenName = false;
    } else {
        AR_LOG_WARNING("FullStereoCameraCalibration::loadOneCamera:  cam_name attribute not found.  Use camId "
                       "specified during track_6dof_init as id.");
        // More unnamed cameras than identifiers: the load fails as the final count check would.
        if (k >= camIds.size()) {
            AR_LOG_ERROR("Incorrect number of cameras loaded:  loaded: %zu  camIds size: %zu", k + 1,
                         size_t(camIds.size()));
            return false;
        }
        // Position in the list decides here, so unnamed elements must appear in the file in the
        // same order as the caller's identifiers.
        camId = camIds[uint32_t(k)];
    }
    AR_LOG_DEBUG("FullStereoCameraCalibration::loadOneCamera:  Loading camera calibration from config file (name %s)",
                 std::string(camId.getName()).c_str());

    AR::Math::Vec2I size;
    AR::Math::Vector<P, 2> focal, principalPoint;
    const bool hasSize = cameraNode.ifExistsGetDescendentAttribute("Calibration.size", size, nullptr) ==
                         ParseResult::Exists;
    const bool hasFocal = cameraNode.ifExistsGetDescendentAttribute("Calibration.focal_length", focal, nullptr) ==
                          ParseResult::Exists;
    const bool hasPrincipal = cameraNode.ifExistsGetDescendentAttribute("Calibration.principal_point", principalPoint,
                                                                        nullptr) == ParseResult::Exists;
    // These three have no default; the image size, focal length and principal point are needed by
    // both distortion formats below.
    if (!hasSize || !hasFocal || !hasPrincipal) {
        AR_LOG_ERROR("Can't find camera calibration detail attributes");
        return false;
    }
    using Limits = CalibrationLimits;
    const std::string owner = "camera " + std::string(camId.getName());
    // Range checks come before the model is built, so makeModel() and initIntrinsics() receive
    // bounded sizes and focal lengths.
    if (!calibrationInRange(owner.c_str(), "Calibration.size", size, 1.0, Limits::kMaxImageSizePx, "pixels") ||
        !calibrationInRange(owner.c_str(), "Calibration.focal_length", focal, Limits::kMinFocalLengthPx,
                            Limits::kMaxFocalLengthPx, "pixels") ||
        !calibrationInRange(owner.c_str(), "Calibration.principal_point", principalPoint, 0.0,
                            Limits::kMaxPrincipalPointPx, "pixels"))
        return false;

    CamModel::CameraModel<P> model;
    AR::Math::Vector<P, 6> radial;
    const ParseResult radialRead = cameraNode.ifExistsGetDescendentAttribute("Calibration.radial_distortion", radial,
                                                                             nullptr);
    if (radialRead == ParseResult::ParseError) return false;
    // The presence of radial_distortion selects the newer format, which names its model
    // explicitly. That name must match one known to radialDistortionModelStringToEnum(), or the
    // load fails.
    if (radialRead == ParseResult::Exists) {
        std::string modelName;
        cameraNode.ifExistsGetDescendentAttribute("Calibration.model", modelName, nullptr);
        DistortionModel distortionModel = LINEAR;
        if (!radialDistortionModelStringToEnum(modelName, distortionModel)) return false;
        // Tangential distortion may be left out and then counts as zero; only a malformed value is
        // an error.
        AR::Math::Vector<P, 2> tangential = AR::Math::ZeroVector;
        if (cameraNode.ifExistsGetDescendentAttribute("Calibration.tangential_distortion", tangential, nullptr) ==
            ParseResult::ParseError)
            return false;
        if (!calibrationFinite(owner.c_str(), "Calibration.radial_distortion", radial) ||
            !calibrationFinite(owner.c_str(), "Calibration.tangential_distortion", tangential))
            return false;
        model = Camera<P>::makeModel(AR::Math::Vector<P, 2>(P(size[0]), P(size[1])), focal, principalPoint, radial,
                                     tangential, distortionModel);
    } else {
        AR_LOG_DEBUG("Loading old combined 8D radial+tangential distortion.");
        AR::Math::Vector<P, 8> combined;
        if (cameraNode.ifExistsGetDescendentAttribute("Calibration.radial_distortion_8", combined, nullptr) !=
            ParseResult::Exists) {
            AR::Math::Vector<P, 4> four;
            if (cameraNode.ifExistsGetDescendentAttribute("Calibration.radial_distortion_4", four, nullptr) !=
                ParseResult::Exists) {
                AR_LOG_ERROR("None of radial_distortion, radial_distortion_8, or radial_distortion_4 found");
                return false;
            }
            // The four-value form is the start of the eight-value one, padded with zeros. With
            // values 4 to 7 at zero, initIntrinsics() can then choose only the four-parameter
            // fish-eye, two-parameter radial, one-parameter fish-eye or linear model.
            combined = AR::Math::ZeroVector;
            for (int i = 0; i < 4; ++i) combined[i] = four[i];
        }
        bool fishEye = false;
        if (cameraNode.ifExistsGetDescendentAttribute("Calibration.fish_eye", fishEye, nullptr) ==
            ParseResult::ParseError)
            return false;
        if (!calibrationFinite(owner.c_str(), "Calibration.radial_distortion_8", combined)) return false;
        model = initIntrinsics(combined, fishEye, size, focal, principalPoint);
    }

    bool isRollingShutter = false;
    P lineTime(0);
    // The presets above are what a camera without a RollingShutter element ends up with: no
    // correction and a line time of 0.
    if (!loadRollingShutterConfig(cameraNode, isRollingShutter, lineTime)) return false;
    const double lineTimes[1] = {double(lineTime)};
    if (!calibrationValuesInRange(owner.c_str(), "RollingShutter.linetime", lineTimes, 1, 0.0,
                                  Limits::kMaxLineTimeSeconds, "s"))
        return false;

    SE3 extrinsics;
    const AR::Common::ConfigNode* rig = cameraNode.getChild("Rig");
    // Out-of-range values end the load even for the first camera, which would
    // otherwise take the identity for a rejected "Rig".
    if (rig && !rigValuesInRange<P>(*rig, owner.c_str())) return false;
    if (!(rig && loadStereoExtrinsics(*rig, extrinsics))) {
        // Only the first camera may do without a pose; it takes the identity and serves as the
        // origin of the rig. Later cameras have to be placed relative to it, so for them a missing
        // pose is an error.
        if (!this->empty()) {
            AR_LOG_ERROR("no extrinsics (SFConfig.Rig.stereo_rig or rotation/translation)");
            AR_ASSERT(0);
            return false;
        }
        extrinsics = SE3();
    }

    // Value-initialised to zeros, which is what a camera without a CaptureDetails element keeps.
    CaptureDetails captureDetails{};
    if (!loadCaptureDetails(cameraNode, captureDetails)) {
        AR_LOG_ERROR("Failed to read CaptureDetails tag. All attributes are required.");
        return false;
    }
    double delta = 0.0;
    if (!loadTimeAlignment(cameraNode, delta)) return false;
    const double deltas[1] = {delta};
    if (!calibrationValuesInRange(owner.c_str(), "TimeAlignment.delta", deltas, 1, -Limits::kMaxTimeOffsetSeconds,
                                  Limits::kMaxTimeOffsetSeconds, "s"))
        return false;

    // Two elements with the same cam_name would make lookups by identifier ambiguous, so the
    // second one ends the load. Identifiers taken from the caller's list are checked as well.
    if (givenName && holds(camId)) {
        AR_LOG_ERROR("Camera %s is already initialized--is there a duplicate id in the config file?",
                     std::string(camId.getName()).c_str());
        AR_ASSERT(0);
        return false;
    }
    // A seventh camera is refused by the container (logged) and ends the load.
    if (this->size() >= Base::MAX_SIZE) {
        this->resize(this->size() + 1);
        return false;
    }
    // The container grows only after parsing and checking are done, so a camera refused above
    // leaves no half-filled slot behind.
    this->resize(this->size() + 1);
    this->back() = FullCamera<P>(); // a reused slot must not keep an earlier camera's state
    // The file gives poses in its own rig frame; multiplying by the inverse reference re-expresses
    // them in the caller's frame, as toIdl() does for records.
    return this->back().init(model, extrinsics * reference.inverse(), camId, isRollingShutter, lineTime,
                             captureDetails, delta);
}

// Loads the rig from a device element in three steps: decide which Camera children to take, load
// each through loadOneCamera(), then check the result as a whole. Expects an object whose origin
// is still UNKNOWN. On failure the cameras loaded so far remain in the rig, so a false return
// means its content must not be used.
template <class P>
bool FullStereoCameraCalibration<P>::loadCameraCalibFromDeviceConfig(const AR::Common::ConfigNode& deviceNode,
                                                                     const SE3& reference, const CamIds& camIds) {
    const CalibrationInfo& origin = info;
    AR_ASSERT(origin.getOrigin() == CalibrationInfo::UNKNOWN);
    // Set before anything is read, so the origin reads EXT_CALIB even if the load fails later.
    info = CalibrationInfo(CalibrationInfo::EXT_CALIB, 0);
    AR_LOG_INFO("deviceNode.getName '%s',  deviceNode.getNumChildren %zu", deviceNode.getName().c_str(),
                deviceNode.getNumChildren());
    deviceNode.ifExistsGetDescendentAttribute("deviceUID", deviceUID, nullptr);
    if (camIds.empty())
        AR_LOG_WARNING("Tracking camera ids not specified (camIds.size: %zu).  Use the camera calibration from the "
                       "beginning of calibration file.",
                       size_t(0));

    bool takeAll = false;
    if (noCameraIdsProvided(camIds)) {
        const AR::Common::ConfigNode* first = deviceNode.getChildAt(0);
        // Without real identifiers, the first child shows which style the file uses. If it has no
        // cam_name there is nothing to match against, so the Camera children are all taken. A
        // named first child keeps the match by name in force.
        takeAll = !first || !first->doesAttributeExists("cam_name");
    }
    for (size_t i = 0; i < deviceNode.getNumChildren(); ++i) {
        const AR::Common::ConfigNode& child = *deviceNode.getChildAt(i);
        if (child.getName() != "Camera") continue;
        // An unnamed camera is taken in any case, since it cannot be compared by name;
        // loadOneCamera() gives it an identifier by position. Named cameras outside the caller's
        // list are skipped without an error.
        bool taken = takeAll || camIds.empty() || !child.doesAttributeExists("cam_name");
        if (!taken) {
            const std::string& name = child.getAttributeAsString("cam_name");
            for (const CamImageId& id : camIds)
                if (id.getName() == name) taken = true;
        }
        if (taken && !loadOneCamera(child, reference, camIds)) return false;
    }

    if (this->empty()) {
        AR_LOG_ERROR("No cameras loaded from config under element '%s'", deviceNode.getName().c_str());
        return false;
    }
    int atOrigin = 0;
    for (uint32_t i = 0; i < this->size(); ++i) {
        const FullCamera<P>& cam = this->at(i);
        if (!cam.isInitialized()) {
            AR_LOG_ERROR("Camera with id %zu not initialized (not loaded from in the config file)", size_t(i));
            AR_ASSERT(0);
            return false;
        }
        // Exact zero is intended: it finds translations that were left unset, not cameras that are
        // merely close together.
        if (AR::Math::sqrLength(cam.getCamReferenceToLocal().translation()) == P(0)) ++atOrigin;
    }
    // One camera at the origin is normal, as the first may define the rig frame. A second one
    // means that at least one pose is missing, and two cameras at the same point give no stereo
    // baseline.
    if (atOrigin > 1) {
        AR_LOG_ERROR("%d/%zu cameras have no stereo extrinsic calibration (they're all at 0,0,0)", atOrigin,
                     size_t(this->size()));
        AR_ASSERT(0);
        return false;
    }
    // Catches requested cameras that the file lacks: asking for left and right from a file holding
    // only left loads one camera against two identifiers.
    if (!camIds.empty() && this->size() != camIds.size()) {
        AR_LOG_ERROR("Incorrect number of cameras loaded:  loaded: %zu  camIds size: %zu", size_t(this->size()),
                     size_t(camIds.size()));
        AR_ASSERT(0);
        return false;
    }
    return true;
}

// ---- saving ----------------------------------------------------------------

template <class P>
void FullStereoCameraCalibration<P>::saveCalibration(AR::Common::TiXmlElement* deviceConfig, bool lieForm,
                                                     bool nameAndIndex, typename Camera<P>::XMLFormat format) const {
    AR_ASSERT(deviceConfig);
    AR_ASSERT(isInitialized());
    if (!deviceConfig) return;
    for (uint32_t i = 0; i < this->size(); ++i)
        deviceConfig->LinkEndChild(this->at(i).toXMLNode(lieForm, format, nameAndIndex, int(i)));
}

// Writes a complete document whose root plays the part of the device element on loading. The
// return value is that of the XML writer.
template <class P>
bool FullStereoCameraCalibration<P>::saveCalibration(const std::string& filename) const {
    AR_ASSERT(isInitialized());
    AR_ASSERT(filename.length() > 0);
    TiXmlDocument document;
    document.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto* root = new TiXmlElement("DeviceConfiguration");
    document.LinkEndChild(root);
    // Uses the matrix and translation form of the pose and leaves out the extra name and id
    // attributes; the names still go into cam_name where they are not default ones.
    saveCalibration(root, false, false, Camera<P>::CURRENT_FORMAT);
    AR_LOG_DEBUG("Saving camera calibration to %s", filename.c_str());
    return AR::Common::XML::save(document, filename.c_str());
}

// The member templates are defined in this source file, so other units can link only against the
// instances listed here. Supporting another scalar type means adding its lines.
template class FullCamera<float>;
template class FullCamera<double>;
template class FullStereoCameraCalibration<float>;
template class FullStereoCameraCalibration<double>;

} // namespace CV
} // namespace AR
