/*
 * Turns a map into a byte stream by walking it from the top: the map writes its tables, and each
 * entry writes the records nested in it. Values have no names or tags, so their order and width
 * are the format, and a change to either must be matched in the reader. Most records carry the
 * check code twice, while poses, id maps and observations have none of their own and rely on the
 * record around them. Each function returns its own bytes plus those of the functions it calls, so
 * the result of writeMap covers the whole map.
 */
#include "NewRelocator/Testing/MapFileWriter.h"

#include <string>

namespace NewRelocator {
namespace Testing {

using AR::Common::IO;
using AR::Common::IOHelpers;

namespace {

size_t code(std::ostream& os) { return IOHelpers::writeRaw(os, IOHelpers::errchkcode); }

// The count lets a reader know where the pairs end. An empty map is written as a count of 0 and
// nothing more.
size_t writeIdMap(std::ostream& os, const std::map<UUID, UUID>& map) {
    size_t n = IOHelpers::writeRaw(os, int32_t(map.size()));
    for (const auto& entry : map)
        n += IO<UUID>::write(os, entry.first) + IO<UUID>::write(os, entry.second);
    return n;
}

} // namespace

// Nine rotation values row by row, then three of translation: 12 floats, or 48 bytes, with no
// count because the number is fixed.
size_t MapFileWriter::writePose(std::ostream& os, const AR::Math::SE3<float>& pose) {
    size_t n = 0;
    for (size_t r = 0; r < 3; ++r)
        for (size_t c = 0; c < 3; ++c)
            n += IOHelpers::writeRaw(os, pose.rotation().matrix()(r, c));
    for (size_t i = 0; i < 3; ++i)
        n += IOHelpers::writeRaw(os, pose.translation()[i]);
    return n;
}

// Each table is preceded by its size. Entries are dereferenced without a test, so the map must
// hold no null pointers.
size_t MapFileWriter::writeMap(std::ostream& os, const Map& map) {
    size_t n = code(os) + IO<UUID>::write(os, map.getID());
    n += IOHelpers::writeRaw(os, uint32_t(map.getKeyframeGroups().size()));
    for (const auto& entry : map.getKeyframeGroups())
        n += IO<UUID>::write(os, entry.first) + writeKeyframeGroup(os, *entry.second);
    n += IOHelpers::writeRaw(os, uint32_t(map.getKeyframes().size()));
    for (const auto& entry : map.getKeyframes())
        n += IO<UUID>::write(os, entry.first) + writeKeyframe(os, *entry.second);
    n += IOHelpers::writeRaw(os, uint32_t(map.getFeatures().size()));
    for (const auto& entry : map.getFeatures())
        n += IO<UUID>::write(os, entry.first) + writeFeature(os, *entry.second);
    // Unlike the tables above, this one writes no key, because an observation record contains its
    // own id.
    n += IOHelpers::writeRaw(os, uint32_t(map.getObservations().size()));
    for (const auto& entry : map.getObservations())
        n += writeObservation(os, *entry.second);
    n += writeImageStorage(os, map.getImageStorage());
    return n + code(os);
}

// The group's own id is not part of this record; writeMap stores it as the table key. The
// keyframes appear as ids only, and their contents follow in the map's next table.
size_t MapFileWriter::writeKeyframeGroup(std::ostream& os, const KeyframeGroup& group) {
    size_t n = code(os) + writePose(os, group.getPose());
    n += IOHelpers::writeRaw(os, int32_t(group.getKeyframeIDs().size()));
    for (const UUID& id : group.getKeyframeIDs())
        n += IO<UUID>::write(os, id);
    return n + code(os);
}

// The link to the group is stored from this side too, as the group's id and the position within
// it.
size_t MapFileWriter::writeKeyframe(std::ostream& os, const Keyframe& keyframe) {
    size_t n = code(os) + IO<UUID>::write(os, keyframe.getKeyframeGroupID());
    n += IOHelpers::writeRaw(os, int32_t(keyframe.getKeyframeGroupIndex()));
    n += writePose(os, keyframe.getPose()) + IOHelpers::smartWrite(os, keyframe.getObservations());
    return n + code(os);
}

// The mean descriptor may be absent, which writeDescriptor records, so no test is needed here.
size_t MapFileWriter::writeFeature(std::ostream& os, const Feature& feature) {
    size_t n = code(os) + writeDescriptor(os, feature.getMeanDescriptor());
    for (size_t i = 0; i < 3; ++i)
        n += IOHelpers::writeRaw(os, feature.getPosition()[i]);
    n += writeIdMap(os, feature.getKeyframeObservationMap()) + IOHelpers::smartWrite(os, feature.getObservations());
    return n + code(os);
}

size_t MapFileWriter::writeObservation(std::ostream& os, const Observation& o) {
    size_t n = IO<UUID>::write(os, o.getID()) + writeDescriptor(os, o.getDescriptor());
    n += IOHelpers::writeRaw(os, o.getOrientation()) + IOHelpers::writeRaw(os, o.getSize()) +
         IOHelpers::writeRaw(os, o.getResponse());
    n += IOHelpers::writeRaw(os, o.getPosPix()[0]) + IOHelpers::writeRaw(os, o.getPosPix()[1]);
    n += IOHelpers::writeRaw(os, o.getPosCam()[0]) + IOHelpers::writeRaw(os, o.getPosCam()[1]);
    // The cast fixes the width at four bytes, whatever integer type the octave has in memory.
    return n + IOHelpers::writeRaw(os, int32_t(o.getOctave()));
}

// A null descriptor is valid and is stored as the flag 0, without type or payload.
size_t MapFileWriter::writeDescriptor(std::ostream& os, const IDescriptorUPtr& descriptor) {
    size_t n = code(os) + IOHelpers::writeRaw(os, uint32_t(descriptor ? 1 : 0));
    if (descriptor) {
        size_t bytes = 0;
        // payloadOf sets bytes as well as returning the address. The length itself is not written,
        // so a reader has to derive it from the type byte.
        const void* data = payloadOf(*descriptor, bytes);
        n += IOHelpers::writeRaw(os, uint8_t(descriptor->getType()));
        os.write(static_cast<const char*>(data), std::streamsize(bytes));
        n += bytes;
    }
    return n + code(os);
}

size_t MapFileWriter::writeImageStorage(std::ostream& os, const ImageStorage& storage) {
    // The flag and the number of images are stored separately, so a storage that is switched on
    // but empty keeps its setting.
    size_t n = code(os) + IOHelpers::writeRaw(os, uint8_t(storage.imagesStored ? 1 : 0));
    n += IOHelpers::writeRaw(os, int32_t(storage.images.size()));
    for (const auto& entry : storage.images)
        n += IO<UUID>::write(os, entry.first) + writeImage(os, *entry.second);
    return n + code(os);
}

size_t MapFileWriter::writeImage(std::ostream& os, const AR::CV::Image8& image) {
    size_t n = code(os);
    n += IOHelpers::writeRaw(os, int32_t(image.width())) + IOHelpers::writeRaw(os, int32_t(image.height()));
    n += IOHelpers::writeRaw(os, int32_t(image.bufferSize()(0))) +
         IOHelpers::writeRaw(os, int32_t(image.bufferSize()(1)));
    n += writeFrameId(os, AR::CV::FrameId{image.getDataTimestamp(), image.getCamId()});
    // Counts the buffer and not the visible image: 4 x 2 pixels in a 6 x 2 buffer give 12. At one
    // byte per pixel this is also the number of bytes.
    const uint32_t pixels = uint32_t(image.numPixelsBuffer());
    n += IOHelpers::writeRaw(os, pixels);
    // An image without a buffer stores the count 0, and its pixel pointer is not touched.
    if (pixels)
        os.write(reinterpret_cast<const char*>(image.pixels()), std::streamsize(pixels));
    return n + pixels + code(os);
}

size_t MapFileWriter::writeFrameId(std::ostream& os, const AR::CV::FrameId& frameId) {
    // The name is stored as its length and its characters, without a closing zero: "cam0" gives
    // the length 4 and four bytes.
    const std::string name(frameId.camId.getName());
    size_t n = code(os) + IOHelpers::writeRaw(os, int64_t(frameId.timestamp));
    n += IOHelpers::writeRaw(os, uint32_t(name.size()));
    os.write(name.data(), std::streamsize(name.size()));
    return n + name.size() + code(os);
}

} // namespace Testing
} // namespace NewRelocator
