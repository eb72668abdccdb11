// Condition variables and the primitives built from one mutex and one
// condition: a barrier and a one-flag synchroniser. None is copyable; each
// owns its platform objects.
#pragma once

#include "AR/Common/Mutex.h"

namespace AR {
namespace Common {

class Condition {
public:
    // Results of the waits.
    enum { SIGNALLED = 0, TIMED_OUT = 8, FAILED = -1 };

    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    void signal();
    void broadcast();
    // The mutex is held by the caller and held again on return.
    int wait(Mutex& mutex);
    int wait(LoggingMutex& mutex);
    // 0 when signalled, 8 when ms passed first, -1 on failure.
    int wait(Mutex& mutex, unsigned ms);
    int wait(LoggingMutex& mutex, unsigned ms);

private:
    int timedWait(ARMutexHandle mutex, unsigned ms);
    ARCondHandle mHandle;
};

// Releases the parties once the last of count has arrived; reusable round
// after round. The owner sets the party count (1 at construction) before use.
class Barrier {
public:
    Barrier() : mCount(1), mWaiting(0), mGeneration(0) {}
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    void setCount(unsigned count);
    unsigned getCount() const { return mCount; }
    unsigned getNumWaiting();
    void wait();
    // Releases every waiting party without completing a round.
    void unWaitAll();

private:
    unsigned mCount;
    unsigned mWaiting;
    unsigned mGeneration;
    Mutex mMutex;
    Condition mCondition;
};

// A flag that threads wait on until another sets it. A bounded wait re-arms
// until the flag comes, so it never returns on a time-out.
class SynchronizerWithState {
public:
    explicit SynchronizerWithState(bool initial = false) : mState(initial) {}
    SynchronizerWithState(const SynchronizerWithState&) = delete;
    SynchronizerWithState& operator=(const SynchronizerWithState&) = delete;

    void reinit(bool state);
    void signal();
    // Returns once the state is set; clears it when clear is true.
    void wait(bool clear);
    // The same over bounded waits of ms each; always clears the state.
    void wait(unsigned ms);
    // One bounded wait: true when the state was set within ms (it is cleared).
    bool waitAtMost(unsigned ms);
    bool getState();

private:
    bool mState;
    Mutex mMutex;
    Condition mCondition;
};

} // namespace Common
} // namespace AR
