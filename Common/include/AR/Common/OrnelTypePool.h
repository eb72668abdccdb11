// SmartTypePool: keeps the raw storage of one type. Each handout constructs a
// new object in kept (or new) storage; each return destroys the object and
// keeps the storage for the next handout.
//
// Any thread may hand out and return; the free list and the counters change
// under the pool's mutex, and the element's constructor runs under it too.
// Pools usually live until process exit; destroying one while objects are
// out prints the counts and reports it.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace AR {
namespace Common {

template <typename TYPE, typename MUTEX_TYPE = Mutex>
class SmartTypePool {
public:
    struct Returner {
        SmartTypePool* pool;
        void operator()(TYPE* object) const { pool->returnObjectToPool(object); }
    };
    using Handle = std::unique_ptr<TYPE, Returner>;

    explicit SmartTypePool(std::string name) : name(std::move(name)) {}
    SmartTypePool(const SmartTypePool&) = delete;
    SmartTypePool& operator=(const SmartTypePool&) = delete;

    ~SmartTypePool() {
        printf("%s %s: %d objects allocated, %d issued, %zu currently in pool.\n", "~SmartTypePool", name.c_str(),
               numAllocated, numIssued, typeObjectPool.size());
        if ((size_t)numAllocated != typeObjectPool.size())
            AR_ASSERT((size_t)numAllocated == typeObjectPool.size());
        for (TYPE* storage : typeObjectPool)
            freeStorage(storage);
    }

    template <typename... ARGS>
    Handle constructNewObject(ARGS&&... args) {
        mutex.lock();
        ++numIssued;
        void* storage;
        if (!typeObjectPool.empty()) {
            storage = typeObjectPool.back();
            typeObjectPool.pop_back();
        } else {
            ++numAllocated;
            storage = ::operator new(sizeof(TYPE), std::align_val_t(alignof(TYPE)));
        }
        TYPE* object;
        try {
            object = new (storage) TYPE(std::forward<ARGS>(args)...);
        } catch (...) {
            // The storage stays the pool's; nothing was handed out.
            typeObjectPool.push_back(static_cast<TYPE*>(storage));
            mutex.unlock();
            throw;
        }
        mutex.unlock();
        return Handle(object, Returner{this});
    }

    void returnObjectToPool(TYPE* object) {
        if (!object)
            return;
        object->~TYPE();
        mutex.lock();
        typeObjectPool.push_back(object);
        mutex.unlock();
    }

    uint32_t getNumAllocated() const { return numAllocated; }
    uint32_t getNumIssued() const { return numIssued; }
    size_t getNumInPool() const { return typeObjectPool.size(); }

private:
    static void freeStorage(TYPE* storage) { ::operator delete(storage, std::align_val_t(alignof(TYPE))); }

    std::vector<TYPE*> typeObjectPool; // storage without a live object
    MUTEX_TYPE mutex;
    int numAllocated = 0;
    int numIssued = 0;
    std::string name;
};

} // namespace Common
} // namespace AR
