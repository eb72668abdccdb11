/*
 * Checks how attribute text becomes typed values, mainly through ifExistsGetDescendentAttribute,
 * which returns Exists, ParseError or DoesNotExist and writes the variable only on Exists. The
 * scalar types run through tables of cases: a Fixture holds the text as attribute A.v, runCases
 * reads it into a variable with a known start value and compares result, variable and log line.
 * Vectors, repeated children and the readers for a node's own attributes have tests of their own,
 * since their results have other shapes.
 */
#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::Common::ConfigNode;
using AR::Common::ParseResult;
using AR::Common::Testing::LogCapture;

// One attribute "v" on the child "A" holding the given text.
struct Fixture {
    // The key makes the child A under an unnamed root on the way, so the text reaches the reader
    // as it is, without passing through XML parsing or escaping.
    explicit Fixture(const std::string& text) { node.setDescendentAttribute("A.v", text); }
    ConfigNode node;
};

// When the result is not Exists, value repeats start, which is how a case states that the variable
// must stay untouched. Choose a start that differs from the parsed value, or a reader that writes
// nothing would pass.
template <typename T>
struct Case {
    const char* text; // null: the key is absent
    T start;
    ParseResult result;
    T value;
    const char* line; // a line that must be logged, or null
};

// An absent key is tested by asking for A.w while A.v is set, so the child is there and only the
// attribute is missing. Each case has its own node and its own capture, opened at DEBUG after the
// node is built, so a line can't come from the setup or from an earlier case.
template <typename T>
void runCases(const char* typeName, const std::vector<Case<T>>& cases) {
    for (const Case<T>& c : cases) {
        Fixture f(c.text ? c.text : "");
        const std::string key = c.text ? "A.v" : "A.w";
        T variable = c.start;
        LogCapture log(AR::Common::Logger::DEBUG);
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute(key, variable, "described"), c.result)
            << typeName << " '" << (c.text ? c.text : "<absent>") << "'";
        EXPECT_EQ(variable, c.value) << typeName << " '" << (c.text ? c.text : "<absent>") << "'";
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << typeName << " '" << (c.text ? c.text : "<absent>") << "' wants "
                                              << c.line << (log.lines().empty() ? "" : " got " + log.lines()[0]);
        }
    }
}

// Short names that keep the tables below to one line per case.
const ParseResult E = ParseResult::Exists;
const ParseResult P = ParseResult::ParseError;
const ParseResult D = ParseResult::DoesNotExist;

// Only the words true and false count, in upper or lower case and without blanks around them; "1"
// and "yes" are errors. In the logged line the '*' marks a key that was found, the brackets hold
// the value before the call, and the part after '=' is the value now in force.
TEST(ConfigReaders, Bool) {
    runCases<bool>("bool", {
        {"TRUE", false, E, true, "Configuration: *A.v (False) = True    # described"},
        {"true", false, E, true, nullptr},
        {"False", true, E, false, nullptr},
        {"1", true, P, true, "Configuration: A.v: Error parsing true/false from 1"},
        {"yes", false, P, false, nullptr},
        {" true", false, P, false, nullptr},
        {nullptr, true, D, true, "Configuration:  A.w (True) = True    # described"},
    });
}

// Text after the digits is ignored, so "12abc" reads as 12, but text without leading digits is an
// error. 2147483648 is one above the largest value and is refused, not wrapped. The smallest value
// is written as a difference because 2147483648 doesn't fit an int.
TEST(ConfigReaders, Int32) {
    runCases<AR::Common::ARint32>("ARint32", {
        {"7", 5, E, 7, "Configuration: *A.v (5) = 7    # described"},
        {"12abc", 0, E, 12, nullptr},
        {"-4", 0, E, -4, nullptr},
        {"abc", 3, P, 3, "Configuration: A.v: Error parsing int from abc"},
        {"2147483648", 3, P, 3, "Configuration: A.v: 2147483648 is out of range [-2147483648, 2147483647]"},
        {"-2147483648", 3, E, -2147483647 - 1, nullptr},
        {nullptr, 5, D, 5, "Configuration:  A.w (5) = 5    # described"},
    });
}

// The expected lines keep the exact spacing: a value that was found is followed by two blanks
// before the '#', an absent one by four. 9223372036854775808 is one above the largest 64-bit
// signed value.
TEST(ConfigReaders, Int64) {
    runCases<AR::Common::ARint64>("ARint64", {
        {"-9000000000", 1, E, -9000000000ll, "Configuration: *A.v (1) = -9000000000  # described"},
        {"x", 1, P, 1, "Configuration: A.v: Error parsing int64_t from x"},
        {"9223372036854775808", 1, P, 1, "is out of range"},
        {nullptr, 2, D, 2, "Configuration:  A.w (2) = 2    # described"},
    });
}

// The base follows the prefix, so "0x10" is 16 and "010" is octal 8. A minus sign wraps: "-2"
// becomes 4294967294, though the positive 4294967297 is refused for its range. "-1" fails because
// it converts to the largest unsigned long long, the value strtoull also returns on overflow.
TEST(ConfigReaders, UInt32) {
    runCases<AR::Common::ARuint32>("ARuint32", {
        {"0x10", 1, E, 16, "Configuration: *A.v (1) = 16    # described"},
        {"010", 1, E, 8, nullptr},
        {"-2", 1, E, 4294967294u, nullptr},
        {"-1", 1, P, 1, "Configuration: *A.v (1) = -1 is out of range"},
        {"4294967297", 1, P, 1, "Configuration: A.v: 4294967297 is out of range [0, 4294967295]"},
        {"4294967295", 1, E, 4294967295u, nullptr},
        {"xyz", 1, P, 1, "Configuration: *A.v (1) = xyz, no string to integer conversion could be performed"},
        {nullptr, 9, D, 9, "Configuration:  A.w (9) = 9    # described"},
    });
}

// 18446744073709551615 would fit the type but is the overflow result of strtoull, so the largest
// value that can be read is one less.
TEST(ConfigReaders, UInt64) {
    runCases<AR::Common::ARuint64>("ARuint64", {
        {"18446744073709551615", 1, P, 1, "is out of range"},
        {"18446744073709551614", 1, E, 18446744073709551614ull, "= 18446744073709551614    # described"},
        {"0X1f", 1, E, 31, nullptr},
    });
}

// Unlike the wider types, text without digits reads as 0 and counts as Exists, and "-1" wraps to
// 255; 300 is refused for its range.
TEST(ConfigReaders, UChar) {
    runCases<AR::Common::ARuchar>("ARuchar", {
        {"200", 1, E, 200, "Configuration: *A.v (1) = 200    # described"},
        {"abc", 1, E, 0, nullptr},
        {"300", 1, P, 1, "Configuration: A.v: 300 is out of range [0, 255]"},
        {"-1", 1, E, 255, nullptr},
    });
}

TEST(ConfigReaders, FloatReadsAsDoubleAndNarrows) {
    runCases<double>("double", {
        {"0.25", 1.0, E, 0.25, "Configuration: *A.v (1.000000) = 0.250000    # described"},
        {"nope", 1.0, P, 1.0, "Configuration: A.v: Error parsing float from nope"},
    });
    // The text is read as a double and then narrowed, so "0.1" must equal 0.1f exactly. The log
    // shows six decimals whatever the type.
    runCases<float>("float", {
        {"0.1", 2.0f, E, 0.1f, "Configuration: *A.v (2.000000) = 0.100000    # described"},
        {"", 2.0f, P, 2.0f, "Error parsing float from "},
        {nullptr, 2.0f, D, 2.0f, nullptr},
    });
}

TEST(ConfigReaders, StringsAndPathsNeverFail) {
    runCases<std::string>("string", {
        {"hello world", "x", E, "hello world", "Configuration: *A.v (\"x\") = \"hello world\"    # described"},
        {nullptr, "x", D, "x", "Configuration:  A.w (\"x\") = \"x\"    # described"},
    });
    Fixture f("/data/file.bin");
    AR::Common::Path path("old");
    EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", path, nullptr), E);
    EXPECT_EQ(path.getString(), "/data/file.bin");
}

TEST(ConfigReaders, NullDescriptionPrintsEmpty) {
    Fixture f("3");
    int v = 1;
    LogCapture log;
    f.node.ifExistsGetDescendentAttribute("A.v", v, nullptr);
    EXPECT_TRUE(log.contains("Configuration: *A.v (1) = 3    # "));
}

TEST(ConfigReaders, Vectors) {
    // Blanks, commas, or both together may separate the components.
    const char* commaForms[] = {"1 2 3", "1,2,3", "1, 2, 3"};
    for (const char* text : commaForms) {
        Fixture f(text);
        AR::Math::Vec3F v(9.f, 9.f, 9.f);
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", v, "d"), E) << text;
        EXPECT_EQ(v, AR::Math::Vec3F(1.f, 2.f, 3.f)) << text;
    }
    {
        // Partly converted text changes nothing.
        Fixture f("1.5 x");
        // The first number converts and the second does not; the vector must still be (7, 8) and
        // not (1.5, 8), so the components may be stored only once all have been read.
        AR::Math::Vec2F v(7.f, 8.f);
        LogCapture log;
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", v, "d"), P);
        EXPECT_EQ(v, AR::Math::Vec2F(7.f, 8.f));
        EXPECT_TRUE(log.contains("ConfigNode::ifExistsGetDescendentAttribute: Failed parsing Vec2F"));
    }
    {
        Fixture f("a b c");
        AR::Math::Vec3F v;
        LogCapture log;
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", v, "d"), P);
        EXPECT_TRUE(log.contains("Failed parsing Vec3F from a b c"));
    }
    {
        // The nine numbers fill the matrix row by row: the second lands in (0, 1) and the fourth
        // in (1, 0). The log shows rows split by ';', and zeros for the default-built matrix
        // before the call.
        Fixture f("1 2 3 4 5 6 7 8 9");
        AR::Math::Matrix33F m;
        LogCapture log;
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", m, "d"), E);
        EXPECT_EQ(m(0, 1), 2.f);
        EXPECT_EQ(m(1, 0), 4.f);
        EXPECT_TRUE(log.contains("Configuration: *A.v ([0.000000 0.000000 0.000000; 0.000000 0.000000 0.000000; "
                                 "0.000000 0.000000 0.000000]) = [1.000000 2.000000 3.000000; 4.000000 5.000000 "
                                 "6.000000; 7.000000 8.000000 9.000000]    # d"));
    }
    {
        Fixture f("3 -4");
        AR::Math::Vec2I v;
        LogCapture log;
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", v, "d"), E);
        EXPECT_EQ(v, AR::Math::Vec2I(3, -4));
        EXPECT_TRUE(log.contains("Configuration: *A.v ([0 0]) = [3 -4]    # d"));
        AR::Math::Vec4D absent(1., 2., 3., 4.);
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.none", absent, "d"), D);
    }
    {
        // Vec6D reports its failure at DEBUG only.
        Fixture f("1 2");
        AR::Math::Vec6D v;
        LogCapture error(AR::Common::Logger::ERROR);
        EXPECT_EQ(f.node.ifExistsGetDescendentAttribute("A.v", v, "d"), P);
        EXPECT_FALSE(error.contains("Failed parsing Vec6D"));
    }
}

TEST(ConfigReaders, RepeatedChildrenCollectTheirAttribute) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<R><List><Item id=\"a\"/><Other id=\"z\"/><Item id=\"b\"/><Item/></List>"
                                      "<Nums><N v=\"1\"/><N v=\"x\"/><N v=\"3\"/></Nums></R>"));
    // The first argument leads to the parent, the second names the child tag and its attribute.
    // Other is left out by its tag and the third Item because it has no id, so two values come
    // back, in document order.
    auto ids = node.getRepetitiveDescendentAttributes<std::string>("List", "Item.id");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], "a");
    EXPECT_EQ(ids[1], "b");
    LogCapture log;
    // The "x" is reported by an assertion and dropped without leaving a gap, so the 3 moves up to
    // index 1.
    auto nums = node.getRepetitiveDescendentAttributes<int>("Nums", "N.v");
    ASSERT_EQ(nums.size(), 2u);
    EXPECT_EQ(nums[1], 3);
    EXPECT_TRUE(log.contains("res != ParseResult::ParseError"));
    EXPECT_EQ(node.getRepetitiveDescendentAttributes<std::string>("Missing", "Item.id").size(), 0u);
    // Without a child tag before the attribute name nothing matches, so the result is empty, as it
    // is for a missing parent.
    EXPECT_EQ(node.getRepetitiveDescendentAttributes<std::string>("List", "id").size(), 0u);
    EXPECT_EQ(node.getRepetitiveDescendentAttributes<float>("Nums", "N.v").size(), 2u);
}

TEST(ConfigReaders, PerNodeReaders) {
    ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString("<R i=\"-5\" u=\"4294967295\" big=\"99999999999\" f=\"2.5\" b=\"TrUe\" "
                                      "n=\"no\" s=\"text\" z=\"abc\"/>"));
    EXPECT_EQ(node.getAttributeAsInt32("i"), -5);
    EXPECT_EQ(node.getAttributeAsUInt32("u"), 4294967295u);
    // These readers return the value itself and can't report a bad one: 99999999999 is cut to the
    // largest 32-bit value, and "abc" reads as 0 below.
    EXPECT_EQ(node.getAttributeAsUInt32("big"), 4294967295u);
    EXPECT_EQ(node.getAttributeAsSizeT("z"), 0u);
    EXPECT_EQ(node.getAttributeAsFloat("f"), 2.5f);
    EXPECT_TRUE(node.getAttributeAsBoolean("b"));
    EXPECT_FALSE(node.getAttributeAsBoolean("n"));
    // The start values differ from the attributes, so each overwrite is visible; a missing
    // attribute later leaves the string as it was.
    std::string s = "keep";
    int i = 1;
    unsigned u = 1;
    float f = 1.f;
    bool b = false;
    node.ifExistsGetAttribute("s", s);
    node.ifExistsGetAttribute("i", i);
    node.ifExistsGetAttribute("u", u);
    node.ifExistsGetAttribute("f", f);
    node.ifExistsGetAttribute("b", b);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(i, -5);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(f, 2.5f);
    EXPECT_TRUE(b);
    node.ifExistsGetAttribute("missing", s);
    EXPECT_EQ(s, "text");
    LogCapture log;
    // A missing attribute gives 0, the same as a real "0", so the log is what tells the two apart.
    EXPECT_EQ(node.getAttributeAsInt32("missing"), 0);
    EXPECT_FALSE(log.lines().empty());
}

TEST(ConfigReaders, StrtoullChecks) {
    unsigned long long r = 0;
    // strtoull skips leading blanks, so " 42" is good; twenty nines lie above 18446744073709551615
    // and overflow.
    EXPECT_TRUE(AR::Common::checkForStrtoullErrors(" 42", "k", 0, r));
    EXPECT_EQ(r, 42u);
    EXPECT_FALSE(AR::Common::checkForStrtoullErrors("99999999999999999999", "k", 0, r));
    EXPECT_FALSE(AR::Common::checkForStrtoullErrors("", "k", 0, r));
}

} // namespace
