/*
 * Tests the containers Vector, SmallVector, Map and ArrayView for contents, capacity and behaviour
 * on misuse. Tracked counts live objects, which shows whether elements are constructed and
 * destroyed in step with the size. Misuse is expected to log an assertion, captured by LogCapture,
 * and to leave the container unchanged and usable. Several tests pass a container its own
 * elements, because growing or shifting can move them away while they are still being read.
 */
#include "AR/Common/ArrayView.h"
#include "AR/Common/Map.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace AR::Common;
using AR::Common::Testing::LogCapture;

// Counts live instances so that construction and destruction can be checked.
struct Tracked {
    // Shared by all instances, so a test sets it to 0 before it creates any.
    static int live;
    int value;
    // The -1 marks elements that were default-constructed and not copied from a value.
    Tracked() : value(-1) { ++live; }
    Tracked(int v) : value(v) { ++live; }
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    // Assignment neither creates nor ends an object, so live stays as it is.
    Tracked& operator=(const Tracked& o) {
        value = o.value;
        return *this;
    }
    ~Tracked() { --live; }
};
int Tracked::live = 0;

// Reads the value members in order, so any container of Tracked can be compared with a plain list.
template <typename V>
std::vector<int> valuesOf(const V& v) {
    std::vector<int> out;
    for (const auto& item : v)
        out.push_back(static_cast<int>(item.value));
    return out;
}

std::vector<int> ints(const Vector<int>& v) {
    return std::vector<int>(v.begin(), v.end());
}

TEST(Vector, GrowthPolicies) {
    Vector<int, VectorGrowDoubling<16>> doubling;
    Vector<int, VectorGrowConstant<16>> constant;
    EXPECT_EQ(doubling.capacity(), 0u);
    std::vector<unsigned> seenDoubling, seenConstant;
    for (int i = 0; i < 49; ++i) {
        doubling.push_back(i);
        constant.push_back(i);
        // These are the pushes that overflow a multiple of 16: at i == 16 the 17th element
        // arrives. The policies part at i == 32, where doubling goes to 64 and constant growth to
        // 48; at i == 48 doubling still has room.
        if (i == 0 || i == 16 || i == 32 || i == 48) {
            seenDoubling.push_back(doubling.capacity());
            seenConstant.push_back(constant.capacity());
        }
    }
    EXPECT_EQ(seenDoubling, (std::vector<unsigned>{16, 32, 64, 64}));
    EXPECT_EQ(seenConstant, (std::vector<unsigned>{16, 32, 48, 64}));
    for (int i = 0; i < 49; ++i)
        EXPECT_EQ(doubling[i], i);
}

TEST(Vector, ResizeRules) {
    // A resize that needs more room takes the larger of the doubled capacity and the requested
    // size: from 16, a size of 20 gives 32 but 40 gives 40. An empty vector gets exactly what is
    // asked, and shrinking keeps the block.
    struct Case {
        unsigned startSize; // filled by push_back
        unsigned newSize;
        unsigned capacity;
    } cases[] = {{0, 5, 5}, {16, 20, 32}, {16, 40, 40}, {10, 3, 16}, {0, 0, 0}};
    for (const Case& c : cases) {
        Tracked::live = 0;
        {
            Vector<Tracked> v;
            for (unsigned i = 0; i < c.startSize; ++i)
                v.push_back(Tracked(static_cast<int>(i)));
            v.resize(c.newSize);
            EXPECT_EQ(v.capacity(), c.capacity) << c.startSize << "->" << c.newSize;
            EXPECT_EQ(v.size(), c.newSize);
            // Counting only as many objects as the size shows that spare capacity holds no
            // constructed elements and that the temporaries pushed above are gone.
            EXPECT_EQ(Tracked::live, static_cast<int>(c.newSize));
            for (unsigned i = c.startSize; i < c.newSize; ++i)
                EXPECT_EQ(v[i].value, -1);
        }
        EXPECT_EQ(Tracked::live, 0);
    }
}

TEST(Vector, OwnElementsSurviveGrowth) {
    Vector<std::string> v;
    for (int i = 0; i < 16; ++i)
        v.push_back("item" + std::to_string(i));
    // The block must be full here, so that the next push_back has to move to a new one while its
    // argument still refers to the old.
    ASSERT_EQ(v.size(), v.capacity());
    v.push_back(v[0]);
    EXPECT_EQ(v.back(), "item0");
    // The value lies inside the range being overwritten, so it must be saved before the first
    // element is replaced.
    v.assign(3u, v[1]);
    EXPECT_EQ(v.size(), 3u);
    for (const std::string& s : v)
        EXPECT_EQ(s, "item1");
    EXPECT_EQ(v.capacity(), 32u); // the block never shrinks

    Vector<std::string> w;
    for (int i = 0; i < 16; ++i)
        w.push_back(std::to_string(i));
    // The vector is full again, so this insert both reallocates and shifts while reading its own
    // last element.
    w.insert(w.begin() + 3, w[15]);
    EXPECT_EQ(w[3], "15");
    EXPECT_EQ(w[4], "3");
    EXPECT_EQ(w.back(), "15");
    // This time there is room, so the block stays, but the shift moves the source itself from
    // index 5 to 6. Its value before the shift, "4", must be inserted.
    w.insert(w.begin(), w[5]);
    EXPECT_EQ(w[0], "4");
    EXPECT_EQ(w.size(), 18u);

    Vector<int> a;
    for (int i = 0; i < 16; ++i)
        a.push_back(i);
    // The source range is the vector's own block, which has to be replaced to hold 32 elements; it
    // must stay readable until the copy is done.
    a.append(a.begin(), a.end());
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a[16], 0);
    EXPECT_EQ(a[31], 15);
    a.assign(a.begin() + 30, a.end());
    EXPECT_EQ(ints(a), (std::vector<int>{14, 15}));
}

// A random-access range of n bytes that holds no storage: lengths beyond
// 32 bits without allocating them.
struct CountingIterator {
    // These five names are what std::iterator_traits looks for. The random-access tag allows a
    // length to be found by one subtraction instead of four billion steps.
    typedef std::random_access_iterator_tag iterator_category;
    typedef unsigned char value_type;
    typedef std::ptrdiff_t difference_type;
    typedef const unsigned char* pointer;
    // Returned by value, since there is no stored byte to refer to.
    typedef unsigned char reference;
    std::ptrdiff_t position;
    unsigned char operator*() const { return static_cast<unsigned char>(position); }
    CountingIterator& operator++() {
        ++position;
        return *this;
    }
    std::ptrdiff_t operator-(const CountingIterator& o) const { return position - o.position; }
    bool operator==(const CountingIterator& o) const { return position == o.position; }
    bool operator!=(const CountingIterator& o) const { return position != o.position; }
};

TEST(Vector, RangesBeyond32BitSizesAreRefused) {
    const CountingIterator first{0};
    // Cut to 32 bits this length would be 3 and pass for a short range, so it has to be checked
    // before it is narrowed.
    const CountingIterator huge{(std::ptrdiff_t(1) << 32) + 3};
    Vector<unsigned char> v;
    v.push_back(7);
    LogCapture capture;
    v.assign(first, huge);
    EXPECT_TRUE(capture.contains("AR_ASSERT"));
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], 7);
    // Without clearing, the message from assign() would also satisfy the check on append().
    capture.clear();
    v.append(first, huge);
    EXPECT_TRUE(capture.contains("AR_ASSERT"));
    EXPECT_EQ(v.size(), 1u);
    // Short ranges of the same kind still work.
    v.append(first, CountingIterator{3});
    EXPECT_EQ(v.size(), 4u);
    // The appended bytes are 0, 1 and 2, behind the 7 that survived both refusals.
    EXPECT_EQ(v[3], 2);
}

TEST(Vector, InsertAndErase) {
    Vector<int> v;
    const int values[] = {1, 2, 3, 4, 5, 6};
    v.assign(values, values + 6);
    EXPECT_EQ(*v.insert(v.begin() + 2, 9), 9);
    EXPECT_EQ(ints(v), (std::vector<int>{1, 2, 9, 3, 4, 5, 6}));
    v.insert(v.end(), 7);
    EXPECT_EQ(v.back(), 7);
    // Erasing one element returns its position, which now holds the element that followed it.
    int* at = v.erase(v.begin() + 2);
    EXPECT_EQ(at, v.begin() + 2);
    EXPECT_EQ(*at, 3);
    // A range with two elements after it: the result is the new end.
    int* newEnd = v.erase(v.begin() + 1, v.begin() + 5);
    EXPECT_EQ(ints(v), (std::vector<int>{1, 6, 7}));
    // Unlike std::vector, which would return begin() + 1 here, the range form does not point at
    // the element after the gap. Code that goes on from the result must allow for this.
    EXPECT_EQ(newEnd, v.begin() + 3);
    EXPECT_EQ(newEnd, v.end());
    // A range reaching the end returns its first position.
    int* first = v.begin() + 1;
    EXPECT_EQ(v.erase(first, v.end()), first);
    EXPECT_EQ(ints(v), (std::vector<int>{1}));
    // An empty range removes nothing and returns the position it was given.
    EXPECT_EQ(v.erase(v.begin(), v.begin()), v.begin());
    v.pop_back();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(v.capacity(), 12u); // assign sized the block exactly (6), insert doubled it
}

TEST(Vector, FailedChecksTouchNothingOutOfBounds) {
    LogCapture capture;
    Vector<int> v;
    v.pop_back();
    EXPECT_TRUE(capture.contains("AR_ASSERT numItems>0"));
    // at() returns a reference and so must supply something writable even when there is no block;
    // the write may not touch foreign memory.
    v.at(0) = 5;
    EXPECT_TRUE(capture.contains("AR_ASSERT block!=0 && index<numItems"));
    v.back();
    EXPECT_TRUE(capture.contains("AR_ASSERT block!=0 && numItems>0"));
    v.push_back(1);
    v[3] = 7; // goes to a spare element
    EXPECT_EQ(ints(v), (std::vector<int>{1}));
    int outside = 0;
    // The position does not belong to the vector, so nothing is inserted and end() is returned.
    // The two erase calls below follow the same rule for end() and for a reversed range.
    EXPECT_EQ(v.insert(&outside, 2), v.end());
    EXPECT_TRUE(capture.contains("AR_ASSERT position-block>=0 && position-block<=(int)numItems"));
    EXPECT_EQ(v.erase(v.end()), v.end());
    EXPECT_TRUE(capture.contains("AR_ASSERT it >= begin() && it < end()"));
    EXPECT_EQ(v.erase(v.end(), v.begin()), v.end());
    EXPECT_TRUE(capture.contains("AR_ASSERT first <= last && first >= begin() && last <= end()"));
    // Unlike assign(), assign_fast() does not accept a value that lives in the vector itself; it
    // refuses and keeps the contents.
    v.assign_fast(2, v[0]);
    EXPECT_TRUE(capture.contains("AR_ASSERT &val < begin() || &val >= end()"));
    EXPECT_EQ(ints(v), (std::vector<int>{1}));
}

TEST(Vector, FailedAllocationKeepsTheContents) {
    Vector<int> v;
    for (int i = 0; i < 16; ++i)
        v.push_back(i);
    LogCapture capture;
    dsp_sdk_test::failAllocationsAfter(0);
    // The block is full, so both calls need a new one. The old block may be given up only after
    // the new one has been obtained, or the 16 elements would be lost.
    v.push_back(16);
    v.resize(100);
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_TRUE(capture.contains("AR_ASSERT newBlock!=0"));
    EXPECT_EQ(v.size(), 16u);
    EXPECT_EQ(v.capacity(), 16u);
    EXPECT_EQ(v[15], 15);
}

TEST(Vector, CopiesAndAssignment) {
    Tracked::live = 0;
    {
        Vector<Tracked> a;
        for (int i = 0; i < 5; ++i)
            a.push_back(Tracked(i));
        Vector<Tracked> b(a);
        EXPECT_EQ(valuesOf(b), (std::vector<int>{0, 1, 2, 3, 4}));
        // A copy is sized to the elements, 5, and does not take over the capacity of 16.
        EXPECT_EQ(b.capacity(), 5u);
        Vector<Tracked> c;
        c.push_back(Tracked(9));
        c = a;
        EXPECT_EQ(valuesOf(c), valuesOf(a));
        // The second name makes c assign to itself; clearing the target first would destroy the
        // source.
        auto& alsoC = c;
        c = alsoC;
        EXPECT_EQ(c.size(), 5u);
        const Tracked extra[] = {Tracked(7), Tracked(8)};
        c.append(extra, extra + 2);
        EXPECT_EQ(valuesOf(c), (std::vector<int>{0, 1, 2, 3, 4, 7, 8}));
        // Five in a, five in b, seven in c and the two in extra. The 9 that c held earlier must be
        // gone.
        EXPECT_EQ(Tracked::live, 5 + 5 + 7 + 2);
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(Vector, AlignedBlocks) {
    Vector<float, VectorGrowDoubling<16>, VectorAllocAligned<128>> v;
    // Other code may hold aligned buffers too, so only the difference counts.
    const unsigned before = OS::getNumAlignedBuffers();
    v.push_back(1.0f);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 128, 0u);
    EXPECT_EQ(OS::getNumAlignedBuffers(), before + 1);
    for (int i = 0; i < 100; ++i)
        v.push_back(static_cast<float>(i));
    // The 101 elements forced several moves to larger blocks, and each old block must have been
    // freed for the count to stay at one more.
    EXPECT_EQ(OS::getNumAlignedBuffers(), before + 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % 128, 0u);
}

TEST(Map, SortedUniqueKeys) {
    Map<std::string, int> m;
    m["pear"] = 1;
    m["apple"] = 2;
    m["zoo"] = 3;
    // Inserting an existing key overwrites its value, 2 becoming 20, whereas std::map would keep
    // the old one.
    m.insert(std::make_pair(std::string("apple"), 20));
    EXPECT_EQ(m.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& kv : m)
        keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"apple", "pear", "zoo"}));
    EXPECT_EQ(m.at("apple"), 20);
    EXPECT_EQ(m.count("pear"), 1u);
    EXPECT_EQ(m.count("fig"), 0u);
    EXPECT_EQ(m.find("fig"), m.end());
    EXPECT_EQ(m["fig"], 0); // a default value at its sorted place
    EXPECT_EQ(m.begin()[1].first, "fig");
    const Map<std::string, int>& constant = m;
    LogCapture capture;
    // A const map cannot add the missing key, so both at() and operator[] log and hand back a
    // default value.
    EXPECT_EQ(constant.at("none"), 0);
    EXPECT_TRUE(capture.contains("AR_ASSERT el != end()"));
    EXPECT_EQ(constant["none"], 0);
    EXPECT_TRUE(capture.contains("operator[] const can not insert non-existent keys"));
    // Only the lookup of "fig" on the non-const map added an entry.
    EXPECT_EQ(m.size(), 4u);
}

TEST(Map, AgreesWithASortedReferenceOnManyKeys) {
    Map<int, int> m;
    std::vector<std::pair<int, int>> reference;
    unsigned x = 12345;
    for (int i = 0; i < 500; ++i) {
        // A fixed start value gives the same keys on each run. Unsigned overflow wraps by
        // definition, and the shift drops the low bits, which repeat quickly in this kind of
        // generator.
        x = x * 1103515245u + 12345u;
        // 500 rounds over 200 possible keys must repeat some, so overwriting is tested as well as
        // inserting.
        const int key = static_cast<int>((x >> 8) % 200);
        m[key] = i;
        bool found = false;
        for (auto& kv : reference) {
            if (kv.first == key) {
                kv.second = i;
                found = true;
            }
        }
        if (!found)
            reference.emplace_back(key, i);
    }
    // The reference is kept unsorted until here. Its keys are unique, so the order depends on the
    // keys alone.
    std::sort(reference.begin(), reference.end());
    ASSERT_EQ(m.size(), reference.size());
    for (size_t i = 0; i < reference.size(); ++i) {
        EXPECT_EQ(m.begin()[i].first, reference[i].first);
        EXPECT_EQ(m.begin()[i].second, reference[i].second);
    }
}

TEST(SmallVector, CapacityIsFixedAndElementsPersist) {
    Tracked::live = 0;
    {
        SmallVector<Tracked, 4> s;
        // All four elements exist from the start and live as long as the container. Changing the
        // size only moves the limit, so the count stays at 4 until destruction.
        EXPECT_EQ(Tracked::live, 4);
        s.push_back(Tracked(1));
        s.push_back(Tracked(2));
        s.push_back(Tracked(3));
        s.resize(1);
        // The elements cut off by resize(1) were not destroyed, so 2 and 3 come back.
        s.resize(3);
        EXPECT_EQ(valuesOf(s), (std::vector<int>{1, 2, 3}));
        s.push_back(Tracked(4));
        LogCapture capture;
        s.push_back(Tracked(5));
        EXPECT_TRUE(capture.contains("AR_ASSERT current_size<MAX_SIZE"));
        s.grow(1);
        EXPECT_TRUE(capture.contains("AR_ASSERT current_size+growing_size<=MAX_SIZE"));
        s.resize(5);
        EXPECT_TRUE(capture.contains("AR_ASSERT new_size<=MAX_SIZE"));
        EXPECT_EQ(s.size(), 4u);
        s.at(4).value = 99; // refused: element 0 stands in
        EXPECT_TRUE(capture.contains("AR_ASSERT index<current_size"));
        // The stray write must not land on the last valid element either.
        EXPECT_EQ(s[3].value, 4);
        s.clear();
        EXPECT_EQ(Tracked::live, 4 + 0);
        s.back();
        EXPECT_TRUE(capture.contains("AR_ASSERT current_size>0"));
    }
    EXPECT_EQ(Tracked::live, 0);
}

TEST(SmallVector, GrowingPast32BitsIsRefused) {
    SmallVector<int, 4> s;
    s.push_back(1);
    s.push_back(2);
    LogCapture capture;
    // current_size + growing_size wraps to 1 in 32 bits.
    s.grow(0xFFFFFFFFu);
    EXPECT_TRUE(capture.contains("AR_ASSERT current_size+growing_size<=MAX_SIZE"));
    EXPECT_EQ(s.size(), 2u);
    // Filling up to exactly the maximum is allowed.
    s.grow(2);
    EXPECT_EQ(s.size(), 4u);
}

TEST(SmallVector, CopyMoveAndAssign) {
    SmallVector<int, 8> a;
    for (int i = 0; i < 5; ++i)
        a.push_back(i * 10);
    SmallVector<int, 8> b(a);
    EXPECT_EQ(std::vector<int>(b.begin(), b.end()), (std::vector<int>{0, 10, 20, 30, 40}));
    SmallVector<int, 8> c(std::move(b));
    EXPECT_EQ(c.size(), 5u);
    // Moving leaves the source empty but still usable.
    EXPECT_EQ(b.size(), 0u);
    SmallVector<int, 8> d;
    d = c;
    EXPECT_EQ(d[4], 40);
    // Source and target overlap in the same storage. The target starts before the source, so
    // copying from front to back reads each element before it is overwritten.
    d.assign(d.begin() + 2, d.end());
    EXPECT_EQ(std::vector<int>(d.begin(), d.end()), (std::vector<int>{20, 30, 40}));
    d.grow(2);
    EXPECT_EQ(d.size(), 5u);
    // assign() wrote 20, 30, 40 over the first three elements; indexes 3 and 4 still held 30 and
    // 40.
    EXPECT_EQ(d[3], 30); // growing exposes what the elements last held
    const int many[10] = {};
    LogCapture capture;
    // Ten do not fit into eight, and the whole range is refused, not cut to fit.
    d.assign(many, many + 10);
    EXPECT_TRUE(capture.contains("AR_ASSERT new_size<=MAX_SIZE"));
    EXPECT_EQ(d.size(), 5u);
}

TEST(ArrayView, BoundsAreChecked) {
    int items[3] = {1, 2, 3};
    ArrayView<int> view(items, items + 3);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(view[2], 3);
    LogCapture capture;
    // An index past the end logs and yields element 0.
    EXPECT_EQ(view[3], 1);
    EXPECT_TRUE(capture.contains("AR_ASSERT idx<numItems"));
    // The end lies two elements before the beginning. As an unsigned length -2 would be huge, so
    // the view must become empty.
    ArrayView<int> reversed(items + 2, items);
    EXPECT_TRUE(capture.contains("AR_ASSERT begin <= end"));
    EXPECT_TRUE(reversed.empty());
}

} // namespace
