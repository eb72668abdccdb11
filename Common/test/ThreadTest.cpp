/*
 * Exercises the thread class and the locking types with real threads. Most tests start a helper
 * thread, wait until an atomic flag or a waiter count shows that it has reached a known point, and
 * only then check or release it, so results do not hang on scheduling. Log messages are part of
 * the expected behaviour and are read through LogCapture. Each helper thread is joined before the
 * objects it uses go out of scope.
 */
#include "AR/Common/Condition.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/ReadWriteLock.h"
#include "AR/Common/Thread.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"
#include "nubo.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace AR::Common;
using AR::Common::Testing::LogCapture;

void pause(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Runs until asked to leave; records what the RTOS saw.
class Worker : public Thread {
public:
    // started is set after seenName, and the loop then holds the thread until leave() is called,
    // so a test can look at a thread that is surely running.
    void work() override {
        char name[32] = {};
        nubo_thread_get_name(name, sizeof name);
        seenName = name;
        started = true;
        while (!exitASAP())
            std::this_thread::yield();
    }
    void shuttingDown() override { shutDown = true; }
    // Not atomic, so tests read it only after waitUntilStopped() has joined the thread.
    std::string seenName;
    std::atomic<bool> started{false};
    std::atomic<bool> shutDown{false};
};

// "PointCloudThread" has 16 characters; the last is dropped, both in getName() and in what the
// running thread reads back.
TEST(Thread, RunsWithItsNameCutTo15AndStops) {
    Worker w;
    w.setName("PointCloudThread");
    EXPECT_EQ(w.getName(), "PointCloudThrea");
    EXPECT_FALSE(w.isRunning());
    ASSERT_TRUE(w.start());
    EXPECT_TRUE(w.isRunning());
    // A second start() on a running thread is refused and leaves the first run alone.
    EXPECT_FALSE(w.start());
    while (!w.started)
        std::this_thread::yield();
    EXPECT_EQ(w.getPriorityValue(), 192);
    EXPECT_TRUE(w.setPriorityValue(190));
    EXPECT_EQ(w.getPriorityValue(), 190);
    EXPECT_NE(w.getThreadId(), 4294967295ull);
    // leave() has to come first: work() returns only once exitASAP() is true, so waiting without
    // it would never end.
    w.leave();
    EXPECT_EQ(w.waitUntilStopped(), 0);
    EXPECT_FALSE(w.isRunning());
    EXPECT_TRUE(w.shutDown);
    EXPECT_EQ(w.seenName, "PointCloudThrea");
}

// A body that reads its own priority and id at once, as the mapper threads
// do: it must see the handle start() stored (ThreadSanitizer checks the order).
class SelfReader : public Thread {
public:
    // Nothing is waited for before the reads, so they come as early as a body can make them.
    void work() override {
        priority = getPriorityValue();
        id = getThreadId();
    }
    std::atomic<int> priority{-1};
    std::atomic<uint64_t> id{0};
};

TEST(Thread, TheBodySeesItsOwnHandleFromTheFirstInstruction) {
    // Whether the body overtakes start() is a matter of timing, so one run would prove little.
    for (int run = 0; run < 20; ++run) {
        SelfReader r;
        ASSERT_TRUE(r.start());
        EXPECT_EQ(r.waitUntilStopped(), 0);
        EXPECT_EQ(r.priority.load(), 192) << run;
        EXPECT_NE(r.id.load(), 4294967295ull) << run;
    }
}

TEST(Thread, AStoppedThreadCanStartAgain) {
    Worker w;
    ASSERT_TRUE(w.start());
    w.leave();
    w.waitUntilStopped();
    // The flag is still set from the first run; without this the loop below would end before the
    // second body had run.
    w.started = false;
    ASSERT_TRUE(w.start());
    while (!w.started)
        std::this_thread::yield();
    w.leave();
    EXPECT_EQ(w.waitUntilStopped(), 0);
}

TEST(Thread, StartFailsWhenThePlatformRefuses) {
    Worker w;
    // Allocations fail only around start(); the -1 afterwards switches the failures off again for
    // the code that follows.
    dsp_sdk_test::failAllocationsAfter(0);
    EXPECT_FALSE(w.start());
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_FALSE(w.isRunning());
}

TEST(Thread, DestroyingAnUnjoinedThreadJoinsIt) {
    // Declared outside the inner block so that it is still capturing when the destructor of w logs
    // its message. Nothing here calls leave(), so destruction itself must also ask the body to
    // end, or the join would hang.
    LogCapture capture;
    {
        Worker w;
        w.setName("orphan");
        ASSERT_TRUE(w.start());
        while (!w.started)
            std::this_thread::yield();
    }
    EXPECT_TRUE(capture.contains("AR ERROR: Thread 'orphan' destroyed without waitUntilStopped(): joining it"));
}

TEST(Thread, EntryIgnoresANullArgument) {
    EXPECT_EQ(Thread::thread_func(nullptr), nullptr);
}

TEST(Mutex, TryLockSeesAHolder) {
    Mutex m;
    m.lock();
    bool other = true;
    // The attempt comes from a second thread, so the lock is held by someone else. other starts as
    // true, so only a refused attempt can make it false, and join() completes the write before it
    // is read.
    std::thread([&] { other = m.tryLock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    EXPECT_TRUE(m.tryLock());
    m.unlock();
}

TEST(LoggingMutex, ReportsLongWaitsOnlyWhenThresholdsAreSet) {
    LogCapture capture(Logger::INFO);
    LoggingMutex m;
    // Thresholds are in seconds, as -0.001 is printed as -1.00ms below; the default of 1e9 is over
    // thirty years, which in practice means no report.
    EXPECT_EQ(m.reportingThreshold, 1e9);
    EXPECT_EQ(m.warningThreshold, 1e9);
    m.lock("quiet");
    m.unlock();
    // Below zero: even a wait too short for the clock is reported.
    m.reportingThreshold = -0.001;
    m.lock("Reporter");
    m.unlock();
    EXPECT_TRUE(capture.contains("Reporter Mutex lock waited for "));
    EXPECT_TRUE(capture.contains("(reporting threshold: -1.00ms)"));
    // The reporting threshold is still exceeded too, but the message must now come out as a
    // warning.
    m.warningThreshold = -0.001;
    EXPECT_TRUE(m.tryLock("Warner"));
    m.unlock();
    EXPECT_TRUE(capture.contains("AR WARNING: Warner Mutex tryLock waited for "));
    EXPECT_TRUE(capture.contains("(warning threshold: -1.00ms)"));
    EXPECT_FALSE(capture.contains("quiet"));
}

TEST(Condition, TimedWaitGivesEightAndHoldsTheMutexAgain) {
    Mutex m;
    Condition c;
    m.lock();
    // Nobody signals, so the wait can only run out, which gives 8. The thread below then fails to
    // take the mutex, which shows that wait() took it back before returning.
    EXPECT_EQ(c.wait(m, 100), 8);
    bool other = true;
    std::thread([&] { other = m.tryLock(); }).join();
    EXPECT_FALSE(other);
    m.unlock();
    LoggingMutex lm;
    lm.lock("t");
    EXPECT_EQ(c.wait(lm, 5), 8);
    lm.unlock();
}

TEST(Condition, TimedWaitGivesZeroWhenSignalled) {
    Mutex m;
    Condition c;
    bool ready = false;
    std::thread signaller([&] {
        m.lock();
        ready = true;
        c.signal();
        m.unlock();
    });
    m.lock();
    int result = 0;
    // ready is read and written under m only. If the signaller ran first the loop is skipped and
    // result stays 0; a wakeup without ready waits again, and a timeout ends the loop with a
    // nonzero result.
    while (!ready && result == 0)
        result = c.wait(m, 60000);
    EXPECT_EQ(result, 0);
    m.unlock();
    signaller.join();
}

TEST(Barrier, TwoPartiesOverManyRounds) {
    Barrier b;
    b.setCount(2);
    const int rounds = 2000;
    std::atomic<int> arrived[2] = {{0}, {0}};
    std::atomic<bool> ok{true};
    // Each party stores its round before waiting, so after the wait for round r the other has
    // stored at least r. It may already have stored r + 1, but not r + 2, since for that it would
    // have to pass the next wait without this party.
    auto party = [&](int me) {
        for (int r = 1; r <= rounds; ++r) {
            arrived[me] = r;
            b.wait();
            const int other = arrived[1 - me];
            if (other < r || other > r + 1)
                ok = false;
        }
    };
    std::thread a(party, 0);
    std::thread c(party, 1);
    a.join();
    c.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(b.getNumWaiting(), 0u);
}

TEST(Barrier, FirstPartyWaitsForTheSecond) {
    Barrier b;
    b.setCount(2);
    std::atomic<bool> passed{false};
    std::thread first([&] {
        b.wait();
        passed = true;
    });
    // Once the count is 1 the first party is inside wait(), so passed being false means it is held
    // there and not merely late to start.
    while (b.getNumWaiting() != 1)
        std::this_thread::yield();
    EXPECT_FALSE(passed);
    b.wait();
    first.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(b.getNumWaiting(), 0u);
}

TEST(Barrier, UnWaitAllReleasesWaiters) {
    Barrier b;
    // Three parties are expected and one comes, so only unWaitAll() can let it go.
    b.setCount(3);
    std::thread first([&] { b.wait(); });
    while (b.getNumWaiting() != 1)
        std::this_thread::yield();
    b.unWaitAll();
    first.join();
    EXPECT_EQ(b.getNumWaiting(), 0u);
}

TEST(ReadWriteLock, AWaitingWriterGoesBeforeNewReaders) {
    ReadWriteLock lock;
    std::vector<std::string> order;
    Mutex orderMutex;
    auto note = [&](const char* what) {
        orderMutex.lock();
        order.push_back(what);
        orderMutex.unlock();
    };
    // Each thread is counted as waiting only once it has registered under the
    // lock's mutex, so the order does not depend on how the threads are scheduled.
    const unsigned waitingBefore = nubo_test_cond_waiters();
    // This read lock keeps the writer out until both threads have queued up.
    lock.lockRead();
    std::thread writer([&] {
        lock.lockWrite();
        note("writer");
        lock.unlockWrite();
    });
    while (nubo_test_cond_waiters() != waitingBefore + 1)
        std::this_thread::yield();
    std::atomic<bool> secondIn{false};
    std::thread reader([&] {
        lock.lockRead();
        secondIn = true;
        note("reader");
        lock.unlockRead();
    });
    // The secondIn test ends the loop if the reader is let in ahead of the writer; the check below
    // then fails instead of the test hanging.
    while (nubo_test_cond_waiters() != waitingBefore + 2 && !secondIn)
        std::this_thread::yield();
    EXPECT_FALSE(secondIn);
    lock.unlockRead();
    writer.join();
    reader.join();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "writer");
    EXPECT_EQ(order[1], "reader");
}

TEST(ReadWriteLock, ReadersShareAndUnbalancedUnlocksAreReported) {
    ReadWriteLock lock;
    // One thread takes the read lock twice, which would block if readers excluded each other.
    lock.lockRead();
    lock.lockRead();
    lock.unlockRead();
    lock.unlockRead();
    lock.lockWrite();
    lock.unlockWrite();
    LogCapture capture;
    // No lock is held here. The call must log and leave the counts as they are, since a reader
    // count taken below zero would keep writers out for good.
    lock.unlockRead();
    EXPECT_TRUE(capture.contains("AR_ASSERT numReadersActive!=0 && isWriterActive==false"));
    lock.unlockWrite();
    EXPECT_TRUE(capture.contains("AR_ASSERT isWriterActive==true && numWriters!=0 && numReadersActive==0"));
    // Still usable afterwards.
    lock.lockWrite();
    lock.unlockWrite();
    lock.lockRead();
    lock.unlockRead();
}

TEST(SynchronizerWithState, WaitsUntilTheStateIsSet) {
    SynchronizerWithState set(true);
    // wait(false) leaves the state set, while wait(true) and the timed wait clear it on return.
    set.wait(false);
    EXPECT_TRUE(set.getState());
    set.wait(true);
    EXPECT_FALSE(set.getState());
    set.reinit(true);
    EXPECT_TRUE(set.getState());
    set.wait(5u);
    EXPECT_FALSE(set.getState());
}

TEST(SynchronizerWithState, BoundedWaitsRearmUntilSignalled) {
    SynchronizerWithState sync(false);
    std::atomic<bool> signalled{false};
    std::thread signaller([&] {
        pause(60); // several bounded waits of 5 ms run out meanwhile
        signalled = true;
        sync.signal();
    });
    // 5 ms is the length of one round, not a limit on the whole wait: the call returns only after
    // signal(), here about twelve rounds later. signalled is stored before signal(), so it must be
    // true by then.
    sync.wait(5u);
    EXPECT_TRUE(signalled);
    EXPECT_FALSE(sync.getState());
    signaller.join();
}

} // namespace
