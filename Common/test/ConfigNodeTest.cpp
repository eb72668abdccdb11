/*
 * Checks ConfigNode as a tree of named elements with attributes: loading it from strings and
 * files, resolving dotted keys, creating and merging nodes, and writing the tree back as XML.
 * Failures are mostly checked twice, by the return value and by the exact log line, so a
 * LogCapture has to be alive before the call that logs. Tests that need a file make it with
 * tempFile and unlink it themselves at the end.
 */
#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Testing::LogCapture;

std::string xmlOf(const ConfigNode& node, int indentation) {
    std::ostringstream out;
    node.writeToXML(out, indentation);
    return out.str();
}

// mkstemp writes the final name into the array in place, so the pattern can't be a string literal.
// It also opens the file; that descriptor is closed because the content goes through a stream. The
// stream is a temporary that closes at the end of its statement, so the file is complete when the
// name is returned. The caller removes it.
std::string tempFile(const std::string& content) {
    char pattern[] = "/tmp/arcfg_XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(pattern) << content;
    return pattern;
}

// The List element mixes three Item children, the last without an id, with one Other, so it counts
// four children whatever their tags.
const char* kDevice = "<Device version=\"2\">\n"
                      "  <Vesk><Logging defaultLevel=\"warning\"/></Vesk>\n"
                      "  <List><Item id=\"a\"/><Item id=\"b\"/><Item/><Other id=\"z\"/></List>\n"
                      "</Device>";

TEST(ConfigNode, LoadsRootAndResolvesKeysBelowIt) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(kDevice));
    EXPECT_EQ(node.getName(), "Device");
    EXPECT_EQ(node.getNumChildren(), 2u);
    EXPECT_EQ(node.getAttributeAsString("version"), "2");
    EXPECT_EQ(node.getDescendentAttribute("Vesk.Logging.defaultLevel"), "warning");
    EXPECT_TRUE(node.existsDescendentAttribute("version"));
    // Keys start below the node they are asked on, so the root's own name is not part of the path:
    // "version" is found, "Device.version" is not.
    EXPECT_FALSE(node.existsDescendentAttribute("Device.version"));
    // Empty segments made by leading, doubled or trailing dots are skipped, so all four spellings
    // reach the same node, and a path of dots alone stays at the starting node.
    const char* samePaths[] = {"Vesk.Logging", "Vesk..Logging", ".Vesk.Logging.", "..Vesk...Logging"};
    for (const char* path : samePaths)
        EXPECT_EQ(node.getDescendent(path), node.getDescendent("Vesk.Logging")) << path;
    EXPECT_EQ(node.getDescendent(""), &node);
    EXPECT_EQ(node.getDescendent("..."), &node);
    EXPECT_EQ(node.getDescendent("Vesk.Missing"), nullptr);
    EXPECT_EQ(node.getDescendentAttribute("Missing.x"), "");
    EXPECT_EQ(node.getChildAt(1)->getNumChildren(), 4u);
}

TEST(ConfigNode, RepeatedTagResolvesToNothing) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<R a=\"1\"><X v=\"1\"/><X v=\"2\"/></R>"));
    EXPECT_EQ(node.getNumChildren(), 2u);
    LogCapture log;
    // Both X children stay in the tree, but a key that could mean either of them gives null
    // instead of the first match, and a key running through the tag counts as absent too.
    EXPECT_EQ(node.getDescendent("X"), nullptr);
    EXPECT_TRUE(log.contains("Duplicate tag 'X'. Unique tag expected. Fix the input XML file, or manually walk the "
                             "hierarchy, or use getRepetitive*."));
    EXPECT_TRUE(log.contains("AR_ASSERT 0 "));
    EXPECT_FALSE(node.existsDescendentAttribute("X.v"));
}

struct MalformedCase {
    const char* name;
    const char* text;
    const char* line; // the expected error line, or null when none is logged
};

TEST(ConfigNode, MalformedTextFailsAndLeavesTheNodeAsItWas) {
    // 300 opening tags matched by 300 closing ones: the text is balanced, so only its depth can
    // make the load fail.
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<a>";
    for (int i = 0; i < 300; ++i)
        deep += "</a>";
    const MalformedCase cases[] = {
        {"empty", "", "Got XML parsing error! Error document empty., line 0, col 0"},
        {"not xml", "not xml", "Got XML parsing error! Error document empty., line 0, col 0"},
        {"unclosed", "<a>\n<b>\n</a>", "Got XML parsing error! Error reading end tag., line 3, col 1"},
        {"comment only", "<!-- nothing -->", nullptr},
        {"deep nesting", deep.c_str(), "Got XML parsing error! elements nested too deep, line 0, col 0"},
    };
    for (const MalformedCase& c : cases) {
        ConfigNode node;
        // The node gets content first, so that a failing load which had already cleared or partly
        // replaced the tree would show up in the name, attribute or child count below.
        ASSERT_TRUE(node.setFromXMLString("<Kept k=\"v\"><Child/></Kept>"));
        LogCapture log;
        EXPECT_FALSE(node.setFromXMLString(c.text)) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name << ": " << (log.lines().empty() ? "" : log.lines()[0]);
        }
        EXPECT_EQ(node.getName(), "Kept") << c.name;
        EXPECT_EQ(node.getAttributeAsString("k"), "v") << c.name;
        EXPECT_EQ(node.getNumChildren(), 1u) << c.name;
    }
    ConfigNode node;
    EXPECT_FALSE(node.setFromXMLString(nullptr));
    EXPECT_FALSE(node.setFromXMLDocument(nullptr));
}

TEST(ConfigNode, FilesLoadAndReportFailures) {
    const std::string good = tempFile(kDevice);
    ConfigNode fromFile(good.c_str());
    EXPECT_EQ(fromFile.getDescendentAttribute("Vesk.Logging.defaultLevel"), "warning");
    ConfigNode node;
    LogCapture log;
    EXPECT_FALSE(node.setFromXMLFile("/nonexistent/config.xml"));
    EXPECT_TRUE(log.contains("Failed opening XML file '/nonexistent/config.xml'"));
    EXPECT_TRUE(log.contains("Failed loading XML from file '/nonexistent/config.xml'"));
    // A file holding only a comment can be opened and parsed but gives no root element, so it is
    // reported with a different line than the file that could not be opened.
    const std::string comment = tempFile("<!-- only -->");
    EXPECT_FALSE(node.setFromXMLFile(comment.c_str()));
    EXPECT_TRUE(log.contains("Parsing XML from file " + comment + " returned 0 (XML syntax error)"));
    EXPECT_FALSE(node.setFromXMLFile(nullptr));
    EXPECT_TRUE(log.contains("AR_ASSERT filenameXML "));
    // A constructor has no result to return, so a failed load shows only in the logged assertion.
    ConfigNode missing("/nonexistent/other.xml");
    EXPECT_TRUE(log.contains("wasSet && \"Failed loading/parsing XML from file\""));
    unlink(good.c_str());
    unlink(comment.c_str());
}

TEST(ConfigNode, SetDescendentAttributeCreatesThenUpdates) {
    ConfigNode node;
    // The result is true when elements had to be made along the path: A and B here, D further
    // down. It is false when the path already stood, even if the attribute itself is new, as with
    // "top" on the node itself.
    EXPECT_TRUE(node.setDescendentAttribute("A.B.c", "v"));
    EXPECT_EQ(node.getDescendentAttribute("A.B.c"), "v");
    EXPECT_FALSE(node.setDescendentAttribute("A.B.c", "w"));
    EXPECT_EQ(node.getDescendentAttribute("A.B.c"), "w");
    EXPECT_TRUE(node.setDescendentAttribute("A.D.e", "1"));
    EXPECT_EQ(node.getDescendent("A")->getNumChildren(), 2u);
    EXPECT_FALSE(node.setDescendentAttribute("top", "t"));
    EXPECT_EQ(node.getAttributeAsString("top"), "t");
    LogCapture log;
    node.addAttribute("", "x");
    EXPECT_TRUE(log.contains("key.length()>0"));
}

TEST(ConfigNode, MergeOverridesAttributesAndAppendsNewElements) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<R><A p=\"1\" q=\"0\"/><B/></R>"));
    // The root of the update has another name on purpose: the merge matches the children below the
    // roots and leaves the name R alone. A exists, so p changes from 1 to 2 and q stays; C is new
    // and is appended with its subtree after A and B, at index 2.
    const std::string update = tempFile("<Other><A p=\"2\"/><C x=\"1\"><D/></C></Other>");
    EXPECT_TRUE(node.updateFromXMLFile(update.c_str()));
    EXPECT_EQ(node.getName(), "R");
    EXPECT_EQ(node.getNumChildren(), 3u);
    EXPECT_EQ(node.getDescendentAttribute("A.p"), "2");
    EXPECT_EQ(node.getDescendentAttribute("A.q"), "0");
    EXPECT_EQ(node.getChildAt(2)->getName(), "C");
    EXPECT_NE(node.getDescendent("C.D"), nullptr);
    LogCapture log;
    // A missing update file counts as success and changes nothing, unlike setFromXMLFile, which
    // returns false for a missing file.
    EXPECT_TRUE(node.updateFromXMLFile("/nonexistent/update.xml"));
    EXPECT_EQ(node.getNumChildren(), 3u);
    unlink(update.c_str());
}

TEST(ConfigNode, WritesIndentedSortedXmlWithoutFinalNewline) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<R z=\"1\" k=\"v\"><S/></R>"));
    // Attributes come out sorted by key, so z before k in the input becomes k before z. The
    // indentation is the number of blanks per level: the root has none, S has two.
    EXPECT_EQ(xmlOf(node, 2), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<R k=\"v\" z=\"1\">\n  <S/>\n</R>");
    ConfigNode bare;
    ASSERT_TRUE(bare.setFromXMLString("<Only/>"));
    EXPECT_EQ(xmlOf(bare, 4), "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<Only/>");
}

TEST(ConfigNode, WrittenValuesRoundTripSpecialCharacters) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<Root/>"));
    node.setDescendentAttribute("A.text", "say \"hi\" <now> & 'then'");
    // The value is the five characters as they stand, not an escaped '&'. Written without escaping
    // its own '&', it would read back as a single "&".
    node.setDescendentAttribute("A.B.amp", "&amp;");
    const std::string written = xmlOf(node, 1);
    ConfigNode back;
    ASSERT_TRUE(back.setFromXMLString(written.c_str())) << written;
    EXPECT_EQ(back.getDescendentAttribute("A.text"), "say \"hi\" <now> & 'then'");
    EXPECT_EQ(back.getDescendentAttribute("A.B.amp"), "&amp;");
    // The helper serves here only to get an unused name; writeToXML then fills the file.
    const std::string path = tempFile("");
    EXPECT_TRUE(node.writeToXML(path.c_str(), 2));
    ConfigNode fromFile(path.c_str());
    EXPECT_EQ(fromFile.getDescendentAttribute("A.text"), "say \"hi\" <now> & 'then'");
    EXPECT_FALSE(node.writeToXML("/nonexistent/dir/out.xml", 2));
    unlink(path.c_str());
}

TEST(ConfigNode, CommandLinePairsSetAttributes) {
    // stop is the index at which reading the arguments ended: the argument count when all were
    // used, or the index of an option whose value is missing, 1 for the lone "--a.b".
    const struct {
        std::vector<const char*> argv;
        int stop;
    } cases[] = {
        {{"prog", "--A.B.c", "v"}, 3},
        {{"prog", "-x", "5", "--a.b", "1"}, 5},
        {{"prog", "--a.b"}, 1},
    };
    for (const auto& c : cases) {
        ConfigNode node;
        EXPECT_EQ(node.updateCommonConfigCommandLine(int(c.argv.size()), c.argv.data(), "--"), c.stop);
    }
    ConfigNode node;
    const char* argv[] = {"prog", "-x", "5", "--a.b", "1"};
    LogCapture log;
    // "-x" and "5" don't begin with the prefix and are stepped over, so the only child made is
    // "a", which carries b.
    node.updateCommonConfigCommandLine(5, argv, "--");
    EXPECT_EQ(node.getDescendentAttribute("a.b"), "1");
    EXPECT_TRUE(log.contains("AR::Common::setCommonConfigCommandLine set a.b = 1 -> created"));
    EXPECT_EQ(node.getNumChildren(), 1u);
    ConfigNode untouched;
    untouched.updateCommonConfigCommandLine(5, argv, "");
    EXPECT_EQ(untouched.getNumChildren(), 0u);
}

} // namespace
