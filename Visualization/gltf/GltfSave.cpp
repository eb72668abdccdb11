/*
 * Checks a document's buffers, turns the document into JSON and writes it as text or as a GLB,
 * followed by the side files. The path form of Save opens the file and hands it to the stream
 * form, which runs ValidateBuffers and detail::Save inside guarded so that errors leave in a few
 * known types. The JSON text is complete before the first byte goes out, so a failure while
 * building it leaves the stream untouched.
 */
#include "gltf/GltfSave.h"

#include "gltf/Base64.h"
#include "gltf/GltfJson.h"

#include <exception>
#include <fstream>
#include <system_error>

namespace Visualization {
namespace gltf {

namespace {

// Holds no comma, which SetEmbeddedResource adds; the length below leaves out the terminating
// zero.
const char kDataUriPrefix[] = "data:application/octet-stream;base64";
constexpr size_t kDataUriPrefixLength = sizeof(kDataUriPrefix) - 1;

// Only this exact prefix counts as embedded; a data URI of another media type is handled as a
// side-file path. A uri shorter than the prefix compares unequal.
bool isEmbedded(const Buffer& buffer) { return buffer.uri.compare(0, kDataUriPrefixLength, kDataUriPrefix) == 0; }

// Shifting fixes the order to little-endian on any host: 0x01020304 goes out as 04 03 02 01.
void putU32(std::ostream& output, uint32_t value) {
    const char bytes[4] = {char(value & 0xff), char((value >> 8) & 0xff), char((value >> 16) & 0xff),
                           char((value >> 24) & 0xff)};
    output.write(bytes, 4);
}

// Adding 3 and clearing the low two bits gives 5 -> 8 and leaves 8 as it is.
uint32_t roundUp4(uint32_t n) { return (n + 3u) & ~3u; }

// Every error but our own and system errors is wrapped, the cause nested.
template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (invalid_gltf_document&) {
        throw;
    } catch (std::system_error&) {
        throw;
    } catch (...) {
        std::throw_with_nested(invalid_gltf_document("Invalid glTF document. See nested exception for details."));
    }
}

} // namespace

// The uri is a snapshot of data: after a later change to data, call this again. It does not set
// byteLength, which ValidateBuffers compares with the data size.
void Buffer::SetEmbeddedResource() {
    uri = std::string(kDataUriPrefix) + "," + base64::Encode(data);
}

namespace detail {

void ValidateBuffers(const Document& document, bool /*useBinaryFormat*/) {
    if (document.buffers.empty())
        throw invalid_gltf_document("Invalid glTF document. A document must have at least 1 buffer.");
    for (size_t i = 0; i < document.buffers.size(); ++i) {
        const Buffer& buffer = document.buffers[i];
        if (buffer.byteLength == 0) throw invalid_gltf_document("Invalid buffer.byteLength value : 0");
        if (buffer.byteLength != buffer.data.size())
            throw invalid_gltf_document("Invalid buffer.byteLength value : does not match buffer.data size");
        // The first buffer may lack a uri because a GLB carries it in the BIN chunk. In text form,
        // CreateBufferUriPath refuses the empty uri later.
        if (i > 0 && buffer.uri.empty())
            throw invalid_gltf_document(
                "Invalid glTF document. Only 1 buffer, the very first, is allowed to have an empty buffer.uri field.");
    }
}

std::string CreateBufferUriPath(const std::string& documentRootPath, const std::string& uri) {
    if (uri.empty() || uri.find("..") != std::string::npos || uri[0] == '/' || uri[0] == '\\')
        throw invalid_gltf_document("Invalid buffer.uri value", uri);
    std::string path = documentRootPath;
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path + uri;
}

void Save(const Document& document, std::ostream& output, const std::string& documentRootPath, bool useBinaryFormat) {
    if (!output.good()) throw std::system_error(std::make_error_code(std::errc::io_error));
    // Also when called without the public Save: the writes below take byteLength bytes of data.
    ValidateBuffers(document, useBinaryFormat);

    nlohmann::json json;
    to_json(json, document);

    size_t firstSideBuffer = 0;
    if (useBinaryFormat) {
        const std::string text = json.dump();
        const Buffer& bin = document.buffers.front();
        const uint32_t textLength = static_cast<uint32_t>(text.size());
        const uint32_t jsonChunk = roundUp4(textLength);
        const uint32_t binChunk = roundUp4(bin.byteLength);
        output.write("glTF", 4);
        putU32(output, 2);
        // 28 is the 12-byte file header plus two 8-byte chunk headers. With 101 bytes of text and
        // 6 of data, the chunks are 104 and 8 and the total is 140.
        putU32(output, 28 + jsonChunk + binChunk);
        putU32(output, jsonChunk);
        output.write("JSON", 4);
        output.write(text.data(), std::streamsize(text.size()));
        for (uint32_t i = textLength; i < jsonChunk; ++i) output.put(' ');
        putU32(output, binChunk);
        // The explicit length of 4 makes the zero byte part of the chunk type.
        output.write("BIN\0", 4);
        output.write(reinterpret_cast<const char*>(bin.data.data()), std::streamsize(bin.byteLength));
        for (uint32_t i = bin.byteLength; i < binChunk; ++i) output.put('\0');
        firstSideBuffer = 1;
    } else {
        const std::string text = json.dump(2);
        output.write(text.data(), std::streamsize(text.size()));
    }

    for (size_t i = firstSideBuffer; i < document.buffers.size(); ++i) {
        const Buffer& buffer = document.buffers[i];
        if (isEmbedded(buffer)) continue;
        // Opening a stream creates no folders, so a uri such as "sub/a.bin" needs "sub" to exist;
        // otherwise the next line throws.
        std::ofstream file(CreateBufferUriPath(documentRootPath, buffer.uri), std::ios::out | std::ios::binary | std::ios::trunc);
        if (!file.is_open()) throw invalid_gltf_document("Invalid buffer.uri value", buffer.uri);
        file.write(reinterpret_cast<const char*>(buffer.data.data()), std::streamsize(buffer.byteLength));
        // A full disk may only show when the file is closed.
        file.close();
        if (file.fail()) throw std::system_error(std::make_error_code(std::errc::io_error));
    }
}

} // namespace detail

void Save(const Document& document, std::ostream& output, const std::string& documentRootPath, bool useBinaryFormat) {
    guarded([&] {
        detail::ValidateBuffers(document, useBinaryFormat);
        detail::Save(document, output, documentRootPath, useBinaryFormat);
    });
}

void Save(const Document& document, const std::string& documentFilePath, bool useBinaryFormat) {
    // GLB needs binary mode, or some platforms would translate newline bytes. A failed open is
    // noticed in detail::Save, whose first test finds the stream not good.
    std::ofstream file(documentFilePath, useBinaryFormat ? (std::ios::out | std::ios::binary) : std::ios::out);
    const size_t separator = documentFilePath.find_last_of("/\\");
    const std::string root = separator == std::string::npos ? std::string() : documentFilePath.substr(0, separator);
    Save(document, file, root, useBinaryFormat);
    // The memory form may end full on purpose; a file that lost bytes is an error.
    file.close();
    if (file.fail()) throw std::system_error(std::make_error_code(std::errc::io_error));
}

} // namespace gltf
} // namespace Visualization
