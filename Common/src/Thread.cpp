/*
 * Runs work() and then shuttingDown() on a platform thread. start() creates the thread with the
 * object itself as argument, so the object must outlive the run. leave() only raises a flag, which
 * work() has to look at for the run to end early; waitUntilStopped() then joins. A finished object
 * can be started again.
 */
#include "AR/Common/Thread.h"

#include "AR/Common/Logger.h"

#include <thread>

namespace AR {
namespace Common {

Thread::Thread(AR_THREAD_PRIORITY priority)
    : mRunning(false), mExitRequest(false), mHandle(nullptr), mJoined(false), mPriority(priority) {}

// The join blocks until work() returns, so a work() that ignores the exit flag keeps the
// destructor waiting.
Thread::~Thread() {
    if (mHandle && !mJoined) {
        AR_LOG_ERROR("Thread '%s' destroyed without waitUntilStopped(): joining it", mName.c_str());
        mExitRequest.store(true);
        arThreadJoin(mHandle);
    }
    if (mHandle)
        arThreadDestroy(mHandle);
}

void Thread::setName(const char* name) {
    // Linux takes thread names of at most 15 characters plus the terminator.
    mName = name ? name : "";
    if (mName.size() > 15)
        mName.resize(15);
}

bool Thread::start() {
    if (mRunning.load())
        return false;
    // A finished earlier run is joined and released before the next one.
    if (mHandle) {
        if (!mJoined)
            arThreadJoin(mHandle);
        arThreadDestroy(mHandle);
        mHandle = nullptr;
    }
    // Set before the handle is published: a short run may end at once, and a later store of true
    // would overwrite its false.
    mRunning.store(true);
    mExitRequest.store(false);
    mJoined = false;
    mHandlePublished.store(false);
    mHandle = arThreadCreate(&Thread::thread_func, this, mName.empty() ? nullptr : mName.c_str());
    mHandlePublished.store(true, std::memory_order_release);
    if (!mHandle) {
        mRunning.store(false);
        AR_LOG_ERROR("Thread '%s' could not be created", mName.c_str());
        return false;
    }
    if (mPriority != 0)
        arThreadSetSchedHint(mHandle, mPriority);
    return true;
}

void* Thread::thread_func(void* argument) {
    if (!argument)
        return nullptr;
    Thread* thread = static_cast<Thread*>(argument);
    // The creator stores the handle after the platform has started us.
    while (!thread->mHandlePublished.load(std::memory_order_acquire))
        std::this_thread::yield();
    thread->work();
    thread->shuttingDown();
    thread->mRunning.store(false);
    return nullptr;
}

void Thread::leave() {
    mExitRequest.store(true);
}

int Thread::waitUntilStopped() {
    if (mJoined)
        return 0;
    const int result = arThreadJoin(mHandle);
    // Only a successful join counts, so after a failure the caller can try again.
    if (result == 0)
        mJoined = true;
    return result;
}

bool Thread::isRunning() const {
    return mRunning.load();
}

bool Thread::setPriorityValue(unsigned value) {
    return arThreadSetPriorityValue(mHandle, value) == 0;
}

int Thread::getPriorityValue() const {
    return arThreadGetPriorityValue(mHandle);
}

uint64_t Thread::getThreadId() const {
    return arThreadGetId(mHandle);
}

} // namespace Common
} // namespace AR
