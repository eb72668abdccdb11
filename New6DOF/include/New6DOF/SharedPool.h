// Shared objects whose storage (object and reference count together) comes
// from a process-wide free list per block size instead of the heap, so that
// objects made and dropped every frame allocate nothing once warmed up.
//
// Each thread keeps a small cache of free blocks and trades them with the
// shared list in batches under the list's mutex: worker jobs that make many
// objects at once do not queue on one lock per object. Blocks are never given
// back to the heap (the lists live until the process ends, so an object
// released late by another static still has somewhere to go).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace New6DOF {

namespace Internal {

template <size_t SIZE, size_t ALIGN>
class BlockPool {
public:
    static constexpr size_t BATCH = 64;

    static void* allocate() {
        Cache& c = cache();
        if (c.blocks.empty())
            shared().take(c.blocks);
        if (c.blocks.empty())
            return ::operator new(SIZE, std::align_val_t(ALIGN));
        void* p = c.blocks.back();
        c.blocks.pop_back();
        return p;
    }
    static void deallocate(void* p) {
        Cache& c = cache();
        c.blocks.push_back(p);
        if (c.blocks.size() >= 2 * BATCH)
            shared().give(c.blocks, BATCH);
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<void*> blocks;
        void take(std::vector<void*>& to) {
            std::lock_guard<std::mutex> lock(mutex);
            const size_t n = blocks.size() < BATCH ? blocks.size() : BATCH;
            to.insert(to.end(), blocks.end() - std::ptrdiff_t(n), blocks.end());
            blocks.resize(blocks.size() - n);
        }
        void give(std::vector<void*>& from, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            blocks.insert(blocks.end(), from.end() - std::ptrdiff_t(n), from.end());
            from.resize(from.size() - n);
        }
    };
    struct Cache {
        std::vector<void*> blocks;
        Cache() { blocks.reserve(2 * BATCH); }
        ~Cache() {
            if (!blocks.empty())
                shared().give(blocks, blocks.size());
        }
    };
    static Shared& shared() {
        static Shared* s = new Shared;
        return *s;
    }
    static Cache& cache() {
        static thread_local Cache c;
        return c;
    }
};

template <typename T>
struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n != 1)
            return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
        return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::allocate());
    }
    void deallocate(T* p, size_t n) {
        if (n != 1) {
            ::operator delete(p, std::align_val_t(alignof(T)));
            return;
        }
        BlockPool<sizeof(T), alignof(T)>::deallocate(p);
    }
    template <typename U>
    bool operator==(const PoolAllocator<U>&) const { return true; }
    template <typename U>
    bool operator!=(const PoolAllocator<U>&) const { return false; }
};

} // namespace Internal

// std::make_shared from the pooled blocks.
template <typename T, typename... ARGS>
std::shared_ptr<T> makePooledShared(ARGS&&... args) {
    return std::allocate_shared<T>(Internal::PoolAllocator<T>(), std::forward<ARGS>(args)...);
}

} // namespace New6DOF
