/*
 * Holds the 8x8 patch matcher to answers computed independently. Synthetic images supply a
 * template through patchAt, config() prepares a search whose sub-pixel step is off, and a test
 * then calls findBest for one position or findAll for a list, and reads the scores, codes and
 * public tables. The table test compares cells with bruteForce; the rest cover ties, refusals,
 * refinement, suppression, border flags and noise covariance. A test reuses one PM object for its
 * searches, so the matches and tables of a findAll call have to be read before the next search.
 */
#include "AR/CV/Image/PatchMatch8x8.h"

#include "../../../Common/test/LogCapture.h"
#include "PatchTestImages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using AR::Common::Testing::LogCapture;

using AR::CV::Image8;
using AR::CV::PatchMatch8x8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using PM = PatchMatch8x8;
using PatchTestImages::patchAt;
using PatchTestImages::randomImage;

namespace {


// The minScore of 130 lies above the best score a search can reach (128 for NCC, 127.5 for the SSD
// methods), which keeps refinement off and positions whole; the refinement tests lower it. The
// default of 1000 for min12x11 exceeds the pixel count of the search areas used here, so a test
// has to pass 0 to ask for the 12x11 path.
PM::CONFIG config(PM::METHOD method, int min12x11 = 1000) {
    PM::CONFIG c{};
    c.method = method;
    c.minScore = 130.0f;
    c.min12x11Pixels = min12x11;
    c.noiseScoreScale = 70.0f;
    return c;
}

// Reference values for one window position: the plain sum of squared differences, the same sum
// after both windows have lost their own mean, and the correlation scaled so that a perfect match
// gives 128.
struct Truth {
    double ssd, ssdMeanRemoved, ncc;
};

// Needs two passes over the 64 pixels, because the means used by the second are known only after
// the first. Nothing here checks bounds: the window reaches from x - 4 to x + 3, so the caller
// must keep x within 4 .. width - 4, and y within 4 .. height - 4.
Truth bruteForce(const Image8& img, const PM::Patch& p, int x, int y) {
    double st = 0, si = 0, ssd = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const double t = p.pixels()[r * 8 + c], v = img.atInternal(x - 4 + c, y - 4 + r);
            st += t;
            si += v;
            ssd += (t - v) * (t - v);
        }
    const double mt = st / 64, mi = si / 64;
    double cross = 0, vt = 0, vi = 0, smr = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const double t = p.pixels()[r * 8 + c] - mt, v = img.atInternal(x - 4 + c, y - 4 + r) - mi;
            cross += t * v;
            vt += t * t;
            vi += v * v;
            smr += (t - v) * (t - v);
        }
    // A window without variance would lead to 0 / 0 and a NaN, so its correlation is set to 0.
    // Otherwise the quotient lies in -1 .. 1 and is stretched to -128 .. 128. Adding a constant to
    // a window does not change it, since the means are already gone.
    return Truth{ssd, smr, vi > 0 && vt > 0 ? 128.0 * cross / std::sqrt(vt * vi) : 0.0};
}

struct ShapeCase {
    const char* name;
    std::shared_ptr<AR::CV::RasterShape> shape;
};

std::vector<ShapeCase> shapes() {
    // Point i + 3 is the negation of point i, for example (3, -2) and (-3, 2); an outline for this
    // shape has to keep that symmetry.
    const Vec2F poly[6] = {Vec2F(0, -4), Vec2F(3, -2), Vec2F(6, 2), Vec2F(0, 4), Vec2F(-3, 2), Vec2F(-6, -2)};
    return {{"circle3", std::make_shared<AR::CV::RasterCircle>(3)},
            {"legacy4", std::make_shared<AR::CV::RasterCircleLegacy>(4)},
            {"box12x11", std::make_shared<AR::CV::RasterBox>(11, 11)},
            {"box20x7", std::make_shared<AR::CV::RasterBox>(20, 7)},
            {"ellipse", std::make_shared<AR::CV::RasterEllipse6>(Vec2F(5, 1), Vec2F(-1, 3))},
            {"polygon", std::make_shared<AR::CV::RasterSymmetricPolygon>(poly, 6)}};
}

} // namespace

// Fills the tables with findAll and compares the cells inside the spans with bruteForce, for each
// shape, method and available search path, at the outermost centres that still fit. It then moves
// the centre one pixel further out and expects CLIPPING, so both sides of each limit are pinned.
TEST(PatchMatch8x8Tables, EveryMethodAgainstBruteForceAtTheClippingLimits) {
    const Image8 img = randomImage(64, 48, 11);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(randomImage(16, 16, 12), 8, 8);
    for (const ShapeCase& sc : shapes()) {
        PM::SearchArea area;
        PM::calculateSearchArea(*sc.shape, area);
        for (int fast = 0; fast < 2; ++fast) {
            const PM::CONFIG base = config(PM::SSD, fast ? 0 : 1000);
            if (fast && !PM::shallDo12x11(base, area)) continue;
            // Centres at the four clipping limits of this area and path.
            std::vector<Vec2I> centres;
            if (fast) {
                // On this path the limits count from the area's top left corner: its first
                // position may lie at columns 4 to 49 and rows 4 to 34 of the 64 x 48 image. The
                // right and bottom limits therefore do not depend on maxX and maxY, unlike those
                // of the other branch.
                centres = {Vec2I(4 - area.minX, 4 - area.minY), Vec2I(64 - 15 - area.minX, 48 - 14 - area.minY)};
            } else {
                // For the radius-3 circle these are (7, 7) and (56, 40). The rightmost position is
                // then 59, whose window ends at column 62, so the limit stops one column, and
                // likewise one row, short of the image edge.
                centres = {Vec2I(4 - area.minX, 4 - area.minY), Vec2I(64 - 5 - area.maxX, 48 - 5 - area.maxY)};
            }
            for (const Vec2I& c : centres)
                for (PM::METHOD m : {PM::SSD, PM::SSD_MEAN_REMOVED, PM::NCC}) {
                    SCOPED_TRACE(std::string(sc.name) + " fast " + std::to_string(fast) + " method " +
                                 std::to_string(int(m)) + " at " + std::to_string(c(0)) + "," + std::to_string(c(1)));
                    PM::CONFIG cfg = base;
                    cfg.method = m;
                    // No score reaches 129, so the match list stays empty while the tables are
                    // still filled for the comparison below.
                    ASSERT_EQ(pm->findAll(img, patch, c, *sc.shape, cfg, 129.0f), PM::OK);
                    EXPECT_TRUE(pm->matches.empty());
                    // Cells are addressed relative to the area's top left corner, with tableWidth
                    // as the row stride. Both ends of a span are inclusive, and cells outside the
                    // spans are not compared.
                    const PM::SearchArea& a = pm->searchAreas[0];
                    for (int r = 0; r < int(a.spans.size()); ++r)
                        for (int x = a.spans[uint32_t(r)](0); x <= a.spans[uint32_t(r)](1); ++x) {
                            const int y = a.minY + r;
                            const uint32_t idx = uint32_t((x - a.minX) + pm->tableWidth * r);
                            const Truth t = bruteForce(img, patch, c(0) + x, c(1) + y);
                            if (m == PM::SSD) {
                                // A plain SSD of 8-bit pixels is a whole number of at most 64 *
                                // 255 * 255 = 4161600, so it must agree exactly. The other two
                                // measures involve a mean over 64 pixels or a square root and get
                                // a tolerance.
                                EXPECT_EQ(double(pm->ssdTable[idx]), t.ssd);
                            } else if (m == PM::SSD_MEAN_REMOVED) {
                                EXPECT_NEAR(double(pm->ssdTable[idx]), t.ssdMeanRemoved, 1.0);
                            } else {
                                EXPECT_NEAR(pm->nccScoreTable[idx], t.ncc, 0.05);
                            }
                        }
                }
            // One step further out clips, on every side.
            const Vec2I outs[4] = {
                fast ? Vec2I(64 - 14 - area.minX, 10 - area.minY) : Vec2I(64 - 4 - area.maxX, 20),
                fast ? Vec2I(10 - area.minX, 48 - 13 - area.minY) : Vec2I(20, 48 - 4 - area.maxY),
                Vec2I(3 - area.minX, 20), Vec2I(20, 3 - area.minY)};
            // For the radius-3 circle on the ordinary path the centres are (57, 20), (20, 41), (6,
            // 20) and (20, 6). Each one breaks a single limit and keeps its other coordinate well
            // inside.
            for (const Vec2I& out : outs) {
                Vec2F pos(-1, -1);
                EXPECT_EQ(pm->findBest(img, patch, out, *sc.shape, base, pos), float(PM::CLIPPING))
                    << sc.name << " at " << out(0) << "," << out(1);
                // A refused search must leave the caller's position as it was.
                EXPECT_EQ(pos, Vec2F(-1, -1));
                EXPECT_EQ(pm->findAll(img, patch, out, *sc.shape, base, 0.0f), PM::CLIPPING) << sc.name;
            }
        }
    }
}

// The template is cut at (30, 25) and searched from (28, 27), so the hit lies at offset (2, -2),
// inside the circle. An identical window scores 128 with NCC but 127.5 with both SSD methods, so
// the top of the scale depends on the method.
TEST(PatchMatch8x8Best, SelfMatchScoresAndPositions) {
    const Image8 img = randomImage(60, 50, 21);
    auto pm = std::make_unique<PM>();
    const AR::CV::RasterCircle circle(4);
    const PM::Patch patch = patchAt(img, 30, 25);
    for (PM::METHOD m : {PM::SSD, PM::SSD_MEAN_REMOVED, PM::NCC})
        for (int min12x11 : {0, 1000}) {
            Vec2F pos;
            const float score = pm->findBest(img, patch, Vec2I(28, 27), circle, config(m, min12x11), pos);
            EXPECT_FLOAT_EQ(score, m == PM::NCC ? 128.0f : 127.5f) << m;
            EXPECT_EQ(pos, Vec2F(30, 25));
        }
    PM::CONFIG bad = config(PM::SSD);
    bad.method = static_cast<PM::METHOD>(7);
    Vec2F pos;
    EXPECT_EQ(pm->findBest(img, patch, Vec2I(28, 27), circle, bad, pos), float(PM::INVALID_METHOD));
    EXPECT_EQ(pm->findAll(img, patch, Vec2I(28, 27), circle, bad, 0.0f), PM::INVALID_METHOD);
}

TEST(PatchMatch8x8Best, IntegerNCCScoresTruncate) {
    const Image8 img = randomImage(48, 40, 23);
    auto pm = std::make_unique<PM>();
    PM::Patch near = patchAt(img, 20, 20);
    near.pixels()[9] = static_cast<unsigned char>(near.pixels()[9] ^ 8); // a correlation just below 1
    // A radius of 0 leaves a single position, so both calls score the same window. The altered
    // pixel keeps the score close to 128, and the 127 from the second call shows that the fraction
    // is cut off; rounding would turn 127.5 and above into 128.
    const AR::CV::RasterCircle point(0);
    PM::CONFIG cfg = config(PM::NCC);
    Vec2F pos;
    const float exact = pm->findBest(img, near, Vec2I(20, 20), point, cfg, pos);
    ASSERT_GT(exact, 127.0f);
    ASSERT_LT(exact, 128.0f);
    cfg.flags = PM::FLAG_INTEGER_NCC;
    EXPECT_EQ(pm->findBest(img, near, Vec2I(20, 20), point, cfg, pos), 127.0f);
}

// Several positions hold an identical window and thus the same best score. The result is stable
// only if a later equal score does not replace an earlier one, with rows scanned from the top and
// columns from the left.
TEST(PatchMatch8x8Best, TiesGoToTheFirstPositionInRowOrder) {
    // A periodic image: the template repeats every 4 columns and 3 rows.
    Image8 img(Vec2I(48, 40), 0);
    std::mt19937 rng(5);
    unsigned char tile[3][4];
    for (auto& row : tile)
        for (auto& v : row) v = static_cast<unsigned char>(rng() & 255);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) img.atInternal(x, y) = tile[y % 3][x % 4];
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 20, 18);
    const AR::CV::RasterBox box(9, 7);
    for (PM::METHOD m : {PM::SSD, PM::NCC}) {
        Vec2F pos;
        pm->findBest(img, patch, Vec2I(21, 19), box, config(m), pos);
        // Rows 16..22, columns 17..25: copies at x = 20, 24 and y = 18, 21; (20, 18) comes first.
        EXPECT_EQ(pos, Vec2F(21 - 4 + ((20 - 17) % 4), 19 - 3 + ((18 - 16) % 3))) << m;
    }
}

// Each block provokes one reason for refusal and leaves the remaining limits as config() sets
// them, so the returned code can be traced to a single cause.
TEST(PatchMatch8x8Best, NegativeCorrelationAndStatisticsTests) {
    const Image8 img = randomImage(48, 40, 31);
    auto pm = std::make_unique<PM>();
    const AR::CV::RasterCircle circle(2);
    PM::Patch inverted = patchAt(img, 20, 20);
    // Inverted everywhere near the search: correlation negative at the true spot.
    Image8 neg(Vec2I(48, 40), 0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) neg.atInternal(x, y) = static_cast<unsigned char>(255 - img.atInternal(x, y));
    Vec2F pos;
    // Inverting the grey values turns a correlation of 1 into -1, and the one-position area offers
    // no other window. A negative best score has to come back as NO_GOOD_MATCH instead of as a
    // score.
    const float s = pm->findBest(neg, inverted, Vec2I(20, 20), AR::CV::RasterCircle(0), config(PM::NCC), pos);
    EXPECT_EQ(s, float(PM::NO_GOOD_MATCH));

    // A flat template with no contrast floor: refused, not NaN.
    PM::Patch flat;
    std::memset(flat.pixels(), 90, 64);
    EXPECT_EQ(pm->findBest(img, flat, Vec2I(20, 20), circle, config(PM::NCC), pos), float(PM::LOW_PATCH_CONTRAST));
    EXPECT_EQ(pm->findAll(img, flat, Vec2I(20, 20), circle, config(PM::NCC), 0.0f), PM::LOW_PATCH_CONTRAST);
    PM::CONFIG contrast = config(PM::SSD);
    contrast.minContrast = 200;
    EXPECT_EQ(pm->findBest(img, patchAt(img, 20, 20), Vec2I(20, 20), circle, contrast, pos),
              float(PM::LOW_PATCH_CONTRAST));

    // Mean and contrast ratios: a darker, flatter copy of the window.
    Image8 dim(Vec2I(48, 40), 0);
    // Grey values 0 .. 255 become 20 .. 51. The mean falls from about 128 to about 36, a ratio
    // near 3.6, and the contrast falls to about an eighth, so both ratios exceed the limit of 2
    // set below.
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 48; ++x) dim.atInternal(x, y) = static_cast<unsigned char>(20 + img.atInternal(x, y) / 8);
    const PM::Patch bright = patchAt(img, 20, 20);
    PM::CONFIG mean = config(PM::NCC);
    mean.maxMeanRatio = 2.0f;
    EXPECT_EQ(pm->findBest(dim, bright, Vec2I(20, 20), circle, mean, pos), float(PM::HIGH_MEAN_RATIO));
    PM::CONFIG ratio = config(PM::NCC);
    ratio.maxContrastRatio = 2.0f;
    EXPECT_EQ(pm->findBest(dim, bright, Vec2I(20, 20), circle, ratio, pos), float(PM::HIGH_CONTRAST_RATIO));
    PM::CONFIG imageContrast = config(PM::NCC);
    imageContrast.minContrast = 12;
    EXPECT_EQ(pm->findBest(dim, bright, Vec2I(20, 20), circle, imageContrast, pos), float(PM::LOW_IMAGE_CONTRAST));
}

// A polygon of two points rasterizes to no rows at all, its largest y lying below its smallest.
// Both searches have to recognise this and answer with a code, and findBest must not write pos.
TEST(PatchMatch8x8Best, EmptyAreaIsACodeNotATableRead) {
    const Image8 img = randomImage(48, 40, 41);
    auto pm = std::make_unique<PM>();
    const Vec2F two[2] = {Vec2F(0, -1), Vec2F(1, 1)};
    const AR::CV::RasterSymmetricPolygon none(two, 2);
    LogCapture log(AR::Common::Logger::ERROR);
    Vec2F pos(-1, -1);
    EXPECT_EQ(pm->findBest(img, patchAt(img, 20, 20), Vec2I(20, 20), none, config(PM::NCC), pos),
              float(PM::INVALID_SEARCH_REGION));
    EXPECT_EQ(pm->findAll(img, patchAt(img, 20, 20), Vec2I(20, 20), none, config(PM::SSD), 0.0f),
              PM::INVALID_SEARCH_REGION);
    EXPECT_EQ(pos, Vec2F(-1, -1));
}

namespace {

// A smooth blob at a sub-pixel centre; the template is the blob centred on a pixel.
Image8 blobImage(int w, int h, double cx, double cy) {
    Image8 img(Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Pixel (x, y) covers x .. x+1; the window "at" p has its centre at p - 0.5... use pixel centres.
            const double dx = x - cx, dy = y - cy;
            // A Gaussian with a standard deviation of 2 pixels on a background of 30. The peak of
            // 230 fits a byte; two pixels from the centre the value is 30 + 200 * exp(-0.5),
            // rounded to 151.
            img.atInternal(x, y) = static_cast<unsigned char>(std::lround(30 + 200 * std::exp(-(dx * dx + dy * dy) / 8.0)));
        }
    return img;
}

} // namespace

// The template window at 24 covers pixels 20 .. 27, whose middle is 23.5, so the blob sits in its
// exact centre. Moving the blob by 1 + sx and -1 + sy must therefore move the match to 25 + sx and
// 23 + sy; sx = 0.4 gives x = 25.4.
TEST(PatchMatch8x8Refine, BlobAtKnownSubPixelShiftsIsRecovered) {
    auto pm = std::make_unique<PM>();
    const Image8 centred = blobImage(48, 48, 23.5, 23.5);
    const PM::Patch patch = patchAt(centred, 24, 24);
    const AR::CV::RasterCircle circle(4);
    for (double sx : {-0.3, 0.0, 0.2, 0.4})
        for (double sy : {-0.25, 0.1, 0.35}) {
            const Image8 img = blobImage(48, 48, 23.5 + 1 + sx, 23.5 - 1 + sy);
            for (PM::METHOD m : {PM::SSD, PM::NCC}) {
                PM::CONFIG cfg = config(m);
                // Refinement runs for scores that reach minScore, and -200 is below the whole
                // score range. Since error codes share the return value with scores, the result is
                // checked against -129 before the position is used.
                cfg.minScore = -200.0f;
                Vec2F pos;
                const float score = pm->findBest(img, patch, Vec2I(24, 24), circle, cfg, pos);
                ASSERT_GT(score, -129.0f);
                EXPECT_NEAR(pos(0), 25 + sx, 0.1) << m << " " << sx << " " << sy;
                EXPECT_NEAR(pos(1), 23 + sy, 0.1) << m << " " << sx << " " << sy;

                // Refinement off: whole pixels.
                cfg.minScore = 130.0f;
                pm->findBest(img, patch, Vec2I(24, 24), circle, cfg, pos);
                EXPECT_EQ(pos(0), std::round(pos(0)));
                EXPECT_EQ(pos(1), std::round(pos(1)));
            }
            // findAll NCC: the best match is the same refined peak.
            PM::CONFIG cfg = config(PM::NCC);
            cfg.minScore = -200.0f;
            ASSERT_EQ(pm->findAll(img, patch, Vec2I(24, 24), AR::CV::RasterCircle(5), cfg, 60.0f), PM::OK);
            ASSERT_FALSE(pm->matches.empty());
            EXPECT_NEAR(pm->matches[0].position(0), 25 + sx, 0.1);
            EXPECT_NEAR(pm->matches[0].position(1), 23 + sy, 0.1);
        }
}

TEST(PatchMatch8x8Refine, MirroredImagesGiveMirroredOffsets) {
    // Each window of a smoothed random image matched in the image itself:
    // the true offset is 0 and the fitted one is not (the peak is not a
    // paraboloid), but the refinement favours no direction. Mirroring the
    // image about x or y negates that component and keeps the other.
    const int W = 64, H = 48;
    const Image8 noise = randomImage(W, H, 11);
    Image8 img(Vec2I(W, H), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // A 3x3 mean with coordinates clamped to the image, so a corner pixel counts itself
            // four times. Nine bytes divided by 9 fit a byte again.
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += noise.atInternal(std::min(std::max(x + dx, 0), W - 1), std::min(std::max(y + dy, 0), H - 1));
            img.atInternal(x, y) = static_cast<unsigned char>(sum / 9);
        }
    Image8 mirrorX(Vec2I(W, H), 0), mirrorY(Vec2I(W, H), 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            mirrorX.atInternal(x, y) = img.atInternal(W - 1 - x, y);
            mirrorY.atInternal(x, y) = img.atInternal(x, H - 1 - y);
        }
    // The window at (x, y) covers columns x - 4 .. x + 3, so its mirror is at W - x.
    PM::CONFIG cfg{PM::NCC, -128.0f, -1.0f, -1.0f, 5, 0, 70.0f, 0};
    const AR::CV::RasterCircle circle(3);
    auto pm = std::make_unique<PM>();
    // Returns how far the best match lies from the spot where its own template was cut. With no
    // match, (99, 99) avoids reading matches[0] and breaks the sign comparisons below, as 99 and
    // -99 differ.
    auto offset = [&](const Image8& im, int x, int y) {
        EXPECT_EQ(pm->findAll(im, patchAt(im, x, y), Vec2I(x, y), circle, cfg, 90.0f), PM::OK);
        EXPECT_FALSE(pm->matches.empty());
        return pm->matches.empty() ? Vec2F(99, 99) : Vec2F(pm->matches[0].position(0) - float(x),
                                                            pm->matches[0].position(1) - float(y));
    };
    float largest = 0.0f;
    // The margin of 12 covers the search radius of 3 plus the 4 pixels of a half window, for the
    // mirrored position as well: x = 12 maps to 52, where the search reads up to column 52 + 3 + 3
    // = 58.
    for (int y = 12; y <= H - 12; y += 3)
        for (int x = 12; x <= W - 12; x += 3) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            const Vec2F o = offset(img, x, y), ox = offset(mirrorX, W - x, y), oy = offset(mirrorY, x, H - y);
            EXPECT_NEAR(ox(0), -o(0), 1e-4f);
            EXPECT_NEAR(ox(1), o(1), 1e-4f);
            EXPECT_NEAR(oy(0), o(0), 1e-4f);
            EXPECT_NEAR(oy(1), -o(1), 1e-4f);
            largest = std::max(largest, std::max(std::fabs(o(0)), std::fabs(o(1))));
        }
    // Keeps the comparisons above meaningful: offsets that were all zero would satisfy them too.
    EXPECT_GT(largest, 0.05f);
}

TEST(PatchMatch8x8Refine, ParabolaAndTheSSDColumnBound) {
    // The expected vertex is (r - l) / (4c - 2l - 2r). For 0, 4, 2 that is 2 / 12 = 1/6, and for
    // 3, 4, -20 it is -23 / 50 = -0.46. Three equal values make the denominator 0 and must give 0,
    // while 5, 2, 3 shows that a minimum is fitted as well.
    struct Case {
        float l, c, r, offset;
    } cases[] = {{1, 1, 1, 0}, {0, 4, 2, 1.0f / 6.0f}, {2, 4, 0, -1.0f / 6.0f}, {3, 4, -20, -0.46f}, {5, 2, 3, 0.25f}};
    for (const Case& c : cases) {
        float o = 99;
        AR::CV::Fitting::fitParabola(c.l, c.c, c.r, o);
        EXPECT_FLOAT_EQ(o, c.offset) << c.l << " " << c.c << " " << c.r;
    }
    {
        // Not an extremum: reported, and the vertex is still limited to half a pixel.
        LogCapture log(AR::Common::Logger::ERROR);
        float o = 99;
        AR::CV::Fitting::fitParabola(0, 1, 3, o);
        // The formula gives 3 / (4 - 6) = -1.5, which is limited to -0.5.
        EXPECT_FLOAT_EQ(o, -0.5f);
        EXPECT_TRUE(log.contains("nLeft<=nMiddle"));
    }

    // Radius-3 SSD area: column 1 is refined along x, column 2 is not.
    const Image8 img = blobImage(40, 40, 20.3, 20.0);
    auto pm = std::make_unique<PM>();
    const AR::CV::RasterCircle circle(3);
    // The template's blob lies half a pixel before its window position, so the blob at 20.3
    // belongs to x = 20.8, and 21 is the nearest whole position. In y the true place is halfway
    // between rows 20 and 21; the checks below read x only.
    const PM::Patch patch = patchAt(blobImage(40, 40, 19.5, 19.5), 20, 20);
    Vec2F pos;
    PM::CONFIG cfg = config(PM::SSD);
    cfg.minScore = -200;
    // The best window is at x = 21 (the blob 0.8 right of the template's).
    pm->findBest(img, patch, Vec2I(20, 20), circle, cfg, pos); // offset column +1
    EXPECT_NEAR(pos(0), 20.8f, 0.1f);
    pm->findBest(img, patch, Vec2I(19, 20), circle, cfg, pos); // offset column +2: not refined in x
    EXPECT_EQ(pos(0), 21.0f);
}

// Calls the refinement step directly on hand-made tables, so the expected offset follows from
// arithmetic and not from image content. A component beyond one pixel is dropped on its own while
// the other is kept; a singular Hessian drops both.
TEST(PatchMatch8x8Refine, NewtonStepBeyondOnePixelIsZeroedPerAxis) {
    // Score tables of a 5x5 area written by hand: a quadratic around the
    // centre with Hessian H and gradient g = -H o has its vertex at offset o.
    struct Case {
        const char* name;
        float hxx, hyy, hxy;
        Vec2F o; // the vertex the scores are built around
        Vec2F expected;
    } cases[] = {
        {"inside", -4, -2, 1, Vec2F(0.3f, -0.4f), Vec2F(0.3f, -0.4f)},
        {"x beyond one pixel", -4, -2, 1, Vec2F(1.5f, 0.25f), Vec2F(0.0f, 0.25f)},
        {"y beyond one pixel", -4, -2, 1, Vec2F(-0.5f, -2.0f), Vec2F(-0.5f, 0.0f)},
        {"singular Hessian", -2, -2, 2, Vec2F(0.4f, 0.1f), Vec2F(0.0f, 0.0f)},
    };
    auto pm = std::make_unique<PM>();
    PM::SearchArea area;
    PM::calculateSearchArea(AR::CV::RasterBox(5, 5), area);
    // No search runs before the refinement here, so the test has to set the row stride itself. It
    // must equal the 5 used in at(), where offset (0, 0) falls on index 12.
    pm->tableWidth = 5;
    auto at = [](int dx, int dy) { return uint32_t((dx + 2) + 5 * (dy + 2)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the first case gx = -(-4 * 0.3 + 1 * -0.4) = 1.6. The x neighbours become 99.6 and
        // 96.4; half their difference gives back 1.6, and their sum minus 200 gives back hxx = -4.
        const float gx = -(c.hxx * c.o(0) + c.hxy * c.o(1)), gy = -(c.hxy * c.o(0) + c.hyy * c.o(1));
        pm->nccScoreTable.assign(25, 0.0f);
        pm->nccNumTable.assign(25, 1);
        const float s0 = 100.0f;
        pm->nccScoreTable[at(0, 0)] = s0;
        pm->nccScoreTable[at(1, 0)] = s0 + gx + c.hxx / 2;
        pm->nccScoreTable[at(-1, 0)] = s0 - gx + c.hxx / 2;
        pm->nccScoreTable[at(0, 1)] = s0 + gy + c.hyy / 2;
        pm->nccScoreTable[at(0, -1)] = s0 - gy + c.hyy / 2;
        // The corners do not follow the quadratic itself. They are chosen so that the mixed
        // difference (s(1,1) + s(-1,-1) - s(1,-1) - s(-1,1)) / 4 equals hxy, with the whole amount
        // placed in one corner.
        pm->nccScoreTable[at(1, 1)] = s0 + 4 * c.hxy;
        pm->nccScoreTable[at(-1, -1)] = pm->nccScoreTable[at(1, -1)] = pm->nccScoreTable[at(-1, 1)] = s0;
        Vec2F offset(0.0f, 0.0f);
        pm->refineToSubPixelNCC(area, Vec2I(0, 0), 0.0f, false, offset);
        EXPECT_NEAR(offset(0), c.expected(0), 1e-4f);
        EXPECT_NEAR(offset(1), c.expected(1), 1e-4f);
    }

    // A neighbour without a positive numerator: per-axis parabolas instead,
    // a neighbour above the centre taken as the centre score.
    pm->nccScoreTable.assign(25, 0.0f);
    pm->nccNumTable.assign(25, 1);
    // One diagonal neighbour is enough to leave the Newton step, although the per-axis parabolas
    // do not use it. The limit on the right neighbour matters too: with 110 the x denominator
    // would be 400 - 2 * (90 + 110) = 0.
    pm->nccNumTable[at(1, 1)] = 0;
    pm->nccScoreTable[at(0, 0)] = 100.0f;
    pm->nccScoreTable[at(-1, 0)] = 90.0f;
    pm->nccScoreTable[at(1, 0)] = 110.0f; // limited to 100: vertex (100 - 90) / (400 - 380)
    pm->nccScoreTable[at(0, -1)] = 96.0f;
    pm->nccScoreTable[at(0, 1)] = 98.0f; // (98 - 96) / (400 - 388)
    Vec2F offset(0.0f, 0.0f);
    pm->refineToSubPixelNCC(area, Vec2I(0, 0), 0.0f, false, offset);
    EXPECT_NEAR(offset(0), 0.5f, 1e-6f);
    EXPECT_NEAR(offset(1), 1.0f / 6.0f, 1e-6f);
}

TEST(PatchMatch8x8All, SuppressionSortingAndThresholds) {
    // Three copies of the template in a flat-noise image.
    Image8 img = randomImage(64, 48, 51);
    const PM::Patch patch = patchAt(randomImage(16, 16, 52), 8, 8);
    const Vec2I spots[3] = {Vec2I(26, 20), Vec2I(36, 22), Vec2I(30, 30)};
    // Copy k is brighter by 3k, which costs an SSD of 576 for k = 1 and 2304 for k = 2 where no
    // pixel is capped at 255. NCC ignores the added constant, apart from such capped pixels. The
    // three windows do not overlap.
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                img.atInternal(spots[k](0) - 4 + c, spots[k](1) - 4 + r) =
                    static_cast<unsigned char>(std::min(255, patch.pixels()[r * 8 + c] + 3 * k));
    auto pm = std::make_unique<PM>();
    // Offsets -8 .. 8 by -7 .. 7 around (30, 24) place the copies at (-4, -4), (6, -2) and (0, 6),
    // off the area's border, so no border flag is needed to report them.
    const AR::CV::RasterBox box(17, 15);
    for (PM::METHOD m : {PM::SSD, PM::NCC}) {
        ASSERT_EQ(pm->findAll(img, patch, Vec2I(30, 24), box, config(m), m == PM::NCC ? 100.0f : 110.0f), PM::OK);
        ASSERT_EQ(pm->matches.size(), 3u) << m;
        for (uint32_t i = 0; i + 1 < pm->matches.size(); ++i)
            EXPECT_GE(pm->matches[i].score, pm->matches[i + 1].score);
        EXPECT_EQ(pm->matches[0].position, Vec2F(26, 20)); // the exact copy first
    }
    // Two rows: no suppression match.
    ASSERT_EQ(pm->findAll(img, patch, Vec2I(26, 20), AR::CV::RasterBox(9, 2), config(PM::NCC), 0.0f), PM::OK);
    // Rows -1 and 0 both lie on the area's border, so no position has neighbours above and below.
    // Even the exact copy at offset (0, 0) goes unreported, despite a threshold of 0.
    EXPECT_TRUE(pm->matches.empty());
}

// The same search runs under three flag settings. Without a flag the perfect border position is
// not reported; with FLAG_BORDER_REPLACES it becomes the single match; with FLAG_BORDER_MAXIMA it
// suppresses the interior matches without being listed itself.
TEST(PatchMatch8x8All, BorderPeaksFollowTheirFlags) {
    const Image8 img = randomImage(64, 48, 61);
    const PM::Patch patch = patchAt(img, 33, 24);
    auto pm = std::make_unique<PM>();
    const AR::CV::RasterBox box(7, 7);
    // The true spot lies on the area's right border (offset +3).
    PM::CONFIG cfg = config(PM::NCC);
    ASSERT_EQ(pm->findAll(img, patch, Vec2I(30, 24), box, cfg, 40.0f), PM::OK);
    for (const PM::Match& m : pm->matches) EXPECT_NE(m.position, Vec2F(33, 24));
    cfg.flags = PM::FLAG_BORDER_REPLACES;
    ASSERT_EQ(pm->findAll(img, patch, Vec2I(30, 24), box, cfg, 40.0f), PM::OK);
    ASSERT_EQ(pm->matches.size(), 1u);
    EXPECT_EQ(pm->matches[0].position, Vec2F(33, 24));
    EXPECT_FLOAT_EQ(pm->matches[0].score, 128.0f);
    cfg.flags = PM::FLAG_BORDER_MAXIMA;
    ASSERT_EQ(pm->findAll(img, patch, Vec2I(30, 24), box, cfg, 40.0f), PM::OK);
    EXPECT_TRUE(pm->matches.empty()); // the border beats every interior match
}

TEST(PatchMatch8x8Cov, SharpPeakAtTheFloorRidgeAlongX) {
    auto pm = std::make_unique<PM>();
    PM::CONFIG cfg = config(PM::NCC);
    cfg.flags = PM::FLAG_NOISE_COV;
    const AR::CV::RasterCircle circle(4);

    const Image8 img = randomImage(48, 40, 71);
    ASSERT_EQ(pm->findAll(img, patchAt(img, 24, 20), Vec2I(24, 20), circle, cfg, 50.0f), PM::OK);
    ASSERT_FALSE(pm->matches.empty());
    // A sharp peak has hardly any spread, so the variance ends at its floor of 0.0625, the square
    // of a quarter pixel.
    EXPECT_FLOAT_EQ(pm->matches[0].measNoiseCov(0, 0), 0.0625f);
    EXPECT_FLOAT_EQ(pm->matches[0].measNoiseCov(1, 1), 0.0625f);

    // Rows constant along x: every column of the ridge matches equally well.
    Image8 ridge(Vec2I(48, 40), 0);
    std::mt19937 rng(72);
    for (int y = 0; y < 40; ++y) {
        const unsigned char v = static_cast<unsigned char>(rng() & 255);
        for (int x = 0; x < 48; ++x) ridge.atInternal(x, y) = static_cast<unsigned char>(v + (rng() % 3));
    }
    ASSERT_EQ(pm->findAll(ridge, patchAt(ridge, 24, 20), Vec2I(24, 20), circle, cfg, 50.0f), PM::OK);
    ASSERT_FALSE(pm->matches.empty());
    const auto& cov = pm->matches[0].measNoiseCov;
    // Scores barely fall along x but drop quickly along y, where rows differ at random. The
    // uncertainty must therefore go mainly into the x variance, to more than eight times the
    // floor.
    EXPECT_GT(cov(0, 0), 10.0f * cov(1, 1));
    EXPECT_GT(cov(0, 0), 0.5f);

    // No noise scale: the spread is zero and only the floors apply (no endless levels).
    cfg.noiseScoreScale = 0.0f;
    ASSERT_EQ(pm->findAll(ridge, patchAt(ridge, 24, 20), Vec2I(24, 20), circle, cfg, 50.0f), PM::OK);
    ASSERT_FALSE(pm->matches.empty());
    EXPECT_FLOAT_EQ(pm->matches[0].measNoiseCov(0, 0), 0.0625f);
}

// The tables step z by 0.1 with z = 0 at index 60, so index = 60 + 10 * z and entry 0 stands for z
// = -6. The second value is the normal density at 0 divided by the distribution there, 0.39894 /
// 0.5 = 0.79788.
TEST(PatchMatch8x8Tables, NormalLookupTables) {
    EXPECT_FLOAT_EQ(PM::cdfGaussLookupTable[60], 0.5f);
    EXPECT_NEAR(PM::pdfDivCdfLookupTable[60], 0.7978846f, 1e-6);
    EXPECT_NEAR(PM::cdfGaussLookupTable[70], 0.8413447f, 1e-6); // z = 1
    EXPECT_NEAR(PM::cdfGaussLookupTable[0], 9.865876e-10f, 1e-14);
}
