#include "NewRelocator/BinaryIO.h"

#include "AR/Common/Logger.h"

#include <string>

namespace NewRelocator {

DescriptorPayload payloadOf(IDescriptor& descriptor) {
    DescriptorPayload payload;
    forDescriptorClass(descriptor.getType(), [&](auto* tag) {
        using DESC = std::remove_pointer_t<decltype(tag)>;
        if (DESC* typed = dynamic_cast<DESC*>(&descriptor))
            payload = {typed->data.data(), sizeof(typename DESC::Format) * size_t(DESC::Size)};
    });
    return payload;
}

} // namespace NewRelocator

namespace AR {
namespace Common {

using NewRelocator::IDescriptor;
using NewRelocator::Map;

namespace {

// Reads the values of one record and counts their bytes; after the first value
// that could not be read the stream is failed and every later read is refused.
class RecordReader {
public:
    explicit RecordReader(std::istream& is) : mIs(is) {}

    template <typename T>
    bool raw(T& value) {
        if (!IOHelpers::readRaw(mIs, value))
            return false;
        mBytes += sizeof(T);
        return true;
    }
    template <typename T>
    bool record(T& value) {
        const size_t n = IO<T>::read(mIs, value);
        mBytes += n;
        return bool(mIs);
    }
    bool set(std::set<UUID>& ids) {
        mBytes += IOHelpers::smartRead(mIs, ids);
        return bool(mIs);
    }
    bool pose(Math::SE3<float>& pose) {
        float v[12];
        for (float& x : v)
            if (!raw(x))
                return false;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                pose.rotation().matrix()(size_t(r), size_t(c)) = v[3 * r + c];
        for (int i = 0; i < 3; ++i)
            pose.translation()[size_t(i)] = v[9 + i];
        return true;
    }
    // The end code, then both codes checked; the byte count, or 0 on failure.
    size_t finish(uint16_t start, const char* typeName) {
        uint16_t end = 0;
        if (mIs)
            raw(end);
        if (!mIs)
            return 0;
        return IOHelpers::checkCodes(mIs, start, end, typeName) ? mBytes : 0;
    }
    bool countFits(uint64_t count, uint64_t itemBytes, const char* typeName) {
        return IOHelpers::countFits(mIs, count, itemBytes, typeName);
    }
    size_t bytes() const { return mBytes; }
    bool ok() const { return bool(mIs); }
    std::istream& stream() { return mIs; }

private:
    std::istream& mIs;
    size_t mBytes = 0;
};

// Reads the observation entry after its id: descriptor and attributes.
bool readObservationBody(RecordReader& in, NewRelocator::Observation& o) {
    std::unique_ptr<IDescriptor> descriptor;
    if (!in.record(descriptor))
        return false;
    o.setDescriptor(descriptor);
    float orientation = 0.0f, size = 0.0f, response = 0.0f;
    NewRelocator::Observation::Vec2 posPix, posCam;
    int32_t octave = 0;
    if (!in.raw(orientation) || !in.raw(size) || !in.raw(response) || !in.raw(posPix[0]) || !in.raw(posPix[1]) ||
        !in.raw(posCam[0]) || !in.raw(posCam[1]) || !in.raw(octave))
        return false;
    o.setOrientation(orientation);
    o.setSize(size);
    o.setResponse(response);
    o.setPosPix(posPix);
    o.setPosCam(posCam);
    o.setOctave(octave);
    return true;
}

// Sets the back pointers from the owners' observation sets; ids the map lacks
// are reported by the lookup and skipped.
template <typename TABLE, typename LINK>
void linkObservations(const TABLE& owners, LINK link) {
    for (const auto& entry : owners)
        for (const UUID& obID : entry.second->getObservations())
            if (const NewRelocator::ObservationUPtr* o = entry.second->findObservation(obID))
                link(**o, entry.second.get());
}

} // namespace

size_t IO<std::unique_ptr<Map>>::read(std::istream& is, std::unique_ptr<Map>& map) {
    RecordReader in(is);
    uint16_t start = 0;
    UUID id;
    if (!in.raw(start) || !in.record(id))
        return 0;
    map = std::make_unique<Map>(id);
    AR_LOG_DEBUG("read map id %s", id.str().c_str());

    uint32_t count = 0;
    if (!in.raw(count) || !in.countFits(count, NewRelocator::MIN_GROUP_ENTRY_BYTES, "NewRelocator::KeyframeGroup"))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        UUID groupId;
        if (!in.record(groupId) || !in.record(*map->createAddKeyframeGroup(groupId)))
            return 0;
    }
    if (!in.raw(count) || !in.countFits(count, NewRelocator::MIN_KEYFRAME_ENTRY_BYTES, "NewRelocator::Keyframe"))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        UUID keyframeId;
        if (!in.record(keyframeId) || !in.record(*map->createAddKeyframe(keyframeId)))
            return 0;
    }
    if (!in.raw(count) || !in.countFits(count, NewRelocator::MIN_FEATURE_ENTRY_BYTES, "NewRelocator::Feature"))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        UUID featureId;
        if (!in.record(featureId) || !in.record(*map->createAddFeature(featureId)))
            return 0;
    }
    if (!in.raw(count) ||
        !in.countFits(count, NewRelocator::MIN_OBSERVATION_ENTRY_BYTES, "NewRelocator::Observation"))
        return 0;
    for (uint32_t i = 0; i < count; ++i) {
        UUID obId;
        if (!in.record(obId) || !readObservationBody(in, *map->createAddObservation(obId)))
            return 0;
    }

    linkObservations(map->getKeyframes(),
                     [](NewRelocator::Observation& o, NewRelocator::Keyframe* kf) { o.setKeyframe(kf); });
    linkObservations(map->getFeatures(),
                     [](NewRelocator::Observation& o, NewRelocator::Feature* f) { o.setFeature(f); });

    if (!in.record(map->getImageStorage()))
        return 0;
    return in.finish(start, "std::unique_ptr<NewRelocator::Map>");
}

size_t IO<NewRelocator::KeyframeGroup>::read(std::istream& is, NewRelocator::KeyframeGroup& group) {
    RecordReader in(is);
    uint16_t start = 0;
    if (!in.raw(start) || !in.pose(group.getPose()) || !in.record(group.getKeyframeIDs()))
        return 0;
    return in.finish(start, "NewRelocator::KeyframeGroup");
}

size_t IO<NewRelocator::Keyframe>::read(std::istream& is, NewRelocator::Keyframe& keyframe) {
    RecordReader in(is);
    uint16_t start = 0;
    UUID groupId;
    int32_t groupIndex = -1;
    if (!in.raw(start) || !in.record(groupId) || !in.raw(groupIndex))
        return 0;
    keyframe.setKeyframeGroupRaw(groupId, groupIndex);
    if (!in.pose(keyframe.getPose()) || !in.set(keyframe.getObservations()))
        return 0;
    return in.finish(start, "NewRelocator::Keyframe");
}

size_t IO<NewRelocator::Feature>::read(std::istream& is, NewRelocator::Feature& feature) {
    RecordReader in(is);
    uint16_t start = 0;
    std::unique_ptr<IDescriptor> mean;
    if (!in.raw(start) || !in.record(mean))
        return 0;
    feature.setMeanDescriptor(std::move(mean));
    Math::Vec3F position;
    if (!in.raw(position[0]) || !in.raw(position[1]) || !in.raw(position[2]))
        return 0;
    feature.setPosition(position);
    if (!in.record(feature.getKeyframeObservationMap()) || !in.set(feature.getObservations()))
        return 0;
    return in.finish(start, "NewRelocator::Feature");
}

size_t IO<std::unique_ptr<IDescriptor>>::read(std::istream& is, std::unique_ptr<IDescriptor>& descriptor) {
    RecordReader in(is);
    uint16_t start = 0;
    uint32_t present = 0;
    if (!in.raw(start) || !in.raw(present))
        return 0;
    if (present == 0) {
        descriptor.reset();
    } else {
        uint8_t type = 0;
        if (!in.raw(type))
            return 0;
        std::unique_ptr<IDescriptor> fresh = NewRelocator::createDescriptor(NewRelocator::DescriptorType(type));
        if (!fresh) {
            // Nothing tells how long the unknown payload is: the rest of the
            // stream cannot be framed any more.
            AR_LOG_ERROR("Descriptor type %X not implemented", unsigned(type));
            logError("false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            IOHelpers::fail(is);
            return 0;
        }
        const NewRelocator::DescriptorPayload payload = NewRelocator::payloadOf(*fresh);
        if (!is.read(static_cast<char*>(payload.data), std::streamsize(payload.bytes)))
            return 0;
        descriptor = std::move(fresh);
        // The payload's bytes are counted with the code below.
        size_t n = in.finish(start, "std::unique_ptr<NewRelocator::IDescriptor>");
        return n ? n + payload.bytes : 0;
    }
    return in.finish(start, "std::unique_ptr<NewRelocator::IDescriptor>");
}

size_t IO<std::map<UUID, UUID>>::read(std::istream& is, std::map<UUID, UUID>& map) {
    RecordReader in(is);
    int32_t count = 0;
    if (!in.raw(count))
        return 0;
    if (count <= 0) {
        map.clear();
        return in.bytes();
    }
    if (!in.countFits(uint64_t(count), 32, "std::map<AR::Common::UUID, AR::Common::UUID>"))
        return 0;
    for (int32_t i = 0; i < count; ++i) {
        UUID key, value;
        if (!in.record(key) || !in.record(value))
            return 0;
        map[key] = value;
    }
    return in.bytes();
}

size_t IO<std::vector<UUID>>::read(std::istream& is, std::vector<UUID>& list) {
    RecordReader in(is);
    int32_t count = 0;
    if (!in.raw(count))
        return 0;
    if (count <= 0) {
        list.clear();
        return in.bytes();
    }
    if (!in.countFits(uint64_t(count), 16, "std::vector<AR::Common::UUID>"))
        return 0;
    if (!IOHelpers::readIds(is, list, uint64_t(count)))
        return 0;
    return in.bytes() + 16 * size_t(count);
}

size_t IO<NewRelocator::ImageStorage>::read(std::istream& is, NewRelocator::ImageStorage& storage) {
    RecordReader in(is);
    uint16_t start = 0;
    uint8_t stored = 0;
    if (!in.raw(start) || !in.raw(stored))
        return 0;
    storage.imagesStored = stored != 0;
    if (!in.record(storage.images))
        return 0;
    return in.finish(start, "NewRelocator::ImageStorage");
}

size_t IO<NewRelocator::ImageStorage::Images>::read(std::istream& is, NewRelocator::ImageStorage::Images& images) {
    RecordReader in(is);
    int32_t count = 0;
    if (!in.raw(count))
        return 0;
    if (count <= 0) {
        images.clear();
        return in.bytes();
    }
    if (!in.countFits(uint64_t(count), 16 + NewRelocator::MIN_IMAGE_RECORD_BYTES, "AR::CV::Image<T>"))
        return 0;
    for (int32_t i = 0; i < count; ++i) {
        UUID keyframeId;
        auto image = std::make_unique<CV::Image8>();
        if (!in.record(keyframeId) || !in.record(*image))
            return 0;
        images[keyframeId] = std::move(image);
    }
    return in.bytes();
}

size_t IO<CV::Image8>::read(std::istream& is, CV::Image8& image) {
    RecordReader in(is);
    uint16_t start = 0;
    int32_t width = 0, height = 0, bufferWidth = 0, bufferHeight = 0;
    CV::FrameId frameId;
    if (!in.raw(start) || !in.raw(width) || !in.raw(height) || !in.raw(bufferWidth) || !in.raw(bufferHeight) ||
        !in.record(frameId))
        return 0;
    // The pixel block must be a whole buffer that the rest of the stream holds,
    // and the image must lie inside it.
    const uint64_t pixels = uint64_t(uint32_t(bufferWidth)) * uint64_t(uint32_t(bufferHeight));
    const bool shapeOk = width >= 0 && height >= 0 && width <= bufferWidth && height <= bufferHeight &&
                         pixels <= uint64_t(UINT32_MAX);
    if (!shapeOk) {
        AR_LOG_ERROR("File corrupted - AR::CV::Image<T> of %d x %d in a buffer of %d x %d", width, height,
                     bufferWidth, bufferHeight);
        IOHelpers::fail(is);
        return 0;
    }
    if (!in.countFits(pixels, 1, "AR::CV::Image<T> pixel"))
        return 0;
    image.setDataTimestamp(frameId.timestamp);
    image.setCamId(frameId.camId);
    if (!image.allocPixels(Math::Vec2I(bufferWidth, bufferHeight)) ||
        !image.allocPixels(Math::Vec2I(width, height))) {
        IOHelpers::fail(is);
        return 0;
    }
    const ARuint32 size = ARuint32(image.numPixelsBuffer());
    if (!IOHelpers::readBuffer(is, image.pixels(), size))
        return 0;
    size_t n = in.finish(start, "AR::CV::Image<T>");
    return n ? n + 4 + size : 0;
}

size_t IO<CV::FrameId>::read(std::istream& is, CV::FrameId& frameId) {
    RecordReader in(is);
    uint16_t start = 0;
    int64_t timestamp = 0;
    uint32_t length = 0;
    if (!in.raw(start) || !in.raw(timestamp) || !in.raw(length))
        return 0;
    frameId.timestamp = timestamp;
    if (!in.countFits(length, 1, "AR::CV::FrameId camera name"))
        return 0;
    // Only a name that fits is held; a longer one is passed over unread, so
    // a damaged length costs no memory.
    char name[sizeof(CV::CamImageId::CamName::fixedLengthString)] = {};
    const bool fits = length < sizeof(name);
    if (fits && length && !is.read(name, std::streamsize(length)))
        return 0;
    if (!fits && (!is.ignore(std::streamsize(length)) || uint64_t(is.gcount()) != length)) {
        IOHelpers::fail(is);
        return 0;
    }
    if (fits) {
        frameId.camId = CV::CamImageId(name);
    } else {
        AR_LOG_ERROR("AR::CV::FrameId camera name of %u bytes skipped", unsigned(length));
        frameId.camId = CV::CamImageId();
    }
    size_t n = in.finish(start, "AR::CV::FrameId");
    return n ? n + length : 0;
}

} // namespace Common
} // namespace AR
