/*
 * Checks a work state that several threads share: one sets it, others block until it has a wanted
 * value. The first two tests run on one thread and cover the returned previous state, the message
 * for a repeated state and conditional transitions. The last puts two waiting threads on one
 * object and steps the state so that both finish.
 */
#include "PointCloud/ConditionVble.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using AR::Common::Testing::LogCapture;
using PointCloud::ConditionVble;

TEST(ConditionVble, ChangesReturnThePreviousStateAndRepeatsAreReported) {
    ConditionVble v;
    EXPECT_EQ(v.getWorkState(), ConditionVble::NoWork);
    LogCapture log;
    EXPECT_EQ(v.notify(ConditionVble::Busy), ConditionVble::NoWork);
    EXPECT_EQ(v.updateWorkState(ConditionVble::GetPointCloud), ConditionVble::Busy);
    EXPECT_FALSE(log.contains("workState != state"));
    // Storing the current state again returns that same state and logs one message; the two real
    // changes before it logged none.
    EXPECT_EQ(v.updateWorkState(ConditionVble::GetPointCloud), ConditionVble::GetPointCloud);
    EXPECT_EQ(log.count("workState != state"), 1u);
    EXPECT_EQ(v.getWorkState(), ConditionVble::GetPointCloud);
    EXPECT_STREQ(ConditionVble::name(ConditionVble::GetPointCloud), "getPointCloud");
    EXPECT_STREQ(ConditionVble::name(ConditionVble::Exiting), "Exiting");
}

TEST(ConditionVble, TransitionsHappenOnlyFromTheGivenState) {
    ConditionVble v;
    EXPECT_FALSE(v.tryTransition(ConditionVble::Busy, ConditionVble::NoWork));
    EXPECT_TRUE(v.tryTransition(ConditionVble::NoWork, ConditionVble::Busy));
    EXPECT_EQ(v.getWorkState(), ConditionVble::Busy);
    v.notify(ConditionVble::Exiting);
    // Exiting ends every wait at once and is never left by a transition.
    EXPECT_EQ(v.waitForState(ConditionVble::NoWork), ConditionVble::Exiting);
    EXPECT_EQ(v.waitAndTransition(ConditionVble::NoWork, ConditionVble::GetPointCloud), ConditionVble::Exiting);
    EXPECT_EQ(v.getWorkState(), ConditionVble::Exiting);
}

// Two waiters for different states: each change reaches the one it is for.
TEST(ConditionVble, EveryWaiterSeesTheChangeItWaitsFor) {
    ConditionVble v;
    v.notify(ConditionVble::Busy);
    ConditionVble::WorkState reader = ConditionVble::Busy;
    std::thread worker([&] { EXPECT_EQ(v.waitForState(ConditionVble::Exiting), ConditionVble::Exiting); });
    std::thread readerThread(
        [&] { reader = v.waitAndTransition(ConditionVble::NoWork, ConditionVble::GetPointCloud); });
    v.notify(ConditionVble::NoWork);
    // Exiting must not be set before the reader has taken NoWork, or its wait would return Exiting
    // and the check on reader would fail.
    v.waitForState(ConditionVble::GetPointCloud);
    // The join makes it valid to read the plain variable reader here.
    readerThread.join();
    EXPECT_EQ(reader, ConditionVble::NoWork);
    v.notify(ConditionVble::Exiting);
    worker.join();
}

} // namespace
