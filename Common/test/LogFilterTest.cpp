/*
 * Exercises the tree that maps scoped method names to log levels: splitting a name into parts,
 * ordering those parts as keys, setting, looking up and removing nodes, and copying or moving
 * whole trees. Tests start from a fresh LogFilter and mostly probe it with getLevel, where a
 * length of -1 takes the whole name. The last test covers the parsing of level words and reads the
 * resulting warnings through LogCapture.
 */
#include "AR/Common/LogFilter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace AR::Common;
using AR::Common::Testing::LogCapture;

// A portion is a pointer and a length without a terminator, so each is copied into a string for
// comparison. capacity must not exceed the 32 slots of parts.
std::vector<std::string> split(const char* name, unsigned capacity, int maxLength) {
    StringPortion parts[32];
    const unsigned n = LogFilter::splitUpMethodName(name, parts, capacity, maxLength);
    std::vector<std::string> out;
    for (unsigned i = 0; i < n; ++i)
        out.emplace_back(parts[i].text, parts[i].length);
    return out;
}

// qualified(3) gives "P0::P1::P2".
std::string qualified(int parts) {
    std::string name;
    for (int i = 0; i < parts; ++i)
        name += (i ? "::P" : "P") + std::to_string(i);
    return name;
}

TEST(LogFilter, SplittingNames) {
    EXPECT_EQ(split("SLAM::Mapper::Mapper::work", 16, -1),
              (std::vector<std::string>{"SLAM", "Mapper", "Mapper", "work"}));
    EXPECT_EQ(split("", 16, -1), (std::vector<std::string>{""}));
    EXPECT_TRUE(split(nullptr, 16, -1).empty());
    // One slot of the capacity stays unused: 3 yields two parts and 16 yields at most 15; later
    // parts are dropped.
    EXPECT_EQ(split("A::B::C", 3, -1), (std::vector<std::string>{"A", "B"}));
    // maxLength counts characters: 4 covers "A::B", while 3 ends just behind the separator and
    // leaves an empty last part.
    EXPECT_EQ(split("A::B::C", 16, 4), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(split("A::B::C", 16, 3), (std::vector<std::string>{"A", ""}));
    EXPECT_EQ(split("::x::", 16, -1), (std::vector<std::string>{"", "x", ""}));
    EXPECT_EQ(split("a:b", 16, -1), (std::vector<std::string>{"a:b"}));
    EXPECT_EQ(split(qualified(20).c_str(), 16, -1).size(), 15u);
    EXPECT_EQ(split(qualified(15).c_str(), 16, -1).size(), 15u);
}

TEST(LogFilter, PortionOrder) {
    const char* t = "abcab\xff";
    const StringPortion empty;
    // ab2 holds the same bytes as ab at another address, so equality has to compare contents, not
    // pointers.
    const StringPortion a(t, 1), ab(t, 2), abc(t, 3), b(t + 1, 1), ab2(t + 3, 2), high(t + 5, 1);
    EXPECT_TRUE(empty < a);
    EXPECT_FALSE(a < empty);
    // A prefix sorts before the longer text, but the first differing byte outweighs length, which
    // puts abc before b.
    EXPECT_TRUE(a < ab);
    EXPECT_TRUE(ab < abc);
    EXPECT_TRUE(abc < b);
    EXPECT_TRUE(ab == ab2);
    EXPECT_FALSE(ab < ab2);
    EXPECT_TRUE(b < high); // unsigned bytes: 0xff sorts last
    EXPECT_TRUE(empty == StringPortion(t, 0));
}

TEST(LogFilter, MostSpecificNodeDecides) {
    LogFilter f;
    f.getRoot().level = 3;
    f.setFilterLevel("A", 1, LOG_FILTER_SET_LEVEL);
    EXPECT_EQ(f.getLevel("A::B::C", -1), 1);
    EXPECT_EQ(f.getLevel("X::Y", -1), 3);
    EXPECT_EQ(f.getLevel(nullptr, -1), 3);
    f.setFilterLevel("A::B", 5, LOG_FILTER_SET_LEVEL);
    EXPECT_EQ(f.getLevel("A::B::C", -1), 5);
    EXPECT_EQ(f.getLevel("A::B::C", 4), 5);
    EXPECT_EQ(f.getLevel("A::B::C", 1), 5 - 4); // only "A" counts
    EXPECT_TRUE(f.allowed("A::B::f", 5));
    EXPECT_FALSE(f.allowed("A::f", 2));
    // Length 1 leaves "A" with level 1, and a message at exactly that level still passes.
    EXPECT_TRUE(f.allowed("A::B::f", 1, 1));
    // A null name addresses the root, which takes the new level even in keep mode; "Q" has no node
    // and inherits it.
    f.setFilterLevel(nullptr, 0, LOG_FILTER_KEEP);
    EXPECT_EQ(f.getLevel("Q", -1), 0);
}

// A starts at 2 and an existing A::B at 1. If A::B exists, the mode applies to both: raising to 4
// gives 4 and 4, raising to 0 leaves 2 and 1. If it does not, the new node takes the given level,
// even in keep mode, and A stays at 2.
TEST(LogFilter, ModesOnExistingAndNewNodes) {
    struct Case {
        bool withChild;
        LOG_FILTER_SET mode;
        int level;
        int wantA;
        int wantB;
    } cases[] = {
        {false, LOG_FILTER_RAISE, 4, 2, 4}, {true, LOG_FILTER_RAISE, 4, 4, 4},
        {true, LOG_FILTER_RAISE, 0, 2, 1},  {true, LOG_FILTER_LOWER, 0, 0, 0},
        {true, LOG_FILTER_LOWER, 4, 2, 1},  {true, LOG_FILTER_SET_LEVEL, 3, 3, 3},
        {true, LOG_FILTER_KEEP, 5, 2, 1},   {false, LOG_FILTER_KEEP, 5, 2, 5},
    };
    for (const Case& c : cases) {
        LogFilter f;
        f.setFilterLevel("A", 2, LOG_FILTER_SET_LEVEL);
        if (c.withChild)
            f.setFilterLevel("A::B", 1, LOG_FILTER_KEEP);
        ASSERT_EQ(f.getLevel("A", -1), 2);
        f.setFilterLevel("A::B", c.level, c.mode);
        EXPECT_EQ(f.getLevel("A", -1), c.wantA) << c.mode << " " << c.withChild;
        EXPECT_EQ(f.getLevel("A::B", -1), c.wantB) << c.mode << " " << c.withChild;
    }
}

TEST(LogFilter, RemovingNodes) {
    LogFilter f;
    f.setFilterLevel("A::B", 4, LOG_FILTER_SET_LEVEL);
    f.removeFilterLevel("A::B");
    // Removing the last child takes the emptied parent "A" away too.
    EXPECT_TRUE(f.getRoot().Children.empty());

    f.setFilterLevel("A::B", 4, LOG_FILTER_SET_LEVEL);
    f.setFilterLevel("A::C", 1, LOG_FILTER_SET_LEVEL);
    f.removeFilterLevel("A::B");
    ASSERT_EQ(f.getRoot().Children.size(), 1u);
    // "A" survives here because A::C still hangs below it, and A::B falls back to its level.
    EXPECT_EQ(f.getLevel("A::B", -1), f.getLevel("A", -1));
    EXPECT_EQ(f.getLevel("A::C", -1), 1);
    // Missing last parts: the deepest existing node goes when it has no children.
    f.removeFilterLevel("A::C::D::E");
    EXPECT_EQ(f.getLevel("A::C", -1), f.getRoot().level);
    EXPECT_TRUE(f.getRoot().Children.empty());
    f.removeFilterLevel("Nothing");
    f.removeFilterLevel(nullptr);
    f.removeFilterLevel("");
}

TEST(LogFilter, LongNamesMatchOnTheirFirst15Parts) {
    LogFilter f;
    f.setFilterLevel(qualified(20).c_str(), 5, LOG_FILTER_SET_LEVEL);
    // Setting and lookup cut names at the same 15 parts, so the 20-part name is found by its first
    // 15. With 14 parts the lookup ends at an inner node, which must answer 5 as well.
    EXPECT_EQ(f.getLevel(qualified(15).c_str(), -1), 5);
    EXPECT_EQ(f.getLevel((qualified(15) + "::Other").c_str(), -1), 5);
    EXPECT_EQ(f.getLevel(qualified(14).c_str(), -1), 5);
}

TEST(LogFilter, ManySiblingsCopiesAndDestruction) {
    LogFilter f;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "NS::Class" + std::to_string(i) + "::method";
        f.setFilterLevel(name.c_str(), i % 6, LOG_FILTER_SET_LEVEL);
    }
    LogFilterNode* copy = new LogFilterNode(f.getRoot());
    // Changing and shrinking the original must not disturb the copy's keys.
    for (int i = 0; i < 200; i += 2) {
        const std::string name = "NS::Class" + std::to_string(i) + "::method";
        f.removeFilterLevel(name.c_str());
    }
    for (int i = 0; i < 200; ++i) {
        const std::string name = "NS::Class" + std::to_string(i) + "::method";
        const std::string probe = "Class" + std::to_string(i);
        LogFilterNode* ns = copy->findChild(StringPortion("NS", 2));
        ASSERT_NE(ns, nullptr);
        LogFilterNode* cls = ns->findChild(StringPortion(probe.c_str(), static_cast<unsigned>(probe.size())));
        ASSERT_NE(cls, nullptr) << probe;
        EXPECT_EQ(cls->findChild(StringPortion("method", 6))->level, i % 6);
        // Names with an even number were removed and fall back to the level of "NS"; the odd ones
        // keep i % 6.
        EXPECT_EQ(f.getLevel(name.c_str(), -1), (i % 2) ? i % 6 : f.getLevel("NS", -1));
    }
    LogFilter second;
    second.getRoot() = *copy;
    // The source is deleted before second is read, so the assignment must have made nodes of its
    // own. Class7 then still has 7 % 6 = 1.
    delete copy;
    EXPECT_EQ(second.getLevel("NS::Class7::method", -1), 1);
    LogFilterNode moved(std::move(second.getRoot()));
    EXPECT_TRUE(second.getRoot().Children.empty());
    EXPECT_EQ(moved.findChild(StringPortion("NS", 2))->Children.size(), 200u);
    EXPECT_TRUE(moved != second.getRoot());
    EXPECT_FALSE(moved != moved);
}

TEST(LogFilter, LevelWords) {
    struct Case {
        const char* word;
        int level;
    } cases[] = {{"off", 0},   {"error", 1}, {"WARNING", 2}, {"Debug", 3},
                 {"info", 4},  {"VERBOSE", 5}, {"", 0},      {"loud", 0}};
    for (const Case& c : cases) {
        LogCapture capture;
        EXPECT_EQ(LogFilter::getLogLevelFromString(c.word), c.level) << c.word;
        // Empty and unknown words give 0 just as "off" does, so the warning is what tells them
        // apart.
        const bool known = c.word[0] && std::string(c.word) != "loud";
        EXPECT_EQ(capture.contains(std::string("AR WARNING: Unable to parse logging level: '") + c.word + "'"), !known)
            << c.word;
    }
}

} // namespace
