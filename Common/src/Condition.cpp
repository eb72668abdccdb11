#include "AR/Common/Condition.h"

#include "AR/Common/PL/ARPlatformInternal.h"

namespace AR {
namespace Common {

Condition::Condition() : mHandle(arThreadCondCreate()) {}

Condition::~Condition() {
    arThreadCondDestroy(mHandle);
}

void Condition::signal() {
    arThreadCondSignal(mHandle);
}

void Condition::broadcast() {
    arThreadCondBroadcast(mHandle);
}

int Condition::wait(Mutex& mutex) {
    return arThreadCondWait(mHandle, mutex.mHandle);
}

int Condition::wait(LoggingMutex& mutex) {
    return arThreadCondWait(mHandle, mutex.mHandle);
}

int Condition::timedWait(ARMutexHandle mutex, unsigned ms) {
    arGetError();
    // The outcome comes back directly: the shared error code may be cleared
    // by another thread before it could be read.
    const int status = arPlCondTimedWaitStatus(mHandle, mutex, ms);
    if (status == 0)
        return SIGNALLED;
    return status == AR_PL_ERROR_TIMEOUT ? TIMED_OUT : FAILED;
}

int Condition::wait(Mutex& mutex, unsigned ms) {
    return timedWait(mutex.mHandle, ms);
}

int Condition::wait(LoggingMutex& mutex, unsigned ms) {
    return timedWait(mutex.mHandle, ms);
}

void Barrier::setCount(unsigned count) {
    mMutex.lock();
    mCount = count;
    mMutex.unlock();
}

unsigned Barrier::getNumWaiting() {
    mMutex.lock();
    const unsigned n = mWaiting;
    mMutex.unlock();
    return n;
}

void Barrier::wait() {
    mMutex.lock();
    ++mWaiting;
    if (mWaiting >= mCount) {
        mWaiting = 0;
        ++mGeneration;
        mCondition.broadcast();
    } else {
        // Wake-ups without a completed round (spurious ones) wait again.
        const unsigned generation = mGeneration;
        while (generation == mGeneration) {
            if (mCondition.wait(mMutex) != 0)
                break;
        }
    }
    mMutex.unlock();
}

void Barrier::unWaitAll() {
    mMutex.lock();
    // The released parties have left: they no longer count for the next round.
    mWaiting = 0;
    ++mGeneration;
    mCondition.broadcast();
    mMutex.unlock();
}

void SynchronizerWithState::reinit(bool state) {
    mMutex.lock();
    mState = state;
    mMutex.unlock();
}

bool SynchronizerWithState::getState() {
    mMutex.lock();
    const bool state = mState;
    mMutex.unlock();
    return state;
}

void SynchronizerWithState::signal() {
    mMutex.lock();
    mState = true;
    mMutex.unlock();
    mCondition.signal();
}

void SynchronizerWithState::wait(bool clear) {
    mMutex.lock();
    while (!mState) {
        if (mCondition.wait(mMutex) != 0)
            break;
    }
    if (clear)
        mState = false;
    mMutex.unlock();
}

void SynchronizerWithState::wait(unsigned ms) {
    mMutex.lock();
    while (!mState) {
        if (mCondition.wait(mMutex, ms) == Condition::FAILED)
            break;
    }
    mState = false;
    mMutex.unlock();
}

bool SynchronizerWithState::waitAtMost(unsigned ms) {
    mMutex.lock();
    if (!mState)
        mCondition.wait(mMutex, ms); // a spurious wake-up ends the wait early; callers loop anyway
    const bool signalled = mState;
    mState = false;
    mMutex.unlock();
    return signalled;
}

} // namespace Common
} // namespace AR
