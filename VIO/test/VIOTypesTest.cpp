/*
 * Checks the text forms and validity rules of the small value types that carry frame ids, depth
 * estimates, pixel locations and points with covariance. Tables of literal inputs and expected
 * results cover the edges: unset fields, NaN, zero, and the largest float. Where a getter or
 * converter is expected to complain as well as return, a LogCapture opened just before the call
 * shows whether the message was logged.
 */
#include "Common/VIO/VIOTypes.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using VIO::DepthEst;
using VIO::FrameId;

// A negative timestamp or camera prints as "?", while 0 is an ordinary value. Timestamps are in
// nanoseconds, so 12345000000 prints as 12.345s. The trailing space belongs to the text.
TEST(VIOTypes, FrameIdTexts) {
    struct Case {
        ARTimestamp t;
        int cam;
        const char* text;
    } cases[] = {
        {12345000000LL, 0, "Time=12.345s Cam 0 "},
        {-1, -1, "Time? Cam ? "},
        {0, 1, "Time=0.000s Cam 1 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FrameId(c.t, c.cam).to_string(), c.text);
    EXPECT_EQ(FrameId(5, 1), FrameId(5, 1));
    EXPECT_NE(FrameId(5, 1), FrameId(5, 0));
    EXPECT_NE(FrameId(5, 1), FrameId(6, 1));
}

TEST(VIOTypes, DepthEstTexts) {
    DepthEst stereo(2.0f, 0.25f, DepthEst::SET_FROM_STEREO, FrameId(1500000000LL, 1));
    EXPECT_EQ(stereo.to_string(), "Time=1.500s Cam 1 SET_FROM_STEREO depthEstimate=2.000000 m depthStd=0.250000 m ");
    DepthEst unset;
    // Setting only the frame id leaves the source at UNINIT, and then the text omits the depth and
    // its deviation altogether.
    unset.frameId = FrameId(1500000000LL, 1);
    EXPECT_EQ(unset.to_string(), "Time=1.500s Cam 1 UNINIT ");
    // The largest float prints in full (46 characters each), never cut short.
    const float big = std::numeric_limits<float>::max();
    const std::string digits = "340282346638528859811704183484516925440.000000";
    EXPECT_EQ(DepthEst(big, big, DepthEst::SET_FROM_1DEKF, FrameId()).to_string(),
              "Time? Cam ? SET_FROM_1DEKF depthEstimate=" + digits + " m depthStd=" + digits + " m ");

    // The value 6 reaches the converter's fallback, which logs a failed assertion and still
    // returns a string, so the test goes on after it.
    AR::Common::Testing::LogCapture log;
    EXPECT_EQ(DepthEst::to_string(static_cast<DepthEst::DepthEstimateType>(6)), "UNHANDLED ENUM");
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
}

// A valid estimate needs a depth above 0, a deviation above 0 and a source other than UNINIT. The
// rows break one condition at a time, except the first, which is valid.
TEST(VIOTypes, DepthValidityAndReport) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float depth, std;
        DepthEst::DepthEstimateType src;
        bool valid;
    } cases[] = {
        {2.0f, 0.1f, DepthEst::PREDICTED, true},     {0.0f, 0.1f, DepthEst::PREDICTED, false},
        {nan, 0.1f, DepthEst::PREDICTED, false},     {2.0f, 0.0f, DepthEst::PREDICTED, false},
        {2.0f, 0.1f, DepthEst::UNINIT, false},       {-1.0f, 0.1f, DepthEst::SET_FROM_EKF_EST, false},
    };
    for (const Case& c : cases) {
        DepthEst d(c.depth, c.std, c.src, FrameId());
        EXPECT_EQ(d.depthEstValid(), c.valid) << c.depth << " " << c.std;
        // Opened after depthEstValid() has been called, so only what getDepthStd() logs is
        // captured.
        AR::Common::Testing::LogCapture log;
        EXPECT_EQ(d.getDepthStd(), c.std);  // the stored value either way
        EXPECT_EQ(log.contains("!depthEstValid(): "), !c.valid);
        EXPECT_EQ(log.contains("depthEstValid()"), !c.valid);
    }
}

TEST(VIOTypes, LocationsAndMeasurements) {
    struct Case {
        float x, y;
        bool init;
    } cases[] = {
        {0, 0, true}, {-1, -1, false}, {9999.9f, 5, true}, {10000, 5, false}, {5, std::nanf(""), false},
    };
    // The range is open at the top: 9999.9 counts as set and 10000 does not. A NaN in one
    // coordinate is enough to make the location unset.
    for (const Case& c : cases) {
        VIO::V2 v;
        v(0) = c.x;
        v(1) = c.y;
        EXPECT_EQ(VIO::isInit(v), c.init) << c.x << " " << c.y;
    }
    // A frame id alone does not set the point: its variances start infinite and its covariance
    // term zero until a pixel is stored.
    VIO::PointWithCov p(FrameId(7, 0));
    EXPECT_FALSE(p.isInit());
    EXPECT_TRUE(std::isinf(p.cov(0, 0)) && std::isinf(p.cov(1, 1)));
    EXPECT_EQ(p.cov(0, 1), 0.0f);
    p.pix(0) = -1.0f;
    p.pix(1) = 3.0f;
    EXPECT_TRUE(p.isInit());  // only the exact unset pair is unset
}

} // namespace
