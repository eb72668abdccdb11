#include "AR/Replay/TrajectoryPlot.h"

#include "AR/CV/Image/ImageIO.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::CV::Pixel24;
using AR::Replay::PlotInput;
using AR::Replay::PlotPoint;
using AR::Replay::TrajectoryPlot;
using AR::SceneGen::Vec3;

bool same(const Pixel24& a, const Pixel24& b) { return a.c[0] == b.c[0] && a.c[1] == b.c[1] && a.c[2] == b.c[2]; }

Pixel24 at(const AR::CV::Image<Pixel24>& image, const AR::CV::PixelPos& p) {
    return image.pixels()[size_t(p(1)) * image.bufferSize()(0) + size_t(p(0))];
}

// A circle of radius 0.5 m in x-y at 1.5 m height with a 0.2 m bump in z, 10 s, 20 Hz.
std::vector<PlotPoint> circle(const Vec3& offset) {
    std::vector<PlotPoint> points;
    for (int k = 0; k <= 200; ++k) {
        const double a = 2.0 * M_PI * double(k) / 200.0;
        points.push_back({int64_t(k) * 50000000, Vec3(0.5 * std::cos(a), 0.5 * std::sin(a), 1.5 + 0.2 * std::sin(2 * a)) + offset});
    }
    return points;
}

PlotInput input(const Vec3& estimateOffset) {
    PlotInput in;
    in.title = "test";
    in.truth = circle(Vec3(0, 0, 0));
    in.estimate = circle(estimateOffset);
    for (const PlotPoint& p : in.estimate)
        in.error.push_back({p.tNs, Vec3(AR::Math::length(estimateOffset), 0, 0)});
    in.lost = {2000000000};
    in.lowQuality = {4000000000};
    in.startNs = 0;
    in.endNs = 10000000000;
    return in;
}

// Where estimate and truth coincide, the estimate (drawn last) lies on the
// truth's path in both views; where it is off by 20 cm, the truth shows.
TEST(TrajectoryPlot, CurvesLieOnTheirPointsAndCoincideWhereTheyShould) {
    for (const bool offset : {false, true}) {
        SCOPED_TRACE(offset ? "estimate off by 20 cm in y" : "estimate on the truth");
        const PlotInput in = input(offset ? Vec3(0, 0.2, 0) : Vec3(0, 0, 0));
        const TrajectoryPlot plot(in);
        const auto& image = plot.image();
        ASSERT_EQ(image.width(), TrajectoryPlot::kWidth);
        ASSERT_EQ(image.height(), TrajectoryPlot::kHeight);
        for (size_t k = 0; k < in.truth.size(); k += 10) {
            EXPECT_TRUE(same(at(image, plot.topView(in.estimate[k].p)), TrajectoryPlot::kEstimateColour)) << k;
            EXPECT_TRUE(same(at(image, plot.sideView(in.estimate[k].p)), TrajectoryPlot::kEstimateColour)) << k;
            if (offset) {
                // Off the estimate's path, in the top view the truth's own colour (where no
                // estimate crosses it); from the side, y does not show: both coincide.
                const AR::CV::PixelPos t = plot.topView(in.truth[k].p);
                const bool crossed = same(at(image, t), TrajectoryPlot::kEstimateColour);
                EXPECT_TRUE(crossed || same(at(image, t), TrajectoryPlot::kTruthColour)) << k;
                EXPECT_TRUE(same(at(image, plot.sideView(in.truth[k].p)), TrajectoryPlot::kEstimateColour)) << k;
            }
        }
        // One scale for both axes: 1 m across is as many pixels as 1 m up.
        const AR::CV::PixelPos o = plot.topView(Vec3(0, 0, 0)), x = plot.topView(Vec3(0.5, 0, 0)),
                               y = plot.topView(Vec3(0, 0.5, 0));
        EXPECT_NEAR(x(0) - o(0), o(1) - y(1), 1);
        EXPECT_GT(x(0) - o(0), 100) << "the circle fills the view";
        // East is right, north and up are up.
        EXPECT_LT(plot.topView(Vec3(0, 0.5, 0))(1), plot.topView(Vec3(0, -0.5, 0))(1));
        EXPECT_LT(plot.sideView(Vec3(0, 0, 1.7))(1), plot.sideView(Vec3(0, 0, 1.3))(1));
        EXPECT_LT(plot.sideView(Vec3(-0.5, 0, 1.5))(0), plot.sideView(Vec3(0.5, 0, 1.5))(0));
        // The error curve and the marks.
        const double e = offset ? 0.2 : 0.0;
        EXPECT_TRUE(same(at(image, plot.errorPanel(5000000000, e)), TrajectoryPlot::kErrorColour));
        const AR::CV::PixelPos lost = plot.errorPanel(2000000000, 0.0), low = plot.errorPanel(4000000000, 0.0);
        EXPECT_TRUE(same(at(image, AR::CV::PixelPos(lost(0), lost(1) - 5)), TrajectoryPlot::kLostColour));
        EXPECT_TRUE(same(at(image, AR::CV::PixelPos(low(0), low(1) - 5)), TrajectoryPlot::kLowQualityColour));
    }
}

TEST(TrajectoryPlot, WithoutTruthTheEstimateStandsAlone) {
    PlotInput in = input(Vec3(0, 0, 0));
    in.truth.clear();
    in.error.clear();
    const TrajectoryPlot plot(in);
    for (size_t k = 0; k < in.estimate.size(); k += 20)
        EXPECT_TRUE(same(at(plot.image(), plot.topView(in.estimate[k].p)), TrajectoryPlot::kEstimateColour));
    size_t truthPixels = 0;
    const auto& image = plot.image();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            truthPixels += same(image.pixels()[size_t(y) * image.bufferSize()(0) + size_t(x)], TrajectoryPlot::kTruthColour);
    EXPECT_EQ(truthPixels, 0u);
}

// A tracker that ran away to where a grid step is below the coordinates'
// resolution still gets its picture (a few grid lines, not an endless loop).
TEST(TrajectoryPlot, FarAwayEstimateIsDrawn) {
    for (const double far : {1e9, 1e17, -1e300}) {
        SCOPED_TRACE(far);
        PlotInput in = input(Vec3(0, 0, 0));
        in.truth.clear();
        in.error.clear();
        for (PlotPoint& p : in.estimate)
            p.p = Vec3(far, -far, far);
        const TrajectoryPlot plot(in);
        EXPECT_TRUE(same(at(plot.image(), plot.topView(in.estimate[0].p)), TrajectoryPlot::kEstimateColour));
        EXPECT_TRUE(same(at(plot.image(), plot.sideView(in.estimate[0].p)), TrajectoryPlot::kEstimateColour));
    }
}

TEST(TrajectoryPlot, WritesAPngThatDecodes) {
    AR::Common::Testing::TempDir dir;
    const TrajectoryPlot plot(input(Vec3(0, 0, 0)));
    std::string error;
    ASSERT_TRUE(plot.write(dir.file("plot.png"), error)) << error;
    AR::CV::Image<Pixel24> back;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(dir.file("plot.png")), back, 1));
    ASSERT_EQ(back.width(), TrajectoryPlot::kWidth);
    ASSERT_EQ(back.height(), TrajectoryPlot::kHeight);
    for (int y = 0; y < back.height(); y += 7)
        for (int x = 0; x < back.width(); x += 7)
            ASSERT_TRUE(same(back.pixels()[size_t(y) * back.bufferSize()(0) + size_t(x)],
                             plot.image().pixels()[size_t(y) * plot.image().bufferSize()(0) + size_t(x)]))
                << x << "," << y;
    EXPECT_FALSE(plot.write(dir.file("no-such-folder/plot.png"), error));
    EXPECT_NE(error.find("no-such-folder/plot.png"), std::string::npos);
}

} // namespace
