// SmartObjectPool: keeps live objects. Each handout re-initialises a kept
// (or new, default-constructed) object with init(args...); each return calls
// clear() and keeps the object.
//
// Any thread may hand out and return; the free list and counters change
// under the pool's mutex, and init runs under it as well.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/Mutex.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace AR {
namespace Common {

template <typename TYPE, typename MUTEX_TYPE = Mutex>
class SmartObjectPool {
public:
    struct Returner {
        SmartObjectPool* pool;
        void operator()(TYPE* object) const { pool->clearAndReturnObjectToPool(object); }
    };
    using Handle = std::unique_ptr<TYPE, Returner>;

    explicit SmartObjectPool(std::string name) : name(std::move(name)) {}
    SmartObjectPool(const SmartObjectPool&) = delete;
    SmartObjectPool& operator=(const SmartObjectPool&) = delete;

    ~SmartObjectPool() {
        if (numAllocated > 0)
            printf("%s %s: %d objects allocated, %d issued, %zu currently in pool.\n", "~SmartObjectPool",
                   name.c_str(), numAllocated, numIssued, typeObjectPool.size());
        if ((size_t)numAllocated != typeObjectPool.size())
            AR_ASSERT((size_t)numAllocated == typeObjectPool.size());
    }

    template <typename... ARGS>
    Handle initNewObject(ARGS&&... args) {
        mutex.lock();
        ++numIssued;
        TYPE* object;
        if (!typeObjectPool.empty()) {
            object = typeObjectPool.back().release();
            typeObjectPool.pop_back();
        } else {
            // A constructor that throws leaves the pool unlocked and counts nothing.
            try {
                object = new TYPE();
            } catch (...) {
                mutex.unlock();
                throw;
            }
            ++numAllocated;
        }
        try {
            object->init(std::forward<ARGS>(args)...);
        } catch (...) {
            // Let go of the lock first: the return takes it again.
            mutex.unlock();
            clearAndReturnObjectToPool(object);
            throw;
        }
        mutex.unlock();
        return Handle(object, Returner{this});
    }

    void clearAndReturnObjectToPool(TYPE* object) {
        if (!object)
            return;
        object->clear();
        mutex.lock();
        typeObjectPool.emplace_back(object);
        mutex.unlock();
    }

    uint32_t getNumAllocated() const { return numAllocated; }
    uint32_t getNumIssued() const { return numIssued; }
    size_t getNumInPool() const { return typeObjectPool.size(); }

private:
    std::vector<std::unique_ptr<TYPE>> typeObjectPool;
    MUTEX_TYPE mutex;
    int numAllocated = 0;
    int numIssued = 0;
    std::string name;
};

} // namespace Common
} // namespace AR
