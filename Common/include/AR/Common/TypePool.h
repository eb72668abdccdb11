// TypePool: keeps live objects of a type that comes back on its own. A
// reference-counted element returns itself from its getInstance override at
// its last release (clear it, then returnObject, then answer null so the
// handle deletes nothing); owners of plain elements call returnObject.
//
// With Mutex any thread may use the pool; with NoMutex its owner serialises.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace AR {
namespace Common {

// A lock that does nothing, for pools used from one thread.
class NoMutex {
public:
    void lock() {}
    void unlock() {}
    bool tryLock() { return true; }
};

template <typename TYPE, typename MUTEX_TYPE = Mutex>
class TypePool {
public:
    TypePool() = default;
    TypePool(const TypePool&) = delete;
    TypePool& operator=(const TypePool&) = delete;

    ~TypePool() {
        for (TYPE* object : mFree)
            delete object;
    }

    TYPE* getNewObject() {
        mMutex.lock();
        ++mNumIssued;
        TYPE* object;
        if (!mFree.empty()) {
            object = mFree.back();
            mFree.pop_back();
        } else {
            // A constructor that throws leaves the pool unlocked and counts nothing.
            try {
                object = new TYPE();
            } catch (...) {
                mMutex.unlock();
                throw;
            }
            ++mNumCreated;
        }
        mMutex.unlock();
        return object;
    }

    void returnObject(TYPE* object) {
        if (!object)
            return;
        mMutex.lock();
        ++mNumReturned;
        mFree.push_back(object);
        mMutex.unlock();
    }

    uint32_t getNumIssued() const { return mNumIssued; }
    uint32_t getNumReturned() const { return mNumReturned; }
    uint32_t getNumCreated() const { return mNumCreated; }
    size_t getNumInPool() const { return mFree.size(); }

private:
    Vector<TYPE*> mFree;
    MUTEX_TYPE mMutex;
    uint32_t mNumIssued = 0;
    uint32_t mNumReturned = 0;
    uint32_t mNumCreated = 0;
};

} // namespace Common
} // namespace AR
