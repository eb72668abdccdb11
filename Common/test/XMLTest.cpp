/*
 * Checks that XML text from memory blocks, open files, paths, platform path records and plain
 * strings becomes a document or is refused. Input is built as a string and handed to a load, parse
 * or create function; the result is then judged by root name, returned pointer, error flag or
 * captured log. Documents that come back are released with XML::destroy, which also nulls the
 * caller's pointer. The later tests turn to hostile shapes: nesting too deep for the recursive
 * parser, and characters cut off by the end of the text.
 */
#include "AR/Common/XML.h"

#include "AR/Common/FileSystem.h"
#include "AR/Common/MemoryInFile.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using AR::Common::MemoryBlock;
using AR::Common::MemoryInFile;
using AR::Common::XML;
using AR::Common::XmlDocument;
using AR::Common::Testing::LogCapture;

// The copy can take one byte more than size() because c_str() ends in a zero. For <Root a="1"/>
// the block holds 13 bytes, or 14 when terminated.
MemoryBlock::Ptr blockOf(const std::string& text, bool terminated) {
    const uint32_t size = static_cast<uint32_t>(text.size() + (terminated ? 1 : 0));
    MemoryBlock::Ptr block = MemoryBlock::create(size, AR::Common::MEMORY_ALIGNMENT_1);
    memcpy(block->getData(), text.c_str(), size);
    return block;
}

// A null document or one without a root gives an empty name, so a failed load shows up as a failed
// comparison instead of a crash.
std::string rootName(const XmlDocument* document) {
    return document && document->RootElement() ? document->RootElement()->ValueStr() : "";
}

TEST(XML, MemoryBlockWithOrWithoutFinalZero) {
    for (bool terminated : {true, false}) {
        std::string text;
        XmlDocument* document = XML::load(blockOf("<Root a=\"1\"/>", terminated), &text);
        EXPECT_EQ(rootName(document), "Root") << terminated;
        // The comparison includes the length, so a final zero carried over from the 14-byte block
        // into the text would fail here.
        EXPECT_EQ(text, "<Root a=\"1\"/>");
        XML::destroy(document);
        EXPECT_EQ(document, nullptr);
    }
    LogCapture log;
    // An empty block and a null block pointer both give a null document. The null second argument
    // means the caller does not want the text.
    EXPECT_EQ(XML::load(MemoryBlock::create(0, AR::Common::MEMORY_ALIGNMENT_1), nullptr), nullptr);
    EXPECT_EQ(XML::load(MemoryBlock::Ptr(), nullptr), nullptr);
}

TEST(XML, ErrorOnThirdLineNamesIt) {
    std::string text;
    LogCapture log;
    EXPECT_EQ(XML::load(blockOf("<a>\n<b>\n</a>", false), &text), nullptr);
    // The open <b> meets </a> at the start of the third line, so lines and columns are both
    // counted from one.
    EXPECT_TRUE(log.contains("Got XML parsing error! Error reading end tag., line 3, col 1"));
    // The text is handed out even though parsing failed.
    EXPECT_EQ(text, "<a>\n<b>\n</a>");
}

TEST(XML, InFileIsReadButNotClosed) {
    MemoryInFile file(blockOf("<FromFile/>", false));
    XmlDocument* document = XML::load(&file, nullptr);
    EXPECT_EQ(rootName(document), "FromFile");
    // Loading reads the file to its end, but the object stays with the caller and can still be
    // queried.
    EXPECT_TRUE(file.isEOF());
    XML::destroy(document);
    EXPECT_EQ(XML::load(static_cast<AR::Common::InFile*>(nullptr), nullptr), nullptr);
}

TEST(XML, PathsAndPlatformPaths) {
    char pattern[] = "/tmp/arxml_XXXXXX";
    // mkstemp creates the file and overwrites the X's in place, so pattern holds the real name
    // from here on.
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before load opens it.
    std::ofstream(pattern) << "<OnDisk/>";
    XmlDocument* document = XML::load(AR::Common::Path(pattern), 0, nullptr);
    EXPECT_EQ(rootName(document), "OnDisk");
    XML::destroy(document);
    ARFilePath_ record{};
    // The filled record must last through the load and is then released by deleteFilePathInfo.
    ASSERT_TRUE(AR::Common::FileSystem::createFilePathInfo(AR::Common::Path(pattern), record));
    document = XML::load(record, nullptr);
    EXPECT_EQ(rootName(document), "OnDisk");
    XML::destroy(document);
    AR::Common::FileSystem::deleteFilePathInfo(record);
    unlink(pattern);
    LogCapture log;
    EXPECT_EQ(XML::load(AR::Common::Path("/nonexistent/x.xml"), 0, nullptr), nullptr);
    EXPECT_TRUE(log.contains("Failed opening XML file '/nonexistent/x.xml'"));
}

TEST(XML, DocumentsAndElementsFromStrings) {
    AR::Common::TiXmlDocument* document = nullptr;
    XML::createDocumentFromString("<D/>", document);
    ASSERT_NE(document, nullptr);
    EXPECT_FALSE(document->Error());
    EXPECT_EQ(rootName(document), "D");
    XML::destroy(document);
    // The unclosed tag gives a null return, yet the out parameter still receives a document
    // carrying the error, so the caller has to destroy it after a failure too.
    EXPECT_EQ(XML::createDocumentFromString("<D>", document), nullptr);
    ASSERT_NE(document, nullptr); // left in place on failure
    EXPECT_TRUE(document->Error());
    XML::destroy(document);
    // The first call already nulled the pointer, so this one checks that destroying null is
    // harmless.
    XML::destroy(document);
    EXPECT_EQ(document, nullptr);

    AR::Common::TiXmlElement* element = nullptr;
    EXPECT_NE(XML::createElementFromString("<E k=\"v\"/>", element), nullptr);
    ASSERT_NE(element, nullptr);
    EXPECT_STREQ(element->Attribute("k"), "v");
    XML::destroy(element);
    // Unlike a failed document, a failed element leaves the out pointer null and there is nothing
    // to destroy.
    EXPECT_EQ(XML::createElementFromString("<E", element), nullptr);
    EXPECT_EQ(element, nullptr);
}

// A null text is the empty text, which the parser refuses; nothing reads through the null.
TEST(XML, NullTextIsRefusedAsEmpty) {
    {
        LogCapture log;
        EXPECT_EQ(XML::parse(nullptr), nullptr);
        EXPECT_TRUE(log.contains("Got XML parsing error!"));
    }
    AR::Common::TiXmlDocument* document = nullptr;
    EXPECT_EQ(XML::createDocumentFromString(nullptr, document), nullptr);
    ASSERT_NE(document, nullptr);
    EXPECT_TRUE(document->Error());
    XML::destroy(document);
    AR::Common::TiXmlElement* element = nullptr;
    EXPECT_EQ(XML::createElementFromString(nullptr, element), nullptr);
    EXPECT_EQ(element, nullptr);
}

// Each round opens one level only: the quoted <b>, the commented <c> and the self-closing <e/>
// must not count. The text thus sits exactly at MAX_NESTING_DEPTH, and wrapping it in <z> goes one
// over.
TEST(XML, NestingLimit) {
    std::string ok, deep;
    for (int i = 0; i < XML::MAX_NESTING_DEPTH; ++i)
        ok += "<a x=\"<b>\"><!-- <c> --><e/>";
    for (int i = 0; i < XML::MAX_NESTING_DEPTH; ++i)
        ok += "</a>";
    EXPECT_TRUE(XML::isNestingWithinLimit(ok.c_str()));
    XmlDocument* document = XML::parse(ok.c_str());
    EXPECT_NE(document, nullptr);
    XML::destroy(document);
    deep = "<z>" + ok + "</z>";
    EXPECT_FALSE(XML::isNestingWithinLimit(deep.c_str()));
    // Far beyond what the parser's recursion survives.
    std::string huge;
    for (int i = 0; i < 200000; ++i)
        huge += "<a>";
    LogCapture log;
    EXPECT_EQ(XML::parse(huge.c_str()), nullptr);
    AR::Common::TiXmlDocument* refused = nullptr;
    EXPECT_EQ(XML::createDocumentFromString(huge.c_str(), refused), nullptr);
    // Callers tell a refusal from a text read to its end by the error flag.
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->Error());
    XML::destroy(refused);
}

// Whatever the parser skips over, or reads as something other than an element,
// must not hide elements from the depth check: each wrapper below once let a
// deep text through to the parser's recursion.
TEST(XML, NestingHiddenBehindOtherNodesIsRefused) {
    std::string deep;
    for (int i = 0; i < 200000; ++i)
        deep += "<a>";
    const struct {
        const char* what;
        // Null selects the case built from end tags in the loop below.
        const char* before;
        // Closes the wrapper after the deep run, so a check that skipped from <?x to the ?> would
        // miss all 200000 start tags.
        const char* after;
    } cases[] = {
        {"processing instruction ends at its first '>'", "<r><?x>", "?>"},
        {"declaration ends at its first '>'", "<?xml>", "?>"},
        {"declaration value holding '>' and a comment start", "<?xml version='><!--'?><r>", "-->"},
        {"end tags outside any element", nullptr, nullptr},
        {"unknown node holding a quote", "<r><1 '>", "'>"},
        {"unknown node after a blank", "<r>< '>", "'>"},
    };
    for (const auto& c : cases) {
        std::string text;
        if (c.before) {
            text = std::string(c.before) + deep + c.after;
        } else {
            // A depth counter allowed to go negative would fall to -200000 here and be back at
            // only 0 after the deep run.
            for (int i = 0; i < 200000; ++i)
                text += "</a>";
            text += deep;
        }
        LogCapture log;
        EXPECT_FALSE(XML::isNestingWithinLimit(text.c_str())) << c.what;
        EXPECT_EQ(XML::parse(text.c_str()), nullptr) << c.what;
    }
}

TEST(XML, OrdinaryNodesAroundElementsStillParse) {
    const char* texts[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<!DOCTYPE r>\n<r a=\"x>y\"><!-- <b> --><![CDATA[<c>]]><e/></r>",
        "<?XML version='1.0'?><r/>",
        "<r>text &lt;a&gt;<s k='\"&gt;'/></r>",
    };
    for (const char* text : texts) {
        EXPECT_TRUE(XML::isNestingWithinLimit(text)) << text;
        XmlDocument* document = XML::parse(text);
        EXPECT_NE(document, nullptr) << text;
        XML::destroy(document);
    }
}

// The parser steps over a UTF-8 character by its lead byte's length, also across the
// text's terminating zero: the bytes behind the terminator (here a closing tag) must
// never be read as part of the text.
TEST(XML, ACharacterCutByTheTextsEndIsNotReadPastIt) {
    // Each sequence lacks its last one to three bytes: \xc3 announces two bytes, \xe2 three and
    // \xf0 four.
    const char* leads[] = {"\xc3", "\xe2", "\xe2\x82", "\xf0", "\xf0\x9f\x98"};
    for (const char* lead : leads) {
        for (const std::string where : {"text", "attribute"}) {
            std::string text = where == "text" ? std::string("<?xml version=\"1.0\"?><a>") + lead
                                               : std::string("<?xml version=\"1.0\"?><a b=\"") + lead;
            // Stepping two bytes from \xc3 would jump the zero and land on the closing tag, making
            // the document look complete. The tail lies inside the buffer, so such an overrun
            // reads known bytes.
            std::string buffer = text + '\0' + (where == "text" ? "</a>" : "\"/>");
            LogCapture log;
            XmlDocument* document = XML::parse(buffer.c_str());
            EXPECT_EQ(document, nullptr) << where << " " << std::strlen(lead);
            XML::destroy(document);
        }
    }
}

} // namespace
