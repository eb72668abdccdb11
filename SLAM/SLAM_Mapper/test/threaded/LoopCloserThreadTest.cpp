// The loop closer's two threads: the synchronous thread closes loops while
// the task thread asks the loop closer and the loop-closure BA task for their
// priorities, as the task manager does, and takes each hand-over record.
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserBA.h"

#include "LoopScene.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;

struct NoLoops : Relocator::ILoopDetector {
    void testKeyframe(const std::string&, const LoopDetectorTestKeyframeInput&, Report&) override {}
    void setDbgNumpyDump(bool) override {}
    bool getDbgNumpyDump() const override { return false; }
};

TEST(LoopCloserThreads, EveryClosingHandsOneRecordToTheTaskThread) {
    std::vector<std::unique_ptr<LoopScene>> scenes;
    for (unsigned seed = 1; seed <= 3; ++seed) scenes.emplace_back(new LoopScene(36, 0.003f, 300, seed));
    Config_Vesk& config = scenes.front()->config;
    config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled = true;
    Mapper::LoopCloser closer(config);
    Mapper::LoopCloserBA ba(config);
    ba.loopCloser = &closer;
    AR::Common::SmartPtr<NoLoops> detector(new NoLoops());
    closer.setLoopDetector(Relocator::ILoopDetector::Ptr(detector.get()));

    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::vector<Mapper::AsyncBAInput> records;
    // Held while a record is taken and counted, so that the closing thread
    // sees a record either still pending or counted, never in between.
    std::mutex takeAndCount;
    std::thread taskThread([&] {
        const Mapper::AsynchronousMapperTask::MapSummary summary;
        while (!done) {
            // While a loop waits for its closing the closer reads only its flag.
            closer.estimatePriority(summary);
            std::lock_guard<std::mutex> lock(takeAndCount);
            if (ba.estimatePriority(summary) == 1.f) {
                records.push_back(ba.baInput);
                ba.baInput = Mapper::AsyncBAInput(); // what the task's write-back leaves
                ++taken;
            }
        }
    });
    for (size_t i = 0; i < scenes.size(); ++i) {
        closer.mapperWakeUpNeeded = true; // the write-back that found the loop
        closer.runTest(scenes[i]->map.get(), scenes[i]->scriptedReport());
        EXPECT_FALSE(closer.mapperWakeUpNeeded);
        bool left = false;
        int counted = 0;
        {
            std::lock_guard<std::mutex> outer(takeAndCount);
            std::lock_guard<std::mutex> lock(closer.asyncBAMutex);
            left = closer.pendingAsyncBAInput.valid;
            counted = taken;
        }
        if (!left && counted < int(i) + 1) {
            ADD_FAILURE() << "closing " << i << " left no record";
            break;
        }
        while (taken < int(i) + 1) std::this_thread::yield();
    }
    done = true;
    taskThread.join();
    ASSERT_EQ(records.size(), scenes.size());
    for (const Mapper::AsyncBAInput& r : records) {
        EXPECT_TRUE(r.valid);
        EXPECT_TRUE(r.isLoopClosure);
        EXPECT_EQ(r.referenceKeyframe.getUniqueId().get(), 35);
    }
    Mapper::AsyncBAInput none;
    EXPECT_FALSE(closer.getAsyncBAInput(none));
}

} // namespace
