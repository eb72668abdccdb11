/*
 * Checks how glTF documents are written out: base64 text, data URIs, GLB chunk framing, side files
 * for external buffers, and the errors raised when a save cannot succeed. Tests build a Document
 * from patterned buffers, save it to a string stream or a temporary folder, and compare the
 * resulting bytes with the source data. Exact error texts are part of what is checked, so
 * rewording a message in the writer breaks tests here. Stream tests pass an empty root and path
 * tests let the root come from the file name.
 */
#include "TempDir.h"
#include "TestBase64.h"
#include "gltf/Base64.h"
#include "gltf/GltfJson.h"
#include "gltf/GltfSave.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

using namespace Visualization;
using namespace Visualization::gltf;
using VisTest::decodeBase64;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;

namespace {


std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Reads a little-endian 32-bit value, the byte order GLB uses on every host. Each char goes
// through uint8_t first, because a signed char such as 0xF0 would otherwise sign-extend and set
// the upper bits. The bytes F0 07 00 00 give 0x7F0, which is 2032. The caller must make sure that
// four bytes exist at the offset.
uint32_t u32At(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

// Fills the buffer with a pattern that steps by 7 and wraps at 256, so shifted or swapped bytes
// show up in a comparison; makeBuffer(4, 0) holds 0, 7, 14, 21. byteLength is set to match the
// data and no uri is assigned, so tests that need another state change it afterwards.
Buffer makeBuffer(size_t n, uint8_t seed) {
    Buffer b;
    for (size_t i = 0; i < n; ++i) b.data.push_back(uint8_t(seed + i * 7));
    b.byteLength = uint32_t(n);
    return b;
}

// Turns a rejected document into its message so that tests can compare texts directly. The stream
// belongs to the caller, who can then see how much was written before the failure. Other exception
// types pass through and fail the test.
std::string saveError(const Document& d, bool binary, std::ostringstream& out) {
    try {
        Save(d, out, "", binary);
    } catch (const invalid_gltf_document& e) {
        return e.what();
    }
    return "no error";
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) EXPECT_EQ(base64::Encode(bytes(v.first)), v.second) << v.first;
}

TEST(Base64, RandomBytesRoundTrip) {
    std::mt19937 rng(7);
    // Lengths 0 to 69 reach each remainder modulo 3, and so each padding form, many times. The
    // fixed seed keeps a failure repeatable.
    for (size_t n = 0; n < 70; ++n) {
        std::vector<uint8_t> data(n);
        for (auto& b : data) b = uint8_t(rng());
        const std::string text = base64::Encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(decodeBase64(text), data) << n;
    }
}

TEST(GltfBuffer, SetEmbeddedResourceBuildsDataUri) {
    Buffer b = makeBuffer(5, 1);
    b.SetEmbeddedResource();
    const std::string prefix = "data:application/octet-stream;base64,";
    // ASSERT stops here on a wrong prefix, since the substr below relies on the payload starting
    // right after it.
    ASSERT_EQ(b.uri.compare(0, prefix.size(), prefix), 0);
    EXPECT_EQ(decodeBase64(b.uri.substr(prefix.size())), b.data);
    // byteLength keeps counting raw bytes: 5 here, although the base64 payload is 8 characters
    // long.
    EXPECT_EQ(b.byteLength, 5u);
}

TEST(GltfSave, TextIsTwoSpaceIndentedWithoutFinalNewline) {
    Document d;
    d.buffers.push_back(makeBuffer(3, 0));
    d.buffers[0].SetEmbeddedResource();
    std::ostringstream out;
    Save(d, out, "", false);
    const std::string text = out.str();
    // Sixteen characters end on the first blank of the nested line, which is enough to show the
    // line breaks and the two-space indent of the outer level.
    EXPECT_EQ(text.substr(0, 16), "{\n  \"asset\": {\n ");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(nlohmann::json::parse(text)["buffers"][0]["byteLength"], 3);
}

TEST(GltfSave, GlbFramingAndPadding) {
    Document d;
    d.buffers.push_back(makeBuffer(1001, 3));
    // Grow the JSON to exactly 1000 bytes through the generator text.
    d.asset.generator = "g";
    // Measures the compact JSON with a one-letter generator already in place, so that each further
    // ASCII letter adds exactly one byte. Starting from an empty generator could miss the cost of
    // the key itself.
    nlohmann::json probe;
    to_json(probe, d);
    const size_t textLength = probe.dump().size();
    ASSERT_LE(textLength, 1000u);
    d.asset.generator.append(1000 - textLength, 'x');

    std::ostringstream out;
    Save(d, out, "", true);
    const std::string glb = out.str();
    // 12 bytes of file header, 8 of chunk header, 1000 of JSON, 8 of chunk header and 1004 of
    // binary data make 2032. The 1001 data bytes are rounded up to a multiple of four.
    ASSERT_EQ(glb.size(), 2032u);
    EXPECT_EQ(glb.substr(0, 4), "glTF");
    EXPECT_EQ(u32At(glb, 4), 2u);
    EXPECT_EQ(u32At(glb, 8), 2032u);
    EXPECT_EQ(u32At(glb, 12), 1000u);
    EXPECT_EQ(glb.substr(16, 4), "JSON");
    EXPECT_EQ(glb[20 + 999], '}');
    // The second chunk starts at 12 + 8 + 1000 = 1020 with its length, followed by its type at
    // 1024 and its data at 1028. The length includes the padding.
    EXPECT_EQ(u32At(glb, 1020), 1004u);
    // The explicit length of 4 keeps the trailing zero byte, which a plain C string would drop.
    EXPECT_EQ(glb.substr(1024, 4), std::string("BIN\0", 4));
    EXPECT_EQ(std::vector<uint8_t>(glb.begin() + 1028, glb.begin() + 1028 + 1001), d.buffers[0].data);
    // Data ends at 1028 + 1001 = 2029, leaving three zero bytes up to 2032. Binary data is padded
    // with zeros, whereas JSON is padded with blanks.
    EXPECT_EQ(glb.substr(2029), std::string(3, '\0'));

    // One more JSON byte: three blanks of padding, never four.
    d.asset.generator.push_back('y');
    std::ostringstream padded;
    Save(d, padded, "", true);
    const std::string glb2 = padded.str();
    EXPECT_EQ(u32At(glb2, 12), 1004u);
    EXPECT_EQ(glb2.substr(20 + 1001, 3), "   ");
    EXPECT_EQ(u32At(glb2, 8), glb2.size());
}

// Covers the three places a buffer can live in a GLB save: the unnamed first one in the binary
// chunk, a named one in a file beside the GLB, and an embedded one inside the JSON.
TEST(GltfSave, GlbSecondBufferGoesToSideFile) {
    TempDir dir;
    Document d;
    d.buffers.push_back(makeBuffer(8, 1));
    d.buffers.push_back(makeBuffer(6, 9));
    d.buffers[1].uri = "second.bin";
    d.buffers.push_back(makeBuffer(4, 5));
    d.buffers[2].SetEmbeddedResource();
    Save(d, dir.file("scene.glb"), true);
    EXPECT_EQ(bytes(readFile(dir.file("second.bin"))), d.buffers[1].data);
    const std::string glb = readFile(dir.file("scene.glb"));
    EXPECT_EQ(u32At(glb, 8), glb.size());
    // The embedded third buffer gets no side file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"scene.glb", "second.bin"}));
}

TEST(GltfSave, TextSideFilesJoinRootWithSlash) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("out").c_str(), 0700), 0);
    Document d;
    d.buffers.push_back(makeBuffer(4, 2));
    d.buffers[0].uri = "scene.bin";
    Save(d, dir.file("out/scene.gltf"), false);
    EXPECT_EQ(bytes(readFile(dir.file("out/scene.bin"))), d.buffers[0].data);
    // A backslash ends the root too; the separator appended is a slash.
    ASSERT_EQ(std::remove(dir.file("out/scene.bin").c_str()), 0);
    Save(d, dir.file("out\\scene.gltf"), false);
    EXPECT_EQ(bytes(readFile(dir.file("out/scene.bin"))), d.buffers[0].data);

    EXPECT_EQ(detail::CreateBufferUriPath("", "a.bin"), "a.bin");
    EXPECT_EQ(detail::CreateBufferUriPath("dir", "a.bin"), "dir/a.bin");
    EXPECT_EQ(detail::CreateBufferUriPath("dir/", "a.bin"), "dir/a.bin");
    // Only a trailing slash counts as a separator already present. A trailing backslash stays in
    // the path and still gets a slash after it.
    EXPECT_EQ(detail::CreateBufferUriPath("dir\\", "a.bin"), "dir\\/a.bin");
}

TEST(GltfSave, RejectedUris) {
    // Covers an empty uri, a parent reference, two dots inside a plain name, and a leading slash
    // or backslash. The pair of dots is refused wherever it stands, so even "a..b" fails.
    for (const char* uri : {"", "../x.bin", "a..b", "/abs.bin", "\\x.bin"}) {
        try {
            detail::CreateBufferUriPath("root", uri);
            FAIL() << uri;
        } catch (const invalid_gltf_document& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid buffer.uri value : ") + uri);
        }
    }
    // The data-URI prefix later than the start makes an ordinary file name.
    EXPECT_EQ(detail::CreateBufferUriPath("r", "xdata:application/octet-stream;base64,AA"),
              "r/xdata:application/octet-stream;base64,AA");
}

TEST(GltfSave, ValidationFailsBeforeAnyByte) {
    struct Case {
        const char* what;
        std::function<void(Document&)> make;
        const char* message;
    };
    const Case cases[] = {
        {"no buffer", [](Document&) {}, "Invalid glTF document. A document must have at least 1 buffer."},
        {"zero length", [](Document& d) { d.buffers.emplace_back(); }, "Invalid buffer.byteLength value : 0"},
        {"length mismatch",
         [](Document& d) {
             d.buffers.push_back(makeBuffer(4, 0));
             d.buffers[0].byteLength = 5;
         },
         "Invalid buffer.byteLength value : does not match buffer.data size"},
        {"second without uri",
         [](Document& d) {
             d.buffers.push_back(makeBuffer(4, 0));
             d.buffers.push_back(makeBuffer(4, 0));
         },
         "Invalid glTF document. Only 1 buffer, the very first, is allowed to have an empty buffer.uri field."},
    };
    for (const Case& c : cases) {
        // Both forms must give the same message, and each run gets a new Document so that buffers
        // from one case do not carry over into the next.
        for (bool binary : {false, true}) {
            Document d;
            c.make(d);
            std::ostringstream out;
            EXPECT_EQ(saveError(d, binary, out), c.message) << c.what;
            // An empty stream shows that validation ran before the header or any JSON went out.
            EXPECT_TRUE(out.str().empty()) << c.what;
        }
    }
}

// Calls the inner detail::Save directly, which has to repeat the buffer checks itself because a
// caller can reach it without the outer Save.
TEST(GltfSave, WritingWithoutSaveStillRefusesBadBuffers) {
    // A buffer claiming more bytes than it holds must not be read past its data.
    for (bool binary : {false, true}) {
        Document d;
        d.buffers.push_back(makeBuffer(4, 0));
        d.buffers[0].SetEmbeddedResource();
        d.buffers.push_back(makeBuffer(4, 0));
        d.buffers[1].uri = "side.bin";
        // The text form gets its wrong length on the side-file buffer and the GLB form on the
        // first buffer. The root folder does not exist, so in the text form a length message
        // rather than a uri message shows that the size is checked before the side file is opened.
        d.buffers[binary ? 0 : 1].byteLength = 4096;
        std::ostringstream out;
        try {
            detail::Save(d, out, "/nonexistent-folder-for-gltf", binary);
            FAIL() << binary;
        } catch (const invalid_gltf_document& e) {
            EXPECT_STREQ(e.what(), "Invalid buffer.byteLength value : does not match buffer.data size");
        }
        EXPECT_TRUE(out.str().empty());
        Document none;
        try {
            detail::Save(none, out, "", binary);
            FAIL() << binary;
        } catch (const invalid_gltf_document& e) {
            EXPECT_STREQ(e.what(), "Invalid glTF document. A document must have at least 1 buffer.");
        }
    }
}

TEST(GltfSave, MissingFolderIsEio) {
    Document d;
    d.buffers.push_back(makeBuffer(4, 0));
    d.buffers[0].SetEmbeddedResource();
    try {
        Save(d, "/nonexistent-folder-for-gltf/x/scene.gltf", false);
        FAIL();
    } catch (const invalid_gltf_document&) {
        FAIL() << "wrong error type";
    } catch (const std::system_error& e) {
        // Comparing two error_code objects checks category and value, so this needs EIO in the
        // generic category; the more specific "no such file" would not match.
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::io_error));
    }
}

// Files that open but take no bytes (a full disk): the document or the side
// file is lost, which is the input/output error, not a finished save.
TEST(GltfSave, BytesThatNeverReachTheFileAreEio) {
    // The device exists on Linux but not on every POSIX system, hence the probe and the skip.
    if (std::FILE* probe = std::fopen("/dev/full", "wb"))
        std::fclose(probe);
    else
        GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    // The link gives the side file an ordinary name inside the folder, while its writes end up on
    // the full device.
    ASSERT_EQ(symlink("/dev/full", dir.file("full.bin").c_str()), 0);
    Document embedded;
    embedded.buffers.push_back(makeBuffer(4, 0));
    embedded.buffers[0].SetEmbeddedResource();
    Document side;
    side.buffers.push_back(makeBuffer(8, 1));
    side.buffers.push_back(makeBuffer(6, 9));
    side.buffers[1].uri = "full.bin";
    const struct {
        const Document* document;
        std::string path;
        bool binary;
    } cases[] = {{&embedded, "/dev/full", false}, {&embedded, "/dev/full", true},
                 {&side, dir.file("scene.glb"), true}};
    for (const auto& c : cases) {
        try {
            Save(*c.document, c.path, c.binary);
            ADD_FAILURE() << c.path << " " << c.binary << ": no error";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::make_error_code(std::errc::io_error)) << c.path << " " << c.binary;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.path << " " << c.binary << ": " << e.what();
        }
    }
}

TEST(GltfSave, InvalidUtf8IsWrappedWithNestedCause) {
    Document d;
    d.buffers.push_back(makeBuffer(4, 0));
    d.buffers[0].SetEmbeddedResource();
    // Neither 0xFF nor 0xFE can occur in UTF-8, so nlohmann::json throws when it serialises this
    // name.
    d.buffers[0].name = "\xff\xfe";
    std::ostringstream out;
    try {
        Save(d, out, "", false);
        FAIL();
    } catch (const invalid_gltf_document& e) {
        EXPECT_STREQ(e.what(), "Invalid glTF document. See nested exception for details.");
        try {
            // Does nothing when no exception is nested, in which case the FAIL below reports the
            // missing cause.
            std::rethrow_if_nested(e);
            FAIL() << "no nested cause";
        } catch (const nlohmann::json::type_error& cause) {
            // 316 is the nlohmann::json error id for invalid UTF-8 in a string.
            EXPECT_EQ(cause.id, 316);
        }
    }
}

// An unnamed first buffer passes validation in either form, but only GLB has a binary chunk to
// hold it. The text form notices when it resolves the buffer's path, after the JSON has been
// written, so the stream is not empty.
TEST(GltfSave, TextFormWithUnnamedFirstBufferFailsAfterJson) {
    Document d;
    d.buffers.push_back(makeBuffer(4, 0));
    std::ostringstream out;
    EXPECT_EQ(saveError(d, false, out), "Invalid buffer.uri value : ");
    EXPECT_FALSE(out.str().empty());
}

// A side file that cannot be opened is reported as an invalid document naming the uri, unlike a
// main file that cannot be opened, which gives a system_error.
TEST(GltfSave, UnopenableSideFileIsRejectedWithUri) {
    Document d;
    d.buffers.push_back(makeBuffer(4, 0));
    d.buffers[0].uri = "no-such-dir/x.bin";
    std::ostringstream out;
    EXPECT_EQ(saveError(d, false, out), "Invalid buffer.uri value : no-such-dir/x.bin");
}

} // namespace
