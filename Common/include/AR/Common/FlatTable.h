// The open-addressing table behind FlatMap and FlatSet.
//
// B buckets (a power of two, at least 8) and B + 8 slots in one array; the 8
// slots after the last bucket take entries that run past it. Occupied slots
// are kept ordered by home bucket, entries of one home together in insertion
// order, with no gap between an entry and its home. So a lookup stops at the
// first empty slot or later home, and an erase closes its gap by shifting back.
// Growth only doubles: when probing runs off the array, or when an insert that
// has to shift entries meets a load above the maximum load factor.
//
// Not guarded; a table shared between threads is locked by its owner.
#pragma once

#include "AR/Common/Hash.h"
#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

namespace AR {
namespace Common {
namespace Internal {

template <typename Entry, typename Key, typename KeyOf, typename Hash, typename Traits>
class FlatTable {
    static constexpr uint32_t EMPTY = 0xFFFFFFFFu;
    static constexpr uint32_t EXTRA_SLOTS = 8;
    static constexpr uint32_t MIN_BUCKETS = 8;
    // Homes and slot counts are 32-bit, with EMPTY taken: at most 2^31 buckets.
    static constexpr size_t MAX_BUCKETS = size_t(1) << 31;

    struct Slot {
        uint32_t home;
        alignas(Entry) unsigned char storage[sizeof(Entry)];
        Entry& entry() { return *std::launder(reinterpret_cast<Entry*>(storage)); }
        const Entry& entry() const { return *std::launder(reinterpret_cast<const Entry*>(storage)); }
    };

public:
    using key_type = Key;
    using value_type = Entry;
    using size_type = size_t;

    template <typename SlotT, typename EntryT>
    class IteratorT {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = EntryT*;
        using reference = EntryT&;

        IteratorT() = default;
        IteratorT(SlotT* slot, SlotT* end) : mSlot(slot), mEnd(end) {}
        template <typename S, typename E>
        IteratorT(const IteratorT<S, E>& other) : mSlot(other.mSlot), mEnd(other.mEnd) {}

        reference operator*() const { return mSlot->entry(); }
        pointer operator->() const { return &mSlot->entry(); }
        IteratorT& operator++() {
            do
                ++mSlot;
            while (mSlot != mEnd && mSlot->home == EMPTY);
            return *this;
        }
        IteratorT operator++(int) {
            IteratorT old = *this;
            ++*this;
            return old;
        }
        template <typename S, typename E>
        bool operator==(const IteratorT<S, E>& other) const {
            return mSlot == other.mSlot;
        }
        template <typename S, typename E>
        bool operator!=(const IteratorT<S, E>& other) const {
            return mSlot != other.mSlot;
        }

    private:
        template <typename, typename>
        friend class IteratorT;
        friend class FlatTable;
        SlotT* mSlot = nullptr;
        SlotT* mEnd = nullptr;
    };
    using iterator = IteratorT<Slot, typename Traits::template Visible<Entry>::type>;
    using const_iterator = IteratorT<const Slot, const Entry>;

    FlatTable() { allocate(MIN_BUCKETS); }
    FlatTable(const FlatTable& other) : mHash(other.mHash), mMaxLoadFactor(other.mMaxLoadFactor) {
        allocate(other.mMask + 1);
        for (uint32_t i = 0; i < slotCount(); ++i)
            if (other.mFirst[i].home != EMPTY) {
                new (mFirst[i].storage) Entry(other.mFirst[i].entry());
                mFirst[i].home = other.mFirst[i].home;
            }
        mCount = other.mCount;
    }
    FlatTable(FlatTable&& other) noexcept { steal(other); }
    FlatTable& operator=(FlatTable other) noexcept {
        swap(other);
        return *this;
    }
    ~FlatTable() { release(); }

    void swap(FlatTable& other) noexcept {
        std::swap(mFirst, other.mFirst);
        std::swap(mEnd, other.mEnd);
        std::swap(mHash, other.mHash);
        std::swap(mMaxLoadFactor, other.mMaxLoadFactor);
        std::swap(mCount, other.mCount);
        std::swap(mMask, other.mMask);
    }

    iterator begin() { return iterator(firstOccupied(mFirst), mEnd); }
    iterator end() { return iterator(mEnd, mEnd); }
    const_iterator begin() const { return const_iterator(firstOccupied(mFirst), mEnd); }
    const_iterator end() const { return const_iterator(mEnd, mEnd); }
    size_t size() const { return mCount; }
    bool empty() const { return mCount == 0; }
    size_t bucket_count() const { return size_t(mMask) + 1; }
    size_t slot_count() const { return slotCount(); }
    float max_load_factor() const { return mMaxLoadFactor; }

    iterator find(const Key& key) {
        Slot* s = lookup(key);
        return s ? iterator(s, mEnd) : end();
    }
    const_iterator find(const Key& key) const {
        const Slot* s = const_cast<FlatTable*>(this)->lookup(key);
        return s ? const_iterator(s, mEnd) : end();
    }
    size_t count(const Key& key) const { return find(key) != end() ? 1 : 0; }

    std::pair<iterator, bool> insert(const Entry& entry) { return emplaceEntry(entry); }
    std::pair<iterator, bool> insert(Entry&& entry) { return emplaceEntry(std::move(entry)); }

    iterator erase(const_iterator position) {
        Slot* p = const_cast<Slot*>(position.mSlot);
        --mCount;
        Slot* q = p + 1;
        while (q != mEnd && q->home != EMPTY && uint32_t(q - mFirst) > q->home)
            ++q;
        if (q != p + 1) {
            // Close the gap: everything that lies after its home moves back one slot.
            p->entry().~Entry();
            for (Slot* s = p; s + 1 != q; ++s)
                moveSlot(s + 1, s);
            (q - 1)->home = EMPTY;
            return iterator(p, mEnd);
        }
        p->entry().~Entry();
        p->home = EMPTY;
        return iterator(firstOccupied(p + 1), mEnd);
    }
    size_t erase(const Key& key) {
        Slot* s = lookup(key);
        if (!s)
            return 0;
        erase(const_iterator(s, mEnd));
        return 1;
    }

    void clear() {
        if (mCount == 0)
            return;
        for (Slot* s = mFirst; s != mEnd; ++s)
            if (s->home != EMPTY) {
                s->entry().~Entry();
                s->home = EMPTY;
            }
        mCount = 0;
    }

    // A request beyond MAX_BUCKETS is refused with an error line and leaves the
    // table as it is; inserts still grow it as they need.
    void rehash(size_t n) {
        if (n <= bucket_count())
            return;
        if (n > MAX_BUCKETS) {
            AR_LOG_ERROR("%s::rehash to %zu buckets refused: more than %zu", Traits::name(), n, MAX_BUCKETS);
            return;
        }
        size_t buckets = MIN_BUCKETS;
        while (buckets < n)
            buckets *= 2;
        FlatTable grown(static_cast<uint32_t>(buckets), mMaxLoadFactor);
        for (Slot* s = mFirst; s != mEnd; ++s)
            if (s->home != EMPTY)
                grown.emplaceEntry(std::move(s->entry()));
        swap(grown);
        warnWhenSparse();
    }

    void reserve(size_t n) {
        if (mMaxLoadFactor * float(bucket_count()) > float(n))
            return;
        if (!(float(n) <= mMaxLoadFactor * float(MAX_BUCKETS))) {
            AR_LOG_ERROR("%s::reserve for %zu entries refused: more than %zu buckets", Traits::name(), n, MAX_BUCKETS);
            return;
        }
        size_t buckets = bucket_count();
        while (mMaxLoadFactor * float(buckets) < float(n))
            buckets *= 2;
        rehash(buckets);
    }

protected:
    template <typename E>
    std::pair<iterator, bool> emplaceEntry(E&& entry) {
        const Key& key = KeyOf()(entry);
        for (;;) {
            const uint32_t h = mHash(key) & mMask;
            Slot* s = mFirst + h;
            for (; s != mEnd; ++s) {
                if (s->home == EMPTY) {
                    new (s->storage) Entry(std::forward<E>(entry));
                    s->home = h;
                    ++mCount;
                    return {iterator(s, mEnd), true};
                }
                if (s->home == h && KeyOf()(s->entry()) == key)
                    return {iterator(s, mEnd), false};
                if (s->home > h)
                    break;
            }
            if (s != mEnd && s + 1 != mEnd) {
                Slot* gap = s + 1;
                while (gap != mEnd && gap->home != EMPTY)
                    ++gap;
                if (gap != mEnd && float(mCount) / float(bucket_count()) <= mMaxLoadFactor) {
                    for (Slot* t = gap; t != s; --t)
                        moveSlot(t - 1, t);
                    new (s->storage) Entry(std::forward<E>(entry));
                    s->home = h;
                    ++mCount;
                    return {iterator(s, mEnd), true};
                }
            }
            // Note: the entry is still intact here; only moved into a slot on success.
            rehash(2 * bucket_count());
        }
    }

private:
    FlatTable(uint32_t buckets, float maxLoadFactor) : mMaxLoadFactor(maxLoadFactor) { allocate(buckets); }

    uint32_t slotCount() const { return static_cast<uint32_t>(mEnd - mFirst); }

    void allocate(uint32_t buckets) {
        const uint32_t slots = buckets + EXTRA_SLOTS;
        // From the platform's allocator, as a Vector's storage: the large slot
        // arrays of a growing index then go back whole when they are freed.
        void* block = arMemoryAllocAligned(sizeof(Slot) * slots, alignof(Slot));
        if (!block)
            throw std::bad_alloc();
        mFirst = static_cast<Slot*>(block);
        mEnd = mFirst + slots;
        for (Slot* s = mFirst; s != mEnd; ++s)
            s->home = EMPTY;
        mMask = buckets - 1;
        mCount = 0;
    }

    void release() {
        if (!mFirst)
            return;
        clear();
        arMemoryFreeAligned(mFirst);
        mFirst = mEnd = nullptr;
    }

    void steal(FlatTable& other) {
        mFirst = other.mFirst;
        mEnd = other.mEnd;
        mHash = other.mHash;
        mMaxLoadFactor = other.mMaxLoadFactor;
        mCount = other.mCount;
        mMask = other.mMask;
        // The moved-from table keeps a valid empty array of its own.
        other.mFirst = other.mEnd = nullptr;
        other.allocate(MIN_BUCKETS);
    }

    // Moves the entry of an occupied slot into an empty one.
    static void moveSlot(Slot* from, Slot* to) {
        new (to->storage) Entry(std::move(from->entry()));
        to->home = from->home;
        from->entry().~Entry();
        from->home = EMPTY;
    }

    Slot* firstOccupied(Slot* s) const {
        while (s != mEnd && s->home == EMPTY)
            ++s;
        return s;
    }

    Slot* lookup(const Key& key) {
        const uint32_t h = mHash(key) & mMask;
        for (Slot* s = mFirst + h; s != mEnd; ++s) {
            if (s->home == EMPTY || s->home > h)
                return nullptr;
            if (s->home == h && KeyOf()(s->entry()) == key)
                return s;
        }
        return nullptr;
    }

    void warnWhenSparse() const {
        const float load = float(mCount) / float(bucket_count());
        if (mCount == 0 || load >= 0.1f || Logger::getInstance().getLevel() <= Logger::ERROR)
            return;
        size_t maxOffset = 0;
        for (uint32_t i = 0; i <= mMask; ++i)
            if (mFirst[i].home != EMPTY && i - mFirst[i].home > maxOffset)
                maxOffset = i - mFirst[i].home;
        AR_LOG_WARNING("%s::rehash load factor %f pretty small after rehash (buckets %zu, els %zu, max offset "
                       "%zu)-> check your hash function",
                       Traits::name(), double(load), bucket_count(), size_t(mCount), maxOffset);
    }

    Slot* mFirst = nullptr;
    Slot* mEnd = nullptr;
    Hash mHash{};
    float mMaxLoadFactor = 1.0f;
    uint32_t mCount = 0;
    uint32_t mMask = 0;
};

} // namespace Internal
} // namespace Common
} // namespace AR
