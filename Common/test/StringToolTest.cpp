/*
 * Checks the string helpers by calling them with literal inputs and comparing the results with
 * values worked out by hand. The calls cover comparing, searching, tokenising, formatting,
 * replacing, padding and reading vectors of numbers. Null pointers, empty strings and unparsable
 * text must give a plain result. Where a helper is expected to log an assertion as well, a
 * LogCapture made just before the call collects the message. The tests share no state and can run
 * in any order.
 */
#include "AR/Common/StringTool.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::Common::StringTool;
using AR::Common::Testing::LogCapture;

TEST(StringTool, PrefixesAndComparisons) {
    struct Case {
        const char* text;
        const char* prefix;
        bool starts;
        bool startsIgnoringCase;
    } cases[] = {
        {"abcdef", "abc", true, true},   {"abc", "abcdef", false, false}, {"ABCdef", "abc", false, true},
        {"", "", true, true},            {"x", "", true, true},           {"", "x", false, false},
        {nullptr, "x", false, false},    {"x", nullptr, false, false},
    };
    // An empty prefix matches any non-null text, the empty one included, while a null on either
    // side gives false.
    for (const Case& c : cases) {
        EXPECT_EQ(StringTool::startsWith(c.text, c.prefix), c.starts) << (c.text ? c.text : "null");
        EXPECT_EQ(StringTool::startsWithIgnoreCase(c.text, c.prefix), c.startsIgnoringCase);
    }
    EXPECT_TRUE(StringTool::isStringIdentical("ab", "ab"));
    EXPECT_FALSE(StringTool::isStringIdentical("ab", "abc"));
    EXPECT_TRUE(StringTool::isStringIdentical("abX", "abY", 2));
    EXPECT_FALSE(StringTool::isStringIdentical("abX", "abY", 3));
    // The std::string overloads go by length, so characters after an embedded zero count: these
    // two differ only in the third.
    EXPECT_FALSE(StringTool::isStringIdentical(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_TRUE(StringTool::isStringIdentical(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_TRUE(StringTool::isStringIdenticalIgnoreCase("HeLLo", "hello"));
    EXPECT_FALSE(StringTool::isStringIdenticalIgnoreCase("Hello", "hello!"));
    EXPECT_TRUE(StringTool::isStringIdenticalIgnoreCase(std::string("ABC"), std::string("abc")));
    EXPECT_FALSE(StringTool::isStringIdenticalIgnoreCase(std::string("ABC"), std::string("abcd")));
    EXPECT_FALSE(StringTool::isStringIdentical(nullptr, "a"));
    EXPECT_LT(StringTool::compareStringCharacters("abc", "abd", 3), 0);
    EXPECT_EQ(StringTool::compareStringCharacters("abc", "abd", 2), 0);
    // The limit of 5 is longer than both strings; the first character already decides.
    EXPECT_GT(StringTool::compareStringCharacters("b", "a", 5), 0);
}

TEST(StringTool, CharacterClassesAndSearches) {
    // No character breaks the rule in an empty string, so it passes.
    EXPECT_TRUE(StringTool::isAlphaNumeric(""));
    EXPECT_TRUE(StringTool::isAlphaNumeric("azAZ09"));
    EXPECT_FALSE(StringTool::isAlphaNumeric("a_b"));
    // Where char is signed this byte is negative, and it must still be classed as not
    // alphanumeric.
    EXPECT_FALSE(StringTool::isAlphaNumeric("\xe9"));
    const char* text = "a/b/c";
    EXPECT_EQ(StringTool::findFirst(text, '/'), text + 1);
    EXPECT_EQ(StringTool::findLast(text, '/'), text + 3);
    EXPECT_EQ(StringTool::findFirst(text, 'x'), nullptr);
    const char* hay = "hello world";
    EXPECT_EQ(StringTool::searchStringInString(hay, "o w"), hay + 4);
    EXPECT_EQ(StringTool::searchStringInString(hay, "xyz"), nullptr);
}

TEST(StringTool, Tokens) {
    std::string token = "old";
    const char* next = nullptr;
    // Leading separators are skipped, and next is left on the separator that ended the token, not
    // behind it. That costs nothing, because the following call skips it.
    EXPECT_TRUE(StringTool::getNextToken(",,ab,c", ',', token, &next));
    EXPECT_EQ(token, "ab");
    EXPECT_STREQ(next, ",c");
    EXPECT_TRUE(StringTool::getNextToken(next, ',', token, &next));
    EXPECT_EQ(token, "c");
    EXPECT_STREQ(next, "");
    // With nothing left the call returns false and token keeps its last value, so callers must
    // test the result and not the token.
    EXPECT_FALSE(StringTool::getNextToken(next, ',', token, &next));
    EXPECT_EQ(token, "c");
    token = "kept";
    EXPECT_FALSE(StringTool::getNextToken(",,,", ',', token, nullptr));
    EXPECT_EQ(token, "kept");
    EXPECT_TRUE(StringTool::getNextToken("solo", ',', token, nullptr));
    EXPECT_EQ(token, "solo");
    EXPECT_FALSE(StringTool::getNextToken(nullptr, ',', token, nullptr));
}

TEST(StringTool, FormatStringAroundTheLocalBuffer) {
    // 511 characters and the terminator fill 512 bytes exactly and 512 characters need 513, so the
    // lengths lie on both sides of that boundary.
    for (size_t length : {size_t(0), size_t(1), size_t(511), size_t(512), size_t(513), size_t(600), size_t(5000)}) {
        const std::string text(length, 'k');
        EXPECT_EQ(StringTool::format_string("%s", text.c_str()), text) << length;
    }
    EXPECT_EQ(StringTool::format_string("%d-%s-%.2f", 7, "x", 1.5), "7-x-1.50");
    EXPECT_EQ(StringTool::format_string(nullptr), "");
}

TEST(StringTool, Replace) {
    // The scan runs left to right without overlaps, so "aaa" with "aa" replaced by "b" gives "ba".
    // Inserted text is not searched again, or "-" to "--" would never end, and an empty search
    // text changes nothing.
    struct Case {
        const char* text;
        const char* from;
        const char* to;
        const char* result;
    } cases[] = {
        {"a-b-c", "-", "--", "a--b--c"}, {"aaa", "aa", "b", "ba"}, {"abc", "x", "y", "abc"},
        {"", "a", "b", ""},              {"abab", "ab", "", ""},   {"abc", "", "z", "abc"},
        {"xabcx", "abc", "ABC", "xABCx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringTool::replace(c.text, c.from, c.to), c.result) << c.text << " " << c.from;
}

TEST(StringTool, Pad) {
    EXPECT_EQ(StringTool::padString("ab", '.', 5), "ab...");
    EXPECT_EQ(StringTool::padString("ab", '.', 2), "ab");
    EXPECT_EQ(StringTool::padString("", '-', 3), "---");
    LogCapture capture;
    // Text longer than the requested size comes back uncut, along with an assertion.
    EXPECT_EQ(StringTool::padString("abcdef", '.', 3), "abcdef");
    EXPECT_TRUE(capture.contains("AR_ASSERT in.length() <= size"));
}

} // namespace

namespace {

TEST(StringTool, ParsesVectorsOfWholeNumbers) {
    AR::Math::Vec2F v2;
    v2[0] = 7.0f;
    v2[1] = 8.0f;
    // The last argument chooses the separator: true wants commas, false wants blanks.
    EXPECT_TRUE(StringTool::parseVec2F("1.5, -2", v2, true));
    EXPECT_FLOAT_EQ(v2[0], 1.5f);
    EXPECT_FLOAT_EQ(v2[1], -2.0f);
    // Numbers longer than five characters are read whole.
    EXPECT_TRUE(StringTool::parseVec2F("-12.345 6", v2, false));
    EXPECT_FLOAT_EQ(v2[0], -12.345f);
    EXPECT_FLOAT_EQ(v2[1], 6.0f);
    // The 3 is readable here, yet it must not reach v2[0]: a vector is written only once all its
    // numbers have been read.
    EXPECT_FALSE(StringTool::parseVec2F("3 x", v2, false));
    EXPECT_FALSE(StringTool::parseVec2F("3 4", v2, true));
    EXPECT_FALSE(StringTool::parseVec2F(nullptr, v2, true));
    EXPECT_FLOAT_EQ(v2[0], -12.345f); // unchanged by the failures

    AR::Math::Vec3F v3;
    v3[0] = v3[1] = v3[2] = 0.0f;
    EXPECT_TRUE(StringTool::parseVec3F("1e2,2.25,  -3", v3, true));
    EXPECT_FLOAT_EQ(v3[0], 100.0f);
    EXPECT_FLOAT_EQ(v3[1], 2.25f);
    EXPECT_FLOAT_EQ(v3[2], -3.0f);
    EXPECT_TRUE(StringTool::parseVec3F("0.125 0.5 123456.5", v3, false));
    EXPECT_FLOAT_EQ(v3[2], 123456.5f);
    EXPECT_FALSE(StringTool::parseVec3F("1 2", v3, false));
    EXPECT_FLOAT_EQ(v3[0], 0.125f);
}

} // namespace
