// The densifier's per-keypoint work on the shared worker pool's threads.
#include "SLAM/Mapper/MapPointsDensifier.h"

#include "AR/Common/WorkerPool.h"

#include "DensifierScene.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using Helper = SLAM::Mapper::MapPointsDensifierHelper;

// Index i in both vectors belongs to the same new point, in the order newPoints() returned them,
// so two runs can be compared entry by entry.
struct DensifiedRun {
    std::vector<Vec3F> positions;
    std::vector<Vec2F> keypoints;
};

DensifiedRun densifyOnce(bool singleSlot) {
    DenseScene s(kFiveViews);
    DensifiedRun out;
    {
        // Holding both shared pools leaves the task the one that runs inline.
        AR::Common::ScopedObject<AR::Common::SharedWorkerPool> a, b;
        // When singleSlot is false, a and b stay empty and hold no pool during the run.
        if (singleSlot) {
            a = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
            b = AR::Common::SharedPoolOfWorkerPool::getScopedRealPool();
        }
        s.run();
    }
    // Reading observations[0] relies on each new point having at least one observation.
    for (const Helper::PointData& p : s.task->newPoints()) {
        out.positions.push_back(p.position);
        out.keypoints.push_back(p.observations[0].pixel);
    }
    return out;
}

TEST(MapPointsDensifier, FourSlotsGiveTheSamePointsInKeypointOrderAsOne) {
    const DensifiedRun four = densifyOnce(false);
    const DensifiedRun one = densifyOnce(true);
    // Two empty runs would match and skip the loop below, passing without comparing anything.
    ASSERT_FALSE(one.positions.empty());
    ASSERT_EQ(four.positions.size(), one.positions.size());
    for (size_t i = 0; i < one.positions.size(); ++i) {
        // Equality is exact, with no tolerance.
        EXPECT_TRUE(four.positions[i] == one.positions[i]) << i;
        EXPECT_TRUE(four.keypoints[i] == one.keypoints[i]) << i;
    }
}

} // namespace
