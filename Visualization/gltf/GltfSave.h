// Writing a glTF document: text .gltf (2-space indented JSON, no final newline) or a GLB
// container (compact JSON chunk padded with blanks, then buffer 0 as the BIN chunk padded
// with zero bytes). Buffers that are not embedded as data URIs (and, for GLB, not buffer 0)
// go to side files below the document root.
//
// Errors are thrown: invalid_gltf_document for a bad document (checked before any byte is
// written) or an unusable side-file uri, std::system_error (EIO) for a stream that is not
// good, and invalid_gltf_document "Invalid glTF document. See nested exception for
// details." with the cause nested for anything else (such as a string that is not UTF-8).
// No state; runs on the caller's thread.
#pragma once

#include "gltf/GltfDocument.h"
#include "gltf/GltfError.h"

#include <ostream>
#include <string>

namespace Visualization {
namespace gltf {

namespace detail {

void ValidateBuffers(const Document& document, bool useBinaryFormat);
void Save(const Document& document, std::ostream& output, const std::string& documentRootPath, bool useBinaryFormat);
// documentRootPath + "/" (unless it ends in "/" or is empty) + uri; refuses an empty uri,
// one containing "..", and one starting with "/" or "\".
std::string CreateBufferUriPath(const std::string& documentRootPath, const std::string& uri);

} // namespace detail

// The side files go next to the file (the path up to its last "/" or "\").
void Save(const Document& document, const std::string& documentFilePath, bool useBinaryFormat);
void Save(const Document& document, std::ostream& output, const std::string& documentRootPath, bool useBinaryFormat);

} // namespace gltf
} // namespace Visualization
