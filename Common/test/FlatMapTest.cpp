/*
 * Checks the hash map and set, and the hash functors that go with them, through their public
 * calls. Many of the map tests plug in a trivial hash, so that the slot of an entry can be worked
 * out by hand, and compare the walk order of the table with the expected one. The layout rules are
 * that entries lie ordered by home bucket, that entries sharing a home keep insertion order, and
 * that an erase moves followers back. Longer sequences run on coarse hashes, once against
 * std::unordered_map, and the last test measures the memory of the process.
 */
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/UUID.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using AR::Common::FlatMap;
using AR::Common::FlatSet;
using AR::Common::Testing::LogCapture;

// Home bucket = key & mask: the tests choose where entries land.
struct IdentityHash {
    uint32_t operator()(int key) const { return static_cast<uint32_t>(key); }
};
using IdMap = FlatMap<int, std::string, IdentityHash>;

// Walks the table from begin to end, so the result is the slot order, which is what the layout
// tests compare.
template <typename Table>
std::vector<int> keysInOrder(const Table& table) {
    std::vector<int> keys;
    for (const auto& e : table)
        keys.push_back(e.first);
    return keys;
}

// Truth: FNV-1a by hand (python), 32-bit wrapping.
TEST(FlatHash, FunctorsFollowFnv1a) {
    EXPECT_EQ(AR::Common::hash<int>()(1), 67918732u);
    EXPECT_EQ(AR::Common::hash<unsigned int>()(0x12345678u), 1714993799u);
    EXPECT_EQ(AR::Common::hash<int>()(-1), 4193493326u);
    // Only the low 32 bits count: this key and 0x0000000112345678 below both hash like 0x12345678.
    EXPECT_EQ(AR::Common::hash<unsigned long long>()(0xABCD000012345678ull), 1714993799u);
    EXPECT_EQ(AR::Common::hash<long long>()(0x0000000112345678ll), 1714993799u);
    EXPECT_EQ(AR::Common::hash<void*>()(reinterpret_cast<void*>(uintptr_t(0x12345678))), 2741278597u);
    // The address is divided by 8, the size of a double, before hashing, so 8 * 0x12345678 hashes
    // like 0x12345678. It is never dereferenced.
    const double* p = reinterpret_cast<const double*>(uintptr_t(8 * 0x12345678ull));
    EXPECT_EQ(AR::Common::hash<const double*>()(p), 1714993799u);
    auto shared = std::make_shared<double>(1.0);
    // A shared pointer hashes like the raw pointer it holds, so copies that share one object hash
    // alike.
    EXPECT_EQ(AR::Common::hash<std::shared_ptr<double>>()(shared), AR::Common::hash<double*>()(shared.get()));
    AR::Common::UUID id;
    for (int i = 0; i < 16; ++i)
        id.bytes[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(AR::Common::UUIDHash()(id), 3563752165u);
    EXPECT_EQ(AR::Common::hash<AR::Common::UUID>()(id), 3563752165u);
    // The low half of 0x500000001 is 1, hence the hash of int 1.
    EXPECT_EQ(AR::Common::hash<AR::Common::TimeStamp>()(AR::Common::TimeStamp::fromNanoSeconds(0x500000001ull)),
              67918732u);
    EXPECT_EQ(AR::Common::hash<AR::Math::Vec3I>()(AR::Math::Vec3I(1, 2, 3)), 363033804u);
    EXPECT_EQ(AR::Common::hash<AR::Math::Vec3I>()(AR::Math::Vec3I(-1, 5, -7)), 3733410011u);
    struct Tag {};
    using Id = AR::Common::StronglyTyped<unsigned short, Tag, int>;
    EXPECT_EQ(AR::Common::hash<Id>()(Id(1)), 67918732u);
    // Unlike the functor above, this one does no mixing and returns the wrapped value itself.
    EXPECT_EQ(AR::Common::StronglyTypedHash()(Id(1234)), 1234u);
}

TEST(FlatMap, NewTableAndRehashSizes) {
    IdMap map;
    EXPECT_EQ(map.bucket_count(), 8u);
    // Eight extra slots follow the buckets, so that a run starting at the last home can go on past
    // it: 8 + 8 = 16, and later 16 + 8 = 24.
    EXPECT_EQ(map.slot_count(), 16u);
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.max_load_factor(), 1.0f);
    map.rehash(8);
    map.rehash(0);
    EXPECT_EQ(map.bucket_count(), 8u);
    // Requests are rounded up to a power of two: 9 gives 16, while 8 and 0 left the 8 buckets in
    // place.
    map.rehash(9);
    EXPECT_EQ(map.bucket_count(), 16u);
    EXPECT_EQ(map.slot_count(), 24u);
}

TEST(FlatMap, SharedHomeKeepsInsertionOrderAndShiftsOnEarlierHome) {
    IdMap map;
    // With 8 buckets the mask is 7, so 3, 11 and 19 share home 3 and fill slots 3, 4 and 5.
    for (int k : {3, 11, 19})
        EXPECT_TRUE(map.insert({k, std::to_string(k)}).second);
    EXPECT_EQ(keysInOrder(map), (std::vector<int>{3, 11, 19}));
    // Home 4 is occupied by 11: the new key goes before the run of home 5 only.
    map.insert({5, "5"});
    map.insert({4, "4"});
    EXPECT_EQ(keysInOrder(map), (std::vector<int>{3, 11, 19, 4, 5}));
    map.insert({2, "2"});
    EXPECT_EQ(keysInOrder(map), (std::vector<int>{2, 3, 11, 19, 4, 5}));
    for (int k : {2, 3, 11, 19, 4, 5})
        EXPECT_EQ(map.at(k), std::to_string(k));
    // Inserting a key that is present reports false and keeps the stored value.
    EXPECT_FALSE(map.insert({11, "other"}).second);
    EXPECT_EQ(map.at(11), "11");
}

TEST(FlatMap, EraseFirstOfSharedHomeMovesTheOthersBack) {
    IdMap map;
    for (int k : {3, 11, 19})
        map.insert({k, std::to_string(k)});
    // 11 and 19 move back one slot, so the returned iterator refers to the slot of the erased
    // entry, which now holds 11.
    auto next = map.erase(map.find(3));
    ASSERT_NE(next, map.end());
    EXPECT_EQ(next->first, 11);
    EXPECT_EQ(keysInOrder(map), (std::vector<int>{11, 19}));
    // With nothing to move back, the iterator goes to the next occupied slot.
    map.insert({6, "6"});
    next = map.erase(map.find(19));
    ASSERT_NE(next, map.end());
    EXPECT_EQ(next->first, 6);
    EXPECT_EQ(map.erase(6), 1u);
    EXPECT_EQ(map.erase(6), 0u);
    EXPECT_EQ(map.size(), 1u);
}

TEST(FlatMap, OverflowSlotsThenGrowthAtTheArrayEnd) {
    IdMap map;
    // Home 7 and the 8 extra slots take nine entries in a table of 8 buckets.
    for (int i = 0; i < 9; ++i)
        map.insert({7 + 8 * i, ""});
    // Keys 7, 15 and so on up to 71 fill slots 7 to 15. Nine entries in 8 buckets are already
    // above the load factor of 1, so the next insert grows the table for want of a slot, not
    // because of the count.
    EXPECT_EQ(map.bucket_count(), 8u);
    map.insert({7 + 8 * 9, ""});
    EXPECT_EQ(map.bucket_count(), 16u);
    // The mask is now 15, so the keys split between home 7 (7, 23, 39) and home 15 (15, 31, 47),
    // and each must still be found.
    for (int i = 0; i < 10; ++i)
        EXPECT_NE(map.find(7 + 8 * i), map.end()) << i;
}

TEST(FlatMap, SixtyFourBitKeysShareHomeByLowHalf) {
    FlatMap<unsigned long long, int> map;
    // Both low halves are 5, so the hashes are equal and only a comparison of the full keys tells
    // the entries apart.
    const unsigned long long a = 0x0000000100000005ull, b = 0x0000000200000005ull;
    map[a] = 1;
    map[b] = 2;
    EXPECT_EQ(AR::Common::hash<unsigned long long>()(a), AR::Common::hash<unsigned long long>()(b));
    EXPECT_EQ(map.at(a), 1);
    EXPECT_EQ(map.at(b), 2);
}

TEST(FlatMap, SparseRehashWarns) {
    IdMap map;
    for (int k : {1, 2, 3})
        map.insert({k, ""});
    LogCapture log(AR::Common::Logger::WARNING);
    // Three entries in 64 buckets give 3 / 64 = 0.046875. Keys 1, 2 and 3 each sit in their own
    // home, hence the offset of 0.
    map.rehash(64);
    EXPECT_TRUE(log.contains("FlatMap::rehash load factor 0.046875 pretty small after rehash (buckets 64, els 3, "
                             "max offset 0)-> check your hash function"));
    FlatSet<int> set;
    set.insert(1);
    // Drops the map's message, so that only the set can satisfy the next check.
    log.clear();
    set.rehash(64);
    EXPECT_TRUE(log.contains("FlatSet::rehash load factor"));
}

TEST(FlatMap, SubscriptAtAndReserve) {
    FlatMap<int, int> map;
    // An absent key is created with the value 0 before the addition, which gives 3.
    map[4] += 3;
    EXPECT_EQ(map[4], 3);
    map[4] = 7;
    EXPECT_EQ(map[4], 7);
    EXPECT_EQ(map.size(), 1u);
    {
        LogCapture log;
        // Unlike the subscript, at() on a missing key logs a failed assertion and yields a default
        // value without inserting, so the size stays 1.
        EXPECT_EQ(map.at(99), 0);
        EXPECT_TRUE(log.contains("el != end()"));
    }
    EXPECT_EQ(map.size(), 1u);
    map.reserve(5);
    EXPECT_EQ(map.bucket_count(), 8u);
    // At a load factor of 1, eight entries fit eight buckets; the ninth needs the next power of
    // two.
    map.reserve(8);
    EXPECT_EQ(map.bucket_count(), 8u);
    map.reserve(9);
    EXPECT_EQ(map.bucket_count(), 16u);
    map.clear();
    EXPECT_EQ(map.size(), 0u);
    EXPECT_EQ(map.begin(), map.end());
}

// Bucket counts are 32-bit: a request past 2^31 buckets must neither wrap to a
// small array (inserts then wrote past it) nor spin doubling a count that overflows.
TEST(FlatMap, ReserveAndRehashPastTheLimitAreRefusedAndTheTableKeepsWorking) {
    IdMap map;
    for (int k = 0; k < 5; ++k)
        map.insert({k, std::to_string(k)});
    // 2^31 + 1 is the first request that would round up to 2^32, which no longer fits 32 bits.
    for (const size_t n : {(size_t(1) << 31) + 1, size_t(1) << 32, SIZE_MAX}) {
        SCOPED_TRACE(n);
        LogCapture log;
        map.rehash(n);
        EXPECT_TRUE(log.contains("FlatMap::rehash to"));
        EXPECT_EQ(map.bucket_count(), 8u);
    }
    for (const size_t n : {size_t(1) << 33, SIZE_MAX}) {
        SCOPED_TRACE(n);
        LogCapture log;
        map.reserve(n);
        EXPECT_TRUE(log.contains("FlatMap::reserve for"));
        EXPECT_EQ(map.bucket_count(), 8u);
    }
    // After the refusals the table must still grow normally and keep the five entries it had.
    for (int k = 5; k < 100; ++k)
        map.insert({k, std::to_string(k)});
    ASSERT_EQ(map.size(), 100u);
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(map.at(k), std::to_string(k));
}

// Home order here is 8, 17, 1, 3 (homes 0, 1, 1, 3 of eight buckets).
TEST(FlatMap, EntriesInKeyOrderAreSortedCopiesWhateverTheHomes) {
    IdMap map;
    // 17 goes in before 1 and both have home 1, so the walk meets 17 first.
    for (int k : {17, 3, 8, 1})
        map[k] = "v" + std::to_string(k);
    ASSERT_EQ(keysInOrder(map), (std::vector<int>{8, 17, 1, 3}));
    const std::vector<std::pair<int, std::string>> entries = AR::Common::entriesInKeyOrder(map);
    EXPECT_EQ(entries, (std::vector<std::pair<int, std::string>>{{1, "v1"}, {3, "v3"}, {8, "v8"}, {17, "v17"}}));
    EXPECT_EQ(map.size(), 4u);
    EXPECT_TRUE(AR::Common::entriesInKeyOrder(IdMap()).empty());
}

// Random inserts and erases on a hash with many shared homes, against the standard map.
TEST(FlatMap, MatchesUnorderedMapOnRandomOperations) {
    // Five neighbouring keys share a hash, for example 10 to 14 all give 2, so 300 keys make only
    // 60 hashes.
    struct Coarse {
        uint32_t operator()(int key) const { return static_cast<uint32_t>(key / 5); }
    };
    FlatMap<int, int, Coarse> flat;
    std::unordered_map<int, int> truth;
    // The fixed seed repeats the same operations on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const int key = static_cast<int>(rng() % 300);
        switch (rng() % 4) {
        case 0:
        case 1: {
            const int value = static_cast<int>(rng());
            EXPECT_EQ(flat.insert({key, value}).second, truth.insert({key, value}).second);
            break;
        }
        case 2:
            EXPECT_EQ(flat.erase(key), truth.erase(key));
            break;
        default: {
            auto it = flat.find(key);
            ASSERT_EQ(it != flat.end(), truth.count(key) == 1);
            if (it != flat.end()) {
                // The assertion above has shown that both maps hold the key, so truth[key] cannot
                // create an entry here.
                EXPECT_EQ(it->second, truth[key]);
            }
        }
        }
        ASSERT_EQ(flat.size(), truth.size());
    }
    uint32_t lastHome = 0;
    size_t visited = 0;
    for (const auto& e : flat) {
        // The mask works because the bucket count is a power of two.
        const uint32_t home = Coarse()(e.first) & uint32_t(flat.bucket_count() - 1);
        EXPECT_GE(home, lastHome); // slots stay ordered by home bucket
        lastHome = home;
        EXPECT_EQ(truth.at(e.first), e.second);
        ++visited;
    }
    // Equal counts rule out entries that the walk skipped.
    EXPECT_EQ(visited, truth.size());
    FlatMap<int, int, Coarse> copy(flat);
    for (const auto& e : truth)
        EXPECT_EQ(copy.at(e.first), e.second);
}

// The erase-while-walking loop of the callers: every entry is seen once, the
// erased ones are gone and the others kept, whether or not an erase shifted
// the following entries back.
TEST(FlatMap, EraseWhileIteratingVisitsEveryEntryOnce) {
    struct Coarse {
        uint32_t operator()(int key) const { return static_cast<uint32_t>(key / 7); }
    };
    FlatMap<int, int, Coarse> flat;
    for (int key = 0; key < 300; ++key)
        flat.insert({key, -key});
    std::vector<int> seen;
    // The loop steps forward only past an entry it keeps. After an erase the returned iterator
    // already stands on the next unseen entry, perhaps in the same slot, and a further step would
    // skip it.
    for (auto it = flat.begin(); it != flat.end();) {
        seen.push_back(it->first);
        if (it->first % 3 != 1)
            it = flat.erase(it);
        else
            ++it;
    }
    std::sort(seen.begin(), seen.end());
    std::vector<int> all(300);
    for (int key = 0; key < 300; ++key)
        all[size_t(key)] = key;
    // Comparing the sorted list with 0 to 299 catches a missed key as well as one seen twice.
    EXPECT_EQ(seen, all);
    // Keys 1, 4 and so on up to 298 stay, which makes 100.
    EXPECT_EQ(flat.size(), 100u);
    for (int key = 0; key < 300; ++key)
        EXPECT_EQ(flat.find(key) != flat.end(), key % 3 == 1) << key;
}

TEST(FlatSet, InsertFindErase) {
    FlatSet<std::string, std::hash<std::string>> set;
    EXPECT_TRUE(set.insert("a").second);
    EXPECT_FALSE(set.insert("a").second);
    EXPECT_TRUE(set.insert("b").second);
    EXPECT_EQ(set.count("a"), 1u);
    EXPECT_EQ(set.erase("a"), 1u);
    EXPECT_EQ(set.find("a"), set.end());
    EXPECT_EQ(*set.begin(), "b");
}

TEST(FlatMapStorage, AGrownTableGivesItsSlotsBackWhenItGoes) {
    if (!dsp_sdk_test::largeBlocksHaveOwnMappings())
        GTEST_SKIP() << "the sanitizers' allocator serves every block, and keeps freed ones in quarantine";
    using dsp_sdk_test::residentKilobytes;
    // As in a long tracker run: someone has freed a large block of the C
    // library, and an index grows by doubling between small blocks that stay.
    std::free(std::malloc(size_t(128) << 20));
    const long before = residentKilobytes();
    ASSERT_GT(before, 0);
    // Holds 16 blocks of 16 KiB per round until the last measurement is done. After three rounds
    // that is 768 KiB, well within the 8 MiB of growth allowed below.
    std::vector<void*> pins;
    long held = 0;
    for (int round = 0; round < 3; ++round) {
        FlatMap<uint32_t, uint64_t> index;
        for (uint32_t k = 0; k < (1u << 20); ++k) {
            // The multiplier is odd, so the products modulo 2^32 are all different and each round
            // inserts 2^20 distinct keys.
            index[k * 2654435761u] = k;
            if ((k & 0xFFFF) == 0) {
                pins.push_back(std::malloc(16 * 1024));
                std::memset(pins.back(), 1, 16 * 1024);
            }
        }
        // Read while the table is alive; it is destroyed at the end of the round, before the final
        // reading.
        held = std::max(held, residentKilobytes());
    }
    const long after = residentKilobytes();
    EXPECT_GT(held - before, 16 * 1024) << "the slots were written, so they were resident";
    EXPECT_LT(after - before, 8 * 1024) << "resident memory " << before << " kB before, " << held
                                        << " kB with the tables, " << after << " kB after they went";
    for (void* p : pins)
        std::free(p);
}

} // namespace
