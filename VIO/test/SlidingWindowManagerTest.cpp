/*
 * Checks how the sliding window grows and shrinks the filter state, and the frame clock beside it.
 * The state holds a navigation block, then six entries per window pose, then three per feature.
 * Appending clones the current body pose in between the window and the features, and deleting cuts
 * the oldest pose out, so the features' rows move by six each time. The expected covariance is
 * built separately, by picking rows of the matrix as it was before the call, and is compared for
 * exact equality.
 */
#include "VIO/FrameTime.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/SlidingWindowManager.h"
#include "VIO/StateManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::V3;
using Params = VIO::SensorFusionParameters;

// Members are built in declaration order, so sm must stay above window, which is constructed from
// it. The block flags are set before the parameters are handed to the state manager, because they
// decide how large the navigation block is.
struct Window {
    Params params;
    VIO::StateManager sm;
    VIO::SlidingWindowManager window{sm};
    explicit Window(bool allBlocks = false) {
        params.Autocal.setAll(allBlocks);
        sm.setParameters(&params, nullptr);
    }
    VIO::State& state() { return sm.getState(); }
    // W window poses, F features and a random symmetric positive covariance over the state.
    void fill(int W, int F, unsigned seed) {
        for (int k = 0; k < W; ++k) state().addSlidingWindowItem();
        for (int f = 0; f < F; ++f) state().addFeature(V3(float(f), 0, 1));
        // Read only after the poses and features are added, since each of them enlarges the state
        // and the random values must cover all of it.
        const int n = state().size();
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        // Each upper entry is drawn once and mirrored, so P is exactly symmetric, with diagonal
        // values from 3 to 5 and the others from -1 to 1.
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) state().P()(i, j) = state().P()(j, i) = i == j ? 4 + u(rng) : u(rng);
    }
};

using Dense = std::vector<std::vector<double>>;

// J P J^T in double with J a selection matrix: row i of J picks column rows[i].
Dense selectDense(const VIO::Mnxn& P, int n, const std::vector<int>& rows) {
    // The result has one row per entry of rows, so a repeated index clones a state and a missing
    // one removes it. With rows {0, 0, 2}, out[0][1] is P(0, 0) and out[1][2] is P(0, 2).
    const int m = int(rows.size());
    Dense J(m, std::vector<double>(n, 0.0)), JP(m, std::vector<double>(n, 0.0)), out(m, std::vector<double>(m, 0.0));
    for (int i = 0; i < m; ++i) J[i][rows[i]] = 1.0;
    // Every sum has a single term that is not multiplied by zero, and that one is multiplied by 1.
    // The float values therefore come through unrounded, which is what lets the tests compare with
    // ASSERT_EQ instead of a tolerance.
    for (int i = 0; i < m; ++i)
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j) JP[i][j] += J[i][k] * double(P(k, j));
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j)
            for (int k = 0; k < n; ++k) out[i][j] += JP[i][k] * J[j][k];
    return out;
}

TEST(SlidingWindowAppend, EqualsTheDenseCloneOfTheBodyPose) {
    for (int W = 0; W <= 4; ++W)
        for (int F = 0; F <= 20; ++F) {
            Window w;
            w.fill(W, F, unsigned(100 * W + F));
            const int nav = w.state().getOffsets().navStateSize();
            // N is the index where the features start before the append and where the new pose
            // goes. With W = 2 it is nav + 12, and the features then start at nav + 18.
            const int n = w.state().size(), N = nav + 6 * W;
            std::vector<int> rows;
            for (int i = 0; i < N; ++i) rows.push_back(i);
            // The clone takes entries 9 to 11 first and 3 to 5 second, so truth[N][N + 3] is P(9,
            // 3). Swapping the two halves would fail the comparison.
            for (int s : {9, 10, 11, 3, 4, 5}) rows.push_back(s);
            for (int j = 0; j < 3 * F; ++j) rows.push_back(N + j);
            // Must be computed before the append, which changes the covariance it is read from.
            const Dense truth = selectDense(w.state().P(), n, rows);

            ASSERT_TRUE(w.window.appendIMUState());
            ASSERT_EQ(w.state().size(), n + 6);
            ASSERT_EQ(w.state().numSlidingWindowItems(), W + 1);
            for (int i = 0; i < n + 6; ++i)
                for (int j = 0; j < n + 6; ++j)
                    ASSERT_EQ(double(w.state().P()(i, j)), truth[i][j]) << "W=" << W << " F=" << F << " " << i << ","
                                                                        << j;
        }
}

TEST(SlidingWindowAppend, CopiesTheCurrentPoseIntoTheWindow) {
    Window w;
    w.state().getNavStates().Tsb = V3(1, 2, 3);
    w.state().getNavStates().Rsb = VIO::expRotation(V3(0.1f, 0.2f, 0.3f));
    w.state().setFrameTimestamp(1234);
    ASSERT_TRUE(w.window.appendIMUState());
    const VIO::SlidingWindowItem& item = w.state().getSlidingWindow()[0];
    EXPECT_EQ(item.timestamp, 1234);
    EXPECT_EQ(item.Tsb[2], 3.0f);
    // An off-diagonal entry tells the rotation from its transpose, because (0, 1) and (1, 0) have
    // opposite signs for this rotation.
    EXPECT_EQ(item.Rsb(0, 1), w.state().getNavStates().Rsb(0, 1));
}

TEST(SlidingWindowAppend, RefusesWhenTheCovarianceIsFull) {
    Window w(true);  // 40 navigation states
    const int nav = w.state().getOffsets().navStateSize();
    const int F = (VIO::MAX_STATE_SIZE - nav - 6 * 3) / 3;  // room for exactly three poses less than needed
    w.fill(3, F, 5);
    const int n = w.state().size();
    // The division above rounds down, so at most two entries stay free after three poses and F
    // features, while another pose needs six.
    ASSERT_GT(n + 6, VIO::MAX_STATE_SIZE);
    // A refused append must leave the size, the window and every covariance entry as they were,
    // hence the full copy.
    const VIO::Mnxn before = w.state().P();
    LogCapture log;
    EXPECT_FALSE(w.window.appendIMUState());
    EXPECT_TRUE(log.contains("Sliding window full"));
    EXPECT_EQ(w.state().size(), n);
    EXPECT_EQ(w.state().numSlidingWindowItems(), 3);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) ASSERT_EQ(w.state().P()(i, j), before(i, j));
}

TEST(SlidingWindowDelete, RemovesTheOldestPoseRowsAndColumns) {
    for (int W = 1; W <= 4; ++W)
        for (int F : {0, 1, 7}) {
            Window w;
            w.fill(W, F, unsigned(7 * W + F));
            const int nav = w.state().getOffsets().navStateSize(), n = w.state().size();
            std::vector<int> rows;
            // The oldest pose is the first one after the navigation block, entries nav to nav + 5.
            // With W = 2 and F = 1, the nine entries from nav + 6 on move down to nav.
            for (int i = 0; i < n; ++i)
                if (i < nav || i >= nav + 6) rows.push_back(i);
            const Dense truth = selectDense(w.state().P(), n, rows);
            ASSERT_TRUE(w.window.deleteIMUState());
            ASSERT_EQ(w.state().size(), n - 6);
            for (int i = 0; i < n - 6; ++i)
                for (int j = i; j < n - 6; ++j)
                    ASSERT_EQ(double(w.state().P()(i, j)), truth[i][j]) << W << " " << F << " " << i << "," << j;
        }
}

TEST(SlidingWindowDelete, AppendThenDeleteRestoresTheCovariance) {
    for (int F : {0, 3, 20}) {
        Window w;
        w.fill(0, F, unsigned(F + 1));
        const int n = w.state().size();
        const VIO::Mnxn before = w.state().P();
        // The window starts empty, so the appended pose is also the oldest and the delete removes
        // exactly that one. The features move six entries out and back again.
        ASSERT_TRUE(w.window.appendIMUState());
        ASSERT_TRUE(w.window.deleteIMUState());
        ASSERT_EQ(w.state().size(), n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) ASSERT_EQ(w.state().P()(i, j), before(i, j)) << F << " " << i << "," << j;
    }
}

TEST(SlidingWindowDelete, RefusesAnEmptyWindow) {
    Window w;
    // With no pose in the window, the six entries after the navigation block would not be a
    // pose's, so the size has to stay the same.
    const int n = w.state().size();
    LogCapture log;
    EXPECT_FALSE(w.window.deleteIMUState());
    EXPECT_TRUE(log.contains("Sliding window empty"));
    EXPECT_EQ(w.state().size(), n);
}

TEST(SlidingWindowDisplacement, DistanceAndAngleFromTheNewestPose) {
    const float pi = 3.14159265f;
    struct Case {
        const char* name;
        V3 rotation;  // rotation vector of the current pose relative to the window pose
        V3 move;
        float distance, degrees;
    } cases[] = {
        {"same pose", V3(), V3(), 0.0f, 0.0f},
        {"90 degrees", V3(0, 0, pi / 2), V3(), 0.0f, 90.0f},
        {"180 degrees", V3(pi, 0, 0), V3(), 0.0f, 180.0f},
        {"170 degrees tilted", V3(0.0f, 170.0f / 180.0f * pi, 0.0f), V3(), 0.0f, 170.0f},
        {"moved", V3(0.01f, 0, 0), V3(3, 4, 0), 5.0f, 0.572958f},
    };
    for (const Case& c : cases) {
        Window w;
        // The window pose is neither unrotated nor at the origin, so measuring from the identity
        // instead of from that pose would fail even the "same pose" case.
        const M3x3 R0 = VIO::expRotation(V3(0.3f, -0.2f, 0.5f));
        w.state().getNavStates().Rsb = R0;
        w.state().getNavStates().Tsb = V3(1, 1, 1);
        ASSERT_TRUE(w.window.appendIMUState());
        // The current pose moves only after the append, which leaves the window holding the old
        // one. In the "moved" case the distance is sqrt(9 + 16) = 5 and the angle 0.01 * 180 / pi
        // = 0.572958 degrees.
        w.state().getNavStates().Rsb = M3x3(R0 * VIO::expRotation(c.rotation));
        w.state().getNavStates().Tsb = V3(V3(1, 1, 1) + c.move);
        float d = -1, a = -1;
        w.window.computeDisplacementFromLastKeyframe(d, a);
        EXPECT_NEAR(d, c.distance, 1e-5f) << c.name;
        EXPECT_NEAR(a, c.degrees, 0.02f) << c.name;
    }
}

TEST(SlidingWindowDisplacement, EmptyWindowWarnsAndLeavesTheOutputs) {
    Window w;
    LogCapture log;
    // Arbitrary values that must survive the call, since a caller gets no return value to tell it
    // that nothing was computed.
    float d = 7, a = 8;
    w.window.computeDisplacementFromLastKeyframe(d, a);
    EXPECT_EQ(d, 7);
    EXPECT_EQ(a, 8);
    EXPECT_TRUE(log.contains("Sliding Window is empty, not able to compute displacement!"));
}

TEST(FrameTime, CountsFramesAndIntervals) {
    VIO::FrameTime ft;
    EXPECT_EQ(ft.mFrameIdx, -1);
    // The index goes from -1 to 1 over the next two calls, so the first frame is number 1. That
    // frame is accepted although its time equals the first frame time and its interval is 0.
    ft.setFirstFrameTime(1000);
    EXPECT_TRUE(ft.newFrameUpdate(1000));
    EXPECT_EQ(ft.mFrameIdx, 1);
    EXPECT_EQ(ft.mFrameInterval, 0);
    EXPECT_EQ(ft.mFirstFrameTime, 1000);
    EXPECT_TRUE(ft.newFrameUpdate(34000));
    EXPECT_EQ(ft.mFrameIdx, 2);
    EXPECT_EQ(ft.mFrameInterval, 33000);
    EXPECT_EQ(ft.mFrameTime, 34000);

    LogCapture log;
    EXPECT_FALSE(ft.newFrameUpdate(34000));
    EXPECT_TRUE(log.contains("FrameTime::newFrameUpdate: Time is not increasing."));
    // A refused frame is still counted, and its interval becomes 34000 - 34000 = 0.
    EXPECT_EQ(ft.mFrameIdx, 3);
    EXPECT_EQ(ft.mFrameInterval, 0);

    ft.setFirstFrameTime(99000);
    EXPECT_TRUE(log.contains("!mFirstFrameTimeSet"));
    EXPECT_EQ(ft.mFirstFrameTime, 1000);
    // The second first-frame time is not taken, yet the call still sets the index back to 0.
    EXPECT_EQ(ft.mFrameIdx, 0);

    ft.reset();
    EXPECT_EQ(ft.mFrameIdx, -1);
    EXPECT_FALSE(ft.mFirstFrameTimeSet);
}

} // namespace
