#include "FileMap/FMapData.h"

#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Quaternion.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace FileMap {

namespace {

constexpr size_t kRawIdLength = 16;
constexpr size_t kPairIdLength = 32;
constexpr size_t kTextIdLength = 36;
// FMap -> SourceMap -> Keyframe -> PgmImage is the deepest path (4); the rest is slack.
constexpr flatbuffers::uoffset_t kMaxDepth = 8;

bool finite(double v) {
    return std::isfinite(static_cast<float>(v));
}

bool hasLength(const flatbuffers::String* s, size_t length) {
    return s && s->size() == length;
}

// 8-4-4-4-12 hexadecimal digits. Writers make lower case; the UUID's parser
// reads either, so an upper-case id is not lost.
bool isUuidText(const std::string& s) {
    if (s.size() != kTextIdLength)
        return false;
    for (size_t i = 0; i < kTextIdLength; ++i) {
        const char c = s[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

bool isUuidText(const flatbuffers::String* s) {
    return hasLength(s, kTextIdLength) && isUuidText(std::string(s->c_str(), s->size()));
}

bool checkVec2f(const FileMap::Vec2f* v) {
    return v && std::isfinite(v->x()) && std::isfinite(v->y());
}

// The pixels a reader may take from an image record: width x height when the
// vector holds them all, else none.
uint64_t usablePixels(const FileMap::PgmImage* image) {
    if (!image || !image->pixels())
        return 0;
    const uint64_t n = uint64_t(image->width()) * image->height();
    return n <= image->pixels()->size() ? n : 0;
}

bool checkImage(const FileMap::PgmImage* image) {
    constexpr uint32_t kMaxSide = uint32_t(std::numeric_limits<int32_t>::max());
    return image && image->pixels() && image->width() <= kMaxSide && image->height() <= kMaxSide &&
           uint64_t(image->width()) * image->height() <= image->pixels()->size();
}

// The secondary keyframe ids the groups name, each group's list counted at
// each group, as the verifier and the loader walk them; stops once past
// bound. Groups may share one list, so this may exceed what the document
// holds, and walking them would cost the square of the document's size.
// Checks only what the count reads (the full verification follows); a
// document this cannot read counts 0.
uint64_t secondaryIdsNamed(const std::vector<uint8_t>& buffer, uint64_t bound) {
    using Table = flatbuffers::Table;
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return 0;
    flatbuffers::Verifier v(buffer.data(), buffer.size(), kMaxDepth, flatbuffers::uoffset_t(buffer.size() / 4));
    const flatbuffers::uoffset_t rootOffset = v.VerifyOffset(size_t(0));
    if (!rootOffset)
        return 0;
    const Table* root = reinterpret_cast<const Table*>(buffer.data() + rootOffset);
    if (!v.VerifyTableStart(reinterpret_cast<const uint8_t*>(root)) ||
        !root->VerifyOffset(v, FileMap::FMap::VT_SOURCEMAP))
        return 0;
    const Table* sourceMap = root->GetPointer<const Table*>(FileMap::FMap::VT_SOURCEMAP);
    if (!sourceMap || !v.VerifyTableStart(reinterpret_cast<const uint8_t*>(sourceMap)) ||
        !sourceMap->VerifyOffset(v, FileMap::SourceMap::VT_PRIMARYANDSECONDARYKEYFRAMEGROUPS))
        return 0;
    const auto* groups = sourceMap->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<Table>>*>(
        FileMap::SourceMap::VT_PRIMARYANDSECONDARYKEYFRAMEGROUPS);
    if (!groups || !v.VerifyVector(groups))
        return 0;
    uint64_t named = 0;
    for (flatbuffers::uoffset_t i = 0; i < groups->size() && named <= bound; ++i) {
        const Table* group = groups->Get(i);
        if (!v.VerifyTableStart(reinterpret_cast<const uint8_t*>(group)) ||
            !group->VerifyOffset(v, FileMap::PrimaryAndSecondaryKeyframeGroup::VT_SECONDARYKEYFRAMEIDS))
            return 0;
        const auto* ids = group->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>*>(
            FileMap::PrimaryAndSecondaryKeyframeGroup::VT_SECONDARYKEYFRAMEIDS);
        if (ids && !v.VerifyVector(ids))
            return 0;
        named += ids ? ids->size() : 0;
        v.EndTable();
    }
    return named;
}

// Unshared, every id takes at least its 4-byte offset in a list.
bool secondaryListsFit(const std::vector<uint8_t>& buffer) {
    const uint64_t bound = buffer.size() / sizeof(flatbuffers::uoffset_t);
    return secondaryIdsNamed(buffer, bound) <= bound;
}

// The FlatBuffers verifier over the whole document. Every table takes at
// least 4 bytes, so more visits than size / 4 means shared tables that would
// multiply a reader's work.
bool verifiesAsFMap(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return false;
    flatbuffers::Verifier verifier(buffer.data(), buffer.size(), kMaxDepth, flatbuffers::uoffset_t(buffer.size() / 4));
    return verifier.VerifyBuffer<FileMap::FMap>(nullptr);
}

} // namespace

FMapData::FMapData() : mBuilder(1024) {}

FMapData::FMapData(const void* srcFmapBuffer, size_t size) : mBuilder(1024) {
    AR_ASSERT(srcFmapBuffer != nullptr);
    std::lock_guard<std::mutex> lock(mMutex);
    if (srcFmapBuffer) {
        const uint8_t* bytes = static_cast<const uint8_t*>(srcFmapBuffer);
        mBuffer.assign(bytes, bytes + size);
    }
    AR_ASSERT(this->isValid());
}

FMapData::~FMapData() = default;

bool FMapData::isVerified() const {
    // The shared lists first: the verifier's walk is what they would make quadratic.
    return secondaryListsFit(mBuffer) && verifiesAsFMap(mBuffer);
}

bool FMapData::isValid() const {
    if (mBuffer.empty()) {
        AR_LOG_ERROR("FMapData::isValid(): Sourcemap data not valid.");
        return false;
    }
    if (!secondaryListsFit(mBuffer)) {
        AR_LOG_ERROR("FMapData::isValid(): keyframe groups name more secondary keyframe ids than the %zu bytes of the "
                     "fmap can hold.",
                     mBuffer.size());
        return false;
    }
    if (!verifiesAsFMap(mBuffer)) {
        AR_LOG_ERROR("FMapData::isValid(): fmap data failed verification (%zu bytes).", mBuffer.size());
        return false;
    }
    const FileMap::FMap* fmap = getFMap();
    if (!fmap->sourceMap() || !validateSourceMap(fmap->sourceMap())) {
        AR_LOG_ERROR("FMapData::isValid(): Sourcemap data not valid.");
        return false;
    }
    if (!fmap->anchorData()) {
        AR_LOG_ERROR("FMapData::isValid(): anchorData doesn't exist in fmap.");
        return false;
    }
    // Keyframes may share one image table; a reader copies each image, so the
    // pixels it would take are bounded by the document itself.
    uint64_t pixels = 0;
    for (const FileMap::Keyframe* keyframe : *fmap->sourceMap()->keyframes())
        pixels += usablePixels(keyframe->image());
    if (pixels > mBuffer.size()) {
        AR_LOG_ERROR("FMapData::isValid(): keyframe images hold %llu pixels, more than the %zu bytes of the fmap.",
                     static_cast<unsigned long long>(pixels), mBuffer.size());
        return false;
    }
    return true;
}

bool FMapData::validateSourceMap(const FileMap::SourceMap* sMap) const {
    if (!sMap) {
        AR_LOG_ERROR("validateSourceMap: sMap is null");
        return false;
    }
    if (!sMap->keyframes()) {
        AR_LOG_ERROR("validateSourceMap: sMap->keyframes returned nullptr");
        return false;
    }
    if (!sMap->mapPoints()) {
        AR_LOG_ERROR("validateSourceMap: sMap->mapPoints returned nullptr");
        return false;
    }
    if (!sMap->observations()) {
        AR_LOG_ERROR("validateSourceMap: sMap->observations returned nullptr");
        return false;
    }
    if (!sMap->primaryAndSecondaryKeyframeGroups()) {
        AR_LOG_ERROR("validateSourceMap: sMap->primaryAndSecondaryKeyframeGroups returned nullptr");
        return false;
    }
    return true;
}

void FMapData::updateBuffer() {
    // A finished builder cannot take a second root; the first document stays.
    if (mFinished) {
        AR_LOG_ERROR("FMapData::updateBuffer: the fmap document is already finished.");
        return;
    }
    const auto root = FileMap::CreateFMap(mBuilder, 1, mCameraData, mAnchorData, mSourceMap, mDeviceId);
    mBuilder.Finish(root, nullptr);
    mFinished = true;
    std::lock_guard<std::mutex> lock(mMutex);
    mBuffer.assign(mBuilder.GetBufferPointer(), mBuilder.GetBufferPointer() + mBuilder.GetSize());
    AR_ASSERT(this->isValid());
}

const FileMap::FMap* FMapData::getFMap() const {
    if (mBuffer.size() < sizeof(flatbuffers::uoffset_t))
        return nullptr;
    return flatbuffers::GetRoot<FileMap::FMap>(mBuffer.data());
}

int FMapData::numAnchors() const {
    const FileMap::FMap* fmap = getFMap();
    const auto* anchors = fmap && fmap->anchorData() ? fmap->anchorData()->anchors() : nullptr;
    return anchors ? int(anchors->size()) : 0;
}

std::optional<AR::Common::UUID> FMapData::anchorId(int index) const {
    if (index < 0 || index >= numAnchors())
        return std::nullopt;
    const flatbuffers::String* key = getFMap()->anchorData()->anchors()->Get(flatbuffers::uoffset_t(index))->id();
    const std::string text = key ? std::string(key->c_str()) : std::string();
    if (!isUuidText(text))
        return std::nullopt;
    return AR::Common::UUID(text);
}

void FMapData::setDeviceId(const std::string& deviceId) {
    mDeviceId = mBuilder.CreateString(deviceId);
}

std::string FMapData::getDeviceId() const {
    if (!isVerified())
        return std::string();
    const flatbuffers::String* id = getFMap()->deviceId();
    return id ? id->str() : std::string();
}

AR::Common::Path FMapData::mapFilePath(const AR::Common::Path& path) {
    if (AR::Common::FileSystem::isDirectory(path))
        return AR::Common::Path(path.getString() + "/" + "map.fmap");
    return path;
}

bool FMapData::loadFMapFile(const AR::Common::Path& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    const AR::Common::Path file = mapFilePath(path);
    AR::Common::InFile* in = AR::Common::FileSystem::getInstance().openFileForReading(file, 0, 0);
    if (!in) {
        AR_LOG_ERROR("FMapData::loadFMapFile: Error opening %s", file.c_str());
        return false;
    }
    const uint32_t length = in->getSize();
    AR_LOG_DEBUG("FMapData::loadFMapFile: %s found.  size:%u", file.c_str(), length);
    // No document is this long: no buffer of its length is made for it, and
    // the buffer held stays.
    if (length >= FLATBUFFERS_MAX_BUFFER_SIZE) {
        in->close();
        AR::Common::InFile::destroy(in);
        AR_LOG_ERROR("FMapData::loadFMapFile failed: %s holds %u bytes, more than any fmap.", file.c_str(), length);
        return false;
    }
    in->setPosition(0);
    mBuffer.resize(length);
    // A short read keeps what arrived; the check below decides.
    const uint32_t got = length ? in->read(mBuffer.data(), length) : 0;
    mBuffer.resize(got);
    in->close();
    AR::Common::InFile::destroy(in);
    if (!isValid()) {
        AR_LOG_ERROR("FMapData::loadFMapFile failed: invalid fmap data.  fmapData.size():%zu", mBuffer.size());
        return false;
    }
    AR_LOG_DEBUG("FMapData::loadFMapFile: %s done.  #kf:%u", file.c_str(),
                 getFMap()->sourceMap()->keyframes()->size());
    return true;
}

bool FMapData::saveFMapFile(const AR::Common::Path& path, bool saveKeyframeImages) {
    AR_LOG_DEBUG("FMapData::saveFMapFile  mapPath: %s", path.c_str());
    if (mBuffer.empty()) {
        AR_LOG_ERROR("FMapData contains no data loaded from file or read from SourceMap.");
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    const AR::Common::Path file = mapFilePath(path);
    AR::Common::OutFile* out = AR::Common::FileSystem::getInstance().openFileForWriting(file, 2);
    if (!out) {
        AR_LOG_ERROR("FMapData::saveFMapData: Error opening %s", file.c_str());
        return false;
    }
    const uint32_t written = out->write(mBuffer.data(), uint32_t(mBuffer.size()));
    AR::Common::OutFile::destroy(out);
    if (written != mBuffer.size()) {
        AR_LOG_ERROR("FMapData::saveFMapData: Error saving %s", file.c_str());
        return false;
    }
    if (!saveKeyframeImages)
        return true;
    // The images are walked through the document, so it must be one.
    if (!isValid())
        return false;
    bool allWritten = true;
    for (const FileMap::Keyframe* keyframe : *getFMap()->sourceMap()->keyframes()) {
        if (!checkKeyframe(keyframe)) {
            allWritten = false;
            continue;
        }
        const AR::Common::UUID id(keyframe->id()->str());
        const AR::Common::Path imagePath(path.getString() + "/" + id.str() + ".pgm");
        const FileMap::PgmImage* image = keyframe->image();
        const AR::Math::Vec2I size(int(image->width()), int(image->height()));
        AR::CV::Image<const unsigned char> view;
        view.setView(image->pixels()->data(), size, size(0), size(1));
        if (!AR::CV::ImageIO::writePGM(imagePath, view, false)) {
            AR_LOG_ERROR("FMapData::saveFMapData: Error writing image %s", imagePath.c_str());
            return false;
        }
    }
    return allWritten;
}

SLAM::Pose FMapData::deserializePose(const FileMap::Pose& pose) {
    float x = float(pose.qx()), y = float(pose.qy()), z = float(pose.qz()), w = float(pose.qw());
    const float inv = 1.0f / std::sqrt(x * x + y * y + z * z + w * w);
    x *= inv;
    y *= inv;
    z *= inv;
    w *= inv;
    AR::Math::Matrix<float, 3, 3> r;
    AR::Math::Quaternion<float>(x, y, z, w).toMatrix(r);
    // The rotation's constructor takes the one orthonormalisation step.
    return SLAM::Pose(AR::Math::SO3<float>(r),
                      AR::Math::Vector<float, 3>(float(pose.tx()), float(pose.ty()), float(pose.tz())));
}

FileMap::Pose FMapData::serializePose(const SLAM::Pose& pose) {
    const AR::Math::Quaternion<float> q(pose.rotation().matrix());
    const AR::Math::Vector<float, 3>& t = pose.translation();
    return FileMap::Pose(q.x, q.y, q.z, q.w, t[0], t[1], t[2]);
}

SLAM::FullCameraPtr FMapData::getCameraCalibration(const FileMap::Camera* camera) {
    if (!camera || !camera->intrinsics()) {
        AR_LOG_ERROR("FMapData::getCameraCalibration: camera record without intrinsics.");
        return nullptr;
    }
    const FileMap::Intrinsics& in = *camera->intrinsics();
    if (in.distortionModel() > 5) {
        AR_LOG_ERROR("FMapData::getCameraCalibration: un-supported distortion model: %d", int(in.distortionModel()));
        AR_ASSERT(false);
        return nullptr;
    }
    if (!checkCamera(camera))
        return nullptr;
    CamModel::CameraModel<float> model;
    model.mSize = {float(in.width()), float(in.height())};
    model.mPrincipalPoint = {float(in.cx()), float(in.cy())};
    model.mFocalLength = {float(in.fx()), float(in.fy())};
    model.mRadialCoeffs = {float(in.k1()), float(in.k2()), float(in.k3()),
                           float(in.k4()), float(in.k5()), float(in.k6())};
    model.mTangentialCoeffs = {float(in.p1()), float(in.p2())};
    model.mModel = AR::CV::DistortionModel(in.distortionModel());
    model.mDistortionLimit = 625.0f;
    model.mUndistortionLimit = 625.0f;
    model.setupValidDistortionRange(180.0f);

    const SLAM::Pose pose = deserializePose(*camera->pose());
    auto full = std::make_shared<AR::CV::FullCamera<float>>(AR::CV::CamImageId());
    const AR::CV::CamImageId camId(camera->name()->c_str());
    const CaptureDetails noCaptureDetails{};
    if (!full->init(model, pose, camId, false, 0.0f, noCaptureDetails, 0.0)) {
        AR_LOG_ERROR("FMapData::getCameraCalibration(): Failed to init fullcamera from loaded fmap.");
        return nullptr;
    }
    return full;
}

bool FMapData::exists(const AR::Common::Path& path) {
    return AR::Common::FileSystem::doesFileExist(mapFilePath(path));
}

std::optional<AR::Common::UUID> FMapData::getAnchorId(const AR::Common::Path& path) {
    if (!exists(path))
        return std::nullopt;
    FMapData data;
    if (!data.loadFMapFile(path)) {
        AR_LOG_ERROR("FMapData::getAnchorId failed.  Failed loading fmap file (%s)", path.c_str());
        return std::nullopt;
    }
    const int count = data.numAnchors();
    if (count != 1) {
        AR_LOG_ERROR("FMapData::getAnchorId failed.  fmap (%s) has %d anchors.", path.c_str(), count);
        return std::nullopt;
    }
    const flatbuffers::String* id = data.getFMap()->anchorData()->anchors()->Get(0)->id();
    if (!isUuidText(id)) {
        AR_LOG_ERROR("FMapData::getAnchorId failed.  fmap (%s): anchor id is not a UUID text.", path.c_str());
        return std::nullopt;
    }
    return AR::Common::UUID(id->str());
}

bool FMapData::checkPose(const FileMap::Pose* pose) {
    if (!pose)
        return false;
    const float x = float(pose->qx()), y = float(pose->qy()), z = float(pose->qz()), w = float(pose->qw());
    const float n2 = x * x + y * y + z * z + w * w;
    return std::isfinite(n2) && n2 > 0.0f && std::isfinite(1.0f / std::sqrt(n2)) && finite(pose->tx()) &&
           finite(pose->ty()) && finite(pose->tz());
}

bool FMapData::checkCamera(const FileMap::Camera* camera) {
    const FileMap::Intrinsics* in = camera ? camera->intrinsics() : nullptr;
    bool ok = camera && camera->name() && in && in->distortionModel() <= 5 && checkPose(camera->pose());
    if (ok)
        for (double v : {in->cx(), in->cy(), in->fx(), in->fy(), in->k1(), in->k2(), in->k3(), in->k4(), in->k5(),
                         in->k6(), in->p1(), in->p2()})
            ok = ok && finite(v);
    if (!ok)
        AR_LOG_ERROR("FMapData: camera record left out (name, intrinsics or pose missing or not finite).");
    return ok;
}

bool FMapData::checkAnchor(const FileMap::Anchor* anchor) {
    const bool ok = anchor && isUuidText(anchor->id()) && hasLength(anchor->referenceKeyframeId(), kRawIdLength) &&
                    checkPose(anchor->pose()) && checkPose(anchor->poseInReferenceKeyframe());
    if (!ok)
        AR_LOG_ERROR("FMapData: anchor record left out (id, reference keyframe id or pose not valid).");
    return ok;
}

bool FMapData::checkMapPoint(const FileMap::MapPoint* mapPoint) {
    const FileMap::Vec3d* p = mapPoint ? mapPoint->position() : nullptr;
    const bool ok = mapPoint && hasLength(mapPoint->id(), kRawIdLength) && p && finite(p->x()) && finite(p->y()) &&
                    finite(p->z());
    if (!ok)
        AR_LOG_ERROR("FMapData: map point record left out (id or position not valid).");
    return ok;
}

bool FMapData::checkKeyframe(const FileMap::Keyframe* keyframe) {
    const bool ok = keyframe && hasLength(keyframe->id(), kRawIdLength) && checkPose(keyframe->pose()) &&
                    checkImage(keyframe->image());
    if (!ok)
        AR_LOG_ERROR("FMapData: keyframe record left out (id, pose or image not valid).");
    return ok;
}

bool FMapData::checkObservation(const FileMap::Observation* observation) {
    const bool ok = observation && hasLength(observation->id(), kPairIdLength) &&
                    checkVec2f(observation->location()) && checkVec2f(observation->correctedLocation());
    if (!ok)
        AR_LOG_ERROR("FMapData: observation record left out (id or locations not valid).");
    return ok;
}

bool FMapData::checkEdge(const FileMap::ConnectivityGraphEdge* edge) {
    const bool ok = edge && hasLength(edge->keyframeIds(), kPairIdLength);
    if (!ok)
        AR_LOG_ERROR("FMapData: connectivity graph edge left out (keyframe ids not valid).");
    return ok;
}

bool FMapData::checkKeyframeGroup(const FileMap::PrimaryAndSecondaryKeyframeGroup* group) {
    bool ok = group && hasLength(group->primaryKeyframeId(), kRawIdLength);
    if (ok && group->secondaryKeyframeIds())
        for (const flatbuffers::String* id : *group->secondaryKeyframeIds())
            ok = ok && hasLength(id, kRawIdLength);
    if (!ok)
        AR_LOG_ERROR("FMapData: keyframe group left out (keyframe ids not valid).");
    return ok;
}

} // namespace FileMap
