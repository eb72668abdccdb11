/*
 * Records the arguments of two kinds of keyframe-creation call, one numbered binary file per call,
 * and reads them back. A file starts with a 32-bit function id, followed by the images and then
 * either a pose or the tracking results, correspondences and a flag byte. Writers gather each item
 * in a Bytes buffer and share one call counter for the file number. When reading, openCallFile
 * consumes the id and images, and the caller then reads the other items from the same FILE* in
 * written order, as each reader starts at the current position. Encoders and readers must
 * therefore change together.
 */
#include "SLAM/Mapper/KeyframeCreatorSerializer.h"

#include "AR/Common/Image.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace SLAM {
namespace Mapper {

namespace {

// Little-endian encoding of one item, written with one fwrite.
class Bytes {
public:
    void u8(uint8_t v) { mData.push_back(char(v)); }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    // Shifting makes the stored order independent of the host: 0x11223344 becomes the bytes 44 33
    // 22 11, which Reader::u32 puts together again.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            u8(uint8_t(v >> (8 * i)));
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f32(float v) {
        uint32_t bits;
        // Copies the bit pattern rather than converting the value, so 1.0f is stored as 0x3F800000
        // and no precision is lost.
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    void raw(const void* data, size_t n) { mData.append(static_cast<const char*>(data), n); }
    // Nine rotation entries row by row, then three translation entries: 12 floats, 48 bytes.
    // Reader::pose relies on this order.
    void pose(const Pose& p) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                f32(p.rotation().matrix()(r, c));
        for (int i = 0; i < 3; ++i)
            f32(p.translation()[i]);
    }
    // Flushed: buffered bytes that cannot be written (a full disk) show here,
    // at the item they belong to, not unseen at fclose.
    bool writeTo(FILE* file) const {
        return std::fwrite(mData.data(), 1, mData.size(), file) == mData.size() && std::fflush(file) == 0;
    }

private:
    std::string mData;
};

// Reads from a file, never past its end: every count is checked against the bytes left.
class Reader {
public:
    // Measures the rest of the file by seeking to its end, then returns to where it was. This lets
    // a new Reader be made for each item on the same FILE* and carry on where the last one
    // stopped.
    explicit Reader(FILE* file) : mFile(file) {
        const long at = std::ftell(file);
        if (at >= 0 && std::fseek(file, 0, SEEK_END) == 0) {
            const long end = std::ftell(file);
            mLeft = end >= at ? uint64_t(end - at) : 0;
            std::fseek(file, at, SEEK_SET);
        }
    }
    bool bytes(void* out, size_t n) {
        // The size is compared before reading, so an oversized request fails without touching the
        // file. A failure also zeroes mLeft, which makes later non-empty reads fail instead of
        // resuming in the middle of an item.
        if (n > mLeft || std::fread(out, 1, n, mFile) != n) {
            mLeft = 0;
            return false;
        }
        mLeft -= n;
        return true;
    }
    bool u32(uint32_t& v) {
        unsigned char b[4];
        if (!bytes(b, 4))
            return false;
        // Each byte is widened to uint32_t before its shift, because a byte of 128 or more shifted
        // by 24 would overflow a signed int.
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u))
            return false;
        v = int32_t(u);
        return true;
    }
    bool u16(uint16_t& v) {
        unsigned char b[2];
        if (!bytes(b, 2))
            return false;
        v = uint16_t(b[0] | b[1] << 8);
        return true;
    }
    bool u8(uint8_t& v) { return bytes(&v, 1); }
    bool f32(float& v) {
        uint32_t u;
        if (!u32(u))
            return false;
        std::memcpy(&v, &u, 4);
        return true;
    }
    // The pose is assigned only after all 12 floats have been read, so a short file leaves p
    // unchanged.
    bool pose(Pose& p) {
        float v[12];
        for (float& x : v)
            if (!f32(x))
                return false;
        AR::Math::Matrix<float, 3, 3> r;
        // Undoes the row-by-row order of Bytes::pose: i = 5 goes to row 1, column 2.
        for (int i = 0; i < 9; ++i)
            r(size_t(i / 3), size_t(i % 3)) = v[i];
        // As recorded: no orthonormalisation step.
        p = Pose(AR::Math::SO3<float>(r, AR::Math::detail::NoEnforce()), AR::Math::Vec3F(v[9], v[10], v[11]));
        return true;
    }
    uint64_t left() const { return mLeft; }
    // A count whose elements of elementSize bytes all fit in what is left.
    bool count(uint32_t& n, size_t elementSize) { return u32(n) && uint64_t(n) * elementSize <= mLeft; }

private:
    FILE* mFile;
    // Bytes between the read position and the end of the file. It stays 0 if either position
    // cannot be found, and then every non-empty read fails.
    uint64_t mLeft = 0;
};

// Encoded sizes, not sizeof values; readCounted uses them to bound a count before allocating. An
// observed point is id 4 + pixel 8 + ideal 8 + status 4 + score 4 + position 12 = 40. Adding a
// field to an encoder means changing its constant too.
constexpr size_t kObservedMapPointBytes = 40;
constexpr size_t kCandidateBytes = 116;
constexpr size_t kCorrespondenceBytes = 24;

// Writes a count, then for each image four 32-bit integers (visible width and height, stored width
// and height) followed by stored width times stored height bytes. readInputFrameImages derives the
// pixel byte count from the last two integers alone.
void encodeImages(Bytes& out, const InputFrameImages& images) {
    out.u32(uint32_t(images.images0.size()));
    for (const auto& image : images.images0) {
        // A null image keeps its place in the list as four zeros with no pixels, so the later
        // images keep their level index.
        const int w = image ? image->getWidth() : 0, h = image ? image->getHeight() : 0;
        // The whole buffer when the image starts it and its rows are the
        // buffer's width; otherwise (a window, whose buffer from its first pixel
        // would reach past the storage, or pixels owned elsewhere) the visible
        // pixels, packed.
        const AR::Common::Image::Size storage = image ? image->getStorageSize() : AR::Common::Image::Size(0, 0);
        // Negative sizes are clamped to 0 and the product is taken in 64 bits, so it cannot wrap
        // before being compared with the block size.
        const uint64_t storageBytes = uint64_t(std::max(storage[0], 0)) * uint64_t(std::max(storage[1], 0));
        // Example: a 100 x 50 image at the start of a 128 x 64 buffer with stride 128 is written
        // as 100, 50, 128, 64 and 8192 bytes. If one of these conditions fails, it is written as
        // 100, 50, 100, 50 and 5000 bytes.
        const bool whole = image && image->getBlock() && image->getData() == image->getBlock()->getData() &&
                           AR::Common::getBitsPerPixel(image->getFormat()) == 8 && storage[0] >= w &&
                           storage[1] >= h && image->getStride() == uint32_t(storage[0]) &&
                           storageBytes <= image->getBlock()->getSize();
        out.i32(w);
        out.i32(h);
        if (whole) {
            out.i32(storage[0]);
            out.i32(storage[1]);
            out.raw(image->getData(), size_t(storageBytes));
            continue;
        }
        out.i32(w);
        out.i32(h);
        // Steps by the stride but copies only w bytes, which leaves out the padding between rows
        // and matches the stored size of w x h written above.
        for (int r = 0; r < h; ++r)
            out.raw(image->getData() + size_t(r) * image->getStride(), size_t(w));
    }
}

void encodeVec2(Bytes& out, const AR::Math::Vec2F& v) {
    out.f32(v[0]);
    out.f32(v[1]);
}
void encodeVec3(Bytes& out, const AR::Math::Vec3F& v) {
    out.f32(v[0]);
    out.f32(v[1]);
    out.f32(v[2]);
}

// Five counted lists followed by the single values. Nothing in the stream labels the fields, so
// readTrackingResults, readObserved and readCandidate must follow this exact order and these
// widths.
void encodeTrackingResults(Bytes& out, const TrackingResults& t) {
    out.u32(uint32_t(t.observedMapPoints.size()));
    for (const ObservedMapPoint& o : t.observedMapPoints) {
        out.u32(uint32_t(o.id.get()));
        encodeVec2(out, o.pixel);
        encodeVec2(out, o.ideal);
        out.i32(int32_t(o.status));
        out.f32(o.score);
        encodeVec3(out, o.position);
    }
    out.u32(uint32_t(t.imagePoints.size()));
    for (const AR::Math::Vec2F& p : t.imagePoints)
        encodeVec2(out, p);
    out.u32(uint32_t(t.mapPointIds.size()));
    for (const MapPointId::UniqueId& id : t.mapPointIds)
        out.u32(uint32_t(id.get()));
    out.u32(uint32_t(t.mapPointCandidates.size()));
    for (const MapPointCandidate& c : t.mapPointCandidates) {
        encodeVec2(out, c.refPixel);
        encodeVec2(out, c.refIdeal);
        encodeVec2(out, c.pixel);
        encodeVec2(out, c.ideal);
        encodeVec3(out, c.position);
        encodeVec3(out, c.normal);
        for (size_t r = 0; r < 3; ++r)
            for (size_t col = 0; col < 3; ++col)
                out.f32(c.covariance(r, col));
        out.i32(int32_t(c.marker));
        out.f32(c.refInverseDepth);
        out.f32(c.inverseDepth);
        out.u16(uint16_t(c.refKeyframeId.get()));
        out.u8(c.hasPosition ? 1 : 0);
        // A filler byte: with the 16-bit keyframe id and the 8-bit flag it completes four bytes,
        // taking the record from 104 to 108, so VIOid starts at a multiple of 4 within it.
        // readCandidate reads it and drops it.
        out.u8(0);
        out.i32(c.VIOid);
        out.i32(int32_t(c.kind));
    }
    out.u32(uint32_t(t.secondaryImagePoints.size()));
    for (const AR::Math::Vec2F& p : t.secondaryImagePoints)
        encodeVec2(out, p);
    out.i32(t.auxIndex);
    out.pose(t.pose);
    out.u32(t.numTrackedMapPoints);
    out.f32(t.meanTrackedDepth);
    out.u32(t.numImagePtsTracked);
    out.f32(t.meanCandidateDepth);
}

bool readVec2(Reader& in, AR::Math::Vec2F& v) { return in.f32(v[0]) && in.f32(v[1]); }
bool readVec3(Reader& in, AR::Math::Vec3F& v) { return in.f32(v[0]) && in.f32(v[1]) && in.f32(v[2]); }

bool readObserved(Reader& in, ObservedMapPoint& o) {
    uint32_t id;
    int32_t status;
    if (!in.u32(id) || !readVec2(in, o.pixel) || !readVec2(in, o.ideal) || !in.i32(status) || !in.f32(o.score) ||
        !readVec3(in, o.position))
        return false;
    o.id = MapPointId::UniqueId(id);
    // The status takes four bytes in the file, but only its low byte is used here.
    o.status = ObservedMapPoint::STATUS(uint8_t(status));
    return true;
}

bool readCandidate(Reader& in, MapPointCandidate& c) {
    if (!readVec2(in, c.refPixel) || !readVec2(in, c.refIdeal) || !readVec2(in, c.pixel) || !readVec2(in, c.ideal) ||
        !readVec3(in, c.position) || !readVec3(in, c.normal))
        return false;
    for (size_t r = 0; r < 3; ++r)
        for (size_t col = 0; col < 3; ++col)
            if (!in.f32(c.covariance(r, col)))
                return false;
    int32_t marker, kind;
    uint16_t reference;
    uint8_t hasPosition, padding;
    if (!in.i32(marker) || !in.f32(c.refInverseDepth) || !in.f32(c.inverseDepth) || !in.u16(reference) ||
        !in.u8(hasPosition) || !in.u8(padding) || !in.i32(c.VIOid) || !in.i32(kind))
        return false;
    // The marker, and the kind below, are stored as 32 bits and narrowed to 8 on reading, so only
    // values from 0 to 255 survive the round trip.
    c.marker = uint8_t(marker);
    c.refKeyframeId = KeyframeId::UniqueId(reference);
    c.hasPosition = hasPosition ? 1 : 0;
    c.kind = uint8_t(kind);
    return true;
}

// Reads a 32-bit count and then that many elements through the read callback. elementBytes must be
// the encoded size of one element. If the count is refused, out is untouched; if an element fails,
// out is left partly filled, so callers must discard it on false.
template <typename T, typename READ>
bool readCounted(Reader& in, AR::Common::Vector<T>& out, size_t elementBytes, READ read) {
    uint32_t n;
    // Keeps a damaged count from causing a huge allocation: with 100 bytes left, two observed
    // points (80 bytes) pass and three (120) are refused.
    if (!in.count(n, elementBytes))
        return false;
    // Clearing first makes resize build new elements, so no values from an earlier use of the
    // vector remain.
    out.clear();
    out.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        if (!read(in, out[i]))
            return false;
    return true;
}

bool readVec2Element(Reader& in, AR::Math::Vec2F& v) { return readVec2(in, v); }
bool readIdElement(Reader& in, MapPointId::UniqueId& id) {
    uint32_t v;
    if (!in.u32(v))
        return false;
    id = MapPointId::UniqueId(v);
    return true;
}

// One item of a recording: false (logged with its message) on a short write.
bool writeItem(const Bytes& item, FILE* file, const char* message, const char* path) {
    if (item.writeTo(file))
        return true;
    AR_LOG_ERROR(message, path);
    // The file is closed here on failure, so a caller that gets false must neither write to it nor
    // close it again.
    std::fclose(file);
    return false;
}

} // namespace

// Accepts a format only if it has exactly one %lu, optionally with flags and a width, because
// openFuncFileForReading passes snprintf a single unsigned long. Any other conversion would make
// snprintf read an argument of the wrong type or one that was never passed.
bool KeyframeCreatorSerializer::isCallFileNameFormat(const char* format) {
    if (!format)
        return false;
    int conversions = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%')
            continue;
        // A doubled percent sign prints one character and takes no argument, so both are skipped
        // without being counted.
        if (p[1] == '%') {
            ++p;
            continue;
        }
        ++p;
        while (*p == '0' || *p == '-' || *p == ' ' || *p == '+' || *p == '#')
            ++p;
        while (*p >= '0' && *p <= '9')
            ++p;
        // For "%03lu" the loops above have passed the 0 and the 3, leaving p on the l. A precision
        // such as "%.3lu" is rejected here, and so is a lone % at the end, where p[0] is the
        // terminator and p[1] is not read.
        if (p[0] != 'l' || p[1] != 'u')
            return false;
        ++p;
        ++conversions;
    }
    return conversions == 1;
}

bool openFuncFileForWriting(KeyframeCreatorSerializer::FUNCTION_ID id, const char* operation, size_t& callCounter,
                            char* path, int pathSize, FILE*& file) {
    // The number is used up even if the open or the write below fails, so the series can have
    // gaps. Index 7 gives KeyframeCreatorCall_007.bin in the current directory, and "wb" replaces
    // a file of that name.
    const size_t index = callCounter++;
    std::snprintf(path, size_t(pathSize), "KeyframeCreatorCall_%03lu.bin", static_cast<unsigned long>(index));
    file = std::fopen(path, "wb");
    if (!file) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::%s(): Failed to open '%s'", operation, path);
        return false;
    }
    Bytes kind;
    kind.u32(uint32_t(id));
    if (!kind.writeTo(file)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::%s(): Failed to write id to '%s'", operation, path);
        std::fclose(file);
        // The file has just been closed, so the caller's pointer is reset to keep it from being
        // used.
        file = nullptr;
        return false;
    }
    return true;
}

bool KeyframeCreatorSerializer::write_createInitialKeyframe(const InputFrameImages& images, const Pose& pose) {
    char path[PATH_SIZE];
    FILE* file = nullptr;
    if (!openFuncFileForWriting(CREATE_INITIAL_KEYFRAME, "write_createInitialKeyframe", mCallCounter, path,
                                PATH_SIZE, file))
        return false;
    Bytes imageItem, poseItem;
    encodeImages(imageItem, images);
    poseItem.pose(pose);
    // The || stops at the first failure. This matters because writeItem has then closed the file,
    // and a second call would write to a closed stream.
    if (!writeItem(imageItem, file,
                   "KeyframeCreatorSerializer::write_createInitialKeyframe(): Failed to write images to '%s'", path) ||
        !writeItem(poseItem, file,
                   "KeyframeCreatorSerializer::write_createInitialKeyframe(): Failed to write pose to '%s'", path))
        return false;
    std::fclose(file);
    AR_LOG_INFO("KeyframeCreatorSerializer::write_createInitialKeyframe(): Wrote function call parameters to '%s'",
                path);
    return true;
}

// The file holds images, tracking results, correspondences and the flag, in that order.
// trackingResults is untyped here but must point to a TrackingResults when it is not null.
bool KeyframeCreatorSerializer::write_addKeyframeWithoutDepthMap(const InputFrameImages& images,
                                                                 const void* trackingResults,
                                                                 const CorrespondenceVector* correspondences,
                                                                 const MapId&, bool addSynchronously) {
    char path[PATH_SIZE];
    FILE* file = nullptr;
    if (!openFuncFileForWriting(ADD_KEYFRAME_WITHOUT_DEPTH_MAP, "write_addKeyframeWithoutDepthMap", mCallCounter,
                                path, PATH_SIZE, file))
        return false;
    Bytes imageItem, resultsItem, correspondenceItem, flagItem;
    encodeImages(imageItem, images);
    // Without results a default-constructed TrackingResults is encoded, so the item is still
    // present and the ones after it stay where the reader expects them.
    if (trackingResults)
        encodeTrackingResults(resultsItem, *static_cast<const TrackingResults*>(trackingResults));
    else
        encodeTrackingResults(resultsItem, TrackingResults());
    // A null pointer is recorded as a count of 0, so on reading it cannot be told apart from an
    // empty vector.
    correspondenceItem.u32(correspondences ? uint32_t(correspondences->size()) : 0);
    if (correspondences)
        for (const Correspondence& c : *correspondences) {
            encodeVec3(correspondenceItem, c.obj());
            encodeVec2(correspondenceItem, c.img());
            correspondenceItem.i32(int32_t(c.meta()));
        }
    flagItem.u8(addSynchronously ? 1 : 0);
    const char* const op = "KeyframeCreatorSerializer::write_addKeyframeWithoutDepthMap(): ";
    const std::string images_ = std::string(op) + "Failed to write images to '%s'";
    const std::string results_ = std::string(op) + "Failed to write tracking results to '%s'";
    const std::string corrs_ = std::string(op) + "Failed to modelCorrs to '%s'";
    const std::string flag_ = std::string(op) + "Failed to addSynchronously to '%s'";
    // Items are written and flushed one at a time, so the logged message names the one that
    // failed. As writeItem closes the file on failure, the plain return is enough.
    if (!writeItem(imageItem, file, images_.c_str(), path) || !writeItem(resultsItem, file, results_.c_str(), path) ||
        !writeItem(correspondenceItem, file, corrs_.c_str(), path) || !writeItem(flagItem, file, flag_.c_str(), path))
        return false;
    std::fclose(file);
    AR_LOG_INFO(
        "KeyframeCreatorSerializer::write_addKeyframeWithoutDepthMap(): Wrote function call parameters to '%s'", path);
    return true;
}

// On success the file is positioned just after the 4-byte id and belongs to the caller, who must
// close it. id is set only in that case. logOpenFailure silences just the failed open, which suits
// probing for whether an index exists; the other errors are still logged.
FILE* KeyframeCreatorSerializer::openFuncFileForReading(size_t index, const char* nameFormat, FUNCTION_ID& id,
                                                        bool logOpenFailure) {
    if (!isCallFileNameFormat(nameFormat)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::openFuncFileForReading(): '%s' is not a name format with one %%lu",
                     nameFormat ? nameFormat : "(null)");
        return nullptr;
    }
    char path[PATH_SIZE];
    const int n = std::snprintf(path, sizeof(path), nameFormat, static_cast<unsigned long>(index));
    // snprintf returns the length the full path needs without its terminator, so a result equal to
    // PATH_SIZE already means that the last character was cut off.
    if (n < 0 || n >= PATH_SIZE) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::openFuncFileForReading(): the path of file %zu does not fit %d bytes",
                     index, PATH_SIZE);
        return nullptr;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        if (logOpenFailure)
            AR_LOG_ERROR("KeyframeCreatorSerializer::openFuncFileForReading(): Failed to open '%s'", path);
        return nullptr;
    }
    Reader in(file);
    uint32_t word;
    if (!in.u32(word)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::openFuncFileForReading(): Failed to read id from '%s'", path);
        std::fclose(file);
        return nullptr;
    }
    id = FUNCTION_ID(uint16_t(word));
    return file;
}

// Opens a recording, checks that it holds the expected call and reads its images, which come first
// in both kinds of file. The returned file stands at the item after the images and is the caller's
// to close; on failure it has already been closed.
FILE* KeyframeCreatorSerializer::openCallFile(size_t index, const char* nameFormat, FUNCTION_ID expected,
                                              const char* operation, ImagePyramid& pyramid,
                                              AR::Common::ImageConstPtrVector& images) {
    FUNCTION_ID id;
    FILE* file = openFuncFileForReading(index, nameFormat, id, true);
    if (!file)
        return nullptr;
    if (id != expected) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::%s(): Invalid function id in file %zu", operation, index);
        std::fclose(file);
        return nullptr;
    }
    if (!readInputFrameImages(file, pyramid, images)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::%s(): Failed reading images in file %zu", operation, index);
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Reads what encodeImages wrote. The file is not closed here, not even on failure; openCallFile
// does that.
bool KeyframeCreatorSerializer::readInputFrameImages(FILE* file, ImagePyramid& pyramid,
                                                     AR::Common::ImageConstPtrVector& images) {
    Reader in(file);
    uint32_t count;
    // Each image needs at least its 16-byte header, so with 100 bytes left after the count at most
    // 6 images are accepted.
    if (!in.count(count, 16))
        return false;
    if (count > uint32_t(MAX_IMAGES)) {
        AR_LOG_ERROR("KeyframeCreatorSerializer::readInputFrameImages(): %u images, more than the %d pyramid levels",
                     count, MAX_IMAGES);
        return false;
    }
    // Images are collected here first, so a failure halfway leaves both pyramid and images as they
    // were.
    AR::Common::Vector<AR::Common::Image::Ptr> read;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t w, h, bw, bh;
        if (!in.i32(w) || !in.i32(h) || !in.i32(bw) || !in.i32(bh))
            return false;
        // Since w and h are not negative, the buffer sizes that pass are not negative either, so
        // the conversion to uint64_t below keeps their values and the product cannot overflow.
        if (w < 0 || h < 0 || bw < w || bh < h) {
            AR_LOG_ERROR("KeyframeCreatorSerializer::readInputFrameImages(): can't create an image - imgSize = %d x "
                         "%d, bufSize = %id x %d ",
                         w, h, bw, bh);
            return false;
        }
        const uint64_t bytes = uint64_t(bw) * uint64_t(bh);
        // Nothing is allocated for pixels the file does not hold.
        if (bytes > in.left())
            return false;
        AR::Common::Image::Ptr image;
        if (bytes > 0) {
            image = AR::Common::Image::create(AR::Common::Image::Size(w, h), AR::Common::Image::Size(bw, bh),
                                              AR::Common::GRAYSCALE, AR::Common::MEMORY_ALIGNMENT_16, 0);
            if (!image) {
                AR_LOG_ERROR("KeyframeCreatorSerializer::readInputFrameImages(): can't create an image - imgSize = "
                             "%d x %d, bufSize = %id x %d ",
                             w, h, bw, bh);
                return false;
            }
            // A single read fills the buffer, padding included, so it depends on the created image
            // having its rows bw bytes apart.
            if (!in.bytes(image->getData(), size_t(bytes)))
                return false;
        } else {
            image = AR::Common::Image::create(AR::Common::Image::Size(w, h), AR::Common::GRAYSCALE,
                                              AR::Common::MEMORY_ALIGNMENT_16, 0);
            if (!image)
                return false;
        }
        read.push_back(image);
    }
    // Reached only when every image has been read. A count of 0 also gets here and leaves images
    // empty.
    pyramid.setup(int(count), 0.5f, false, AR::CV::CamImageId());
    images.clear();
    for (uint32_t i = 0; i < count; ++i) {
        pyramid.level(int(i)).set(read[i]);
        // Refers to the same image object that was handed to the pyramid level, so no pixels are
        // copied here.
        images.push_back(AR::Common::SmartPtr<const AR::Common::Image>(read[i].get()));
    }
    return true;
}

bool KeyframeCreatorSerializer::readPose(FILE* file, Pose& pose) {
    Reader in(file);
    return in.pose(pose);
}

// The && chain runs left to right and stops at the first failure, so its order is the file order
// of encodeTrackingResults. On false, t may be partly overwritten.
bool KeyframeCreatorSerializer::readTrackingResults(FILE* file, TrackingResults& t) {
    Reader in(file);
    return readCounted(in, t.observedMapPoints, kObservedMapPointBytes, readObserved) &&
           readCounted(in, t.imagePoints, 8, readVec2Element) &&
           readCounted(in, t.mapPointIds, 4, readIdElement) &&
           readCounted(in, t.mapPointCandidates, kCandidateBytes, readCandidate) &&
           readCounted(in, t.secondaryImagePoints, 8, readVec2Element) && in.i32(t.auxIndex) && in.pose(t.pose) &&
           in.u32(t.numTrackedMapPoints) && in.f32(t.meanTrackedDepth) && in.u32(t.numImagePtsTracked) &&
           in.f32(t.meanCandidateDepth);
}

// Each element is obj (12 bytes), img (8) and meta (4), which gives the 24 bytes used to check the
// count.
bool KeyframeCreatorSerializer::readCorrespondences(FILE* file, CorrespondenceVector& out) {
    Reader in(file);
    return readCounted(in, out, kCorrespondenceBytes, [](Reader& r, Correspondence& c) {
        int32_t meta;
        if (!readVec3(r, c.obj()) || !readVec2(r, c.img()) || !r.i32(meta))
            return false;
        c.meta() = meta;
        return true;
    });
}

bool KeyframeCreatorSerializer::readFlag(FILE* file, bool& flag) {
    Reader in(file);
    uint8_t v;
    if (!in.u8(v))
        return false;
    // Any non-zero byte counts as true, although the writer stores only 0 or 1.
    flag = v != 0;
    return true;
}

// Unlike readCounted, this copies elements straight into memory, so the file must hold T exactly
// as the host lays it out, byte order included, and T must be trivially copyable.
template <typename T>
bool readVector(FILE* file, AR::Common::Vector<T>& out) {
    Reader in(file);
    uint32_t n;
    if (!in.count(n, sizeof(T)))
        return false;
    out.resize(n);
    // An empty list succeeds without using data(). If the read fails, out already has n elements
    // and its contents must not be used.
    return n == 0 || in.bytes(out.data(), size_t(n) * sizeof(T));
}

// The template body is visible only in this source file, so a caller elsewhere can link only
// against the element types instantiated here; another type needs its own line.
template bool readVector<AR::Math::Vector<float, 2>>(FILE*, AR::Common::Vector<AR::Math::Vector<float, 2>>&);
template bool readVector<MapPointId::UniqueId>(FILE*, AR::Common::Vector<MapPointId::UniqueId>&);

} // namespace Mapper
} // namespace SLAM
