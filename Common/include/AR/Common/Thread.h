// AR::Common::Thread: the base of the library's long-lived threads. A
// subclass fills in work(), which polls exitASAP() and must be woken by its
// owner from any wait. Owners start, leave(), wake the body and
// waitUntilStopped() before destroying the object.
//
// Threads run on 2 MiB stacks at RTOS priority 192; bodies adjust their own
// priority. Not copyable.
#pragma once

#include "AR/Common/PL/ARPlatform.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace AR {
namespace Common {

// Every thread of the system passes 0; a non-zero value only asks for the
// platform's scheduling hint in start().
typedef int AR_THREAD_PRIORITY;

class Thread {
public:
    explicit Thread(AR_THREAD_PRIORITY priority = 0);
    // A thread that was started but not joined is asked to leave and joined
    // here, with an ERROR line: its stack must not be freed under it.
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Keeps the first 15 characters; only a name set before start() reaches the RTOS.
    void setName(const char* name);
    const std::string& getName() const { return mName; }

    // False when already running or when the platform refused the thread.
    virtual bool start();
    // Sets the exit request, nothing else.
    virtual void leave();
    // Joins the thread; 0 on success, -1 on failure.
    virtual int waitUntilStopped();
    virtual bool isRunning() const;
    // Called on the thread after work() returns.
    virtual void shuttingDown() {}
    virtual void work() = 0;

    bool exitASAP() const { return mExitRequest.load(); }
    bool setPriorityValue(unsigned value);
    int getPriorityValue() const;
    uint64_t getThreadId() const;

    // The platform entry: work(), shuttingDown(), then running is cleared. Returns 0.
    static void* thread_func(void* argument);

private:
    std::atomic<bool> mRunning;
    std::atomic<bool> mExitRequest;
    // Set once start() has stored the handle: the body may read it (its own
    // priority) only after that.
    std::atomic<bool> mHandlePublished{false};
    ARThreadHandle mHandle;
    bool mJoined;
    std::string mName;
    AR_THREAD_PRIORITY mPriority;
};

} // namespace Common
} // namespace AR
