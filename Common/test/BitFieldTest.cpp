/*
 * Checks BitField at sizes around byte borders, with indices past the end and across resizes. Each
 * test builds its own fields; the second one also reads the shared log, so it clears the log
 * first.
 */
#include "AR/Common/BitField.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using AR::Common::BitField;

TEST(BitField, SetBitsReadBackAndOthersStayClear) {
    for (uint32_t bits : {1u, 7u, 8u, 9u, 64u, 1001u}) {
        BitField f(bits);
        // For 9 bits this marks 0, 3 and 8, the last one alone in its byte; for 1 bit the three
        // values fall together into 0.
        const std::set<uint32_t> marked = {0, bits / 3, bits - 1};
        for (uint32_t i : marked) f.setBit(i);
        for (uint32_t i = 0; i < bits; ++i) EXPECT_EQ(f.isBitSet(i), marked.count(i) == 1) << bits << " " << i;
        f.clear();
        for (uint32_t i = 0; i < bits; ++i) EXPECT_FALSE(f.isBitSet(i)) << bits << " " << i;
    }
}

TEST(BitField, IndexPastTheEndIsReportedAndIgnored) {
    BitField f(9);
    dsp_sdk_test::clearLog();
    f.setBit(9);
    f.setBit(1000000);
    EXPECT_FALSE(f.isBitSet(9));
    for (uint32_t i = 0; i < 9; ++i) EXPECT_FALSE(f.isBitSet(i));
    // Two setBit calls and one isBitSet call go past the end, which makes three; the nine reads in
    // range must add none.
    int reports = 0;
    for (const auto& l : dsp_sdk_test::logLines()) reports += l.text.find("idx<numBits") != std::string::npos;
    EXPECT_EQ(reports, 3);

    BitField empty(0);
    empty.setBit(0);
    EXPECT_FALSE(empty.isBitSet(0));
}

TEST(BitField, ResizeKeepsLowBitsAndAddsClearOnes) {
    BitField f;
    EXPECT_EQ(f.size(), 0u);
    f.resize(5);
    f.setBit(1);
    f.setBit(4);
    f.resize(20);
    EXPECT_EQ(f.size(), 20u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(f.isBitSet(i), i == 1 || i == 4) << i;
    // Shrinking into the last byte and growing again must not bring bit 4 back.
    f.resize(3);
    f.resize(12);
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(f.isBitSet(i), i == 1) << i;
}

} // namespace
