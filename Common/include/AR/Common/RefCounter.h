// Intrusive reference counting: RefCounterT and its handle SmartPtr.
//
// A counted object starts at 0 references; the first SmartPtr that takes it
// makes the count 1, and the holder whose release brings it back to 0 deletes
// getInstance() (unless recycle() kept it). release() itself never deletes.
// An object can hand its counting to a delegate for the rest of its life; a
// derived class may override getInstance() to put the object away (a pool)
// and return null so that nothing is deleted.
//
// Threads: with AccessProtector_ThreadSafe the count and delegate are changed
// under a per-object mutex, so handles of one object may be copied and dropped
// on different threads. AccessProtector_NoProtection objects stay on one thread.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"

#include <cstddef>
#include <type_traits>
#include <utility>

namespace AR {
namespace Common {
namespace RefCounterHelper {

class AccessProtector_NoProtection {
protected:
    void accessProtectorLock() const {}
    void accessProtectorUnlock() const {}
};

class AccessProtector_ThreadSafe {
protected:
    AccessProtector_ThreadSafe() : mMutex(arThreadMutexCreate()) {}
    // A copy is a new object with its own lock, never a share of the original's.
    AccessProtector_ThreadSafe(const AccessProtector_ThreadSafe&) : mMutex(arThreadMutexCreate()) {}
    AccessProtector_ThreadSafe& operator=(const AccessProtector_ThreadSafe&) { return *this; }
    ~AccessProtector_ThreadSafe() { arThreadMutexDestroy(mMutex); }
    void accessProtectorLock() const { arThreadMutexLock(mMutex); }
    void accessProtectorUnlock() const { arThreadMutexUnlock(mMutex); }

private:
    ARMutexHandle mMutex;
};

} // namespace RefCounterHelper

template <typename ACCESS_PROTECTOR>
class RefCounterT : ACCESS_PROTECTOR {
public:
    static constexpr int DELEGATE_MARKER = 0x7e1e9a1e;

    RefCounterT() = default;
    // Copying an object never copies its references or its delegate.
    RefCounterT(const RefCounterT&) : ACCESS_PROTECTOR() {}
    RefCounterT& operator=(const RefCounterT&) { return *this; }
    virtual ~RefCounterT() = default;

    virtual int release() const {
        Guard guard(*this);
        if (mDelegate)
            return mDelegate->release();
        return --refCount;
    }

    virtual int addRef() const {
        Guard guard(*this);
        if (mDelegate)
            return mDelegate->addRef();
        return ++refCount;
    }

    virtual int getRefCount() const {
        Guard guard(*this);
        if (mDelegate)
            return mDelegate->getRefCount();
        return refCount;
    }

    // The object the last holder deletes.
    virtual const RefCounterT* getInstance() const {
        Guard guard(*this);
        if (mDelegate)
            return mDelegate;
        return this;
    }

    virtual bool recycle() {
        AR_ASSERT(refCount==0 || (unsigned int) refCount==0x7e1e9a1e);
        return false;
    }

    virtual void setDelegate(RefCounterT* delegate) {
        AR_ASSERT(refCount==0);
        refCount = DELEGATE_MARKER;
        mDelegate = delegate;
    }

private:
    struct Guard {
        explicit Guard(const RefCounterT& o) : owner(o) { owner.accessProtectorLock(); }
        ~Guard() { owner.accessProtectorUnlock(); }
        const RefCounterT& owner;
    };

    mutable int refCount = 0;
    RefCounterT* mDelegate = nullptr;
};

using RefCounterNoProtection = RefCounterT<RefCounterHelper::AccessProtector_NoProtection>;
using RefCounterThreadSafe = RefCounterT<RefCounterHelper::AccessProtector_ThreadSafe>;

// One-word handle: takes a reference when made or copied, gives it back when
// destroyed or reassigned, and deletes the object at the last reference.
template <typename T>
class SmartPtr {
public:
    SmartPtr() = default;
    SmartPtr(std::nullptr_t) {}
    SmartPtr(T* object) : mObject(object) {
        if (mObject)
            mObject->addRef();
    }
    SmartPtr(const SmartPtr& other) : SmartPtr(other.mObject) {}
    template <typename U>
    SmartPtr(const SmartPtr<U>& other) : SmartPtr(other.get()) {}
    SmartPtr(SmartPtr&& other) noexcept : mObject(other.mObject) { other.mObject = nullptr; }
    ~SmartPtr() { reset(); }

    SmartPtr& operator=(const SmartPtr& other) {
        // The new object is counted before the old one may go, so self- and
        // aliased assignment never delete what is being assigned.
        T* incoming = other.mObject;
        if (incoming)
            incoming->addRef();
        reset();
        mObject = incoming;
        return *this;
    }
    SmartPtr& operator=(SmartPtr&& other) noexcept {
        if (this != &other) {
            reset();
            mObject = other.mObject;
            other.mObject = nullptr;
        }
        return *this;
    }
    SmartPtr& operator=(T* object) { return *this = SmartPtr(object); }

    void reset() {
        T* object = mObject;
        mObject = nullptr;
        if (object && object->release() == 0) {
            auto* counted = const_cast<std::remove_const_t<T>*>(object);
            if (!counted->recycle()) {
                if (const auto* instance = counted->getInstance())
                    delete instance;
            }
        }
    }

    T* get() const { return mObject; }
    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }
    explicit operator bool() const { return mObject != nullptr; }
    bool operator==(const SmartPtr& other) const { return mObject == other.mObject; }
    bool operator!=(const SmartPtr& other) const { return mObject != other.mObject; }
    bool operator==(std::nullptr_t) const { return mObject == nullptr; }
    bool operator!=(std::nullptr_t) const { return mObject != nullptr; }

private:
    T* mObject = nullptr;
};

} // namespace Common
} // namespace AR
