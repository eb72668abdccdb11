// Writes relocaliser maps in the map-file format that the reader of
// NewRelocator/BinaryIO.h reads: every record framed by the check code, values
// raw and little-endian, tables in id order. Test and tool code only.
#pragma once

#include "NewRelocator/BinaryIO.h"

#include <ostream>

namespace NewRelocator {
namespace Testing {

class MapFileWriter {
public:
    // Each returns the bytes written.
    static size_t writeMap(std::ostream& os, const Map& map);
    static size_t writeKeyframeGroup(std::ostream& os, const KeyframeGroup& group);
    static size_t writeKeyframe(std::ostream& os, const Keyframe& keyframe);
    static size_t writeFeature(std::ostream& os, const Feature& feature);
    static size_t writeObservation(std::ostream& os, const Observation& observation);
    static size_t writeDescriptor(std::ostream& os, const IDescriptorUPtr& descriptor);
    static size_t writeImageStorage(std::ostream& os, const ImageStorage& storage);
    // The whole buffer, padding included, as the reader expects it.
    static size_t writeImage(std::ostream& os, const AR::CV::Image8& image);
    static size_t writeFrameId(std::ostream& os, const AR::CV::FrameId& frameId);
    static size_t writePose(std::ostream& os, const AR::Math::SE3<float>& pose);
};

} // namespace Testing
} // namespace NewRelocator
