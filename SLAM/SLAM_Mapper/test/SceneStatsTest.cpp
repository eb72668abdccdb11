// Scene figures of a frame from its model correspondences: the count and sum of
// the positive depths, each camera's points seen through its own pose.
#include "SLAM/SceneStats.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Pose;

// Every correspondence gets the same pixel (0, 0) and the same last argument 1, so the cases
// differ only in their 3D points and poses.
SLAM::CorrespondenceVector at(const std::vector<Vec3F>& points) {
    SLAM::CorrespondenceVector list;
    for (const Vec3F& p : points)
        list.push_back(SLAM::Correspondence(p, Vec2F(0, 0), 1));
    return list;
}

TEST(SceneStats, DepthsInFrontOfEachCameraAreCountedAndSummed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A quarter turn about x maps (x, y, z) to (x, -z, y); with t = (0, 0, 1) the
    // depth of p is p_y + 1.
    const Pose turned(AR::Math::SO3<float>::exp(Vec3F(float(M_PI) / 2.f, 0, 0)), Vec3F(0, 0, 1));
    // poses[i] belongs to lists[i]. In the turned case the depths are 2 + 1 = 3, -3 + 1 = -2 and
    // 0.5 + 1 = 1.5: two are positive and sum to 4.5. Depths that are zero, negative or NaN add to
    // neither figure.
    struct Case {
        const char* name;
        std::vector<Pose> poses;
        std::vector<std::vector<Vec3F>> lists;
        size_t numInFront;
        float depthSum;
    } const cases[] = {
        {"nothing", {}, {}, 0, 0.f},
        {"a camera without points", {Pose()}, {{}}, 0, 0.f},
        {"behind, on and not a number", {Pose()}, {{Vec3F(0, 0, 2), Vec3F(0, 0, 4), Vec3F(0, 0, -1), Vec3F(1, 1, 0),
                                                    Vec3F(0, 0, nan)}},
         2, 6.f},
        {"a turned and moved camera", {turned}, {{Vec3F(0, 2, -5), Vec3F(7, -3, 1), Vec3F(0, 0.5f, 9)}}, 2, 4.5f},
        {"two cameras, each with its own pose", {Pose(), turned}, {{Vec3F(0, 0, 1)}, {Vec3F(0, 0, 1)}}, 2, 2.f},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so no pose or list carries over into the next one.
        AR::Common::SmallVector<Pose, SLAM::MAX_NUM_CAMERAS> poses;
        SLAM::CorrespondenceVectorOfVectors lists;
        for (const Pose& p : c.poses)
            poses.push_back(p);
        for (const auto& l : c.lists)
            lists.push_back(at(l));
        const SLAM::SceneStats s = SLAM::SceneStats::calculateFrom(poses, lists);
        EXPECT_EQ(s.numInFront, c.numInFront) << c.name;
        // The turn goes through a float exponential map, so the sum is compared with a tolerance,
        // while the count must match exactly.
        EXPECT_NEAR(s.depthSum, c.depthSum, 1e-5f) << c.name;
    }
}

TEST(SceneStats, ListsWithoutAPoseAreReportedAndLeftOut) {
    AR::Common::SmallVector<Pose, SLAM::MAX_NUM_CAMERAS> poses;
    poses.push_back(Pose());
    SLAM::CorrespondenceVectorOfVectors lists;
    lists.push_back(at({Vec3F(0, 0, 2)}));
    lists.push_back(at({Vec3F(0, 0, 5)}));
    // Must exist before calculateFrom runs, so that the message is captured.
    AR::Common::Testing::LogCapture log;
    const SLAM::SceneStats s = SLAM::SceneStats::calculateFrom(poses, lists);
    EXPECT_TRUE(log.contains("poses.size() == modelCorrsVector.size()"));
    // Only the first list has a pose. Counting the second too, with its point at z = 5, would
    // raise the count above 1.
    EXPECT_EQ(s.numInFront, 1u);
    EXPECT_EQ(s.depthSum, 2.f);
}

} // namespace
