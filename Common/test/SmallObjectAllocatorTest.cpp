#include "AR/Common/SmallObjectAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

struct Record {
    int value = 7; // marks a default-constructed record
    static int live;
    Record() { ++live; }
    ~Record() { --live; }
};
int Record::live = 0;

TEST(SmallObjectAllocator, RecordsComeFromWholeBlocksAndAreAllDistinct) {
    AR::Common::SmallObjectAllocator<Record, 4> alloc;
    std::set<Record*> seen;
    for (int i = 0; i < 9; ++i) {
        Record* r = alloc.allocate();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->value, 7);
        r->value = i;
        EXPECT_TRUE(seen.insert(r).second);
    }
    // Three blocks: the third has handed out one record; every record of a block is built.
    EXPECT_EQ(alloc.getNumBlocks(), 3u);
    EXPECT_EQ(alloc.getNumUsedInNewest(), 1u);
    EXPECT_EQ(Record::live, 12);
    alloc.clear();
    EXPECT_EQ(Record::live, 0);
    EXPECT_EQ(alloc.getNumBlocks(), 0u);
    ASSERT_NE(alloc.allocate(), nullptr);
    EXPECT_EQ(alloc.getNumBlocks(), 1u);
}

TEST(SmallObjectAllocator, DestructionFreesEveryBlock) {
    {
        AR::Common::SmallObjectAllocator<Record, 3> alloc;
        alloc.reserveBlocks(8);
        for (int i = 0; i < 7; ++i) alloc.allocate();
        EXPECT_EQ(Record::live, 9);
    }
    EXPECT_EQ(Record::live, 0);
}

// Records of an over-aligned type keep their alignment in every block.
TEST(SmallObjectAllocator, RecordsKeepTheirTypesAlignment) {
    struct alignas(64) Wide {
        unsigned char bytes[24];
    };
    AR::Common::SmallObjectAllocator<Wide, 5> alloc;
    for (int i = 0; i < 12; ++i) {
        Wide* w = alloc.allocate();
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % alignof(Wide), 0u) << i;
    }
}

} // namespace
