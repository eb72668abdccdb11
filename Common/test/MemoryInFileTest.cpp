/*
 * The tests write known byte patterns into MemoryBlock, MemoryBuffer and MemoryInFile and read
 * them back. A MemoryInFile rests either on a growing buffer or on one fixed block, and the two
 * kinds differ: the buffer kind accepts appends and is emptied by reset, while the block kind
 * refuses appends and is only rewound. Most of the chosen sizes and positions lie at or next to a
 * block end, which comes every 4092 bytes in the buffer.
 */
#include "AR/Common/MemoryInFile.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using AR::Common::MemoryBlock;
using AR::Common::MemoryBuffer;
using AR::Common::MemoryInFile;
using AR::Common::Testing::LogCapture;

// The bytes repeat only every 251 positions, and 4092 is not a multiple of 251. Data taken from
// the wrong block or shifted by a few bytes therefore does not compare equal.
std::vector<unsigned char> pattern(size_t n, unsigned seed = 0) {
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>((i * 131 + seed) % 251);
    return bytes;
}

// The bytes are copied into the block, so the vector need not outlive it.
MemoryBlock::Ptr blockOf(const std::vector<unsigned char>& bytes) {
    MemoryBlock::Ptr block = MemoryBlock::create(static_cast<uint32_t>(bytes.size()), AR::Common::MEMORY_ALIGNMENT_16);
    memcpy(block->getData(), bytes.data(), bytes.size());
    return block;
}

TEST(MemoryBlock, AlignedAndSized) {
    MemoryBlock::Ptr block = MemoryBlock::create(100, AR::Common::MEMORY_ALIGNMENT_16);
    EXPECT_EQ(block->getSize(), 100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->getData()) % 16, 0u);
    EXPECT_EQ(block->getRefCount(), 1);
}

TEST(MemoryBuffer, TenThousandBytesFillThreeBlocksAndReadBack) {
    MemoryBuffer::Ptr buffer(MemoryBuffer::create());
    const auto bytes = pattern(10000);
    // Appended in uneven pieces, so some appends start exactly at a block end.
    buffer->addData(bytes.data(), 4092);
    // The first append filled one block exactly, so this one starts a new block, fills its 4092
    // bytes and puts 908 in a third. The last append brings that third block to 1816.
    buffer->addData(bytes.data() + 4092, 5000);
    buffer->addData(bytes.data() + 9092, 908);
    buffer->addData(nullptr, 0);
    EXPECT_EQ(buffer->getFullSize(), 10000u);
    std::vector<unsigned char> out(12000);
    // Asking for more than is there returns what there is, 10000 of 12000. The resize below cuts
    // off the unused tail before the comparison.
    EXPECT_EQ(buffer->readData(out.data(), 12000), 10000u);
    out.resize(10000);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(buffer->readData(out.data(), 1), 0u);
}

TEST(MemoryBuffer, ReadPositionsAcrossBlocks) {
    MemoryBuffer::Ptr buffer(MemoryBuffer::create());
    const auto bytes = pattern(8184);
    buffer->addData(bytes.data(), 8184);
    // These lie on both sides of the block border. Three bytes from 4091 take one from the first
    // block and two from the second; from 8183 only one byte is left.
    const uint32_t positions[] = {0, 1, 4091, 4092, 4093, 8183};
    for (uint32_t p : positions) {
        ASSERT_TRUE(buffer->setReadPosition(p)) << p;
        unsigned char b[3] = {};
        const uint32_t got = buffer->readData(b, 3);
        EXPECT_EQ(got, std::min<uint32_t>(3, 8184 - p)) << p;
        for (uint32_t i = 0; i < got; ++i)
            EXPECT_EQ(b[i], bytes[p + i]) << p;
    }
    EXPECT_FALSE(buffer->setReadPosition(8184));
    // Reading to the end of an exact two-block buffer, then appending at the block end.
    ASSERT_TRUE(buffer->setReadPosition(0));
    std::vector<unsigned char> out(8184);
    EXPECT_EQ(buffer->readData(out.data(), 8184), 8184u);
    EXPECT_EQ(buffer->readData(out.data(), 1), 0u);
    // Seed 7 starts the new bytes with 7, 138 where the old ones start with 0, 131, so a read that
    // wrapped to the beginning would show.
    const auto more = pattern(10, 7);
    buffer->addData(more.data(), 10);
    unsigned char tail[10] = {};
    EXPECT_EQ(buffer->readData(tail, 10), 10u);
    EXPECT_EQ(std::vector<unsigned char>(tail, tail + 10), more);
}

TEST(MemoryInFile, BufferBackedFileGrowsAndRefusesPositionAtEnd) {
    MemoryInFile file;
    const auto bytes = pattern(120);
    EXPECT_TRUE(file.addData(bytes.data(), 120));
    EXPECT_EQ(file.getSize(), 120u);
    // With a buffer behind it the last valid position is size - 1, here 119. The block-backed file
    // in the next test also accepts the size itself.
    EXPECT_FALSE(file.setPosition(120));
    EXPECT_TRUE(file.setPosition(119));
    file.reset();
    EXPECT_EQ(file.getSize(), 0u);
    // rfind limited to position 0 tests for a prefix without searching the rest of the text.
    EXPECT_EQ(file.getPath().getString().rfind("Memory Mapped File ", 0), 0u);
}

TEST(MemoryInFile, BlockBackedReadsClampAndOnlyRewindOnReset) {
    const auto bytes = pattern(120);
    MemoryInFile file(blockOf(bytes));
    EXPECT_TRUE(file.setPosition(120));
    EXPECT_FALSE(file.setPosition(121));
    ASSERT_TRUE(file.setPosition(90));
    unsigned char out[100];
    // From 90 only 30 of the 120 bytes remain, so the request for 100 is cut to 30 and the
    // position stops at the end.
    EXPECT_EQ(file.read(out, 100), 30u);
    EXPECT_EQ(out[0], bytes[90]);
    EXPECT_EQ(file.getPosition(), 120u);
    EXPECT_TRUE(file.isEOF());
    EXPECT_FALSE(file.addData(bytes.data(), 1));
    EXPECT_EQ(file.getSize(), 120u);
    file.reset();
    EXPECT_EQ(file.getPosition(), 0u);
    EXPECT_EQ(file.getSize(), 120u);
}

TEST(MemoryInFile, ClonesReadIndependently) {
    const auto bytes = pattern(64);
    MemoryInFile original(blockOf(bytes));
    // A position other than 0 shows that a clone starts at the beginning instead of taking over
    // the original's position.
    original.setPosition(10);
    MemoryInFile a, b;
    a.clone(original);
    b.clone(original);
    EXPECT_EQ(a.getPath(), original.getPath());
    EXPECT_EQ(a.getPosition(), 0u);
    unsigned char x[4], y[2];
    a.read(x, 4);
    b.read(y, 2);
    EXPECT_EQ(a.getPosition(), 4u);
    EXPECT_EQ(b.getPosition(), 2u);
    EXPECT_EQ(original.getPosition(), 10u);
    EXPECT_EQ(x[0], bytes[0]);
}

TEST(MemoryInFile, CloneOfBufferBackedFileReportsAndIsEmpty) {
    MemoryInFile buffered;
    buffered.addData("abc", 3);
    MemoryInFile clone;
    // The capture must exist before clone() is called, or the report would not be caught.
    LogCapture log;
    clone.clone(buffered);
    EXPECT_TRUE(log.contains("!nOther.memBuffer"));
    EXPECT_EQ(clone.getSize(), 0u);
    // The path is taken over even though the contents are not.
    EXPECT_EQ(clone.getPath(), buffered.getPath());
}

} // namespace
