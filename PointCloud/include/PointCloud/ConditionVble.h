// The hand-over state between the point-cloud thread's callers and its
// worker, guarded by its own mutex and condition. Every operation holds the
// mutex for its whole duration.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace PointCloud {

class ConditionVble {
public:
    enum WorkState : uint8_t { NoWork = 0, Busy = 1, GetPointCloud = 2, Exiting = 3 };

    static const char* name(WorkState state) { return state < kNames.size() ? kNames[state] : "?"; }

    WorkState getWorkState() const;
    // Blocks until the state is the given one or Exiting; returns the state found.
    WorkState waitForState(WorkState state);
    // Sets the state, wakes the waiters and returns the previous state.
    WorkState notify(WorkState state);
    // Sets the state without waking anybody; returns the previous state.
    WorkState updateWorkState(WorkState state);

    // The check and the change in one hold of the mutex, so that no other
    // thread can step in between: from -> to (waking the waiters) when the
    // state is from; true when it was.
    bool tryTransition(WorkState from, WorkState to);
    // Waits until the state is from or Exiting; from becomes to (waking the
    // waiters). Returns the state found.
    WorkState waitAndTransition(WorkState from, WorkState to);

private:
    static constexpr std::array<const char*, 4> kNames = {"NoWork", "Busy", "getPointCloud", "Exiting"};

    WorkState set(WorkState state);

    WorkState workState = NoWork;
    mutable std::mutex mMutex;
    std::condition_variable mCondition;
};

} // namespace PointCloud
