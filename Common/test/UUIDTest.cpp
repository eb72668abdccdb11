/*
 * Checks UUIDs as text, raw bytes, integer halves and stream output, and then the generator that
 * draws them. The conversions are tested as round trips against fixed values, so the byte order is
 * pinned down and not just self-consistent. The generator is tested once with a fixed seed, for
 * its exact output, and otherwise for the bits every drawn UUID must carry and for the absence of
 * repeats.
 */
#include "AR/Common/UUID.h"

#include "LogCapture.h"

#include "nubo_test.h"

#include <gtest/gtest.h>

#include <sstream>

#include <cctype>
#include <iomanip>
#include <set>
#include <string>

namespace {

using AR::Common::UUID;
using AR::Common::UUIDGenerator;
using AR::Common::Testing::LogCapture;

TEST(UUID, NilTextRoundTrips) {
    EXPECT_EQ(UUID().str(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(UUID("00000000-0000-0000-0000-000000000000"), UUID::nilUUID);
}

TEST(UUID, TextReadsEitherCaseAndPrintsLowerCase) {
    const std::string lower = "0123abcd-ef45-6789-89ab-cdef01234567";
    std::string upper = lower;
    for (char& c : upper)
        c = static_cast<char>(toupper(c));
    const UUID a(lower), b(upper);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b.str(), lower);
    // Bytes are stored in the order of the text, the first pair of digits in bytes[0].
    EXPECT_EQ(a.bytes[0], 0x01);
    EXPECT_EQ(a.bytes[15], 0x67);
}

TEST(UUID, SixteenCharactersAreRawBytes) {
    const std::string raw = "0123456789abcdef";
    const UUID id(raw);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.bytes), 16), raw);
    // Each character shows as its code, '0' as 30 and 'a' as 61.
    EXPECT_EQ(id.str(), "30313233-3435-3637-3839-616263646566");
}

TEST(UUID, BadTextGivesNilAndOneAssertion) {
    // The first text is one digit short, the second has 17 characters and so just misses the raw
    // form of 16, and the last has the right length but the wrong separators.
    const char* cases[] = {"0123abcd-ef45-6789-89ab-cdef0123456", "not a uuid at all", "", "0123abcd_ef45_6789_89ab_cdef01234567"};
    for (const char* text : cases) {
        LogCapture log;
        EXPECT_EQ(UUID(text), UUID::nilUUID) << text;
        EXPECT_EQ(log.count("AR_ASSERT 0 "), 1u) << text;
    }
}

TEST(UUID, HalvesAreLittleEndianAndInvert) {
    UUID one;
    one.bytes[0] = 0x01;
    EXPECT_EQ(one.asUint64(), std::make_pair(uint64_t(1), uint64_t(0)));
    const UUID id("0123abcd-ef45-6789-89ab-cdef01234567");
    // The first eight bytes are 01 23 ab cd ef 45 67 89; with the lowest byte first they read
    // backwards in the number.
    EXPECT_EQ(id.asUint64().first, 0x896745efcdab2301ull);
    EXPECT_EQ(UUID(id.asUint64()), id);
}

TEST(UUID, OrderComparesBytesAsUnsigned) {
    UUID low, high;
    // As a signed char 0x80 would be -128 and sort below 0. The first byte decides, so the 0xFF in
    // the second byte of low does not matter.
    high.bytes[0] = 0x80;
    low.bytes[1] = 0xFF;
    EXPECT_TRUE(low < high);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);
}

// Truth: the published MT19937 outputs for seed 5489 are 3499211612, 581869302,
// 3890346734 and 3586334585, stored little-endian, then version and variant.
TEST(UUID, StreamFormIsTheTextAndLeavesTheStreamAsItWas) {
    // Many bytes here are below 0x10 and need a leading zero. The 17 and the space-padded 5 show
    // that neither hex mode nor a zero fill stays behind in the stream.
    const UUID id(std::string("00ff10a0-0102-8000-7f80-0a0b0c0d0e0f"));
    std::ostringstream os;
    os << id << " " << 2.45f << " " << 17 << " " << std::setw(4) << 5;
    EXPECT_EQ(os.str(), id.str() + " 2.45 17    5");
    // A caller's own settings survive too.
    std::ostringstream hex;
    hex << std::hex << std::setfill('*') << id << " " << std::setw(4) << 26;
    EXPECT_EQ(hex.str(), id.str() + " **1a");
}

TEST(UUIDGenerator, SeededSequenceIsTheMersenneTwisterWords) {
    UUIDGenerator a, b;
    a.setSeed(5489);
    b.setSeed(5489);
    const UUID first = a();
    // The first word, 3499211612, is 0xd091bb5c and is stored as 5c bb 91 d0. Version and variant
    // then overwrite bits: byte 6 goes from ae to 4e and byte 8 from ee to ae.
    EXPECT_EQ(first.str(), "5cbb91d0-f69e-4e22-aefa-e1e7791fc3d5");
    EXPECT_EQ(b(), first);
    EXPECT_EQ(a(), b());
}

TEST(UUIDGenerator, EveryUUIDIsVersion4Variant10) {
    UUIDGenerator generator;
    for (int i = 0; i < 200; ++i) {
        const std::string text = generator().str();
        // Character 14 opens the third group and holds the version. Character 19 opens the fourth;
        // its top two bits are 10, which leaves 8, 9, a or b.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
}

// Without the random device two generators made at one clock reading (the
// timer frozen) still draw different UUIDs.
TEST(UUIDGenerator, ClockSeededGeneratorsDrawTheirOwnSequences) {
    nubo_test_set_ticks(19200000ull * 7ull);
    LogCapture log(AR::Common::Logger::ERROR);
    // The path cannot be opened, so both constructors fall back to the clock while it stands
    // still. The errors are counted before any UUID is drawn.
    UUIDGenerator a("/nonexistent/random"), b("/nonexistent/random");
    nubo_test_release_ticks();
    EXPECT_EQ(log.count("random device failed"), 2u);
    std::set<UUID> drawn;
    for (int i = 0; i < 100; ++i) {
        drawn.insert(a());
        drawn.insert(b());
    }
    EXPECT_EQ(drawn.size(), 200u);
}

} // namespace
