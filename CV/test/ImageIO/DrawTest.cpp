/*
 * Checks the clipping and drawing of lines, squares, circles, digits and strings, mostly by
 * collecting the lit pixels as a set of points and comparing it with a hand-written shape, a
 * geometric rule or a second drawing. Framed surrounds an image with guard pixels, so a count over
 * its whole buffer that exceeds the count inside the image reveals a stray write. Coordinates at
 * the int limits, lines far from the origin and calls that must be refused or logged are covered
 * as well. The last parts check the stops of a colour ramp and that 16-bit drawing matches colour
 * drawing.
 */
#include "AR/CV/Image/Draw.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

using namespace AR::CV;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using AR::Math::Rectangle;
using AR::Math::Vec2I;

namespace {

using Points = std::set<std::pair<int, int>>;

// An image viewed inside a larger buffer with a frame of guard pixels, so
// writes outside the image show up.
struct Framed {
    static constexpr int kFrame = 3;
    Framed(int w, int h) : bufW(w + 2 * kFrame), bufH(h + 2 * kFrame), buffer(size_t(bufW) * bufH, 0) {
        // The view starts kFrame rows down and kFrame columns in and steps by bufW per row. A 10
        // by 6 image sits in a 16 by 12 buffer, its first pixel at 3 * 16 + 3 = 51.
        image.setView(buffer.data() + kFrame * bufW + kFrame, Vec2I(w, h), bufW, h);
    }
    Points set() const {
        Points p;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (buffer[size_t(y + kFrame) * bufW + x + kFrame])
                    p.insert({x, y});
        return p;
    }
    // Counts the frame as well, so it equals set().size() as long as no guard pixel was written.
    size_t total() const {
        size_t n = 0;
        for (unsigned short v : buffer)
            n += v != 0;
        return n;
    }
    // Members are initialized in the order declared here: buffer takes its size from bufW and
    // bufH, so both must stay ahead of it.
    int bufW, bufH;
    std::vector<unsigned short> buffer;
    Image16 image;
};

} // namespace

TEST(ClipLine, CasesAndRandomSegments) {
    // The bounds are minX, maxX, minY, maxY and belong to the rectangle, so a clipped end may land
    // on 9 itself.
    const Rectangle<int> rect(0, 9, 0, 9);
    Vec2I a(-10, 5), b(10, 5);
    ASSERT_TRUE(Draw::clipLine(rect, a, b));
    EXPECT_EQ(a, Vec2I(0, 5));
    EXPECT_EQ(b, Vec2I(9, 5));
    Vec2I c(2, 3), d(7, 8);
    ASSERT_TRUE(Draw::clipLine(rect, c, d));
    EXPECT_EQ(c, Vec2I(2, 3));
    EXPECT_EQ(d, Vec2I(7, 8));
    Vec2I e(-5, 0), f(-1, 9);
    EXPECT_FALSE(Draw::clipLine(rect, e, f));
    // Far outside: no overflow, the ends still land on the border.
    Vec2I g(-2000000000, 5), h(2000000000, 5);
    ASSERT_TRUE(Draw::clipLine(rect, g, h));
    EXPECT_EQ(g, Vec2I(0, 5));
    EXPECT_EQ(h, Vec2I(9, 5));
    // Ends at the corners of the int range: the intersection products pass
    // 64 bits, the ends must still land inside, on the diagonal's pixels.
    const Vec2I kMin(INT_MIN, INT_MIN), kMax(INT_MAX, INT_MAX);
    // Both directions are tried, so that each end gets clipped at the low corner once and at the
    // high corner once.
    for (const auto& ends : {std::make_pair(kMin, kMax), std::make_pair(kMax, kMin)}) {
        Vec2I p = ends.first, q = ends.second;
        ASSERT_TRUE(Draw::clipLine(rect, p, q));
        for (const Vec2I& end : {p, q}) {
            EXPECT_TRUE(end(0) >= 0 && end(0) <= 9 && end(1) >= 0 && end(1) <= 9) << end(0) << "," << end(1);
            EXPECT_LE(std::abs(end(0) - end(1)), 1);
        }
    }

    std::mt19937 rng(3);
    std::uniform_int_distribution<int> coord(-40, 50);
    const Rectangle<int> box(5, 30, -3, 12);
    for (int i = 0; i < 3000; ++i) {
        const Vec2I p0(coord(rng), coord(rng)), p1(coord(rng), coord(rng));
        Vec2I q0 = p0, q1 = p1;
        const bool inside = Draw::clipLine(box, q0, q1);
        // Truth by sampling the segment densely.
        bool sampledInside = false;
        // A sample has to lie a full pixel inside the box, so segments that graze the border,
        // where rounding decides, demand nothing. The test is one-sided: a segment accepted
        // without such a sample still has to pass the checks on its ends below. Segments span at
        // most 90 per axis, so samples are at most 0.045 apart on each axis.
        for (int s = 0; s <= 2000 && !sampledInside; ++s) {
            const double t = s / 2000.0, x = p0(0) + t * (p1(0) - p0(0)), y = p0(1) + t * (p1(1) - p0(1));
            sampledInside = x >= box.minX + 1 && x <= box.maxX - 1 && y >= box.minY + 1 && y <= box.maxY - 1;
        }
        if (sampledInside) {
            ASSERT_TRUE(inside) << i;
        }
        if (!inside)
            continue;
        const double len = std::hypot(p1(0) - p0(0), p1(1) - p0(1));
        for (const Vec2I& q : {q0, q1}) {
            ASSERT_GE(q(0), box.minX);
            ASSERT_LE(q(0), box.maxX);
            ASSERT_GE(q(1), box.minY);
            ASSERT_LE(q(1), box.maxY);
            // Both ends can fall on the same point, and the distance below would then divide by
            // zero.
            if (len > 0) {
                // The cross product of the segment with the vector from q to p0, divided by the
                // segment's length, is the distance of q from the line.
                const double dist =
                    std::fabs((p1(0) - p0(0)) * double(p0(1) - q(1)) - (p0(0) - q(0)) * double(p1(1) - p0(1))) / len;
                ASSERT_LT(dist, 1.0) << i; // on the segment, to the pixel
            }
        }
    }
}

TEST(DrawLine, PixelsOfALineAndNothingOutside) {
    Framed f(10, 6);
    Draw::drawLine(f.image, Vec2I(0, 0), Vec2I(4, 1), (unsigned short)1, false);
    // The ideal heights are 0, 0.25, 0.5, 0.75 and 1; the tie at column 2 goes to the next row.
    EXPECT_EQ(f.set(), (Points{{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}}));

    std::mt19937 rng(11);
    std::uniform_int_distribution<int> inside(0, 5), far(-30, 40);
    for (int i = 0; i < 500; ++i) {
        Framed g(10, 6);
        // p0 has x in 2..7 and the other coordinates lie in 0..5, so both ends are inside the 10
        // by 6 image, as a call with false expects.
        const Vec2I p0(inside(rng) + 2, inside(rng)), p1(inside(rng), inside(rng));
        Draw::drawLine(g.image, p0, p1, (unsigned short)7, false);
        // A line takes one pixel per step along its longer axis: (2, 0) to (5, 1) has 3 + 1 = 4
        // pixels.
        const int n = std::max(std::abs(p1(0) - p0(0)), std::abs(p1(1) - p0(1))) + 1;
        ASSERT_EQ(g.set().size(), size_t(n)) << i;
        ASSERT_TRUE(g.set().count({p0(0), p0(1)}) && g.set().count({p1(0), p1(1)})) << i;
        Framed k(10, 6);
        Draw::drawLine(k.image, Vec2I(far(rng), far(rng)), Vec2I(far(rng), far(rng)), (unsigned short)7, true);
        ASSERT_EQ(k.total(), k.set().size()) << i;
    }
    LogCapture log(Logger::ERROR);
    Framed out(10, 6);
    // With false, ends outside the image are logged, yet the line is still cut to the image: 10
    // pixels are written, the width of one row.
    Draw::drawLine(out.image, Vec2I(-5, 2), Vec2I(20, 2), (unsigned short)1, false);
    EXPECT_TRUE(log.contains("nImage.isInside(nPt0) && nImage.isInside(nPt1)"));
    EXPECT_EQ(out.total(), 10u);
}

// Far from the origin of a tall or wide image a line has the pixels of the same
// line drawn near the origin, shifted: the running coordinate passes 2^15.
TEST(DrawLine, FarFromTheOriginOfALargeImage) {
    struct Case {
        int w, h;
        Vec2I shift;
        Vec2I p0, p1;
    };
    const Case cases[] = {
        {8, 40010, Vec2I(0, 40000), Vec2I(0, 0), Vec2I(7, 3)},  // shallow, runs in y
        {8, 40010, Vec2I(0, 40000), Vec2I(7, 9), Vec2I(0, 2)},  // shallow, falling
        {40010, 8, Vec2I(40000, 0), Vec2I(0, 0), Vec2I(3, 7)},  // steep, runs in x
        {40010, 8, Vec2I(40000, 0), Vec2I(2, 7), Vec2I(0, 0)},  // steep, leaning left
        {8, 40010, Vec2I(0, 32760), Vec2I(0, 0), Vec2I(7, 7)},  // diagonal across 2^15
    };
    for (const Case& c : cases) {
        // All unshifted end points have coordinates from 0 to 9, so this small image holds each
        // reference line whole.
        Framed near(10, 10);
        Draw::drawLine(near.image, c.p0, c.p1, (unsigned short)1, false);
        Points expected;
        for (const auto& p : near.set())
            expected.insert({p.first + c.shift(0), p.second + c.shift(1)});
        Framed far(c.w, c.h);
        Draw::drawLine(far.image, c.p0 + c.shift, c.p1 + c.shift, (unsigned short)1, false);
        EXPECT_EQ(far.set(), expected) << c.p0(0) << "," << c.p0(1) << " " << c.p1(0) << "," << c.p1(1);
        EXPECT_EQ(far.total(), expected.size());
    }
}

TEST(DrawShapes, SquaresCirclesDigitsAndStrings) {
    Image<Pixel24> image(Vec2I(30, 12), Pixel24{{0, 0, 0}});
    const Pixel24 red{{255, 0, 0}};
    // Reads the first channel alone, which is enough because the colour drawn here is pure red.
    auto lit = [&image]() {
        Points p;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.atInternal(x, y).c[0])
                    p.insert({x, y});
        return p;
    };
    auto clear = [&image]() {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                image.atInternal(x, y) = Pixel24{{0, 0, 0}};
    };
    // The outline lies one pixel inside the nominal radius: radius 2 lights the 8 neighbours of
    // the centre, and radius 1 the centre itself.
    ASSERT_TRUE(Draw::drawCircle(image, Vec2I(5, 5), 2, red));
    EXPECT_EQ(lit(), (Points{{4, 4}, {5, 4}, {6, 4}, {4, 5}, {6, 5}, {4, 6}, {5, 6}, {6, 6}}));
    clear();
    // A circle too near the border is refused whole rather than clipped: 1 - 2 is column -1. With
    // no clear() in between, the set compared below would also show pixels left by a refused call.
    EXPECT_FALSE(Draw::drawCircle(image, Vec2I(1, 5), 2, red));
    EXPECT_FALSE(Draw::drawCircle(image, Vec2I(5, 5), 0, red));
    ASSERT_TRUE(Draw::drawCircle(image, Vec2I(5, 5), 1, red));
    EXPECT_EQ(lit(), (Points{{5, 5}}));
    // Radius 3 from its table (heights 2, 2, 2, then 0): the ring two pixels out.
    Image<Pixel24> three(Vec2I(9, 9), Pixel24{{0, 0, 0}});
    ASSERT_TRUE(Draw::drawCircle(three, Vec2I(4, 4), 3, red));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x)
            EXPECT_EQ(three.atInternal(x, y).c[0] != 0, std::max(std::abs(x - 4), std::abs(y - 4)) == 2) << x << "," << y;
    // Larger radii: every outline pixel within one pixel of the true circle, symmetric.
    for (int r : {3, 4, 5, 6}) {
        Image<Pixel24> big(Vec2I(40, 40), Pixel24{{0, 0, 0}});
        ASSERT_TRUE(Draw::drawCircle(big, Vec2I(20, 20), r, red));
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                if (big.atInternal(x, y).c[0]) {
                    EXPECT_NEAR(std::hypot(x - 20, y - 20), r, 1.0) << r;
                    // Column 40 - x mirrors x about the centre 20, and swapping x and y mirrors
                    // about the diagonal; together they imply the other symmetries.
                    EXPECT_TRUE(big.atInternal(40 - x, y).c[0] && big.atInternal(y, x).c[0]) << r;
                }
    }

    clear();
    // The sides lie at 1 - 2 = -1 and 1 + 2 = 3 on both axes. The left and top ones are outside,
    // which leaves column 3 and row 3, cut at 0.
    Draw::drawSquare(image, Vec2I(1, 1), 4, red);
    EXPECT_EQ(lit(), (Points{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 0}, {3, 1}, {3, 2}}));

    // Positions and sizes at the int limits draw nothing and stay in the image.
    clear();
    for (const Vec2I& at : {Vec2I(INT_MAX, INT_MAX), Vec2I(INT_MIN, INT_MIN), Vec2I(INT_MIN, 5), Vec2I(5, INT_MAX)}) {
        Draw::drawSquare(image, at, 10, red);
        Draw::drawNumber(image, 12, at, red);
        Draw::drawString(image, "1-.x", at, red);
    }
    EXPECT_TRUE(lit().empty());
    // A square far larger than the image: only its sides inside are drawn.
    Draw::drawSquare(image, Vec2I(2, 2), INT_MAX, red);
    EXPECT_TRUE(lit().empty());
    // Half of INT_MAX to the left of this centre is column 5, so the left side crosses all 12 rows
    // while the other three sides are far outside.
    Draw::drawSquare(image, Vec2I(INT_MAX / 2 + 5, 3), INT_MAX, red);
    EXPECT_EQ(lit().size(), size_t(image.height()));

    // "-12" at x = 20: the minus at 8, the 1 at 12, the 2 at 16.
    clear();
    Draw::drawString(image, "-12", Vec2I(20, 5), red);
    // The position given is one 4-column step to the right of the last glyph's centre. Glyphs are
    // 3 by 5 around their centre, so the 1 at (12, 5) covers columns 11 to 13 and rows 3 to 7.
    Points expected = {{7, 5}, {8, 5}, {9, 5}};
    const char* glyph1[5] = {"010", "010", "010", "010", "010"};
    const char* glyph2[5] = {"111", "001", "111", "100", "111"};
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 3; ++c) {
            if (glyph1[r][c] == '1')
                expected.insert({11 + c, 3 + r});
            if (glyph2[r][c] == '1')
                expected.insert({15 + c, 3 + r});
        }
    EXPECT_EQ(lit(), expected);
    clear();
    Draw::drawString(image, "a.", Vec2I(12, 5), red);
    // The dot is a single pixel at 12 - 4 = 8. The letter, which is no digit, shows as a ring of 8
    // pixels around (4, 5).
    EXPECT_EQ(lit(), (Points{{3, 4}, {4, 4}, {5, 4}, {3, 5}, {5, 5}, {3, 6}, {4, 6}, {5, 6}, {8, 5}}));
    clear();
    Draw::drawString(image, "", Vec2I(8, 5), red);
    EXPECT_TRUE(lit().empty());

    // Numbers: right-aligned digits; a negative number draws nothing.
    clear();
    Draw::drawNumber(image, 12, Vec2I(20, 5), red);
    Image<Pixel24> twice(Vec2I(30, 12), Pixel24{{0, 0, 0}});
    Draw::drawString(twice, "12", Vec2I(20, 5), red);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 30; ++x)
            EXPECT_EQ(image.atInternal(x, y).c[0], twice.atInternal(x, y).c[0]) << x << "," << y;
    clear();
    LogCapture log(Logger::ERROR);
    Draw::drawNumber(image, -3, Vec2I(20, 5), red);
    EXPECT_TRUE(log.contains("nNumber >= 0"));
    EXPECT_TRUE(lit().empty());
    // The next digit, 4, would be centred at 10 - 12 = -2, left of the image, so the leading
    // digits are dropped and the last ones kept.
    Draw::drawNumber(image, 123456, Vec2I(10, 5), red); // room for (10 - 4 + 3) / 4 = 2 glyphs: 6 and 5
    Image<Pixel24> last2(Vec2I(30, 12), Pixel24{{0, 0, 0}});
    Draw::drawString(last2, "56", Vec2I(10, 5), red);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 30; ++x)
            EXPECT_EQ(image.atInternal(x, y).c[0], last2.atInternal(x, y).c[0]) << x << "," << y;

    Image16 grey(Vec2I(5, 5), 0);
    EXPECT_FALSE(Draw::drawTinyDigit(grey, 10, Vec2I(2, 2), (unsigned short)1));
    // A digit must fit completely: centred on row 3 it needs rows 1 to 5, and the image ends at
    // row 4. The accepted call below fits exactly, in columns 0 to 2 and rows 0 to 4.
    EXPECT_FALSE(Draw::drawTinyDigit(grey, 3, Vec2I(2, 3), (unsigned short)1));
    EXPECT_TRUE(Draw::drawTinyDigit(grey, 8, Vec2I(1, 2), (unsigned short)1));
    // Rows 1 and 3 of the 8 are "101", row 2 is "111".
    EXPECT_EQ(grey.atInternal(0, 1), 1);
    EXPECT_EQ(grey.atInternal(1, 1), 0);
    EXPECT_EQ(grey.atInternal(1, 2), 1);
    EXPECT_EQ(grey.atInternal(1, 3), 0);
}

TEST(ColorJet, Stops) {
    struct Case {
        float v;
        float r, g, b;
    } cases[] = {{-1.0f, 1, 0, 0},   {0.0f, 1, 0, 0},   {0.125f, 1, 0.5f, 0}, {0.25f, 1, 1, 0},
                 {0.5f, 0, 1, 0},    {0.75f, 0, 1, 1},  {1.0f, 0, 0, 1},      {2.0f, 0, 0, 1},
                 {std::nanf(""), 0, 0, 1}};
    // Between stops one channel changes linearly: 0.125 is halfway from red to yellow, so green is
    // 0.5. Values outside 0..1 take the nearer end colour, and NaN takes the colour of 1.
    for (const Case& c : cases) {
        const auto rgb = Color::jet(c.v);
        EXPECT_FLOAT_EQ(rgb(0), c.r) << c.v;
        EXPECT_FLOAT_EQ(rgb(1), c.g) << c.v;
        EXPECT_FLOAT_EQ(rgb(2), c.b) << c.v;
    }
}

namespace {

// The 16-bit instances draw the pixels the colour ones draw, each with the
// whole 16-bit value, and nothing outside the image.
TEST(DrawSixteenBit, StringsDigitsAndLinesAsInColourWithTheWholeValue) {
    const struct {
        const char* text;
        Vec2I at;
    } cases[] = {{"-12", Vec2I(20, 5)}, {"3.x7", Vec2I(26, 6)}, {"90", Vec2I(9, 2)},
                 {"5-", Vec2I(31, 11)}, {".", Vec2I(29, 0)},    {"48x", Vec2I(12, 10)}};
    // The two bytes differ and neither is zero, so a value cut to 8 bits or with its bytes swapped
    // would be noticed.
    const unsigned short value = 0xBEEF;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Image<Pixel24> colour(Vec2I(30, 12), Pixel24{{0, 0, 0}});
        Framed grey(30, 12);
        Draw::drawString(colour, c.text, c.at, Pixel24{{255, 0, 0}});
        Draw::drawString(grey.image, c.text, c.at, value);
        // The line starts left of the image, and the position (31, 11) lies outside too, so
        // clipping has to be switched on.
        Draw::drawLine(colour, Vec2I(-3, c.at(1)), c.at, Pixel24{{255, 0, 0}}, true);
        Draw::drawLine(grey.image, Vec2I(-3, c.at(1)), c.at, value, true);
        Points lit;
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 30; ++x)
                if (colour.atInternal(x, y).c[0]) lit.insert({x, y});
        EXPECT_FALSE(lit.empty());
        EXPECT_EQ(grey.set(), lit);
        EXPECT_EQ(grey.total(), lit.size()) << "nothing outside";
        // set() tells zero from non-zero and nothing more, so the stored values are compared here,
        // at their places inside the frame.
        for (const auto& p : lit)
            EXPECT_EQ(grey.buffer[size_t(p.second + Framed::kFrame) * size_t(grey.bufW) + size_t(p.first) +
                                  Framed::kFrame],
                      value);
    }
}

} // namespace
