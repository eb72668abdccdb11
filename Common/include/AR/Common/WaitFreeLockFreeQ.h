// A bounded queue of C item nodes (C a power of two, at most C - 1 queued),
// with a lock-free stack of the free nodes. Items are node indices in a ring;
// the newest index lives in the 64-bit control word itself (low half: head in
// bits 0-15, tail in bits 16-31; high half: the last queued index), so one
// compare-and-swap publishes an item and the tail together.
//
// Nodes: a Work item's first word (its argument) is the free stack's link.
// The worker pools push from the dispatching thread only and pop from many.
#pragma once

#include "nubo.h"

#include <atomic>
#include <cstdint>

namespace AR {
namespace Common {

class NoMutexLockable {
public:
    void lock() {}
    void unlock() {}
};

// One work item: fn(argument).
struct Work {
    void* argument;
    void (*function)(void*);
};

template <typename T, uint32_t C, typename LOCK = NoMutexLockable>
class WaitFreeLockFreeQ {
    static_assert(C >= 2 && (C & (C - 1)) == 0, "the node count is a power of two");
    static constexpr uint32_t MASK = C - 1;

public:
    static constexpr uint32_t NODE_COUNT = C;

    WaitFreeLockFreeQ() {
        for (uint32_t i = 0; i < C; ++i) {
            vorel_lifo_push(&mFreeHead, &mNodes[i]);
            mNumFree.fetch_add(1);
            mRing[i].store(0, std::memory_order_relaxed);
        }
        mControl.store(pack(0, 0, 0xFFFFFFFFu));
    }
    WaitFreeLockFreeQ(const WaitFreeLockFreeQ&) = delete;
    WaitFreeLockFreeQ& operator=(const WaitFreeLockFreeQ&) = delete;

    // A free node, or null when all are in use.
    T* allocNode() {
        T* node = static_cast<T*>(vorel_lifo_pop(&mFreeHead));
        if (node)
            mNumFree.fetch_sub(1);
        return node;
    }
    void freeNode(T* node) {
        vorel_lifo_push(&mFreeHead, node);
        mNumFree.fetch_add(1);
    }

    uint32_t indexOf(const T* node) const { return static_cast<uint32_t>(node - mNodes); }
    T* nodeAt(uint32_t index) { return &mNodes[index]; }
    T* nodes() { return mNodes; }

    // False when the queue is full.
    bool push(uint32_t v) {
        uint64_t word = mControl.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t head = headOf(word), tail = tailOf(word), last = lastOf(word);
            if (((tail + 1) & MASK) == head)
                return false;
            if (head != tail)
                mRing[(tail - 1) & MASK].store(last, std::memory_order_relaxed);
            if (mControl.compare_exchange_weak(word, pack(head, (tail + 1) & MASK, v), std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                return true;
        }
    }

    // False when the queue is empty; otherwise v is the oldest item.
    bool pop(uint32_t& v) {
        uint64_t word = mControl.load(std::memory_order_acquire);
        for (;;) {
            const uint32_t head = headOf(word), tail = tailOf(word), last = lastOf(word);
            if (head == tail)
                return false;
            const uint32_t next = (head + 1) & MASK;
            const uint32_t item = next == tail ? last : mRing[head].load(std::memory_order_relaxed);
            if (mControl.compare_exchange_weak(word, pack(next, tail, last), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                v = item;
                return true;
            }
        }
    }

    uint32_t getNumFree() const { return mNumFree.load(); }

private:
    static uint64_t pack(uint32_t head, uint32_t tail, uint32_t last) {
        return uint64_t(head & 0xFFFFu) | uint64_t(tail & 0xFFFFu) << 16 | uint64_t(last) << 32;
    }
    static uint32_t headOf(uint64_t w) { return uint32_t(w) & 0xFFFFu; }
    static uint32_t tailOf(uint64_t w) { return (uint32_t(w) >> 16) & 0xFFFFu; }
    static uint32_t lastOf(uint64_t w) { return uint32_t(w >> 32); }

    LOCK mLockable;
    T mNodes[C];
    void* mFreeHead = nullptr;
    std::atomic<uint32_t> mNumFree{0};
    std::atomic<uint32_t> mRing[C];
    std::atomic<uint64_t> mControl{0};
};

} // namespace Common
} // namespace AR
