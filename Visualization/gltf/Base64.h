// RFC 4648 Base64 (standard alphabet, "=" padding, no line breaks), used for the data
// URIs of embedded glTF buffers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Visualization {
namespace base64 {

std::string Encode(const std::vector<uint8_t>& bytes);

} // namespace base64
} // namespace Visualization
