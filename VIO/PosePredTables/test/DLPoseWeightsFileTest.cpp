/*
 * Tests the weights text in both directions. Random weights salted with awkward floats are
 * written, read back and compared byte by byte, and fixed fragments pin the layout. The refusal
 * tests start from a good file and spoil one thing at a time, by replacing a value, cutting the
 * text or changing a word, then look for the message and its line number. The struct is filled and
 * compared as raw memory, so it has to consist of floats alone.
 */
#include "VIO/DLPoseWeightsFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace VIO {
namespace {

constexpr int kParams = int(sizeof(DLPoseNetWeights) / sizeof(float));

// Weights spread over (-0.95, 0.95) with awkward floats in a few places: the extremes
// just inside the range, a negative zero, subnormals and values needing all 9 digits.
std::unique_ptr<DLPoseNetWeights> randomWeights(uint32_t seed) {
    auto w = std::make_unique<DLPoseNetWeights>();
    std::mt19937 rng(seed);
    float* p = reinterpret_cast<float*>(w.get());
    // Dividing by 2^32 maps the generator's output to 0..1, then to -1..1; the factor 0.95 keeps
    // even the ends inside the weight range.
    for (int i = 0; i < kParams; ++i) p[i] = 0.95f * (float(rng()) / 4294967296.0f * 2.0f - 1.0f);
    w->convWeiW1[0] = std::nextafter(1.0f, 0.0f);
    w->convWeiW1[1] = -std::nextafter(1.0f, 0.0f);
    // Compares equal to 0, so a lost sign shows only in a bytewise comparison.
    w->convWeiW2[5] = -0.0f;
    // The smallest positive float, which has to survive both printing and strtof without turning
    // into 0.
    w->layer[2].conv1Weigh[7] = std::numeric_limits<float>::denorm_min();
    w->layer[2].conv1Weigh[8] = -std::numeric_limits<float>::min();
    // The largest bias the open range admits.
    w->layer[4].conv2Bia[3] = std::nextafter(511.0f, 0.0f);
    w->layer[7].conv1Bia[23] = 0.1f + 0.2f;
    return w;
}

// Uses EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; after
// a failure the caller gets an empty string.
std::string format(const DLPoseNetWeights& w, const std::string& comment = "") {
    std::string text, error;
    EXPECT_TRUE(formatDLPoseWeights(w, comment, text, error)) << error;
    return text;
}

// Every float reads back bit for bit, with the comment lines.
TEST(DLPoseWeightsFile, RoundTripIsBitExact) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto w = randomWeights(seed);
        // Ends in a newline because the parser adds one after each comment line; without it the
        // comparison below would fail. The indented and the blank line test that just one space is
        // stripped.
        const std::string comment = "first line\n  indented line\n\nafter a blank one\n";
        const std::string text = format(*w, comment);
        auto back = std::make_unique<DLPoseNetWeights>();
        std::string readComment, error;
        ASSERT_TRUE(parseDLPoseWeights(text, *back, readComment, error)) << error;
        // Bytes are compared instead of floats so that -0 and 0 count as different.
        EXPECT_EQ(std::memcmp(back.get(), w.get(), sizeof(DLPoseNetWeights)), 0) << seed;
        EXPECT_EQ(readComment, comment);
        // Written again, the file is the same.
        EXPECT_EQ(format(*back, readComment), text);
    }
}

// The layout a reader outside this code relies on: the format line, each table's head
// line with its shape, and the closing line.
TEST(DLPoseWeightsFile, LayoutOfTheText) {
    auto w = std::make_unique<DLPoseNetWeights>();
    // All-zero bytes are 0.0f, so the expected text below consists of plain zeros except for the
    // two values set here.
    std::memset(w.get(), 0, sizeof(DLPoseNetWeights));
    w->convWeiW1[1] = 0.5f;
    w->layer[7].conv1Bia[23] = -2.25f;
    const std::string text = format(*w, "c");
    EXPECT_EQ(text.rfind("# c\n", 0), 0u);
    // Nine columns fit on one line, so the line is the first row and element 1 is its second
    // number.
    EXPECT_NE(text.find("\nDLPosePredictionWeights 1\nconvWeiW1 24 9\n0 0.5 0 0 0 0 0 0 0\n"), std::string::npos);
    EXPECT_NE(text.find("\nconvBia 24 1\n"), std::string::npos);
    EXPECT_NE(text.find("\nlayer1Conv2WeighW1 24 24\n"), std::string::npos);
    EXPECT_NE(text.find("\nlayer8Conv1Bia 24 1\n"), std::string::npos);
    // Biases are written eight to a line, so the last line holds elements 16 to 23 and the value
    // set above comes last.
    const std::string tail = "0 0 0 0 0 0 0 -2.25\nend\n";
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
}

// Q31 cannot hold |w| >= 1; biases are kept inside +-511; non-finite values never pass.
// Refused when writing and when reading, naming the table and element (and the line).
TEST(DLPoseWeightsFile, RefusesValuesOutOfRange) {
    // Three tables come before the layers and each layer has five, so 3 + 5 * 2 is the first table
    // of layer[2], named layer3Conv2WeighW1, and 3 + 5 * 7 + 3 is the fourth of layer8.
    struct Case {
        int table; // index in file order
        int element;
        float value;
        const char* message;
        // The parser tests for finite numbers before it tests the range, so NaN and infinity get
        // another message there than from the writer.
        const char* readMessage; // when reading says it otherwise
    } cases[] = {
        {1, 7, 1.0f, "convWeiW2[7] = 1 is not inside (-1, 1)", nullptr},
        {3 + 5 * 2, 100, -1.0f, "layer3Conv2WeighW1[100] = -1 is not inside (-1, 1)", nullptr},
        {3 + 5 * 7 + 3, 575, 1.5f, "layer8Conv1Weigh[575] = 1.5 is not inside (-1, 1)", nullptr},
        {3 + 5 * 5 + 2, 3, 511.0f, "layer6Conv2Bia[3] = 511 is not inside (-511, 511)", nullptr},
        {2, 0, -600.0f, "convBia[0] = -600 is not inside (-511, 511)", nullptr},
        {2, 1, std::numeric_limits<float>::quiet_NaN(), "convBia[1] = nan is not inside",
         "convBia[1]: \"nan\" is not a finite number"},
        {0, 0, -std::numeric_limits<float>::infinity(), "convWeiW1[0] = -inf is not inside",
         "convWeiW1[0]: \"-inf\" is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto w = randomWeights(4);
        // Has to be taken before the bad value goes in, since the writer refuses the weights
        // afterwards.
        const std::string good = format(*w);
        // The entries point into *w, so storing through them changes the weights themselves.
        auto tables = dlPoseTableList(*w);
        const float keep = tables[size_t(c.table)].values[c.element];
        tables[size_t(c.table)].values[c.element] = c.value;
        std::string text = "untouched", error;
        EXPECT_FALSE(formatDLPoseWeights(*w, "", text, error));
        EXPECT_EQ(text, "untouched");
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_FALSE(checkDLPoseWeights(*w, error));

        // The same value in a file: replace the kept value's text in the good file.
        char was[32], now[32];
        // Has to be the same format as the writer's, or the text of the old value would not be
        // found in the file.
        std::snprintf(was, sizeof was, "%.9g", double(keep));
        std::snprintf(now, sizeof now, "%.9g", double(c.value));
        // The newline before and the space after tie the match to the head line of exactly this
        // table.
        const size_t head = good.find("\n" + tables[size_t(c.table)].name + " ");
        ASSERT_NE(head, std::string::npos);
        // The first character after the head line, where element 0 begins.
        size_t at = good.find('\n', head + 1) + 1;
        // One separator, a space or a newline, follows each value, so each step lands on the start
        // of the next one.
        for (int i = 0; i < c.element; ++i) at = good.find_first_of(" \n", at) + 1;
        // Proves that the position is right before the text is edited there.
        ASSERT_EQ(good.compare(at, std::strlen(was), was), 0);
        const std::string bad = good.substr(0, at) + now + good.substr(at + std::strlen(was));
        std::string comment;
        error.clear();
        EXPECT_FALSE(parseDLPoseWeights(bad, *w, comment, error));
        EXPECT_NE(error.find(c.readMessage ? c.readMessage : c.message), std::string::npos) << error;
        // The newlines ahead of the value, plus one, give its line counted from 1, as the parser
        // counts.
        const int line = int(std::count(bad.begin(), bad.begin() + long(at), '\n')) + 1;
        EXPECT_EQ(error.rfind("line " + std::to_string(line) + ": ", 0), 0u) << error;
    }
}

// Any cut, a missing or extra piece, or a word out of place refuses the whole file.
TEST(DLPoseWeightsFile, RefusesMalformedAndTruncatedText) {
    const std::string good = format(*randomWeights(5));
    const size_t endAt = good.rfind("end\n");
    // The last table is a bias vector with eight values to a line, so its last value has a space
    // in front of it, not a newline.
    const size_t lastValue = good.rfind(' ', endAt);
    // Changes the first occurrence only and reports a pattern that is not there, since a case that
    // changed nothing would test the good file.
    auto replaced = [&good](const std::string& from, const std::string& to) {
        std::string t = good;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    // Two cases are less plain than they look. The cut inside the last value leaves two characters
    // that still read as a number, so only the missing "end" gives it away. The surplus value is
    // not noticed by counting: it turns up where the next table's name is expected.
    struct Case {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty", "", "file ends where the format line"},
        {"comments only", "# nothing\n", "file ends where the format line"},
        {"other version", replaced("DLPosePredictionWeights 1", "DLPosePredictionWeights 2"),
         "expected format version \"1\", found \"2\""},
        {"cut after the format line", good.substr(0, good.find("convWeiW1")), "file ends where table \"convWeiW1\""},
        {"cut inside a table", good.substr(0, good.size() / 2), "file ends inside "},
        {"cut inside the last value", good.substr(0, lastValue + 3), "file ends where the closing line \"end\""},
        {"cut before end", good.substr(0, endAt), "file ends where the closing line \"end\""},
        {"wrong table name", replaced("\nconvBia 24 1", "\nconvBias 24 1"), "expected table \"convBia\""},
        {"wrong shape", replaced("\nlayer2Conv1Weigh 24 24", "\nlayer2Conv1Weigh 24 23"),
         "expected layer2Conv1Weigh columns \"24\", found \"23\""},
        {"tables swapped", replaced("layer1Conv2Bia", "layer1Conv1Bia"), "expected table \"layer1Conv2Bia\""},
        {"not a number", good.substr(0, lastValue + 1) + "0.1x\nend\n", "\"0.1x\" is not a finite number"},
        {"nan", replaced("\nconvWeiW1 24 9\n", "\nconvWeiW1 24 9\nnan "), "\"nan\" is not a finite number"},
        {"a value too many", replaced("\nconvWeiW2 24 9\n", " 0.5\nconvWeiW2 24 9\n"),
         "expected table \"convWeiW2\", found"},
        {"after end", good + "0.5\n", "unexpected \"0.5\" after \"end\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = std::make_unique<DLPoseNetWeights>();
        std::string comment, error;
        EXPECT_FALSE(parseDLPoseWeights(c.text, *w, comment, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // Even the empty text gets a line prefix; with no line read, the number is 0.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
    }
}

} // namespace
} // namespace VIO
