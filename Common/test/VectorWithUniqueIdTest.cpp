/*
 * Checks a container that stores objects in numbered slots and finds them again by unique id. An
 * insert writes the slot it chose into the object's own id, so the tests read positions from the
 * objects as well as from the container. A lookup goes by the slot in the handle or, when that
 * slot is unset or out of range, through an index on the unique id. The tests run through freed
 * slots, slots kept empty, slots asked for by number, refused inserts and the release of the
 * index.
 */
#include "AR/Common/VectorWithUniqueId.h"

#include "AR/Common/RefCounter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using AR::Common::SmartPtr;
using AR::Common::Testing::LogCapture;

struct TagUid {};
struct TagSlot {};
using Uid = AR::Common::StronglyTyped<uint16_t, TagUid, int>;
using Slot = AR::Common::StronglyTyped<uint16_t, TagSlot, int>;
using Id = AR::Common::UniqueIdWithSlot<Uid, Slot>;

// getId() returns a reference because insert() stores the chosen slot through it; with a copy, the
// object would never learn its slot.
struct Item : AR::Common::RefCounterNoProtection {
    // Only the unique id is given, so the slot starts at the invalid value. insert() refuses an
    // object that already carries a slot.
    explicit Item(uint16_t uid) : id(Uid(uid)) {}
    Id& getId() { return id; }
    Id id;
};
using Ptr = SmartPtr<Item>;
using Container = AR::Common::VectorWithUniqueID<Ptr, Id>;

Ptr item(uint16_t uid) {
    return Ptr(new Item(uid));
}

// Lists slots in iteration order, taken from the objects themselves. Each pointer is dereferenced,
// so this counts on iteration passing over empty slots.
std::vector<int> slotsOf(const Container& c) {
    std::vector<int> slots;
    for (const Ptr& p : c)
        slots.push_back(p->id.getSlot().get());
    return slots;
}

TEST(UniqueIdWithSlot, InvalidValuesAreAllOnes) {
    struct T8 {};
    using Id8 = AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<uint8_t, T8, int>,
                                             AR::Common::StronglyTyped<uint8_t, T8, int>>;
    struct T32 {};
    using Id32 = AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<uint32_t, T32, int>,
                                              AR::Common::StronglyTyped<uint32_t, T32, int>>;
    EXPECT_EQ(Id8::INVALID_SLOT.get(), 255);
    EXPECT_EQ(Id::INVALID_UNIQUEID.get(), 65535);
    EXPECT_EQ(Id32::INVALID_SLOT.get(), 4294967295u);
    EXPECT_FALSE(Id().isSlotAndUniqueIdValid());
    EXPECT_TRUE(Id(Uid(1), Slot(2)).isSlotAndUniqueIdValid());
}

// Ordered by unique id, then slot (sorted tables keyed by ids rely on it).
TEST(UniqueIdWithSlot, OrderIsUniqueIdThenSlot) {
    // Listed in ascending order, so ids[i] < ids[j] must equal i < j, and an id is not less than
    // itself. Id(Uid(2)) has no slot; its slot reads 65535 and so sorts after slot 3.
    const Id ids[] = {Id(Uid(1), Slot(9)), Id(Uid(2), Slot(0)), Id(Uid(2), Slot(3)), Id(Uid(2)), Id(Uid(7), Slot(1))};
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = 0; j < 5; ++j)
            EXPECT_EQ(ids[i] < ids[j], i < j) << i << " " << j;
}

TEST(VectorWithUniqueID, SlotsAreReadDirectly) {
    Container c;
    const Ptr a = item(10), b = item(11);
    ASSERT_TRUE(c.insert(a));
    ASSERT_TRUE(c.insert(b));
    // The handle has no slot, so 10 is found through the index. Its slot 0 is left empty and b
    // stays in slot 1.
    ASSERT_TRUE(c.remove(Id(Uid(10))));
    EXPECT_FALSE(c.atSlot(0)) << "a free slot";
    EXPECT_EQ(c.atSlot(1).get(), b.get());
    EXPECT_FALSE(c.atSlot(2)) << "past the slots";
}

TEST(VectorWithUniqueID, FreeSlotsAreReusedLastInFirstOut) {
    Container c;
    const Ptr a = item(10), b = item(11), d = item(12);
    ASSERT_TRUE(c.insert(a));
    ASSERT_TRUE(c.insert(b));
    EXPECT_EQ(a->id.getSlot().get(), 0);
    EXPECT_EQ(b->id.getSlot().get(), 1);
    ASSERT_TRUE(c.insert(d));
    // Slots 0 and then 1 are freed, so 1 is on top: e takes 1 and f takes 0.
    EXPECT_TRUE(c.remove(Id(Uid(10))));
    EXPECT_TRUE(c.remove(Id(Uid(11), Slot(1))));
    const Ptr e = item(13), f = item(14);
    ASSERT_TRUE(c.insert(e));
    ASSERT_TRUE(c.insert(f));
    EXPECT_EQ(e->id.getSlot().get(), 1);
    EXPECT_EQ(f->id.getSlot().get(), 0);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.getMaxUniqueId().get(), 14);
}

// A removal that keeps its slot empty leaves the later inserts where they
// would have gone with the object still there; other freed slots are reused.
TEST(VectorWithUniqueID, ASlotKeptEmptyIsNotReused) {
    Container c;
    const Ptr a = item(10), b = item(11), d = item(12);
    for (const Ptr& p : {a, b, d}) ASSERT_TRUE(c.insert(p));
    // With true, slot 1 is emptied without going on the free stack.
    ASSERT_TRUE(c.remove(Id(Uid(11)), true));
    EXPECT_FALSE(c[Id(Uid(11))]);
    EXPECT_FALSE(c.remove(Id(Uid(11))));
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.getNumSlots(), 3u);
    EXPECT_EQ(slotsOf(c), (std::vector<int>{0, 2}));
    const Ptr e = item(13);
    ASSERT_TRUE(c.insert(e));
    EXPECT_EQ(e->id.getSlot().get(), 3) << "the slot kept empty is passed over";
    // Frees slot 0 only. f takes it, and g then goes to the end at 4, since slot 1 is still not
    // offered.
    ASSERT_TRUE(c.remove(Id(Uid(10))));
    const Ptr f = item(14), g = item(15);
    ASSERT_TRUE(c.insert(f));
    ASSERT_TRUE(c.insert(g));
    EXPECT_EQ(f->id.getSlot().get(), 0) << "a slot freed the usual way is taken";
    EXPECT_EQ(g->id.getSlot().get(), 4);
    // A slot kept empty may still be asked for by name.
    const Ptr h = item(16);
    ASSERT_TRUE(c.insert(h, Slot(1)));
    EXPECT_EQ(c[Id(Uid(16))], h);
    EXPECT_EQ(slotsOf(c), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(VectorWithUniqueID, RequestedSlotBeyondTheEnd) {
    Container c;
    c.insert(item(1));
    c.insert(item(2));
    const Ptr x = item(3);
    // Two slots exist, so asking for slot 5 grows the table to 6 slots; 2, 3 and 4 are empty and
    // iteration skips them.
    ASSERT_TRUE(c.insert(x, Slot(5)));
    EXPECT_EQ(c.getNumSlots(), 6u);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(slotsOf(c), (std::vector<int>{0, 1, 5}));
    EXPECT_EQ(c[Id(Uid(3), Slot(5))], x);
}

TEST(VectorWithUniqueID, HandlesResolveBySlotOrThroughTheIndex) {
    Container c;
    const Ptr a = item(7), b = item(8);
    c.insert(a);
    c.insert(b);
    const Id byId(Uid(8));
    EXPECT_EQ(c[byId], b);
    EXPECT_EQ(byId.getSlot().get(), 1); // written back through the constant handle
    EXPECT_EQ(c[byId], b);
    // A slot in range that holds another object resolves to nothing, index or not.
    EXPECT_FALSE(c[Id(Uid(8), Slot(0))]);
    EXPECT_FALSE(c[Id(Uid(99))]);
    const Container& constant = c;
    // Slot 40 is past the two slots, so the lookup falls back to the index; a wrong slot within
    // range does not.
    EXPECT_EQ(constant[Id(Uid(7), Slot(40))], a);
    EXPECT_TRUE(c.remove(Id(Uid(8))));
    EXPECT_FALSE(c[Id(Uid(8))]);
    EXPECT_FALSE(c.remove(Id(Uid(8))));
    EXPECT_FALSE(c[Id(Uid(8), Slot(1))]);
}

TEST(VectorWithUniqueID, RefusedInsertsChangeNothing) {
    Container c;
    const Ptr a = item(1);
    c.insert(a);
    LogCapture log;
    const Ptr slotted = item(2);
    // A preset slot is reason enough to refuse, though nothing is stored in slot 4.
    slotted->id.setSlot(Slot(4));
    EXPECT_FALSE(c.insert(slotted));
    EXPECT_TRUE(log.contains("VectorWithUniqueID::insert(): Data 2 has a slot (4) already assigned"));
    const Ptr other = item(3);
    EXPECT_FALSE(c.insert(other, Slot(0)));
    EXPECT_TRUE(log.contains("VectorWithUniqueID::insert(): Data 3 has a slot (0) which is already occupied"));
    // Another object with the same unique id: duplicates are judged by id, not by pointer.
    const Ptr twin = item(1);
    EXPECT_FALSE(c.insert(twin));
    EXPECT_TRUE(log.contains("VectorWithUniqueID::insert(): Data 1 is already stored in slot 0"));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c[Id(Uid(1))], a);
}

TEST(VectorWithUniqueID, RequestedSlotOnTheFreeStackIsTakenOff) {
    Container c;
    c.insert(item(1));
    c.insert(item(2));
    c.remove(Id(Uid(1)));
    const Ptr pinned = item(3);
    // Slot 0 must leave the free stack here; otherwise the next insert would be handed the slot
    // that pinned occupies.
    ASSERT_TRUE(c.insert(pinned, Slot(0)));
    const Ptr next = item(4);
    ASSERT_TRUE(c.insert(next));
    EXPECT_EQ(next->id.getSlot().get(), 2);
    EXPECT_EQ(c[Id(Uid(3), Slot(0))], pinned);
}

TEST(VectorWithUniqueID, NoSlotAtTheInvalidValue) {
    struct T8 {};
    using Id8 = AR::Common::UniqueIdWithSlot<Uid, AR::Common::StronglyTyped<uint8_t, T8, int>>;
    // Not reference counted: the container holds plain pointers, so the objects must outlive their
    // use in it and stay where they are.
    struct Small {
        Id8& getId() { return id; }
        Id8 id;
    };
    // Sized once, so the addresses handed to the container stay valid. Ids 0 to 254 fill slots 0
    // to 254, 255 is refused, and 256 is kept for the freed slot.
    std::vector<Small> items(257);
    AR::Common::VectorWithUniqueID<Small*, Id8> c;
    for (uint16_t i = 0; i < 257; ++i)
        items[i].id.setUniqueId(Uid(i));
    for (size_t i = 0; i < 255; ++i)
        ASSERT_TRUE(c.insert(&items[i])) << i;
    LogCapture log;
    EXPECT_FALSE(c.insert(&items[255]));
    EXPECT_TRUE(log.contains("VectorWithUniqueID::insert(): Data 255 finds no slot below the invalid slot 255"));
    EXPECT_EQ(c.size(), 255u);
    // A freed slot is still there to take.
    ASSERT_TRUE(c.remove(Id8(Uid(3))));
    EXPECT_TRUE(c.insert(&items[256]));
    EXPECT_EQ(items[256].id.getSlot().get(), 3);
}

TEST(VectorWithUniqueID, ClearForgetsEntriesSlotsAndIds) {
    Container c;
    const Ptr a = item(10), b = item(11);
    ASSERT_TRUE(c.insert(a));
    ASSERT_TRUE(c.insert(b));
    EXPECT_TRUE(c.remove(Id(Uid(10))));
    EXPECT_EQ(a->getRefCount(), 1);
    c.clear();
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.getNumSlots(), 0u);
    EXPECT_EQ(b->getRefCount(), 1); // the container let go
    EXPECT_FALSE(c[Id(Uid(11))]);
    EXPECT_FALSE(c.getMaxUniqueId() == Uid(11));
    // The same unique id goes in again, into slot 0: no free slot survived.
    const Ptr again = item(11);
    ASSERT_TRUE(c.insert(again));
    EXPECT_EQ(again->id.getSlot().get(), 0);
}

// An emptied container gives its grown index back but keeps its slots: the
// next inserts take the freed slots last in, first out, as without the release.
TEST(VectorWithUniqueID, EmptiedIndexIsReleasedAndSlotsKeepTheirOrder) {
    Container c;
    const size_t firstBuckets = c.getIndexBucketCount();
    std::vector<Ptr> items;
    for (uint16_t i = 0; i < 40; ++i) {
        items.push_back(item(uint16_t(100 + i)));
        ASSERT_TRUE(c.insert(items.back()));
    }
    ASSERT_GT(c.getIndexBucketCount(), firstBuckets);
    c.releaseIndexWhenEmpty(); // not empty: kept
    EXPECT_GT(c.getIndexBucketCount(), firstBuckets);
    // A permutation of 0 to 39, mixed so that reuse in plain rising or falling order can't pass
    // for last in, first out.
    const std::vector<int> order = {5, 39, 0, 17, 22, 3, 38, 11, 1, 30, 2, 4, 6, 7, 8, 9, 10, 12, 13, 14,
                                    15, 16, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33, 34, 35, 36, 37};
    for (int i : order)
        ASSERT_TRUE(c.remove(Id(Uid(uint16_t(100 + i)))));
    c.releaseIndexWhenEmpty();
    EXPECT_EQ(c.getIndexBucketCount(), firstBuckets);
    EXPECT_EQ(c.getNumSlots(), 40u);
    // 100 + 39: the largest id is remembered though no object is left.
    EXPECT_EQ(c.getMaxUniqueId().get(), 139);
    EXPECT_FALSE(c[Id(Uid(105))]);

    std::vector<Ptr> again;
    for (size_t n = 0; n < order.size(); ++n) {
        again.push_back(item(uint16_t(200 + n)));
        ASSERT_TRUE(c.insert(again.back()));
        // Slot 37 was freed last, so id 200 gets it; id 239 gets slot 5, the first one freed.
        EXPECT_EQ(again.back()->id.getSlot().get(), order[order.size() - 1 - n]) << n;
    }
    const Ptr past = item(300);
    ASSERT_TRUE(c.insert(past));
    EXPECT_EQ(past->id.getSlot().get(), 40);
    for (size_t n = 0; n < again.size(); ++n)
        EXPECT_EQ(c[Id(Uid(uint16_t(200 + n)))], again[n]) << n; // through the rebuilt index
}

} // namespace
