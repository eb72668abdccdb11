/*
 * Holds one map document, decides whether it can be read, and moves it to and from disk. The
 * checks are layered and depend on their order: container checks first prove that offsets stay
 * inside the buffer and that shared parts cannot multiply the work, record checks then look at
 * single records, and contentProblem adds value limits and cross references. Logging and silent
 * checks share the same fault functions, so they refuse the same records. When writing, the
 * builder is finished once and its bytes become the buffer that saving and reading use.
 */
#include "FileMap/FMapData.h"

#include "AR/CV/Camera/CalibrationLimits.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Quaternion.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace FileMap {

namespace {

using AR::Common::StringTool;

// Ids are stored as 16 raw bytes, a pair as two such ids back to back, and an anchor's id as text
// of 32 digits and 4 hyphens. They are compared with the stored string length, so zero bytes
// inside a raw id count.
constexpr size_t kRawIdLength = 16;
constexpr size_t kPairIdLength = 32;
constexpr size_t kTextIdLength = 36;
// FMap -> SourceMap -> Keyframe -> PgmImage is the deepest path (4); the rest is slack.
constexpr flatbuffers::uoffset_t kMaxDepth = 8;

// The reader narrows to float, so the test is made on the float: 1e39 is a finite double but
// infinite as a float, and is refused.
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
        // isxdigit is undefined for negative values, which a plain char may hold for bytes from
        // 0x80 on; hence the cast.
        if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// The length is tested before the copy, so an oversized key is refused without copying it. The
// copy takes the whole stored length, and a zero byte inside it fails as a non-digit.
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
    // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and appear to fit any
    // vector.
    const uint64_t n = uint64_t(image->width()) * image->height();
    return n <= image->pixels()->size() ? n : 0;
}

// The sides must fit an int because saveFMapFile casts them to one. A vector longer than width x
// height passes, and so does an image with a zero side.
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
    // These bounds come before the verifier is built: the root offset alone takes 4 bytes, and
    // FlatBuffers offsets cannot address a buffer beyond the library's maximum.
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return 0;
    flatbuffers::Verifier v(buffer.data(), buffer.size(), kMaxDepth, flatbuffers::uoffset_t(buffer.size() / 4));
    const flatbuffers::uoffset_t rootOffset = v.VerifyOffset(size_t(0));
    if (!rootOffset)
        return 0;
    const Table* root = reinterpret_cast<const Table*>(buffer.data() + rootOffset);
    // The order within each of these conditions matters: VerifyTableStart proves the vtable
    // readable, and VerifyOffset then looks the field up through that vtable. GetPointer may
    // follow the offset only after both.
    if (!v.VerifyTableStart(reinterpret_cast<const uint8_t*>(root)) ||
        !root->VerifyOffset(v, FileMap::FMap::VT_SOURCEMAP))
        return 0;
    const Table* sourceMap = root->GetPointer<const Table*>(FileMap::FMap::VT_SOURCEMAP);
    if (!sourceMap || !v.VerifyTableStart(reinterpret_cast<const uint8_t*>(sourceMap)) ||
        !sourceMap->VerifyOffset(v, FileMap::SourceMap::VT_PRIMARYANDSECONDARYKEYFRAMEGROUPS))
        return 0;
    // The groups are taken as plain tables because nothing inside them has been verified yet; the
    // loop proves just the one field it counts.
    const auto* groups = sourceMap->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<Table>>*>(
        FileMap::SourceMap::VT_PRIMARYANDSECONDARYKEYFRAMEGROUPS);
    if (!groups || !v.VerifyVector(groups))
        return 0;
    uint64_t named = 0;
    // Stopping past the bound keeps this pass itself cheap. With a buffer of 4000 bytes the bound
    // is 1000; 100 groups sharing one list of 400 ids count 400, 800, 1200, and the loop ends
    // after the third group.
    for (flatbuffers::uoffset_t i = 0; i < groups->size() && named <= bound; ++i) {
        const Table* group = groups->Get(i);
        if (!v.VerifyTableStart(reinterpret_cast<const uint8_t*>(group)) ||
            !group->VerifyOffset(v, FileMap::PrimaryAndSecondaryKeyframeGroup::VT_SECONDARYKEYFRAMEIDS))
            return 0;
        const auto* ids = group->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>*>(
            FileMap::PrimaryAndSecondaryKeyframeGroup::VT_SECONDARYKEYFRAMEIDS);
        if (ids && !v.VerifyVector(ids))
            return 0;
        // A group without a list adds nothing, matching keyframeGroupFault, which accepts such a
        // group.
        named += ids ? ids->size() : 0;
        // Gives back the depth level that VerifyTableStart took. Without it, neighbouring groups
        // would count as nested and a handful of them would exceed kMaxDepth.
        v.EndTable();
    }
    return named;
}

// Unshared, every id takes at least its 4-byte offset in a list.
bool secondaryListsFit(const std::vector<uint8_t>& buffer) {
    const uint64_t bound = buffer.size() / sizeof(flatbuffers::uoffset_t);
    // An unreadable document counts 0 and therefore passes here; callers must go on to
    // verifiesAsFMap, which refuses it.
    return secondaryIdsNamed(buffer, bound) <= bound;
}

// The FlatBuffers verifier over the whole document. Every table takes at
// least 4 bytes, so more visits than size / 4 means shared tables that would
// multiply a reader's work.
bool verifiesAsFMap(const std::vector<uint8_t>& buffer) {
    if (buffer.size() < sizeof(flatbuffers::uoffset_t) || buffer.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return false;
    flatbuffers::Verifier verifier(buffer.data(), buffer.size(), kMaxDepth, flatbuffers::uoffset_t(buffer.size() / 4));
    // The null argument means that no file identifier is asked for, in agreement with
    // updateBuffer, which writes none.
    return verifier.VerifyBuffer<FileMap::FMap>(nullptr);
}

// The end of the last byte that a verified document's tables, vtables,
// vectors and strings take, for every field of the schema.
class DocumentExtent {
public:
    explicit DocumentExtent(const uint8_t* base) : mBase(base) {}
    size_t end() const { return mEnd; }
    // A vtable too short to hold its table's size: the verifier lets one of
    // 0 or 2 bytes pass (every field then reads as absent), but no builder
    // writes one, and the table's extent cannot be known.
    bool sizeless() const { return mSizeless; }

    // Objects may be visited in any order and more than once, since only the largest end is kept.
    // The pointer must lie in the buffer that starts at mBase.
    void bytes(const void* at, size_t length) {
        const size_t last = size_t(static_cast<const uint8_t*>(at) - mBase) + length;
        mEnd = std::max(mEnd, last);
    }
    template <class T> void table(const T* t) {
        if (!t)
            return;
        const uint8_t* start = reinterpret_cast<const uint8_t*>(t);
        // A table starts with a signed distance back to its vtable. The vtable starts with two
        // 16-bit sizes, its own and the table's, followed by one 16-bit entry per field: with two
        // fields it takes 8 bytes. Both blocks are counted, and a vtable shared by several tables
        // does no harm.
        const uint8_t* vtable = start - flatbuffers::ReadScalar<flatbuffers::soffset_t>(start);
        const flatbuffers::voffset_t vtableSize = flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable);
        bytes(vtable, vtableSize);
        // The second size would lie outside such a vtable and must not be read. The distance field
        // is still counted, and the flag makes documentEnd give no result.
        if (vtableSize < 2 * sizeof(flatbuffers::voffset_t)) {
            mSizeless = true;
            bytes(start, sizeof(flatbuffers::soffset_t));
            return;
        }
        bytes(start, flatbuffers::ReadScalar<flatbuffers::voffset_t>(vtable + sizeof(flatbuffers::voffset_t)));
    }
    // The elements follow a 4-byte count.
    template <class V> void vector(const V* v, size_t elementSize) {
        if (v)
            bytes(v, sizeof(flatbuffers::uoffset_t) + size_t(v->size()) * elementSize);
    }
    // A string has a terminating zero beyond its stored length: an id of 16 bytes takes 4 + 16 + 1
    // = 21.
    void string(const flatbuffers::String* s) {
        if (s)
            bytes(s, sizeof(flatbuffers::uoffset_t) + size_t(s->size()) + 1);
    }
    // Counts just the list of offsets; the caller visits the tables or strings they lead to.
    template <class T> void tables(const flatbuffers::Vector<flatbuffers::Offset<T>>* v) {
        vector(v, sizeof(flatbuffers::uoffset_t));
    }

private:
    const uint8_t* mBase;
    size_t mEnd = 0;
    bool mSizeless = false;
};

// Empty when a table's vtable does not give the table's size.
std::optional<size_t> documentEnd(const std::vector<uint8_t>& buffer) {
    // The walk follows pointers without checking them, so the buffer must have passed
    // verifiesAsFMap. A table, vector or string added to the schema must be visited here too;
    // otherwise a document that ends with it looks as if foreign bytes followed, and lengthFits
    // refuses it.
    DocumentExtent e(buffer.data());
    e.bytes(buffer.data(), sizeof(flatbuffers::uoffset_t));
    const FileMap::FMap* fmap = flatbuffers::GetRoot<FileMap::FMap>(buffer.data());
    e.table(fmap);
    e.string(fmap->deviceId());
    if (const FileMap::CameraData* cameras = fmap->cameraData()) {
        e.table(cameras);
        e.tables(cameras->cameras());
        if (cameras->cameras())
            for (const FileMap::Camera* c : *cameras->cameras()) {
                // Structs such as the pose are stored inside the table and are covered by the
                // table's own size.
                e.table(c);
                e.string(c->name());
            }
    }
    if (const FileMap::AnchorData* anchors = fmap->anchorData()) {
        e.table(anchors);
        e.tables(anchors->anchors());
        if (anchors->anchors())
            for (const FileMap::Anchor* a : *anchors->anchors()) {
                e.table(a);
                e.string(a->id());
                e.string(a->referenceKeyframeId());
            }
    }
    const FileMap::SourceMap* map = fmap->sourceMap();
    // Verification alone does not ask for a source map, so getDeviceId can bring a document
    // without one this far. Its extent is then what has been counted up to here.
    if (!map)
        return e.sizeless() ? std::nullopt : std::optional<size_t>(e.end());
    e.table(map);
    if (const FileMap::MapInfo* info = map->mapInfo()) {
        e.table(info);
        e.string(info->mapId());
        e.string(info->deviceId());
    }
    e.tables(map->mapPoints());
    if (map->mapPoints())
        for (const FileMap::MapPoint* p : *map->mapPoints()) {
            e.table(p);
            e.string(p->id());
        }
    e.tables(map->keyframes());
    if (map->keyframes())
        for (const FileMap::Keyframe* k : *map->keyframes()) {
            e.table(k);
            e.string(k->id());
            if (const FileMap::PgmImage* image = k->image()) {
                e.table(image);
                e.vector(image->pixels(), 1);
            }
        }
    e.tables(map->observations());
    if (map->observations())
        for (const FileMap::Observation* o : *map->observations()) {
            e.table(o);
            e.string(o->id());
        }
    e.tables(map->connectivityGraphEdges());
    if (map->connectivityGraphEdges())
        for (const FileMap::ConnectivityGraphEdge* edge : *map->connectivityGraphEdges()) {
            e.table(edge);
            e.string(edge->keyframeIds());
        }
    e.tables(map->primaryAndSecondaryKeyframeGroups());
    if (map->primaryAndSecondaryKeyframeGroups())
        for (const FileMap::PrimaryAndSecondaryKeyframeGroup* g : *map->primaryAndSecondaryKeyframeGroups()) {
            e.table(g);
            e.string(g->primaryKeyframeId());
            if (const auto* ids = g->secondaryKeyframeIds()) {
                e.tables(ids);
                for (const flatbuffers::String* id : *ids)
                    e.string(id);
            }
        }
    return e.sizeless() ? std::nullopt : std::optional<size_t>(e.end());
}

// The builder pads the first object it writes (the last in the buffer) to
// its alignment, at most 8 for the doubles of the schema, and the whole
// document to a multiple of 4: any other length is a document cut short or
// one followed by other bytes.
bool lengthFits(size_t size, size_t end) {
    // Rounds up to the next multiple of 8. An end of 97 gives 104, so sizes 100 and 104 fit; 96 is
    // cut short, 98 is no multiple of 4, and 108 has other bytes after the document.
    const size_t alignedEnd = (end + 7) & ~size_t(7);
    return size % sizeof(flatbuffers::uoffset_t) == 0 && size >= end && size <= alignedEnd;
}

// The list validateSourceMap misses first, or null.
const char* missingSourceMapList(const FileMap::SourceMap* sMap) {
    // The connectivity graph edges are not asked for, so every reader of that list must test it
    // for null. The four lists named here may be used without a test once isValid has passed,
    // though they can be empty.
    if (!sMap->keyframes())
        return "keyframes";
    if (!sMap->mapPoints())
        return "mapPoints";
    if (!sMap->observations())
        return "observations";
    if (!sMap->primaryAndSecondaryKeyframeGroups())
        return "primaryAndSecondaryKeyframeGroups";
    return nullptr;
}

} // namespace

std::string printableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be negative and would then fail the upper comparison and print with
        // extra digits. A line feed comes out as \x0a, and a character of several bytes is escaped
        // byte by byte. A backslash in the text stays as it is, so the result cannot be turned
        // back with certainty.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            // Room for the backslash, the x, two digits and the terminating zero.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    return out;
}

FMapData::FMapData() : mBuilder(1024) {}

FMapData::FMapData(const void* srcFmapBuffer, size_t size) : mBuilder(1024) {
    std::lock_guard<std::mutex> lock(mMutex);
    // A null pointer leaves the buffer empty whatever size says, and isValid refuses an empty
    // buffer.
    if (srcFmapBuffer) {
        const uint8_t* bytes = static_cast<const uint8_t*>(srcFmapBuffer);
        mBuffer.assign(bytes, bytes + size);
    }
}

FMapData::~FMapData() = default;

// Proves the layout and nothing about the content: a document without source map, lists or anchor
// data passes. validity repeats these steps with a message for each and adds the demands on
// content.
bool FMapData::isVerified() const {
    // The shared lists first: the verifier's walk is what they would make quadratic.
    if (!secondaryListsFit(mBuffer) || !verifiesAsFMap(mBuffer))
        return false;
    // documentEnd follows every offset, so it may run only after the verifier has accepted them.
    const std::optional<size_t> end = documentEnd(mBuffer);
    return end && lengthFits(mBuffer.size(), *end);
}

// Each step relies on those before it. The shared lists are counted before the verifier walks
// them, and fields are read only after verification. The first refusal ends the search, so one
// message is given even when several things are wrong.
std::string FMapData::validity(std::string* listLine) const {
    char text[256];
    if (mBuffer.empty())
        return "FMapData::isValid(): Sourcemap data not valid.";
    if (!secondaryListsFit(mBuffer)) {
        std::snprintf(text, sizeof text,
                      "FMapData::isValid(): keyframe groups name more secondary keyframe ids than the %zu bytes of "
                      "the fmap can hold.",
                      mBuffer.size());
        return text;
    }
    if (!verifiesAsFMap(mBuffer)) {
        std::snprintf(text, sizeof text, "FMapData::isValid(): fmap data failed verification (%zu bytes).",
                      mBuffer.size());
        return text;
    }
    const FileMap::FMap* fmap = getFMap();
    if (!fmap->sourceMap())
        return "FMapData::isValid(): Sourcemap data not valid.";
    if (const char* list = missingSourceMapList(fmap->sourceMap())) {
        if (listLine)
            *listLine = std::string("validateSourceMap: sMap->") + list + " returned nullptr";
        return "FMapData::isValid(): Sourcemap data not valid.";
    }
    // The table must be there, but it may hold no anchor list; readers still test anchors() for
    // null.
    if (!fmap->anchorData())
        return "FMapData::isValid(): anchorData doesn't exist in fmap.";
    // Keyframes may share one image table; a reader copies each image, so the
    // pixels it would take are bounded by the document itself.
    uint64_t pixels = 0;
    // Each keyframe adds its image even if the table is shared. Ten keyframes sharing one 640x480
    // image count 3072000 pixels, while the buffer may hold little more than 307200 bytes, and
    // such a document is refused. An image whose vector is too short adds 0 here and is left to
    // the record checks.
    for (const FileMap::Keyframe* keyframe : *fmap->sourceMap()->keyframes())
        pixels += usablePixels(keyframe->image());
    if (pixels > mBuffer.size()) {
        std::snprintf(text, sizeof text,
                      "FMapData::isValid(): keyframe images hold %llu pixels, more than the %zu bytes of the fmap.",
                      static_cast<unsigned long long>(pixels), mBuffer.size());
        return text;
    }
    // No result means that some table does not state its size; the message is that of the
    // verifier, since the document's structure is what is refused.
    const std::optional<size_t> end = documentEnd(mBuffer);
    if (!end) {
        std::snprintf(text, sizeof text, "FMapData::isValid(): fmap data failed verification (%zu bytes).",
                      mBuffer.size());
        return text;
    }
    if (!lengthFits(mBuffer.size(), *end)) {
        std::snprintf(text, sizeof text,
                      "FMapData::isValid(): the fmap document ends at byte %zu, the buffer holds %zu bytes (a "
                      "document cut short, or other bytes after it).",
                      *end, mBuffer.size());
        return text;
    }
    return std::string();
}

// Logs up to two lines, the missing list before the general message. No lock is taken, which lets
// updateBuffer, loadFMapFile and saveFMapFile call this while they hold mMutex.
bool FMapData::isValid() const {
    std::string listLine;
    const std::string reason = validity(&listLine);
    if (reason.empty())
        return true;
    if (!listLine.empty())
        AR_LOG_ERROR("%s", listLine.c_str());
    AR_LOG_ERROR("%s", reason.c_str());
    return false;
}

std::string FMapData::problem() const {
    std::string listLine;
    const std::string reason = validity(&listLine);
    // When a list is missing, its line names it and is returned in place of the general message.
    return listLine.empty() ? reason : listLine;
}

bool FMapData::validateSourceMap(const FileMap::SourceMap* sMap) const {
    if (!sMap) {
        AR_LOG_ERROR("validateSourceMap: sMap is null");
        return false;
    }
    if (const char* list = missingSourceMapList(sMap)) {
        AR_LOG_ERROR("validateSourceMap: sMap->%s returned nullptr", list);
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
    // An offset that was never set is 0, which the builder stores as an absent field. A save
    // without source map or anchor data therefore finishes, but the result does not pass isValid.
    const auto root = FileMap::CreateFMap(mBuilder, 1, mCameraData, mAnchorData, mSourceMap, mDeviceId);
    mBuilder.Finish(root, nullptr);
    mFinished = true;
    std::lock_guard<std::mutex> lock(mMutex);
    // The bytes are copied out, so the buffer does not depend on the builder's memory.
    mBuffer.assign(mBuilder.GetBufferPointer(), mBuilder.GetBufferPointer() + mBuilder.GetSize());
    AR_ASSERT(this->isValid());
}

// The result points into mBuffer, so it and every record reached through it end when updateBuffer
// or loadFMapFile replaces the buffer. The length test protects the reading of the root offset and
// nothing further.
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
    // A valid index implies at least one anchor, so none of the pointers on the way to the record
    // can be null.
    const flatbuffers::String* key = getFMap()->anchorData()->anchors()->Get(flatbuffers::uoffset_t(index))->id();
    // The text ends at the first zero byte: a key of 36 good characters followed by zeros gives an
    // id here, while anchorFault compares the full stored length and refuses it.
    const std::string text = key ? std::string(key->c_str()) : std::string();
    if (!isUuidText(text))
        return std::nullopt;
    return AR::Common::UUID(text);
}

void FMapData::setDeviceId(const std::string& deviceId) {
    // The text goes into the builder at once and just its offset is kept until updateBuffer.
    // FlatBuffers does not allow a string to be created while a table is being built.
    mDeviceId = mBuilder.CreateString(deviceId);
}

std::string FMapData::getDeviceId() const {
    // Verifying first allows a call on a buffer that nobody has checked, at the price of a walk
    // over the whole document each time.
    if (!isVerified())
        return std::string();
    const flatbuffers::String* id = getFMap()->deviceId();
    return id ? id->str() : std::string();
}

AR::Common::Path FMapData::mapFilePath(const AR::Common::Path& path) {
    // A path that does not exist yet is no directory, so it is taken as the file name itself.
    if (AR::Common::FileSystem::isDirectory(path))
        return AR::Common::Path(path.getString() + "/" + "map.fmap");
    return path;
}

bool FMapData::loadFMapFile(const AR::Common::Path& path) {
    // Held to the end, over the file access and the check as well.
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
    // From here the earlier document is gone. If the new one is refused, its bytes stay in the
    // buffer, so a caller must not read the container after a false result.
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
    // An empty buffer is refused before the file is opened for writing. Other bytes are written
    // without a check; validity is asked for only when images are wanted.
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
    // A short write counts as a failure, though the file has been opened and may hold part of the
    // document.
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
        // An unusable keyframe costs its own image and makes the result false, but the rest are
        // still written. A failed image write further down ends the save at once.
        if (!checkKeyframe(keyframe)) {
            allWritten = false;
            continue;
        }
        // The UUID is built from the 16 raw bytes of the key, which checkKeyframe has made sure
        // of; its text form then gives the file name.
        const AR::Common::UUID id(keyframe->id()->str());
        // Built from path and not from file, so images need path to be a directory.
        const AR::Common::Path imagePath(path.getString() + "/" + id.str() + ".pgm");
        const FileMap::PgmImage* image = keyframe->image();
        const AR::Math::Vec2I size(int(image->width()), int(image->height()));
        AR::CV::Image<const unsigned char> view;
        // checkKeyframe has proved that the vector holds width x height bytes and that both sides
        // fit an int, so the view stays inside the document.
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
    // Any non-zero length is accepted: (0, 0, 0, 2) gives a factor of 0.5 and becomes the identity
    // (0, 0, 0, 1). A zero quaternion would give an infinite factor, which checkPose rules out
    // beforehand.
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
    // Asked before checkCamera, which refuses the same values, so that the log names the number
    // and the assertion fires. Models 0 to 5 are accepted.
    if (in.distortionModel() > 5) {
        AR_LOG_ERROR("FMapData::getCameraCalibration: un-supported distortion model: %d", int(in.distortionModel()));
        AR_ASSERT(false);
        return nullptr;
    }
    if (!checkCamera(camera))
        return nullptr;
    // All values are narrowed to float; checkCamera has shown that they stay finite when this is
    // done.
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
    // The id is made from the name up to its first zero byte.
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
    // A missing file is an ordinary answer and logs nothing; a file that is there but cannot be
    // used does log.
    if (!exists(path))
        return std::nullopt;
    FMapData data;
    if (!data.loadFMapFile(path)) {
        AR_LOG_ERROR("FMapData::getAnchorId failed.  Failed loading fmap file (%s)", path.c_str());
        return std::nullopt;
    }
    const int count = data.numAnchors();
    // With several anchors there is no way to say which one is meant, so none is returned.
    if (count != 1) {
        AR_LOG_ERROR("FMapData::getAnchorId failed.  fmap (%s) has %d anchors.", path.c_str(), count);
        return std::nullopt;
    }
    const flatbuffers::String* id = data.getFMap()->anchorData()->anchors()->Get(0)->id();
    // Tests the full stored length, so unlike anchorId a key with zero bytes after the text is
    // refused.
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
    // Calculated in float just as deserializePose does, so that its result can be relied on there.
    // Components of 1e-30 square to 0 and count as a zero quaternion, and one of 1e20 overflows to
    // infinity; both are refused. The length itself need not be 1.
    const float n2 = x * x + y * y + z * z + w * w;
    return std::isfinite(n2) && n2 > 0.0f && std::isfinite(1.0f / std::sqrt(n2)) && finite(pose->tx()) &&
           finite(pose->ty()) && finite(pose->tz());
}

namespace {

// The record checks without their log lines: what a reader needs of a record
// and does not find, named by the schema's field, or null for a usable record.
// Every table and field but the key may be absent on the wire (the container
// check makes sure of the keys), so each is asked for before it is read.
const char* poseFault(const FileMap::Pose* pose, const char* missing, const char* unusable) {
    // The caller supplies both texts, so that an anchor with two poses can name the one at fault.
    // checkPose writes no log line, which keeps this silent.
    return !pose ? missing : FMapData::checkPose(pose) ? nullptr : unusable;
}

// The record itself must not be null. The checks run from missing fields to bad values, so nothing
// is read through a null pointer. Limits on focal length and principal point are not applied here
// but in cameraProblem, so checkCamera alone does not enforce them.
const char* cameraFault(const FileMap::Camera* camera) {
    // The camera model keeps its size as floats and hands it out as ints.
    constexpr double kMaxSide = AR::CV::CalibrationLimits::kMaxImageSizePx;
    const FileMap::Intrinsics* in = camera->intrinsics();
    if (!camera->name())
        return "no name";
    if (!in)
        return "no intrinsics";
    if (const char* pose = poseFault(camera->pose(), "no pose", "pose not valid (not finite or a zero quaternion)"))
        return pose;
    if (in->distortionModel() > 5)
        return "distortion model unknown";
    if (!(in->width() >= 1 && in->height() >= 1 && in->width() <= kMaxSide && in->height() <= kMaxSide))
        return "image size out of range";
    for (double v : {in->cx(), in->cy(), in->fx(), in->fy(), in->k1(), in->k2(), in->k3(), in->k4(), in->k5(),
                     in->k6(), in->p1(), in->p2()})
        if (!finite(v))
            return "intrinsics not finite";
    return nullptr;
}

// The anchor's own id is text, while the keyframe it refers to is named by raw bytes. Whether that
// keyframe exists in the map is not tested.
const char* anchorFault(const FileMap::Anchor* anchor) {
    if (!isUuidText(anchor->id()))
        return "id not a UUID text";
    if (!anchor->referenceKeyframeId())
        return "no referenceKeyframeId";
    if (!hasLength(anchor->referenceKeyframeId(), kRawIdLength))
        return "referenceKeyframeId not of 16 bytes";
    if (const char* pose = poseFault(anchor->pose(), "no pose", "pose not valid (not finite or a zero quaternion)"))
        return pose;
    return poseFault(anchor->poseInReferenceKeyframe(), "no poseInReferenceKeyframe",
                     "poseInReferenceKeyframe not valid (not finite or a zero quaternion)");
}

const char* mapPointFault(const FileMap::MapPoint* mapPoint) {
    const FileMap::Vec3d* p = mapPoint->position();
    if (!hasLength(mapPoint->id(), kRawIdLength))
        return "id not of 16 bytes";
    if (!p)
        return "no position";
    return finite(p->x()) && finite(p->y()) && finite(p->z()) ? nullptr : "position not finite";
}

// Missing parts are asked for one by one to give each its own text. The last text also covers a
// side too large for an int. The camera hash is not looked at here; contentProblem compares it
// with the camera records.
const char* keyframeFault(const FileMap::Keyframe* keyframe) {
    if (!hasLength(keyframe->id(), kRawIdLength))
        return "id not of 16 bytes";
    if (const char* pose = poseFault(keyframe->pose(), "no pose", "pose not valid (not finite or a zero quaternion)"))
        return pose;
    if (!keyframe->image())
        return "no image";
    if (!keyframe->image()->pixels())
        return "image without pixels";
    return checkImage(keyframe->image()) ? nullptr : "image holds fewer pixels than its size";
}

// The last 16 of the 32 bytes are the keyframe's id, by which contentProblem finds the image. Both
// locations must be there and finite.
const char* observationFault(const FileMap::Observation* observation) {
    if (!hasLength(observation->id(), kPairIdLength))
        return "id not of 32 bytes";
    if (!observation->location())
        return "no location";
    if (!checkVec2f(observation->location()))
        return "location not finite";
    if (!observation->correctedLocation())
        return "no correctedLocation";
    return checkVec2f(observation->correctedLocation()) ? nullptr : "correctedLocation not finite";
}

const char* edgeFault(const FileMap::ConnectivityGraphEdge* edge) {
    return hasLength(edge->keyframeIds(), kPairIdLength) ? nullptr : "keyframeIds not of 32 bytes";
}

const char* keyframeGroupFault(const FileMap::PrimaryAndSecondaryKeyframeGroup* group) {
    if (!hasLength(group->primaryKeyframeId(), kRawIdLength))
        return "primaryKeyframeId not of 16 bytes";
    // A group without secondaries is whole.
    if (group->secondaryKeyframeIds())
        for (const flatbuffers::String* id : *group->secondaryKeyframeIds())
            if (!hasLength(id, kRawIdLength))
                return "a secondaryKeyframeIds entry not of 16 bytes";
    return nullptr;
}

// A null record (none comes out of a verified vector) is no record.
template <class Record> bool usable(const Record* record, const char* (*fault)(const Record*)) {
    return record && !fault(record);
}

bool cameraUsable(const FileMap::Camera* camera) {
    return usable(camera, cameraFault);
}

bool anchorUsable(const FileMap::Anchor* anchor) {
    return usable(anchor, anchorFault);
}

bool mapPointUsable(const FileMap::MapPoint* mapPoint) {
    return usable(mapPoint, mapPointFault);
}

bool keyframeUsable(const FileMap::Keyframe* keyframe) {
    return usable(keyframe, keyframeFault);
}

bool observationUsable(const FileMap::Observation* observation) {
    return usable(observation, observationFault);
}

bool edgeUsable(const FileMap::ConnectivityGraphEdge* edge) {
    return usable(edge, edgeFault);
}

bool keyframeGroupUsable(const FileMap::PrimaryAndSecondaryKeyframeGroup* group) {
    return usable(group, keyframeGroupFault);
}

// "<kind> <index>: <fault>", or empty.
template <class Record>
std::string recordProblem(const char* kind, unsigned index, const Record* record,
                          const char* (*fault)(const Record*)) {
    // The position in the list identifies the record because its id may be the very thing that is
    // wrong.
    const char* wrong = record ? fault(record) : "no record";
    return wrong ? StringTool::format_string("%s %u: %s", kind, index, wrong) : std::string();
}

} // namespace

std::string FMapData::cameraRecordProblem(const FileMap::Camera* camera) {
    const char* wrong = camera ? cameraFault(camera) : "no record";
    if (!wrong)
        return std::string();
    // The name comes from the file and is escaped before it enters the text. A record without one
    // reads "camera : no name".
    return "camera " + (camera && camera->name() ? printableText(camera->name()->str()) : std::string()) + ": " +
           wrong;
}

bool FMapData::checkCamera(const FileMap::Camera* camera) {
    // The log line is the same for every cause; cameraRecordProblem gives the precise one for the
    // same record.
    const bool ok = cameraUsable(camera);
    if (!ok)
        AR_LOG_ERROR("FMapData: camera record left out (name, intrinsics, size or pose missing, out of range or not "
                     "finite).");
    return ok;
}

bool FMapData::checkAnchor(const FileMap::Anchor* anchor) {
    const bool ok = anchorUsable(anchor);
    if (!ok)
        AR_LOG_ERROR("FMapData: anchor record left out (id, reference keyframe id or pose not valid).");
    return ok;
}

bool FMapData::checkMapPoint(const FileMap::MapPoint* mapPoint) {
    const bool ok = mapPointUsable(mapPoint);
    if (!ok)
        AR_LOG_ERROR("FMapData: map point record left out (id or position not valid).");
    return ok;
}

bool FMapData::checkKeyframe(const FileMap::Keyframe* keyframe) {
    const bool ok = keyframeUsable(keyframe);
    if (!ok)
        AR_LOG_ERROR("FMapData: keyframe record left out (id, pose or image not valid).");
    return ok;
}

bool FMapData::checkObservation(const FileMap::Observation* observation) {
    const bool ok = observationUsable(observation);
    if (!ok)
        AR_LOG_ERROR("FMapData: observation record left out (id or locations not valid).");
    return ok;
}

bool FMapData::checkEdge(const FileMap::ConnectivityGraphEdge* edge) {
    const bool ok = edgeUsable(edge);
    if (!ok)
        AR_LOG_ERROR("FMapData: connectivity graph edge left out (keyframe ids not valid).");
    return ok;
}

bool FMapData::checkKeyframeGroup(const FileMap::PrimaryAndSecondaryKeyframeGroup* group) {
    const bool ok = keyframeGroupUsable(group);
    if (!ok)
        AR_LOG_ERROR("FMapData: keyframe group left out (keyframe ids not valid).");
    return ok;
}

namespace {

// Raw ids are not printable, so messages show two digits per byte: 0x3f becomes 3f. A null string
// gives an empty text.
std::string hexOf(const flatbuffers::String* s) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; s && i < s->size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s->Get(flatbuffers::uoffset_t(i)));
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// Takes the stored length and not the text up to a zero byte; otherwise ids that agree up to a
// zero would become the same key.
std::string keyOf(const flatbuffers::String* s) {
    return s ? std::string(s->data(), s->size()) : std::string();
}

bool withinCoordinates(double x, double y, double z) {
    constexpr double kMax = FMapData::kMaxCoordinate;
    // The limit itself is allowed. A NaN fails the comparison and counts as outside.
    return std::fabs(x) <= kMax && std::fabs(y) <= kMax && std::fabs(z) <= kMax;
}

// The quaternion as stored: its homogeneous matrix (R R^T = |q|^4 I) is a
// rotation within AR::Math::isRotationMatrix's tolerance.
bool isUnitQuaternion(const FileMap::Pose& pose) {
    const double x = pose.qx(), y = pose.qy(), z = pose.qz(), w = pose.qw();
    AR::Math::Matrix<double, 3, 3> r;
    // Not normalised, so the length shows in the matrix: (0, 0, 0, 2) gives 4 on the diagonal and
    // is refused, although checkPose accepts it and deserializePose would make it the identity.
    r(0, 0) = w * w + x * x - y * y - z * z;
    r(0, 1) = 2 * (x * y - w * z);
    r(0, 2) = 2 * (x * z + w * y);
    r(1, 0) = 2 * (x * y + w * z);
    r(1, 1) = w * w - x * x + y * y - z * z;
    r(1, 2) = 2 * (y * z - w * x);
    r(2, 0) = 2 * (x * z - w * y);
    r(2, 1) = 2 * (y * z + w * x);
    r(2, 2) = w * w - x * x - y * y + z * z;
    return AR::Math::isRotationMatrix(r);
}

// Empty, or what is wrong with a pose whose record passed checkPose.
std::string poseProblem(const FileMap::Pose& pose, double maxTranslation, const char* unit) {
    if (!isUnitQuaternion(pose))
        return StringTool::format_string("quaternion (%g, %g, %g, %g) is not of unit length", pose.qx(), pose.qy(),
                                         pose.qz(), pose.qw());
    // Written as a negated "within", so that a value that cannot be compared is refused as well.
    // Each axis is held to the limit by itself, not the length of the vector.
    if (!(std::fabs(pose.tx()) <= maxTranslation && std::fabs(pose.ty()) <= maxTranslation &&
          std::fabs(pose.tz()) <= maxTranslation))
        return StringTool::format_string("translation (%g, %g, %g) is beyond %g %s", pose.tx(), pose.ty(), pose.tz(),
                                         maxTranslation, unit);
    return std::string();
}

// Dereferences intrinsics and pose, so cameraRecordProblem must have accepted the record. The
// principal point is held to a fixed limit and not to this camera's image size.
std::string cameraProblem(const FileMap::Camera& camera) {
    using Limits = AR::CV::CalibrationLimits;
    const FileMap::Intrinsics& in = *camera.intrinsics();
    if (!(in.fx() >= Limits::kMinFocalLengthPx && in.fx() <= Limits::kMaxFocalLengthPx &&
          in.fy() >= Limits::kMinFocalLengthPx && in.fy() <= Limits::kMaxFocalLengthPx))
        return StringTool::format_string("focal length (%g, %g) is outside [%g, %g] pixels", in.fx(), in.fy(),
                                         Limits::kMinFocalLengthPx, Limits::kMaxFocalLengthPx);
    if (!(in.cx() >= 0.0 && in.cx() <= Limits::kMaxPrincipalPointPx && in.cy() >= 0.0 &&
          in.cy() <= Limits::kMaxPrincipalPointPx))
        return StringTool::format_string("principal point (%g, %g) is outside [0, %g] pixels", in.cx(), in.cy(),
                                         Limits::kMaxPrincipalPointPx);
    return poseProblem(*camera.pose(), Limits::kMaxOffsetMetres, "m from the rig's reference");
}

} // namespace

// Stops at the first problem. Cameras come before keyframes and keyframes before observations
// because each looks up what the one before has collected; later steps may dereference fields that
// earlier ones proved present.
std::string FMapData::contentProblem() const {
    const std::string invalid = problem();
    if (!invalid.empty())
        return invalid;
    const FileMap::FMap* fmap = getFMap();
    const FileMap::SourceMap* map = fmap->sourceMap();

    // Camera hash to its record's image size; a hash given twice names one calibration.
    std::vector<std::pair<uint64_t, const FileMap::Camera*>> cameras;
    if (fmap->cameraData() && fmap->cameraData()->cameras())
        for (const FileMap::Camera* camera : *fmap->cameraData()->cameras()) {
            const std::string name = camera && camera->name() ? printableText(camera->name()->str()) : std::string();
            const FileMap::Intrinsics* in = camera ? camera->intrinsics() : nullptr;
            // The model and the size are asked for ahead of cameraRecordProblem, which refuses
            // them too but without giving the value.
            if (in && in->distortionModel() > 5)
                return StringTool::format_string("camera %s: distortion model %d is none the camera model knows",
                                                 name.c_str(), int(in->distortionModel()));
            if (in &&
                (in->width() < 1 || in->height() < 1 || in->width() > AR::CV::CalibrationLimits::kMaxImageSizePx ||
                 in->height() > AR::CV::CalibrationLimits::kMaxImageSizePx))
                return StringTool::format_string("camera %s: image size %ux%u is outside [1, %g] pixels", name.c_str(),
                                                 in->width(), in->height(), AR::CV::CalibrationLimits::kMaxImageSizePx);
            const std::string missing = cameraRecordProblem(camera);
            if (!missing.empty())
                return missing;
            const std::string wrong = cameraProblem(*camera);
            if (!wrong.empty())
                return "camera " + name + ": " + wrong;
            // Entered only after passing every check, so the keyframe loop may dereference the
            // intrinsics of any camera it finds.
            cameras.emplace_back(camera->hash(), camera);
        }
    // Searches in file order, so for a hash given twice the first record decides the image size.
    auto cameraOf = [&](uint64_t hash) -> const FileMap::Camera* {
        for (const auto& c : cameras)
            if (c.first == hash)
                return c.second;
        return nullptr;
    };

    if (map->keyframes()->size() == 0)
        return "the map holds no keyframe";
    // Keyframe id to its image size, for the observations.
    std::map<std::string, std::pair<uint32_t, uint32_t>> imageOf;
    for (flatbuffers::uoffset_t i = 0; i < map->keyframes()->size(); ++i) {
        const FileMap::Keyframe* k = map->keyframes()->Get(i);
        const std::string missing = recordProblem("keyframe", i, k, keyframeFault);
        if (!missing.empty())
            return missing;
        const std::string id = hexOf(k->id());
        const std::string wrong = poseProblem(*k->pose(), kMaxCoordinate, "m");
        if (!wrong.empty())
            return "keyframe " + id + ": " + wrong;
        // The lookup goes by hash alone; the camera's name plays no part.
        const FileMap::Camera* camera = cameraOf(k->cameraHash());
        if (!camera)
            return StringTool::format_string("keyframe %s: no camera record has its camera hash %llu", id.c_str(),
                                             static_cast<unsigned long long>(k->cameraHash()));
        const FileMap::Intrinsics& in = *camera->intrinsics();
        // The size must be equal, not just proportional: a 320x240 image under a 640x480 camera is
        // refused.
        if (k->image()->width() != in.width() || k->image()->height() != in.height())
            return StringTool::format_string("keyframe %s: its %ux%u image is not of its camera's size %ux%u",
                                             id.c_str(), k->image()->width(), k->image()->height(), in.width(),
                                             in.height());
        // emplace keeps the first entry and reports false for a known key, which is how a
        // duplicate is noticed. The size stored is also the image's, as just compared.
        if (!imageOf.emplace(keyOf(k->id()), std::make_pair(in.width(), in.height())).second)
            return "keyframe " + id + ": the id is given twice";
    }

    std::set<std::string> pointIds;
    for (flatbuffers::uoffset_t i = 0; i < map->mapPoints()->size(); ++i) {
        const FileMap::MapPoint* p = map->mapPoints()->Get(i);
        const std::string missing = recordProblem("map point", i, p, mapPointFault);
        if (!missing.empty())
            return missing;
        const FileMap::Vec3d& at = *p->position();
        if (!withinCoordinates(at.x(), at.y(), at.z()))
            return StringTool::format_string("map point %s: position (%g, %g, %g) is beyond %g m",
                                             hexOf(p->id()).c_str(), at.x(), at.y(), at.z(), kMaxCoordinate);
        // Points have a set of their own, so a point and a keyframe may share an id without being
        // refused.
        if (!pointIds.insert(keyOf(p->id())).second)
            return "map point " + hexOf(p->id()) + ": the id is given twice";
    }

    for (flatbuffers::uoffset_t i = 0; i < map->observations()->size(); ++i) {
        const FileMap::Observation* o = map->observations()->Get(i);
        const std::string missing = recordProblem("observation", i, o, observationFault);
        if (!missing.empty())
            return missing;
        // Skips the first 16 bytes of the pair and leaves the keyframe's id. The record check has
        // proved 32 bytes, so substr cannot throw.
        const auto image = imageOf.find(keyOf(o->id()).substr(kRawIdLength));
        if (image == imageOf.end())
            continue; // of a keyframe the map does not hold: the loader leaves it out
        // A pixel of slack around the image for sub-pixel locations at its border.
        const float x = o->location()->x(), y = o->location()->y();
        // For a 640x480 image x may run from -1 to 640 and y from -1 to 480, limits included.
        // correctedLocation is not held to the image; it has just been shown to be finite.
        if (!(x >= -1.0f && y >= -1.0f && x <= float(image->second.first) && y <= float(image->second.second)))
            return StringTool::format_string("observation %s: location (%g, %g) is outside its keyframe's %ux%u image",
                                             hexOf(o->id()).c_str(), double(x), double(y), image->second.first,
                                             image->second.second);
    }

    // The one list of the source map that problem() lets be absent.
    if (map->connectivityGraphEdges())
        for (flatbuffers::uoffset_t i = 0; i < map->connectivityGraphEdges()->size(); ++i) {
            const std::string missing =
                recordProblem("connectivity graph edge", i, map->connectivityGraphEdges()->Get(i), edgeFault);
            if (!missing.empty())
                return missing;
        }
    // Only the form of the ids is checked; a group may name keyframes that the map does not hold.
    for (flatbuffers::uoffset_t i = 0; i < map->primaryAndSecondaryKeyframeGroups()->size(); ++i) {
        const std::string missing =
            recordProblem("keyframe group", i, map->primaryAndSecondaryKeyframeGroups()->Get(i), keyframeGroupFault);
        if (!missing.empty())
            return missing;
    }

    std::set<std::string> anchorIds;
    if (fmap->anchorData()->anchors())
        for (flatbuffers::uoffset_t i = 0; i < fmap->anchorData()->anchors()->size(); ++i) {
            const FileMap::Anchor* a = fmap->anchorData()->anchors()->Get(i);
            const std::string missing = recordProblem("anchor", i, a, anchorFault);
            if (!missing.empty())
                return missing;
            // The record check has shown this to be hexadecimal digits and hyphens, so it can go
            // into a message unescaped.
            const std::string id = a->id()->str();
            for (const FileMap::Pose* pose : {a->pose(), a->poseInReferenceKeyframe()}) {
                const std::string wrong = poseProblem(*pose, kMaxCoordinate, "m");
                if (!wrong.empty())
                    return "anchor " + id + ": " + wrong;
            }
            // Compared in the UUID's own text form, so the same id in upper and in lower case
            // counts as given twice.
            if (!anchorIds.insert(AR::Common::UUID(id).str()).second)
                return "anchor " + id + ": the id is given twice";
        }
    return std::string();
}

} // namespace FileMap
