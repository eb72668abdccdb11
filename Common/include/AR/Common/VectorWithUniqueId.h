// Objects in numbered slots, found again by a handle that pairs the object's
// unique id with the slot where it was stored. A handle whose slot is right
// costs one array access; one without a slot (or with one out of range) is
// resolved through an index from unique id to slot, and the slot found is
// written back into the handle (also through a constant handle).
//
// CONTENT_TYPE is pointer-like (SmartPtr or plain pointer). The object it
// points to carries its own UniqueIdWithSlot, reached through
// UniqueIdAccess<Object>::get (by default the object's getId()); the
// container reads the unique id from it and writes the slot into it. Unique
// ids are handed out by the owner, never by the container. Slots of removed
// objects are reused last in, first out, unless the removal keeps the slot
// empty; slots are never compacted.
//
// Not guarded: the owning set serialises access.
#pragma once

#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace AR {
namespace Common {

template <typename UNIQUEID, typename SLOT>
class UniqueIdWithSlot {
public:
    using UniqueId = UNIQUEID;
    using SlotId = SLOT;
    using UniqueIdValue = typename UNIQUEID::value_type;
    using SlotValue = typename SLOT::value_type;

    static constexpr SlotId INVALID_SLOT = SlotId(std::numeric_limits<SlotValue>::max());
    static constexpr UniqueId INVALID_UNIQUEID = UniqueId(std::numeric_limits<UniqueIdValue>::max());

    constexpr UniqueIdWithSlot() : slot(INVALID_SLOT), uniqueId(INVALID_UNIQUEID) {}
    constexpr explicit UniqueIdWithSlot(UniqueId id, SlotId s = INVALID_SLOT) : slot(s), uniqueId(id) {}

    SlotId getSlot() const { return slot; }
    UniqueId getUniqueId() const { return uniqueId; }
    void setSlot(SlotId s) const { slot = s; }
    void setUniqueId(UniqueId id) { uniqueId = id; }
    bool isSlotValid() const { return slot != INVALID_SLOT; }
    bool isUniqueIdValid() const { return uniqueId != INVALID_UNIQUEID; }
    bool isSlotAndUniqueIdValid() const { return isSlotValid() && isUniqueIdValid(); }

    // Ids are the same object when both parts agree.
    bool operator==(const UniqueIdWithSlot& o) const { return slot == o.slot && uniqueId == o.uniqueId; }
    bool operator!=(const UniqueIdWithSlot& o) const { return !(*this == o); }
    // By unique id, then by slot.
    bool operator<(const UniqueIdWithSlot& o) const {
        return uniqueId < o.uniqueId || (uniqueId == o.uniqueId && slot < o.slot);
    }

private:
    // A lookup hint: resolving a handle corrects it in place.
    mutable SlotId slot;
    UniqueId uniqueId;
};

template <typename OBJECT>
struct UniqueIdAccess {
    static auto& get(OBJECT& object) { return object.getId(); }
};

template <typename CONTENT_TYPE, typename ID_TYPE>
class VectorWithUniqueID {
    using SlotId = typename ID_TYPE::SlotId;
    using UniqueId = typename ID_TYPE::UniqueId;
    using Entries = Vector<CONTENT_TYPE, VectorGrowDoubling<16>, VectorAllocDefault>;
    using Index = FlatMap<typename ID_TYPE::UniqueId, uint32_t, StronglyTypedHash>;
    using Object = std::remove_reference_t<decltype(*std::declval<CONTENT_TYPE&>())>;

public:
    template <typename ENTRY, typename PTR>
    class IteratorT {
    public:
        IteratorT(PTR current, PTR end) : mCurrent(current), mEnd(end) { skipEmpty(); }
        ENTRY& operator*() const { return *mCurrent; }
        PTR operator->() const { return mCurrent; }
        IteratorT& operator++() {
            ++mCurrent;
            skipEmpty();
            return *this;
        }
        bool operator==(const IteratorT& o) const { return mCurrent == o.mCurrent; }
        bool operator!=(const IteratorT& o) const { return mCurrent != o.mCurrent; }

    private:
        void skipEmpty() {
            while (mCurrent != mEnd && !*mCurrent)
                ++mCurrent;
        }
        PTR mCurrent;
        PTR mEnd;
    };
    using iterator = IteratorT<CONTENT_TYPE, CONTENT_TYPE*>;
    using const_iterator = IteratorT<const CONTENT_TYPE, const CONTENT_TYPE*>;

    VectorWithUniqueID() : mNumLive(0), mEmpty(), mLastLookup(), mMaxUniqueId(ID_TYPE::INVALID_UNIQUEID) {}

    // Stores the object at the requested slot (INVALID_SLOT: any free one) and
    // writes the slot into the object's id. False, changing nothing, when the
    // object already has another slot, the slot is taken, the unique id is
    // already stored, or no slot below the invalid value is left.
    bool insert(const CONTENT_TYPE& content, SlotId requested = ID_TYPE::INVALID_SLOT) {
        const ID_TYPE& id = idOf(content);
        const UniqueId uid = id.getUniqueId();
        const SlotId own = id.getSlot();
        const bool any = requested == ID_TYPE::INVALID_SLOT;
        if (own != requested && own != ID_TYPE::INVALID_SLOT) {
            AR_LOG_ERROR("VectorWithUniqueID::insert(): Data %d has a slot (%d) already assigned", int(uid.get()),
                         int(own.get()));
            return false;
        }
        if (!any && slotValue(requested) < mEntries.size() && mEntries[slotValue(requested)]) {
            AR_LOG_ERROR("VectorWithUniqueID::insert(): Data %d has a slot (%d) which is already occupied",
                         int(uid.get()), int(requested.get()));
            return false;
        }
        // A second entry for one id would shadow the first in the index.
        auto indexed = mIndex.find(uid);
        if (indexed != mIndex.end()) {
            AR_LOG_ERROR("VectorWithUniqueID::insert(): Data %d is already stored in slot %d", int(uid.get()),
                         int(indexed->second));
            return false;
        }
        uint32_t slot;
        if (!any)
            slot = slotValue(requested);
        else if (!mFreeSlots.empty())
            slot = mFreeSlots.back();
        else
            slot = mEntries.size();
        if (slot >= uint32_t(slotValue(ID_TYPE::INVALID_SLOT))) {
            AR_LOG_ERROR("VectorWithUniqueID::insert(): Data %d finds no slot below the invalid slot %d",
                         int(uid.get()), int(slotValue(ID_TYPE::INVALID_SLOT)));
            return false;
        }
        if (any && !mFreeSlots.empty())
            mFreeSlots.pop_back();
        else if (!any)
            takeOffFreeStack(slot); // else a later insert would hand the slot out again

        if (slot >= mEntries.size()) {
            while (mEntries.size() < slot)
                mEntries.push_back(CONTENT_TYPE());
            mEntries.push_back(content);
            if (mEntries.size() != slot + 1) // the array could not grow
                return false;
        } else {
            mEntries[slot] = content;
        }
        id.setSlot(SlotId(static_cast<typename SlotId::value_type>(slot)));
        ++mNumLive;
        mIndex[uid] = slot;
        if (mMaxUniqueId == ID_TYPE::INVALID_UNIQUEID || mMaxUniqueId < uid)
            mMaxUniqueId = uid;
        return true;
    }

    // True when the handle named a stored object, which is then gone. Its
    // slot goes to a later insert, or, with keepSlotEmpty, to none: the
    // objects stored after it then take the slots they would have taken with
    // it still there, and a walk over the slots meets them in that order.
    bool remove(const ID_TYPE& handle, bool keepSlotEmpty = false) {
        uint32_t slot;
        if (!resolve(handle, slot))
            return false;
        const UniqueId uid = handle.getUniqueId();
        mIndex.erase(uid);
        mEntries[slot] = CONTENT_TYPE();
        if (mLastLookup.getUniqueId() == uid)
            mLastLookup = ID_TYPE();
        if (!keepSlotEmpty)
            mFreeSlots.push_back(slot);
        --mNumLive;
        return true;
    }

    // The entry the handle names, or the empty entry.
    const CONTENT_TYPE& operator[](const ID_TYPE& handle) const {
        // A handle with its slot (the common case) is answered here, inline.
        const uint32_t direct = slotValue(handle.getSlot());
        if (direct < mEntries.size()) {
            const CONTENT_TYPE& entry = mEntries.data()[direct];
            return entry && idOf(entry).getUniqueId() == handle.getUniqueId() ? entry : mEmpty;
        }
        uint32_t slot;
        return const_cast<VectorWithUniqueID*>(this)->resolve(handle, slot) ? mEntries[slot] : mEmpty;
    }
    CONTENT_TYPE& operator[](const ID_TYPE& handle) {
        uint32_t slot;
        if (resolve(handle, slot))
            return mEntries[slot];
        mEmpty = CONTENT_TYPE(); // a caller may have written through the last miss
        return mEmpty;
    }

    // Empties slots, free list and index; storage is kept.
    void clear() {
        mEntries.clear();
        mFreeSlots.clear();
        mIndex.clear();
        mLastLookup = ID_TYPE();
        mNumLive = 0;
        mMaxUniqueId = ID_TYPE::INVALID_UNIQUEID;
    }

    // With nothing stored, gives the index table back at its first size; the
    // slots, their free order and the largest unique id stay, so every later
    // insert and lookup answers as before.
    void releaseIndexWhenEmpty() {
        if (mNumLive == 0 && mIndex.bucket_count() > Index().bucket_count())
            Index().swap(mIndex);
    }
    size_t getIndexBucketCount() const { return mIndex.bucket_count(); }

    iterator begin() { return iterator(mEntries.begin(), mEntries.end()); }
    iterator end() { return iterator(mEntries.end(), mEntries.end()); }
    const_iterator begin() const { return const_iterator(mEntries.begin(), mEntries.end()); }
    const_iterator end() const { return const_iterator(mEntries.end(), mEntries.end()); }

    uint32_t size() const { return mNumLive; }
    uint32_t getNumSlots() const { return mEntries.size(); }
    // The entry in a slot: empty for a free slot or one past the slots.
    const CONTENT_TYPE& atSlot(uint32_t slot) const { return slot < mEntries.size() ? mEntries.data()[slot] : mEmpty; }
    UniqueId getMaxUniqueId() const { return mMaxUniqueId; }

private:
    static uint32_t slotValue(SlotId s) { return static_cast<uint32_t>(s.get()); }

    static const ID_TYPE& idOf(const CONTENT_TYPE& content) {
        return UniqueIdAccess<Object>::get(*content);
    }

    void takeOffFreeStack(uint32_t slot) {
        for (auto it = mFreeSlots.begin(); it != mFreeSlots.end(); ++it)
            if (*it == slot) {
                mFreeSlots.erase(it);
                return;
            }
    }

    bool resolve(const ID_TYPE& handle, uint32_t& slot) {
        const UniqueId uid = handle.getUniqueId();
        uint32_t candidate = slotValue(handle.getSlot());
        if (candidate >= mEntries.size()) {
            bool found = false;
            if (mLastLookup.isUniqueIdValid() && mLastLookup.getUniqueId() == uid &&
                slotValue(mLastLookup.getSlot()) < mEntries.size()) {
                candidate = slotValue(mLastLookup.getSlot());
                found = true;
            }
            if (!found) {
                auto it = mIndex.find(uid);
                if (it == mIndex.end())
                    return false;
                candidate = it->second;
                mLastLookup = ID_TYPE(uid, SlotId(static_cast<typename SlotId::value_type>(candidate)));
            }
            handle.setSlot(SlotId(static_cast<typename SlotId::value_type>(candidate)));
        }
        const CONTENT_TYPE& entry = mEntries[candidate];
        if (!entry || idOf(entry).getUniqueId() != uid)
            return false;
        slot = candidate;
        return true;
    }

    Entries mEntries;
    uint32_t mNumLive;
    CONTENT_TYPE mEmpty;
    Vector<uint32_t> mFreeSlots;
    Index mIndex;
    ID_TYPE mLastLookup;
    UniqueId mMaxUniqueId;
};

} // namespace Common
} // namespace AR
