/*
 * Draws a replayed run as one picture: the path seen from above and from the side, and below them
 * a panel of error against time. The constructor does the work. It first fits a Frame to the data
 * for each panel and then paints through those frames, so they must be complete before the first
 * drawing call. Frame::at is the one mapping from values to pixels. Afterwards the const methods
 * put values through the stored frames to tell where they lie in the image, and write saves it.
 */
#include "AR/Replay/TrajectoryPlot.h"

#include "AR/CV/Image/Draw.h"
#include "AR/CV/Image/Font.h"
#include "AR/CV/Image/ImageIO.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace AR {
namespace Replay {

namespace {

using CV::Pixel24;
using CV::PixelPos;

constexpr Pixel24 rgb(unsigned char r, unsigned char g, unsigned char b) { return Pixel24{{r, g, b}}; }

const Pixel24 kWhite = rgb(255, 255, 255);
const Pixel24 kInk = rgb(40, 40, 40);
const Pixel24 kGrid = rgb(225, 225, 225);

// The font is built on the first call and shared by later ones, for measuring as well as drawing.
const CV::Font& font() {
    static const CV::Font f;
    return f;
}

// 1, 2 or 5 times a power of ten, near range / 5.
double tickStep(double range) {
    // The range must be above zero, since its logarithm is taken. A range of 2.2 gives raw 0.44,
    // power 0.1 and m 4.4, hence a step of 0.5.
    const double raw = range / 5.0;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double m = raw / power;
    return power * (m < 1.5 ? 1.0 : m < 3.5 ? 2.0 : m < 7.5 ? 5.0 : 10.0);
}

// Prints a tick value with as many decimals as its step needs: none for a step of 2, one for 0.5,
// two for 0.02.
std::string number(double v, double step) {
    char t[32];
    // The small subtraction keeps rounding noise in the logarithm from adding a decimal to exact
    // powers of ten such as 0.01.
    const int decimals = step >= 1.0 ? 0 : int(std::ceil(-std::log10(step) - 1e-9));
    // Index times step can miss zero by a tiny amount, which would print as "-0.0"; such values
    // are set to plain zero.
    std::snprintf(t, sizeof t, "%.*f", decimals, std::fabs(v) < step * 1e-6 ? 0.0 : v);
    return t;
}

// Stamps further apart than five typical steps are a break in the curve.
int64_t breakGap(const std::vector<PlotPoint>& points) {
    if (points.size() < 2)
        return 0;
    std::vector<int64_t> steps;
    for (size_t i = 1; i < points.size(); ++i)
        steps.push_back(points[i].tNs - points[i - 1].tNs);
    // The median, unlike the mean, is hardly moved by the breaks themselves. Steps of 33, 33, 33
    // and 401 ms give 33, so the limit is 165 ms and the last step counts as a break. The minimum
    // of 1 ns keeps the limit positive when most stamps are equal.
    std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
    return 5 * std::max<int64_t>(steps[steps.size() / 2], 1);
}

} // namespace

const Pixel24 TrajectoryPlot::kEstimateColour = rgb(31, 119, 180);
const Pixel24 TrajectoryPlot::kTruthColour = rgb(150, 150, 150);
const Pixel24 TrajectoryPlot::kLostColour = rgb(214, 39, 40);
const Pixel24 TrajectoryPlot::kLowQualityColour = rgb(255, 127, 14);
const Pixel24 TrajectoryPlot::kErrorColour = rgb(31, 119, 180);

// Values grow upwards while pixel rows grow downwards, so minV lands on the bottom edge, top +
// height. Both far edges belong to the frame.
PixelPos TrajectoryPlot::Frame::at(double u, double v) const {
    const double x = double(left) + (u - minU) * scaleU;
    const double y = double(top + height) - (v - minV) * scaleV;
    // Clamping happens in double, before rounding, so that a far-off value ends on the frame's
    // edge instead of overflowing the integer.
    const auto clampTo = [](double a, int lo, int hi) { return int(std::lround(std::min(std::max(a, double(lo)), double(hi)))); };
    return PixelPos(clampTo(x, left, left + width), clampTo(y, top, top + height));
}

TrajectoryPlot::TrajectoryPlot(const PlotInput& input)
    : mImage(Math::Vec2I(kWidth, kHeight), kWhite), mStartNs(input.startNs) {
    // Both views fit the same points, each at one scale for both of its axes.
    const auto fit = [&](int axisV, int left) {
        Frame f;
        f.left = left;
        f.top = 60;
        f.width = 510;
        f.height = 500;
        // Starting limits are inverted, so the first point replaces both; if they are still
        // inverted after the loop, there were no points and the view is centred on zero.
        double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        for (const auto* list : {&input.estimate, &input.truth})
            for (const PlotPoint& q : *list) {
                const double uv[2] = {q.p[0], q.p[axisV]};
                for (int i = 0; i < 2; ++i) {
                    lo[i] = std::min(lo[i], uv[i]);
                    hi[i] = std::max(hi[i], uv[i]);
                }
            }
        if (lo[0] > hi[0])
            lo[0] = lo[1] = hi[0] = hi[1] = 0.0;
        // A still trajectory still gets 10 cm of view.
        const double range[2] = {std::max(hi[0] - lo[0], 0.1) * 1.1, std::max(hi[1] - lo[1], 0.1) * 1.1};
        // The tighter axis decides the scale. For points spanning 2 m by 1 m the candidates are
        // 510 / 2.2 = 232 and 500 / 1.1 = 455 pixels per metre; 232 wins, and the vertical axis
        // then shows about 2.16 m.
        const double scale = std::min(double(f.width) / range[0], double(f.height) / range[1]);
        f.scaleU = f.scaleV = scale;
        // The origin is set half a frame below the middle of the data, so that the spare room of
        // the looser axis is split evenly between both sides.
        f.minU = 0.5 * (lo[0] + hi[0]) - 0.5 * double(f.width) / scale;
        f.minV = 0.5 * (lo[1] + hi[1]) - 0.5 * double(f.height) / scale;
        return f;
    };
    mTop = fit(1, 80);
    mSide = fit(2, 660);
    // The panel runs from the left edge of the first view to the right edge of the second, 80 to
    // 1170.
    mError.left = 80;
    mError.top = 650;
    mError.width = 1090;
    mError.height = 190;
    // At least a millisecond, so that a run with equal start and end stamps does not divide by
    // zero.
    const double duration = std::max(double(input.endNs - input.startNs) * 1e-9, 1e-3);
    mError.minU = 0.0;
    mError.scaleU = double(mError.width) / duration;
    // Errors in mm: figures a person reads at a glance.
    double maxError = 0.0;
    for (const PlotPoint& e : input.error)
        maxError = std::max(maxError, 1e3 * e.p[0]);
    mError.minV = 0.0;
    // The largest error keeps a tenth of headroom: 20 mm gives a 22 mm axis, about 8.6 pixels per
    // mm. With no error at all the axis spans 0.1 mm.
    mError.scaleV = double(mError.height) / std::max(maxError * 1.1, 0.1);

    text(80, 12, kInk, input.title);
    drawView(mTop, 1, "from above (x-y)", input);
    drawView(mSide, 2, "from the side (x-z)", input);
    drawErrorPanel(input);
}

void TrajectoryPlot::text(int x, int y, const Pixel24& colour, const std::string& s) {
    font().draw(mImage, x, y, colour, s.c_str());
}

void TrajectoryPlot::drawAxes(const Frame& f, const char* uName, const char* vName) {
    const Math::Rectangle<int> box(f.left, f.left + f.width, f.top, f.top + f.height);
    // Grid and tick labels first, so that the curves lie over them.
    const double uRange = double(f.width) / f.scaleU, vRange = double(f.height) / f.scaleV;
    const double us = tickStep(uRange), vs = tickStep(vRange);
    // Ticks by index, as many as fit: far from the origin a step can be below
    // the coordinates' resolution, where adding it would change nothing.
    const auto ticks = [](double range, double step) {
        // One more than the whole steps that fit, at most 101; a range that is not finite relative
        // to its step gets no ticks.
        const double n = range / step;
        return std::isfinite(n) ? int(std::min(n, 100.0)) + 1 : 0;
    };
    // The first tick is the first multiple of the step at or above the frame's minimum: from -1.1
    // with step 0.5 that is -1.0.
    const double u0 = std::ceil(f.minU / us) * us, v0 = std::ceil(f.minV / vs) * vs;
    for (int i = 0, n = ticks(uRange, us); i < n; ++i) {
        const double u = u0 + double(i) * us;
        // The count allows for a tick on both ends. With range 2.2, step 0.5 and minimum 0.05 it
        // is five, but the fifth tick, 2.5, lies beyond 2.25; without this check it would be
        // clamped onto the edge with a wrong label.
        if (u > f.minU + uRange)
            break;
        const int x = f.at(u, f.minV)(0);
        CV::Draw::drawLine(mImage, PixelPos(x, f.top), PixelPos(x, f.top + f.height), kGrid, true);
        const std::string label = number(u, us);
        text(x - font().getTextWidth(label.c_str()) / 2, f.top + f.height + 4, kInk, label);
    }
    for (int i = 0, n = ticks(vRange, vs); i < n; ++i) {
        const double v = v0 + double(i) * vs;
        if (v > f.minV + vRange)
            break;
        const int y = f.at(f.minU, v)(1);
        CV::Draw::drawLine(mImage, PixelPos(f.left, y), PixelPos(f.left + f.width, y), kGrid, true);
        const std::string label = number(v, vs);
        text(f.left - 6 - font().getTextWidth(label.c_str()), y - 8, kInk, label);
    }
    const PixelPos corners[4] = {PixelPos(box.minX, box.minY), PixelPos(box.maxX, box.minY),
                                 PixelPos(box.maxX, box.maxY), PixelPos(box.minX, box.maxY)};
    // The border comes after the grid, so that a tick on the frame's edge does not paint over it.
    for (int i = 0; i < 4; ++i)
        CV::Draw::drawLine(mImage, corners[i], corners[(i + 1) % 4], kInk, true);
    text(f.left + f.width - font().getTextWidth(uName), f.top + f.height + 22, kInk, uName);
    text(f.left - 70, f.top - 20, kInk, vName);
}

// axisV picks the coordinate drawn upwards, 1 for y and 2 for z, and must match the one the frame
// was fitted to.
void TrajectoryPlot::drawView(const Frame& f, int axisV, const char* name, const PlotInput& input) {
    drawAxes(f, "x [m]", axisV == 1 ? "y [m]" : "z [m]");
    text(f.left + 4, f.top - 20, kInk, name);
    const auto curve = [&](const std::vector<PlotPoint>& points, const Pixel24& colour) {
        const int64_t gap = breakGap(points);
        for (size_t i = 0; i < points.size(); ++i) {
            const PixelPos a = f.at(points[i].p[0], points[i].p[axisV]);
            // The first point and a point after a break start from themselves, so even a lone pose
            // leaves a dot.
            const bool joined = i > 0 && points[i].tNs - points[i - 1].tNs <= gap;
            const PixelPos b = joined ? f.at(points[i - 1].p[0], points[i - 1].p[axisV]) : a;
            // Two pixels wide.
            for (const PixelPos& d : {PixelPos(0, 0), PixelPos(1, 0), PixelPos(0, 1), PixelPos(1, 1)})
                CV::Draw::drawLine(mImage, PixelPos(b(0) + d(0), b(1) + d(1)), PixelPos(a(0) + d(0), a(1) + d(1)),
                                   colour, true);
        }
    };
    // Truth goes first, so that the estimate stays visible where the two coincide.
    curve(input.truth, kTruthColour);
    curve(input.estimate, kEstimateColour);
    // Legend, top left inside the view.
    int y = f.top + 8;
    // Each entry moves y down, so the calls stack in order.
    const auto entry = [&](const Pixel24& colour, const char* label) {
        for (int d = 0; d < 2; ++d)
            CV::Draw::drawLine(mImage, PixelPos(f.left + 10, y + 8 + d), PixelPos(f.left + 34, y + 8 + d), colour,
                               true);
        text(f.left + 40, y, kInk, label);
        y += 18;
    };
    entry(kEstimateColour, "estimate");
    if (!input.truth.empty())
        entry(kTruthColour, "ground truth");
}

void TrajectoryPlot::drawErrorPanel(const PlotInput& input) {
    const Frame& f = mError;
    const bool withTruth = !input.truth.empty();
    text(f.left + 4, f.top - 20, kInk,
         withTruth ? "position error over time" : "tracking over time (no ground truth, so no error)");
    if (withTruth) {
        drawAxes(f, "t [s]", "error [mm]");
        const int64_t gap = breakGap(input.error);
        for (size_t i = 0; i < input.error.size(); ++i) {
            const double t = double(input.error[i].tNs - input.startNs) * 1e-9;
            const PixelPos a = f.at(t, 1e3 * input.error[i].p[0]);
            // Joined by the same rule as the paths, but with a limit taken from the error stamps,
            // whose spacing may differ.
            const bool joined = i > 0 && input.error[i].tNs - input.error[i - 1].tNs <= gap;
            const PixelPos b =
                joined ? f.at(double(input.error[i - 1].tNs - input.startNs) * 1e-9, 1e3 * input.error[i - 1].p[0]) : a;
            CV::Draw::drawLine(mImage, b, a, kErrorColour, true);
            CV::Draw::drawLine(mImage, PixelPos(b(0), b(1) + 1), PixelPos(a(0), a(1) + 1), kErrorColour, true);
        }
    } else {
        // Without errors the vertical axis is simply set to run from 0 to 1. The time scale is
        // left alone, so the marks below, placed through f, still fit the grid.
        Frame noValues = f;
        noValues.scaleV = double(f.height);
        drawAxes(noValues, "t [s]", "");
    }
    // Marks in a strip along the bottom of the panel.
    const auto marks = [&](const std::vector<int64_t>& stamps, const Pixel24& colour) {
        for (int64_t t : stamps) {
            // Stamps outside the run are clamped to the panel's left or right edge.
            const int x = f.at(double(t - input.startNs) * 1e-9, 0.0)(0);
            CV::Draw::drawLine(mImage, PixelPos(x, f.top + f.height - 14), PixelPos(x, f.top + f.height - 1), colour,
                               true);
        }
    };
    marks(input.lowQuality, kLowQualityColour);
    // Drawn last, so a lost mark covers a low quality mark in the same pixel column.
    marks(input.lost, kLostColour);
    int x = f.left + f.width - 330;
    // Each entry moves x on by the width of its label, so the next one starts clear of it.
    const auto entry = [&](const Pixel24& colour, const char* label) {
        for (int d = 0; d < 2; ++d)
            CV::Draw::drawLine(mImage, PixelPos(x + d, f.top + 6), PixelPos(x + d, f.top + 20), colour, true);
        text(x + 8, f.top + 5, kInk, label);
        x += 12 + font().getTextWidth(label) + 16;
    };
    entry(kLostColour, "tracking lost");
    entry(kLowQualityColour, "low pose quality");
}

CV::PixelPos TrajectoryPlot::topView(const SceneGen::Vec3& p) const { return mTop.at(p[0], p[1]); }

CV::PixelPos TrajectoryPlot::sideView(const SceneGen::Vec3& p) const { return mSide.at(p[0], p[2]); }

// Takes the error in metres and converts it to the millimetres and seconds since the start that
// the curve is drawn in: 0.005 m two seconds in becomes (2.0, 5.0).
CV::PixelPos TrajectoryPlot::errorPanel(int64_t tNs, double metres) const {
    return mError.at(double(tNs - mStartNs) * 1e-9, 1e3 * metres);
}

// On failure error names the path; on success it is left untouched.
bool TrajectoryPlot::write(const std::string& path, std::string& error) const {
    if (!CV::ImageIO::writePNG(Common::Path(path), mImage)) {
        error = "cannot write the plot " + path;
        return false;
    }
    return true;
}

} // namespace Replay
} // namespace AR
