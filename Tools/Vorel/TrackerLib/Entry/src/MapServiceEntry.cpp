// The map and anchor service's entry functions. They take none of the entry
// layer's locks: the sensor-fusion object is held for the length of the call
// (deinit waits for the holds to end, and none is taken after it), and the
// back-end guards its map.
#include "EntryState.h"

#include "AR/Common/Logger.h"
#include "AR/Common/UUID.h"
#include "FileMap/FMapData.h"
#include "TrackerInterface/HeadTracker.h"
#include "VIO/SensorFusionCoreImpl.h"
#include "mapsvcCmd.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

using Hold = VIO::SensorFusionCoreImpl::ServiceHold;

// The tracker's front while a back-end exists, else null with the two lines.
TrackerInterface::HeadTracker* reachTracker(Hold& holder, const char* method) {
    // A query never creates the sensor-fusion object; it only finds the live one.
    holder = VIO::SensorFusionCoreImpl::holdForService();
    TrackerInterface::HeadTracker* front =
        (holder && holder.get()->hasBackEnd()) ? holder.get()->getHeadTracker() : nullptr;
    if (front == nullptr) {
        AR_LOG_ERROR("mapsvc_6dof: getSFCoreImpl failed.  sfCoreImpl hasn't been initialized.");
        holder.release();
        AR_LOG_ERROR("%s: Failed.  sfCoreImpl hasn't been initialized.", method);
    }
    return front;
}

// R - (R R^T - I) R / 2 (the rotation's one enforcing step) and the translation as given.
AR::Math::SE3<float> poseOf(const mapsvcCmd_location& loc) {
    AR::Math::Matrix<float, 3, 3> R;
    for (int i = 0; i < 9; ++i)
        R(i / 3, i % 3) = loc.rotation[i];
    return AR::Math::SE3<float>(AR::Math::SO3<float>(R),
                                AR::Math::Vector<float, 3>(loc.translation[0], loc.translation[1], loc.translation[2]));
}

// How far from R R^T = I a client's rotation may be for the one correction
// step to bring it to the rotation meant: float rounding leaves 1e-6, the
// identity scaled by 1.01 is 0.02 off; from further away the step lands
// elsewhere (diag(2, 2, 1) becomes a half turn) or nowhere.
constexpr float kRotationTolerance = 0.05f;

// Why a location is no pose an anchor may take (empty when it is one): every
// number finite, the translation within the map's extent, and the rotation a
// proper rotation within kRotationTolerance.
std::string locationProblem(const mapsvcCmd_location& loc) {
    char text[200];
    for (float v : loc.rotation)
        if (!std::isfinite(v))
            return "a rotation element is not finite";
    const double limit = FileMap::FMapData::kMaxCoordinate;
    for (float v : loc.translation)
        if (!(std::fabs(double(v)) <= limit)) {
            std::snprintf(text, sizeof text, "translation (%g, %g, %g) is not finite or beyond %g m",
                          double(loc.translation[0]), double(loc.translation[1]), double(loc.translation[2]), limit);
            return text;
        }
    // In double: a FLT_MAX element must not overflow into a pass.
    double R[3][3];
    for (int i = 0; i < 9; ++i)
        R[i / 3][i % 3] = double(loc.rotation[i]);
    double worst = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double d = (i == j) ? -1.0 : 0.0;
            for (int k = 0; k < 3; ++k)
                d += R[i][k] * R[j][k];
            worst = std::max(worst, std::fabs(d));
        }
    const double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) -
                       R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
                       R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
    if (!(worst <= double(kRotationTolerance)) || !(det > 0.0)) {
        std::snprintf(text, sizeof text, "the rotation is none (R R^T - I up to %g, determinant %g)", worst, det);
        return text;
    }
    return std::string();
}

// The image into the caller's buffer, or false (with the size it needs) when the buffer is too small.
bool copyOut(const FileMap::FMapData& image, uint8_t* buffer, int length, int* size, const char* method) {
    if (buffer == nullptr || length < 0 || size_t(length) < image.size()) {
        AR_LOG_ERROR("%s: Allocated fmap buffer (@%p, size:%d) can't hold fmap data (size: %d)", method,
                     static_cast<void*>(buffer), length, int(image.size()));
        *size = int(image.size());
        return false;
    }
    if (image.size() > 0)
        std::memcpy(buffer, image.addr(), image.size());
    *size = int(image.size());
    return true;
}

AR::Common::UUID uuidOf(const mapsvcCmd_anchor_id& id) {
    return AR::Common::UUID(std::string(id.uuid, strnlen(id.uuid, sizeof id.uuid)));
}

void writeId(const AR::Common::UUID& uuid, mapsvcCmd_anchor_id& id) {
    const std::string text = uuid.str();
    std::memcpy(id.uuid, text.data(), text.size() < sizeof id.uuid ? text.size() : sizeof id.uuid);
}

int keyframeCount(const FileMap::FMapData& image) {
    if (!image.isValid())
        return 0;
    const FileMap::SourceMap* map = image.getFMap()->sourceMap();
    return (map && map->keyframes()) ? int(map->keyframes()->size()) : 0;
}

int anchorCount(const FileMap::FMapData& image) {
    if (!image.isValid())
        return 0;
    const FileMap::AnchorData* anchors = image.getFMap()->anchorData();
    return (anchors && anchors->anchors()) ? int(anchors->anchors()->size()) : 0;
}

// The hash of an anchor list and the revision counter raised when it changes.
struct AnchorListRevision {
    std::mutex lock;
    int64_t lastHash = 0;
    uint32_t revision = 0;
};

AnchorListRevision& anchorListRevision() {
    static AnchorListRevision r;
    return r;
}

uint32_t mixHash(uint32_t h, uint32_t v) { return (h ^ v) * 435u; }

uint64_t littleEndian64(const unsigned char* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

} // namespace

// h = ((h XOR v) x 435) mod 2^32 over each entry's revision bytes and its UUID halves, sign-extended.
int64_t mapsvcAnchorListHash(const std::vector<VIO::AnchorPoint>& anchors) {
    uint32_t h = 0;
    for (const VIO::AnchorPoint& a : anchors) {
        for (int byte = 0; byte < 4; ++byte)
            h = mixHash(h, (a.revision >> (8 * byte)) & 0xffu);
        h = mixHash(h, uint32_t(littleEndian64(a.id.bytes)));
        h = mixHash(h, uint32_t(littleEndian64(a.id.bytes + 8)));
    }
    return int64_t(int32_t(h));
}

extern "C" {

int mapsvcCmd_open(const char* uri, remote_handle64*) {
    AR_LOG_DEBUG("mapsvcCmd_open: uri: %s", uri ? uri : "");
    return 0;
}

int mapsvcCmd_close(remote_handle64) { return 0; }

int mapsvcCmd_add_anchor(remote_handle64, int* successful, mapsvcCmd_anchor_id* anchor_id,
                         const mapsvcCmd_location* loc) {
    *successful = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_add_anchor");
    if (front == nullptr) {
        writeId(AR::Common::UUID::nilUUID, *anchor_id);
        return 0;
    }
    const std::string wrong = locationProblem(*loc);
    if (!wrong.empty()) {
        // Never handed to the back-end, so never in a map or a saved file.
        AR_LOG_ERROR("mapsvcCmd_add_anchor: Failed.  the location is no pose: %s", wrong.c_str()); // ours
        writeId(AR::Common::UUID::nilUUID, *anchor_id);
        return 0;
    }
    const AR::Common::UUID id = front->addAnchor(poseOf(*loc));
    if (id == AR::Common::UUID::nilUUID) {
        AR_LOG_ERROR("mapsvcCmd_add_anchor: Failed adding anchor.");
        return 0;
    }
    writeId(id, *anchor_id);
    AR_LOG_DEBUG("mapsvcCmd_add_anchor: anchor [%s] added.", id.str().c_str());
    *successful = 1;
    return 0;
}

int mapsvcCmd_remove_anchor(remote_handle64, int* successful, const mapsvcCmd_anchor_id* anchor_id) {
    *successful = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_remove_anchor");
    if (front == nullptr)
        return 0;
    *successful = front->removeAnchor(uuidOf(*anchor_id)) ? 1 : 0;
    AR_LOG_DEBUG("mapsvcCmd_remove_anchor: anchor [%.*s]  successful:%d", 36, anchor_id->uuid, *successful);
    return 0;
}

int mapsvcCmd_get_anchors(remote_handle64, int* successful, mapsvcCmd_anchordata* anchors) {
    *successful = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_get_anchors");
    if (front == nullptr)
        return 0;
    if (!AR_CHECK(anchors != nullptr))
        return 0;
    const std::vector<VIO::AnchorPoint> list = front->getAnchorData();
    const int64_t hash = mapsvcAnchorListHash(list);
    {
        AnchorListRevision& r = anchorListRevision();
        std::lock_guard<std::mutex> lock(r.lock);
        if (hash != r.lastHash) {
            r.lastHash = hash;
            ++r.revision;
        }
        anchors->revision = r.revision;
    }
    const size_t n = list.size() < 100 ? list.size() : 100;
    for (size_t i = 0; i < n; ++i) {
        mapsvcCmd_anchor& out = anchors->anchors[i];
        writeId(list[i].id, out.id);
        out.revision = list[i].revision;
        const auto& R = list[i].pose.rotation().matrix();
        for (int k = 0; k < 9; ++k)
            out.rotation[k] = R(k / 3, k % 3);
        for (int k = 0; k < 3; ++k)
            out.translation[k] = list[i].pose.translation()[k];
    }
    anchors->num_anchors = int32_t(n);
    AR_LOG_DEBUG("mapsvcCmd_get_anchors: %zu anchors returned", n);
    *successful = 1;
    return 0;
}

int mapsvcCmd_save_anchor(remote_handle64, int* successful, const mapsvcCmd_anchor_id* anchor_id,
                          uint8_t* fmap_buffer, int fmap_bufferLen, int* fmap_buffer_size) {
    *successful = 0;
    *fmap_buffer_size = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_save_anchor");
    if (front == nullptr)
        return 0;
    FileMap::FMapData image;
    *successful = front->saveAnchor(uuidOf(*anchor_id), image) ? 1 : 0;
    if (*successful && (image.size() == 0 || !image.isValid())) {
        AR_LOG_ERROR("mapsvcCmd_save_anchor: invalid fmapData");
        *successful = 0;
        return 0;
    }
    if (!*successful) {
        AR_LOG_ERROR("mapsvcCmd_save_anchor:  failed saving anchor (%.*s)", 36, anchor_id->uuid);
        return 0;
    }
    if (!copyOut(image, fmap_buffer, fmap_bufferLen, fmap_buffer_size, "mapsvcCmd_save_anchor")) {
        *successful = 0;
        return 0;
    }
    AR_LOG_DEBUG("mapsvcCmd_save_anchor:  anchor (%.*s) saved.  #anchors: %d  #keyframes: %d", 36, anchor_id->uuid,
                 anchorCount(image), keyframeCount(image));
    return 0;
}

int mapsvcCmd_load_anchor(remote_handle64, int* successful, const mapsvcCmd_anchor_id* anchor_id,
                          const uint8_t* fmap_buffer, int fmap_bufferLen, const mapsvcCmd_location* current_pose) {
    *successful = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_load_anchor");
    if (front == nullptr)
        return 0;
    const FileMap::FMapData image(fmap_buffer, fmap_buffer && fmap_bufferLen > 0 ? size_t(fmap_bufferLen) : 0);
    const int anchors = anchorCount(image);
    if (anchors != 1) {
        AR_LOG_ERROR("mapsvcCmd_load_anchor: Failed.  Incorrect number of anchors (%d) in fmap.", anchors);
        return 0;
    }
    *successful = front->loadAnchor(uuidOf(*anchor_id), image, poseOf(*current_pose)) ? 1 : 0;
    if (*successful)
        AR_LOG_DEBUG("mapsvcCmd_load_anchor:  anchor loaded  (anchorId: %.*s) (#keyframes: %d)", 36, anchor_id->uuid,
                     keyframeCount(image));
    else
        AR_LOG_ERROR("mapsvcCmd_load_anchor:  failed loading anchor (%.*s)", 36, anchor_id->uuid);
    return 0;
}

int mapsvcCmd_load_map(remote_handle64, int* successful, const uint8_t* fmap_buffer, int fmap_bufferLen) {
    *successful = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_load_map");
    if (front == nullptr)
        return 0;
    if (fmap_buffer == nullptr || fmap_bufferLen <= 0) {
        AR_LOG_ERROR("mapsvcCmd_load_map: Failed.  no map buffer (@%p, length %d)", // ours
                     static_cast<const void*>(fmap_buffer), fmap_bufferLen);
        return 0;
    }
    const FileMap::FMapData image(fmap_buffer, size_t(fmap_bufferLen));
    // The back-end reads only verified documents; what it holds, it checks itself.
    const std::string wrong = image.problem();
    if (!wrong.empty()) {
        AR_LOG_ERROR("mapsvcCmd_load_map: Failed.  the buffer is not a valid map file: %s", wrong.c_str()); // ours
        return 0;
    }
    *successful = front->loadMap(image) ? 1 : 0;
    if (*successful)
        AR_LOG_DEBUG("mapsvcCmd_load_map:  map (#keyframes: %d) loaded.", keyframeCount(image));
    return 0;
}

int mapsvcCmd_save_map(remote_handle64, int* successful, uint8_t* fmap_buffer, int fmap_bufferLen,
                       int* fmap_buffer_size) {
    *successful = 0;
    *fmap_buffer_size = 0;
    Hold holder;
    TrackerInterface::HeadTracker* front = reachTracker(holder, "mapsvcCmd_save_map");
    if (front == nullptr)
        return 0;
    FileMap::FMapData image;
    *successful = front->saveMap(image) ? 1 : 0;
    if (!*successful) {
        AR_LOG_ERROR("mapsvcCmd_save_map:  failed saving map.");
        return 0;
    }
    if (!copyOut(image, fmap_buffer, fmap_bufferLen, fmap_buffer_size, "mapsvcCmd_save_map")) {
        *successful = 0;
        return 0;
    }
    AR_LOG_DEBUG("mapsvcCmd_save_map:  map (#keyframes: %d) saved.", keyframeCount(image));
    return 0;
}

} // extern "C"
