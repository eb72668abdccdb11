// Parsed XML documents from memory blocks, input files, paths and platform
// file paths (TinyXML 1), with one uniform parse-error line.
//
// Documents returned belong to the caller, who releases them with destroy.
// A text longer than MAX_NESTING_DEPTH levels of elements is refused before
// parsing: the parser recurses once per level and the text may come from a
// remote caller. No shared state; calls on different sources are independent.
#pragma once

#include "AR/Common/MemoryInFile.h"
#include "AR/Common/PL/ARPlatform.h"

#include <tinyxml.h>

#include <cstdint>
#include <string>

namespace AR {
namespace Common {

using ::TiXmlAttribute;
using ::TiXmlDocument;
using ::TiXmlElement;
using ::TiXmlNode;
using XmlDocument = ::TiXmlDocument;

class InFile;
class Path;

class XML {
public:
    static constexpr int MAX_NESTING_DEPTH = 256;

    // With text set, it receives the whole text that was parsed (also on failure).
    static XmlDocument* load(const MemoryBlock::Ptr& block, std::string* text);
    // Reads getSize() bytes; the file is neither rewound nor closed.
    static XmlDocument* load(InFile* file, std::string* text);
    // Opens through the file system with the flags as open mode.
    static XmlDocument* load(const Path& path, uint32_t flags, std::string* text);
    static XmlDocument* load(const ARFilePath_& path, std::string* text);

    // What the parser returns (TinyXML gives null also after a text it read to
    // its end: check the document's Error()); the document is stored in the
    // reference first and stays there either way. Nothing is logged.
    static const char* createDocumentFromString(const char* text, TiXmlDocument*& document);
    // On failure the element is deleted and the reference set to null.
    static const char* createElementFromString(const char* text, TiXmlElement*& element);

    // TinyXML's save to a path, but false also when the printed text does not
    // reach the file (a short write or a failed close), not only when the
    // file cannot be opened. Nothing is logged.
    static bool save(const TiXmlDocument& document, const char* path);

    static void destroy(TiXmlDocument*& document);
    static void destroy(TiXmlElement*& element);

    // The shared parse step: a new document, or null after logging the error line.
    static XmlDocument* parse(const char* text);
    // False when elements nest deeper than MAX_NESTING_DEPTH, or when a
    // declaration holds a '>' inside quotes (the parser reads it two ways).
    static bool isNestingWithinLimit(const char* text);
};

} // namespace Common
} // namespace AR
