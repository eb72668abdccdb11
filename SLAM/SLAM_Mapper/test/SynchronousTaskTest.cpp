/*
 * Exercises the base state of a synchronous task through a minimal concrete subclass. The tests
 * follow the event counters from unset, through a run, back to unset, and check destruction and
 * logging through the base interface. Destruction is observed through a caller's int, and log
 * output through a logger that keeps its latest line.
 */
#include "SLAM/Mapper/SynchronousTask.h"

#include <gtest/gtest.h>

namespace {

class CountingTask : public SLAM::Mapper::SynchronousTask {
public:
    explicit CountingTask(int& destroyed) : destroyed(destroyed) {}
    ~CountingTask() override { ++destroyed; }
    // The map is ignored, so tests may pass null; 3 only has to differ from the unset value -1.
    void execute(SLAM::SourceMap*) override { syncEvent.counting.BA_numIterations = 3; }
    const char* getName() const override { return "CountingTask"; }
    bool isEnabled() const override { return true; }

    // A reference, so the count outlives the task; each test declares its int first.
    int& destroyed;
};

class RecordingLogger : public SLAM::Logger {
public:
    std::string last;

protected:
    void logFormattedV(const char* format, va_list args) override {
        char text[128];
        // Text beyond 127 characters is cut to leave room for the terminator.
        vsnprintf(text, sizeof(text), format, args);
        last = text;
    }
};

TEST(SynchronousTask, StartsWithUnsetCountersNoListenerAndNoLogger) {
    int destroyed = 0;
    CountingTask task(destroyed);
    const SLAM::SyncEvent::CountingKPIs& k = task.syncEvent.counting;
    EXPECT_EQ(k.BA_numVariables, -1);
    EXPECT_EQ(k.BA_numInertialConstraintsUsed, -1);
    EXPECT_EQ(k.kfCreator_frameTimeStamp, -1);
    EXPECT_EQ(k.unlogged2[0], 0);
    EXPECT_TRUE(k.BA_convergence.empty());
    EXPECT_EQ(task.sliceListener, nullptr);
    EXPECT_FALSE(task.logger);
}

TEST(SynchronousTask, ResetAfterARunUnsetsWhatTheRunWrote) {
    int destroyed = 0;
    CountingTask task(destroyed);
    task.execute(nullptr);
    task.syncEvent.counting.BA_convergence = "convergence because: MAX_ITERATIONS ";
    task.syncEvent.counting.LoopCloser_LCsucceeded = true;
    task.syncEvent.counting.kpiReset();
    EXPECT_EQ(task.syncEvent.counting.BA_numIterations, -1);
    EXPECT_TRUE(task.syncEvent.counting.BA_convergence.empty());
    EXPECT_FALSE(task.syncEvent.counting.LoopCloser_LCsucceeded);
}

TEST(SynchronousTask, DeletedThroughTheBaseRunsTheTasksDestructor) {
    int destroyed = 0;
    SLAM::Mapper::SynchronousTask* task = new CountingTask(destroyed);
    // Without a virtual base destructor this would not reliably reach ~CountingTask, which raises
    // the count from 0 to 1.
    delete task;
    EXPECT_EQ(destroyed, 1);
}

TEST(SynchronousTask, TheLoggerIsSharedByReference) {
    int destroyed = 0;
    CountingTask task(destroyed);
    RecordingLogger* sink = new RecordingLogger;
    // The raw sink pointer is valid only while task.logger keeps the object alive.
    task.logger = SLAM::Logger::Ptr(sink);
    task.logger->logFormatted("%s removed %d", "KeyframeRemover", 2);
    EXPECT_EQ(sink->last, "KeyframeRemover removed 2");
}

} // namespace
