/*
 * Exercises the nubo thread, priority, signal, semaphore, condition, mutex, clock and unit-lock
 * calls and the vorel list and stack helpers with real threads on a Linux host. Thread tests start
 * an entry function through startThread on a stack the test owns, and read what the entry wrote
 * into a probe only after the join. The scheduling-class tests read the test thread's own class
 * first and compare it with what the kernel reports from inside other threads. Tests that freeze
 * the clock, hook the sleep or set unit and core counts undo that before they end, so that later
 * tests start from the defaults.
 */
#include "nubo.h"
#include "nubo_host.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Carries data both ways between a test and probeEntry. exitWith must be set before the thread
// starts; the other fields belong to the new thread until it is joined.
struct ThreadProbe {
    nubo_thread_t seenId = 0;
    char name[NUBO_THREAD_NAME_LEN] = {};
    int exitWith = 0;
};

void probeEntry(void* p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    probe->seenId = nubo_thread_get_id();
    nubo_thread_get_name(probe->name, sizeof(probe->name));
    // With exitWith 0 the entry simply returns, so the probe covers both ways for a thread to end.
    if (probe->exitWith != 0)
        nubo_thread_exit(probe->exitWith);
}

// The caller owns stack: it is sized here and its raw address is handed to the thread, so the
// vector must neither be resized nor destroyed before the join. A failed create is reported as a
// test failure.
nubo_thread_t startThread(const char* name, void (*entry)(void*), void* arg, std::vector<char>& stack,
                          unsigned short priority = 192, size_t stackBytes = 2u << 20) {
    nubo_thread_attr_t attr;
    nubo_thread_attr_init(&attr);
    nubo_thread_attr_set_name(&attr, name);
    nubo_thread_attr_set_priority(&attr, priority);
    stack.resize(stackBytes);
    nubo_thread_attr_set_stack_size(&attr, static_cast<unsigned int>(stack.size()));
    nubo_thread_attr_set_stack_addr(&attr, stack.data());
    // Starts at 0 so that a create that writes no id is noticed by the tests that compare it.
    nubo_thread_t id = 0;
    EXPECT_EQ(nubo_thread_create(&id, &attr, entry, arg), NUBO_EOK);
    return id;
}

TEST(NuboThread, LongNameIsCutToFifteenCharacters) {
    nubo_thread_attr_t attr;
    nubo_thread_attr_init(&attr);
    // 20 letters go in and the first 15 must remain, both in the attribute and in the name the
    // running thread reads back.
    nubo_thread_attr_set_name(&attr, "ABCDEFGHIJKLMNOPQRST");
    EXPECT_STREQ(attr.name, "ABCDEFGHIJKLMNO");

    ThreadProbe probe;
    std::vector<char> stack;
    nubo_thread_t id = startThread("ABCDEFGHIJKLMNOPQRST", probeEntry, &probe, stack);
    ASSERT_EQ(nubo_thread_join(id, nullptr), NUBO_EOK);
    EXPECT_STREQ(probe.name, "ABCDEFGHIJKLMNO");
}

TEST(NuboThread, IdSeenInsideEqualsIdWrittenByCreate) {
    ThreadProbe probe;
    std::vector<char> stack;
    nubo_thread_t id = startThread("probe", probeEntry, &probe, stack);
    ASSERT_EQ(nubo_thread_join(id, nullptr), NUBO_EOK);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(probe.seenId, id);
    // The test's own thread must have an id that differs from the one it just joined.
    EXPECT_NE(nubo_thread_get_id(), id);
}

TEST(NuboThread, JoinReturnsExitStatus) {
    struct Case {
        // 0 takes the plain return from probeEntry, the others go through nubo_thread_exit; -3
        // shows that the sign survives.
        int exitWith;
        int expected;
    } cases[] = {{0, 0}, {7, 7}, {-3, -3}};
    for (const Case& c : cases) {
        ThreadProbe probe;
        probe.exitWith = c.exitWith;
        std::vector<char> stack;
        nubo_thread_t id = startThread("exit", probeEntry, &probe, stack);
        // A value no case expects, so a join that leaves the status unwritten fails the check.
        int status = 12345;
        ASSERT_EQ(nubo_thread_join(id, &status), NUBO_EOK);
        EXPECT_EQ(status, c.expected);
    }
}

TEST(NuboThread, SmallCallerStackStillRuns) {
    ThreadProbe probe;
    std::vector<char> stack;
    // 16 kB in place of the usual 2 MB; the id in the probe proves that the entry ran on it.
    nubo_thread_t id = startThread("small", probeEntry, &probe, stack, 192, 16 * 1024);
    ASSERT_EQ(nubo_thread_join(id, nullptr), NUBO_EOK);
    EXPECT_EQ(probe.seenId, id);
}

TEST(NuboThread, JoinOfUnknownThreadFails) {
    EXPECT_NE(nubo_thread_join(0xFFFFFF, nullptr), NUBO_EOK);
    // A thread waiting for its own end would never return, so joining oneself has to be refused at
    // once.
    EXPECT_NE(nubo_thread_join(nubo_thread_get_id(), nullptr), NUBO_EOK);
}

TEST(NuboThread, PriorityIsStoredAndReadBack) {
    // Keeps the thread alive while its priority is read and changed from outside; it has to
    // outlive the join, since the thread polls it by address.
    std::atomic<bool> release{false};
    std::vector<char> stack;
    auto wait = [](void* p) {
        while (!static_cast<std::atomic<bool>*>(p)->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    nubo_thread_t id = startThread("prio", wait, &release, stack, 192);
    EXPECT_EQ(nubo_thread_get_priority(id), 192);
    EXPECT_EQ(nubo_thread_set_priority(id, 190), NUBO_EOK);
    EXPECT_EQ(nubo_thread_get_priority(id), 190);
    release = true;
    ASSERT_EQ(nubo_thread_join(id, nullptr), NUBO_EOK);
    // Once joined, the id no longer names a thread and the lookup answers with a negative value.
    EXPECT_LT(nubo_thread_get_priority(id), 0);

    nubo_thread_t self = nubo_thread_get_id();
    int old = nubo_thread_get_priority(self);
    // A negative answer here would wrap in the cast below: -1 - 2 becomes 65533 as an unsigned
    // short.
    ASSERT_GE(old, 0);
    // Goes down, not up: higher numbers can lower the scheduling class, and this is the main
    // thread, whose class later tests take as their base.
    EXPECT_EQ(nubo_thread_set_priority(self, static_cast<unsigned short>(old - 2)), NUBO_EOK);
    EXPECT_EQ(nubo_thread_get_priority(self), old - 2);
}

// The scheduling class the kernel reports for the calling thread.
struct SeenClass {
    // Both defaults lie outside what the kernel reports (nice runs from -20 to 19), so a probe
    // that was never filled in cannot pass for a real class.
    int policy = -1;
    int nice = -100;
};

// Linux keeps policy and nice value per thread, so this must run on the thread in question: 0
// means the caller for the policy, and the nice value is looked up by the caller's thread id.
SeenClass ownClass() {
    SeenClass c;
    c.policy = sched_getscheduler(0);
    errno = 0;
    c.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    return c;
}

// Drops the calling thread's right to raise a scheduling class again (a root
// test process has it), so that it behaves as an unprivileged process does.
void dropNicePrivilege() {
    // Process id 0 in the header means the calling thread. Capabilities belong to a thread and are
    // inherited by those it creates, so the rest of the test process keeps its rights.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface passes 64 capability bits as two 32-bit halves, hence two
    // elements.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    const unsigned bit = CAP_SYS_NICE;
    // CAP_SYS_NICE is 23, so this clears bit 23 of the first half. It must go from the permitted
    // set too, or the thread could make it effective again.
    data[bit / 32].effective &= ~(1u << (bit % 32));
    data[bit / 32].permitted &= ~(1u << (bit % 32));
    syscall(SYS_capset, &header, data);
}

// Runs on a thread of its own (a test's main thread must keep its class: an
// unprivileged process could not give it back).
template <typename F>
void onOwnThread(F f) {
    // The join comes before the return, so f may capture the caller's locals by reference and the
    // caller can read the results without a lock.
    std::thread t(f);
    t.join();
}

TEST(NuboHostClass, SetPriorityMovesTheThreadToTheClassOfThePriority) {
    const SeenClass base = ownClass();
    // Below nice 19 there is no room to go down, and the policies expected here assume a start in
    // SCHED_OTHER.
    if (base.policy != SCHED_OTHER || base.nice >= 19)
        GTEST_SKIP() << "the test process runs in a class with nothing lower";
    // Nice levels above the process's own and the policy, from the priority.
    const struct Case {
        // Up to 188 the class stays as it is; from there each step costs one nice level (192 - 188
        // = 4), and from 193 on the policy is SCHED_BATCH as well.
        unsigned short priority;
        int niceAbove;
        int policy;
    } cases[] = {{128, 0, SCHED_OTHER}, {188, 0, SCHED_OTHER}, {189, 1, SCHED_OTHER}, {190, 2, SCHED_OTHER},
                 {192, 4, SCHED_OTHER}, {193, 5, SCHED_BATCH}, {195, 7, SCHED_BATCH}, {196, 8, SCHED_BATCH}};
    for (const Case& c : cases) {
        SeenClass seen;
        onOwnThread([&] {
            // A failed ASSERT leaves only the lambda; seen then keeps its impossible defaults and
            // the checks after it fail too.
            ASSERT_EQ(nubo_thread_set_priority(nubo_thread_get_id(), c.priority), NUBO_EOK);
            seen = ownClass();
        });
        EXPECT_EQ(seen.policy, c.policy) << c.priority;
        // With a base of 15, priority 196 asks for 15 + 8 = 23 and gets 19.
        EXPECT_EQ(seen.nice, std::min(19, base.nice + c.niceAbove)) << c.priority;
    }
    // Far below every thread of the library: capped at the host's lowest nice level.
    SeenClass lowest;
    onOwnThread([&] {
        nubo_thread_set_priority(nubo_thread_get_id(), 255);
        lowest = ownClass();
    });
    EXPECT_EQ(lowest.nice, 19);
    EXPECT_EQ(lowest.policy, SCHED_BATCH);
}

// A background thread of the library (the mapper sets 192 + 1 on itself)
// yields to the frame's thread: it gets the lower class, the frame's keeps
// the process's own.
TEST(NuboHostClass, BackgroundThreadGetsTheLowerClassAndTheFrameThreadKeepsItsOwn) {
    const SeenClass base = ownClass();
    std::atomic<int> stage{0};
    // Each is written by one of the two threads and read after both joins, so neither needs a
    // lock.
    SeenClass background, frame;
    std::vector<char> stackA, stackB;
    struct Probe {
        std::atomic<int>* stage;
        SeenClass* seen;
        // Added to the 192 given at creation: the mapper ends at 193, the first priority with
        // SCHED_BATCH, and the tracker at 188, the last one that costs nothing.
        int delta;
    } mapper{&stage, &background, +1}, tracker{&stage, &frame, -4};
    auto entry = [](void* p) {
        auto* probe = static_cast<Probe*>(p);
        const nubo_thread_t self = nubo_thread_get_id();
        // Reads the priority back instead of assuming 192, so the result also depends on create
        // having stored it.
        nubo_thread_set_priority(self, static_cast<unsigned short>(nubo_thread_get_priority(self) + probe->delta));
        *probe->seen = ownClass();
        ++*probe->stage;
    };
    const nubo_thread_t a = startThread("Mapper_SyncTask", entry, &mapper, stackA, 192);
    const nubo_thread_t b = startThread("SFCoreImpl", entry, &tracker, stackB, 192);
    ASSERT_EQ(nubo_thread_join(a, nullptr), NUBO_EOK);
    ASSERT_EQ(nubo_thread_join(b, nullptr), NUBO_EOK);
    EXPECT_EQ(background.policy, SCHED_BATCH);
    EXPECT_GT(background.nice, base.nice);
    EXPECT_EQ(frame.policy, base.policy);
    // The thread was created at 192 and still reports the base nice value after moving to 188:
    // creation at 192 must not have lowered it, as an unprivileged thread could not climb back.
    EXPECT_EQ(frame.nice, base.nice);
}

TEST(NuboHostClass, PrioritySetFromAnotherThreadIsFollowedBeforeAndAfterTheThreadRuns) {
    const SeenClass base = ownClass();
    // Holds a thread until the test has set its priority; seen is read only after the join.
    struct Gate {
        std::atomic<bool> go{false};
        SeenClass seen;
    } early, late;
    auto entry = [](void* p) {
        auto* gate = static_cast<Gate*>(p);
        // The class is sampled after go is set, and go is set after both priority calls, so the
        // sample shows their effect and not the state at creation.
        while (!gate->go.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        gate->seen = ownClass();
    };
    std::vector<char> stackA, stackB;
    const nubo_thread_t a = startThread("early", entry, &early, stackA);
    ASSERT_EQ(nubo_thread_set_priority(a, 196), NUBO_EOK); // perhaps before it ran
    const nubo_thread_t b = startThread("late", entry, &late, stackB);
    // Gives the late thread time to reach its polling loop, so that its priority changes while it
    // runs. The early one gets no such pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(nubo_thread_set_priority(b, 193), NUBO_EOK); // while it waits
    early.go = late.go = true;
    ASSERT_EQ(nubo_thread_join(a, nullptr), NUBO_EOK);
    ASSERT_EQ(nubo_thread_join(b, nullptr), NUBO_EOK);
    EXPECT_EQ(early.seen.policy, SCHED_BATCH);
    // 196 - 188 = 8 levels below the process, and 193 - 188 = 5 for the late thread.
    EXPECT_EQ(early.seen.nice, std::min(19, base.nice + 8));
    EXPECT_EQ(late.seen.policy, SCHED_BATCH);
    EXPECT_EQ(late.seen.nice, std::min(19, base.nice + 5));
}

// A pool's worker (made at the pool's priority, not the default) runs a job
// at a background dispatcher's priority and then sets its own back: both are
// read back as set, and its class stays the process's, which the host could
// not give back to it after the job.
TEST(NuboHostClass, WorkerMadeAtAPriorityOfItsOwnKeepsItsClassThroughAJobsPriority) {
    const SeenClass base = ownClass();
    if (base.policy != SCHED_OTHER || base.nice >= 19)
        GTEST_SKIP() << "the test process runs in a class with nothing lower";
    struct Job {
        // -1 is no valid priority, so a step that did not run shows up in the checks.
        int own = -1, during = -1, after = -1;
        SeenClass classDuring, classAfter;
    } job;
    auto entry = [](void* p) {
        auto* j = static_cast<Job*>(p);
        const nubo_thread_t self = nubo_thread_get_id();
        // Reads the priority given at creation, 188, which is the value to go back to after the
        // job.
        j->own = nubo_thread_get_priority(self);
        nubo_thread_set_priority(self, 196);
        j->during = nubo_thread_get_priority(self);
        j->classDuring = ownClass();
        nubo_thread_set_priority(self, static_cast<unsigned short>(j->own));
        j->after = nubo_thread_get_priority(self);
        j->classAfter = ownClass();
    };
    std::vector<char> stack;
    const nubo_thread_t id = startThread("cmp0", entry, &job, stack, 188);
    ASSERT_EQ(nubo_thread_join(id, nullptr), NUBO_EOK);
    EXPECT_EQ(job.own, 188);
    EXPECT_EQ(job.during, 196);
    EXPECT_EQ(job.after, 188);
    // Elsewhere priority 196 brings SCHED_BATCH and 8 nice levels; for a thread created at 188 the
    // stored number changes but the class must not, neither during the job nor after it.
    for (const SeenClass* c : {&job.classDuring, &job.classAfter}) {
        EXPECT_EQ(c->policy, base.policy);
        EXPECT_EQ(c->nice, base.nice);
    }
    // Setting the priority of an id that names no thread must be reported as an error.
    EXPECT_NE(nubo_thread_set_priority(0xFFFFFF, 190), NUBO_EOK);
}

// A thread started by a background thread begins in the process's class, not
// in its creator's: a pool built on first use by the mapper serves the frame.
TEST(NuboHostClass, ThreadsStartedByABackgroundThreadBeginInTheProcessClass) {
    const SeenClass base = ownClass();
    SeenClass creator, viaNubo, viaStd;
    onOwnThread([&] {
        // Has to come first: while the right is kept, a thread that inherited the lower class
        // could just raise itself, and the test would not show the unprivileged case.
        dropNicePrivilege();
        nubo_thread_set_priority(nubo_thread_get_id(), 196);
        creator = ownClass();
        std::vector<char> stack;
        // A lambda that captures nothing converts to the plain entry pointer, so the result's
        // address travels through the argument.
        struct Out {
            SeenClass* seen;
        } out{&viaNubo};
        const nubo_thread_t id = startThread(
            "cmp0", [](void* p) { *static_cast<Out*>(p)->seen = ownClass(); }, &out, stack, 188);
        // Joined inside the lambda because out and stack are its locals.
        nubo_thread_join(id, nullptr);
        // The second route to a new thread, returning a std::thread; it must give the same class
        // as nubo_thread_create.
        std::thread t = nubo_host::startThread([&] { viaStd = ownClass(); });
        t.join();
    });
    // Shows that the creator really was in the lower class; without it, the comparisons below
    // would prove nothing.
    EXPECT_EQ(creator.policy, SCHED_BATCH);
    for (const SeenClass* c : {&viaNubo, &viaStd}) {
        EXPECT_EQ(c->policy, base.policy);
        EXPECT_EQ(c->nice, base.nice);
    }
}

TEST(NuboThread, CreateRefusesMissingArguments) {
    nubo_thread_attr_t attr;
    nubo_thread_attr_init(&attr);
    nubo_thread_t id;
    // Each call leaves out one required argument. The last null is the entry's own argument, and
    // probeEntry would write through it if a thread were started.
    EXPECT_NE(nubo_thread_create(nullptr, &attr, probeEntry, nullptr), NUBO_EOK);
    EXPECT_NE(nubo_thread_create(&id, nullptr, probeEntry, nullptr), NUBO_EOK);
    EXPECT_NE(nubo_thread_create(&id, &attr, nullptr, nullptr), NUBO_EOK);
}

TEST(NuboSignal, WaiterWakesOnlyForItsMaskAndBitsStaySet) {
    nubo_signal_t sig;
    nubo_signal_init(&sig);
    std::atomic<bool> woke{false};
    std::atomic<unsigned int> seen{0};
    std::thread waiter([&] {
        // Returns the whole signal word, not only the bits waited for, which is why 0b11 is
        // expected below.
        seen = nubo_signal_wait(&sig, 0b10, 0);
        woke = true;
    });
    nubo_anysignal_set(&sig, 0b01);
    // A bit outside the mask was set; the pause gives a wrongly woken waiter time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke.load());
    nubo_anysignal_set(&sig, 0b10);
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(seen.load(), 0b11u);
    EXPECT_EQ(nubo_signal_get(&sig), 0b11u);
    // No auto-clear: a second wait returns at once.
    EXPECT_EQ(nubo_signal_wait(&sig, 0b10, 0), 0b11u);
    // Only an explicit clear removes a bit, and it leaves the others alone: 0b11 becomes 0b01.
    nubo_anysignal_clear(&sig, 0b10);
    EXPECT_EQ(nubo_signal_get(&sig), 0b01u);
    nubo_signal_destroy(&sig);
}

TEST(NuboSemaphore, CountsAcrossThreadsWithoutLostWakeups) {
    nubo_sem_t sem;
    nubo_sem_init_val(&sem, 2);
    // 4 * 500 = 2000 downs are matched by the initial 2 plus 1998 adds, so the count ends at 0. A
    // lost wakeup shows as a consumer that never finishes its join.
    constexpr int kThreads = 4, kPerThread = 500;
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int t = 0; t < kThreads; ++t)
        consumers.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                nubo_sem_down(&sem);
                ++taken;
            }
        });
    for (int i = 0; i < kThreads * kPerThread - 2; ++i)
        nubo_sem_add(&sem, 1);
    for (auto& t : consumers)
        t.join();
    EXPECT_EQ(taken.load(), kThreads * kPerThread);
    nubo_sem_destroy(&sem);
}

// A pool's caller waits for its last worker's post and then destroys the
// semaphore or signal (on its stack) while the poster may still be leaving
// the call: the wait must not return before the poster is done with it. The
// thread sanitizer sees a destroy that races the post.
TEST(NuboSemaphore, WaiterMayDestroyOnceTheWaitReturns) {
    // Repeated because the overlap of post and destroy depends on timing.
    for (int round = 0; round < 200; ++round) {
        nubo_sem_t sem;
        nubo_sem_init_val(&sem, 0);
        nubo_signal_t sig;
        nubo_signal_init(&sig);
        // Posts the semaphore first and the signal second, so the semaphore is destroyed while
        // this thread may still be running.
        std::thread poster([&] {
            nubo_sem_add(&sem, 1);
            nubo_anysignal_set(&sig, 0b100);
        });
        nubo_sem_down(&sem);
        nubo_sem_destroy(&sem);
        EXPECT_EQ(nubo_signal_wait(&sig, 0b100, 0), 0b100u);
        nubo_signal_destroy(&sig);
        // Joining only after both destroys is the point of the test; an earlier join would remove
        // the overlap.
        poster.join();
    }
}

TEST(NuboCondition, PingPongLosesNoWakeups) {
    nubo_mutex_t m;
    nubo_cond_t c;
    nubo_mutex_init(&m);
    nubo_cond_init(&c);
    // Guarded by m. 1 means the other thread's move and 0 the main thread's, so both sides do
    // exactly kRounds hand-overs.
    int turn = 0;
    constexpr int kRounds = 2000;
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            nubo_mutex_lock(&m);
            // Tested in a loop because a condition wait may wake without a signal, and tested
            // before waiting because the turn may have been handed over already.
            while (turn != 1)
                nubo_cond_wait(&c, &m);
            turn = 0;
            nubo_cond_signal(&c);
            nubo_mutex_unlock(&m);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        nubo_mutex_lock(&m);
        turn = 1;
        // If the other thread is not waiting yet, this wakes nobody, but it then finds turn at 1
        // and skips its wait.
        nubo_cond_broadcast(&c);
        while (turn != 0)
            nubo_cond_wait(&c, &m);
        nubo_mutex_unlock(&m);
    }
    other.join();
    nubo_cond_destroy(&c);
    nubo_mutex_destroy(&m);
}

TEST(NuboCondition, BoundedWaitTimesOutHoldingTheMutex) {
    nubo_mutex_t m;
    nubo_cond_t c;
    nubo_mutex_init(&m);
    nubo_cond_init(&c);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nubo_mutex_lock(&m);
    // The deadline is an absolute wall-clock time, so the sum is carried by hand: 990000000 +
    // 20000000 ns becomes one more second and 10000000 ns.
    long ns = now.tv_nsec + 20 * 1000000L;
    EXPECT_EQ(nubo_cond_wait_until(&c, &m, now.tv_sec + ns / 1000000000L, ns % 1000000000L), NUBO_ETIMEDOUT);
    // The time-out must return with the mutex locked again, as a normal wake does, or the unlock
    // below would release a mutex nobody holds.
    EXPECT_NE(nubo_mutex_try_lock(&m), NUBO_EOK) << "mutex must be held after the wait";
    nubo_mutex_unlock(&m);
    nubo_cond_destroy(&c);
    nubo_mutex_destroy(&m);
}

// A deadline whose nanoseconds lie outside one second still names a time:
// the wait lasts until then and reports the time-out, and a signal before it
// ends the wait with NUBO_EOK.
TEST(NuboCondition, BoundedWaitTakesDeadlinesWithNanosecondsOutsideOneSecond) {
    nubo_mutex_t m;
    nubo_cond_t c;
    nubo_mutex_init(&m);
    nubo_cond_init(&c);
    // Each pair cancels out, so all name the same instant. At 500000000 ns past the second, the
    // nanoseconds passed are 1520000000, 3520000000 and -480000000.
    const struct {
        int64_t secondsBack;
        long nanosecondsAdded;
    } forms[] = {{1, 1000000000L}, {3, 3000000000L}, {-1, -1000000000L}};
    for (const auto& f : forms) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Elapsed time is taken from the steady clock, since the wall clock that sets the deadline
        // may be adjusted.
        const auto start = std::chrono::steady_clock::now();
        nubo_mutex_lock(&m);
        // now + 20 ms, written with a carry the caller did not make.
        EXPECT_EQ(nubo_cond_wait_until(&c, &m, now.tv_sec - f.secondsBack,
                                       now.tv_nsec + 20 * 1000000L + f.nanosecondsAdded),
                  NUBO_ETIMEDOUT)
            << f.nanosecondsAdded;
        nubo_mutex_unlock(&m);
        // 15 and not 20 ms, because the deadline was computed shortly before start was taken.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15)) << f.nanosecondsAdded;
    }
    bool ready = false;
    std::thread signaller([&] {
        nubo_mutex_lock(&m);
        ready = true;
        nubo_cond_signal(&c);
        nubo_mutex_unlock(&m);
    });
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    nubo_mutex_lock(&m);
    int rc = NUBO_EOK;
    // If the signaller ran first, ready is already true and the wait is skipped with rc still
    // NUBO_EOK. A signal that gets lost ends the loop after 10 s instead of hanging the test.
    while (!ready && rc == NUBO_EOK)
        rc = nubo_cond_wait_until(&c, &m, now.tv_sec + 10, now.tv_nsec);
    EXPECT_EQ(rc, NUBO_EOK);
    EXPECT_TRUE(ready);
    nubo_mutex_unlock(&m);
    signaller.join();
    nubo_cond_destroy(&c);
    nubo_mutex_destroy(&m);
}

TEST(NuboMutex, TryLockOnHeldMutexFails) {
    nubo_mutex_t m;
    nubo_mutex_init(&m);
    nubo_mutex_lock(&m);
    int rc = 0;
    // Tried from another thread, so this checks exclusion between threads; the immediate join
    // makes rc readable.
    std::thread([&] { rc = nubo_mutex_try_lock(&m); }).join();
    EXPECT_NE(rc, NUBO_EOK);
    nubo_mutex_unlock(&m);
    std::thread([&] {
        rc = nubo_mutex_try_lock(&m);
        // The thread that took the mutex must also release it, before the destroy below.
        if (rc == NUBO_EOK)
            nubo_mutex_unlock(&m);
    }).join();
    EXPECT_EQ(rc, NUBO_EOK);
    nubo_mutex_destroy(&m);
}

TEST(NuboSleep, SleepsMicrosecondsOrCallsTheHook) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nubo_timer_sleep(20000), NUBO_EOK);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(20000));

    std::vector<unsigned long long> slept;
    // The hook gets its vector through ctx, as a plain function pointer can capture nothing.
    nubo_test_set_sleep_hook(
        [](unsigned long long us, void* ctx) { static_cast<std::vector<unsigned long long>*>(ctx)->push_back(us); },
        &slept);
    nubo_timer_sleep(5000000000ull); // would be 5000 s without the hook
    // Removed before slept goes out of scope, or a later sleep would write through a dangling
    // pointer.
    nubo_test_set_sleep_hook(nullptr, nullptr);
    EXPECT_EQ(slept, std::vector<unsigned long long>{5000000000ull});
}

TEST(NuboSysclock, FollowsTheMonotonicClockUnlessFrozen) {
    unsigned long long a = nubo_sysclock_get_hw_ticks();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    unsigned long long b = nubo_sysclock_get_hw_ticks();
    // A sleep may last longer than asked but not shorter, so only the lower bound can be checked.
    EXPECT_GE(b - a, 192000ull) << "10 ms is 192000 ticks at 19.2 MHz";

    // One microsecond is 19.2 ticks; multiplying by 192 before dividing by 10 keeps the value
    // whole, 203520000.
    nubo_test_set_ticks(10600000ull * 192 / 10); // 10.6 s
    EXPECT_EQ(nubo_sysclock_get_hw_ticks(), 203520000ull);
    nubo_test_advance_ticks(192);
    EXPECT_EQ(nubo_sysclock_get_hw_ticks(), 203520192ull);
    nubo_test_release_ticks();
    // After the release the real clock is back, and it must not have fallen behind the reading
    // taken before the freeze.
    EXPECT_GE(nubo_sysclock_get_hw_ticks(), b);
}

TEST(NuboKpe, NoUnitsByDefault) {
    EXPECT_EQ(nubo_kpe_get_units(), 0u);
    EXPECT_NE(nubo_kpe_try_lock(1), NUBO_EOK);
    EXPECT_EQ(nubo_kpe_get_lock_val(), 0);
}

TEST(NuboKpe, GrantsUpToTheUnitCountAndHonoursRefusedModes) {
    nubo_test_set_kpe_units(2);
    // The unit count sits in bits 8 to 15 of the answer.
    EXPECT_EQ((nubo_kpe_get_units() >> 8) & 0xFF, 2u);
    EXPECT_EQ(nubo_kpe_try_lock(1), NUBO_EOK);
    EXPECT_EQ(nubo_kpe_get_lock_val(), 1);
    int second = -1, third = -1;
    // Each try needs a thread of its own. The main thread and this one hold both units while the
    // inner thread tries, and the unlock waits until the inner join.
    std::thread([&] {
        second = nubo_kpe_try_lock(0);
        std::thread([&] { third = nubo_kpe_try_lock(1); }).join();
        nubo_kpe_unlock();
    }).join();
    EXPECT_EQ(second, NUBO_EOK);
    EXPECT_NE(third, NUBO_EOK);
    EXPECT_EQ(nubo_kpe_unlock(), NUBO_EOK);
    EXPECT_EQ(nubo_kpe_get_lock_val(), 0);
    // The calling thread holds nothing any more, so a second unlock must fail.
    EXPECT_NE(nubo_kpe_unlock(), NUBO_EOK);

    // Refuses mode 1 only; mode 0 has to be granted still, with the same units free.
    nubo_test_refuse_kpe_mode(1, 1);
    EXPECT_NE(nubo_kpe_try_lock(1), NUBO_EOK);
    EXPECT_EQ(nubo_kpe_try_lock(0), NUBO_EOK);
    nubo_kpe_unlock();
    // Undoes the refusal and then the unit count, since both settings would carry over into later
    // tests.
    nubo_test_refuse_kpe_mode(1, 0);
    nubo_test_set_kpe_units(0);
}

TEST(NuboSysenv, ReportsHostCoresUnlessSet) {
    unsigned int n = 0;
    ASSERT_EQ(nubo_sysenv_get_max_hw_threads(&n), NUBO_EOK);
    EXPECT_GE(n, 1u);
    nubo_test_set_max_hw_threads(2);
    nubo_sysenv_get_max_hw_threads(&n);
    EXPECT_EQ(n, 2u);
    // Takes the set count back, so that later tests are not held to 2.
    nubo_test_set_max_hw_threads(0);
    EXPECT_NE(nubo_sysenv_get_max_hw_threads(nullptr), NUBO_EOK);
}

// link comes first, at the address handed to the list. The tests touch only owner, where -1 means
// that no thread holds the node.
struct LifoNode {
    void* link = nullptr;
    int owner = -1;
};

TEST(VorelLifo, PopsInReverseOrderOfPushAndNullWhenEmpty) {
    void* head = nullptr;
    EXPECT_EQ(vorel_lifo_pop(&head), nullptr);
    LifoNode nodes[3];
    for (LifoNode& n : nodes)
        vorel_lifo_push(&head, &n);
    EXPECT_EQ(vorel_lifo_pop(&head), &nodes[2]);
    EXPECT_EQ(vorel_lifo_pop(&head), &nodes[1]);
    // A popped node may go back at once: with only nodes[0] left, nodes[2] returns on top and is
    // the next one out.
    vorel_lifo_push(&head, &nodes[2]);
    EXPECT_EQ(vorel_lifo_pop(&head), &nodes[2]);
    EXPECT_EQ(vorel_lifo_pop(&head), &nodes[0]);
    EXPECT_EQ(vorel_lifo_pop(&head), nullptr);
}

// Threads keep taking nodes and giving them back; a lost or doubled node
// (what an unprotected compare-and-swap allows) shows as a node held by two
// threads at once or as a missing node at the end.
TEST(VorelLifo, ConcurrentPopPushNeverSharesOrLosesANode) {
    // Four threads holding two nodes each can take all eight, so the list runs close to empty and
    // the same few nodes keep coming back to its head.
    constexpr int kNodes = 8, kThreads = 4, kRounds = 20000;
    std::vector<LifoNode> nodes(kNodes);
    void* head = nullptr;
    for (LifoNode& n : nodes)
        vorel_lifo_push(&head, &n);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                auto* a = static_cast<LifoNode*>(vorel_lifo_pop(&head));
                auto* b = static_cast<LifoNode*>(vorel_lifo_pop(&head));
                // Claims each node by swapping in the thread's number; an old value other than -1
                // means another thread still holds it.
                for (LifoNode* n : {a, b})
                    if (n && __atomic_exchange_n(&n->owner, t, __ATOMIC_ACQ_REL) != -1)
                        clashes.fetch_add(1);
                // Pushing b and then a brings an address back to the head that another thread may
                // have read in the middle of its pop, perhaps with a different node below it now.
                for (LifoNode* n : {b, a})
                    if (n) {
                        // Must happen before the push: once the node is in the list, another
                        // thread may claim it, and a late -1 would wipe out that claim.
                        __atomic_store_n(&n->owner, -1, __ATOMIC_RELEASE);
                        vorel_lifo_push(&head, n);
                    }
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(clashes.load(), 0);
    std::vector<bool> seen(kNodes, false);
    int count = 0;
    while (void* n = vorel_lifo_pop(&head)) {
        // A pointer from before the array gives a negative difference, which turns into a huge
        // index and is stopped by the bound check.
        const size_t i = static_cast<size_t>(static_cast<LifoNode*>(n) - nodes.data());
        ASSERT_LT(i, seen.size());
        EXPECT_FALSE(seen[i]);
        seen[i] = true;
        ++count;
    }
    EXPECT_EQ(count, kNodes);
}

// Not inlined, and every page-line of the pad is written, so that its 4 kB really take a
// frame below the caller's (a compiler may drop the bytes of an array nobody touches).
__attribute__((noinline)) unsigned availableStackBelowFourKilobytes() {
    volatile char pad[4096];
    for (size_t i = 0; i < sizeof pad; i += 64)
        pad[i] = 1;
    // pad[0] and pad[4032] were both set to 1, so the sum less 2 leaves the result unchanged,
    // while reading them after the call keeps the array alive across it.
    return vorel_available_stack() + pad[0] + pad[sizeof pad - 64] - 2;
}

TEST(VorelStack, AvailableStackShrinksWithDepth) {
    const unsigned outer = vorel_available_stack();
    const unsigned inner = availableStackBelowFourKilobytes();
    EXPECT_GT(outer, 0u);
    EXPECT_LT(inner, outer);
    // The inner frame contains the whole pad, so at least its 4096 bytes must be gone.
    EXPECT_GE(outer - inner, 4096u);
    // Nothing to compare here; the call only has to return.
    vorel_pause();
}

} // namespace
