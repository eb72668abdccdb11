#include "AR/Common/XML.h"

#include "AR/Common/File.h"
#include "AR/Common/FileSystem.h"
#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#include <strings.h>

namespace AR {
namespace Common {

namespace {

const char* skipPast(const char* p, const char* end) {
    const char* found = strstr(p, end);
    return found ? found + strlen(end) : nullptr;
}

// The '>' that ends an opening tag, outside quoted attribute values; null
// when the text ends first.
const char* openingTagEnd(const char* q) {
    char quote = 0;
    for (; *q; ++q) {
        if (quote) {
            if (*q == quote)
                quote = 0;
        } else if (*q == '"' || *q == '\'') {
            quote = *q;
        } else if (*q == '>') {
            return q;
        }
    }
    return nullptr;
}

// The parser steps over a UTF-8 character by the length its lead byte gives, also
// across the terminating zero: it reads a copy that ends in zeros enough for any step.
class ZeroEndedCopy {
public:
    // A null text is read as the empty text, which the parser refuses.
    explicit ZeroEndedCopy(const char* text) : mOriginal(text ? text : ""), mCopy(mOriginal) {
        mCopy.append(4, '\0');
    }
    const char* text() const { return mCopy.c_str(); }
    // Where the parser stopped, as a place in the caller's text.
    const char* inOriginal(const char* end) const {
        if (!end)
            return nullptr;
        const size_t at = std::min(size_t(end - mCopy.c_str()), std::strlen(mOriginal));
        return mOriginal + at;
    }

private:
    const char* mOriginal;
    std::string mCopy;
};

XmlDocument* parseWithCopy(const char* text, std::string* copy) {
    if (copy)
        *copy = text;
    return XML::parse(text);
}

} // namespace

// The scan tells nodes apart as the parser does, so that nothing the parser
// descends into is skipped here: "<?xml" opens a declaration, "<!--" a
// comment, "<![CDATA[" a text, other "<!" and '<' before anything but a name
// character (ASCII letter, '_' or a byte of 127 and above) an unknown node
// that ends at its first '>'. End tags outside every element close nothing.
bool XML::isNestingWithinLimit(const char* text) {
    int depth = 0;
    const char* p = text;
    while (p && *p) {
        if (*p != '<') {
            ++p;
            continue;
        }
        const unsigned char next = static_cast<unsigned char>(p[1]);
        if (strncasecmp(p, "<?xml", 5) == 0) {
            // The parser reads quoted values of a declaration past a '>' but
            // other words only up to it; where the two readings part, the
            // text is refused rather than guessed at.
            const char* plain = strchr(p, '>');
            const char* quoted = openingTagEnd(p + 1);
            if (plain != quoted)
                return false;
            p = plain ? plain + 1 : nullptr;
        } else if (strncmp(p, "<!--", 4) == 0) {
            p = skipPast(p + 4, "-->");
        } else if (strncmp(p, "<![CDATA[", 9) == 0) {
            p = skipPast(p + 9, "]]>");
        } else if (next == '/') {
            if (depth > 0)
                --depth;
            p = skipPast(p + 2, ">");
        } else if (next >= 127 || isalpha(next) || next == '_') {
            const char* q = openingTagEnd(p + 1);
            if (!q)
                return true; // unterminated: the parser reports it
            if (q[-1] != '/' && ++depth > MAX_NESTING_DEPTH)
                return false;
            p = q + 1;
        } else {
            p = skipPast(p + 1, ">");
        }
    }
    return true;
}

XmlDocument* XML::parse(const char* text) {
    if (!isNestingWithinLimit(text)) {
        AR_LOG_ERROR("Got XML parsing error! %s, line %d, col %d", "elements nested too deep", 0, 0);
        return nullptr;
    }
    const ZeroEndedCopy copy(text);
    auto* document = new TiXmlDocument();
    document->Parse(copy.text(), nullptr, TIXML_DEFAULT_ENCODING);
    if (document->Error()) {
        const char* description = document->ErrorDesc();
        // TinyXML 1 counts rows and columns from 1 already (0 when it has no position).
        AR_LOG_ERROR("Got XML parsing error! %s, line %d, col %d",
                     description && *description ? description : "unknown", document->ErrorRow(),
                     document->ErrorCol());
        delete document;
        return nullptr;
    }
    return document;
}

XmlDocument* XML::load(const MemoryBlock::Ptr& block, std::string* text) {
    MemoryBlock::Ptr held = block;
    if (!held)
        return nullptr;
    const uint32_t size = held->getSize();
    if (size > 0 && held->getData()[size - 1] == 0)
        return parseWithCopy(reinterpret_cast<const char*>(held->getData()), text);
    // An empty block parses as the empty text.
    if (size == std::numeric_limits<uint32_t>::max())
        return nullptr;
    MemoryBlock::Ptr copy = MemoryBlock::create(size + 1, MEMORY_ALIGNMENT_1);
    if (!copy || !copy->getData())
        return nullptr;
    if (size > 0)
        memcpy(copy->getData(), held->getData(), size);
    copy->getData()[size] = 0;
    return parseWithCopy(reinterpret_cast<const char*>(copy->getData()), text);
}

XmlDocument* XML::load(InFile* file, std::string* text) {
    if (!file)
        return nullptr;
    const uint32_t size = file->getSize();
    if (size == std::numeric_limits<uint32_t>::max())
        return nullptr;
    char* buffer = static_cast<char*>(OS::allocMem(size_t(size) + 1));
    if (!buffer)
        return nullptr;
    // A short read ends the text after the bytes that came.
    const uint32_t got = file->read(buffer, size);
    buffer[got <= size ? got : size] = 0;
    XmlDocument* document = parseWithCopy(buffer, text);
    OS::freeMem(buffer);
    return document;
}

XmlDocument* XML::load(const Path& path, uint32_t flags, std::string* text) {
    InFile* file = FileSystem::getInstance().openFileForReading(path, flags, 0);
    if (!file) {
        AR_LOG_ERROR("Failed opening XML file '%s'", path.c_str());
        return nullptr;
    }
    XmlDocument* document = load(file, text);
    InFile::destroy(file);
    return document;
}

XmlDocument* XML::load(const ARFilePath_& path, std::string* text) {
    ARFileHandle file = arFileOpen(&path, AR_FILE_READ);
    if (!file)
        return nullptr;
    int64_t length = 0;
    arFileSetPosition(file, 0, SEEK_END);
    arFileGetPosition(file, &length);
    arFileSetPosition(file, 0, SEEK_SET);
    if (length < 0 || uint64_t(length) >= std::numeric_limits<uint32_t>::max()) {
        arFileClose(file);
        return nullptr;
    }
    std::vector<char> buffer(size_t(length) + 1);
    const long got = arFileRead(file, buffer.data(), 1, size_t(length));
    arFileClose(file);
    buffer[got > 0 ? size_t(got) : 0] = 0;
    return parseWithCopy(buffer.data(), text);
}

const char* XML::createDocumentFromString(const char* text, TiXmlDocument*& document) {
    document = new TiXmlDocument();
    if (!isNestingWithinLimit(text)) {
        // Flagged as the parser flags its own failures: a null result alone
        // also follows a text read to its end.
        document->SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return nullptr;
    }
    const ZeroEndedCopy copy(text);
    return copy.inOriginal(document->Parse(copy.text(), nullptr, TIXML_DEFAULT_ENCODING));
}

const char* XML::createElementFromString(const char* text, TiXmlElement*& element) {
    element = new TiXmlElement("New Element");
    const ZeroEndedCopy copy(text);
    const char* end =
        isNestingWithinLimit(text) ? copy.inOriginal(element->Parse(copy.text(), nullptr, TIXML_DEFAULT_ENCODING))
                                   : nullptr;
    if (!end) {
        delete element;
        element = nullptr;
    }
    return end;
}

bool XML::save(const TiXmlDocument& document, const char* path) {
    std::FILE* f = path ? std::fopen(path, "w") : nullptr;
    if (!f)
        return false;
    // A write that failed before the close leaves the stream's error set.
    const bool printed = document.SaveFile(f) && std::ferror(f) == 0;
    return std::fclose(f) == 0 && printed;
}

void XML::destroy(TiXmlDocument*& document) {
    delete document;
    document = nullptr;
}

void XML::destroy(TiXmlElement*& element) {
    delete element;
    element = nullptr;
}

} // namespace Common
} // namespace AR
