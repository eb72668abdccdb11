#include "PointCloud/ConditionVble.h"

#include "AR/Common/Logger.h"

namespace PointCloud {

ConditionVble::WorkState ConditionVble::getWorkState() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return workState;
}

ConditionVble::WorkState ConditionVble::waitForState(WorkState state) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [&] { return workState == state || workState == Exiting; });
    return workState;
}

ConditionVble::WorkState ConditionVble::set(WorkState state) {
    AR_ASSERT(workState != state);
    const WorkState previous = workState;
    workState = state;
    return previous;
}

ConditionVble::WorkState ConditionVble::notify(WorkState state) {
    std::lock_guard<std::mutex> lock(mMutex);
    const WorkState previous = set(state);
    // All waiters: the worker, a reader and the destructor may wait for
    // different states at once, and waking only one of them could leave the
    // one the change was meant for asleep for ever.
    mCondition.notify_all();
    return previous;
}

ConditionVble::WorkState ConditionVble::updateWorkState(WorkState state) {
    std::lock_guard<std::mutex> lock(mMutex);
    return set(state);
}

bool ConditionVble::tryTransition(WorkState from, WorkState to) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (workState != from) return false;
    set(to);
    mCondition.notify_all();
    return true;
}

ConditionVble::WorkState ConditionVble::waitAndTransition(WorkState from, WorkState to) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCondition.wait(lock, [&] { return workState == from || workState == Exiting; });
    const WorkState found = workState;
    if (found == from) {
        set(to);
        mCondition.notify_all();
    }
    return found;
}

} // namespace PointCloud
