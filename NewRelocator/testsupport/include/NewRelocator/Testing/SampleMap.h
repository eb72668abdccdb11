// A small relocaliser map that holds one of everything the map file carries:
// two keyframe groups, three keyframes (one without a group), a mean
// descriptor of every kind and one feature without, observations with every
// descriptor kind and one without, linked to keyframes and features, and two
// keyframe images, one whose pixel buffer is larger than the image.
#pragma once

#include "NewRelocator/Map.h"

namespace NewRelocator {
namespace Testing {

// Identifiers (n, 0) throughout: groups 1-2, keyframes 10-12, features 20-26,
// observations 30-37, the map 99.
UUID sampleId(uint64_t n);
MapUPtr makeSampleMap();

} // namespace Testing
} // namespace NewRelocator
