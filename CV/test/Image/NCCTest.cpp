/*
 * Checks 8 x 8 patch extraction, patch scores, the summed tables behind the search, and the search
 * itself. Patches are cut from random images where one exact match is wanted, and from a smooth
 * function where neighbours must correlate or a fractional shift must be recovered. The search has
 * three paths, which runPath puts behind one interface so that the same cases run on all of them.
 * A score is a correlation scaled to 128; -129 and -127 are returned as codes when no search
 * result is given.
 */
#include "AR/CV/Image/NCC.h"
#include "AR/CV/Image/NCCPatch8x8.h"

#include <rapvis_cv.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AR::CV::Image8;
using AR::CV::NCC;
using AR::CV::NCCPatch8x8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using Fx = AR::Math::Fx32_T<16>;

Image8 randomImage(int w, int h, unsigned seed) {
    Image8 im(Vec2I(w, h), 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(rng() & 255);
    return im;
}

// The two waves add at most 100 to either side of 128, so the values stay between 28 and 228 and
// never clip when stored in a byte.
double smooth(double x, double y) {
    return 128 + 60 * std::sin(x / 3.1) * std::cos(y / 2.7) + 40 * std::sin((x + 0.7 * y) / 4.3);
}

// Pixel (x, y) shows the function at (x + sx, y + sy). A patch cut from the shifted image at (30,
// 30) therefore matches the unshifted one at (30 + sx, 30 + sy).
Image8 smoothImage(int w, int h, double sx = 0, double sy = 0) {
    Image8 im(Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.atInternal(x, y) = static_cast<unsigned char>(std::lround(smooth(x + sx, y + sy)));
    return im;
}

// The NCC of two patches in double precision, times 128.
double referenceNcc(const NCCPatch8x8& a, const NCCPatch8x8& b) {
    double ma = 0, mb = 0;
    for (int i = 0; i < 64; ++i) {
        ma += a.getPixels()[i] / 64.0;
        mb += b.getPixels()[i] / 64.0;
    }
    double c = 0, va = 0, vb = 0;
    for (int i = 0; i < 64; ++i) {
        const double da = a.getPixels()[i] - ma, db = b.getPixels()[i] - mb;
        c += da * db;
        va += da * da;
        vb += db * db;
    }
    return 128 * c / std::sqrt(va * vb);
}

TEST(NCCPatch, ExtractionBounds) {
    Image8 im = randomImage(20, 16, 1);
    NCCPatch8x8 p;
    // The patch starts four pixels left of and above the given centre, so centre (4, 4) covers
    // columns and rows 0 to 7.
    ASSERT_TRUE(p.extractFromImage(im, 4, 4));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c)
            EXPECT_EQ(p.getPixels()[8 * r + c], im.atInternal(c, r));
    unsigned char before[64];
    std::memcpy(before, p.getPixels(), 64);
    // Centre column 3 would start at -1. On the far side the last accepted centre is size minus 5,
    // that is 15 and 11 for this 20 x 16 image; 16 and 12 are refused. A refusal must leave the
    // old patch pixels as they were.
    const unsigned bad[][2] = {{3, 4}, {16, 4}, {4, 12}};
    for (const auto& b : bad) {
        EXPECT_FALSE(p.extractFromImage(im, b[0], b[1]));
        EXPECT_EQ(std::memcmp(before, p.getPixels(), 64), 0);
    }
    EXPECT_TRUE(p.extractFromImage(im, 15, 11));

    // Columns -4 to 3 wrap to 16 to 19 and then 0 to 3. The first patch row is image row 6 - 4 =
    // 2.
    ASSERT_TRUE(p.extractFromImageWrappedX(im, 0, 6));
    const int cols0[8] = {16, 17, 18, 19, 0, 1, 2, 3};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(p.getPixels()[c], im.atInternal(cols0[c], 2));
    ASSERT_TRUE(p.extractFromImageWrappedX(im, 18, 6));
    const int cols1[8] = {14, 15, 16, 17, 18, 19, 0, 1};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(p.getPixels()[8 * 7 + c], im.atInternal(cols1[c], 9));
    // Only the neighbours wrap: the centre column itself must lie inside the image, and rows do
    // not wrap, so centre row 3 fails.
    EXPECT_FALSE(p.extractFromImageWrappedX(im, 20, 6));
    EXPECT_FALSE(p.extractFromImageWrappedX(im, 5, 3));
}

TEST(NCCPatch, BlurredExtraction) {
    Image8 flat(Vec2I(16, 16), 77);
    NCCPatch8x8 p;
    ASSERT_TRUE(p.extractFromImageBlurred(flat, 8, 8));
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(p.getPixels()[i], 77);
    Image8 dot(Vec2I(16, 16), 0);
    // A multiple of 16, the sum of the blur weights, so that each expected value is exact: the
    // centre is 10 * 2 * 2 = 40, a corner 10.
    dot.atInternal(7, 6) = 16 * 10;
    ASSERT_TRUE(p.extractFromImageBlurred(dot, 8, 8)); // patch origin at (4, 4)
    const int k[3] = {1, 2, 1};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            // Patch row r shows image row r + 4 and the dot is in row 6, so this is the distance
            // from the dot; columns work the same way with 7.
            const int dy = r + 4 - 6, dx = c + 4 - 7;
            const int expected = (std::abs(dx) <= 1 && std::abs(dy) <= 1) ? 10 * k[dx + 1] * k[dy + 1] : 0;
            EXPECT_EQ(p.getPixels()[8 * r + c], expected) << r << "," << c;
        }
    // The blur reads one more pixel on each side. Centre column 4 would need column -1, and centre
    // row 11, accepted by the plain extraction at this height, is refused here.
    EXPECT_FALSE(p.extractFromImageBlurred(dot, 4, 8));
    EXPECT_FALSE(p.extractFromImageBlurred(dot, 8, 11));
}

TEST(NCCPatch, MatchScoresAgainstDoublePrecision) {
    Image8 im = randomImage(64, 64, 2);
    NCCPatch8x8 a, b, flat, neg;
    unsigned char f[64], n[64];
    ASSERT_TRUE(a.extractFromImage(im, 10, 10));
    for (int i = 0; i < 64; ++i) {
        f[i] = 90;
        // Inverting the pixels flips the sign of each deviation from the mean, so the correlation
        // is -1 and the score close to -128.
        n[i] = static_cast<unsigned char>(255 - a.getPixels()[i]);
    }
    flat.setPixels(f);
    neg.setPixels(n);
    // A patch without contrast has no defined correlation; the score is 0, even against itself.
    EXPECT_EQ(a.matchNCC(flat), 0);
    EXPECT_EQ(flat.matchNCC(flat), 0);
    // Integer arithmetic may lose one step, so a perfect match can score 127 instead of 128.
    const int self = a.matchNCC(a);
    EXPECT_TRUE(self == 127 || self == 128) << self;
    const int opposite = a.matchNCC(neg);
    EXPECT_TRUE(opposite == -128 || opposite == -127) << opposite;
    EXPECT_EQ(a.getFlags(), 3);
    // Smooth neighbours give the full range of correlations.
    Image8 sm = smoothImage(64, 64);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(a.extractFromImage(sm, 8 + i, 20));
        ASSERT_TRUE(b.extractFromImage(sm, 30, 8 + i));
        const int s = a.matchNCC(b);
        EXPECT_GE(s, -128);
        EXPECT_LE(s, 128);
        EXPECT_NEAR(s, referenceNcc(a, b), 1.5) << i;
    }
    // Setting new pixels must bring the flags back to 0, after matching had left them set, as seen
    // on a with its value of 3.
    b.setPixels(f);
    EXPECT_EQ(b.getFlags(), 0);
    EXPECT_EQ(a.matchSDD(a), 0u);
    EXPECT_EQ(a.matchSAD(a), 0);
    unsigned char g[64];
    for (int i = 0; i < 64; ++i)
        g[i] = static_cast<unsigned char>(a.getPixels()[i] < 250 ? a.getPixels()[i] + 3 : a.getPixels()[i] - 3);
    b.setPixels(g);
    EXPECT_EQ(a.matchSDD(b), 64u * 9);
    EXPECT_EQ(a.matchSAD(b), 64 * 3);
}

TEST(NCCTables, LibraryAndPlainTablesAgree) {
    Image8 im = randomImage(40, 40, 3);
    NCC big, small;
    // Both tables start at (7, 9), and the second region ends one row and one column earlier.
    // Entries depend only on the pixels between the origin and their own position, so the 18 x 18
    // compared here must be equal.
    big.buildSummedAreaTables(im, Vec2I(7, 9), Vec2I(25, 27));
    small.buildSummedAreaTables(im, Vec2I(7, 9), Vec2I(24, 26));
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 18; ++c) {
            EXPECT_EQ(big.sumTable[r][c], small.sumTable[r][c]);
            EXPECT_EQ(big.squaredSumTable[r][c], small.squaredSumTable[r][c]);
        }
    int s, q;
    // Arguments are column and row relative to the table's origin: (3, 2) is the window whose top
    // left pixel is (10, 11) in the image.
    big.calcSums(3, 2, s, q);
    int es = 0, eq = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            es += im.atInternal(7 + 3 + x, 9 + 2 + y);
            eq += im.atInternal(7 + 3 + x, 9 + 2 + y) * im.atInternal(7 + 3 + x, 9 + 2 + y);
        }
    EXPECT_EQ(s, es);
    EXPECT_EQ(q, eq);
    NCCPatch8x8 p;
    ASSERT_TRUE(p.extractFromImage(im, 20, 20));
    int ours[7], lib[8];
    big.calcDotProducts(p, im, 6, 12, 7, ours);
    // The library is asked for eight neighbouring products, ours for seven, and the common seven
    // must agree exactly.
    ASSERT_EQ(rvsDotProduct8x8u8(p.getPixels(), im.pixels(), uint16_t(im.stride()), 40, 6, 12, 8, lib), 0);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(ours[i], lib[i]);
}

struct Found {
    int score;
    Vec2F pos;
};

// The three paths: the library's circle search (aligned, no sub-pixel), the
// float sweep (sub-pixel asked for) and the fixed-point search.
Found runPath(int path, NCC& ncc, const NCCPatch8x8& p, const Image8& im, Vec2I c, int r, bool checkVariance = false) {
    Found f{0, Vec2F(-1.f, -1.f)};
    // The position starts at -1, -1, so on the first two paths a search that never writes its
    // result cannot look like a hit.
    if (path == 2) {
        AR::Math::Vector<Fx, 2> out(Fx(0), Fx(0));
        f.score = ncc.find(p, im, c, r, out, false);
        f.pos = Vec2F(out(0).toFloat(), out(1).toFloat());
    } else {
        f.score = ncc.find(p, im, c, r, f.pos, path == 1, checkVariance, 100);
    }
    return f;
}

TEST(NCCFind, PatchCutAtAnOffsetIsFoundOnAllPaths) {
    Image8 im = randomImage(48, 40, 4);
    // The library path depends on alignment; a stride that is no multiple of 8 would leave it
    // untested without any sign.
    ASSERT_EQ(im.stride() % 8, 0);
    const struct {
        // (-4, 3) lies exactly on the circle of radius 5, since 16 + 9 = 25, so a match on the rim
        // has to be found.
        int dx, dy, r;
    } cases[] = {{0, 0, 3}, {2, -1, 3}, {-4, 3, 5}, {1, 0, 1}};
    for (const auto& c : cases) {
        NCCPatch8x8 p;
        ASSERT_TRUE(p.extractFromImage(im, unsigned(22 + c.dx), unsigned(20 + c.dy)));
        for (int path = 0; path < 3; ++path) {
            NCC ncc;
            const Found f = runPath(path, ncc, p, im, Vec2I(22, 20), c.r, path == 0);
            EXPECT_GE(f.score, 127) << "path " << path;
            EXPECT_LE(f.score, 128) << "path " << path;
            if (path != 1) {
                EXPECT_EQ(f.pos, Vec2F(float(22 + c.dx), float(20 + c.dy))) << "path " << path;
            } else {
                EXPECT_NEAR(f.pos(0), 22 + c.dx, 0.5);
                EXPECT_NEAR(f.pos(1), 20 + c.dy, 0.5);
            }
        }
    }
}

TEST(NCCFind, SubPixelShiftIsRecovered) {
    Image8 im = smoothImage(60, 60);
    const struct {
        double sx, sy;
    } shifts[] = {{0.3, 0.0}, {-0.3, 0.2}, {0.25, -0.3}};
    for (const auto& s : shifts) {
        Image8 moved = smoothImage(60, 60, s.sx, s.sy);
        NCCPatch8x8 p;
        ASSERT_TRUE(p.extractFromImage(moved, 30, 30)); // im(30 + sx, 30 + sy)
        NCC ncc;
        Vec2F out;
        // 120 and not 127, because the search compares whole-pixel windows and the patch lies
        // between them.
        ASSERT_GE(ncc.find(p, im, Vec2I(30, 30), 3, out, true, false, 0), 120);
        EXPECT_NEAR(out(0), 30 + s.sx, 0.1) << s.sx;
        EXPECT_NEAR(out(1), 30 + s.sy, 0.1) << s.sy;
        AR::Math::Vector<Fx, 2> fx(Fx(0), Fx(0));
        ASSERT_GE(ncc.find(p, im, Vec2I(30, 30), 3, fx, true), 120);
        EXPECT_NEAR(fx(0).toFloat(), 30 + s.sx, 0.1);
        EXPECT_NEAR(fx(1).toFloat(), 30 + s.sy, 0.1);
    }
}

// A best offset of r - 1 (or beyond) is not refined along that axis, even
// though its neighbour lies in the window; the other axis still is.
TEST(NCCFind, BestNearTheWindowEdgeIsNotRefinedAlongThatAxis) {
    const Image8 im = smoothImage(60, 60);
    const struct {
        int r, dx;
        bool xRefined;
    } cases[] = {{3, 1, true}, {3, 2, false}, {3, -2, true}, {5, 4, false}, {5, 3, true}, {5, -4, true}};
    for (const auto& c : cases) {
        const int r = c.r;
        const Image8 moved = smoothImage(60, 60, 0.3, 0.25);
        NCCPatch8x8 p;
        ASSERT_TRUE(p.extractFromImage(moved, unsigned(30 + c.dx), 30)); // im(30 + dx + 0.3, 30.25)
        NCC ncc;
        Vec2F out;
        ASSERT_GE(ncc.find(p, im, Vec2I(30, 30), r, out, true, false, 0), 120) << c.dx;
        AR::Math::Vector<Fx, 2> fx(Fx(0), Fx(0));
        ASSERT_GE(ncc.find(p, im, Vec2I(30, 30), r, fx, true), 120) << c.dx;
        for (const Vec2F& found : {out, Vec2F(fx(0).toFloat(), fx(1).toFloat())}) {
            // The parabolas on integer scores are coarse: refined means moved
            // off the integer position towards the truth.
            if (c.xRefined) {
                EXPECT_GT(found(0), float(30 + c.dx)) << c.dx;
                EXPECT_LE(found(0), float(30 + c.dx) + 0.5f) << c.dx;
            } else {
                EXPECT_EQ(found(0), float(30 + c.dx)) << c.dx;
            }
            EXPECT_GT(found(1), 30.f) << c.dx;
            EXPECT_LE(found(1), 30.5f) << c.dx;
        }
    }
}

TEST(NCCFind, ResultCodes) {
    Image8 im = randomImage(40, 40, 5);
    NCCPatch8x8 p, flat;
    ASSERT_TRUE(p.extractFromImage(im, 20, 20));
    unsigned char f[64];
    for (auto& v : f)
        v = 60;
    flat.setPixels(f);
    NCC ncc;
    Vec2F out;
    AR::Math::Vector<Fx, 2> fx(Fx(0), Fx(0));
    const int r = 3;
    // 0 and 6 lie just outside the accepted radii; the other tests here use 1, 3 and 5. The code
    // -129 lies below the -128 a real score can reach.
    for (int radius : {0, 6}) {
        EXPECT_EQ(ncc.find(p, im, Vec2I(20, 20), radius, out, true, false, 0), -129);
        EXPECT_EQ(ncc.find(p, im, Vec2I(20, 20), radius, out, false, true, 0), -129);
        EXPECT_EQ(ncc.find(p, im, Vec2I(20, 20), radius, out, false, false, 0), -129) << "library path";
        EXPECT_EQ(ncc.find(p, im, Vec2I(20, 20), radius, fx, false), -129);
    }
    const struct {
        int cx, code;
    } edges[] = {{r + 3, -129}, {r + 4, 0}, {40 - r - 5, 0}, {40 - r - 4, -129}};
    for (const auto& e : edges)
        for (int path = 0; path < 3; ++path) {
            const int s = runPath(path, ncc, p, im, Vec2I(e.cx, 20), r).score;
            // The library's circle still fits one column further right than the sweeps.
            if (e.code == 0 || (path == 0 && e.cx == 40 - r - 4))
                EXPECT_GE(s, -128) << e.cx << " path " << path;
            else
                EXPECT_EQ(s, e.code) << e.cx << " path " << path;
        }
    EXPECT_EQ(ncc.find(flat, im, Vec2I(20, 20), r, out, false, true, 10), -127);
    EXPECT_EQ(ncc.find(flat, im, Vec2I(20, 20), r, out, true, false, 0), -127);
    EXPECT_EQ(ncc.find(flat, im, Vec2I(20, 20), r, out, false, false, 0), -127) << "library path";
    // For a flat patch the fixed-point search returns -129, where the float and double versions
    // return -127. Callers that tell the codes apart have to know which version they use.
    EXPECT_EQ(ncc.find(flat, im, Vec2I(20, 20), r, fx, false), -129);
    AR::Math::Vector<double, 2> d(7.0, 8.0);
    EXPECT_EQ(ncc.find(flat, im, Vec2I(20, 20), r, d, false), -127);
    EXPECT_EQ(ncc.find(p, im, Vec2I(20, 20), 9, d, false), -129);
    // Both failed searches must leave the output position at the caller's values.
    EXPECT_EQ(d(0), 7.0);
    EXPECT_EQ(d(1), 8.0);
    ASSERT_GE(ncc.find(p, im, Vec2I(20, 20), r, d, false), 127);
    EXPECT_EQ(d(0), 20.0);
}

TEST(NCCFind, OutsideTheDiscIsNeverChosenAndTiesGoToTheFirst) {
    Image8 im = randomImage(48, 48, 6);
    NCCPatch8x8 p;
    // The exact match is inside the 5-pixel square but outside the circle, as 16 + 16 = 32 exceeds
    // 25. A search over the whole square would find it and score 127 or more.
    ASSERT_TRUE(p.extractFromImage(im, 28, 28)); // offset (4, 4) from (24, 24)
    for (int path = 0; path < 3; ++path) {
        NCC ncc;
        const Found f = runPath(path, ncc, p, im, Vec2I(24, 24), 5);
        EXPECT_FALSE(f.pos(0) == 28.f && f.pos(1) == 28.f) << path;
        EXPECT_LT(f.score, 127);
    }
    // Two identical windows: the one in the earlier row wins.
    Image8 twin = randomImage(48, 48, 7);
    // The two windows, rows 18 to 25 and 22 to 29, overlap, so the direction matters. Copying
    // downwards repeats rows 18 to 21 three times and makes both windows equal; copying upwards
    // would not. The patch has to be cut after this loop, because rows 22 to 25 of its own window
    // change too.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            twin.atInternal(24 - 4 + x, 26 - 4 + y) = twin.atInternal(24 - 4 + x, 22 - 4 + y);
    NCCPatch8x8 q;
    ASSERT_TRUE(q.extractFromImage(twin, 24, 22));
    for (int path = 0; path < 3; ++path) {
        NCC ncc;
        EXPECT_EQ(runPath(path, ncc, q, twin, Vec2I(24, 24), 3).pos(1), 22.f) << path;
    }
    NCC ncc;
    Vec2I bf, bi;
    EXPECT_EQ(ncc.sweepWindowFloat(q, twin, Vec2I(24, 24), 3, bf), 1);
    EXPECT_TRUE(ncc.sweepWindow(q, twin, Vec2I(24, 24), 3, bi));
    EXPECT_EQ(bf, bi);
    // The sweeps report offsets from the centre, not image positions: row 22 seen from 24 is -2.
    EXPECT_EQ(bf, Vec2I(0, -2));
}

} // namespace
