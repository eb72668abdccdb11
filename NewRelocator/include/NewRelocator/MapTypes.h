// Names shared by the relocaliser's map model: identifiers, the owning and the
// non-owning pointers to map objects.
#pragma once

#include "AR/Common/UUID.h"

#include <memory>

namespace NewRelocator {

using UUID = AR::Common::UUID;

// The nil identifier: "no owner", "no group".
inline const UUID INVALID_UUID{};

// An id in a log line: its first 64-bit word (bytes 0 to 7, little-endian).
inline unsigned long logId(const UUID& id) { return static_cast<unsigned long>(id.asUint64().first); }

class Map;
class KeyframeGroup;
class Keyframe;
class Feature;
class Observation;

using MapUPtr = std::unique_ptr<Map>;
using KeyframeGroupUPtr = std::unique_ptr<KeyframeGroup>;
using KeyframeUPtr = std::unique_ptr<Keyframe>;
using FeatureUPtr = std::unique_ptr<Feature>;
using ObservationUPtr = std::unique_ptr<Observation>;

using MapPtr = Map*;
using KeyframePtr = Keyframe*;
using FeaturePtr = Feature*;
using ObservationPtr = Observation*;

// Base of every map object: an identifier fixed at construction.
class Identifiable {
public:
    explicit Identifiable(const UUID& id_) : id(id_) {}
    virtual ~Identifiable() = default;
    Identifiable(const Identifiable&) = delete;
    Identifiable& operator=(const Identifiable&) = delete;

    const UUID& getID() const { return id; }

private:
    const UUID id;
};

} // namespace NewRelocator
