// The relocaliser's vocabulary as held in the library's data: one "SEARCHU"
// stream of the 4096-leaf tree (585 internal nodes of 8 children in
// depth-first pre-order, 4096 leaves), 208339 bytes. The bytes are generated
// by Tools/VocabularyTrain (see its manifest beside the generated source).
#pragma once

#include <cstdint>

namespace AR {
namespace CV {
namespace UniversalKMeansData {

extern const uint8_t universalKmeans4096[];
extern const uint32_t universalKmeans4096Size;

} // namespace UniversalKMeansData
} // namespace CV
} // namespace AR
