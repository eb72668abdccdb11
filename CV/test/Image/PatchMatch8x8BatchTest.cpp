/*
 * Checks the batched 8x8 template search against two other sources of results: the sequential Ref
 * functions of the same class and an NCC computed here straight from the pixels. Inputs are
 * parallel arrays of templates, centres and search areas, where a null area stands for the first
 * one in the array. A return code describes the whole batch, while a code stored in the score of
 * an output entry describes one template, so the tests look at both. The fixture switches vector
 * units on before a test body runs, because the batched search reports KPE_ERROR without them.
 */
#include "AR/CV/Image/PatchMatch8x8.h"

#include "../../../Common/test/LogCapture.h"
#include "PatchTestImages.h"

#include <nubo_test.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using AR::Common::Testing::LogCapture;

using AR::CV::Image8;
using AR::CV::PatchMatch8x8;
using AR::CV::RasterShapePtr;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using PM = PatchMatch8x8;
using PatchTestImages::patchAt;
using PatchTestImages::randomImage;

namespace {

// The unit count is state outside the fixture object, so TearDown puts it back to zero and a test
// that changes it midway cannot influence the next one.
class PatchMatchBatch : public ::testing::Test {
protected:
    void SetUp() override { nubo_test_set_kpe_units(2); }
    void TearDown() override { nubo_test_set_kpe_units(0); }
};


// Scores run up to 128 for a perfect match, so minScore 60 is a little under half of that. Tests
// that need whole-pixel positions or no covariance copy this and change minScore or flags.
PM::CONFIG nccConfig() {
    PM::CONFIG c{};
    c.method = PM::NCC;
    c.minScore = 60.0f;
    c.min12x11Pixels = 0;
    c.noiseScoreScale = 70.0f;
    c.flags = PM::FLAG_NOISE_COV;
    return c;
}

// Index i means the same template in all three vectors, so they must keep equal lengths. The
// shapes are borrowed pointers: the pool they come from has to outlive the batch.
struct Batch {
    std::vector<PM::Patch> patches;
    std::vector<Vec2I> centres;
    std::vector<RasterShapePtr> shapes;
};

// Templates taken near their centres, some centres at or beyond the border,
// every seventh with a 13-wide box, shapes per template or only the first.
Batch makeBatch(const Image8& img, size_t n, unsigned seed, bool shared,
                const std::vector<std::unique_ptr<AR::CV::RasterShape>>& pool) {
    // A fixed seed makes a failing batch repeatable from run to run.
    std::mt19937 rng(seed);
    Batch b;
    for (size_t i = 0; i < n; ++i) {
        // Both coordinates stay at least four pixels inside: for a width of 96 the column is 4 +
        // 0..87, that is 4..91.
        Vec2I c(int(4 + rng() % uint32_t(img.width() - 8)), int(4 + rng() % uint32_t(img.height() - 8)));
        // Replaces the column by 0..7 and keeps the row, so indices 2, 7, 12 and so on exercise
        // the clipping path.
        if (i % 5 == 2) c = Vec2I(int(rng() % 8), c(1)); // near the left edge: clipped
        // The template is cut up to two pixels off the centre, so the true match is usually not at
        // offset zero. The clamp keeps the 8-pixel window, which spans -4..+3, inside the image
        // even for clipped centres: centre 0 with shift -2 gives -2, raised to 4, covering columns
        // 0..7.
        const int tx = std::min(std::max(c(0) + int(rng() % 5) - 2, 4), img.width() - 5);
        const int ty = std::min(std::max(c(1) + int(rng() % 5) - 2, 4), img.height() - 5);
        b.patches.push_back(patchAt(img, tx, ty));
        b.centres.push_back(c);
        // Entry 0 needs a real shape in shared mode as well, since the null entries after it fall
        // back to it.
        if (shared && i > 0)
            b.shapes.push_back(nullptr);
        else
            b.shapes.push_back(pool[(i % 7 == 6) ? 3 : i % 3].get());
    }
    return b;
}

// The order matters: makeBatch and the tests address index 3 as the one shape that is too large,
// 13 columns where 12 is the limit. The first three must stay within the limit.
std::vector<std::unique_ptr<AR::CV::RasterShape>> shapePool() {
    std::vector<std::unique_ptr<AR::CV::RasterShape>> pool;
    pool.emplace_back(new AR::CV::RasterCircle(4));
    pool.emplace_back(new AR::CV::RasterBox(11, 11));
    pool.emplace_back(new AR::CV::RasterCircle(5));
    pool.emplace_back(new AR::CV::RasterBox(13, 5));
    return pool;
}

} // namespace

TEST_F(PatchMatchBatch, AgreesWithTheSequentialForm) {
    const Image8 img = randomImage(96, 72, 81);
    const auto pool = shapePool();
    // The same two matchers serve the growing batch sizes, so results left from a smaller batch
    // would show up as differences in a larger one.
    auto pm = std::make_unique<PM>();
    auto ref = std::make_unique<PM>();
    for (size_t n : {1u, 4u, 9u, 100u})
        for (bool shared : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (shared ? " shared" : " own"));
            const Batch b = makeBatch(img, n, unsigned(n * 7 + shared), shared, pool);
            if (b.shapes[0] == pool[3].get()) continue;
            const PM::CONFIG cfg = nccConfig();
            std::vector<PM::MatchSmallVector> all(n), allRef(n);
            std::vector<PM::RESULT> results(n);
            ASSERT_EQ(pm->findAllBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, uint32_t(n),
                                         50.0f, all.data()),
                      PM::OK);
            ASSERT_EQ(ref->findAllBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                             uint32_t(n), 50.0f, allRef.data(), results.data()),
                      PM::OK);
            std::vector<PM::Match> best(n), bestRef(n);
            ASSERT_EQ(pm->findBestBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, uint32_t(n),
                                          best.data()),
                      PM::OK);
            ASSERT_EQ(ref->findBestBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                              uint32_t(n), bestRef.data()),
                      PM::OK);
            for (size_t i = 0; i < n; ++i) {
                // Resolves the null convention, so that the expectations below follow the area the
                // search really used.
                const RasterShapePtr shape = b.shapes[i] ? b.shapes[i] : b.shapes[0];
                // The area code takes precedence over clipping. Template 27 of the 100 with own
                // shapes shows it: 27 % 7 is 6, so it is too wide, and 27 % 5 is 2, so it also
                // sits at the left edge, yet AREA_TOO_LARGE is expected.
                if (shape == pool[3].get()) {
                    ASSERT_EQ(all[i].size(), 1u);
                    EXPECT_EQ(all[i][0].score, float(PM::AREA_TOO_LARGE));
                    EXPECT_EQ(all[i][0].position, Vec2F(0, 0));
                    EXPECT_EQ(best[i].score, float(PM::AREA_TOO_LARGE));
                    continue;
                }
                // Sizes are asserted before the loop because it indexes both vectors with the same
                // k.
                ASSERT_EQ(all[i].size(), allRef[i].size()) << i;
                for (uint32_t k = 0; k < all[i].size(); ++k) {
                    EXPECT_EQ(all[i][k].position, allRef[i][k].position) << i;
                    // Exact float equality is intended: the batched form has to reproduce the
                    // sequential result bit for bit, not merely come close.
                    EXPECT_EQ(all[i][k].score, allRef[i][k].score) << i;
                    EXPECT_EQ(all[i][k].measNoiseCov(0, 0), allRef[i][k].measNoiseCov(0, 0)) << i;
                }
                EXPECT_EQ(best[i].score, bestRef[i].score) << i;
                // The score field holds either a real score or a failure code, so the position is
                // compared just for entries above OK.
                if (best[i].score > float(PM::OK)) {
                    EXPECT_EQ(best[i].position, bestRef[i].position) << i;
                }
                // An area reaching four columns left of its centre needs four more for the
                // template: at column 7 the window would begin at 7 - 4 - 4 = -1, outside the
                // image.
                if (b.centres[i](0) < 8) {
                    EXPECT_EQ(best[i].score, float(PM::CLIPPING)) << i;
                }
            }
        }
}

TEST_F(PatchMatchBatch, BatchLevelCodesAndEmptyBatches) {
    const Image8 img = randomImage(64, 48, 91);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 20);
    const Vec2I centre(30, 20);
    // The sevens are markers: if they survive to the end, none of the refused calls below wrote to
    // the output.
    PM::Match best{Vec2F(7, 7), 7.0f, {}};
    PM::MatchSmallVector all;
    const PM::CONFIG cfg = nccConfig();

    const AR::CV::RasterBox wide(13, 5), fits(5, 5);
    // With a count of one, the first area alone decides, and an oversized first area refuses the
    // whole batch instead of marking one entry.
    RasterShapePtr shapes[2] = {&wide, &fits};
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, cfg, 1, &best), PM::AREA_TOO_LARGE);
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 1, 0.0f, &all), PM::AREA_TOO_LARGE);
    RasterShapePtr none[1] = {nullptr};
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, none, cfg, 1, 0.0f, &all), PM::INVALID_SEARCH_REGION);
    EXPECT_EQ(pm->findBestBatchedRef(img, &patch, &centre, none, cfg, 1, &best), PM::INVALID_SEARCH_REGION);
    PM::CONFIG ssd = cfg;
    ssd.method = PM::SSD;
    // The first area is still the oversized one here, so this also fixes the order of checks: the
    // method is judged before the area.
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, ssd, 1, &best), PM::INVALID_METHOD);

    // An empty batch is a success for findAllBatched but KPE_ERROR for findBestBatched. Neither
    // reports the oversized first area, so the count is dealt with before it.
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 0, 0.0f, &all), PM::OK);
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, cfg, 0, &best), PM::KPE_ERROR);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(best.score, 7.0f);

    // The wide area on the second template marks only that template.
    const PM::Patch two[2] = {patch, patch};
    const Vec2I centres[2] = {centre, centre};
    // Same two areas as above in reverse order: a usable first area lets the batch run, and the
    // oversized one becomes a code in its own entry.
    RasterShapePtr second[2] = {&fits, &wide};
    PM::MatchSmallVector out[2];
    ASSERT_EQ(pm->findAllBatched(img, two, centres, second, cfg, 2, 50.0f, out), PM::OK);
    ASSERT_EQ(out[0].size(), 1u);
    // The template was cut at (30, 20). The position gets a tolerance because minScore 60 permits
    // sub-pixel refinement, while a window compared with itself scores the full 128.
    EXPECT_NEAR(out[0][0].position(0), 30.0f, 0.1f);
    EXPECT_NEAR(out[0][0].position(1), 20.0f, 0.1f);
    EXPECT_FLOAT_EQ(out[0][0].score, 128.0f);
    ASSERT_EQ(out[1].size(), 1u);
    EXPECT_EQ(out[1][0].score, float(PM::AREA_TOO_LARGE));
}

TEST_F(PatchMatchBatch, WithoutAVectorUnitTheKernelFails) {
    // Undoes the SetUp of the fixture for this test, leaving the kernel no unit to run on.
    nubo_test_set_kpe_units(0);
    const Image8 img = randomImage(64, 48, 92);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 20);
    const Vec2I centre(30, 20);
    const AR::CV::RasterCircle circle(3);
    RasterShapePtr shapes[1] = {&circle};
    PM::MatchSmallVector all;
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, nccConfig(), 1, 0.0f, &all), PM::KPE_ERROR);
    EXPECT_TRUE(all.empty());
}

TEST_F(PatchMatchBatch, AtMostEightMatchesTheBestEight) {
    // A periodic image: the template matches at many places inside the area.
    Image8 img(Vec2I(64, 48), 0);
    std::mt19937 rng(93);
    // With a period of three, offsets -3, 0 and 3 on both axes match inside the 11 x 11 area,
    // giving nine peaks, one more than a result vector holds. The noise of 0..3 added below makes
    // their scores differ, so the ranking is meaningful.
    unsigned char tile[3][3];
    for (auto& row : tile)
        for (auto& v : row) v = static_cast<unsigned char>(rng() & 255);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) img.atInternal(x, y) = static_cast<unsigned char>(tile[y % 3][x % 3] + (rng() % 4));
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 24);
    const Vec2I centre(30, 24);
    const AR::CV::RasterBox box(11, 11);
    RasterShapePtr shapes[1] = {&box};
    PM::MatchSmallVector all;
    PM::CONFIG cfg = nccConfig();
    cfg.flags = 0;
    ASSERT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, cfg, 1, 20.0f, &all), PM::OK);
    // The single-template search leaves its results in pm->matches, which is not cut at eight and
    // so shows what the batched form had to choose from.
    ASSERT_EQ(pm->findAll(img, patch, centre, box, cfg, 20.0f), PM::OK);
    ASSERT_GT(pm->matches.size(), 8u);
    ASSERT_EQ(all.size(), 8u);
    // Comparing rank by rank requires the batched vector to hold the eight highest scores in the
    // same descending order, not just the first eight peaks met.
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(all[k].score, pm->matches[k].score);
}

namespace {

// An area given span by span: rows minY.. with (first, last) column offsets.
class SpanShape : public AR::CV::RasterShape {
public:
    // Spans are inclusive column offsets relative to the centre, one per consecutive row. The list
    // must not be empty, since the methods read its first element.
    SpanShape(int minY, std::vector<Vec2I> spans) : mMinY(minY), mSpans(std::move(spans)) {}
    // Both ends are inclusive: 11 rows starting at -2 give -2..8.
    Vec2I getMinMaxY() const override { return Vec2I(mMinY, mMinY + int(mSpans.size()) - 1); }
    // The reported column range is the union over the rows, so a ragged shape has a bounding box
    // wider than some of its rows.
    void rasterize(SpanList& spans, int& minX, int& maxX) const override {
        spans.clear();
        minX = mSpans[0](0);
        maxX = mSpans[0](1);
        for (const Vec2I& s : mSpans) {
            spans.push_back(s);
            minX = std::min(minX, s(0));
            maxX = std::max(maxX, s(1));
        }
    }
    // Repeats the left bound found by rasterize, because the reference search needs it for its
    // window check and for indexing the score rows.
    int minX() const {
        int m = mSpans[0](0);
        for (const Vec2I& s : mSpans) m = std::min(m, s(0));
        return m;
    }

    int mMinY;
    std::vector<Vec2I> mSpans;
};

// NCC of a template with every window of an area, straight from the pixels.
struct Brute {
    // When clipped is set the other fields keep their defaults, so callers have to test it first.
    // An unset found means no window correlated positively enough to win.
    bool clipped = false, found = false;
    // An offset from the centre, not an image position; the test adds the centre before comparing.
    Vec2I best{0, 0};
    double bestScore = 0.0;
    std::vector<std::vector<double>> score; // per row of the area, per column offset - minX; NaN outside
};

Brute bruteForce(const Image8& img, const PM::Patch& t, const Vec2I& c, const SpanShape& shape) {
    Brute b;
    const int minX = shape.minX();
    // The kernel's 19 x 18 window at the area's top-left position minus 4 must lie in the image.
    const int x0 = c(0) + minX, y0 = c(1) + shape.mMinY;
    // The 12 x 11 block of positions plus 7 further pixels for the template makes 19 x 18. This
    // full window is demanded even for a single-position area. With width 48, x0 = 33 ends at 33 -
    // 4 + 19 = 48 and fits, while 34 is clipped.
    if (x0 - 4 < 0 || y0 - 4 < 0 || x0 - 4 + 19 > img.width() || y0 - 4 + 18 > img.height()) {
        b.clipped = true;
        return b;
    }
    int psum = 0, psq = 0;
    for (int i = 0; i < 64; ++i) {
        psum += t.pixels()[i];
        psq += t.pixels()[i] * t.pixels()[i];
    }
    // This is 64 times the variance, in integers. For 32 pixels of 0 and 32 of 2, the sum is 64
    // and the squares add to 128, giving 128 - (4096 >> 6) = 64. The shift drops the fraction, as
    // it does for num and var below.
    const double pvar = double(psq - int((uint32_t(psum) * uint32_t(psum)) >> 6));
    // Starting at 1/1 means a window has to exceed a squared ratio of 1 before it counts as found.
    double bestNum2 = 1.0, bestVar = 1.0;
    for (size_t r = 0; r < shape.mSpans.size(); ++r) {
        const int y = shape.mMinY + int(r);
        // Twelve slots cover the widest row: columns -3..8 map to 0..11. Slots outside the span
        // stay NaN, and as comparisons with NaN are false, a neighbour there can never be beaten
        // by a peak.
        b.score.emplace_back(12, std::nan(""));
        for (int x = shape.mSpans[r](0); x <= shape.mSpans[r](1); ++x) {
            int dot = 0, sum = 0, sq = 0;
            for (int v = 0; v < 8; ++v)
                for (int u = 0; u < 8; ++u) {
                    const int p = img.atInternal(c(0) + x - 4 + u, c(1) + y - 4 + v);
                    dot += p * t.pixels()[8 * v + u];
                    sum += p;
                    sq += p * p;
                }
            const int num = dot - ((psum * sum) >> 6);
            const int var = sq - int((uint32_t(sum) * uint32_t(sum)) >> 6);
            // The score is stored even when negative, since the maxima search accepts thresholds
            // down to -128. A flat window would divide by zero and gets 0.
            b.score.back()[size_t(x - minX)] = var > 0 ? 128.0 * num / std::sqrt(double(var) * pvar) : 0.0;
            // The comparison below squares num and would lose its sign, so an inverted match has
            // to be dropped here.
            if (num <= 0 || var == 0) continue;
            // Compares num²/var without dividing; the template variance is the same for every
            // window and is left out. With num 30, var 9 against a best of 40, 25: 900 * 25 =
            // 22500 exceeds 1600 * 9 = 14400, so the new window wins. The strict test keeps the
            // earliest window in row order on a tie.
            if (double(num) * double(num) * bestVar > bestNum2 * double(var)) {
                bestNum2 = double(num) * double(num);
                bestVar = double(var);
                b.best = Vec2I(x, y);
                b.bestScore = b.score.back()[size_t(x - minX)];
                b.found = true;
            }
        }
    }
    return b;
}

// The strict interior local maxima at or above t of a full box area, best first, at most eight.
std::vector<std::pair<double, Vec2I>> bruteMaxima(const Brute& b, const SpanShape& shape, double t) {
    std::vector<std::pair<double, Vec2I>> found;
    const int minX = shape.minX();
    // Edge rows and edge columns are left out because a peak needs all eight neighbours. For the
    // 12 x 11 block that leaves 10 x 9 candidates.
    for (size_t r = 1; r + 1 < b.score.size(); ++r)
        for (int x = shape.mSpans[r](0) + 1; x < shape.mSpans[r](1); ++x) {
            const size_t i = size_t(x - minX);
            const double s = b.score[r][i];
            bool peak = s >= t;
            // The negated greater-than rejects equal neighbours and NaN alike, so a plateau yields
            // no peak.
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1 && peak; ++dx)
                    if ((dx || dy) && !(s > b.score[size_t(int(r) + dy)][size_t(int(i) + dx)])) peak = false;
            if (peak) found.emplace_back(s, Vec2I(x, shape.mMinY + int(r)));
        }
    // Sorting has to come before the cut to eight, otherwise the peaks kept would be the topmost
    // rows and not the best ones.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& c) { return a.first > c.first; });
    if (found.size() > 8) found.resize(8);
    return found;
}

} // namespace

TEST_F(PatchMatchBatch, AgreesWithBruteForceOverEveryWindowUpToTheBorders) {
    const int W = 48, H = 40;
    const Image8 img = randomImage(W, H, 95);
    std::vector<std::unique_ptr<SpanShape>> shapes;
    // The full 12 x 11 block, off centre.
    shapes.emplace_back(new SpanShape(-2, std::vector<Vec2I>(11, Vec2I(-3, 8))));
    // Ragged rows of different lengths.
    std::vector<Vec2I> ragged;
    // Gives spans -2..5, -1..4, 0..5, -2..4 and so on, so the row length changes between 8, 6 and
    // 7 and neither edge is straight.
    for (int r = 0; r < 7; ++r) ragged.push_back(Vec2I(-2 + r % 3, 5 - r % 2));
    shapes.emplace_back(new SpanShape(-3, ragged));
    // A single position.
    shapes.emplace_back(new SpanShape(0, {Vec2I(0, 0)}));

    PM::CONFIG cfg = nccConfig();
    // No NCC score can exceed 128, so a threshold of 130 is out of reach.
    cfg.minScore = 130.0f; // no refinement: positions are the integer winners
    cfg.flags = 0;
    std::mt19937 rng(96);
    for (int shared = 0; shared < 2; ++shared) {
        Batch b;
        std::vector<const SpanShape*> used;
        // Top-left positions on both sides of every border, then random ones.
        const int xs[] = {3, 4, 5, W - 16, W - 15, W - 14};
        // Rows 4, 25 and 26 fit and 3 and 27 are clipped; of the columns, 4, 5, 32 and 33 fit and
        // 3 and 34 are clipped. That makes 12 of the 30 combinations searchable.
        const int ys[] = {3, 4, H - 15, H - 14, H - 13};
        for (size_t s = 0; s < shapes.size(); ++s)
            for (int x0 : xs)
                for (int y0 : ys) {
                    const SpanShape& shape = shared ? *shapes[0] : *shapes[s];
                    // Subtracting the minimum offsets places the top-left of the area, rather than
                    // its centre, at the chosen border position.
                    b.centres.push_back(Vec2I(x0 - shape.minX(), y0 - shape.mMinY));
                    used.push_back(&shape);
                }
        for (int i = 0; i < 40; ++i) {
            const SpanShape& shape = shared ? *shapes[0] : *shapes[size_t(i) % shapes.size()];
            b.centres.push_back(Vec2I(int(rng() % uint32_t(W)), int(rng() % uint32_t(H))));
            used.push_back(&shape);
        }
        for (size_t i = 0; i < used.size(); ++i) {
            // Templates cut near the centre (inside the image), or a blend of two windows.
            const int tx = std::min(std::max(b.centres[i](0) + int(rng() % 5) - 2, 4), W - 4);
            // Limits of 4 and H - 4 let the template touch both borders: a centre row of 36 covers
            // rows 32..39 of 40.
            const int ty = std::min(std::max(b.centres[i](1) + int(rng() % 5) - 2, 4), H - 4);
            b.patches.push_back(patchAt(img, tx, ty));
            // With own areas some later entries are null: those share the first area.
            const bool null = i > 0 && (shared || i % 4 == 1);
            // The centre was chosen for the original shape, but the search will use the first one,
            // so the expected result must be computed from that too. This has to precede the push
            // below, which reads used[i].
            if (null) used[i] = used[0];
            b.shapes.push_back(null ? nullptr : used[i]);
        }
        const uint32_t n = uint32_t(b.patches.size());
        SCOPED_TRACE(shared ? "shared area" : "own areas");
        auto pm = std::make_unique<PM>();
        // A batch of one first, so that the big batch outgrows every buffer.
        std::vector<PM::Match> best(n, PM::Match{Vec2F(-7, -7), 7.0f, {}});
        // The outputs start with marker values, so an entry the batch fails to write cannot pass
        // for a result.
        ASSERT_EQ(pm->findBestBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, 1, best.data()),
                  PM::OK);
        ASSERT_EQ(pm->findBestBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, n, best.data()),
                  PM::OK);
        std::vector<PM::MatchSmallVector> all(n);
        // A threshold of -128 is the lowest possible score, so every strict interior peak
        // qualifies and just the limit of eight cuts the list.
        ASSERT_EQ(pm->findAllBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, n, -128.0f,
                                     all.data()),
                  PM::OK);
        int searched = 0;
        for (uint32_t i = 0; i < n; ++i) {
            SCOPED_TRACE("template " + std::to_string(i));
            const Vec2I& c = b.centres[i];
            const Brute truth = bruteForce(img, b.patches[i], c, *used[i]);
            if (truth.clipped) {
                EXPECT_EQ(best[i].score, float(PM::CLIPPING));
                EXPECT_EQ(best[i].position, Vec2F(0, 0));
                ASSERT_EQ(all[i].size(), 1u);
                EXPECT_EQ(all[i][0].score, float(PM::CLIPPING));
                continue;
            }
            ++searched;
            // A searched area without a positive correlation, likeliest with the single-position
            // shape, must give a code and not the least bad window.
            if (!truth.found) {
                EXPECT_EQ(best[i].score, float(PM::NO_GOOD_MATCH));
            } else {
                EXPECT_EQ(best[i].position, Vec2F(float(c(0) + truth.best(0)), float(c(1) + truth.best(1))));
                EXPECT_NEAR(best[i].score, truth.bestScore, 1e-3);
            }
            // bruteMaxima describes a full box, so the ragged and single-position areas are
            // checked in best mode alone.
            if (used[i] != shapes[0].get()) continue;
            const auto maxima = bruteMaxima(truth, *used[i], -128.0);
            ASSERT_EQ(all[i].size(), maxima.size());
            for (uint32_t k = 0; k < all[i].size(); ++k) {
                EXPECT_EQ(all[i][k].position, Vec2F(float(c(0) + maxima[k].second(0)),
                                                    float(c(1) + maxima[k].second(1))));
                EXPECT_NEAR(all[i][k].score, maxima[k].first, 1e-3);
            }
        }
        // Guards against a test that passes because everything was clipped. In the shared round
        // the border positions alone contribute 3 * 12 = 36 searched templates.
        EXPECT_GT(searched, 20);
    }
}

TEST_F(PatchMatchBatch, FailedTemplatesKeepTheCallersCovarianceInBestMode) {
    const Image8 img = randomImage(64, 48, 97);
    auto pm = std::make_unique<PM>();
    const PM::Patch patches[2] = {patchAt(img, 30, 20), patchAt(img, 30, 20)};
    const Vec2I centres[2] = {Vec2I(30, 20), Vec2I(2, 20)}; // the second is clipped
    const AR::CV::RasterCircle circle(3);
    RasterShapePtr shapes[2] = {&circle, nullptr};
    // Four different values, so that a swapped or partly overwritten matrix is noticed.
    const AR::Math::Matrix<float, 2, 2> held(1.0f, 2.0f, 3.0f, 4.0f);
    PM::Match best[2] = {{Vec2F(9, 9), 9.0f, held}, {Vec2F(9, 9), 9.0f, held}};
    ASSERT_EQ(pm->findBestBatched(img, patches, centres, shapes, nccConfig(), 2, best), PM::OK);
    EXPECT_FLOAT_EQ(best[0].score, 128.0f);
    EXPECT_EQ(best[1].score, float(PM::CLIPPING));
    EXPECT_EQ(best[1].position, Vec2F(0, 0));
    // Covers the successful entry as well: best mode leaves the covariance alone there too,
    // although the configuration sets FLAG_NOISE_COV.
    for (const PM::Match& m : best)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(m.measNoiseCov(k / 2, k % 2), held(k / 2, k % 2));
}

TEST_F(PatchMatchBatch, ACountBeyondTheDotBufferIsRefusedUntouched) {
    const Image8 img = randomImage(64, 48, 98);
    auto pm = std::make_unique<PM>();
    const PM::Patch patch = patchAt(img, 30, 20);
    const Vec2I centre(30, 20);
    const AR::CV::RasterCircle circle(3);
    RasterShapePtr shapes[2] = {&circle, nullptr};
    PM::Match best{Vec2F(7, 7), 7.0f, {}};
    PM::MatchSmallVector all;
    // 160 slots per template: this count wraps 32 bits to 64 slots.
    const uint32_t huge = UINT32_MAX / 160u + 1u;
    LogCapture log;
    // The count is 26843546, and 26843546 * 160 = 4294967360, which is 2^32 + 64. The arrays hold
    // one template, so the refusal has to come before the entries are read.
    EXPECT_EQ(pm->findBestBatched(img, &patch, &centre, shapes, nccConfig(), huge, &best), PM::KPE_ERROR);
    EXPECT_EQ(pm->findAllBatched(img, &patch, &centre, shapes, nccConfig(), huge, 0.0f, &all), PM::KPE_ERROR);
    EXPECT_EQ(best.score, 7.0f);
    EXPECT_TRUE(all.empty());
    EXPECT_TRUE(log.contains("Patch batch of 26843546 templates refused"));
}

// Callers of one entry point share its four worker matchers and take turns.
// (The vector unit is one lock: the two entry points at once may see KPE_ERROR.)
TEST_F(PatchMatchBatch, CallersOnSeveralThreadsTakeTurnsOnTheWorkerMatchers) {
    const Image8 img = randomImage(96, 72, 99);
    const auto pool = shapePool();
    // Own shapes with 30 templates: indices 6, 13, 20 and 27 get the oversized area, and index 0
    // does not, so the batch as a whole is accepted.
    const Batch b = makeBatch(img, 30, 7, false, pool);
    const uint32_t n = uint32_t(b.patches.size());
    const PM::CONFIG cfg = nccConfig();
    // The expected results are computed before any thread starts and are only read afterwards, so
    // they need no lock.
    auto ref = std::make_unique<PM>();
    std::vector<PM::MatchSmallVector> allRef(n);
    std::vector<PM::RESULT> results(n);
    std::vector<PM::Match> bestRef(n);
    ASSERT_EQ(ref->findAllBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, n, 50.0f,
                                     allRef.data(), results.data()),
              PM::OK);
    ASSERT_EQ(ref->findBestBatchedRef(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg, n,
                                      bestRef.data()),
              PM::OK);
    // One mode finishes on all its threads before the other begins, which keeps the two entry
    // points from competing for the vector unit.
    for (bool bestMode : {false, true}) {
        SCOPED_TRACE(bestMode ? "findBestBatched" : "findAllBatched");
        std::atomic<int> mismatches{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&] {
                // Each thread owns its matcher and output vectors; what the calls contend for lies
                // behind the entry point.
                auto pm = std::make_unique<PM>();
                for (int round = 0; round < 5; ++round) {
                    std::vector<PM::MatchSmallVector> all(n);
                    std::vector<PM::Match> best(n);
                    const PM::RESULT r =
                        bestMode ? pm->findBestBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                                       n, best.data())
                                 : pm->findAllBatched(img, b.patches.data(), b.centres.data(), b.shapes.data(), cfg,
                                                      n, 50.0f, all.data());
                    // A failed call counts as one mismatch and its outputs are not examined.
                    if (r != PM::OK) {
                        ++mismatches;
                        continue;
                    }
                    for (uint32_t i = 0; i < n; ++i) {
                        if (b.shapes[i] == pool[3].get()) continue; // too large for a batch
                        // The size comparison comes first, and the loop runs only while same
                        // holds, so k never indexes past the reference vector.
                        bool same = bestMode ? best[i].score == bestRef[i].score
                                             : all[i].size() == allRef[i].size();
                        for (uint32_t k = 0; same && !bestMode && k < all[i].size(); ++k)
                            same = all[i][k].position == allRef[i][k].position &&
                                   all[i][k].score == allRef[i][k].score;
                        mismatches += same ? 0 : 1;
                    }
                }
            });
        // The threads capture locals by reference, including the counter, so they must be joined
        // before this scope ends and before the counter is judged.
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
}

TEST_F(PatchMatchBatch, VerboseLinesAndAFilledOutputVector) {
    const Image8 img = randomImage(64, 48, 100);
    auto pm = std::make_unique<PM>();
    const PM::Patch two[2] = {patchAt(img, 30, 20), patchAt(img, 30, 20)};
    const Vec2I centres[2] = {Vec2I(30, 20), Vec2I(2, 20)};
    const AR::CV::RasterBox box(5, 5);
    RasterShapePtr shapes[2] = {&box, nullptr};
    PM::MatchSmallVector out[2];
    {
        // The inner scope ends the verbose capture before the second one is created further down.
        LogCapture log(AR::Common::Logger::VERBOSE);
        ASSERT_EQ(pm->findAllBatched(img, two, centres, shapes, nccConfig(), 2, 50.0f, out), PM::OK);
        EXPECT_TRUE(log.contains("findAllBatched: patch idx 0, # matches 1, (0) "));
        EXPECT_TRUE(log.contains("score 128.0000"));
        // The clipped template logs zero matches: the entry that carries its code is not counted
        // as a match.
        EXPECT_TRUE(log.contains("findAllBatched: patch idx 1, # matches 0"));
    }
    // A vector that already holds matches is reported and never written past its eight places.
    PM::MatchSmallVector filled[2];
    // Fills the first vector to its capacity of eight with score 1, which no real result here
    // would have, since the true match scores 128.
    for (int k = 0; k < 8; ++k) filled[0].push_back(PM::Match{Vec2F(1, 1), 1.0f, {}});
    LogCapture log;
    ASSERT_EQ(pm->findAllBatched(img, two, centres, shapes, nccConfig(), 2, 50.0f, filled), PM::OK);
    EXPECT_TRUE(log.contains("matches.size() == 0"));
    EXPECT_TRUE(log.contains("current_size<MAX_SIZE"));
    // The call still returns OK and drops the new match; the old contents stay. Callers therefore
    // have to pass empty vectors to receive results.
    EXPECT_EQ(filled[0].size(), 8u);
    EXPECT_EQ(filled[0][7].score, 1.0f);
    // The full first vector does not disturb its neighbour, which still gets its clipping entry.
    ASSERT_EQ(filled[1].size(), 1u);
    EXPECT_EQ(filled[1][0].score, float(PM::CLIPPING));
}
