#include "Tracker3_5/ImagePoseHistory.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using VIO::ImagePoseHistory;
using VIO::SE3Pose;
using V6 = AR::Math::Vector<float, 6>;

constexpr int64_t kFrameNs = 50000000;  // 20 Hz

float distance(const SE3Pose& a, const SE3Pose& b) {
    const V6 d = SE3Pose::ln(a * b.inverse());
    float s = 0.0f;
    for (int i = 0; i < 6; ++i) s += d[i] * d[i];
    return std::sqrt(s);
}

V6 twist(float a, float b, float c, float d, float e, float f) {
    V6 v;
    v[0] = a, v[1] = b, v[2] = c, v[3] = d, v[4] = e, v[5] = f;
    return v;
}

// A rig moving at a constant twist xi (per second) from T0: T(t) = exp(t xi) T0.
struct ConstantMotion {
    V6 xi = twist(0.4f, -0.1f, 0.2f, 0.5f, -0.3f, 0.8f);
    SE3Pose start = SE3Pose::exp(twist(0.3f, -0.2f, 1.1f, 0.2f, -0.4f, 0.1f));
    SE3Pose at(int64_t t) const {
        V6 v = xi;
        for (int i = 0; i < 6; ++i) v[i] *= float(double(t) * 1e-9);
        return SE3Pose::exp(v) * start;
    }
};

TEST(ImagePoseHistory, ConstantMotionIsCarriedOnExactly) {
    const ConstantMotion m;
    ImagePoseHistory h;
    h.add(m.at(0), 0);
    h.add(m.at(kFrameNs), kFrameNs);
    // One and two frames ahead, and between frames.
    for (const int64_t t : {2 * kFrameNs, 3 * kFrameNs, kFrameNs + kFrameNs / 3}) {
        SCOPED_TRACE(t);
        const std::optional<SE3Pose> p = h.predict(t, 4 * kFrameNs);
        ASSERT_TRUE(p.has_value());
        EXPECT_LT(distance(*p, m.at(t)), 1e-5f);
        // Not the last pose: the motion matters at this speed.
        EXPECT_GT(distance(m.at(kFrameNs), m.at(t)), 1e-2f);
    }
    EXPECT_EQ(h.lastTime(), kFrameNs);
}

TEST(ImagePoseHistory, OnePoseOrTwoFarApartPredictTheLast) {
    const ConstantMotion m;
    ImagePoseHistory h;
    EXPECT_FALSE(h.predict(0, kFrameNs).has_value());
    EXPECT_EQ(h.lastTime(), -1);
    h.add(m.at(0), 0);
    ASSERT_TRUE(h.predict(kFrameNs, 2 * kFrameNs).has_value());
    EXPECT_LT(distance(*h.predict(kFrameNs, 2 * kFrameNs), m.at(0)), 1e-6f);
    // The second pose comes after a gap longer than the age allowed.
    h.add(m.at(5 * kFrameNs), 5 * kFrameNs);
    ASSERT_TRUE(h.predict(6 * kFrameNs, 2 * kFrameNs).has_value());
    EXPECT_LT(distance(*h.predict(6 * kFrameNs, 2 * kFrameNs), m.at(5 * kFrameNs)), 1e-6f);
}

TEST(ImagePoseHistory, AStaleOrEarlierTimeGivesNoPrediction) {
    const ConstantMotion m;
    ImagePoseHistory h;
    h.add(m.at(0), 0);
    h.add(m.at(kFrameNs), kFrameNs);
    EXPECT_FALSE(h.predict(4 * kFrameNs, 2 * kFrameNs).has_value());
    EXPECT_TRUE(h.predict(3 * kFrameNs, 2 * kFrameNs).has_value());
    EXPECT_FALSE(h.predict(kFrameNs - 1, 2 * kFrameNs).has_value());
    h.clear();
    EXPECT_FALSE(h.predict(kFrameNs, 2 * kFrameNs).has_value());
    EXPECT_EQ(h.lastTime(), -1);
}

TEST(ImagePoseHistory, ATimeNotAfterTheLastStartsAgain) {
    const ConstantMotion m;
    ImagePoseHistory h;
    h.add(m.at(0), 0);
    h.add(m.at(kFrameNs), kFrameNs);
    // Tracking started again on an earlier clock: the old motion is not carried on.
    h.add(m.at(0), kFrameNs);
    const std::optional<SE3Pose> p = h.predict(2 * kFrameNs, 4 * kFrameNs);
    ASSERT_TRUE(p.has_value());
    EXPECT_LT(distance(*p, m.at(0)), 1e-6f);
}

} // namespace
