/*
 * Checks a growing text buffer: how its capacity develops, how values are formatted, and what
 * remains when memory runs out. Appends return the builder, so calls chain and a failure shows
 * only in the resulting text, length and capacity. The failure tests switch allocations off for a
 * few calls and then back on, to prove the builder is still usable.
 */
#include "AR/Common/StringBuilder.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using AR::Common::StringBuilder;

TEST(StringBuilder, CapacityIsAtLeast16AndDoubles) {
    StringBuilder b(4);
    EXPECT_EQ(b.getCapacity(), 16u);
    EXPECT_STREQ(b.getBuffer(), "");
    b.append(std::string(15, 'a').c_str());
    EXPECT_EQ(b.getCapacity(), 16u);
    // Fifteen characters and the terminator fill the 16 bytes exactly, so one more character
    // forces the first doubling.
    b.append('b');
    EXPECT_EQ(b.getCapacity(), 32u);
    StringBuilder c(4);
    c.append(std::string(20, 'x').c_str());
    EXPECT_EQ(c.getCapacity(), 32u);
    EXPECT_EQ(c.getLength(), 20u);
    c.append(std::string(100, 'y').c_str());
    EXPECT_EQ(c.getCapacity(), 128u);
    EXPECT_EQ(std::string(c.getBuffer()), std::string(20, 'x') + std::string(100, 'y'));
    StringBuilder d(100);
    EXPECT_EQ(d.getCapacity(), 100u);
    // Doubling starts from the current capacity, 100 to 200 to 400, and stops at the first size
    // that suffices. A smaller request changes nothing.
    d.grow(300);
    EXPECT_EQ(d.getCapacity(), 400u);
    d.grow(10);
    EXPECT_EQ(d.getCapacity(), 400u);
}

TEST(StringBuilder, ValuesAndChaining) {
    StringBuilder b;
    b.append(42, nullptr).append(',').append(1.5f, nullptr).append(',').append(2.25, nullptr).append(',');
    // The second bool argument selects upper case, and the number after "xyz" limits how many
    // characters are taken.
    b.append(true, false).append(false, true).append(7, "%03d").append("xyz", 2);
    EXPECT_STREQ(b.getBuffer(), "42,1.500000,2.250000,trueFALSE007xy");
    EXPECT_EQ(b.getLength(), std::string(b.getBuffer()).size());
}

TEST(StringBuilder, LongNumberFormatsAreCutTo127) {
    StringBuilder b;
    // The format asks for 200 characters; the result is cut to 127.
    b.append(3.0, "%0200.1f");
    EXPECT_EQ(b.getLength(), 127u);
}

TEST(StringBuilder, FormattedAppendGrowsUntilItFits) {
    StringBuilder b(16);
    const std::string text(300, 'f');
    b.append("ab").appendFormated("%s%d", text.c_str(), 9);
    // 303 characters and a terminator need 304 bytes, so 16 doubles up to 512.
    EXPECT_EQ(b.getCapacity(), 512u);
    EXPECT_EQ(std::string(b.getBuffer()), "ab" + text + "9");
    b.appendFormated("%s", "");
    EXPECT_EQ(b.getLength(), 303u);
}

TEST(StringBuilder, FailedGrowthKeepsTheText) {
    StringBuilder b(16);
    b.append("keep");
    dsp_sdk_test::failAllocationsAfter(0);
    b.append(std::string(40, 'z').c_str());
    b.appendFormated("%s", std::string(40, 'z').c_str());
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_STREQ(b.getBuffer(), "keep");
    EXPECT_EQ(b.getCapacity(), 16u);
    b.append("!");
    EXPECT_STREQ(b.getBuffer(), "keep!");
}

TEST(StringBuilder, AFailedFirstBlockIgnoresAppends) {
    // The limit must be in place before the constructor runs, because that is where the first
    // block is requested.
    dsp_sdk_test::failAllocationsAfter(0);
    StringBuilder b(16);
    dsp_sdk_test::failAllocationsAfter(-1);
    b.append("x").append(1, nullptr).appendFormated("%d", 2);
    EXPECT_EQ(b.getCapacity(), 0u);
    EXPECT_EQ(b.getLength(), 0u);
    EXPECT_STREQ(b.getBuffer(), "");
}

TEST(StringBuilder, ClearStartsANewTextInTheSameStorage) {
    StringBuilder sb(16);
    sb.appendFormated("%s-%d", "a long text that grows the block", 42);
    const unsigned capacity = sb.getCapacity();
    sb.clear();
    EXPECT_EQ(sb.getLength(), 0u);
    EXPECT_STREQ(sb.getBuffer(), "");
    // A length of 0 means the whole string, not an empty append.
    sb.append("next", 0);
    EXPECT_STREQ(sb.getBuffer(), "next");
    EXPECT_EQ(sb.getCapacity(), capacity);
}

TEST(StringBuilder, AppendingItsOwnTextSurvivesGrowth) {
    // The text lives in the block that growth replaces.
    StringBuilder b(16);
    b.append("abcdefghij");
    // Twenty characters no longer fit in 16 bytes, so the source text moves while it is being
    // appended.
    b.append(b.getBuffer());
    EXPECT_STREQ(b.getBuffer(), "abcdefghijabcdefghij");
    EXPECT_EQ(b.getCapacity(), 32u);
    // Takes "fghij" from offset 15. The 25 characters fit in the 32 bytes, so this self-append
    // works without growth.
    b.append(b.getBuffer() + 15, 5);
    EXPECT_STREQ(b.getBuffer(), "abcdefghijabcdefghijfghij");
}

} // namespace
