// The one error type of the glTF writer: a runtime error whose message is its whole
// content. The debug scene's writers catch it (and every other error) and return false.
#pragma once

#include <stdexcept>
#include <string>

namespace Visualization {
namespace gltf {

class invalid_gltf_document : public std::runtime_error {
public:
    explicit invalid_gltf_document(const char* message) : std::runtime_error(message) {}
    // message, " : ", extra (the writer passes a buffer's uri as extra).
    invalid_gltf_document(const char* message, const std::string& extra)
        : std::runtime_error(CreateMessage(message, extra)) {}

    static std::string CreateMessage(const char* message, const std::string& extra) {
        return std::string(message) + " : " + extra;
    }
};

} // namespace gltf
} // namespace Visualization
