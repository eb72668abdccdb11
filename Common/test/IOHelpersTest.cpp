/*
 * Checks the binary stream helpers by writing to or reading from string streams and looking at the
 * exact bytes, the returned values, the logged messages and the state of the stream. Bad input has
 * to fail the stream, so that a caller can detect it afterwards.
 */
#include "AR/Common/IOHelpers.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using AR::Common::IO;
using AR::Common::IOHelpers;
using AR::Common::UUID;
using AR::Common::Testing::LogCapture;

// Copies the four bytes as they lie in memory, to build count words by hand.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

TEST(IOHelpers, UuidMovesItsSixteenBytesInOrder) {
    // Byte 0 is the lowest byte of the first half, so the sixteen bytes come out as 1 to 16.
    const UUID id(std::make_pair(uint64_t(0x0807060504030201ull), uint64_t(0x100F0E0D0C0B0A09ull)));
    std::ostringstream os;
    EXPECT_EQ(IO<UUID>::write(os, id), 16u);
    EXPECT_EQ(os.str(), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10", 16));
    std::istringstream is(os.str());
    UUID back;
    EXPECT_EQ(IO<UUID>::read(is, back), 16u);
    EXPECT_EQ(back, id);
    UUID untouched = id;
    // One byte too few: the read returns 0, fails the stream and leaves the target as it was.
    std::istringstream shortStream(os.str().substr(0, 15));
    EXPECT_EQ(IO<UUID>::read(shortStream, untouched), 0u);
    EXPECT_EQ(untouched, id);
    EXPECT_FALSE(shortStream);
}

TEST(IOHelpers, ReadBufferChecksTheCountWord) {
    {
        std::istringstream is(le32(3) + "abc");
        char out[3] = {};
        EXPECT_TRUE(IOHelpers::readBuffer(is, out, 3));
        EXPECT_EQ(std::string(out, 3), "abc");
    }
    LogCapture log(AR::Common::Logger::ERROR);
    // The count word says 2 where the caller expects 3, so the read stops before the buffer is
    // touched.
    std::istringstream is(le32(2) + "abc");
    char out[3] = {'x', 'y', 'z'};
    EXPECT_FALSE(IOHelpers::readBuffer(is, out, 3));
    EXPECT_TRUE(log.contains("IO/reading buffer size mismatch 3 vs 2 (read)"));
    EXPECT_TRUE(log.contains("size_read == size"));
    EXPECT_EQ(std::string(out, 3), "xyz");
    EXPECT_FALSE(is);
}

TEST(IOHelpers, SmartReadAddsToTheSetOrClearsIt) {
    const UUID a(std::make_pair(uint64_t(1), uint64_t(0))), b(std::make_pair(uint64_t(2), uint64_t(0)));
    std::ostringstream os;
    IOHelpers::smartWrite(os, {a, b});
    // A count word of 4 bytes, then two ids of 16 bytes each.
    EXPECT_EQ(os.str().size(), 4u + 32u);
    std::set<UUID> ids{UUID(std::make_pair(uint64_t(9), uint64_t(0)))};
    std::istringstream is(os.str());
    IOHelpers::smartRead(is, ids);
    EXPECT_EQ(ids.size(), 3u);
    // A count of zero or below empties the set but is no error, so the stream stays good.
    for (const int32_t count : {0, -1}) {
        std::istringstream clear(le32(count));
        IOHelpers::smartRead(clear, ids);
        EXPECT_TRUE(ids.empty());
        EXPECT_TRUE(clear);
        // Refills the set, so that the next count also has something to clear.
        ids.insert(a);
    }
}

TEST(IOHelpers, CountsAreBoundedByTheBytesLeft) {
    LogCapture log(AR::Common::Logger::ERROR);
    // 1000 ids would need 16000 bytes and only 32 follow, so the count is refused before anything
    // is added.
    std::istringstream is(le32(1000) + std::string(32, '\0'));
    std::set<UUID> ids;
    IOHelpers::smartRead(is, ids);
    EXPECT_FALSE(is);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(log.contains("std::set<AR::Common::UUID> count 1000 exceeds the 32 bytes left"));
    std::istringstream fits(std::string(10, '\0'));
    EXPECT_EQ(IOHelpers::bytesLeft(fits), 10u);
    // 5 * 2 = 10 just fits the ten bytes left; 6 * 2 = 12 does not.
    EXPECT_TRUE(IOHelpers::countFits(fits, 5, 2, "x"));
    EXPECT_FALSE(IOHelpers::countFits(fits, 6, 2, "x"));
}

TEST(IOHelpers, CheckCodesReportsAndFailsTheStream) {
    LogCapture log(AR::Common::Logger::ERROR);
    std::istringstream is("abc");
    EXPECT_TRUE(IOHelpers::checkCodes(is, 0x3021, 0x3021, "T"));
    EXPECT_TRUE(log.lines().empty());
    // The message prints the codes in decimal: 0x3021 is 12321 and 0x2130 is 8496.
    EXPECT_FALSE(IOHelpers::checkCodes(is, 0x3021, 0x2130, "T"));
    EXPECT_TRUE(log.contains("File corrupted or reading failed - T (read 12321,8496 : correct code 12321)"));
    EXPECT_TRUE(log.contains("errchkcode == errchkcode_start_read && errchkcode == errchkcode_end_read"));
    EXPECT_FALSE(is);
}

} // namespace
