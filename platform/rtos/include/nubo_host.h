// Host only (C++): how the stand-in maps RTOS priorities onto the host's
// scheduler, and threads that begin in the process's own class.
//
// An unprivileged Linux process may raise its threads' nice values and move
// them between SCHED_OTHER and SCHED_BATCH, but may never lower a nice value
// again, and a new thread takes the class of the thread that starts it. So a
// thread's class follows nubo_thread_set_priority downward only (a pool
// worker's not at all, nubo.h), and every thread the stand-ins start begins in
// the process's own class, whatever the class of the thread asking for it.
#pragma once

#include <functional>
#include <thread>

namespace nubo_host {

struct HostClass {
    int policy; // SCHED_OTHER or SCHED_BATCH (the process's own policy when it runs under another)
    int nice;
};

// The class nubo_thread_set_priority gives a thread of this priority.
HostClass hostClassOf(unsigned short priority);

// A std::thread running body, begun in the process's own class.
std::thread startThread(std::function<void()> body);

} // namespace nubo_host
